"""The tent blur on the stand-in GPU against a direct convolution in NumPy
(float64, zero outside the image). Tolerance 1e-5 on values of order 1: the
wide path sums in float32 over blocks of 128 texels."""
import math
import os
import sys

import numpy as np
import pytest

from quillmere2.gpu import coverage_fields as cf, tent_filter as tf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import coverage_refs as ref  # noqa: E402
from coverage_harness import PassLog, View, read  # noqa: E402

TOL = 1e-5


pytestmark = pytest.mark.usefixtures("empty_caches")


def blur(values, width, direction=None):
    """`axis` (with a direction) or `tent` of (h, w) values; the result as an array."""
    h, w = values.shape
    source = View(values)
    with cf.Arena(w, h) as arena:
        target = arena.hold()
        if direction is None:
            tf.tent(source, target, width, arena)
        else:
            tf.axis(source, target, width, direction, arena)
        return read(target).astype(np.float64)


@pytest.mark.parametrize("width, expected", [
    (1, [1.0]), (0.25, [1.0]), (-3, [1.0]), (float("nan"), [1.0]),
    (2, np.array([1, 4, 6, 4, 1]) / 16),
    (3, np.array([1, 2, 3, 2, 1]) / 9),
    (4, np.array([0.25, 1, 2, 3, 3.5, 3, 2, 1, 0.25]) / 16),
    (2.5, np.convolve([0.75, 1, 0.75], [0.75, 1, 0.75]) / 6.25),
])
def test_kernels_of_narrow_tents(width, expected):
    values = np.random.default_rng(0).uniform(0, 1, (5, 6)).astype(np.float32)
    out = blur(values, width, (1, 0))
    w = 1.0 if math.isnan(width) else min(512.0, max(1.0, width))
    kernel = tf._kernels[w]
    assert kernel.dtype == np.float32 and kernel.ndim == 1
    np.testing.assert_allclose(kernel, expected, rtol=1e-7, atol=1e-8)
    assert kernel.sum() == pytest.approx(1.0, abs=1e-6)
    if w == 1.0:
        np.testing.assert_array_equal(out, values)     # a copy of the first channel
    else:
        np.testing.assert_allclose(out, ref.blur_axis(values, w, 1), atol=TOL)


@pytest.mark.parametrize("width", [1.5, 2, 5, 12.25, 33, 33.5, 47, 128, 255.5, 511, 512, 900, float("inf")])
@pytest.mark.parametrize("direction", [(1, 0), (0, 1)])
def test_one_axis_equals_the_direct_convolution(width, direction):
    rng = np.random.default_rng(int(min(width, 1000) * 4) + direction[0])
    long_side = 300   # more than two blocks of 128 texels
    shape = (3, long_side) if direction == (1, 0) else (long_side, 3)
    values = rng.uniform(0, 1, shape).astype(np.float32)
    values[:, :] *= rng.uniform(0, 1, shape) > 0.6
    out = blur(values, width, direction)
    expected = ref.blur_axis(values, width, 1 if direction == (1, 0) else 0)
    np.testing.assert_allclose(out, expected, atol=TOL)


@pytest.mark.parametrize("width", [3, 20, 40, 130])
def test_tent_blurs_x_then_y(width):
    values = np.zeros((40, 50), np.float32)
    values[12:30, 20:35] = 1.0
    values[5, 5] = 0.5
    out = blur(values, width)
    np.testing.assert_allclose(out, ref.tent(values, width), atol=TOL)
    if width >= 20:   # outside counts as zero: the border darkens
        assert out[20, 0] < out[20, 25]


def test_narrow_and_wide_paths(monkeypatch):
    log = PassLog(monkeypatch)
    values = np.ones((4, 140), np.float32)
    blur(values, 33, (1, 0))
    assert log.names == ["tent_small"]
    assert log.calls[0][4]["direction"] == (1, 0)
    log.calls.clear()
    blur(values, 33.5, (1, 0))
    assert log.names == ["tent_prefix"] + ["tent_scan"] * 7 + ["tent_large"]
    assert log.values("tent_scan", "jump") == [1, 2, 4, 8, 16, 32, 64]
    assert log.values("tent_large", "geometry") == [(17.0, 0.25, 1 / 33.5 ** 2, 0.0)]
    assert {kinds["direction"] for _, _, _, kinds, _ in log.calls} == {"IVEC2"}
    # the scans read what the scan before them wrote
    scans = [call for call in log.calls if call[0] == "tent_scan"]
    for before, after in zip(scans, scans[1:]):
        assert after[2]["image"] is before[1].texture_color
    assert log.calls[-1][2]["prefix_tex"] is scans[-1][1].texture_color
    log.calls.clear()
    blur(values, 10 ** 6, (1, 0))
    assert log.values("tent_large", "geometry") == [(256.0, 0.5, 1 / 262144, 0.0)]


def test_wide_path_never_goes_negative_and_direct_path_does_not_clamp():
    values = np.zeros((3, 200), np.float32)
    values[1, 60:80] = -1.0
    assert blur(values, 40, (1, 0)).min() == 0.0
    narrow = blur(values, 9, (1, 0))
    np.testing.assert_allclose(narrow, ref.blur_axis(values, 9, 1), atol=TOL)
    assert narrow.min() < -0.5


def test_kernel_cache_keeps_24_widths_in_insertion_order():
    values = np.ones((2, 2), np.float32)
    blur(values, 2, (1, 0))
    first = tf._kernels[2.0]
    blur(values, 2.0, (1, 0))                 # 2 and 2.0 are one key
    assert tf._kernels[2.0] is first and len(tf._kernels) == 1
    luts = len(cf._luts)
    for i in range(23):
        blur(values, 3 + i, (1, 0))
    blur(values, 2, (1, 0))                   # used again: not rebuilt, keeps its place
    assert tf._kernels[2.0] is first
    assert len(cf._luts) == luts + 23
    blur(values, 30.5, (1, 0))                # the 25th width evicts the first inserted
    assert len(tf._kernels) == 24 and 2.0 not in tf._kernels and 3.0 in tf._kernels
    assert list(tf._kernels)[-1] == 30.5
    blur(values, 100, (1, 0))                 # the wide path builds no kernel
    assert len(tf._kernels) == 24
    tf.clear()
    assert tf._kernels == {}


def test_kernel_texture_is_a_cached_lookup_texture():
    values = np.ones((2, 3), np.float32)
    blur(values, 5, (1, 0))
    (owner, key), texture = next(iter(cf._luts.items()))
    assert key == ("tent", 5.0) and isinstance(key[1], float)
    assert (texture.width, texture.height) == (9, 1)
    texels = read(texture)
    np.testing.assert_allclose(texels[0, :, 0], ref.tent_kernel(5), rtol=1e-6)
    np.testing.assert_array_equal(texels[0, :, 1:], 1.0)


def test_tent_lends_one_single_channel_surface_and_takes_it_back():
    source = View(np.ones((6, 7), np.float32))
    arena = cf.Arena(7, 6)
    target = arena.hold()
    tf.tent(source, target, 50, arena)
    assert len(arena.free["R32F"]) == 1 and arena.held == [target]
    # The wide path's two-channel pair went straight back to the pool.
    assert len(cf._pool[(cf._take(1, 1, "R32F").owner, 7, 6, "RG32F")]) == 2


@pytest.mark.parametrize("width", [5, 60])
def test_a_failing_pass_returns_every_surface(monkeypatch, width):
    from quillmere2.gpu import effects

    def broken(*args):
        raise RuntimeError("pass failed")

    source = View(np.ones((4, 8), np.float32))
    arena = cf.Arena(8, 4)
    target = arena.hold()
    monkeypatch.setattr(effects, "pass_draw", broken)
    with pytest.raises(RuntimeError, match="pass failed"):
        tf.tent(source, target, width, arena)
    assert len(arena.free["R32F"]) == 1
    if width < 33:
        assert 5.0 in tf._kernels     # built before the failing pass, kept
    else:
        assert sum(len(bucket) for key, bucket in cf._pool.items() if key[3] == "RG32F") == 2


class Wrapper:
    """Another object holding a surface's texture."""

    def __init__(self, surface):
        self.texture_color = surface.texture_color
        self.width, self.height = surface.width, surface.height
        self.bind = surface.bind


@pytest.mark.parametrize("wrap_source, wrap_target", [(False, False), (True, False), (False, True)])
@pytest.mark.parametrize("width", [3, 40])
def test_axis_refuses_to_write_what_it_reads(wrap_source, wrap_target, width):
    """The same surface, or its texture through another wrapper, on both sides."""
    arena = cf.Arena(3, 3)
    surface = arena.hold()
    source = Wrapper(surface) if wrap_source else surface
    target = Wrapper(surface) if wrap_target else surface
    with pytest.raises(ValueError, match="cannot write the surface it reads"):
        tf.axis(source, target, width, (1, 0), arena)
