"""The stand-in's editors: Image Editor regions and their views, workspace
tools, themes, draw-handler registration, the region drawing harness of
`bpy.testing`, and the tool-state, lasso, colour-range and UV-wire outside
modules."""
import math
import types

import bpy
import gpu
import numpy as np
import pytest
from gpu_extras.batch import batch_for_shader

from quillmere2.ops import gesture_state, lasso_commands, tone_select
from quillmere2.ui import wire_layout


def editor_region(kind="WINDOW"):
    area = bpy.testing.image_editor()
    return area, next(r for r in area.regions if r.type == kind)


def fill(rect, colour=(1.0, 0.0, 0.0, 1.0)):
    """Draws a flat rectangle (x0, y0, x1, y1) in the current coordinates."""
    x0, y0, x1, y1 = rect
    shader = gpu.shader.from_builtin("UNIFORM_COLOR")
    batch = batch_for_shader(shader, "TRIS", {"pos": [(x0, y0), (x1, y0), (x1, y1), (x0, y0), (x1, y1), (x0, y1)]})
    shader.bind()
    shader.uniform_float("color", colour)
    batch.draw(shader)


def covered(pixels):
    """(x0, y0, x1, y1) of the pixels drawn, ends exclusive."""
    ys, xs = np.nonzero(pixels[..., 3] > 0)
    return (xs.min(), ys.min(), xs.max() + 1, ys.max() + 1)


# -- regions and views ----------------------------------------------------------------


def test_image_editor_regions_and_their_default_layout():
    area = bpy.testing.image_editor()
    kinds = [r.type for r in area.regions]
    assert kinds == ["HEADER", "TOOL_HEADER", "UI", "TOOLS", "HUD", "WINDOW"]
    rects = {r.type: (r.x, r.y, r.width, r.height) for r in area.regions}
    x, y, w, h = area.x, area.y, area.width, area.height
    assert rects["HEADER"] == (x, y + h - 26, w, 26)
    assert rects["TOOL_HEADER"] == (x, y + h - 52, w, 26)
    assert rects["WINDOW"] == (x, y, w, h - 26)
    assert rects["TOOLS"][2] == 40 and rects["UI"][0] + rects["UI"][2] == x + w
    assert rects["HUD"][2:] == (1, 1)                     # hidden until a test shows it
    assert area.spaces.active.mode == "VIEW"
    area.spaces.active.mode = "UV"


@pytest.mark.parametrize("view", [None, ((640, 320), (-20.5, 10))])
def test_a_region_without_pixels_maps_to_nan_on_that_axis(view):
    _, region = editor_region()
    if view is not None:
        bpy.testing.set_view(region, zoom=view[0], pan=view[1])
    bpy.testing.set_region(region, width=0, height=40)
    v2d = region.view2d
    u, v = v2d.region_to_view(0, 20)
    assert math.isnan(u) and not math.isnan(v)
    assert v2d.region_to_view(region.width, region.height)[0] != v2d.region_to_view(0, 0)[0]   # NaN
    assert v2d.view_to_region(0.5, 0.5, clip=False)[0] == -2 ** 31
    assert v2d.view_to_region(0.5, 0.5) == (12000, 12000)
    bpy.testing.set_region(region, width=30, height=0)
    u, v = v2d.region_to_view(region.width, region.height)
    assert math.isnan(v) and not math.isnan(u)


def test_region_rectangles_are_read_only_but_tests_set_them():
    _, region = editor_region("HUD")
    with pytest.raises(AttributeError):
        region.width = 5
    bpy.testing.set_region(region, x=100, y=40, width=220, height=120)
    again = editor_region("HUD")[1]
    assert (again.x, again.y, again.width, again.height) == (100, 40, 220, 120)
    with pytest.raises(ValueError):
        bpy.testing.set_region(region, width=-1)
    with pytest.raises(TypeError):
        bpy.testing.set_region(region, x=1.5)


def test_view_fits_the_image_until_zoom_and_pan_are_set():
    _, region = editor_region()
    bpy.testing.set_region(region, width=200, height=100)
    v2d = region.view2d
    assert v2d.view_to_region(0.5, 0.5) == (100, 50)
    assert v2d.region_to_view(50, 25) == (0.25, 0.25)
    bpy.testing.set_view(region, zoom=(640, 320), pan=(-20.5, 10))
    assert v2d.view_to_region(0, 0, clip=False) == (-20, 10)          # truncated toward zero
    assert v2d.view_to_region(0, 0) == (12000, 12000)                  # outside the region: clipped
    assert v2d.view_to_region(0.25, 0.25) == (139, 90)
    assert all(type(c) is int for c in v2d.view_to_region(0.1, 0.1, clip=False))
    assert v2d.region_to_view(139.5, 90) == pytest.approx((0.25, 0.25))
    assert v2d.view_to_region(1e30, -1e30, clip=False) == (2 ** 31 - 1, -2 ** 31)
    assert v2d.view_to_region(math.nan, 0, clip=False)[0] == -2 ** 31
    bpy.testing.set_view(region, zoom=4)
    assert v2d.view_to_region(2, 3, clip=False) == (8, 12)
    bpy.testing.set_view(region, zoom=None)
    assert v2d.view_to_region(1, 1) == (200, 100)
    for bad in (0, math.nan, (1, math.inf)):
        with pytest.raises(ValueError):
            bpy.testing.set_view(region, zoom=bad)


# -- workspaces, tools, themes ---------------------------------------------------------------


def test_workspace_tools_per_editor_mode():
    workspace = bpy.context.workspace
    assert workspace == bpy.context.window.workspace == bpy.data.workspaces["Layout"]
    tools = workspace.tools
    assert tools.from_space_image_mode("VIEW", create=False) is None
    tool = bpy.testing.set_tool("quillmere.move_tool")
    assert tool.idname == "quillmere.move_tool" and tool.mode == "VIEW" and tool.space_type == "IMAGE_EDITOR"
    assert tools.from_space_image_mode("VIEW") == tool
    made = tools.from_space_image_mode("PAINT", create=True)
    assert made.idname == "" and tools.from_space_image_mode("PAINT") == made
    with pytest.raises(TypeError):
        tools.from_space_image_mode("SCULPT")
    bpy.testing.set_tool(None)
    assert tools.from_space_image_mode("VIEW") is None
    other = bpy.data.workspaces.get("Layout")
    with bpy.context.temp_override(workspace=None):
        assert bpy.context.workspace is None
    assert bpy.context.workspace == other


def test_themes_have_the_default_checkerboard_and_reset():
    ui = bpy.context.preferences.themes[0].user_interface
    assert tuple(ui.transparent_checker_primary) == pytest.approx((0.2, 0.2, 0.2))
    assert tuple(ui.transparent_checker_secondary) == pytest.approx((0.149, 0.149, 0.149), abs=1e-3)
    assert ui.transparent_checker_size == 8
    ui.transparent_checker_size = 500
    assert ui.transparent_checker_size == 100
    bpy.testing.reset()
    assert bpy.context.preferences.themes[0].user_interface.transparent_checker_size == 8


# -- draw handlers -------------------------------------------------------------------------


def test_draw_handlers_are_added_and_removed():
    space = bpy.types.SpaceImageEditor
    calls = []
    handle = space.draw_handler_add(lambda *args: calls.append(args), (1, 2), "WINDOW", "POST_PIXEL")
    _, region = editor_region()
    bpy.testing.set_region(region, width=8, height=8)
    bpy.testing.draw_region(region)
    bpy.testing.draw_region(editor_region("HEADER")[1])
    assert calls == [(1, 2)]
    space.draw_handler_remove(handle, "WINDOW")
    bpy.testing.draw_region(region)
    assert calls == [(1, 2)]
    with pytest.raises(ValueError):
        space.draw_handler_remove(handle, "WINDOW")
    with pytest.raises(TypeError):
        space.draw_handler_add(None, (), "WINDOW", "POST_PIXEL")
    with pytest.raises(TypeError):
        space.draw_handler_add(print, [], "WINDOW", "POST_PIXEL")
    with pytest.raises(ValueError):
        space.draw_handler_add(print, (), "CANVAS", "POST_PIXEL")
    with pytest.raises(ValueError):
        space.draw_handler_add(print, (), "WINDOW", "LATE")


def test_reset_drops_every_draw_handler():
    bpy.types.SpaceImageEditor.draw_handler_add(pytest.fail, ("still registered",), "WINDOW", "POST_PIXEL")
    bpy.testing.reset()
    _, region = editor_region()
    bpy.testing.draw_region(region)


def test_stages_run_in_the_hosts_order_in_their_spaces():
    _, region = editor_region()
    bpy.testing.set_region(region, width=40, height=20)
    bpy.testing.set_view(region, zoom=(20, 10), pan=(10, 5))          # the image spans 10..30 x 5..15
    order = []
    space = bpy.types.SpaceImageEditor
    space.draw_handler_add(lambda: order.append("pixel") or fill((0, 0, 2, 2)), (), "WINDOW", "POST_PIXEL")
    space.draw_handler_add(lambda: order.append("view") or fill((0, 0, 1, 1), (0, 1, 0, 1)), (), "WINDOW",
                           "POST_VIEW")
    space.draw_handler_add(lambda: order.append("pre"), (), "WINDOW", "PRE_VIEW")
    pixels = bpy.testing.draw_region(region)
    assert order == ["pre", "view", "pixel"]
    green = pixels[..., 1] > 0.5
    ys, xs = np.nonzero(green)
    assert (xs.min(), ys.min(), xs.max() + 1, ys.max() + 1) == (10, 5, 30, 15)
    np.testing.assert_allclose(pixels[0, 0], (1, 0, 0, 1), atol=2e-3)


# -- the drawing harness -------------------------------------------------------------------------


@pytest.mark.parametrize("in_window", [False, True])
def test_callbacks_draw_in_region_pixels(in_window):
    area, region = editor_region()
    bpy.testing.set_region(region, x=30, y=20, width=40, height=24)
    seen = {}

    def paint():
        seen["viewport"] = gpu.state.viewport_get()
        seen["scissor"] = gpu.state.scissor_get()
        seen["context"] = (bpy.context.region, bpy.context.area, bpy.context.space_data, bpy.context.scene)
        fill((2, 3, 12, 8))

    pixels = bpy.testing.draw_region(region, paint, in_window=in_window)
    assert pixels.shape == (24, 40, 4) and pixels.dtype == np.float32
    assert covered(pixels) == (2, 3, 12, 8)
    origin = (30, 20) if in_window else (0, 0)
    assert seen["viewport"] == origin + (40, 24) and seen["scissor"] == origin + (40, 24)
    assert seen["context"] == (region, area, area.spaces.active, bpy.context.scene)
    assert bpy.context.region is None


def test_callbacks_start_from_the_hosts_state_which_comes_back_afterwards():
    _, region = editor_region()
    bpy.testing.set_region(region, width=222, height=634)
    seen = {}

    def look():
        seen["state"] = (gpu.state.blend_get(), gpu.state.depth_test_get())
        seen["projection"] = np.array(gpu.matrix.get_projection_matrix())
        seen["model_view"] = np.array(gpu.matrix.get_model_view_matrix())
        gpu.state.blend_set("ADDITIVE")
        gpu.state.depth_test_set("LESS")
        fill((0, 0, 5, 5))                       # passes: the depth was cleared to 1

    gpu.state.blend_set("MULTIPLY")
    pixels = bpy.testing.draw_region(region, look)
    assert seen["state"] == ("NONE", "LESS_EQUAL")
    # As the host's region pixel space: x from -0.01 to width - 0.01, depth -100 to 100.
    np.testing.assert_allclose(seen["projection"], [[2 / 222, 0, 0, -0.99991], [0, 2 / 634, 0, -0.99997],
                                                    [0, 0, -0.01, 0], [0, 0, 0, 1]], atol=1e-5)
    np.testing.assert_array_equal(seen["model_view"], np.identity(4))
    assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("MULTIPLY", "NONE")
    assert pixels[2, 2, 0] == 1.0                # added (alpha stays: "ADDITIVE" keeps it)


def test_pixel_space_is_shifted_by_a_hundredth():
    _, region = editor_region()
    bpy.testing.set_region(region, width=10, height=4)
    pixels = bpy.testing.draw_region(region, fill, ((2.5, 0, 4.5, 4),))
    assert covered(pixels) == (3, 0, 5, 4)        # edges on pixel centres take the pixel to their right


def test_harness_puts_everything_back_also_on_failure():
    _, region = editor_region()
    bpy.testing.set_region(region, width=8, height=8)
    before = (gpu.testing.live_objects(), gpu.state.active_framebuffer_get(),
              np.array(gpu.matrix.get_projection_matrix()), gpu.state.viewport_get())

    def broken():
        gpu.matrix.load_identity()
        raise RuntimeError("callback failed")

    with pytest.raises(RuntimeError, match="callback failed"):
        bpy.testing.draw_region(region, broken)
    after = (gpu.testing.live_objects(), gpu.state.active_framebuffer_get(),
             np.array(gpu.matrix.get_projection_matrix()), gpu.state.viewport_get())
    assert after[0] == before[0] and after[1] is before[1] and np.array_equal(after[2], before[2])
    assert after[3] == before[3] and bpy.context.region is None


def test_clear_colour_format_and_empty_regions():
    _, region = editor_region()
    bpy.testing.set_region(region, width=3, height=2)
    pixels = bpy.testing.draw_region(region, lambda: None, clear=(0.25, 0.5, 0.75, 1.0), format="RGBA8")
    np.testing.assert_allclose(pixels, np.broadcast_to((0.25, 0.5, 0.75, 1.0), (2, 3, 4)), atol=1 / 255)
    bpy.testing.set_region(region, width=0)
    with pytest.raises(ValueError):
        bpy.testing.draw_region(region)


def test_default_region_is_the_current_or_the_image_editors_main_one():
    area, region = editor_region()
    bpy.testing.set_region(region, width=5, height=6)
    assert bpy.testing.draw_region().shape == (6, 5, 4)
    header = editor_region("HEADER")[1]
    bpy.testing.set_area(area, header)
    assert bpy.testing.draw_region().shape == (26, area.width, 4)


# -- outside modules -------------------------------------------------------------------------------


def test_tool_state_starts_idle_and_answers_its_box():
    assert gesture_state._transform == {"active": False, "guides": (None, None), "box": None, "rotation": None}
    assert gesture_state._gradient == {"active": False, "p0": None, "p1": None}
    assert gesture_state.transform_box(None) is None and gesture_state.rotation_handle(None) is None
    gesture_state._transform.update(box=[[0, 0], [4, 0], [4, 2], [0, 2]], rotation=[2, 5])
    assert gesture_state.transform_box(None) == [(0, 0), (4, 0), (4, 2), (0, 2)]
    assert gesture_state.rotation_handle(None) == (2, 5)
    lasso_commands._drafts["x"] = ([(1, 1)], False)
    tone_select._previews["x"] = (1, 1, 1, 1)
    wire_layout._wires["x"] = [((0, 0), (1, 1))]
    bpy.testing.reset()
    assert gesture_state._transform["box"] is None
    assert lasso_commands._drafts == {} and tone_select._previews == {} and wire_layout._wires == {}


def test_colour_range_preview_and_uv_wires_draw_over_the_image():
    _, region = editor_region()
    bpy.testing.set_region(region, width=20, height=10)
    bpy.testing.set_view(region, zoom=(16, 8), pan=(2, 1))
    dc = types.SimpleNamespace(uid="u", width=16, height=8)
    assert tone_select.draw_preview(None, region, dc) is False
    tone_select._previews["u"] = (0.0, 0.0, 1.0, 1.0)
    results = []
    pixels = bpy.testing.draw_region(region, lambda: results.append(tone_select.draw_preview(None, region, dc)))
    assert results == [True] and covered(pixels) == (2, 1, 18, 9)
    wire_layout._wires["u"] = [((0, 4.5), (16, 4.5))]
    gpu.state.blend_set("ALPHA")
    pixels = bpy.testing.draw_region(region, wire_layout.draw, (None, region, dc))
    assert covered(pixels) == (2, 5, 18, 6)
    assert wire_layout.draw(None, region, types.SimpleNamespace(uid="none")) is None
