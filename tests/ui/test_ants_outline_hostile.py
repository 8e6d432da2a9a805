"""Hostile input at the entry point of ui.ants_outline: a clear exception or
the stated fallback, never a crash."""
import math
import os
import sys
import types

import bpy
import gpu
import numpy as np
import pytest

from hostile.harness import RuntimeRaises, in_child
from quillmere2.core import selection
from quillmere2.gpu import marquee_field
from quillmere2.ops import lasso_commands
from quillmere2.ui import ants_outline as ao
from quillmere2.ui import tool_guides as tg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_scene import Editor  # noqa: E402

SURROGATE = "\ud800"


class Raises(RuntimeRaises):
    """RuntimeRaises that refuses division too."""

    __truediv__ = __rtruediv__ = RuntimeRaises._raise


class Region:
    """A region whose size and view mapping a test chooses."""

    def __init__(self, width=80, height=48, mapped=None):
        self.width, self.height = width, height
        self.view2d = types.SimpleNamespace(
            view_to_region=lambda x, y, clip=True: mapped if mapped is not None else (x * 64, y * 32),
            region_to_view=lambda x, y: (x / 64, y / 32))


def draw_draft(draft, region=None, dc=None):
    editor = Editor()
    dc = dc or editor.dc
    lasso_commands._drafts[getattr(editor.dc, "uid")] = draft
    ao.draw(None, region or editor.region, dc)


@pytest.mark.parametrize("draft, error", [
    (5, TypeError),
    (Raises(), RuntimeError),
    (([(1, 1)],), ValueError),
    ((1, 2, 3), ValueError),
    ((5, True), TypeError),                               # points not iterable
    ((Raises(), True), RuntimeError),
    (([None, (1, 1)], False), TypeError),
    (([(1,), (1, 1)], False), IndexError),
    (([("a", 1), (1, 1)], False), TypeError),
    (([(SURROGATE, 1), (1, 1)], False), TypeError),
    (([(10 ** 400, 1), (1, 1)], False), OverflowError),
    (([(1, 1), (2, 2)], Raises()), RuntimeError),          # `closed` without a truth value
    (([{0: 1}, (1, 1)], False), KeyError),
])
def test_drafts_that_are_not_points(draft, error):
    with pytest.raises(error):
        draw_draft(draft)


def drawn_draft(points):
    """The pixels of the editor's region after drawing the closed draft."""
    editor = Editor()
    lasso_commands._drafts[getattr(editor.dc, "uid")] = (points, True)
    return editor.draw(lambda: ao.draw(None, editor.region, editor.dc))


# Odd numbers and the plain points they stand for: the stand-in's view maps
# a point to region pixels clamped to 32-bit ints, as the host does (NaN to
# the lowest), so a point beyond that range stands for any other beyond it.
@pytest.mark.parametrize("points, plain", [
    ([(math.nan, 1), (5, 5)], [(-1e30, 1), (5, 5)]),
    ([(math.inf, 1), (5, 5)], [(1e30, 1), (5, 5)]),
    ([(-math.inf, -math.inf), (1e300, 1e300)], [(-1e30, -1e30), (1e30, 1e30)]),
    (np.array([[1.0, 2.0], [30.0, 40.0], [50.0, 7.0]]), [(1.0, 2.0), (30.0, 40.0), (50.0, 7.0)]),
    ([(True, False), (3, 4)], [(1, 0), (3, 4)]),
    ([(np.float32(3), np.float16(4)), (np.int64(9), np.uint8(2))], [(3.0, 4.0), (9, 2)]),
    ([[1, 2, 3], (4, 5, 6)], [(1, 2), (4, 5)]),
])
def test_odd_numbers_through_the_stand_in_view(points, plain):
    """The outline drawn from odd numbers is the one drawn from the plain
    points they stand for, pixel for pixel, and every pixel is finite."""
    got = drawn_draft(points)
    assert np.all(np.isfinite(got)) and got[..., 3].max() > 0
    np.testing.assert_array_equal(got, drawn_draft(plain))


@pytest.mark.parametrize("mapped, error", [
    ((math.nan, 1.0), ValueError),
    ((1.0, math.inf), ValueError),
    (None, None),
    (("a", "b"), TypeError),
    ((1,), IndexError),
    (5, TypeError),
    (Raises(), RuntimeError),
    ((1e300, -1e300), None),
    ((1, 2, 3), None),
])
def test_views_that_map_to_junk(mapped, error):
    region = Region(mapped=mapped) if mapped is not None else Region()
    if error is None:
        draw_draft(([(1, 1), (3, 3), (60, 2)], True), region=region)
    else:
        with pytest.raises(error):
            draw_draft(([(1, 1), (3, 3)], False), region=region)


@pytest.mark.parametrize("width, height, error", [
    ("wide", 48, TypeError),
    (None, 48, TypeError),
    (math.nan, 48, ValueError),
    (80, math.inf, ValueError),
    (10 ** 9, 48, ValueError),
    (80, -10 ** 9, ValueError),
    (Raises(), 48, RuntimeError),
    (0, 0, None),
    (-5, 48, None),
    (80.5, 47.25, None),
    (True, True, None),
    (16384, 16384, None),
])
def test_region_sizes(width, height, error):
    region = Region(width, height)
    if error is None:
        draw_draft(([(1, 1), (40, 20), (3, 30)], True), region=region)
    else:
        with pytest.raises(error):
            draw_draft(([(1, 1), (40, 20)], False), region=region)


@pytest.mark.parametrize("dc, error", [
    (types.SimpleNamespace(uid="d" * 32, width=0, height=32), ZeroDivisionError),
    (types.SimpleNamespace(uid="d" * 32, width="w", height=32), TypeError),
    (types.SimpleNamespace(uid="d" * 32, width=64), AttributeError),
    (Raises(), RuntimeError),
    (types.SimpleNamespace(uid=[], width=64, height=32), TypeError),      # an unhashable key
])
def test_documents_with_broken_parts(dc, error):
    with pytest.raises(error):
        draw_draft(([(1, 1), (40, 20)], False), dc=dc)


class Outlined:
    def __init__(self, answer):
        self.answer = answer
        self.geometry = None

    def gpu(self):
        return self.answer


@pytest.mark.parametrize("answer, error", [
    (None, AttributeError),
    (types.SimpleNamespace(texture="texture"), TypeError),
    (Raises(), RuntimeError),
])
def test_selections_that_give_no_mask(answer, error):
    editor = Editor()
    selection.set_selection(editor.dc, Outlined(answer))
    gpu.state.blend_set("MULTIPLY")
    with pytest.raises(error):
        ao.draw(None, editor.region, editor.dc)
    assert gpu.state.blend_get() == "MULTIPLY"


def test_selection_whose_geometry_lookup_raises():
    editor = Editor()

    class Broken:
        @property
        def geometry(self):
            raise RuntimeError("no geometry")

    selection.set_selection(editor.dc, Broken())
    with pytest.raises(RuntimeError, match="no geometry"):
        ao.draw(None, editor.region, editor.dc)


def test_replaced_primitives_that_answer_junk(monkeypatch):
    monkeypatch.setattr(tg, "_line", lambda a, b, t=1.5: 5)
    with pytest.raises(TypeError):
        draw_draft(([(1, 1), (40, 20)], False))
    monkeypatch.setattr(tg, "_line", lambda a, b, t=1.5: iter([(1, 2), (3, 4), (5, 6)]))
    draw_draft(([(1, 1), (40, 20)], False))


@pytest.mark.parametrize("args", [(), (None,), (None, None), (None, None, None, None)])
def test_wrong_argument_counts(args):
    with pytest.raises(TypeError):
        ao.draw(*args)


def test_long_zigzag_draft_over_the_largest_region():
    """Many long segments across the largest region: bounded work, no crash
    (in a child interpreter)."""
    script = (
        "import types, numpy as np\n"
        "from quillmere2.ui import ants_outline as ao, tool_guides as tg\n"
        "from quillmere2.ops import lasso_commands\n"
        "drawn = []\n"
        "tg.batch_for_shader = lambda shader, kind, content: drawn.append(len(content['pos'])) or "
        "types.SimpleNamespace(draw=lambda s: None)\n"
        "region = types.SimpleNamespace(width=16384, height=16384, view2d=types.SimpleNamespace("
        "view_to_region=lambda x, y, clip=True: (x, y)))\n"
        "dc = types.SimpleNamespace(uid='z', width=1, height=1)\n"
        "points = [(0, 0), (16384, 16384)] * 200\n"
        "lasso_commands._drafts['z'] = (points, True)\n"
        "ao.draw(None, region, dc)\n"
        "print(drawn)\n")
    dark, light = eval(in_child(script, timeout=300))
    assert dark == 6 * 400 and light == 6 * 400 * 2318
