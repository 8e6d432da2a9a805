"""The brush dab program against its NumPy reference (float64), tolerance 2e-5
(exp, sqrt and pow on the GPU are approximate)."""
import os
import sys

import numpy as np
import pytest

from quillmere2.gpu import shaders

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import shader_harness as gh  # noqa: E402
import shader_refs as ref  # noqa: E402

S = 16
TOL = 2e-5
COLOR = (0.2, 0.5, 0.9, 0.9)
SENTINEL = (7.0, 7.0, 7.0, 7.0)
FULL = (-1.0, -1.0, 1.0, 1.0)
NAN = float("nan")


def clip_rect(x0, y0, x1, y1):
    return tuple(p / S * 2 - 1 for p in (x0, y0, x1, y1))


def stroke_buffer(seed, color=COLOR):
    """A buffer as a stroke leaves it: brush colour times a coverage alpha."""
    a = np.random.default_rng(seed).choice([0.0, 0.1, 0.4, 0.95], (S, S))
    return np.concatenate([np.multiply.outer(a, color[:3]), a[..., None]], -1).astype(np.float32)


EMPTY = np.zeros((S, S, 4), np.float32)


@pytest.fixture
def white():
    return gh.texture(np.ones((1, 1, 4)))


def dab_pass(white, previous, dabs, color=COLOR, hardness=0.0, falloff=0, buildup=False,
             copy_only=False, count=None, selection=None, rows=((0, 0, 0), (0, 0, 0)),
             rect=FULL, block=None):
    shader = shaders.get_shaders()[1]
    return gh.run(
        shader, gh.quad_batch(shader), S, S, fill=SENTINEL,
        samplers={"prev_tex": gh.texture(previous),
                  "selection_tex": white if selection is None else gh.texture(selection)},
        floats={"brush_color": color, "rect": rect, "hardness": hardness,
                "selection_row0": rows[0], "selection_row1": rows[1]},
        ints={"falloff": falloff, "buildup": int(buildup), "copy_only": int(copy_only),
              "count": len(dabs) if count is None else count,
              "selection_enabled": int(selection is not None)},
        blocks={"stamps": gh.stamp_block(dabs) if block is None else block})


def check(got, want, tol=TOL):
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, want, atol=tol, rtol=0)


ONE_DAB = [(8.3, 7.6, 5.2, 1.0, 1.0)]


@pytest.mark.parametrize("hardness", [0.0, 0.5, 0.999])
@pytest.mark.parametrize("falloff", list(range(8)) + [12], ids=list(ref.FALLOFFS) + ["other"])
def test_tip_profiles(white, falloff, hardness):
    got = dab_pass(white, EMPTY, ONE_DAB, hardness=hardness, falloff=falloff)
    check(got, ref.stamp(EMPTY, ONE_DAB, COLOR, hardness, falloff))


@pytest.mark.parametrize("cx,columns", [(8.5, range(4, 13)), (8.49, range(4, 12))],
                         ids=["r + 1 tested", "r + 1.01 skipped"])
def test_box_test_reaches_r_plus_one(white, cx, columns):
    # An unknown falloff covers the whole box, so the box itself shows: with
    # r = 3, pixel centre 12.5 is exactly r + 1 from 8.5 and r + 1.01 from 8.49.
    got = dab_pass(white, EMPTY, [(cx, 8.5, 3.0, 1.0, 1.0)], color=(1, 1, 1, 1), falloff=12)
    stamped = np.flatnonzero(got[8, :, 3] > 0)
    np.testing.assert_array_equal(stamped, list(columns))
    np.testing.assert_allclose(got[8, list(columns), 3], 1.0, atol=1e-6)


def test_smooth_half_hardness_is_full_to_half_radius(white):
    got = dab_pass(white, EMPTY, [(8.0, 8.0, 6.0, 1.0, 1.0)], color=(1, 1, 1, 1), hardness=0.5)
    # Pixel centres within 2.6 pixels (sub-samples within 3) are fully covered.
    assert got[8, 10, 3] == pytest.approx(1.0, abs=1e-6)
    assert got[8, 14, 3] < 0.05  # 6.5 out: only the rim sub-samples reach in


@pytest.mark.parametrize("density", [1.0, 2.0, 0.5])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_deposits(white, buildup, density):
    dabs = [(6.0, 6.0, 4.5, 1.0, density), (9.5, 8.0, 5.0, 0.6, density),
            (8.0, 10.2, 3.0, 0.3, density)]
    previous = stroke_buffer(1)
    got = dab_pass(white, previous, dabs, falloff=4, hardness=0.2, buildup=buildup)
    check(got, ref.stamp(previous, dabs, COLOR, 0.2, 4, buildup))


@pytest.mark.parametrize("buildup,second", [(False, 0.5), (True, 0.75)])
def test_flow_ceiling_and_buildup_by_hand(white, buildup, second):
    dab = (8.0, 8.0, 20.0, 0.5, 1.0)  # covers the whole buffer at full coverage
    once = dab_pass(white, EMPTY, [dab], color=(1, 1, 1, 1), falloff=6, buildup=buildup)
    twice = dab_pass(white, EMPTY, [dab, dab], color=(1, 1, 1, 1), falloff=6, buildup=buildup)
    np.testing.assert_allclose(once[..., 3], 0.5, atol=1e-6)
    np.testing.assert_allclose(twice[..., 3], second, atol=1e-6)


@pytest.mark.parametrize("density", [0.0, -0.0, -1.0])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_density_zero_deposits_nothing(white, buildup, density):
    # Full coverage puts pow(0, 0) under the deposit; the stored alpha must stay.
    previous = stroke_buffer(2)
    got = dab_pass(white, previous, [(8.0, 8.0, 20.0, 1.0, density)], falloff=6, buildup=buildup)
    np.testing.assert_array_equal(got[..., 3], previous[..., 3])
    check(got, previous, tol=1e-6)


@pytest.mark.parametrize("flow", [1.0, 0.0])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_infinite_density_writes_no_nan(white, buildup, flow):
    # 1^inf is 1: texels of the box that the tip misses (and every texel under a
    # flow of 0 with buildup) take no deposit instead of NaN.
    previous = stroke_buffer(3)
    dabs = [(8.0, 8.0, 3.0, flow, float("inf"))]
    got = dab_pass(white, previous, dabs, buildup=buildup)
    check(got, ref.stamp(previous, dabs, COLOR, buildup=buildup))


@pytest.mark.parametrize("radius", [0.0, -3.0, 0.2, NAN])
@pytest.mark.parametrize("falloff", [0, 6], ids=["SMOOTH", "CONSTANT"])
def test_small_or_invalid_radius_stamps_half_pixel(white, radius, falloff):
    got = dab_pass(white, EMPTY, [(8.5, 8.5, radius, 1.0, 1.0)], falloff=falloff)
    want = dab_pass(white, EMPTY, [(8.5, 8.5, 0.5, 1.0, 1.0)], falloff=falloff)
    assert np.all(np.isfinite(got))
    np.testing.assert_array_equal(got, want)
    assert got[8, 8, 3] > 0


@pytest.mark.parametrize("record", [(NAN, 8.0, 4.0, 1.0, 1.0), (8.0, NAN, 4.0, 1.0, 1.0),
                                    (8.0, 8.0, 4.0, NAN, 1.0), (8.0, 8.0, 4.0, 1.0, NAN)])
def test_record_with_nan_stamps_nothing(white, record):
    valid = (5.0, 5.0, 3.0, 1.0, 1.0)
    got = dab_pass(white, EMPTY, [record, valid])
    check(got, ref.stamp(EMPTY, [valid], COLOR))


def test_count_is_bounded_to_the_block(white):
    # The bound buffer runs on past the 64 records with dabs that cover the
    # whole buffer: a count above 64 must not reach them.
    rng = np.random.default_rng(3)
    dabs = [(x, y, 1.5, 0.3, 1.0) for x, y in rng.uniform(0, S, (64, 2))]
    records = np.zeros((128, 8), np.float32)
    records[:64, :5] = dabs
    records[64:, :5] = (8.0, 8.0, 40.0, 1.0, 1.0)
    block = gh.uniform_block(records)
    want = dab_pass(white, EMPTY, dabs, count=64, block=block)
    check(want, ref.stamp(EMPTY, dabs, COLOR))
    for count in (65, 1000, 2**31 - 1):
        np.testing.assert_array_equal(dab_pass(white, EMPTY, dabs, count=count, block=block),
                                      want)
    previous = stroke_buffer(4)
    np.testing.assert_array_equal(dab_pass(white, previous, dabs, count=-5),
                                  dab_pass(white, previous, dabs, count=0))


def test_count_zero_recolours_with_brush(white):
    previous = stroke_buffer(5, color=(1.0, 0.0, 0.0, 1.0))
    got = dab_pass(white, previous, [], count=0)
    a = previous[..., 3:4]
    check(got, np.concatenate([a * COLOR[:3], a], -1), tol=1e-6)


def test_rect_limits_the_pass(white):
    rect = clip_rect(3, 4, 11, 9)
    got = dab_pass(white, EMPTY, ONE_DAB, rect=rect)
    want = np.broadcast_to(np.float32(SENTINEL), got.shape).copy()
    want[4:9, 3:11] = ref.stamp(EMPTY, ONE_DAB, COLOR)[4:9, 3:11]
    check(got, want)


def test_copy_only_copies_inside_rect(white):
    previous = stroke_buffer(6)
    got = dab_pass(white, previous, ONE_DAB, copy_only=True, rect=clip_rect(2, 0, 16, 5))
    np.testing.assert_array_equal(got[0:5, 2:16], previous[0:5, 2:16])
    np.testing.assert_array_equal(got[5:], np.broadcast_to(np.float32(SENTINEL), got[5:].shape))
    np.testing.assert_array_equal(got[:, :2], np.broadcast_to(np.float32(SENTINEL), (S, 2, 4)))


def test_selection_weights(white):
    weights = np.random.default_rng(7).choice([0.0, 0.25, 0.5, 1.0], (S, S))
    selection = np.zeros((S, S, 4), np.float32)
    selection[..., 0] = weights
    rows = ((1 / S, 0, 0), (0, 1 / S, 0))
    previous = stroke_buffer(8)
    dabs = [(8.0, 8.0, 6.0, 0.8, 1.0), (10.0, 6.0, 4.0, 1.0, 2.0)]
    got = dab_pass(white, previous, dabs, selection=selection, rows=rows, buildup=True)
    check(got, ref.stamp(previous, dabs, COLOR, buildup=True, selection=selection,
                         selection_rows=rows))
    np.testing.assert_array_equal(got[weights == 0], previous[weights == 0])


def test_selection_upper_edge_is_outside(white):
    # Selection UV x = pixel x / 8 - 1/16: exactly 1 at x = 8.5, the ninth column.
    selection = np.full((1, 1, 4), 0.6, np.float32)
    rows = ((0.125, 0.0, -0.0625), (0.0, 0.0, 0.5))
    previous = stroke_buffer(9)
    got = dab_pass(white, previous, [(8.0, 8.0, 20.0, 1.0, 1.0)], selection=selection,
                   rows=rows)
    np.testing.assert_array_equal(got[:, 8:], previous[:, 8:])
    check(got, ref.stamp(previous, [(8.0, 8.0, 20.0, 1.0, 1.0)], COLOR, selection=selection,
                         selection_rows=rows))


@pytest.mark.parametrize("value", [2.0, 1e4, float("inf"), NAN, -1.0])
def test_selection_weights_outside_zero_to_one(white, value):
    # As the CPU stroke buffer reads them: above 1 counts as 1; NaN and
    # negative weights leave the pixel as it was.
    weights = np.random.default_rng(10).choice([0.0, 0.5, 1.0, value], (S, S))
    selection = np.zeros((S, S, 4), np.float32)
    selection[..., 0] = weights
    rows = ((1 / S, 0, 0), (0, 1 / S, 0))
    previous = stroke_buffer(11)
    dabs = [(8.0, 8.0, 7.0, 1.0, 1.0), (5.0, 9.0, 4.0, 0.7, 2.0)]
    for buildup in (False, True):
        got = dab_pass(white, previous, dabs, selection=selection, rows=rows, buildup=buildup)
        check(got, ref.stamp(previous, dabs, COLOR, buildup=buildup, selection=selection,
                             selection_rows=rows))
        assert got[..., 3].max() <= 1.0
        kept = ~(weights > 0)
        np.testing.assert_array_equal(got[kept], previous[kept])


@pytest.mark.parametrize("radius", [2.0**22, 2.0**23, 2.0**24, 2.0**30, 1e30, 3e38])
@pytest.mark.parametrize("falloff,hardness", [(6, 0.0), (0, 1.0)], ids=["CONSTANT", "hard"])
def test_hard_disc_is_defined_at_huge_radii(white, radius, falloff, hardness):
    # A rim crossing the buffer near x = 9, as far as single precision places
    # the centre, and a centre inside the buffer: full coverage.
    cx = float(np.float32(9.0 - radius))
    rim = dab_pass(white, EMPTY, [(cx, 8.5, radius, 1.0, 1.0)], color=(1, 1, 1, 1),
                   falloff=falloff, hardness=hardness)
    a = rim[..., 3]
    assert np.all(np.isfinite(rim)) and a.min() >= 0.0 and a.max() <= 1.0
    assert np.all(np.diff(a, axis=1) <= 0)  # falls off across the rim only
    if radius <= 2.0**24:
        edge = cx + radius
        inner, outer = np.arange(S) + 1.25 < edge - 1.0, np.arange(S) - 0.25 > edge + 1.0
        assert inner.sum() >= 6 and outer.sum() >= 4
        assert np.all(a[:, inner] == 1.0) and not a[:, outer].any()
    else:
        # In single precision the whole buffer lies at n = 1 = 1 - edge, where
        # the rim's ramp starts: full coverage, as on the CPU.
        np.testing.assert_array_equal(a, 1.0)
    inside = dab_pass(white, EMPTY, [(8.0, 8.0, radius, 1.0, 1.0)], color=(1, 1, 1, 1),
                      falloff=falloff, hardness=hardness)
    np.testing.assert_array_equal(inside[..., 3], 1.0)
