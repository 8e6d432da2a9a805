"""The connected-region filter: regions of a mask that hold a positive sample,
with a one-pixel rim, checked against scipy.ndimage.label on the stand-in
GPU's masks (values at half precision, kept exactly)."""
import types

import numpy as np
import pytest
from scipy import ndimage

from quillmere2.core import connected
from quillmere2.gpu import marquee_field as mf

NEXT_BELOW_HALF = 0.5 - 2 ** -12


def half(values):
    return np.asarray(values, np.float32).astype(np.float16).astype(np.float32)


def surface(values):
    values = np.asarray(values, np.float32)
    return mf.Surface(values.shape[1], values.shape[0], values)


def seed_pixel(u, v, w, h):
    return min(max(int(u * w), 0), w - 1), min(max(int(v * h), 0), h - 1)


def reference(values, samples, gate=None):
    """The filter with SciPy's labels: 4-connected regions of the eligible
    pixels, those holding a seed, grown by one pixel along the axes."""
    values = np.asarray(values, np.float32)
    h, w = values.shape
    eligible = values >= 0.5 if gate is None else np.asarray(gate) > np.float32(0.0001)
    labels, _ = ndimage.label(eligible)
    seeds = {labels[y, x] for _, (u, v), sign in samples if sign > 0
             for x, y in [seed_pixel(u, v, w, h)]} - {0}
    kept = np.isin(labels, list(seeds))
    fringe = kept.copy()
    fringe[1:] |= kept[:-1]
    fringe[:-1] |= kept[1:]
    fringe[:, 1:] |= kept[:, :-1]
    fringe[:, :-1] |= kept[:, 1:]
    return np.where(fringe, values, 0).astype(np.float32)


def run(values, samples, confidence=None):
    mask = surface(values)
    out = connected.connected_only(mask, samples, None if confidence is None else surface(confidence))
    assert isinstance(out, mf.Surface) and out is not mask
    assert (out.width, out.height) == (mask.width, mask.height)
    return out.read()


def samples_at(points, sign=1):
    return [(None, point, sign) for point in points]


# Shapes: 1 marks eligible, 0.25 a soft rim value below the threshold.
DIAGONAL = np.array([
    [1, 1, 0, 0, 0, 0],
    [1, 1, 0, 0, 0, 0],
    [0, 0, 1, 1, 0, 0],
    [0, 0, 1, 1, 0, 0],
    [0, 0, 0, 0, 1, 0],
], np.float32)

RING = np.pad(np.pad(np.full((3, 3), 0.25, np.float32), 2, constant_values=1.0), 1, constant_values=0.25)


def random_shapes(h, w, seed, density=0.55):
    rng = np.random.default_rng(seed)
    values = half(np.clip(ndimage.uniform_filter(rng.uniform(0, 1, (h, w)), 3) * 2 - 0.5, 0, 1))
    values[rng.uniform(0, 1, (h, w)) > density + 0.4] = 0.0  # pinholes
    return values


@pytest.mark.parametrize("seed, column_major", [(seed, False) for seed in range(6)] + [(6, True)])
def test_random_shapes_match_scipy(seed, column_major):
    if column_major:        # host buffers reach NumPy column-major, as in Blender 3.4
        import gpu
        gpu.testing.column_major_buffers(True)
    rng = np.random.default_rng(seed + 100)
    h, w = rng.integers(1, 40, 2)
    values = random_shapes(h, w, seed)
    # points inside, on the borders and outside the mask, of every sign
    points = rng.uniform(-0.2, 1.2, (12, 2))
    signs = rng.choice([-1, 0, 1, 2.5], 12)
    samples = [(object(), tuple(p), s) for p, s in zip(points, signs)]
    np.testing.assert_array_equal(run(values, samples), reference(values, samples))


def serpentine(h, w, turns):
    """A path that runs up and down the mask `turns` times, two columns at a time."""
    values = np.zeros((h, w), np.float32)
    for k, x in enumerate(range(0, min(w, 4 * turns), 4)):
        values[1:h - 1, x] = 1.0
        values[h - 2 if k % 2 == 0 else 1, x:x + 5] = 1.0
    return values


def spiral(n):
    """A one-pixel path winding inwards, with one-pixel gaps between turns."""
    values = np.zeros((n, n), np.float32)
    y, x, dy, dx = 0, 0, 0, 1
    values[y, x] = 1.0
    for length in [n - 1] + [k for k in range(n - 1, 0, -2) for _ in (0, 1)]:
        for _ in range(length):
            y, x = y + dy, x + dx
            values[y, x] = 1.0
        dy, dx = dx, -dy
    return values


def comb(h, w, down):
    values = np.zeros((h, w), np.float32)
    base = h - 2 if down else 1
    values[base, :] = 1.0
    values[2:h - 2, ::3] = 1.0
    return values


@pytest.mark.parametrize("name, values", [
    ("serpentine", serpentine(30, 41, 10)),
    ("spiral", spiral(31)),
    ("comb upwards", comb(25, 30, False)),
    ("comb downwards", comb(25, 30, True)),
    ("checkerboard", (np.indices((16, 17)).sum(axis=0) % 2).astype(np.float32)),
])
def test_winding_regions_match_scipy(name, values):
    h, w = values.shape
    rng = np.random.default_rng(len(name))
    for points in ([(0.5, 0.5)], rng.uniform(0, 1, (3, 2)), rng.uniform(0, 1, (40, 2)),
                   [((x + 0.5) / w, (y + 0.5) / h) for y, x in np.argwhere(values >= 0.5)[::7]]):
        samples = samples_at(points)
        np.testing.assert_array_equal(run(values, samples), reference(values, samples), err_msg=name)


@pytest.mark.parametrize("seed", range(3))
def test_confidence_decides_eligibility(seed):
    values = random_shapes(25, 31, seed)
    confidence = half(random_shapes(25, 31, seed + 50) * 0.01)
    samples = samples_at(np.random.default_rng(seed).uniform(0, 1, (15, 2)))
    np.testing.assert_array_equal(run(values, samples, confidence), reference(values, samples, confidence))


def test_no_positive_sample_clears_the_mask():
    values = np.ones((3, 4), np.float32)
    assert not run(values, []).any()
    assert not run(values, samples_at([(0.5, 0.5)], 0) + samples_at([(0.1, 0.1)], -1)).any()
    assert not run(values, iter([])).any()


def test_a_seed_on_an_ineligible_pixel_keeps_nothing_and_others_still_count():
    out = run(DIAGONAL, samples_at([(0.9, 0.1)]))  # pixel (5, 0): not eligible
    assert not out.any()
    both = run(DIAGONAL, samples_at([(0.9, 0.1), (0.1, 0.1)]))
    np.testing.assert_array_equal(both, reference(DIAGONAL, samples_at([(0.1, 0.1)])))
    assert both[0, 0] == 1 and both[2, 2] == 0


def test_two_seeds_in_one_region_are_one_seed():
    one = run(RING, samples_at([(0.15, 0.5)]))
    assert one[4, 1] == 1.0 and one[3, 3] == 0.25 and one[4, 4] == 0.0 and one[0, 0] == 0.0
    np.testing.assert_array_equal(run(RING, samples_at([(0.15, 0.5), (0.85, 0.5), (0.5, 0.15)])), one)


def test_corner_touching_regions_stay_apart():
    out = run(DIAGONAL, samples_at([(0.4, 0.5)]))  # the middle block
    expected = np.zeros_like(DIAGONAL)
    expected[2:4, 2:4] = 1
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("value, eligible", [(0.5, True), (NEXT_BELOW_HALF, False)])
def test_threshold_is_half_inclusive(value, eligible):
    values = np.array([[1.0, value, 1.0]], np.float32)
    out = run(values, samples_at([(0.1, 0.5)]))
    assert out[0, 1] == value and out[0, 2] == (1.0 if eligible else 0.0)


def test_confidence_threshold_and_values_from_the_mask():
    low = 1677 * 2.0 ** -24    # the half-precision value next below 0.0001
    high = 1678 * 2.0 ** -24   # the one above it
    confidence = np.array([[1.0, high, low, 1.0]], np.float32)
    values = np.array([[0.2, 0.3, 0.7, 0.9]], np.float32)
    out = run(values, samples_at([(0.0, 0.0)]), confidence)
    np.testing.assert_array_equal(out, half([[0.2, 0.3, 0.7, 0.0]]))


def test_soft_edges_keep_their_values_one_step_out_only():
    values = np.zeros((7, 7), np.float32)
    values[2:5, 2:5] = 1.0
    values[1, 2:5] = 0.375   # one step below the region
    values[0, 2:5] = 0.125   # two steps below
    values[1, 1] = 0.25      # touching the region at a corner only
    values[3, 5] = 0.4375    # beside it
    out = run(values, samples_at([(0.5, 0.5)]))
    expected = np.zeros_like(values)
    expected[1:5, 2:5] = values[1:5, 2:5]
    expected[3, 5] = 0.4375
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("point, pixel", [
    ((1.0, 1.0), (4, 2)), ((0.9999, 0.0), (4, 0)), ((-3.0, -0.5), (0, 0)), ((7.0, 0.5), (4, 1)),
    ((0.0, 1.0), (0, 2)), ((0.39, 0.67), (1, 2)),
])
def test_points_land_on_the_nearest_pixel(point, pixel):
    values = np.zeros((3, 5), np.float32)
    x, y = pixel
    values[y, x] = 1.0
    out = run(values, samples_at([point]))
    assert out[y, x] == 1.0 and out.sum() == 1.0


def test_no_rim_wraps_to_the_opposite_border():
    values = np.full((4, 5), 0.25, np.float32)
    values[:, 0] = 1.0
    values[0, :] = 1.0
    out = run(values, samples_at([(0.0, 0.0)]))
    expected = np.zeros_like(values)
    expected[:, :2] = values[:, :2]
    expected[:2, :] = values[:2, :]
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("shape", [(1, 9), (9, 1), (1, 1)])
def test_one_pixel_wide_or_high_masks(shape):
    values = np.tile(half([1.0, 1.0, 0.125, 1.0, 0.25, 1.0, 1.0, 0.0, 1.0]), 1)[: max(shape)].reshape(shape)
    samples = samples_at([(0.05, 0.05)])
    np.testing.assert_array_equal(run(values, samples), reference(values, samples))


def test_fully_eligible_mask_comes_back_unchanged():
    values = half(np.random.default_rng(3).uniform(0.5, 1.5, (9, 13)))
    np.testing.assert_array_equal(run(values, samples_at([(0.3, 0.6)])), values)


@pytest.mark.parametrize("point", [(float("nan"), 0.5), (0.5, float("inf")), (float("-inf"), 0.1)])
def test_points_that_are_not_finite_seed_nothing(point):
    values = np.ones((3, 3), np.float32)
    assert not run(values, samples_at([point])).any()
    assert run(values, samples_at([point, (0.5, 0.5)])).all()


def test_only_a_sign_above_zero_seeds():
    values = np.ones((2, 2), np.float32)
    assert not run(values, samples_at([(0.5, 0.5)], float("nan"))).any()
    assert run(values, samples_at([(0.5, 0.5)], True)).all()
    # a skipped entry's point is never read
    assert not run(values, [(None, None, 0), (None, "no point", -2)]).any()


def test_points_and_signs_of_any_numeric_kind():
    values = np.ones((4, 4), np.float32)
    values[:, 2] = 0
    samples = [(None, np.array([np.float32(0.9), np.float16(0.2)]), np.int8(3)),
               (None, {0: 0.0, 1: 0.0}, 1)]
    np.testing.assert_array_equal(run(values, samples), values)


def test_confidence_of_another_size_is_refused():
    with pytest.raises(ValueError, match="same size"):
        connected.connected_only(surface(np.ones((4, 5))), samples_at([(0.5, 0.5)]), surface(np.ones((5, 4))))


@pytest.mark.parametrize("entry", [(None, (0.5, 0.5)), (None, (0.5, 0.5), 1, 2), (), 5])
def test_entries_unpack_into_three(entry):
    with pytest.raises((ValueError, TypeError)):
        connected.connected_only(surface(np.ones((2, 2))), [entry])


def test_any_object_with_read_is_a_mask():
    values = DIAGONAL.copy()
    reads = []

    def read():
        reads.append(1)
        return values[::-1][::-1]

    out = connected.connected_only(types.SimpleNamespace(read=read), samples_at([(0.0, 0.0)]))
    assert reads == [1] and isinstance(out, mf.Surface)
    np.testing.assert_array_equal(out.read(), reference(DIAGONAL, samples_at([(0.0, 0.0)])))


def test_arguments_by_name():
    out = connected.connected_only(samples=samples_at([(0, 0)]), surface=surface(np.ones((2, 3))),
                                   confidence=None)
    assert out.read().all()
