"""The pointer-on-canvas test over the regions of the stand-in's Image Editor:
its main region, headers, toolbar, sidebar and redo panel, in window
coordinates, with the space's switches for the regions it shows."""
import types

import bpy
import pytest

from quillmere2.ui.pointer_gate import pointer_on_canvas

# Window rectangles (x, y, width, height): the canvas region, and control
# regions over its top edge, its sides and its middle.
LAYOUT = {
    "WINDOW": (10, 20, 100, 80),      # x 10..109, y 20..99
    "HEADER": (10, 90, 100, 10),
    "TOOL_HEADER": (10, 80, 100, 10),
    "TOOLS": (10, 20, 15, 60),
    "UI": (85, 20, 25, 60),
    "HUD": (40, 30, 20, 20),
}


def event(x, y):
    return types.SimpleNamespace(mouse_x=x, mouse_y=y)


def region(area, kind):
    return next(r for r in area.regions if r.type == kind)


def arrange(area, layout):
    for kind, (x, y, w, h) in layout.items():
        bpy.testing.set_region(region(area, kind), x=x, y=y, width=w, height=h)


@pytest.fixture
def area():
    editor = bpy.testing.image_editor()
    arrange(editor, LAYOUT)
    return editor


@pytest.fixture
def bare(area):
    """The canvas region alone: every control region a pixel or less."""
    arrange(area, {kind: (0, 0, 1, 0) for kind in LAYOUT if kind != "WINDOW"})
    return area


def ask(area, x, y, region_in_context="WINDOW", **kwargs):
    handled_in = None if region_in_context is None else region(area, region_in_context)
    with bpy.context.temp_override(area=area, region=handled_in):
        return pointer_on_canvas(bpy.context, event(x, y), **kwargs)


@pytest.mark.parametrize("x, y, shown, expected", [
    (60, 60, {}, True),
    (95, 95, {}, False),                              # the header, shown whenever larger than a pixel
    (45, 35, {}, False),                              # the redo panel likewise
    (50, 85, {}, True),                               # the tool header, not shown
    (50, 85, {"show_region_tool_header": True}, False),
    (15, 50, {}, True),                               # the toolbar, not shown
    (15, 50, {"show_region_toolbar": True}, False),
    (100, 50, {}, True),                              # the sidebar, not shown
    (100, 50, {"show_region_ui": True}, False),
    (100, 50, {"show_region_toolbar": True, "show_region_tool_header": True}, True),
    (5, 50, {}, False),                               # beside the canvas region
    (60, 105, {}, False),                             # above it
])
def test_controls_over_the_canvas(area, x, y, shown, expected):
    space = area.spaces.active
    for name, value in shown.items():
        setattr(space, name, value)
    assert ask(area, x, y) is expected


@pytest.mark.parametrize("x, y, expected", [
    (10, 50, True), (9, 50, False), (109, 50, True), (110, 50, False),
    (60, 20, True), (60, 19, False), (60, 99, True), (60, 100, False),
    (10.0, 20.0, True), (109.99, 99.99, True), (float("nan"), 50, False), (float("inf"), 50, False),
])
def test_lower_edges_inside_upper_edges_outside(bare, x, y, expected):
    assert ask(bare, x, y) is expected


@pytest.mark.parametrize("size", [(1, 10), (100, 1), (0, 0), (1, 1), (-5, 10)])
def test_control_regions_of_a_pixel_or_less_are_ignored(area, size):
    space = area.spaces.active
    space.show_region_ui = True
    for kind in ("HEADER", "UI", "HUD"):
        x, y = LAYOUT[kind][:2]
        bpy.testing.set_region(region(area, kind), width=max(size[0], 0), height=max(size[1], 0))
        assert ask(area, x, y) is True


def test_an_event_handled_in_a_control_region_is_never_a_canvas_event(area):
    for kind in ("HEADER", "UI", "TOOLS", "TOOL_HEADER", "HUD"):
        assert ask(area, 60, 60, region_in_context=kind) is False
    assert ask(area, 60, 60, region_in_context=None) is True
    # a context without a region member at all skips the test
    assert pointer_on_canvas(types.SimpleNamespace(area=area), event(60, 60)) is True


def test_an_explicit_area_is_used_whatever_the_context_shows():
    window = bpy.testing.open_window(areas=("VIEW_3D", "IMAGE_EDITOR"), make_current=True)
    view3d, editor = window.screen.areas
    canvas = region(editor, "WINDOW")
    x, y = canvas.x + canvas.width // 2, canvas.y + canvas.height // 2
    with bpy.context.temp_override(area=view3d, region=region(view3d, "WINDOW")):
        assert pointer_on_canvas(bpy.context, event(x, y)) is False
        assert pointer_on_canvas(bpy.context, event(x, y), area=editor) is True
        assert pointer_on_canvas(bpy.context, event(x, y), area=view3d) is False
    with bpy.context.temp_override(area=None, region=None):
        assert pointer_on_canvas(bpy.context, event(x, y)) is False


def test_an_explicit_region_must_be_a_canvas_region(area):
    assert ask(area, 60, 60, region=region(area, "WINDOW")) is True
    assert ask(area, 100, 50, region=region(area, "UI")) is False
    # another "WINDOW" region given explicitly is the one tested
    other = types.SimpleNamespace(type="WINDOW", x=500, y=500, width=10, height=10)
    assert ask(area, 505, 505, region=other) is True
    assert ask(area, 60, 60, region=other) is False


def test_an_area_without_a_canvas_region():
    header = types.SimpleNamespace(type="HEADER", x=0, y=0, width=100, height=100)
    area = types.SimpleNamespace(type="IMAGE_EDITOR", regions=[header], spaces=types.SimpleNamespace(active=None))
    assert pointer_on_canvas(types.SimpleNamespace(region=None, area=area), event(5, 5)) is False


@pytest.mark.parametrize("space, expected", [
    (types.SimpleNamespace(show_region_ui=False, show_region_toolbar=False), False),   # no tool header switch
    (types.SimpleNamespace(show_region_ui=False, show_region_toolbar=False, show_region_tool_header=False), True),
    (None, False),                                                                     # no space: all shown
])
def test_a_space_without_a_switch_shows_the_region(space, expected):
    canvas = types.SimpleNamespace(type="WINDOW", x=0, y=0, width=100, height=100)
    tool_header = types.SimpleNamespace(type="TOOL_HEADER", x=0, y=80, width=100, height=20)
    area = types.SimpleNamespace(type="IMAGE_EDITOR", regions=[tool_header, canvas],
                                 spaces=types.SimpleNamespace(active=space))
    assert pointer_on_canvas(types.SimpleNamespace(region=None, area=area), event(50, 90)) is expected
    assert pointer_on_canvas(types.SimpleNamespace(region=None, area=area), event(50, 50)) is True


def test_the_first_canvas_region_is_the_one_tested():
    first = types.SimpleNamespace(type="WINDOW", x=0, y=0, width=10, height=10)
    second = types.SimpleNamespace(type="WINDOW", x=50, y=50, width=10, height=10)
    area = types.SimpleNamespace(type="IMAGE_EDITOR", regions=[first, second], spaces=types.SimpleNamespace(active=None))
    context = types.SimpleNamespace(region=None, area=area)
    assert pointer_on_canvas(context, event(5, 5)) is True
    assert pointer_on_canvas(context, event(55, 55)) is False


def test_the_harness_layout_in_a_second_area():
    """The stand-in's own layout of an editor at the right half of a window:
    the header along the top, beside the canvas region; the toolbar, the
    sidebar and the tool header over it while shown; the redo panel hidden."""
    window = bpy.testing.open_window(areas=("VIEW_3D", "IMAGE_EDITOR"))
    editor = window.screen.areas[1]
    canvas, space = region(editor, "WINDOW"), editor.spaces.active
    left, top = canvas.x, canvas.y + canvas.height

    def on_canvas(x, y):
        with bpy.context.temp_override(window=window, area=editor, region=canvas):
            return pointer_on_canvas(bpy.context, event(x, y))

    assert left == editor.x > 0
    assert on_canvas(left + 5, 5) and on_canvas(left + 300, top - 10)
    assert not on_canvas(left + 300, top + 5)                    # in the header
    assert not on_canvas(left - 1, 5)                            # in the other area
    space.show_region_toolbar = space.show_region_ui = space.show_region_tool_header = True
    assert not on_canvas(left + 5, 5)
    assert not on_canvas(editor.x + editor.width - 5, 5)
    assert not on_canvas(left + 300, top - 10)
    assert on_canvas(left + 300, 5)
