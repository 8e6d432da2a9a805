"""The CPU compositor: sampling, coordinates, masks, clipping, HSV, the axis
blur, and the layer, group, style, effect and adjustment steps of
`evaluate_draws`, checked against hand-computed pixels and against the NumPy
rendition in compositor_ref.py (float32 throughout; tolerance 2e-5 unless
stated)."""
import math
import os
import sys
import types

import numpy as np
import pytest

from quillmere2.cpu import compositor as C
from quillmere2.cpu.color import to_linear, to_srgb
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, GroupDraw, LayerDraw, StyleDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compositor_ref as ref  # noqa: E402

TOL = 2e-5
W, H = 9, 7


def rgba(seed, h=H, w=W, lo=0.0, hi=1.0):
    rng = np.random.default_rng(seed)
    px = rng.uniform(lo, hi, (h, w, 4)).astype(np.float32)
    px[..., 3] = rng.choice([0.0, 0.25, 1.0, 0.7], (h, w))
    return px


def uv(w=W, h=H):
    return ref.canvas_uv(w, h)


A, B, SMALL, MASK, STROKE = rgba(1), rgba(2), rgba(3, 4, 5), rgba(4), rgba(5, 4, 5)
STROKE[..., :3] *= STROKE[..., 3:4]  # stroke buffers are premultiplied
ROTATED = ((0.8, -0.6, 0.4, 0.0), (0.6, 0.8, -0.3, 0.0))
MOVED = ((1.5, 0.0, -0.2), (0.0, 1.2, -0.1))


@pytest.fixture
def effects(monkeypatch):
    """A stand-in `quillmere2.core.effects` that records its calls."""
    module = types.ModuleType("quillmere2.core.effects")
    module.calls = []

    def cpu_apply(pixels, definition, *rest):
        module.calls.append(("cpu_apply", definition, pixels.copy()))
        styled = pixels.copy()
        styled[..., :3] = 1 - np.clip(styled[..., :3], 0, 1)
        styled[..., 3] = 1.0
        return styled

    def compose_style(pixels, backdrop, draw):
        module.calls.append(("compose_style", pixels.copy(), backdrop.copy(), draw))
        out = backdrop.copy()
        composite_over(out, pixels[..., :3], pixels[..., 3] * draw.effect_opacity, "NORMAL")
        return out

    from quillmere2.cpu.blend import composite_over

    module.cpu_apply = cpu_apply
    module.compose_style = compose_style
    monkeypatch.setitem(sys.modules, "quillmere2.core.effects", module)
    return module


def evaluate_both(draws, w=W, h=H, **kw):
    got = C.evaluate_draws(draws, w, h, **kw)
    want = ref.evaluate_draws(draws, w, h, effects=sys.modules.get("quillmere2.core.effects"), **kw)
    return got, want


# -- sampling -------------------------------------------------------------------


def test_sample_reads_pixel_centres_and_blends_between_them():
    u, v = uv()
    np.testing.assert_array_equal(C._sample(A, u, v), A)
    # halfway between two pixel centres: their mean
    got = C._sample(A, np.float32([[(2 + 1) / W]]), np.float32([[3.5 / H]]))
    np.testing.assert_allclose(got[0, 0], (A[3, 2] + A[3, 3]) / 2, atol=1e-6)


@pytest.mark.parametrize("u, v, row, col", [
    (0.5 / W, 3.5 / H, 3, 0),                 # at the first centre
    (0.0, 3.5 / H, 3, 0),                      # left of it: clamped
    (-40.0, -3.0, 0, 0),                       # far outside
    (1 - 0.5 / W, 1e9, H - 1, W - 1),
    (math.inf, -math.inf, 0, W - 1),
    (math.nan, math.nan, 0, 0),                # not a number: the first texel
])
def test_sample_clamps_to_edge_pixels(u, v, row, col):
    got = C._sample(A, np.float32([u]), np.float32([v]))
    np.testing.assert_array_equal(got[0], A[row, col])


def test_sample_one_pixel_texture_any_channels_and_float64_coordinates():
    rng = np.random.default_rng(7)
    u = rng.uniform(-1, 2, (5, 6))
    v = rng.uniform(-1, 2, (5, 6))
    one = np.float32([[[0.25, 0.5, 0.75]]])
    np.testing.assert_array_equal(C._sample(one, u, v), np.broadcast_to(one[0, 0], (5, 6, 3)))
    grey = rgba(8)[..., :1].copy()
    got = C._sample(grey, u, v)
    assert got.dtype == np.float32 and got.shape == (5, 6, 1)
    np.testing.assert_allclose(got, ref._sample(grey, u.astype(np.float32), v.astype(np.float32)), atol=1e-6)
    # float32 coordinates agree with the rendition to rounding, through rows
    x, y, _ = ref._coords(ROTATED, *uv())
    np.testing.assert_allclose(C._sample(SMALL, x, y), ref._sample(SMALL, x, y), atol=1e-6)


def test_sample_reads_strided_and_other_real_types():
    wide = np.zeros((H, W * 2, 6), np.float64)
    wide[:, ::2, :4] = A
    view = wide[:, ::2, :4]
    u, v = uv()
    np.testing.assert_allclose(C._sample(view, u, v), A, atol=1e-7)
    np.testing.assert_allclose(C._sample(A[::-1], u, v), A[::-1])
    np.testing.assert_array_equal(C._sample(np.ones((2, 2, 4), np.uint8), u, v), np.ones((H, W, 4)))


def test_coords_rows_and_inside_weight():
    u, v = uv()
    x, y, inside = C._coords(((1, 0, 0), (0, 1, 0)), u, v)
    np.testing.assert_array_equal(x, u)
    np.testing.assert_array_equal(y, v)
    assert inside.dtype == np.float32 and inside.min() == 1
    pts = np.float32([0.0, 1.0, -1e-7, 1.0000001, 0.5])
    _, _, inside = C._coords(((1, 0, 0), (0, 0, 0.5)), pts, pts)
    np.testing.assert_array_equal(inside, [1, 1, 0, 0, 1])  # bounds included
    four = C._coords(((1.5, 0.2, -0.1, 9.0), (0.1, 0.9, 0.05, 9.0)), u, v)
    three = C._coords(((1.5, 0.2, -0.1), (0.1, 0.9, 0.05)), u, v)
    for a, b, c in zip(four, three, ref._coords(((1.5, 0.2, -0.1), (0.1, 0.9, 0.05)), u, v)):
        np.testing.assert_array_equal(a, b)
        np.testing.assert_allclose(a, c, atol=1e-7)
    _, _, inside = C._coords(((math.nan, 0, 0), (0, math.inf, 0)), u, v)
    assert inside.max() == 0  # a singular placement covers nothing


@pytest.mark.parametrize("rows, error", [
    (((1, 0, 0),), ValueError),
    (((1, 0, 0), (0, 1, 0), (0, 0, 1)), ValueError),
    (((1, 0), (0, 1, 0)), IndexError),
    (((1, "a", 0), (0, 1, 0)), TypeError),
    (5, TypeError),
])
def test_coords_bad_rows(rows, error):
    with pytest.raises(error):
        C._coords(rows, *uv())


@pytest.mark.parametrize("texel, expected", [
    ((1, 1, 1, 1), 1.0), ((0.3, 0.6, 0.9, 0.0), 0.0), ((0.5, 0.5, 0.5, 1), 0.5),
    ((2, 2, 2, 1), 2.0),  # not clamped
])
def test_mask_weight(texel, expected):
    m = np.float32([[texel]])
    u, v = uv()
    np.testing.assert_allclose(C._mask(m, u, v, False), expected, rtol=1e-6)
    np.testing.assert_allclose(C._mask(m, u, v, True), 1 - expected, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(C._mask(MASK, u, v, True), ref._mask(MASK, u, v, True), atol=1e-6)


def test_clip_coverage():
    u, v = uv()
    assert C._clip(LayerDraw(A), u, v) == 1.0 and type(C._clip(LayerDraw(A), u, v)) is float
    opaque = np.ones((3, 3, 4), np.float32)
    d = LayerDraw(A, clip_tex=opaque, clip_opacity=0.5)
    np.testing.assert_allclose(C._clip(d, u, v), 0.5)
    # beyond the base's rectangle: 0, although sampling repeats its edge
    d = LayerDraw(A, clip_tex=opaque, clip_rows=((2, 0, 0), (0, 1, 0)))
    np.testing.assert_array_equal(C._clip(d, u, v), np.where(2 * u <= 1, 1.0, 0.0))
    d = LayerDraw(A, clip_tex=SMALL, clip_rows=ROTATED, clip_opacity=0.8, clip_mask_tex=MASK,
                  clip_invert_mask=True)
    np.testing.assert_allclose(C._clip(d, u, v), ref._clip(d, u, v), atol=1e-6)


def test_base_canvas():
    doc = types.SimpleNamespace(width=3, height=2, use_background=False, background_color=(0.2, 0.3, 0.4, 1.0))
    canvas = C.base_canvas(doc)
    assert canvas.shape == (2, 3, 4) and canvas.dtype == np.float32 and not canvas.any()
    doc.use_background = True
    np.testing.assert_array_equal(C.base_canvas(doc), np.broadcast_to(np.float32((0.2, 0.3, 0.4, 1.0)), (2, 3, 4)))
    doc.background_color = (1.0, 0.0, 0.0)
    with pytest.raises(ValueError):
        C.base_canvas(doc)


# -- hue, saturation and value --------------------------------------------------


@pytest.mark.parametrize("colour, shift, expected", [
    ((1, 0, 0), (1 / 3, 1, 1), (0, 1, 0)),
    ((1, 0, 0), (-1 / 3, 1, 1), (0, 0, 1)),
    ((1, 0, 0), (2 / 3, 1, 1), (0, 0, 1)),
    ((1, 0, 0), (1.0, 1, 1), (1, 0, 0)),
    ((1, 0, 1), (1 / 6, 1, 1), (1, 0, 0)),       # magenta: hue 5/6
    ((1, 1, 0), (-1 / 6, 1, 1), (1, 0, 0)),      # yellow: hue 1/6
    ((0.4, 0.4, 0.4), (0.3, 5, 2), (0.8, 0.8, 0.8)),  # grey keeps saturation 0
    ((0, 0, 0), (0.7, 3, 3), (0, 0, 0)),
    ((0.2, 0.6, 0.4), (0.2, 0, 1), (0.6, 0.6, 0.6)),  # saturation 0: the largest channel
    ((0.6, 0.3, 0.3), (0, 1, 2), (1.0, 0.5, 0.5)),
    ((0.8, 0.4, 0.4), (0, 3, 1), (0.8, 0, 0)),
])
def test_hsv_cases(colour, shift, expected):
    got = C._hsv(np.float32([[colour]]), shift)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got[0, 0], expected, atol=1e-6)


def test_hsv_matches_rendition_with_per_pixel_factors():
    c = np.clip(rgba(11)[..., :3], 0, 1)
    np.testing.assert_allclose(C._hsv(c, (0, 1, 1)), c, atol=1e-6)
    factor = np.random.default_rng(3).uniform(0, 2, (H, W)).astype(np.float32)
    for shift in [(0.37, 1.3, 0.8), (-2.2, 0.5, 1.7), (0.0, factor, 1.0)]:
        np.testing.assert_allclose(C._hsv(c, shift), ref._hsv(c, shift), atol=1e-6)


# -- axis blur ------------------------------------------------------------------


@pytest.mark.parametrize("radius", [0.0, -3.0, 0.0009, math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("gaussian", [True, False])
def test_blur_without_radius_is_an_exact_copy(radius, gaussian, monkeypatch):
    import quillmere2.gpu.filters as filters

    monkeypatch.setattr(filters, "gaussian_kernel", lambda r: pytest.fail("kernel asked"))
    src = rgba(12, lo=-0.5, hi=2.0)
    got = C._blur_axis(src, *uv(), radius, (1 / W, 0), gaussian)
    assert got is not src
    np.testing.assert_array_equal(got, src)


def test_box_taps_by_hand():
    # radius 0.25: two taps at -0.25 and +0.25, weight 0.5 each
    src = np.zeros((1, 4, 4), np.float32)
    src[0, :, 3] = 1.0
    src[0, 1, :3] = 1.0
    u, v = uv(4, 1)
    got = C._blur_axis(src, u, v, 0.25, (0.25, 0.0), False)
    # pixel 1 reads texel positions 0.75 and 1.25: 0.75 of its own colour each time
    np.testing.assert_allclose(got[0, 1, :3], to_linear(np.float32([0.75] * 3)), atol=1e-6)
    # the outer taps of the edge pixels lie a quarter texel outside and keep 0.75
    np.testing.assert_allclose(got[0, :, 3], [0.875, 1, 1, 0.875], atol=1e-6)


def test_uniform_image_loses_alpha_only_across_box_borders():
    src = np.ones((6, 8, 4), np.float32)
    u, v = uv(8, 6)
    box = C._blur_axis(src, u, v, 2.2, (1 / 8, 0), False)
    np.testing.assert_allclose(box[:, 3:5], 1, atol=1e-6)
    assert box[0, 0, 3] < 0.95 and box[0, -1, 3] < 0.95
    np.testing.assert_allclose(box[..., 3], box[:1, :, 3].repeat(6, 0))  # rows blurred from their own row
    np.testing.assert_allclose(box[..., :3], 1, atol=1e-5)
    gauss = C._blur_axis(src, u, v, 3.0, (0, 1 / 6))
    np.testing.assert_allclose(gauss, 1, atol=1e-6)


@pytest.mark.parametrize("radius, direction, gaussian", [
    (2.2, (1.0, 0.0), False), (1.3, (0.0, 1.0), True), (4.0, (0.7, -0.4), False),
    (0.001, (1.0, 0.0), True), (2.5, (0.5, 0.5), True),
])
def test_blur_matches_rendition(radius, direction, gaussian):
    src = rgba(13, lo=-0.2, hi=1.5)
    u, v = uv()
    step = (direction[0] / W, direction[1] / H)
    got = C._blur_axis(src, u, v, radius, step, gaussian)
    np.testing.assert_allclose(got, ref._blur_axis(src, u, v, radius, step, gaussian), atol=TOL)
    # arbitrary coordinates take the per-pixel path; float64 coordinates too
    x, y, _ = ref._coords(ROTATED, u, v)
    np.testing.assert_allclose(C._blur_axis(src, x, y, radius, step, gaussian),
                               ref._blur_axis(src, x, y, radius, step, gaussian), atol=TOL)
    np.testing.assert_allclose(C._blur_axis(src, x.astype(np.float64), y.astype(np.float64), radius, step, gaussian),
                               ref._blur_axis(src, x, y, radius, step, gaussian), atol=1e-4)


def test_blur_of_empty_pixels_has_colour_zero():
    src = rgba(14)
    src[..., 3] = 0.0
    got = C._blur_axis(src, *uv(), 1.5, (1 / W, 0), False)
    assert not got.any()


def test_blur_taps_are_capped_at_the_canvas_diagonal(monkeypatch):
    import quillmere2.gpu.filters as filters

    src = rgba(15)
    u, v = uv()
    diag = math.ceil(math.hypot(W, H))
    # a box radius far beyond the canvas takes diag + 1 taps, spread as wide
    huge = C._blur_axis(src, u, v, 1e12, (1 / W, 0), False)
    np.testing.assert_allclose(huge, ref._blur_axis(src, u, v, 1e12, (1 / W, 0), False), atol=TOL)
    # a Gaussian kernel longer than the diagonal: the outer weights join the
    # outermost tap, which reads the same clamped edge pixels
    weights = np.exp(-0.5 * (np.arange(-300, 301) / 60.0) ** 2)
    weights /= weights.sum()
    monkeypatch.setattr(filters, "gaussian_kernel", lambda r: tuple(weights))
    got = C._blur_axis(src, u, v, 100.0, (1 / W, 0))
    full = np.zeros_like(src)
    pre = src.copy()
    pre[..., :3] = to_srgb(src[..., :3]) * src[..., 3:4]
    for k, wgt in zip(range(-300, 301), weights):
        full += pre[:, np.clip(np.arange(W) + k, 0, W - 1)] * np.float32(wgt)
    colour = np.divide(full[..., :3], full[..., 3:4], out=np.zeros_like(full[..., :3]), where=full[..., 3:4] > 1e-8)
    np.testing.assert_allclose(got[..., 3], full[..., 3], atol=1e-5)
    np.testing.assert_allclose(got[..., :3], to_linear(colour), atol=1e-4)
    assert diag < 300


# -- layer step -------------------------------------------------------------------


LAYER_CASES = {
    "plain": dict(),
    "moved": dict(rows=MOVED, opacity=0.6, blend_mode="MULTIPLY"),
    "rotated": dict(rows=ROTATED, blend_mode="OVERLAY"),
    "vector": dict(rows=ROTATED, is_vector=True, blend_mode="SCREEN"),
    "data": dict(rows=MOVED, is_data=True, blend_mode="DIFFERENCE"),
    "vector data": dict(is_vector=True, is_data=True),
    "mask": dict(rows=MOVED, mask_tex=MASK, invert_mask=True, blend_mode="SOFT_LIGHT"),
    "stroke": dict(rows=ROTATED, stroke_tex=STROKE, stroke_opacity=0.8),
    "stroke erase": dict(stroke_tex=STROKE, stroke_erase=True, blend_mode="DARKEN"),
    "stroke on mask": dict(stroke_tex=STROKE, stroke_on_mask=True, mask_tex=MASK, invert_mask=True),
    "clip": dict(clip_tex=SMALL, clip_rows=ROTATED, clip_opacity=0.7, clip_mask_tex=MASK,
                 blend_mode="HARD_LIGHT"),
    "everything": dict(rows=ROTATED, opacity=0.9, mask_tex=MASK, stroke_tex=STROKE, stroke_opacity=0.5,
                       clip_tex=B, clip_rows=MOVED, clip_invert_mask=True, clip_mask_tex=MASK,
                       blend_mode="LIGHTEN"),
}


@pytest.mark.parametrize("case", sorted(LAYER_CASES))
def test_layer_step_matches_rendition(case):
    fields = dict(LAYER_CASES[case])
    tex = SMALL if "stroke_tex" in fields or fields.get("rows") else A
    draws = [LayerDraw(B), LayerDraw(tex, **fields)]
    got, want = evaluate_both(draws)
    np.testing.assert_allclose(got, want, atol=TOL)


def test_layer_edge_cases():
    base = rgba(20)
    # no tex: nothing, even with a live stroke
    np.testing.assert_array_equal(C.evaluate_draws([LayerDraw(None, stroke_tex=STROKE)], W, H, base=base), base)
    # outside the layer's rectangle: no coverage, although sampling repeats the edge
    got = C.evaluate_draws([LayerDraw(np.ones((2, 2, 4), np.float32), rows=((2, 0, 0), (0, 1, 0)))], W, H)
    u, _ = uv()
    np.testing.assert_array_equal(got[..., 3], np.where(2 * u <= 1, 1.0, 0.0))
    # a singular placement (rows that are not numbers) draws nothing
    got = C.evaluate_draws([LayerDraw(A, rows=((math.nan, 0, 0), (0, math.nan, 0)))], W, H)
    assert not got.any()


def test_vector_layer_has_no_fringe():
    tex = np.zeros((1, 2, 4), np.float32)
    tex[0, 0] = (0.0, 0.0, 1.0, 1.0)
    tex[0, 1] = (1.0, 0.0, 0.0, 0.0)  # stray colour under zero alpha
    d = dict(rows=((1, 0, 0), (0, 1, 0)))
    plain = C.evaluate_draws([LayerDraw(tex, **d)], 8, 1)
    vector = C.evaluate_draws([LayerDraw(tex, is_vector=True, **d)], 8, 1)
    edge = (plain[0, :, 3] > 0) & (plain[0, :, 3] < 1)
    assert edge.any()
    assert (plain[0, edge, 0] > 0.1).all()
    np.testing.assert_allclose(vector[0, vector[0, :, 3] > 0, :3], [[0, 0, 1]] * int((vector[0, :, 3] > 0).sum()),
                               atol=1e-6)


def test_strokes_by_hand():
    layer = np.zeros((1, 1, 4), np.float32)
    layer[0, 0] = (0.2, 0.4, 0.6, 1.0)
    stroke = np.float32([[[0.5, 0.25, 0.0, 1.0]]])
    painted = C.evaluate_draws([LayerDraw(layer, stroke_tex=stroke)], 1, 1)
    np.testing.assert_allclose(painted[0, 0], (0.5, 0.25, 0.0, 1.0), atol=1e-6)
    erased = C.evaluate_draws([LayerDraw(layer, stroke_tex=stroke, stroke_erase=True)], 1, 1)
    assert erased[0, 0, 3] == 0
    white = np.ones((1, 1, 4), np.float32)
    masked = C.evaluate_draws([LayerDraw(layer, stroke_tex=white, stroke_on_mask=True, mask_tex=np.zeros_like(white),
                                         invert_mask=True)], 1, 1)
    assert masked[0, 0, 3] == 0  # painting white into an inverted mask hides the layer
    no_mask = C.evaluate_draws([LayerDraw(layer, stroke_tex=white, stroke_on_mask=True)], 1, 1)
    np.testing.assert_allclose(no_mask[0, 0], layer[0, 0], atol=1e-6)
    empty = np.zeros((1, 1, 4), np.float32)
    both = C.evaluate_draws([LayerDraw(empty, stroke_tex=empty)], 1, 1)
    assert not both.any()


def test_data_layers_use_the_encoded_blender(monkeypatch):
    import quillmere2.cpu.blend as blend

    seen = []
    real = blend._composite_over_encoded
    monkeypatch.setattr(blend, "_composite_over_encoded",
                        lambda out, rgb, k, mode: seen.append(("encoded", mode)) or real(out, rgb, k, mode))
    monkeypatch.setattr(C, "composite_over",
                        lambda out, rgb, k, mode: seen.append(("colour", mode)) or blend.composite_over(out, rgb, k, mode))
    C.evaluate_draws([LayerDraw(A, is_data=True, blend_mode="ADD"), LayerDraw(A, blend_mode="ADD"),
                      LayerDraw(A, is_data=True, is_vector=True)], W, H)
    assert seen == [("encoded", "ADD"), ("colour", "ADD"), ("encoded", "NORMAL")]


@pytest.mark.parametrize("keep", [
    lambda rgb, k: (rgb, k),                 # the arrays themselves
    lambda rgb, k: (rgb[1:], k[:, 2:]),      # views into them
], ids=["arrays", "views"])
def test_arrays_the_blender_keeps_are_not_written_again(monkeypatch, keep):
    import quillmere2.cpu.blend as blend

    def handed(draws, how):
        seen = []
        monkeypatch.setattr(C, "composite_over",
                            lambda out, rgb, k, mode: seen.append(how(rgb, k)) or blend.composite_over(out, rgb, k, mode))
        C.evaluate_draws(draws, W, H)
        return seen

    layers = [LayerDraw(A), LayerDraw(SMALL, rows=ROTATED, opacity=0.5), LayerDraw(B, mask_tex=MASK)]
    kept = handed(layers, keep)
    for layer, (rgb, k) in zip(layers, kept):
        (want_rgb, want_k), = handed([layer], lambda rgb, k: [a.copy() for a in keep(rgb, k)])
        np.testing.assert_array_equal(rgb, want_rgb)
        np.testing.assert_array_equal(k, want_k)


# -- adjustments -------------------------------------------------------------------

LUT = np.stack([np.linspace(0, 1, 256) ** 0.5, np.linspace(1, 0, 256), np.linspace(0, 1, 256) ** 2,
                np.ones(256)], axis=1).astype(np.float32)
PSD_LUT = np.stack([np.linspace(0, 1, 17) ** 0.7, np.linspace(0.1, 0.9, 17), np.linspace(0, 1, 17) ** 2],
                   axis=1).astype(np.float32)
CUBE = np.random.default_rng(9).uniform(0, 1, (5, 5, 5, 4)).astype(np.float32)

ADJUSTMENTS = {
    "psd lut": dict(mode="PSD_LUT", params=(17, 0, H, 0.0), lut_tex=PSD_LUT),
    "psd lut dither": dict(mode="PSD_LUT", params=(17, 0, H, 0.5), lut_tex=PSD_LUT, opacity=0.7),
    "psd cube": dict(mode="PSD_CUBE", params=(5, 0, H, 0.2), cube_tex=CUBE),
    "exposure": dict(mode="HDR_EXPOSURE", params=(0.7, 0.05, 1.6, 0)),
    "hsv": dict(mode="HSV", hsv=(0.3, 1.4, 0.8)),
    "vibrance": dict(mode="VIBRANCE", params=(0.8, 0, 0, 0)),
    "vignette": dict(mode="VIGNETTE", params=(0.9, 0.3, 0.5, 0)),
    "edges": dict(mode="FIND_EDGES", params=(1.3, 1.0, 0.0, 0)),
    "edges inverted": dict(mode="FIND_EDGES", params=(0.6, 2.0, 0.9, 0)),
    "gaussian": dict(mode="GAUSSIAN_BLUR", params=(1.8, 0, 0, 0)),
    "motion": dict(mode="MOTION_BLUR", params=(2.5, 1.0, 0.5, 0)),
    "table": dict(mode="CURVES", lut_tex=LUT),
}
AMOUNTS = {
    "full": dict(),
    "masked": dict(opacity=0.8, mask_tex=MASK, invert_mask=True),
    "clipped": dict(opacity=0.6, clip_tex=SMALL, clip_rows=ROTATED, clip_mask_tex=MASK),
}


@pytest.mark.parametrize("amount", sorted(AMOUNTS))
@pytest.mark.parametrize("case", sorted(ADJUSTMENTS))
def test_adjustment_matches_rendition(case, amount):
    fields = {**ADJUSTMENTS[case], **AMOUNTS[amount]}
    base = rgba(21, lo=-0.3, hi=1.6)
    got, want = evaluate_both([AdjustDraw(**fields)], base=base)
    np.testing.assert_allclose(got, want, atol=TOL)


def alpha_canvas():
    base = rgba(22, lo=-0.5, hi=2.5)
    base[0, :, 3] = 0.0
    base[1, 0, 3] = 1e-6
    base[1, 1, 3] = np.nextafter(np.float32(1e-6), np.float32(0))
    return base


@pytest.mark.parametrize("case", sorted(c for c in ADJUSTMENTS if not c.startswith(("psd", "gaussian", "motion"))))
def test_tonal_adjustments_keep_transparent_and_masked_out_pixels(case):
    base = alpha_canvas()
    got = C.evaluate_draws([AdjustDraw(**ADJUSTMENTS[case])], W, H, base=base)
    np.testing.assert_array_equal(got[0, :, :3], base[0, :, :3])
    np.testing.assert_array_equal(got[1, 1, :3], base[1, 1, :3])
    assert not np.array_equal(got[1, 0, :3], base[1, 0, :3])  # alpha exactly 1e-6 is adjusted
    np.testing.assert_array_equal(got[..., 3], np.clip(base[..., 3], 0, 1))
    for off in (dict(opacity=0.0), dict(mask_tex=np.zeros((1, 1, 4), np.float32))):
        got = C.evaluate_draws([AdjustDraw(**{**ADJUSTMENTS[case], **off})], W, H, base=base)
        np.testing.assert_array_equal(got[..., :3], base[..., :3])  # values outside 0..1 included


def test_lut_modes_clip_the_whole_canvas():
    base = np.zeros((1, 2, 4), np.float32)
    base[0, 0] = (2.5, -0.2, 0.5, 1.0)
    base[0, 1] = (3.0, 0.5, -1.0, 0.0)
    for mode, data in (("PSD_LUT", dict(lut_tex=PSD_LUT)), ("PSD_CUBE", dict(cube_tex=CUBE))):
        got = C.evaluate_draws([AdjustDraw(mode, (5, 0, 1, 0), opacity=0.0, **data)], 2, 1, base=base)
        np.testing.assert_allclose(got[0, 0, :3], (1.0, 0.0, 0.5), atol=1e-6)
        np.testing.assert_allclose(got[0, 1, :3], (1.0, 0.5, 0.0), atol=1e-6)


def test_blur_adjustment_with_no_radius_round_trips_colour():
    base = alpha_canvas()
    for mode in ("GAUSSIAN_BLUR", "MOTION_BLUR"):
        got = C.evaluate_draws([AdjustDraw(mode, (0.0005, 1.0, 0.0, 0))], W, H, base=base)
        np.testing.assert_array_equal(got[..., 3], np.clip(base[..., 3], 0, 1))
        shown = base[..., 3] > 1e-8
        np.testing.assert_allclose(got[shown][:, :3], to_linear(to_srgb(base[shown][:, :3])), atol=1e-6)
        assert not got[~shown][:, :3].any()


def test_exposure_by_hand():
    base = np.float32([[[0.2, 1.5, -0.4, 1.0]]])
    got = C.evaluate_draws([AdjustDraw("HDR_EXPOSURE", (1, 0, 1, 0))], 1, 1, base=base)
    np.testing.assert_allclose(got[0, 0], (0.4, 3.0, 0.0, 1.0), atol=1e-6)
    got = C.evaluate_draws([AdjustDraw("HDR_EXPOSURE", (0, 0, 0, 0))], 1, 1, base=np.float32([[[1.001, 0.5, 1, 1]]]))
    np.testing.assert_allclose(got[0, 0, :3], (1.001 ** 1000, 0.0, 1.0), rtol=1e-4, atol=1e-30)


def test_vignette_vibrance_and_table_by_hand():
    grey = np.float32([[[0.3, 0.3, 0.3, 1.0], [0.9, 0.2, 0.0, 1.0]]])
    got = C.evaluate_draws([AdjustDraw("VIBRANCE", (2.0, 0, 0, 0))], 2, 1, base=grey)
    np.testing.assert_allclose(got, grey, atol=1e-6)  # grey and full saturation keep their colour
    bright = np.ones((5, 5, 4), np.float32)
    bright[..., :3] = 1.7
    got = C.evaluate_draws([AdjustDraw("VIGNETTE", (1.0, 0.5, 0.0, 0.0))], 5, 5, base=bright)
    u, v = uv(5, 5)
    r = np.sqrt((u * 2 - 1) ** 2 + (v * 2 - 1) ** 2)
    far, near = r >= 0.5 + 0.001, r <= 0.5  # feather 0 acts as 0.001
    assert far.any() and near.any()
    np.testing.assert_array_equal(got[far][:, :3], 0.0)
    np.testing.assert_array_equal(got[near][:, :3], 1.0)
    identity = np.repeat((np.arange(256, dtype=np.float32) / 255)[:, None], 3, axis=1)
    base = rgba(23, lo=-0.5, hi=1.5)
    base[..., 3] = 1
    got = C.evaluate_draws([AdjustDraw("SOMETHING", lut_tex=identity)], W, H, base=base)
    np.testing.assert_allclose(got[..., :3], np.clip(base[..., :3], 0, 1), atol=1e-6)
    with pytest.raises(TypeError):
        C.evaluate_draws([AdjustDraw("SOMETHING")], W, H, base=base)


def test_motion_blur_along_rows_and_gaussian_rows_then_columns():
    base = np.zeros((5, 7, 4), np.float32)
    base[2, 3] = (1, 1, 1, 1)
    rows_only = C.evaluate_draws([AdjustDraw("MOTION_BLUR", (2.0, 1.0, 0.0, 0))], 7, 5, base=base)
    assert rows_only[2, :, 3].sum() > 0.99 and not rows_only[[0, 1, 3, 4]].any()
    both = C.evaluate_draws([AdjustDraw("GAUSSIAN_BLUR", (1.0, 0, 0, 0))], 7, 5, base=base)
    u, v = uv(7, 5)
    across = ref._blur_axis(base, u, v, 1.0, (1 / 7, 0))
    np.testing.assert_allclose(both, ref._blur_axis(across, u, v, 1.0, (0, 1 / 5)), atol=TOL)


# -- faults mended -----------------------------------------------------------------


def test_exposure_overflow_leaves_no_nan_where_the_amount_is_zero():
    base = np.full((3, 4, 4), 3.0, np.float32)
    base[0, :, 3] = 0.0  # transparent row
    mask = np.ones((3, 4, 4), np.float32)
    mask[1] = 0.0        # masked-out row
    got = C.evaluate_draws([AdjustDraw("HDR_EXPOSURE", (200.0, 0, 0.0, 0), mask_tex=mask)], 4, 3, base=base)
    np.testing.assert_array_equal(got[:2, :, :3], base[:2, :, :3])
    assert np.isinf(got[2, :, :3]).all()


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_outside_results_that_are_not_finite_stay_out_of_unmixed_pixels(bad, monkeypatch):
    import quillmere2.cpu.edges as edges
    import quillmere2.psd.compat as compat

    monkeypatch.setattr(edges, "find_edges", lambda out, *a: np.full(out.shape[:2] + (3,), bad, np.float32))
    monkeypatch.setattr(compat, "apply_cpu", lambda c, spec: np.full(c.shape, bad, np.float32))
    base = rgba(24)
    base[..., :3] = np.clip(base[..., :3], 0, 1)
    for mode in ("FIND_EDGES", "PSD_LUT"):
        got = C.evaluate_draws([AdjustDraw(mode, (4, 1, 1, 0))], W, H, base=base)
        hidden = base[..., 3] < 1e-6
        np.testing.assert_allclose(got[hidden][:, :3], base[hidden][:, :3], atol=1e-6)
        assert not np.isnan(got[hidden]).any()


# Steps whose amount is 0 everywhere: by opacity, by a mask that is 0, by a
# clip base with no opacity. The layered-file LUT modes are not here: they
# clip the whole canvas to 0..1 whatever the amount; nor are layers, which
# the outside blender mixes.
NO_AMOUNT = [dict(opacity=0.0), dict(mask_tex=np.zeros((2, 3, 4), np.float32)),
             dict(clip_tex=A, clip_opacity=0.0)]
NO_AMOUNT_STEPS = [
    lambda amount: AdjustDraw("GAUSSIAN_BLUR", (2.5, 0, 0, 0), **amount),
    lambda amount: AdjustDraw("MOTION_BLUR", (3.0, 1.0, 0.5, 0), **amount),
    lambda amount: EffectDraw(definition="e", **amount),
    lambda amount: AdjustDraw("HSV", hsv=(0.3, 0.5, 2.0), **amount),
    lambda amount: AdjustDraw("HDR_EXPOSURE", (1.0, 0.1, 2.0, 0), **amount),
    lambda amount: AdjustDraw("VIGNETTE", (0.8, 0.2, 0.3, 0), **amount),
    lambda amount: AdjustDraw("CURVES", lut_tex=LUT, **amount),
]


@pytest.mark.parametrize("amount", NO_AMOUNT, ids=["opacity", "mask", "clip"])
@pytest.mark.parametrize("step", NO_AMOUNT_STEPS, ids=["gaussian", "motion", "effect", "hsv", "exposure",
                                                        "vignette", "curves"])
def test_steps_without_amount_keep_the_canvas_bit_for_bit(step, amount, effects):
    base = alpha_canvas()
    base[2, :3, 3] = (1e-9, 1e-8, 2e-8)  # alpha an sRGB round trip would empty of colour
    base[3, 0, :3] = (-0.25, 1.75, 1e-7)
    kept = C.evaluate_draws([], W, H, base=base)
    got = C.evaluate_draws([step(amount)], W, H, base=base)
    assert got.tobytes() == kept.tobytes()


def test_table_mode_checks_its_table_and_leaves_values_that_are_not_finite():
    base = rgba(25)
    base[..., 3] = 1.0
    base[0, 0, 1] = math.nan
    base[0, 1, 0] = math.inf
    got = C.evaluate_draws([AdjustDraw("CURVES", lut_tex=LUT)], W, H, base=base)
    np.testing.assert_array_equal(got[0, :2, :3], base[0, :2, :3])
    assert np.isfinite(got[1:]).all()
    for bad in (LUT[:255], LUT[:, :2], LUT[None], LUT.ravel(), LUT.astype(np.complex64)):
        with pytest.raises(ValueError):
            C.evaluate_draws([AdjustDraw("CURVES", lut_tex=bad)], W, H, base=base)


# -- the frame -----------------------------------------------------------------------


def test_empty_lists_background_and_base():
    assert not C.evaluate_draws([], W, H).any()
    got = C.evaluate_draws([], W, H, (0.1, 0.2, 0.3, 2.0))
    np.testing.assert_allclose(got, np.broadcast_to(np.float32((0.1, 0.2, 0.3, 1.0)), (H, W, 4)))
    base = rgba(30, lo=-1, hi=2)
    base[0, 0, 3] = 1.7
    got = C.evaluate_draws([], W, H, (0.1, 0.2, 0.3, 1.0), base)
    assert got is not base and got.dtype == np.float32
    np.testing.assert_array_equal(got[..., :3], base[..., :3])
    np.testing.assert_array_equal(got[..., 3], np.clip(base[..., 3], 0, 1))
    wide = base.astype(np.float64)
    kept = wide.copy()
    got = C.evaluate_draws(iter([LayerDraw(A)]), W, H, base=wide)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(wide, kept)


def test_groups_nest_on_transparent_canvases():
    inner = GroupDraw([LayerDraw(SMALL, rows=ROTATED, blend_mode="MULTIPLY")], opacity=0.5, mask_tex=MASK)
    draws = [LayerDraw(A), GroupDraw([LayerDraw(B), inner, AdjustDraw("HSV", hsv=(0.2, 1, 1))],
                                     blend_mode="SCREEN", clip_tex=SMALL, clip_rows=MOVED, opacity=0.8)]
    got, want = evaluate_both(draws, background=(0.5, 0.5, 0.5, 1.0))
    np.testing.assert_allclose(got, want, atol=TOL)


def test_style_and_effect_steps(effects):
    draws = [LayerDraw(A), StyleDraw([LayerDraw(B)], definition="s", effect_opacity=0.6),
             EffectDraw(definition="e", opacity=0.7, mask_tex=MASK, clip_tex=SMALL, clip_rows=ROTATED)]
    got, want = evaluate_both(draws, base=rgba(31))
    np.testing.assert_allclose(got, want, atol=TOL)
    kinds = [c[0] for c in effects.calls]
    assert kinds == ["compose_style", "cpu_apply"] * 2
    # the style's own list starts transparent, whatever the base
    np.testing.assert_allclose(effects.calls[0][1], ref.evaluate_draws([LayerDraw(B)], W, H), atol=TOL)
    assert effects.calls[0][3] is draws[1]




def test_effect_results_that_are_not_finite_do_not_reach_unmixed_pixels(effects):
    effects.cpu_apply = lambda pixels, definition: np.full(pixels.shape, math.nan, np.float32)
    base = rgba(33)
    got = C.evaluate_draws([EffectDraw(definition="e", mask_tex=np.zeros((1, 1, 4), np.float32))], W, H, base=base)
    assert not np.isnan(got).any()


def test_records_of_other_classes_are_layers():
    class Custom:
        tex = A
        rows = ((1, 0, 0), (0, 1, 0))
        is_data = False
        stroke_tex = None
        opacity = 0.5
        mask_tex = None
        clip_tex = None
        blend_mode = "NORMAL"

    got = C.evaluate_draws([Custom()], W, H)
    np.testing.assert_allclose(got, ref.evaluate_draws([LayerDraw(A, opacity=0.5)], W, H), atol=TOL)


def test_self_containing_lists_raise_recursion_error():
    group = GroupDraw([])
    group.draws.append(group)
    with pytest.raises(RecursionError):
        C.evaluate_draws([group], 2, 2)


def test_record_classes_and_outside_functions_are_imported_at_each_call(monkeypatch):
    real = sys.modules["quillmere2.gpu.draw"]
    fake = types.ModuleType("quillmere2.gpu.draw")
    for name in ("GroupDraw", "AdjustDraw", "LayerDraw", "EffectDraw", "StyleDraw"):
        setattr(fake, name, type(name, (), {}))
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.draw", fake)
    # with other record classes, a real AdjustDraw is just a layer record
    with pytest.raises(AttributeError):
        C.evaluate_draws([AdjustDraw("HSV")], 2, 2)
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.draw", real)
    monkeypatch.setitem(sys.modules, "quillmere2.cpu.edges", None)
    with pytest.raises(ImportError):
        C.evaluate_draws([AdjustDraw("FIND_EDGES", (1, 1, 0, 0))], 2, 2)


def test_a_failing_step_leaves_the_base_unchanged():
    base = rgba(34)
    kept = base.copy()
    with pytest.raises(ValueError):
        C.evaluate_draws([LayerDraw(A), LayerDraw(A, blend_mode="PIN_LIGHT")], W, H, base=base)
    np.testing.assert_array_equal(base, kept)
