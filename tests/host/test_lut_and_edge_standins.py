"""The stand-ins of the layered-file LUTs (`psd.compat.apply_cpu`) and of edge
detection (`cpu.edges.find_edges`) by hand; their agreement with the
adjustment program is in tests/cpu/test_compositor_gpu.py."""
import math

import numpy as np
import pytest

from quillmere2.cpu.color import to_srgb
from quillmere2.cpu.edges import find_edges
from quillmere2.psd.compat import apply_cpu

IDENTITY = np.repeat(np.linspace(0, 1, 9, dtype=np.float32)[:, None], 4, axis=1)


def colours(seed, h=5, w=7):
    return np.random.default_rng(seed).uniform(0, 1, (h, w, 3)).astype(np.float32)


def spec(data, size, cube=False, dither=0.0, height=5):
    return {"size": size, "cube": cube, "data": data, "dither": dither, "height": height}


def test_identity_tables_give_the_display_encoding():
    c = colours(1)
    kept = c.copy()
    np.testing.assert_allclose(apply_cpu(c, spec(IDENTITY, 9)), to_srgb(c), atol=1e-6)
    np.testing.assert_allclose(apply_cpu(c, spec(IDENTITY[None], 9)), to_srgb(c), atol=1e-6)
    d = np.linspace(0, 1, 4, dtype=np.float32)
    cube = np.stack(list(np.meshgrid(d, d, d, indexing="ij"))[::-1] + [np.ones((4, 4, 4), np.float32)], axis=-1)
    np.testing.assert_allclose(apply_cpu(c, spec(cube, 4, cube=True)), to_srgb(c), atol=1e-6)
    np.testing.assert_array_equal(c, kept)


def test_ordered_dither_counts_rows_from_the_top():
    c = np.full((4, 4, 3), 0.5, np.float32)
    flat = np.full((9, 4), 0.5, np.float32)
    out = apply_cpu(c, spec(flat, 9, dither=1.0, height=4))
    bayer = np.array([[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]], np.float32)
    expected = 0.5 + ((bayer + 0.5) / 16 - 0.5)
    np.testing.assert_allclose(out[..., 0], expected[::-1], atol=1e-6)  # row 0 is the bottom row
    np.testing.assert_array_equal(apply_cpu(c, spec(flat, 9, dither=0.0))[..., 0], 0.5)


def test_sizes_and_tables_that_cannot_be_used():
    c = colours(2)
    np.testing.assert_allclose(apply_cpu(c, spec(None, 0)), to_srgb(c), atol=1e-6)
    for data, cube in ((np.zeros((4, 2)), False), (np.zeros((4, 4, 3, 4)), True), (np.zeros((9,)), False)):
        with pytest.raises(ValueError):
            apply_cpu(c, spec(data, 4, cube=cube))
    with pytest.raises(ValueError):
        apply_cpu(c[..., :2], spec(IDENTITY, 9))


def test_edges_of_flat_and_transparent_areas():
    flat = np.zeros((6, 8, 4), np.float32)
    flat[..., :3] = 0.3
    flat[..., 3] = 1.0
    kept = flat.copy()
    np.testing.assert_allclose(find_edges(flat, 1.0, 1.0, False), 1.0, atol=1e-6)
    np.testing.assert_allclose(find_edges(flat, 1.0, 1.0, True), 0.0, atol=1e-6)
    np.testing.assert_array_equal(flat, kept)
    clear = np.zeros((6, 8, 4), np.float32)
    np.testing.assert_allclose(find_edges(clear, 5.0, 3.0, False), 1.0, atol=1e-6)  # reads as white


def test_edge_taps_and_radius():
    step = np.zeros((5, 9, 4), np.float32)
    step[..., 3] = 1.0
    step[:, 5:, :3] = 1.0
    edges = find_edges(step, 1.0, 1.0, False)[..., 0]
    assert (edges[:, [0, 1, 2, 3, 6, 7, 8]] == 1).all() and (edges[:, [4, 5]] < 1).all()
    assert edges.shape == (5, 9)
    # a radius of 2.5 rounds to 2 (halves to even), as the GPU rounds it
    np.testing.assert_array_equal(find_edges(step, 1.0, 2.5, False), find_edges(step, 1.0, 2.0, False))
    for radius in (0.2, math.nan, -4):
        np.testing.assert_array_equal(find_edges(step, 1.0, radius, False), find_edges(step, 1.0, 1.0, False))
    np.testing.assert_array_equal(find_edges(step, 1.0, 1e30, False), find_edges(step, 1.0, 9, False))
