"""The selection outline and the lasso draft over the Image Editor canvas,
drawn through the stand-in's editor drawing harness. The edge pass is
checked pixel by pixel against a NumPy rendition of its rule; the lasso's
geometry against a Python rendition of the clipping and dashing steps."""
import math
import os
import sys
import types

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.core import selection
from quillmere2.gpu import marquee_field
from quillmere2.ops import lasso_commands, tone_select
from quillmere2.ui import ants_outline as ao
from quillmere2.ui import tool_guides as tg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_scene import Editor  # noqa: E402

BLACK, WHITE = (0, 0, 0, 1), (1, 1, 1, 1)


def half(values):
    return np.asarray(values, np.float32).astype(np.float16).astype(np.float32)


def select(editor, weights, geometry=None):
    selection.set_selection(editor.dc, selection.Selection(weights, geometry))


# -- references ------------------------------------------------------------------------


def edge_reference(weights, region, scale, pan, origin=(0, 0)):
    """(painted, stripe) per region pixel, bottom row first: the pixels whose
    thresholded selection differs from a neighbour one screen pixel away,
    and their stripe value (0 black, 1 white) on the window grid."""
    h, w = weights.shape
    width, height = region
    selected = half(weights) >= 0.5
    zoom = np.array([w * scale, h * scale])
    lo = -np.asarray(pan, float) / zoom
    hi = (np.array([width, height], float) - pan) / zoom
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    u = lo[0] + xs / width * (hi[0] - lo[0])
    v = lo[1] + ys / height * (hi[1] - lo[1])
    du, dv = abs(hi[0] - lo[0]) / width, abs(hi[1] - lo[1]) / height

    def value(uu, vv):
        inside = (uu >= 0) & (vv >= 0) & (uu < 1) & (vv < 1)
        cols = np.clip(np.floor(uu * w), 0, w - 1).astype(int)
        rows = np.clip(np.floor(vv * h), 0, h - 1).astype(int)
        return np.where(inside, selected[rows, cols], False)

    c = value(u, v)
    same = ((c == value(u + du, v)) & (c == value(u - du, v)) & (c == value(u, v + dv)) & (c == value(u, v - dv)))
    stripe = np.mod(np.floor((xs + origin[0] + ys + origin[1]) / 5.0), 2.0)
    return ~same, stripe


def band(a, b, t=1.5):
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = math.hypot(dx, dy)
    if length < 1e-6:
        return []
    nx, ny = -dy / length * t * 0.5, dx / length * t * 0.5
    return [(a[0] + nx, a[1] + ny), (b[0] + nx, b[1] + ny), (b[0] - nx, b[1] - ny),
            (a[0] + nx, a[1] + ny), (b[0] - nx, b[1] - ny), (a[0] - nx, a[1] - ny)]


def lasso_reference(screen, width, height, closed):
    """[(segment, dashes), ...]: the black line's visible segments of a draft
    whose points are `screen` in region pixels, each with its white dashes,
    step by step as specified."""
    screen = list(screen)
    if closed and screen:
        screen.append(screen[0])
    groups = []
    for a, b in zip(screen, screen[1:]):
        dx, dy = b[0] - a[0], b[1] - a[1]
        low, high = 0.0, 1.0
        for p, q in ((-dx, a[0]), (dx, width - a[0]), (-dy, a[1]), (dy, height - a[1])):
            if p == 0:
                if q < 0:
                    high = -1
                    break
            elif p < 0:
                low = max(low, q / p)
            else:
                high = min(high, q / p)
        if low > high:
            continue
        start = (a[0] + low * dx, a[1] + low * dy)
        end = (a[0] + high * dx, a[1] + high * dy)
        length = math.dist(start, end)
        if length < 0.01:
            continue
        dashes = []
        n = 0
        while n < math.ceil(length):
            t, u = n / length, min((n + 5) / length, 1)
            dashes.append(((start[0] + t * (end[0] - start[0]), start[1] + t * (end[1] - start[1])),
                           (start[0] + u * (end[0] - start[0]), start[1] + u * (end[1] - start[1]))))
            n += 10
        groups.append(((start, end), dashes))
    return groups


def lines_and_dashes(groups):
    return [segment for segment, _ in groups], [d for _, dashes in groups for d in dashes]


def vertices(segments):
    return [v for a, b in segments for v in band(a, b)]


@pytest.fixture
def exact_points(monkeypatch):
    """Draft points taken as region positions as they are (a replaced
    `_to_region`), and the calls of `_draw` and `_line` recorded."""
    log = {"draw": [], "line": [], "to_region": []}
    real_line, real_draw = tg._line, tg._draw

    def to_region(region, dc, p):
        log["to_region"].append(p)
        return (float(p[0]), float(p[1]))

    def line(a, b, t=1.5):
        log["line"].append((a, b, t))
        return real_line(a, b, t)

    def draw(kind, verts, color):
        log["draw"].append((kind, list(verts), color))
        return real_draw(kind, verts, color)

    monkeypatch.setattr(tg, "_to_region", to_region)
    monkeypatch.setattr(tg, "_line", line)
    monkeypatch.setattr(tg, "_draw", draw)
    return log


# -- module -------------------------------------------------------------------------------


def test_module_names():
    assert [n for n in vars(ao) if not n.startswith("__")] == ["math", "gpu", "selection", "draw"]
    assert ao.__doc__ == "Selection boundary from the final coverage mask; open lasso draft separately."
    assert ao.math is math and ao.gpu is gpu and ao.selection is selection
    with pytest.raises(TypeError):
        ao.draw(None, None)


# -- what is drawn -----------------------------------------------------------------------


class Refusing:
    def get(self, *args):
        raise AssertionError("looked up")


def test_colour_range_preview_replaces_everything(monkeypatch):
    editor = Editor()
    select(editor, np.ones((32, 64), np.float32))
    tone_select._previews[editor.dc.uid] = (0.0, 1.0, 0.0, 0.5)
    monkeypatch.setattr(ao, "selection", Refusing())
    monkeypatch.setattr(lasso_commands, "_drafts", Refusing())
    with editor.context():
        pixels = editor.draw(lambda: ao.draw(bpy.context, editor.region, editor.dc))
    np.testing.assert_allclose(pixels[20, 30], (0, 0.5, 0, 0.5), atol=2e-3)


def test_no_selection_runs_no_edge_pass_but_draws_the_draft(monkeypatch):
    editor = Editor(pan=(0, 0))
    programs = []
    monkeypatch.setattr(marquee_field, "program", lambda *args: programs.append(args))
    lasso_commands._drafts[editor.dc.uid] = ([(5, 20), (60, 20)], False)
    pixels = editor.draw(lambda: ao.draw(None, editor.region, editor.dc))
    assert programs == []
    assert pixels[20, 10:55, 3].min() > 0.99


class Shape:
    def __init__(self, weights):
        self.weights = weights
        self.asked = 0

    def gpu(self):
        self.asked += 1
        return marquee_field.Surface(self.weights.shape[1], self.weights.shape[0], self.weights)


def test_geometry_is_outlined_in_place_of_the_weights(monkeypatch):
    editor = Editor(pan=(0, 0))
    weights = np.zeros((32, 64), np.float32)
    shape_weights = weights.copy()
    shape_weights[5:10, 5:10] = 1
    shape = Shape(shape_weights)
    select(editor, weights, geometry=shape)
    monkeypatch.setattr(selection.Selection, "gpu", lambda self: pytest.fail("weights used"))
    pixels = editor.draw(lambda: ao.draw(None, editor.region, editor.dc))
    assert shape.asked == 1
    assert pixels[7, 4, 3] == 1.0 and pixels[7, 5, 3] == 1.0 and pixels[7, 7, 3] == 0.0


# The rule reads whole texels of the selection: the host's default filter is
# set to nearest here (a linear one moves the thresholded edge between texels).
@pytest.mark.parametrize("texture_filter", ["nearest"], indirect=True)
@pytest.mark.parametrize("scale, pan, at, in_window", [
    (1.0, (8, 8), (0, 0), False),
    (2.0, (6, 5), (0, 0), False),
    (2.0, (-4, 3), (31, 20), True),       # viewport away from the window's corner
    (1.0, (3, 2), (7, 5), True),
])
def test_edge_pixels_match_the_rule(scale, pan, at, in_window, texture_filter):
    rng = np.random.default_rng(3)
    weights = rng.uniform(0, 1, (12, 16)).astype(np.float32)
    weights[0, :4] = 0.5                               # exactly 0.5 counts as selected
    weights[1, :4] = 0.5 - 2 ** -11                    # the half-precision value below it does not
    editor = Editor(size=(16, 12), region=(48, 40), scale=scale, pan=pan, at=at)
    select(editor, weights)
    seen = {}

    def run():
        gpu.state.blend_set("ADDITIVE")
        gpu.state.depth_test_set("LESS")
        ao.draw(None, editor.region, editor.dc)
        seen["state"] = (gpu.state.blend_get(), gpu.state.depth_test_get())

    pixels = editor.draw(run, in_window=in_window)
    assert seen["state"] == ("ADDITIVE", "LESS")
    painted, stripe = edge_reference(weights, (48, 40), scale, pan, origin=at if in_window else (0, 0))
    np.testing.assert_array_equal(pixels[..., 3] == 1.0, painted)
    np.testing.assert_array_equal(pixels[..., 0][painted], stripe[painted])
    assert painted.any() and (~painted).any()


def test_whole_image_selected_is_outlined_along_its_border_only():
    editor = Editor(size=(20, 10), region=(40, 30), pan=(10, 10))
    select(editor, np.ones((10, 20), np.float32))
    pixels = editor.draw(lambda: ao.draw(None, editor.region, editor.dc))
    painted = pixels[..., 3] == 1.0
    expected = np.zeros((30, 40), bool)
    expected[9:21, 9:31] = True                      # one pixel out ...
    expected[11:19, 11:29] = False                   # ... and one pixel in,
    expected[[9, 9, 20, 20], [9, 30, 9, 30]] = False  # not the corners outside it
    np.testing.assert_array_equal(painted, expected)


def test_failing_edge_pass_restores_the_state_and_skips_the_draft(exact_points):
    editor = Editor()

    class Broken:
        geometry = None

        def gpu(self):
            raise RuntimeError("mask lost")

    selection.set_selection(editor.dc, Broken())
    lasso_commands._drafts[editor.dc.uid] = ([(1, 1), (30, 30)], False)
    gpu.state.blend_set("MULTIPLY")
    gpu.state.depth_test_set("GREATER")
    with pytest.raises(RuntimeError, match="mask lost"):
        ao.draw(None, editor.region, editor.dc)
    assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("MULTIPLY", "GREATER")
    assert exact_points["draw"] == []


# -- lasso draft --------------------------------------------------------------------------


@pytest.mark.parametrize("draft", [None, (), [], 0, ""])
def test_without_a_draft_the_primitives_are_not_imported(draft, monkeypatch):
    editor = Editor()
    if draft is not None:
        lasso_commands._drafts[editor.dc.uid] = draft
    monkeypatch.setitem(sys.modules, "quillmere2.ui.tool_guides", None)
    ao.draw(None, editor.region, editor.dc)


@pytest.mark.parametrize("points, closed", [([], False), ([], True), ([(5, 5)], False), ([(5, 5)], True),
                                            ([(-5, 5)], True)])
def test_drafts_without_a_segment_draw_two_empty_lists(points, closed, exact_points):
    editor = Editor()
    lasso_commands._drafts[editor.dc.uid] = (points, closed)
    ao.draw(None, editor.region, editor.dc)
    assert exact_points["draw"] == [("TRIS", [], BLACK), ("TRIS", [], WHITE)]


CLIP_CASES = {
    "inside": ([(10, 10), (35, 10)], False),
    "closed pair": ([(10, 10), (30, 25)], True),
    "wholly outside": ([(-30, -5), (-5, -20)], False),
    "above the top": ([(10, 60), (70, 60)], False),          # parallel to a border, outside it
    "entering": ([(-20, 10), (30, 10)], False),
    "crossing": ([(-10, -10), (100, 70)], True),
    "tiny": ([(10, 10), (10.005, 10)], False),
    "along the border": ([(0, 0), (80, 0)], False),
    "polyline": ([(2, 3), (50, 7), (60, 40), (15, 44), (2, 3)], False),
}


@pytest.mark.parametrize("case", CLIP_CASES)
def test_draft_geometry_follows_the_clipping_and_dashing_steps(case, exact_points):
    points, closed = CLIP_CASES[case]
    editor = Editor(region=(80, 48))
    lasso_commands._drafts[editor.dc.uid] = (points, closed)
    ao.draw(None, editor.region, editor.dc)
    groups = lasso_reference(points, 80, 48, closed)
    line, dashes = lines_and_dashes(groups)
    (_, dark, black), (_, light, white) = exact_points["draw"]
    assert (black, white) == (BLACK, WHITE)
    np.testing.assert_allclose(np.array(dark, float).reshape(-1, 2), np.array(vertices(line)).reshape(-1, 2),
                               rtol=0, atol=1e-9)
    np.testing.assert_allclose(np.array(light, float).reshape(-1, 2),
                               np.array(vertices(dashes)).reshape(-1, 2), rtol=0, atol=1e-9)
    # `_line` runs for each visible segment, then for its dashes, width 1.5.
    expected_calls = [call for segment, group in groups for call in [segment] + group]
    assert [(a, b) for a, b, t in exact_points["line"]] == pytest.approx(expected_calls)
    assert {t for _, _, t in exact_points["line"]} <= {1.5}
    assert exact_points["to_region"] == list(points)


@pytest.mark.parametrize("length, expected", [
    (25, [(0, 5), (10, 15), (20, 25)]),
    (20, [(0, 5), (10, 15)]),
    (20.5, [(0, 5), (10, 15), (20, 20.5)]),
    (3, [(0, 3)]),
    (10, [(0, 5)]),
])
def test_dash_table(length, expected, exact_points):
    editor = Editor(region=(80, 48))
    lasso_commands._drafts[editor.dc.uid] = ([(10, 20), (10 + length, 20)], False)
    ao.draw(None, editor.region, editor.dc)
    dashes = [(a[0] - 10, b[0] - 10) for a, b, t in exact_points["line"][1:]]
    assert dashes == pytest.approx(expected)


def test_dashes_restart_where_a_segment_enters(exact_points):
    editor = Editor(region=(80, 48))
    lasso_commands._drafts[editor.dc.uid] = ([(-7, 20), (30, 20)], False)
    ao.draw(None, editor.region, editor.dc)
    assert [(a[0], b[0]) for a, b, t in exact_points["line"]] == pytest.approx(
        [(0, 30), (0, 5), (10, 15), (20, 25)])


def test_closed_pair_is_drawn_there_and_back(exact_points):
    editor = Editor(region=(80, 48))
    lasso_commands._drafts[editor.dc.uid] = ([(10, 10), (22, 10)], True)
    ao.draw(None, editor.region, editor.dc)
    assert [(a[0], b[0]) for a, b, t in exact_points["line"]] == pytest.approx(
        [(10, 22), (10, 15), (20, 22), (22, 10), (22, 17), (12, 10)])


def test_the_modules_own_primitives_draw_the_same_triangles(monkeypatch):
    """With the module's own `_to_region`, `_line` and `_draw` the draft is
    drawn from one vertex array per colour; the triangles equal those of the
    step-by-step path and give the same pixels."""
    editor = Editor(size=(64, 32), region=(80, 48), scale=1.0, pan=(3, 4))
    rng = np.random.default_rng(5)
    points = [tuple(p) for p in rng.uniform(-20, 90, (40, 2))]
    lasso_commands._drafts[editor.dc.uid] = (points, True)
    batches = []
    real_batch = tg.batch_for_shader

    def record(shader, kind, content):
        batches.append(np.array(content["pos"], float).reshape(-1, 2))
        return real_batch(shader, kind, content)

    monkeypatch.setattr(tg, "batch_for_shader", record)
    fast = editor.draw(lambda: ao.draw(None, editor.region, editor.dc))
    screen = [tg._to_region(editor.region, editor.dc, p) for p in points]
    line, dashes = lines_and_dashes(lasso_reference(screen, 80, 48, True))
    assert len(batches) == 2
    np.testing.assert_allclose(batches[0], np.array(vertices(line)).reshape(-1, 2), atol=1e-4)
    np.testing.assert_allclose(batches[1], np.array(vertices(dashes)).reshape(-1, 2), atol=1e-4)

    real_draw = tg._draw
    monkeypatch.setattr(tg, "_draw", lambda kind, verts, color: real_draw(kind, verts, color))
    slow = editor.draw(lambda: ao.draw(None, editor.region, editor.dc))
    np.testing.assert_array_equal(fast, slow)
    assert fast[..., 3].any()


def test_draft_pixels_black_line_white_dashes():
    editor = Editor(size=(80, 48), region=(80, 48), pan=(0, 0))
    lasso_commands._drafts[editor.dc.uid] = ([(0, 20), (80, 20)], False)
    pixels = editor.draw(lambda: ao.draw(None, editor.region, editor.dc))
    expected = np.array([1.0 if (x % 10) < 5 else 0.0 for x in range(80)])
    for y in (19, 20):             # the 1.5-pixel band covers two pixel centres here
        np.testing.assert_allclose(pixels[y, :, :3].mean(axis=1), expected, atol=2e-3)
        assert (pixels[y, :, 3] == 1.0).all()
    assert not pixels[18, :, 3].any() and not pixels[21, :, 3].any()


@pytest.mark.parametrize("draft, error", [
    (([(1, 1)],), ValueError),
    (([(1, 1)], True, "extra"), ValueError),
    (5, TypeError),
    (([(1, 1), (2, "y")], False), TypeError),
])
def test_drafts_that_are_not_pairs_of_points_raise(draft, error):
    editor = Editor()
    lasso_commands._drafts[editor.dc.uid] = draft
    with pytest.raises(error):
        ao.draw(None, editor.region, editor.dc)
