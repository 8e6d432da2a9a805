"""The outside selection modules: polygon upload with its GLSL test, and the
document's selection with its CPU sampling and GPU mask."""
import types

import gpu
import numpy as np
import pytest

from quillmere2.core import selection
from quillmere2.gpu import selection as gpu_selection


def texels(texture):
    return np.asarray(texture.read(), np.float32).reshape(texture.height, texture.width, 4)


def test_upload_of_no_polygon_is_a_placeholder():
    texture, count = gpu_selection.upload(None)
    assert count == 0 and (texture.width, texture.height) == (1, 1) and texture.format == "RGBA32F"
    assert gpu_selection.upload([])[1] == 0 and gpu_selection.upload([[]])[1] == 0


def test_upload_lays_out_closed_edges():
    square = [(0, 0), (4, 0), (4, 3), (0, 3)]
    triangle = [(10.5, 1), (12, 1), (11, 2.25)]
    texture, count = gpu_selection.upload([square, triangle])
    assert count == 7 and (texture.width, texture.height) == (7, 1)
    edges = texels(texture)[0]
    np.testing.assert_array_equal(edges[:4], [[0, 0, 4, 0], [4, 0, 4, 3], [4, 3, 0, 3], [0, 3, 0, 0]])
    np.testing.assert_array_equal(edges[4:], [[10.5, 1, 12, 1], [12, 1, 11, 2.25], [11, 2.25, 10.5, 1]])


def test_long_outlines_fill_rows():
    n = gpu_selection.ROW_LENGTH + 5
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False)
    ring = np.stack([np.cos(angles), np.sin(angles)], axis=1)
    texture, count = gpu_selection.upload([ring])
    assert count == n and (texture.width, texture.height) == (gpu_selection.ROW_LENGTH, 2)
    flat = texels(texture).reshape(-1, 4)
    np.testing.assert_allclose(flat[n - 1], [*ring[-1], *ring[0]], atol=1e-7)
    assert not flat[n:].any()


@pytest.mark.parametrize("polygons", [
    [[(0, 0), (1, float("nan")), (2, 2)]],
    [[(0, 0, 0), (1, 1, 1)]],
    [["ab", "cd"]],
    [[(0, 0), (1,)]],
])
def test_upload_refuses_malformed_points(polygons):
    with pytest.raises(ValueError, match="Polygon 0"):
        gpu_selection.upload(polygons)


def test_polygon_glsl_declares_only_its_test():
    text = gpu_selection.POLYGON_GLSL
    assert "bool selection_contains(vec2 p)" in text and "main" not in text
    assert "uniform" not in text and "selection_count" in text and "selection_tex" in text


# -- core.selection ----------------------------------------------------------------


def test_selection_keeps_its_weights_and_geometry():
    weights = np.arange(6, dtype=np.float64).reshape(2, 3) / 8
    sel = selection.Selection(weights)
    weights[0, 0] = 9.0
    assert sel.weights.dtype == np.float32 and sel.weights[0, 0] == 0.0
    assert (sel.width, sel.height, sel.geometry) == (3, 2, None)
    shape = object()
    assert selection.Selection(weights, geometry=shape).geometry is shape


def test_selection_gpu_is_a_mask_of_the_whole_canvas():
    from quillmere2.gpu.marquee_field import Surface

    weights = np.array([[0.0, 0.25, 1.0], [0.5, 0.75, 0.125]], np.float32)
    mask = selection.Selection(weights).gpu()
    assert isinstance(mask, Surface) and (mask.width, mask.height) == (3, 2)
    np.testing.assert_array_equal(mask.read(), weights)


def test_documents_keep_their_own_selection():
    first, second = types.SimpleNamespace(uid="a"), types.SimpleNamespace(uid="b")
    sel = selection.Selection(np.ones((2, 2)))
    selection.set_selection(first, sel)
    assert selection.get(first) is sel and selection.get(second) is None
    assert selection.get(object()) is None
    selection.set_selection(first, None)
    assert selection.get(first) is None
    selection.set_selection(second, sel)
    selection.clear()
    assert selection.get(second) is None


def test_sample_cpu_reads_the_cell_of_each_point():
    sel = selection.Selection(np.array([[0.1, 0.2], [0.3, 0.4]]))
    got = selection.sample_cpu(sel, [0.5, 1.99, 0.0, -0.01, 2.0, np.nan], [0.5, 1.5, 1.0, 0.5, 0.5, 0.5])
    np.testing.assert_array_equal(got, np.float32([0.1, 0.4, 0.3, 0, 0, 0]))
