"""Hostile input at every entry point of ui.tool_guides: a clear exception or
the stated fallback, never a crash."""
import math
import os
import sys
import types

import bpy
import gpu
import pytest

from hostile.harness import RuntimeRaises, in_child
from quillmere2.ops import gesture_state
from quillmere2.ui import tool_guides as tg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_scene import Editor, fake_dc  # noqa: E402


class Raises(RuntimeRaises):
    """RuntimeRaises that refuses arithmetic and equality too."""

    _raise = RuntimeRaises._raise
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _raise
    __eq__ = __ne__ = _raise
    __hash__ = object.__hash__


SURROGATE = "\ud800"


@pytest.mark.parametrize("a, b, t, error", [
    (None, (1, 1), 1.5, TypeError),
    ((1,), (1, 1), 1.5, IndexError),
    ((1, "x"), (1, 1), 1.5, TypeError),
    ((SURROGATE, 1), (1, 1), 1.5, TypeError),
    ("ab", (1, 1), 1.5, TypeError),
    ((10 ** 400, 0), (1, 1), 1.5, OverflowError),
    (Raises(), (1, 1), 1.5, RuntimeError),
    (((1, 2), 3), (1, 1), 1.5, TypeError),
    ((0, 0), (1, 1), "wide", TypeError),
    ((0, 0), (1, 1), None, TypeError),
    ((0, 0), (1, 1), Raises(), RuntimeError),
    ({}, (1, 1), 1.5, KeyError),
])
def test_line_refuses_what_is_not_a_pair_of_numbers(a, b, t, error):
    with pytest.raises(error):
        tg._line(a, b, t)


@pytest.mark.parametrize("a, b, t", [
    ((math.nan, 0), (1, 1), 1.5),
    ((math.inf, 0), (1, 1), 1.5),
    ((0, 0), (1e308, -1e308), 1.5),
    ((0, 0), (1, 1), math.nan),
    ((0, 0), (1, 1), -3),
    ((True, False), (3.0, 4), 1e300),
    ([1.0, 2.0, 3.0], (5, 6), 1.5),                 # extra items are ignored
])
def test_line_of_odd_numbers_answers_six_vertices_or_none(a, b, t):
    out = tg._line(a, b, t)
    assert len(out) in (0, 6) and all(len(v) == 2 for v in out)


@pytest.mark.parametrize("cx, cy, r, error", [
    ("a", 1, 1, TypeError), (1, None, 1, TypeError), (1, 1, [], TypeError), (Raises(), 1, 1, RuntimeError),
    (SURROGATE, 1, 1, TypeError),
])
def test_quad_of_things_that_are_not_numbers(cx, cy, r, error):
    with pytest.raises(error):
        tg._quad(cx, cy, r)


def test_quad_and_line_of_extreme_numbers():
    assert tg._quad(10 ** 400, 0, 1)[0][0] == 10 ** 400 - 1
    assert all(math.isnan(v) for v in tg._quad(math.nan, 0, 1)[0][:1])


@pytest.mark.parametrize("kind, verts, color, error", [
    ("TRIS", [(0, 0), (1, 0), ("x", 1)], (1, 1, 1, 1), ValueError),
    ("TRIS", [(0, 0), (1, 0), (1, 1)], "red", TypeError),
    ("TRIS", [(0, 0), (1, 0), (1, 1)], (1, 1), ValueError),
    ("SQUARES", [(0, 0), (1, 0), (1, 1)], (1, 1, 1, 1), ValueError),
    (SURROGATE, [(0, 0), (1, 0), (1, 1)], (1, 1, 1, 1), ValueError),
    (None, [(0, 0), (1, 0), (1, 1)], (1, 1, 1, 1), ValueError),
    ("TRIS", Raises(), (1, 1, 1, 1), RuntimeError),
    ("TRIS", 7, (1, 1, 1, 1), TypeError),
])
def test_draw_refuses_what_the_host_cannot_draw(kind, verts, color, error):
    with pytest.raises(error):
        tg._draw(kind, verts, color)


def test_draw_of_non_finite_vertices_draws_nothing_harmful():
    editor = Editor()
    pixels = editor.draw(lambda: tg._draw("TRIS", [(math.nan, 0), (math.inf, 5), (-math.inf, 9)], (1, 1, 1, 1)))
    assert pixels.shape == (48, 80, 4)


@pytest.mark.parametrize("region, dc, p, error", [
    (None, fake_dc(), (1, 1), AttributeError),
    (Raises(), fake_dc(), (1, 1), RuntimeError),
    ("region", fake_dc(), (1, 1), AttributeError),
    ("editor", fake_dc(), (1,), IndexError),
    ("editor", fake_dc(), None, TypeError),
    ("editor", fake_dc(), ("a", 1), TypeError),
    ("editor", fake_dc(0, 1), (1, 1), None),
    ("editor", fake_dc(math.nan, 1), (1, 1), None),
    ("editor", Raises(), (1, 1), RuntimeError),
    ("editor", types.SimpleNamespace(width="w", height=2), (1, 1), TypeError),
])
def test_to_region_with_broken_parts(region, dc, p, error):
    if isinstance(region, str) and region == "editor":
        region = Editor().region
    if error is None:
        out = tg._to_region(region, dc, p)
        assert len(out) == 2
    else:
        with pytest.raises(error):
            tg._to_region(region, dc, p)


@pytest.mark.parametrize("width, colours, error", [
    ("wide", None, TypeError),
    (1.0, None, TypeError),
    (1.0, (), IndexError),
    (1.0, ((1, 1, 1, 1),), IndexError),
    (1.0, Raises(), RuntimeError),
    (Raises(), ((0, 0, 0, 1), (1, 1, 1, 1)), RuntimeError),
])
def test_outlined_line_with_broken_width_or_colours(width, colours, error):
    with pytest.raises(error):
        tg._outlined_line((0, 0), (10, 10), width, colours)


@pytest.mark.parametrize("radius, error", [("r", TypeError), (None, TypeError), (Raises(), RuntimeError)])
def test_outlined_handle_with_broken_radius(radius, error):
    with pytest.raises(error):
        tg._outlined_handle(1, 1, radius)


@pytest.mark.parametrize("context", [
    None, 5, "context", Raises(), types.SimpleNamespace(workspace=Raises(), space_data=Raises()),
    types.SimpleNamespace(workspace=types.SimpleNamespace(tools=types.SimpleNamespace(
        from_space_image_mode=lambda mode, create: None)), space_data=types.SimpleNamespace(mode="VIEW")),
    types.SimpleNamespace(workspace=bpy.types.WorkSpace(), space_data=types.SimpleNamespace(mode=SURROGATE)),
])
def test_active_tool_never_raises_an_exception(context):
    assert tg._active_tool_id(context) == ""


@pytest.mark.parametrize("state", [
    dict(active=True, guides=(None, None), box=5, rotation=None),
    dict(active=True, guides=(None, None), box=[None], rotation=None),
    dict(active=True, guides=(None, None), box=[("a", "b")], rotation=None),
    dict(active=True, guides=("a", None), box=[(1, 1)], rotation=None),
    dict(active=True, guides=(Raises(), None), box=[(1, 1)], rotation=None),
    dict(active=True, guides=(None, None), box=[(1, 1)] * 4, rotation="r"),
    dict(active=True, guides=(None, None), box=[(1, 1)] * 4, rotation=(math.nan, math.inf)),
    dict(active=Raises(), guides=(None, None), box=[(1, 1)], rotation=None),
    Raises(),
])
def test_transform_guide_with_broken_tool_state(state, monkeypatch):
    editor = Editor()
    monkeypatch.setattr(gesture_state, "_transform", state)
    with editor.context():
        try:
            tg._draw_transform(bpy.context, editor.region, editor.dc)
        except Exception as error:
            assert isinstance(error, (TypeError, ValueError, IndexError, KeyError, RuntimeError, AttributeError))


@pytest.mark.parametrize("state, error", [
    ({"active": True, "p0": "a", "p1": (1, 1)}, TypeError),
    ({"active": True, "p0": (1,), "p1": (1, 1)}, IndexError),
    ({"active": True, "p0": (1, 1), "p1": ("x", 2)}, TypeError),
    ({"active": Raises(), "p0": (1, 1), "p1": (1, 1)}, RuntimeError),
    (5, TypeError),
    (Raises(), RuntimeError),
])
def test_gradient_guide_with_broken_tool_state(state, error, monkeypatch):
    editor = Editor()
    monkeypatch.setattr(gesture_state, "_gradient", state)
    with pytest.raises(error):
        tg._draw_gradient(None, editor.region, editor.dc)


@pytest.mark.parametrize("break_it", ["transform", "gradient", "selection", "wires"])
def test_callback_survives_any_broken_drawing(break_it, monkeypatch, capsys):
    editor = Editor()
    if break_it == "transform":
        monkeypatch.setattr(gesture_state, "_transform", Raises())
        bpy.testing.set_tool(SURROGATE)
    elif break_it == "gradient":
        monkeypatch.setattr(gesture_state, "_gradient", {"active": True, "p0": (1, 1), "p1": Raises()})
    elif break_it == "selection":
        from quillmere2.ops import lasso_commands
        lasso_commands._drafts[editor.dc.uid] = ([(1, 1), (SURROGATE, 2)], True)
    else:
        from quillmere2.ui import wire_layout
        wire_layout._wires[editor.dc.uid] = [((0, 0),)]
    with editor.context():
        gpu.state.blend_set("MULTIPLY")
        tg.draw()
        assert gpu.state.blend_get() == "MULTIPLY"
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.startswith("QuillMere: canvas overlay failed: ")


def test_callback_with_hostile_regions():
    editor = Editor()
    for region in (types.SimpleNamespace(type=SURROGATE), types.SimpleNamespace(type=None)):
        with bpy.context.temp_override(area=editor.area, region=region):
            tg.draw()                                 # not a main region: nothing drawn
    with bpy.context.temp_override(area=editor.area, region=Raises()):
        with pytest.raises(RuntimeError):
            tg.draw()


@pytest.mark.parametrize("args", [(), (1,), (1, 2), (1, 2, 3, 4)])
def test_wrong_argument_counts(args):
    with pytest.raises(TypeError):
        tg._draw_transform(*args)
    with pytest.raises(TypeError):
        tg._line(*args[:1])
    with pytest.raises(TypeError):
        tg.draw(*args) if args else tg._sh(1)


def test_missing_tool_state_module_fails_the_load():
    script = ("sys.modules['quillmere2.ops.gesture_state'] = None\n"
              "try:\n    import quillmere2.ui.tool_guides\nexcept ImportError as e:\n    print('refused')\n")
    assert in_child(script).strip() == "refused"
