"""Tool guides over the Image Editor canvas: the drawing primitives, the
transform-box and gradient-line guides, and the overlay draw callback, drawn
through the stand-in's editor drawing harness and checked pixel by pixel
(framebuffer RGBA16F: colours within 2e-3)."""
import math
import os
import sys
import types

import bpy
import gpu
import numpy as np
import pytest

from hostile.harness import in_child
from quillmere2.core import document, selection
from quillmere2.ops import gesture_state, lasso_commands
from quillmere2.ui import tool_guides as tg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_scene import Editor, fake_dc  # noqa: E402

ACCENT = (7 / 255, 123 / 255, 212 / 255, 1.0)
ORANGE = (231 / 255, 116 / 255, 6 / 255, 1.0)
BLACK, WHITE = (0, 0, 0, 1), (1, 1, 1, 1)
TOL = 2e-3


def colour_at(pixels, x, y):
    return tuple(float(v) for v in pixels[y, x])


def assert_colour(pixels, x, y, expected):
    np.testing.assert_allclose(pixels[y, x], expected, atol=TOL, err_msg="pixel (%d, %d)" % (x, y))


@pytest.fixture
def calls(monkeypatch):
    """Every call of the module's drawing functions, recorded in order; the
    primitives still draw."""
    log = []

    def spy(name):
        real = getattr(tg, name)

        def record(*args, **kwargs):
            log.append((name, args, kwargs))
            return real(*args, **kwargs)
        monkeypatch.setattr(tg, name, record)

    for name in ("_draw", "_line", "_quad", "_outlined_line", "_outlined_handle", "_to_region"):
        spy(name)
    return log


def named(log, *names):
    return [entry for entry in log if entry[0] in names]


# -- module --------------------------------------------------------------------------


def test_module_names_in_loading_order():
    names = [n for n in vars(tg) if not n.startswith("__")]
    assert names == ["math", "bpy", "gpu", "batch_for_shader", "gesture_state", "ACCENT", "ORANGE",
                     "ACCENT_DIM", "WHITE", "SHADOW", "_shader", "_sh", "_draw", "_to_region", "_quad", "_line",
                     "_outlined_line", "_outlined_handle", "_active_tool_id", "draw", "_draw_transform",
                     "_draw_gradient"]
    assert tg.gesture_state is gesture_state and tg.bpy is bpy and tg.gpu is gpu
    assert tg.ACCENT == ACCENT and tg.ORANGE == ORANGE
    assert tg.ACCENT[0] == 0.027450980392156862
    assert (tg.ACCENT_DIM, tg.WHITE, tg.SHADOW) == ((0.239, 0.639, 0.949, 0.35), (1.0, 1.0, 1.0, 0.9),
                                                     (0.0, 0.0, 0.0, 0.55))
    assert all(type(c) is float for c in tg.ACCENT + tg.ORANGE + tg.SHADOW)


@pytest.mark.parametrize("first, second", [("ants_outline", "tool_guides"), ("tool_guides", "ants_outline")])
def test_outline_and_guides_import_in_either_order(first, second):
    script = (
        "import importlib\n"
        "a = importlib.import_module('quillmere2.ui.%s')\n"
        "b = importlib.import_module('quillmere2.ui.%s')\n"
        "import quillmere2.ui.ants_outline as ao, quillmere2.ui.tool_guides as tg\n"
        "print(callable(ao.draw), tg._to_region.__name__)\n" % (first, second))
    assert in_child(script).split() == ["True", "_to_region"]


def test_shader_is_made_once():
    shader = tg._sh()
    assert tg._shader is shader and tg._sh() is shader
    assert shader is gpu.shader.from_builtin("UNIFORM_COLOR")


# -- geometry ------------------------------------------------------------------------


@pytest.mark.parametrize("args, expected", [
    (((0, 0), (10, 0), 2), [(0.0, 1.0), (10.0, 1.0), (10.0, -1.0), (0.0, 1.0), (10.0, -1.0), (0.0, -1.0)]),
    (((0, 0), (0, 10)), [(-0.75, 0.0), (-0.75, 10.0), (0.75, 10.0), (-0.75, 0.0), (0.75, 10.0), (0.75, 0.0)]),
    (((3, 4), (3, 4)), []),
    (((1.5, 2.5), (1.5, 2.5), 9), []),
    (((0, 0), (5e-7, 0)), []),                        # shorter than 1e-6
    (((0, 0), (3, 4), 10), [(-4.0, 3.0), (-1.0, 7.0), (7.0, 1.0), (-4.0, 3.0), (7.0, 1.0), (4.0, -3.0)]),
])
def test_line_bands(args, expected):
    assert tg._line(*args) == expected


def test_line_of_exactly_the_shortest_length_is_drawn_and_keywords_work():
    assert len(tg._line((0.0, 0.0), (1e-6, 0.0))) == 6
    assert tg._line(b=(0, 10), a=(0, 0), t=1.5) == tg._line((0, 0), (0, 10))
    band = tg._line((1, 1), (4, 5), 2.0)
    assert all(type(v) is float for p in band for v in p)


def test_quad_keeps_the_caller_numbers():
    assert tg._quad(5, 5, 2) == [(3, 3), (7, 3), (7, 7), (3, 3), (7, 7), (3, 7)]
    assert tg._quad(cx=0.5, cy=1.5, r=0.25) == [(0.25, 1.25), (0.75, 1.25), (0.75, 1.75), (0.25, 1.25),
                                                (0.75, 1.75), (0.25, 1.75)]


def test_to_region_is_the_unclipped_view_mapping():
    editor = Editor(size=(64, 32), region=(80, 48), scale=2.0, pan=(5, 7))
    dc = editor.dc
    assert tg._to_region(editor.region, dc, (dc.width, dc.height)) == editor.region.view2d.view_to_region(1, 1, clip=False)
    assert tg._to_region(editor.region, dc, (10, 3)) == (25, 13)
    assert tg._to_region(editor.region, dc, (-40, 300)) == (-75, 607)         # off the region, still mapped
    assert tg._to_region(region=editor.region, dc=fake_dc(64, 32), p=[32.0, 16.0]) == (69, 39)
    # A side of 0 has no extent: positions on it lie at the canvas edge.
    assert tg._to_region(editor.region, fake_dc(0, 32), (1, 16)) == editor.region.view2d.view_to_region(
        0, 0.5, clip=False)


# -- primitives -------------------------------------------------------------------------


def test_outlined_line_draws_band_then_line(calls):
    tg._outlined_line((0, 0), (10, 0))
    draws = named(calls, "_draw")
    assert [(d[1][0], d[1][2]) for d in draws] == [("TRIS", ACCENT), ("TRIS", ORANGE)]
    assert draws[0][1][1] == tg._line((0, 0), (10, 0), 3.0)
    assert draws[1][1][1] == tg._line((0, 0), (10, 0), 1.0)

    calls.clear()
    tg._outlined_line((0, 0), (10, 0), 2, (BLACK, WHITE))
    assert [entry[1][2] for entry in named(calls, "_line")] == [4, 2]
    assert type(named(calls, "_line")[0][1][2]) is int
    assert [d[1][2] for d in named(calls, "_draw")] == [BLACK, WHITE]


def test_outlined_line_defaults_are_fixed_when_the_module_loads(calls, monkeypatch):
    monkeypatch.setattr(tg, "ACCENT", (1.0, 0.0, 0.0, 1.0))
    tg._outlined_line((0, 0), (10, 0))
    assert [d[1][2] for d in named(calls, "_draw")] == [ACCENT, ORANGE]


def test_outlined_handle_is_a_white_square_on_a_black_one(calls):
    tg._outlined_handle(10, 20, 3.5)
    draws = named(calls, "_draw")
    assert [d[1][1] for d in draws] == [tg._quad(10, 20, 4.5), tg._quad(10, 20, 3.5)]
    assert [d[1][2] for d in draws] == [BLACK, WHITE]


def test_draw_with_no_vertices_touches_nothing():
    gpu.state.blend_set("MULTIPLY")
    gpu.testing.fail_context(True)       # any GPU call would raise
    tg._draw("TRIS", [], (1, 0, 0, 1))
    tg._draw("TRIS", (), (1, 0, 0, 1))
    gpu.testing.fail_context(False)
    assert gpu.state.blend_get() == "MULTIPLY"


def test_primitives_in_region_pixels():
    editor = Editor(region=(64, 48))
    seen = {}

    def paint():
        gpu.state.blend_set("NONE")
        tg._outlined_line((10, 20.5), (50, 20.5))
        seen["blend"] = gpu.state.blend_get()
        tg._outlined_handle(20.5, 35.5, 3.5)
        tg._draw("TRIS", tg._quad(55, 5, 2), (0, 1, 0, 0.5))

    pixels = editor.draw(paint)
    assert seen["blend"] == "ALPHA"            # left for the caller to restore
    # The line: 1 pixel of ORANGE with 1 pixel of ACCENT on each side.
    for x in (10, 30, 49):
        assert_colour(pixels, x, 20, ORANGE)
        assert_colour(pixels, x, 19, ACCENT)
        assert_colour(pixels, x, 21, ACCENT)
        assert_colour(pixels, x, 18, (0, 0, 0, 0))
        assert_colour(pixels, x, 22, (0, 0, 0, 0))
    assert_colour(pixels, 9, 20, (0, 0, 0, 0))
    assert_colour(pixels, 50, 20, (0, 0, 0, 0))
    # The handle: white 7 x 7 square, black rim one pixel wide.
    block = pixels[31:41, 15:26, :3].mean(axis=2)
    white = np.zeros((10, 11), bool)
    white[1:8, 2:9] = True
    rim = np.zeros((10, 11), bool)
    rim[0:9, 1:10] = True
    np.testing.assert_allclose(block[white], 1.0, atol=TOL)
    np.testing.assert_allclose(block[rim & ~white], 0.0, atol=TOL)
    np.testing.assert_allclose(pixels[31:41, 15:26, 3][rim], 1.0, atol=TOL)
    np.testing.assert_allclose(pixels[31:41, 15:26, 3][~rim], 0.0, atol=TOL)
    # A translucent square, straight alpha over nothing.
    assert_colour(pixels, 55, 5, (0, 0.5, 0, 0.5))
    assert_colour(pixels, 53, 5, (0, 0.5, 0, 0.5))
    assert_colour(pixels, 52, 5, (0, 0, 0, 0))


# -- active tool --------------------------------------------------------------------------


def test_active_tool_follows_the_editor_mode():
    editor = Editor()
    bpy.testing.set_tool("quillmere.move_tool", mode="VIEW")
    bpy.testing.set_tool("builtin.sample", mode="PAINT")
    with editor.context():
        assert tg._active_tool_id(bpy.context) == "quillmere.move_tool"
        editor.space.mode = "PAINT"
        assert tg._active_tool_id(context=bpy.context) == "builtin.sample"
        editor.space.mode = "MASK"
        assert tg._active_tool_id(bpy.context) == ""          # no tool for that mode


class Boom(Exception):
    pass


class Interrupting:
    @property
    def workspace(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("context", [
    types.SimpleNamespace(),
    types.SimpleNamespace(workspace=None, space_data=None),
    types.SimpleNamespace(workspace=types.SimpleNamespace(tools=None), space_data=None),
    types.SimpleNamespace(workspace=types.SimpleNamespace(tools=types.SimpleNamespace(
        from_space_image_mode=lambda mode, create: (_ for _ in ()).throw(Boom()))),
        space_data=types.SimpleNamespace(mode="VIEW")),
    None,
])
def test_active_tool_lookups_that_fail_answer_empty_text(context):
    assert tg._active_tool_id(context) == ""


def test_active_tool_lets_non_exceptions_through():
    with pytest.raises(KeyboardInterrupt):
        tg._active_tool_id(Interrupting())


# -- transform box ------------------------------------------------------------------------

BOX = [(10, 10), (40, 10), (40, 30), (10, 30)]


def transform(box=BOX, guides=(None, None), rotation=None, active=False):
    gesture_state._transform.update(active=active, guides=guides, box=box, rotation=rotation)


def test_transform_box_draws_in_order(calls):
    editor = Editor(scale=1.0, pan=(0, 0))
    bpy.testing.set_tool("quillmere.move_tool")
    transform(guides=(20, 15), rotation=(25, 40))
    with editor.context():
        tg._draw_transform(bpy.context, editor.region, editor.dc)
    shapes = [(name, args[:2] if name == "_outlined_line" else args, kwargs)
              for name, args, kwargs in named(calls, "_outlined_line", "_outlined_handle")]
    ring = [(25 + 5 * math.cos(i * math.tau / 24), 40 + 5 * math.sin(i * math.tau / 24)) for i in range(25)]
    rim = {"colours": (BLACK, WHITE)}
    expected = (
        [("_outlined_line", ((20, 0), (20, 32)), {}), ("_outlined_line", ((0, 15), (64, 15)), {})]
        + [("_outlined_line", (BOX[k], BOX[(k + 1) % 4]), {}) for k in range(4)]
        + [("_outlined_handle", (x, y, 3.5), {}) for x, y in BOX]
        + [("_outlined_line", ((25.0, 30.0), (25, 40)), {})]
        + [("_outlined_line", (ring[i], ring[i + 1]), rim) for i in range(24)]
        + [("_outlined_handle", ((a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, 2.5), {})
           for a, b in zip(BOX, BOX[1:] + BOX[:1])])
    assert len(shapes) == len(expected) == 2 + 4 + 4 + 1 + 24 + 4
    for got, want in zip(shapes, expected):
        assert got[0] == want[0] and got[2] == want[2]
        assert np.allclose(np.array(got[1], float), np.array(want[1], float), atol=1e-12), (got, want)
    assert ring[0] == (30.0, 40.0)


class Unreadable(dict):
    def __getitem__(self, key):
        raise AssertionError("read %r" % key)


def test_move_tool_without_box_draws_nothing_and_reads_no_state(calls, monkeypatch):
    editor = Editor()
    bpy.testing.set_tool("quillmere.move_tool")
    monkeypatch.setattr(gesture_state, "_transform", Unreadable())
    with editor.context():
        tg._draw_transform(bpy.context, editor.region, editor.dc)
    assert calls == []


def test_other_tool_follows_the_active_flag(calls, monkeypatch):
    editor = Editor()
    boxes = []
    monkeypatch.setattr(gesture_state, "transform_box", lambda context: boxes.append(1) or list(BOX))
    transform(active=False)
    with editor.context():
        tg._draw_transform(bpy.context, editor.region, editor.dc)
        assert calls == [] and boxes == []
        transform(active=True)
        tg._draw_transform(bpy.context, editor.region, editor.dc)
    assert len(named(calls, "_outlined_line")) == 4 and len(named(calls, "_outlined_handle")) == 8


def test_guides_at_zero_are_drawn_and_no_rotation_keeps_midpoints(calls):
    editor = Editor(pan=(0, 0))
    transform(active=True, guides=(0, None))
    with editor.context():
        tg._draw_transform(bpy.context, editor.region, editor.dc)
    lines = named(calls, "_outlined_line")
    assert lines[0][1][:2] == ((0, 0), (0, 32))
    assert len(lines) == 5
    handles = named(calls, "_outlined_handle")
    assert [h[1][2] for h in handles] == [3.5] * 4 + [2.5] * 4


def test_degenerate_boxes(calls):
    editor = Editor(pan=(0, 0))
    transform(active=True, box=[(5, 5)])
    with editor.context():
        tg._draw_transform(bpy.context, editor.region, editor.dc)
    handles = named(calls, "_outlined_handle")
    assert [h[1] for h in handles] == [(5, 5, 3.5), (5.0, 5.0, 2.5)]
    lines = named(calls, "_outlined_line")
    assert [entry[1][:2] for entry in lines] == [((5, 5), (5, 5))]


@pytest.mark.parametrize("state, error", [
    (dict(guides=(None, None), box=BOX, rotation=None), KeyError),              # no "active", other tool
    (dict(active=True, box=BOX, rotation=None), KeyError),                      # no "guides"
    (dict(active=True, guides=(1, 2, 3), box=BOX, rotation=None), ValueError),
    (dict(active=True, guides=None, box=BOX, rotation=None), TypeError),
    (dict(active=True, guides=(None, None), box=BOX[:3], rotation=(1, 1)), IndexError),
])
def test_transform_state_faults_raise(state, error, monkeypatch, calls):
    editor = Editor()
    monkeypatch.setattr(gesture_state, "_transform", state)
    with editor.context(), pytest.raises(error):
        tg._draw_transform(bpy.context, editor.region, editor.dc)
    if error is IndexError:              # guides, outline and corner handles came first
        assert len(named(calls, "_outlined_handle")) == 3


def test_transform_box_pixels():
    editor = Editor(region=(64, 48), pan=(0, 0))
    transform(active=True, box=[(10, 10), (40, 10), (40, 30), (10, 30)])
    with editor.context():
        pixels = editor.draw(lambda: tg._draw_transform(bpy.context, editor.region, editor.dc))
    # Canvas (10, 10) is region (10, 10); the pixel space is shifted by a
    # hundredth, so a line on y = 10 covers the row above it.
    assert_colour(pixels, 18, 10, ORANGE)       # bottom edge between two handles
    assert_colour(pixels, 18, 9, ACCENT)
    assert_colour(pixels, 18, 11, ACCENT)
    assert_colour(pixels, 18, 12, (0, 0, 0, 0))
    assert_colour(pixels, 10, 10, WHITE)        # corner handle: white 7..13,
    assert_colour(pixels, 13, 13, WHITE)
    assert_colour(pixels, 14, 10, BLACK)        # black rim 6 and 14
    assert_colour(pixels, 6, 14, BLACK)
    assert_colour(pixels, 5, 10, (0, 0, 0, 0))
    assert_colour(pixels, 25, 30, WHITE)        # midpoint handle of the top edge: white 23..27
    assert_colour(pixels, 28, 30, BLACK)
    assert_colour(pixels, 25, 20, (0, 0, 0, 0))


# -- gradient line ---------------------------------------------------------------------------


def gradient(**entries):
    gesture_state._gradient.update(entries)


def test_gradient_line_and_end_handles(calls):
    editor = Editor(pan=(0, 0))
    gradient(active=True, p0=(4, 6), p1=(30, 20))
    tg._draw_gradient(None, editor.region, editor.dc)
    shapes = [(n, a) for n, a, k in named(calls, "_outlined_line", "_outlined_handle")]
    assert shapes == [("_outlined_line", ((4, 6), (30, 20))), ("_outlined_handle", (4, 6, 3.5)),
                      ("_outlined_handle", (30, 20, 3.5))]


class Strict(dict):
    """A mapping that fails on keys other than those allowed."""

    def __init__(self, allowed, **entries):
        super().__init__(entries)
        self.allowed = allowed

    def __getitem__(self, key):
        if key not in self.allowed:
            raise AssertionError("read %r" % key)
        return dict.__getitem__(self, key)


@pytest.mark.parametrize("state", [
    Strict({"active"}, active=False),
    Strict({"active"}, active=0),
    Strict({"active", "p0"}, active=True, p0=None),
    Strict({"active", "p0", "p1"}, active=True, p0=(1, 1), p1=None),
])
def test_gradient_that_is_not_set_draws_nothing(state, calls, monkeypatch):
    editor = Editor()
    monkeypatch.setattr(gesture_state, "_gradient", state)
    tg._draw_gradient(context=None, region=editor.region, dc=editor.dc)
    assert calls == []


def test_gradient_of_one_point_draws_the_two_handles_only(calls):
    editor = Editor(pan=(0, 0))
    gradient(active=True, p0=(9, 9), p1=(9, 9))
    tg._draw_gradient(None, editor.region, editor.dc)
    assert [d[1][2] for d in named(calls, "_draw") if d[1][1]] == [BLACK, WHITE, BLACK, WHITE]


def test_gradient_without_a_key_raises(monkeypatch):
    editor = Editor()
    monkeypatch.setattr(gesture_state, "_gradient", {"active": True, "p0": (1, 1)})
    with pytest.raises(KeyError):
        tg._draw_gradient(None, editor.region, editor.dc)


@pytest.mark.parametrize("function", [tg._draw_gradient, tg._draw_transform])
def test_guides_take_exactly_three_arguments(function):
    with pytest.raises(TypeError):
        function(None, None)
    with pytest.raises(TypeError):
        function(None, None, None, None)


# -- the draw callback ---------------------------------------------------------------------


@pytest.fixture
def overlay_calls(monkeypatch):
    """Calls of the four drawings of the callback, in order, and of qm_doc."""
    from quillmere2.ui import ants_outline, wire_layout
    log = []

    def spy(module, name, label):
        real = getattr(module, name)

        def record(*args):
            log.append((label, args))
            return real(*args)
        monkeypatch.setattr(module, name, record)

    spy(document, "qm_doc", "qm_doc")
    spy(wire_layout, "draw", "wires")
    spy(tg, "_draw_transform", "transform")
    spy(tg, "_draw_gradient", "gradient")
    spy(ants_outline, "draw", "selection")
    return log


def callback_in(editor, region=None, blend="ADDITIVE"):
    """Runs the callback as the host redraws `region`; answers the pixels
    and the blend mode found afterwards."""
    seen = {}

    def run():
        gpu.state.blend_set(blend)
        tg.draw()
        seen["blend"] = gpu.state.blend_get()

    pixels = bpy.testing.draw_region(region or editor.region, run)
    return pixels, seen["blend"]


def test_callback_draws_every_overlay_in_order(overlay_calls):
    editor = Editor(pan=(0, 0))
    bpy.testing.set_tool("quillmere.move_tool")
    transform(box=[(2, 2), (20, 2), (20, 12), (2, 12)])
    gradient(active=True, p0=(30, 5), p1=(60, 25))
    pixels, blend = callback_in(editor)
    assert [label for label, _ in overlay_calls] == ["qm_doc", "wires", "transform", "gradient", "selection"]
    context, region, dc = overlay_calls[1][1]
    assert region == editor.region and dc == editor.dc and context is bpy.context
    assert blend == "ADDITIVE"
    assert_colour(pixels, 2, 2, WHITE)            # a box corner
    assert_colour(pixels, 60, 25, WHITE)          # the gradient's end


@pytest.mark.parametrize("kind", ["HEADER", "TOOLS", "UI"])
def test_other_regions_draw_nothing_and_do_not_look_up_the_document(kind, overlay_calls):
    editor = Editor()
    transform(active=True)
    pixels, blend = callback_in(editor, editor.find(kind), blend="MULTIPLY")
    assert overlay_calls == [] and blend == "MULTIPLY" and not pixels.any()


def test_context_without_region_or_editor(overlay_calls):
    tg.draw()                                        # no area, no region in the context
    editor = Editor()
    with bpy.context.temp_override(area=editor.area, region=None):
        tg.draw()
    assert overlay_calls == []


def test_image_of_no_document_draws_nothing(overlay_calls):
    from quillmere2.core import utils
    editor = Editor()
    editor.space.image = utils.new_image("Elsewhere", 4, 4)
    transform(active=True)
    pixels, blend = callback_in(editor, blend="MULTIPLY")
    assert [label for label, _ in overlay_calls] == ["qm_doc"]
    assert blend == "MULTIPLY" and not pixels.any()


def test_editor_without_image_draws_the_active_document(overlay_calls):
    editor = Editor()
    editor.space.image = None
    transform(active=True)
    pixels, _ = callback_in(editor)
    assert [label for label, _ in overlay_calls][1:] == ["wires", "transform", "gradient", "selection"]
    assert overlay_calls[1][1][2] == editor.dc and pixels.any()


def test_failing_guide_prints_one_line_and_skips_the_rest(overlay_calls, monkeypatch, capsys):
    editor = Editor()

    def broken(context, region, dc):
        overlay_calls.append(("transform", ()))
        raise RuntimeError("box is gone")

    monkeypatch.setattr(tg, "_draw_transform", broken)
    for _ in range(2):
        _, blend = callback_in(editor, blend="MULTIPLY")
        assert blend == "MULTIPLY"
    assert capsys.readouterr().out == "QuillMere: canvas overlay failed: box is gone\n" * 2
    assert [label for label, _ in overlay_calls] == ["qm_doc", "wires", "transform"] * 2


def test_missing_wire_module_is_reported_every_redraw(monkeypatch, capsys):
    editor = Editor()
    monkeypatch.setitem(sys.modules, "quillmere2.ui.wire_layout", None)
    callback_in(editor)
    callback_in(editor)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and all(line.startswith("QuillMere: canvas overlay failed: ") for line in lines)


def test_interrupt_passes_through_with_the_blend_mode_restored(monkeypatch):
    editor = Editor()

    def interrupted(context, region, dc):
        raise KeyboardInterrupt

    monkeypatch.setattr(tg, "_draw_gradient", interrupted)
    with editor.context():
        gpu.state.blend_set("MULTIPLY")
        with pytest.raises(KeyboardInterrupt):
            tg.draw()
        assert gpu.state.blend_get() == "MULTIPLY"


def test_failing_document_lookup_reaches_the_host(monkeypatch):
    editor = Editor()

    def broken(context):
        raise RuntimeError("no scene")

    monkeypatch.setattr(document, "qm_doc", broken)
    with editor.context():
        gpu.state.blend_set("MULTIPLY")
        with pytest.raises(RuntimeError, match="no scene"):
            tg.draw()
        assert gpu.state.blend_get() == "MULTIPLY"


def test_registered_callback_draws_the_whole_stack():
    from quillmere2.ui import wire_layout
    editor = Editor(pan=(0, 0))
    wire_layout._wires[editor.dc.uid] = [((0, 40.5), (64, 40.5))]
    weights = np.zeros((32, 64), np.float32)
    weights[10:20, 30:50] = 1.0
    selection.set_selection(editor.dc, selection.Selection(weights))
    gradient(active=True, p0=(5.5, 5.5), p1=(25.5, 5.5))
    handle = bpy.types.SpaceImageEditor.draw_handler_add(tg.draw, (), "WINDOW", "POST_PIXEL")
    try:
        pixels = editor.draw()
        header = bpy.testing.draw_region(editor.find("HEADER"))
    finally:
        bpy.types.SpaceImageEditor.draw_handler_remove(handle, "WINDOW")
    assert not header.any()
    assert_colour(pixels, 15, 5, ORANGE)                          # gradient line
    assert pixels[40, 10, 3] == pytest.approx(0.5, abs=TOL)       # a UV wire, half transparent
    edge = pixels[:, :, 3] > 0.99
    assert edge[10:20, 29].all() and edge[10:20, 30].all() and not edge[12:18, 31:49].any()
