"""The Image Editor draw callbacks of the live composite: publishing into the
composite image's texture, the composite drawn over the region with the
theme's checkerboard, the mask inspection in the composite's place, the
guards, and the one-way switch-off after a drawing failure.

Drawing runs through the stand-in's editor drawing harness (an RGBA16F
framebuffer: colours within 2e-3) and is compared with a NumPy rendition of
the display rule; published texels are exact (RGBA32F)."""
import math
import os
import sys
import types

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.compositor import overlay, run
from quillmere2.core import gpu_lockout, utils
from quillmere2.gpu import offscreen, shaders
from quillmere2.ui import matte_inspector as mi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "ui"))
from editor_scene import Editor  # noqa: E402
from blender.cases._common import fill  # noqa: E402

CLEAR = (0.1, 0.2, 0.3, 0.4)
TOL = 2e-3
CANVAS = (4, 2)


@pytest.fixture(autouse=True)
def fresh_module():
    overlay._failed = False
    mi.clear()
    gpu_lockout.set_rendering(False)
    yield
    overlay._failed = False
    mi.clear()
    gpu_lockout.set_rendering(False)


def rgba(seed, height, width):
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(0, 1, (height, width, 4))
    pixels[..., 3] = rng.choice((0.0, 0.3, 0.75, 1.0), (height, width))
    return pixels.astype(np.float32)


class Shown:
    """An Image Editor showing a document of `size` whose runner state holds
    an offscreen composite of `pixels` (straight alpha)."""

    def __init__(self, size=CANVAS, region=(16, 10), scale=2.0, pan=(3, 2), at=(0, 0), seed=5):
        self.editor = Editor(size=size, region=region, scale=scale, pan=pan, at=at)
        self.dc = self.editor.dc
        self.dc.composite.use_half_precision = False
        self.pixels = rgba(seed, size[1], size[0])
        self.off = offscreen.acquire_offscreen(*size)
        fill(self.off, self.pixels)
        _, self.state = run._state(bpy.context.scene, self.dc)
        self.state["off"] = self.off
        self.state["live_stroke"] = True

    def draw(self, callback, **options):
        return self.editor.draw(callback, clear=CLEAR, **options)

    def context(self, **members):
        members.setdefault("window", bpy.context.window)
        members.setdefault("area", self.editor.area)
        members.setdefault("region", self.editor.region)
        return bpy.context.temp_override(**members)

    def texels(self):
        texture = gpu.texture.from_image(self.dc.composite)
        return np.asarray(texture.read(), np.float32).reshape(texture.height, texture.width, 4)


@pytest.fixture
def shown():
    return Shown()


def to_linear(c):
    c = np.asarray(c, np.float64)
    return np.where(c <= 0.04045, c / 12.92, np.maximum((c + 0.055) / 1.055, 0.0) ** 2.4)


def theme_values():
    ui = bpy.context.preferences.themes[0].user_interface
    return (tuple(ui.transparent_checker_primary), tuple(ui.transparent_checker_secondary),
            max(1.0, float(ui.transparent_checker_size)))


def display_reference(pixels, rect, region, origin=(0, 0), theme=None, shift=(0.0, 0.0)):
    """Region pixels, bottom row first, after the composite `pixels` is drawn
    over `rect` (x0, y0, x1, y1 in region pixels, moved by `shift`) in a
    region drawn at `origin` of its framebuffer; the rest keeps CLEAR."""
    primary, secondary, size = theme or theme_values()
    width, height = region
    x0, y0, x1, y1 = rect
    x0, x1, y0, y1 = x0 + shift[0], x1 + shift[0], y0 + shift[1], y1 + shift[1]
    # Pixel centres in region pixels; the host's pixel space is shifted by 0.01.
    X, Y = np.meshgrid(np.arange(width) + 0.5 - 0.01, np.arange(height) + 0.5 - 0.01)
    covered = (X >= x0) & (X < x1) & (Y >= y0) & (Y < y1)
    h, w = pixels.shape[:2]
    cols = np.clip(np.floor((X - x0) / (x1 - x0) * w), 0, w - 1).astype(int)
    rows = np.clip(np.floor((Y - y0) / (y1 - y0) * h), 0, h - 1).astype(int)
    c = np.asarray(pixels, np.float64)[rows, cols]
    fx, fy = np.meshgrid(np.arange(width) + 0.5 + origin[0], np.arange(height) + 0.5 + origin[1])
    square = (np.floor(fx / size) + np.floor(fy / size)) % 2
    checker = np.where(square[..., None] == 0, to_linear(primary), to_linear(secondary))
    a = np.clip(c[..., 3:4], 0, 1)
    drawn = np.concatenate([checker * (1 - a) + c[..., :3] * a, np.ones((height, width, 1))], -1)
    return np.where(covered[..., None], drawn, np.array(CLEAR))


def image_rect(scale, pan, size=CANVAS):
    return (pan[0], pan[1], pan[0] + size[0] * scale, pan[1] + size[1] * scale)


def assert_nothing_drawn(pixels):
    np.testing.assert_allclose(pixels, np.broadcast_to(CLEAR, pixels.shape), atol=TOL)


# -- module -----------------------------------------------------------------------------------


def test_module_names_in_loading_order():
    from quillmere2.core.document import qm_doc
    from gpu_extras.batch import batch_for_shader
    assert [n for n in vars(overlay) if not n.startswith("__")] == [
        "bpy", "gpu", "batch_for_shader", "qm_doc", "get_display_shader", "_failed", "publish_native_canvas",
        "draw_composite_overlay", "draw_mask_inspection"]
    assert overlay.bpy is bpy and overlay.gpu is gpu and overlay.batch_for_shader is batch_for_shader
    assert overlay.qm_doc is qm_doc and overlay.get_display_shader is shaders.get_display_shader
    assert overlay.__quillmere_publisher__


def test_a_fresh_module_starts_without_failure():
    from hostile.harness import in_child
    out = in_child("from quillmere2.compositor import overlay\nprint(overlay._failed is False)")
    assert out.split()[-1] == "True"


# -- publishing -----------------------------------------------------------------------------


def test_publishing_writes_the_composite_premultiplied_into_the_images_texture(shown):
    held = utils.image_to_np(shown.dc.composite)
    assert shown.draw(overlay.publish_native_canvas) is not None
    expected = shown.pixels.astype(np.float64)
    expected[..., :3] *= expected[..., 3:]
    np.testing.assert_allclose(shown.texels(), expected, atol=1e-6)
    np.testing.assert_array_equal(utils.image_to_np(shown.dc.composite), held)      # the pixels stay
    assert overlay._failed is False and shown.state["live_stroke"] is True


def test_publishing_as_a_registered_draw_callback(shown):
    space_type = type(shown.editor.space)
    handle = space_type.draw_handler_add(overlay.publish_native_canvas, (), "WINDOW", "PRE_VIEW")
    try:
        assert_nothing_drawn(bpy.testing.draw_region(shown.editor.region, clear=CLEAR))
    finally:
        space_type.draw_handler_remove(handle, "WINDOW")
    assert shown.texels()[..., 3].tolist() == shown.pixels[..., 3].tolist()


def other_image(shown):
    shown.editor.space.image = utils.new_image("Other", 4, 2)


def no_image(shown):
    shown.editor.space.image = None
    shown.dc.composite = None


GUARDS = {
    "gpu refused while rendering": lambda s: gpu_lockout.set_rendering(True),
    "render job": lambda s: bpy.testing.set_job_running("RENDER"),
    "not an image editor": lambda s: setattr(s, "members", dict(area=bpy.testing.open_window(("VIEW_3D",))
                                                               .screen.areas[0])),
    "not the main region": lambda s: setattr(s, "members", dict(region=s.editor.find("HEADER"))),
    "no area": lambda s: setattr(s, "members", dict(area=None)),
    "no region": lambda s: setattr(s, "members", dict(region=None)),
    "no document": lambda s: bpy.context.scene.quillmere.documents.clear(),
    "render compare": lambda s: setattr(s.dc, "render_compare", True),
    "another image shown": other_image,
    "no image shown, no composite": no_image,
    "no runner state": lambda s: run._states.clear(),
    "no offscreen": lambda s: s.state.__setitem__("off", None),
}


def guarded_run(shown, callback, guard):
    shown.members = {}
    GUARDS[guard](shown)
    with shown.context(**shown.members):
        callback()


@pytest.mark.parametrize("guard", sorted(GUARDS))
def test_publishing_stops_at_every_guard(shown, guard, monkeypatch):
    monkeypatch.setattr(offscreen, "publish_texture", lambda *args: pytest.fail("published"))
    guarded_run(shown, overlay.publish_native_canvas, guard)


def test_publishing_stops_without_a_composite_image(shown, monkeypatch):
    monkeypatch.setattr(offscreen, "publish_texture", lambda *args: pytest.fail("published"))
    shown.dc.composite = None
    with shown.context():
        overlay.publish_native_canvas()


def test_a_failed_publish_switches_both_composite_paths_off(shown, monkeypatch, capsys):
    def broken(off, image):
        raise RuntimeError("texture gone")
    monkeypatch.setattr(offscreen, "publish_texture", broken)
    with shown.context():
        assert overlay.publish_native_canvas() is None
    assert capsys.readouterr().out == "QuillMere: native canvas fallback: texture gone\n"
    assert overlay._failed is True and shown.state["live_stroke"] is False
    monkeypatch.setattr(offscreen, "publish_texture", lambda *args: pytest.fail("published again"))
    with shown.context():
        overlay.publish_native_canvas()
    assert_nothing_drawn(shown.draw(overlay.draw_composite_overlay))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("host", ["3.4", "4.3"])
def test_a_host_that_would_not_show_a_published_texture_hands_over_to_the_overlay(host, monkeypatch):
    # These releases' Image Editors draw the image's pixels and ignore its
    # GPU texture: the native path publishes nothing, the document's state
    # gives up the live canvas, and the overlay path draws the composite.
    from hostile.harness import in_child
    shown = Shown()
    monkeypatch.setattr(offscreen, "publish_texture", lambda *args: pytest.fail("published"))
    bpy.testing.set_profile(host)
    with shown.context():
        assert overlay.publish_native_canvas() is None
    bpy.testing.set_profile("5.2")
    assert shown.state["live_stroke"] is False and overlay._failed is False
    pixels = shown.draw(overlay.draw_composite_overlay)
    np.testing.assert_allclose(pixels, display_reference(shown.pixels, image_rect(2.0, (3, 2)), (16, 10)), atol=TOL)
    # Told once a session, however many redraws and documents follow.
    out = in_child(
        "import bpy, sys\n"
        "sys.path.insert(0, %r)\n"
        "from test_overlay import Shown\n"
        "from quillmere2.compositor import overlay\n"
        "documents = [Shown(), Shown()]\n"
        "bpy.testing.set_profile(%r)\n"
        "for shown in documents * 2:\n"
        "    with shown.context():\n"
        "        overlay.publish_native_canvas()\n"
        "    assert shown.state['live_stroke'] is False\n" % (HERE, host))
    assert out.count("QuillMere: native canvas fallback:") == 1


def test_publishing_failures_outside_the_publish_reach_the_host(shown, monkeypatch):
    def lookup(context):
        raise ValueError("no document lookup")
    monkeypatch.setattr(overlay, "qm_doc", lookup)
    with shown.context(), pytest.raises(ValueError, match="no document lookup"):
        overlay.publish_native_canvas()
    monkeypatch.undo()
    monkeypatch.setattr(run, "_key", lambda scene, dc: 1 / 0)
    with shown.context(), pytest.raises(ZeroDivisionError):
        overlay.publish_native_canvas()
    assert overlay._failed is False


def test_an_interrupt_passes_through_the_publish(shown, monkeypatch):
    def interrupted(off, image):
        raise KeyboardInterrupt
    monkeypatch.setattr(offscreen, "publish_texture", interrupted)
    with shown.context(), pytest.raises(KeyboardInterrupt):
        overlay.publish_native_canvas()
    assert overlay._failed is False and shown.state["live_stroke"] is True


def test_a_failed_module_publishes_nothing(shown, monkeypatch):
    overlay._failed = True
    monkeypatch.setattr(overlay, "qm_doc", lambda context: pytest.fail("looked up"))
    with shown.context():
        overlay.publish_native_canvas()


# -- the composite over the region -----------------------------------------------------------


@pytest.mark.parametrize("scale, pan, at, in_window", [
    (2.0, (3, 2), (0, 0), False),
    (1.0, (0, 0), (0, 0), False),
    (3.0, (-5, -2), (0, 0), False),        # the image starts left of and below the region
    (2.0, (9, 5), (0, 0), False),          # partly beyond the right and top edges
    (2.0, (3, 2), (21, 13), True),         # a region away from the framebuffer's corner
])
def test_the_composite_is_drawn_over_the_checkerboard(scale, pan, at, in_window):
    shown = Shown(region=(16, 10), scale=scale, pan=pan, at=at)
    pixels = shown.draw(overlay.draw_composite_overlay, in_window=in_window)
    expected = display_reference(shown.pixels, image_rect(scale, pan), (16, 10), origin=at if in_window else (0, 0))
    np.testing.assert_allclose(pixels, expected, atol=TOL)
    assert overlay._failed is False


@pytest.mark.parametrize("primary, secondary, size", [
    ((0.9, 0.1, 0.5), (0.0, 0.6, 1.0), 3),
    ((1.0, 1.0, 1.0), (0.0, 0.0, 0.0), 8),
])
def test_the_checkerboard_takes_the_themes_colours_and_size(primary, secondary, size):
    ui = bpy.context.preferences.themes[0].user_interface
    ui.transparent_checker_primary, ui.transparent_checker_secondary = primary, secondary
    ui.transparent_checker_size = size
    shown = Shown(size=(8, 6), region=(20, 16), scale=2.0, pan=(2, 1))
    shown.pixels[..., 3] = 0.0
    fill(shown.off, shown.pixels)
    pixels = shown.draw(overlay.draw_composite_overlay)
    np.testing.assert_allclose(pixels, display_reference(shown.pixels, image_rect(2.0, (2, 1), (8, 6)), (20, 16)),
                               atol=TOL)


@pytest.mark.parametrize("size, side", [(0, 1.0), (-4, 1.0), (0.5, 1.0), (math.nan, 1.0), (5, 5.0)])
def test_checker_squares_are_at_least_one_pixel(monkeypatch, size, side):
    colours = ((0.8, 0.8, 0.8, 1.0), (0.1, 0.1, 0.1, 1.0))       # four components: three are used
    theme = types.SimpleNamespace(user_interface=types.SimpleNamespace(
        transparent_checker_primary=colours[0], transparent_checker_secondary=colours[1],
        transparent_checker_size=size))
    shown = Shown(size=(8, 4), region=(16, 8), scale=2.0, pan=(0, 0))
    monkeypatch.setitem(bpy.context.preferences.__dict__, "themes", [theme])
    shown.pixels[..., 3] = 0.0
    fill(shown.off, shown.pixels)
    pixels = shown.draw(overlay.draw_composite_overlay)
    expected = display_reference(shown.pixels, (0, 0, 16, 8), (16, 8), theme=(colours[0][:3], colours[1][:3], side))
    np.testing.assert_allclose(pixels, expected, atol=TOL)


def test_the_quad_goes_through_the_current_matrices(shown):
    def moved():
        gpu.matrix.translate((3.0, -2.0))
        overlay.draw_composite_overlay()
    pixels = shown.draw(moved)
    expected = display_reference(shown.pixels, image_rect(2.0, (3, 2)), (16, 10), shift=(3.0, -2.0))
    np.testing.assert_allclose(pixels, expected, atol=TOL)


def test_the_quad_shader_and_uniforms(shown, monkeypatch):
    """The batch is built on every draw from the view mapping, and the
    uniforms are set in their order, with the theme read between them."""
    log = []
    real_shader = shaders.get_display_shader()

    class Shader:
        def bind(self):
            log.append(("bind",))
            real_shader.bind()

        def uniform_float(self, name, value):
            log.append((name, value))
            real_shader.uniform_float(name, value)

        def uniform_sampler(self, name, texture):
            log.append((name, texture))
            real_shader.uniform_sampler(name, texture)

    batches = []

    def batch_for_shader(shader, kind, content):
        batches.append((kind, {k: [tuple(v) for v in vs] for k, vs in content.items()}))
        return types.SimpleNamespace(draw=lambda s: log.append(("draw", gpu.state.blend_get(),
                                                                    gpu.state.depth_test_get())))
    monkeypatch.setattr(overlay, "get_display_shader", lambda: Shader())
    monkeypatch.setattr(overlay, "batch_for_shader", batch_for_shader)

    def paint():
        gpu.state.blend_set("ALPHA")
        overlay.draw_composite_overlay()
        log.append(("after", gpu.state.blend_get(), gpu.state.depth_test_get()))
    shown.draw(paint)
    shown.draw(paint)
    assert len(batches) == 2 and batches[0] == batches[1]
    assert batches[0] == ("TRI_STRIP", {"pos": [(3.0, 2.0), (11.0, 2.0), (3.0, 6.0), (11.0, 6.0)],
                                        "texco": [(0, 0), (1, 0), (0, 1), (1, 1)]})
    names = [entry[0] for entry in log[:8]]
    assert names == ["bind", "ModelViewProjectionMatrix", "image", "checker_primary", "checker_secondary",
                     "checker_size", "draw", "after"]
    assert log[2][1] is shown.off.texture_color
    assert tuple(log[3][1]) == tuple(bpy.context.preferences.themes[0].user_interface.transparent_checker_primary)
    assert log[5][1] == 8.0 and type(log[5][1]) is float
    assert log[6] == ("draw", "NONE", "NONE") and log[7] == ("after", "ALPHA", "LESS_EQUAL")


def test_the_matrix_is_projection_times_model_view(shown, monkeypatch):
    seen = []
    real = shaders.get_display_shader()

    class Shader:
        def __getattr__(self, name):
            return getattr(real, name)

        def uniform_float(self, name, value):
            if name == "ModelViewProjectionMatrix":
                seen.append(np.array(value))
            real.uniform_float(name, value)
    monkeypatch.setattr(overlay, "get_display_shader", lambda: Shader())

    def paint():
        gpu.matrix.translate((1.0, 2.0))
        gpu.matrix.scale((2.0, 3.0))
        seen.append(np.array(gpu.matrix.get_projection_matrix()) @ np.array(gpu.matrix.get_model_view_matrix()))
        overlay.draw_composite_overlay()
    shown.draw(paint)
    np.testing.assert_allclose(seen[1], seen[0], atol=1e-12)


@pytest.mark.parametrize("guard", sorted(GUARDS))
def test_the_overlay_stops_at_every_guard(shown, guard, monkeypatch):
    called = []
    monkeypatch.setattr(mi, "draw", lambda *args: called.append(args) or False)

    def paint():
        shown.members = {}
        GUARDS[guard](shown)
        with shown.context(**shown.members):
            overlay.draw_composite_overlay()
    assert_nothing_drawn(shown.draw(paint))
    # The mask inspection is asked only once the editor shows the document.
    assert bool(called) == (guard in ("no runner state", "no offscreen"))


def add_masked_layer(shown, value=0.6):
    item = shown.dc.layers.add()
    item.uid = "masked"
    item.layer_type = "GROUP"
    item.mask = utils.new_image("Mask", *CANVAS, color=(value, value, value, 1.0))
    mi.show(shown.editor.space, shown.dc, item)
    return item


def mask_pixels(shown, value):
    expected = np.broadcast_to(np.array(CLEAR, np.float64), (10, 16, 4)).copy()
    expected[2:6, 3:11] = (value, value, value, 1.0)
    return expected


@pytest.mark.parametrize("failed", [False, True])
def test_an_inspected_mask_takes_the_composites_place(shown, failed):
    add_masked_layer(shown, 0.6)
    overlay._failed = failed
    pixels = shown.draw(overlay.draw_composite_overlay)
    np.testing.assert_allclose(pixels, mask_pixels(shown, 0.6), atol=TOL)


def test_nothing_to_inspect_and_no_composite_draws_nothing(shown, monkeypatch):
    asked = []
    monkeypatch.setattr(mi, "draw", lambda *args: asked.append(args) or False)
    shown.state["off"] = None
    assert_nothing_drawn(shown.draw(overlay.draw_composite_overlay))
    assert len(asked) == 1 and asked[0][1] == shown.editor.region and asked[0][2] == shown.dc


# -- degenerate views and failures ----------------------------------------------------------------


class Region:
    """A main region whose view answers `lo` at its lower-left corner and `hi`
    at its upper-right one."""

    type = "WINDOW"

    def __init__(self, width, height, lo, hi):
        self.width, self.height = width, height
        self.view2d = types.SimpleNamespace(region_to_view=lambda x, y: lo if (x, y) == (0, 0) else hi)


DEGENERATE = {
    "no width": Region(0, 10, (0.0, 0.0), (0.0, 1.0)),
    "no height": Region(16, 0, (0.0, 0.0), (1.0, 0.0)),
    "no view width": Region(16, 10, (0.5, 0.0), (0.5, 1.0)),
    "no view height": Region(16, 10, (0.0, 0.25), (1.0, 0.25)),
    "NaN": Region(16, 10, (math.nan, 0.0), (1.0, 1.0)),
    "infinite": Region(16, 10, (0.0, 0.0), (1.0, math.inf)),
    "too small a view": Region(16, 10, (0.0, 0.0), (5e-324, 1.0)),
    "beyond single precision": Region(16, 10, (0.0, 0.0), (1e-300, 1.0)),
}


@pytest.mark.parametrize("case", sorted(DEGENERATE))
def test_a_degenerate_view_skips_the_draw_without_switching_anything_off(shown, case, monkeypatch, capsys):
    monkeypatch.setattr(overlay, "batch_for_shader", lambda *args: pytest.fail("drawn"))

    def paint():
        gpu.state.blend_set("ALPHA")
        with shown.context(region=DEGENERATE[case]):
            overlay.draw_composite_overlay()
        assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("ALPHA", "LESS_EQUAL")
    assert_nothing_drawn(shown.draw(paint))
    assert overlay._failed is False and capsys.readouterr().out == ""


def test_a_region_resized_to_nothing_and_back(shown, capsys):
    region = shown.editor.region
    bpy.testing.set_region(region, width=0)
    offscreen_ = gpu.types.GPUOffScreen(4, 4)
    with offscreen_.bind(), shown.context():
        overlay.draw_composite_overlay()            # the host's view answers NaN for the empty axis
        overlay.publish_native_canvas()
    offscreen_.free()
    assert overlay._failed is False and capsys.readouterr().out == ""
    bpy.testing.set_region(region, width=16)
    pixels = shown.draw(overlay.draw_composite_overlay)
    np.testing.assert_allclose(pixels, display_reference(shown.pixels, image_rect(2.0, (3, 2)), (16, 10)), atol=TOL)


def failing_shader():
    raise RuntimeError("shader lost")


def failing_theme(shown, monkeypatch):
    monkeypatch.setitem(bpy.context.preferences.__dict__, "themes", [])


@pytest.mark.parametrize("breakage", ["shader", "theme", "view", "offscreen freed"])
def test_a_drawing_failure_prints_once_and_switches_the_composite_off(shown, monkeypatch, capsys, breakage):
    if breakage == "shader":
        monkeypatch.setattr(overlay, "get_display_shader", failing_shader)
    elif breakage == "theme":
        failing_theme(shown, monkeypatch)
    elif breakage == "offscreen freed":
        shown.off.free()
    region = Region(16, 10, (0.0,), (1.0, 1.0)) if breakage == "view" else shown.editor.region

    def paint():
        gpu.state.blend_set("MULTIPLY")
        gpu.state.depth_test_set("GREATER")
        with shown.context(region=region):
            overlay.draw_composite_overlay()
        assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("MULTIPLY", "GREATER")
    shown.draw(paint)
    out = capsys.readouterr().out
    assert out.startswith("QuillMere: native preview fallback: ") and out.count("\n") == 1
    assert overlay._failed is True
    monkeypatch.undo()
    if breakage == "offscreen freed":
        shown.state["off"] = offscreen.acquire_offscreen(*CANVAS)
    assert_nothing_drawn(shown.draw(overlay.draw_composite_overlay))     # off for good
    monkeypatch.setattr(offscreen, "publish_texture", lambda *args: pytest.fail("published"))
    with shown.context():
        overlay.publish_native_canvas()
    assert capsys.readouterr().out == ""


def test_an_interrupt_restores_the_state_and_passes(shown, monkeypatch):
    def interrupted():
        raise KeyboardInterrupt
    monkeypatch.setattr(overlay, "get_display_shader", interrupted)

    def paint():
        gpu.state.blend_set("ADDITIVE")
        with pytest.raises(KeyboardInterrupt):
            overlay.draw_composite_overlay()
        assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("ADDITIVE", "LESS_EQUAL")
    shown.draw(paint)
    assert overlay._failed is False


class BrokenState:
    def __getattr__(self, name):
        if name == "blend_get":
            raise RuntimeError("no blend mode")
        return getattr(gpu.state, name)


@pytest.mark.parametrize("where", ["document lookup", "mask inspection", "runner lookup", "state read"])
def test_failures_before_the_drawing_reach_the_host(shown, monkeypatch, where):
    def broken(*args):
        raise RuntimeError(where)
    if where == "document lookup":
        monkeypatch.setattr(overlay, "qm_doc", broken)
    elif where == "mask inspection":
        monkeypatch.setattr(mi, "draw", broken)
    elif where == "runner lookup":
        monkeypatch.setattr(run, "_states", types.SimpleNamespace(get=broken))
    else:
        monkeypatch.setattr(overlay, "gpu", types.SimpleNamespace(state=BrokenState(), matrix=gpu.matrix))
    with shown.context(), pytest.raises(RuntimeError):
        overlay.draw_composite_overlay()
    assert overlay._failed is False


def test_the_callbacks_leave_the_regions_framebuffer_bound(shown):
    """Making an offscreen binds the host's window framebuffer: no callback
    may leave the region's framebuffer unbound."""
    add_masked_layer(shown)
    seen = []

    def paint():
        for callback in (overlay.publish_native_canvas, overlay.draw_mask_inspection,
                         overlay.draw_composite_overlay):
            before = gpu.state.active_framebuffer_get(), gpu.state.viewport_get(), len(gpu._context.state.stack)
            callback()
            seen.append((gpu.state.active_framebuffer_get(), gpu.state.viewport_get(),
                         len(gpu._context.state.stack)) == before)
    pixels = shown.draw(paint)
    assert seen == [True, True, True]
    np.testing.assert_allclose(pixels, mask_pixels(shown, 0.6), atol=TOL)


# -- the mask inspection alone --------------------------------------------------------------------


def test_the_mask_inspection_alone(shown, monkeypatch):
    add_masked_layer(shown, 0.25)
    overlay._failed = True                                   # not read
    run._states.clear()                                      # not needed
    pixels = shown.draw(overlay.draw_mask_inspection)
    np.testing.assert_allclose(pixels, mask_pixels(shown, 0.25), atol=TOL)
    mi.clear()
    assert_nothing_drawn(shown.draw(overlay.draw_mask_inspection))


@pytest.mark.parametrize("guard", sorted(set(GUARDS) - {"no runner state", "no offscreen"}))
def test_the_mask_inspection_stops_at_every_guard(shown, guard, monkeypatch):
    monkeypatch.setattr(mi, "draw", lambda *args: pytest.fail("asked"))
    guarded_run(shown, overlay.draw_mask_inspection, guard)


def test_the_mask_inspection_catches_nothing(shown, monkeypatch):
    def broken(*args):
        raise RuntimeError("inspection broke")
    monkeypatch.setattr(mi, "draw", broken)
    with shown.context(), pytest.raises(RuntimeError, match="inspection broke"):
        overlay.draw_mask_inspection()
    assert overlay._failed is False
    monkeypatch.setattr(mi, "draw", lambda *args: "drew")
    with shown.context():
        assert overlay.draw_mask_inspection() is None


def test_both_composite_callbacks_registered_in_one_redraw(shown):
    add_masked_layer(shown, 0.5)
    space_type = type(shown.editor.space)
    handles = [space_type.draw_handler_add(callback, (), "WINDOW", "POST_PIXEL")
               for callback in (overlay.publish_native_canvas, overlay.draw_composite_overlay)]
    try:
        pixels = bpy.testing.draw_region(shown.editor.region, clear=CLEAR)
    finally:
        for handle in handles:
            space_type.draw_handler_remove(handle, "WINDOW")
    np.testing.assert_allclose(pixels, mask_pixels(shown, 0.5), atol=TOL)
    assert shown.texels()[..., 3].tolist() == shown.pixels[..., 3].tolist()
