"""The layer composite program against its NumPy reference (float64).

Layers and masks are sampled at texel centres only, so the host's texture
filtering cannot change a result. Tolerance 1e-4: the sRGB round trip on the
GPU uses approximate pow."""
import os
import sys

import numpy as np
import pytest

from quillmere2.gpu import shaders

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import shader_harness as gh  # noqa: E402
import shader_refs as ref  # noqa: E402

W, H = 8, 6
TOL = 1e-4
IDENTITY = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0))
# Canvas UV -> UV of a 4 x 4 layer placed at pixel (2, 1) of the canvas.
OFFSET_ROWS = ((2.0, 0.0, -0.5, 0.0), (0.0, 1.5, -0.25, 0.0))


def rgba(seed, h=H, w=W, scale=1.0, alphas=(0.0, 0.3, 0.75, 1.0)):
    rng = np.random.default_rng(seed)
    px = rng.uniform(0.0, 1.0, (h, w, 4)) * [scale, scale, scale, 1.0]
    px[..., 3] = rng.choice(alphas, (h, w))
    return px.astype(np.float32)


def premultiplied(seed, h=H, w=W):
    px = rgba(seed, h, w, alphas=(0.0, 0.2, 0.6, 1.0))
    px[..., :3] *= px[..., 3:4]
    return px


BACKDROP = rgba(1)
LAYER = rgba(2)


@pytest.fixture
def white():
    return gh.texture(np.ones((1, 1, 4)))


def composite_pass(backdrop, layer, white, *, xform=IDENTITY, opacity=1.0, blend_mode=0,
                   data=False, vector=False, mask=None, stroke=None, stroke_opacity=1.0,
                   clip=None, clip_rows=IDENTITY, clip_opacity=1.0, clip_mask=None, flags=0,
                   linear_layer=False):
    shader, _dab, batch = shaders.get_shaders()
    tex = gh.texture
    return gh.run(
        shader, batch, backdrop.shape[1], backdrop.shape[0],
        samplers={"backdrop": tex(backdrop), "layer_tex": tex(layer, linear_layer),
                  "mask_tex": white if mask is None else tex(mask),
                  "stroke_tex": white if stroke is None else tex(stroke),
                  "clip_tex": white if clip is None else tex(clip),
                  "clip_mask_tex": white if clip_mask is None else tex(clip_mask)},
        floats={"xform0": xform[0], "xform1": xform[1], "opacity": opacity,
                "stroke_opacity": stroke_opacity, "clip0": clip_rows[0], "clip1": clip_rows[1],
                "clip_opacity": clip_opacity},
        ints={"blend_mode": blend_mode, "data_mode": int(data), "vector_mode": int(vector),
              "qm_flags": flags})


def check(got, want, tol=TOL):
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, want, atol=tol, rtol=0)


@pytest.mark.parametrize("data", [False, True], ids=["colour", "data"])
@pytest.mark.parametrize("mode", list(range(11)) + [11, -1],
                         ids=list(ref.BLEND_NAMES) + ["11", "-1"])
def test_blend_modes(white, mode, data):
    # Data layers carry values above 1, which must pass unencoded.
    scale = 2.0 if data else 1.0
    backdrop, layer = rgba(3, scale=scale), rgba(4, scale=scale)
    got = composite_pass(backdrop, layer, white, blend_mode=mode, data=data, opacity=0.8)
    check(got, ref.composite(backdrop, layer, blend_mode=mode, data=data, opacity=0.8))


CASES = {
    "opacity": dict(opacity=0.45),
    "opacity zero passes the backdrop": dict(opacity=0.0),
    "mask": dict(mask=rgba(5), flags=ref.FLAG_USE_MASK),
    "inverted mask": dict(mask=rgba(5), flags=ref.FLAG_USE_MASK | ref.FLAG_INVERT_MASK),
    "mask bound but off": dict(mask=rgba(5)),
    "clip": dict(clip=rgba(6), clip_opacity=0.7, flags=ref.FLAG_USE_CLIP),
    "clip through own rows": dict(clip=rgba(6, 4, 4), clip_rows=OFFSET_ROWS,
                                  flags=ref.FLAG_USE_CLIP),
    "clip with mask": dict(clip=rgba(6), clip_mask=rgba(7),
                           flags=ref.FLAG_USE_CLIP | ref.FLAG_CLIP_USE_MASK),
    "clip with inverted mask": dict(clip=rgba(6), clip_mask=rgba(7), clip_opacity=0.6,
                                    flags=ref.FLAG_USE_CLIP | ref.FLAG_CLIP_USE_MASK
                                    | ref.FLAG_CLIP_INVERT_MASK),
    "paint stroke": dict(stroke=premultiplied(8), stroke_opacity=0.7,
                         flags=ref.FLAG_HAS_STROKE),
    "erase stroke": dict(stroke=premultiplied(8), stroke_opacity=0.9,
                         flags=ref.FLAG_HAS_STROKE | ref.FLAG_STROKE_ERASE),
    "stroke into mask": dict(stroke=premultiplied(8), mask=rgba(5),
                             flags=ref.FLAG_HAS_STROKE | ref.FLAG_STROKE_ON_MASK
                             | ref.FLAG_USE_MASK),
    "stroke into inverted mask": dict(stroke=premultiplied(8), mask=rgba(5), stroke_opacity=0.5,
                                      flags=ref.FLAG_HAS_STROKE | ref.FLAG_STROKE_ON_MASK
                                      | ref.FLAG_USE_MASK | ref.FLAG_INVERT_MASK),
    "stroke into mask without mask": dict(stroke=premultiplied(8),
                                          flags=ref.FLAG_HAS_STROKE | ref.FLAG_STROKE_ON_MASK),
    "erase ignored on mask stroke": dict(stroke=premultiplied(8), mask=rgba(5),
                                         flags=ref.FLAG_HAS_STROKE | ref.FLAG_STROKE_ON_MASK
                                         | ref.FLAG_USE_MASK | ref.FLAG_STROKE_ERASE),
    "paint stroke on data layer": dict(stroke=premultiplied(8), data=True,
                                       flags=ref.FLAG_HAS_STROKE),
    "everything": dict(opacity=0.8, blend_mode=4, mask=rgba(5), stroke=premultiplied(8),
                       clip=rgba(6), clip_mask=rgba(7), clip_opacity=0.9,
                       flags=255 & ~ref.FLAG_STROKE_ON_MASK & ~ref.FLAG_INVERT_MASK),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_coverage_cases(white, case):
    kw = CASES[case]
    check(composite_pass(BACKDROP, LAYER, white, **kw), ref.composite(BACKDROP, LAYER, **kw))


def test_layer_placed_through_rows(white):
    # A 4 x 4 layer (with its mask and stroke) placed at pixel (2, 1): pixels
    # outside it keep the backdrop.
    layer, mask, stroke = rgba(9, 4, 4), rgba(10, 4, 4), premultiplied(11, 4, 4)
    kw = dict(xform=OFFSET_ROWS, mask=mask, stroke=stroke, opacity=0.9, blend_mode=2,
              flags=ref.FLAG_USE_MASK | ref.FLAG_HAS_STROKE)
    got = composite_pass(BACKDROP, layer, white, **kw)
    check(got, ref.composite(BACKDROP, layer, **kw))
    outside = np.ones((H, W), bool)
    outside[1:5, 2:6] = False
    passed = ref.composite(BACKDROP, layer, **dict(kw, opacity=0.0))
    check(got[outside], passed[outside])


@pytest.mark.parametrize("offset,covered", [(1.0, True), (0.0, True), (1.0001, False),
                                            (-0.0001, False)])
def test_inside_edges(white, offset, covered):
    # Rows of constants put every fragment's layer UV exactly on `offset`.
    layer = np.full((2, 2, 4), (0.2, 0.4, 0.6, 1.0), np.float32)
    backdrop = np.zeros((2, 2, 4), np.float32)
    rows = ((0.0, 0.0, offset, 0.0), (0.0, 0.0, 0.5, 0.0))
    got = composite_pass(backdrop, layer, white, xform=rows)
    np.testing.assert_allclose(got[..., 3], 1.0 if covered else 0.0)


def test_vector_sampling(white):
    # A 4 x 4 layer stretched over an 8 x 6 canvas samples between texels.
    layer = rgba(12, 4, 4)
    got = composite_pass(BACKDROP, layer, white, vector=True, opacity=0.9)
    check(got, ref.composite(BACKDROP, layer, vector=True, opacity=0.9))


def test_vector_sampling_does_not_bleed_transparent_colour(white):
    # Opaque red beside transparent black: colour stays red while alpha falls.
    layer = np.zeros((1, 2, 4), np.float32)
    layer[0, 0] = (1.0, 0.0, 0.0, 1.0)
    backdrop = np.zeros((1, 8, 4), np.float32)
    got = composite_pass(backdrop, layer, white, vector=True)
    edge = got[0, 2:6]
    np.testing.assert_allclose(edge[:, :3], np.tile([1.0, 0.0, 0.0], (4, 1)), atol=TOL)
    assert np.all(np.diff(edge[:, 3]) < 0)


def test_transparent_backdrop_loses_colour(white):
    backdrop = np.full((1, 1, 4), (0.5, 0.5, 0.5, 1e-7), np.float32)
    got = composite_pass(backdrop, LAYER[:1, :1], white, opacity=0.0)
    np.testing.assert_array_equal(got[0, 0, :3], 0.0)


def test_data_layer_keeps_values_above_one(white):
    layer = np.full((1, 1, 4), (2.0, 3.0, 0.5, 1.0), np.float32)
    got = composite_pass(np.zeros((1, 1, 4), np.float32), layer, white, data=True)
    np.testing.assert_allclose(got[0, 0], (2.0, 3.0, 0.5, 1.0), atol=1e-6)


def test_full_erase_reveals_backdrop(white):
    stroke = np.ones((H, W, 4), np.float32)
    got = composite_pass(BACKDROP, LAYER, white, stroke=stroke,
                         flags=ref.FLAG_HAS_STROKE | ref.FLAG_STROKE_ERASE)
    check(got, ref.composite(BACKDROP, LAYER, opacity=0.0))
