"""Hostile input at every entry point of quillmere2.cpu.compositor: a clear
Python error or the specified fallback, never a crash. Cases that could take
the process down run in a child interpreter."""
import math
import sys
import textwrap
import types

import numpy as np
import pytest

from quillmere2.cpu import compositor as C
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, GroupDraw, LayerDraw, StyleDraw
from hostile.harness import Boom, FloatRaises, RaisingAttributes, in_child

W, H = 5, 4
GOOD = np.random.default_rng(0).uniform(0, 1, (H, W, 4)).astype(np.float32)
U, V = np.meshgrid((np.arange(W, dtype=np.float32) + 0.5) / W, (np.arange(H, dtype=np.float32) + 0.5) / H)


# Arrays that are no pixel array: (array, error). Real numbers of another
# type are read as float32 and are not in this list.
BAD_PIXELS = [
    ("pixels", TypeError),
    ([[[0.0, 0.0, 0.0, 1.0]]], TypeError),
    (np.zeros((H, W), np.float32), ValueError),
    (np.zeros((1, H, W, 4), np.float32), ValueError),
    (np.zeros((H, W, 3), np.float32), ValueError),
    (np.zeros((H, W, 1), np.float32), ValueError),
    (np.zeros((0, W, 4), np.float32), ValueError),
    (np.zeros((H, 0, 4), np.float32), ValueError),
    (np.zeros((H, W, 4), np.complex64), ValueError),
    (np.zeros((H, W, 4), object), ValueError),
    (np.zeros((H, W, 4), "U1"), ValueError),
    (np.zeros((H, W, 4), "datetime64[s]"), ValueError),
    (np.zeros((H, W), [("r", "f4"), ("g", "f4"), ("b", "f4"), ("a", "f4")]), ValueError),
    (np.broadcast_to(np.zeros(4, np.float32), ((1 << 31), 1, 4)), ValueError),
]
OTHER_REAL_TYPES = [np.bool_, np.int8, np.uint16, np.int64, np.float16, np.float64]


def bad_ids(cases):
    return [type(a).__name__ if not isinstance(a, np.ndarray) else "%s%s" % (a.dtype, a.shape) for a, _ in cases]


@pytest.mark.parametrize("arr, error", BAD_PIXELS, ids=bad_ids(BAD_PIXELS))
def test_pixel_arrays_at_every_entry_point(arr, error):
    with pytest.raises(error):
        C._mask(arr, U, V, False)
    with pytest.raises(error):
        C._blur_axis(arr, U, V, 2.0, (1 / W, 0))
    with pytest.raises(error):
        C.evaluate_draws([LayerDraw(arr)], W, H)
    with pytest.raises(error):
        C.evaluate_draws([LayerDraw(GOOD, mask_tex=arr)], W, H)
    with pytest.raises(error):
        C.evaluate_draws([LayerDraw(GOOD, stroke_tex=arr)], W, H)
    with pytest.raises(error):
        C.evaluate_draws([AdjustDraw("HSV", clip_tex=arr)], W, H)
    with pytest.raises(error):
        C.evaluate_draws([AdjustDraw("HSV", clip_tex=GOOD, clip_mask_tex=arr)], W, H)
    with pytest.raises(error):
        C.evaluate_draws([], W, H, base=arr)
    if not (isinstance(arr, np.ndarray) and arr.ndim == 3 and arr.shape[2] in (1, 3) and arr.size):
        with pytest.raises(error):  # any channel count samples
            C._sample(arr, U, V)


def test_none_where_an_array_is_needed():
    for call in (lambda: C._sample(None, U, V), lambda: C._mask(None, U, V, False),
                 lambda: C._blur_axis(None, U, V, 1.0, (1, 0)), lambda: C._hsv(None, (0, 1, 1))):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("dtype", OTHER_REAL_TYPES)
def test_other_real_types_are_read_as_float32(dtype):
    arr = (GOOD * 3).astype(dtype)
    as_f32 = arr.astype(np.float32)
    np.testing.assert_array_equal(C.evaluate_draws([LayerDraw(arr, mask_tex=arr)], W, H),
                                  C.evaluate_draws([LayerDraw(as_f32, mask_tex=as_f32)], W, H))
    np.testing.assert_array_equal(C._sample(arr, U, V), as_f32)
    assert C._blur_axis(arr, U, V, 0.0, (1, 0)).dtype == arr.dtype
    assert C._blur_axis(arr, U, V, 1.0, (1, 0)).dtype == arr.dtype


def test_unaligned_negative_and_zero_strides():
    raw = np.zeros(H * W * 4 * 4 + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, np.float32, H * W * 4, offset=1).reshape(H, W, 4)
    assert unaligned.ctypes.data % 4
    unaligned_base = unaligned.copy()
    got = C.evaluate_draws([LayerDraw(GOOD[::-1, ::-1]), LayerDraw(unaligned, mask_tex=unaligned)], W, H,
                           base=unaligned)
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(unaligned, unaligned_base)
    flat = np.broadcast_to(np.float32([0.5, 0.5, 0.5, 1.0]), (H, W, 4))
    np.testing.assert_allclose(C.evaluate_draws([LayerDraw(flat)], W, H), flat, atol=1e-6)


def unaligned_copy(array, offset):
    """`array` as a view at byte `offset` of a byte buffer: unaligned for its element type."""
    raw = np.zeros(array.nbytes + offset, np.uint8)
    view = np.frombuffer(raw.data, array.dtype, array.size, offset=offset).reshape(array.shape)
    view[...] = array
    assert view.ctypes.data % array.itemsize
    return view


@pytest.mark.parametrize("dtype, offset", [(np.float32, 1), (np.float64, 1), (np.float64, 4)])
def test_unaligned_coordinates_read_as_aligned_ones(dtype, offset):
    u, v = U.astype(dtype) * 1.1 - 0.05, V.astype(dtype)[::-1] * 0.9
    uu, vv = unaligned_copy(u, offset), unaligned_copy(v, offset)
    clipped = LayerDraw(GOOD, clip_tex=GOOD, clip_rows=((0.9, 0.1, 0.0), (0.0, 1.0, 0.1)))
    for call in (lambda a, b: C._sample(GOOD, a, b), lambda a, b: C._mask(GOOD, a, b, True),
                 lambda a, b: C._clip(clipped, a, b), lambda a, b: C._coords(((1, 0.2, 0), (0, 1, 0.1)), a, b),
                 lambda a, b: C._blur_axis(GOOD, a, b, 1.5, (1 / W, 0)),
                 lambda a, b: C._blur_axis(GOOD, a, b, 1.5, (1 / W, 0), False)):
        want, got = call(u, v), call(uu, vv)
        for w, g in zip(want if isinstance(want, tuple) else (want,), got if isinstance(got, tuple) else (got,)):
            np.testing.assert_array_equal(g, w)


BAD_SIZES = [(-1, ValueError), (16385, ValueError), (1 << 62, ValueError),
             (1 << 70, ValueError), (2.0, TypeError), (math.nan, TypeError), (True, TypeError),
             ("4", TypeError), (None, TypeError)]


@pytest.mark.parametrize("size, error", BAD_SIZES, ids=[repr(s) for s, _ in BAD_SIZES])
def test_canvas_sizes(size, error):
    with pytest.raises(error):
        C.evaluate_draws([], size, H)
    with pytest.raises(error):
        C.evaluate_draws([], W, size)
    doc = types.SimpleNamespace(width=size, height=H, use_background=False, background_color=(0, 0, 0, 0))
    with pytest.raises(error):
        C.base_canvas(doc)
    with pytest.raises(error):
        C.blend_stack(np.zeros((H, W, 4), np.float32), doc, [])


@pytest.mark.parametrize("w, h", [(0, H), (W, 0), (0, 0)])
def test_canvases_without_pixels_are_empty(w, h):
    draws = [LayerDraw(GOOD), AdjustDraw("GAUSSIAN_BLUR", (2.0, 0, 0, 0)), GroupDraw([LayerDraw(GOOD)])]
    for got in (C.evaluate_draws(draws, w, h), C.evaluate_draws(draws, w, h, (0.1, 0.2, 0.3, 1.0)),
                C.evaluate_draws(draws, w, h, base=np.zeros((h, w, 4), np.float64))):
        assert got.shape == (h, w, 4) and got.dtype == np.float32
    base = np.zeros((h, w, 4), np.float32)
    assert C.evaluate_draws([], w, h, base=base) is not base
    with pytest.raises(ValueError):
        C.evaluate_draws([], w, h, base=np.zeros((h + 1, w, 4), np.float32))
    doc = types.SimpleNamespace(width=w, height=h, use_background=True, background_color=(0, 0, 0, 1))
    assert C.base_canvas(doc).shape == (h, w, 4)


@pytest.mark.parametrize("u, v, error", [
    (U, V[:2], ValueError),
    (U.astype(np.complex64), V, ValueError),
    (np.array(["a"] * 3), np.array(["b"] * 3), ValueError),
    (None, V, ValueError),
    (object(), object(), ValueError),
])
def test_coordinates(u, v, error):
    for call in (lambda: C._sample(GOOD, u, v), lambda: C._coords(((1, 0, 0), (0, 1, 0)), u, v),
                 lambda: C._mask(GOOD, u, v, False), lambda: C._clip(LayerDraw(GOOD, clip_tex=GOOD), u, v),
                 lambda: C._blur_axis(GOOD, u, v, 1.0, (1, 0))):
        with pytest.raises(error):
            call()


def test_coordinates_that_are_not_finite_read_edges():
    u = np.float32([math.nan, math.inf, -math.inf, 3e38, -3e38])
    got = C._sample(GOOD, u, u)
    assert np.isfinite(got).all()
    assert C._mask(GOOD, u, u, True).shape == (5,)
    x, y, inside = C._coords(((math.inf, math.nan, 0), (1e38, 1e38, 1e38)), u, u)
    assert not inside.any()
    np.testing.assert_array_equal(C._sample(GOOD, np.float32(0.5), np.float32(0.5)).shape, (4,))


@pytest.mark.parametrize("radius", [math.nan, math.inf, -math.inf, 1e300, 1e12, -5.0])
@pytest.mark.parametrize("gaussian", [True, False])
def test_blur_radius_never_hangs(radius, gaussian):
    got = C._blur_axis(GOOD, U, V, radius, (1 / W, 0), gaussian)
    assert got.shape == GOOD.shape and not np.isnan(got).any()
    got = C.evaluate_draws([AdjustDraw("GAUSSIAN_BLUR" if gaussian else "MOTION_BLUR", (radius, 1.0, 1.0, 0))],
                           W, H, base=GOOD)
    assert not np.isnan(got).any()


@pytest.mark.parametrize("radius, direction, error", [
    ("2", (1, 0), TypeError), (FloatRaises(), (1, 0), Boom), (2.0, (1,), IndexError), (2.0, None, TypeError),
    (2.0, ("a", 0), TypeError),
])
def test_blur_bad_numbers(radius, direction, error):
    with pytest.raises(error):
        C._blur_axis(GOOD, U, V, radius, direction, False)


def test_blur_taps_at_positions_that_are_not_numbers_lie_outside():
    got = C._blur_axis(GOOD, U, V, 2.0, (math.nan, math.inf), False)
    assert not got.any()  # every box tap lies outside: nothing left
    got = C._blur_axis(GOOD, U, V, 2.0, (math.nan, 0.0), True)
    assert np.isfinite(got).all()


@pytest.mark.parametrize("shift, error", [
    ((0, 1), IndexError), (None, TypeError), (("a", 1, 1), TypeError), ((0, np.zeros((2, 2)), 1), ValueError),
    ((0, np.zeros((H, W), complex), 1), ValueError), ((FloatRaises(), 1, 1), Boom),
])
def test_hsv_shift(shift, error):
    with pytest.raises(error):
        C._hsv(GOOD[..., :3], shift)
    with pytest.raises(error):
        C.evaluate_draws([AdjustDraw("HSV", hsv=shift)], W, H, base=GOOD)


def test_hsv_values_that_are_not_finite():
    c = np.float32([[[math.nan, 0.5, 0.2], [math.inf, -math.inf, 0.3]]])
    got = C._hsv(c, (math.nan, math.inf, -math.inf))
    assert got.shape == (1, 2, 3)


# Numbers that are not finite or out of range, each with the number the
# compositor reads instead: opacities are limited to 0..1 with NaN as 0, and
# a parameter that is not finite takes the value with which its step changes
# nothing. (record with the number, the same record with the number read)
NAN = math.nan
INF = math.inf
HALF_NAN = np.where(np.arange(W) % 2, NAN, 0.25).astype(np.float32)[None].repeat(H, 0)
NOT_FINITE_NUMBERS = [
    (LayerDraw(GOOD[::-1], opacity=NAN), LayerDraw(GOOD[::-1], opacity=0.0)),
    (LayerDraw(GOOD[::-1], opacity=INF), LayerDraw(GOOD[::-1], opacity=1.0)),
    (LayerDraw(GOOD[::-1], opacity=-INF), LayerDraw(GOOD[::-1], opacity=0.0)),
    (LayerDraw(GOOD[::-1], opacity=2.5), LayerDraw(GOOD[::-1], opacity=1.0)),
    (LayerDraw(GOOD[::-1], opacity=-1.0), LayerDraw(GOOD[::-1], opacity=0.0)),
    (LayerDraw(GOOD[::-1], clip_tex=GOOD, clip_opacity=NAN), LayerDraw(GOOD[::-1], clip_tex=GOOD, clip_opacity=0.0)),
    (LayerDraw(GOOD[::-1], clip_tex=GOOD, clip_opacity=3.0), LayerDraw(GOOD[::-1], clip_tex=GOOD, clip_opacity=1.0)),
    (LayerDraw(GOOD[::-1], stroke_tex=GOOD * 0.5, stroke_opacity=NAN),
     LayerDraw(GOOD[::-1], stroke_tex=GOOD * 0.5, stroke_opacity=0.0)),
    (LayerDraw(GOOD[::-1], stroke_tex=GOOD * 0.5, stroke_opacity=INF),
     LayerDraw(GOOD[::-1], stroke_tex=GOOD * 0.5, stroke_opacity=1.0)),
    (AdjustDraw("HSV", hsv=(0.3, 0.5, 1.0), opacity=NAN), AdjustDraw("HSV", hsv=(0.3, 0.5, 1.0), opacity=0.0)),
    (AdjustDraw("HSV", hsv=(0.3, 0.5, 1.0), opacity=INF), AdjustDraw("HSV", hsv=(0.3, 0.5, 1.0), opacity=1.0)),
    (AdjustDraw("HSV", hsv=(0.3, 0.5, 1.0), clip_tex=GOOD, clip_opacity=NAN),
     AdjustDraw("HSV", hsv=(0.3, 0.5, 1.0), clip_tex=GOOD, clip_opacity=0.0)),
    (AdjustDraw("GAUSSIAN_BLUR", (2.0, 0, 0, 0), opacity=NAN), AdjustDraw("GAUSSIAN_BLUR", (2.0, 0, 0, 0), opacity=0)),
    (AdjustDraw("MOTION_BLUR", (2.0, 1, 0, 0), opacity=INF), AdjustDraw("MOTION_BLUR", (2.0, 1, 0, 0), opacity=1)),
    (AdjustDraw("MOTION_BLUR", (2.0, NAN, 1, 0)), AdjustDraw("MOTION_BLUR", (0.0, NAN, 1, 0))),
    (AdjustDraw("MOTION_BLUR", (2.0, 1, INF, 0)), AdjustDraw("MOTION_BLUR", (0.0, 1, 0, 0))),
    (AdjustDraw("HDR_EXPOSURE", (NAN, 0.1, 1.5, 0)), AdjustDraw("HDR_EXPOSURE", (0.0, 0.1, 1.5, 0))),
    (AdjustDraw("HDR_EXPOSURE", (0.5, NAN, 1.5, 0)), AdjustDraw("HDR_EXPOSURE", (0.5, 0.0, 1.5, 0))),
    (AdjustDraw("HDR_EXPOSURE", (0.5, 0.1, NAN, 0)), AdjustDraw("HDR_EXPOSURE", (0.5, 0.1, 1.0, 0))),
    (AdjustDraw("HDR_EXPOSURE", (-INF, 1e300, INF, 0)), AdjustDraw("HDR_EXPOSURE", (0.0, 0.0, 1.0, 0))),
    (AdjustDraw("HSV", hsv=(NAN, 0.5, 1.2)), AdjustDraw("HSV", hsv=(0.0, 0.5, 1.2))),
    (AdjustDraw("HSV", hsv=(0.3, INF, 1.2)), AdjustDraw("HSV", hsv=(0.3, 1.0, 1.2))),
    (AdjustDraw("HSV", hsv=(0.3, 0.5, -INF)), AdjustDraw("HSV", hsv=(0.3, 0.5, 1.0))),
    (AdjustDraw("HSV", hsv=(HALF_NAN, 0.5, 1.2)), AdjustDraw("HSV", hsv=(np.nan_to_num(HALF_NAN), 0.5, 1.2))),
    (AdjustDraw("VIBRANCE", (NAN, 0, 0, 0)), AdjustDraw("VIBRANCE", (0.0, 0, 0, 0))),
    (AdjustDraw("VIGNETTE", (0.8, NAN, 0.2, 0)), AdjustDraw("VIGNETTE", (0.0, 0.5, 0.2, 0))),
    (AdjustDraw("VIGNETTE", (NAN, 0.5, 0.2, 0)), AdjustDraw("VIGNETTE", (0.0, 0.5, 0.2, 0))),
    (AdjustDraw("VIGNETTE", (0.8, 0.5, NAN, 0)), AdjustDraw("VIGNETTE", (0.0, 0.5, 0.2, 0))),
]


@pytest.mark.parametrize("record, read_as", NOT_FINITE_NUMBERS, ids=range(len(NOT_FINITE_NUMBERS)))
def test_numbers_that_are_not_finite_or_out_of_range(record, read_as):
    base = GOOD.copy()
    got = C.evaluate_draws([record], W, H, base=base)
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(got, C.evaluate_draws([read_as], W, H, base=base))


@pytest.mark.parametrize("shift, read_as", [
    ((NAN, 0.5, 1.2), (0.0, 0.5, 1.2)), ((INF, 0.5, 1.2), (0.0, 0.5, 1.2)), ((0.3, NAN, 1.2), (0.3, 1.0, 1.2)),
    ((0.3, -INF, 1.2), (0.3, 1.0, 1.2)), ((0.3, 0.5, INF), (0.3, 0.5, 1.0)),
    ((HALF_NAN, HALF_NAN, HALF_NAN), (np.nan_to_num(HALF_NAN), np.where(np.isnan(HALF_NAN), 1, HALF_NAN),
                                      np.where(np.isnan(HALF_NAN), 1, HALF_NAN))),
])
def test_hsv_shifts_that_are_not_finite(shift, read_as):
    got = C._hsv(GOOD[..., :3], shift)
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(got, C._hsv(GOOD[..., :3], read_as))


def test_outside_results_that_are_not_finite_leave_their_pixels(monkeypatch):
    import quillmere2.cpu.edges as edges
    import quillmere2.gpu.filters as filters
    import quillmere2.psd.compat as compat

    answered = np.arange(H) % 2 == 0  # the outside functions answer NaN or inf on these rows
    rows = answered[:, None, None]
    monkeypatch.setattr(edges, "find_edges", lambda out, *a: np.where(rows, NAN, 0.5).astype(np.float32))
    monkeypatch.setattr(compat, "apply_cpu", lambda c, spec: np.where(rows, INF, 0.5).astype(np.float32))
    base = np.clip(GOOD, 0, 1)
    for mode in ("FIND_EDGES", "PSD_LUT"):
        got = C.evaluate_draws([AdjustDraw(mode, (4, 1, 1, 0))], W, H, base=base)
        kept = C.evaluate_draws([AdjustDraw(mode, (4, 1, 1, 0), opacity=0.0)], W, H, base=base)
        np.testing.assert_array_equal(got[answered], kept[answered])
        assert np.isfinite(got).all() and (got[~answered] != kept[~answered]).any()
    kernel = filters.gaussian_kernel
    monkeypatch.setattr(filters, "gaussian_kernel", lambda r: np.where(np.arange(len(kernel(r))) == 0, NAN,
                                                                        kernel(r)))
    assert np.isfinite(C.evaluate_draws([AdjustDraw("GAUSSIAN_BLUR", (2.0, 0, 0, 0))], W, H, base=base)).all()
    assert np.isfinite(C._blur_axis(base, U, V, 2.0, (1 / W, 0))).all()


def test_effect_and_style_results_that_are_not_finite(monkeypatch):
    module = types.ModuleType("quillmere2.core.effects")
    monkeypatch.setitem(sys.modules, "quillmere2.core.effects", module)
    module.cpu_apply = lambda pixels, definition: np.full(pixels.shape, NAN, np.float32)
    got = C.evaluate_draws([EffectDraw(definition="e")], W, H, base=GOOD)
    np.testing.assert_array_equal(got, C.evaluate_draws([EffectDraw(definition="e", opacity=0)], W, H, base=GOOD))
    module.cpu_apply = lambda pixels, definition: 1 - pixels
    for opacity, read_as in ((NAN, 0.0), (INF, 1.0), (-2.0, 0.0)):
        got = C.evaluate_draws([EffectDraw(definition="e", opacity=opacity)], W, H, base=GOOD)
        assert np.isfinite(got).all()
        np.testing.assert_array_equal(got, C.evaluate_draws([EffectDraw(definition="e", opacity=read_as)], W, H,
                                                            base=GOOD))


BAD_RECORDS = [
    (RaisingAttributes(), Boom),
    (object(), AttributeError),
    (LayerDraw(GOOD, rows=None), TypeError),
    (LayerDraw(GOOD, rows=((1, 0, 0),)), ValueError),
    (LayerDraw(GOOD, rows=((1, 0), (0, 1, 0))), IndexError),
    (LayerDraw(GOOD, rows=iter(lambda: (1, 0, 0), None)), ValueError),  # an endless row iterator
    (LayerDraw(GOOD, opacity="0.5"), TypeError),
    (LayerDraw(GOOD, opacity=None), TypeError),
    (LayerDraw(GOOD, opacity=FloatRaises()), Boom),
    (LayerDraw(GOOD, blend_mode="\ud800"), ValueError),
    (LayerDraw(GOOD, blend_mode=None), ValueError),
    (LayerDraw(GOOD, stroke_tex=GOOD, stroke_opacity=[1]), TypeError),
    (LayerDraw(GOOD, clip_tex=GOOD, clip_rows=5), TypeError),
    (LayerDraw(GOOD, clip_tex=GOOD, clip_opacity=object()), TypeError),
    (AdjustDraw("HSV", opacity=object()), TypeError),
    (AdjustDraw("\ud800"), TypeError),            # the table mode without a table
    (AdjustDraw("VIGNETTE", params=(1, 2, 3)), ValueError),
    (AdjustDraw("VIGNETTE", params=(1, 2, 3, 4, 5)), ValueError),
    (AdjustDraw("HDR_EXPOSURE", params=()), IndexError),
    (AdjustDraw("HDR_EXPOSURE", params=None), TypeError),
    (AdjustDraw("HDR_EXPOSURE", params=("a", 0, 1, 0)), TypeError),
    (AdjustDraw("PSD_LUT", params=(math.nan, 0, 4, 0)), ValueError),
    (AdjustDraw("PSD_LUT", params=(math.inf, 0, 4, 0)), OverflowError),
    (AdjustDraw("MOTION_BLUR", params=(2.0, "x", 0, 0)), TypeError),
    (AdjustDraw("CURVES", lut_tex=np.zeros((256, 2), np.float32)), ValueError),
    (AdjustDraw("CURVES", lut_tex=np.zeros((255, 3), np.float32)), ValueError),
    (AdjustDraw("CURVES", lut_tex=np.zeros((256, 3), object)), ValueError),
    (AdjustDraw("CURVES", lut_tex=[[0.0] * 3] * 256), TypeError),
    (AdjustDraw("CURVES", lut_tex=None), TypeError),
    (GroupDraw(None), TypeError),
    (GroupDraw(5), TypeError),
    (StyleDraw(draws=None), TypeError),
]


@pytest.mark.parametrize("record, error", BAD_RECORDS, ids=range(len(BAD_RECORDS)))
def test_malformed_records(record, error):
    base = GOOD.copy()
    with pytest.raises(error):
        C.evaluate_draws([LayerDraw(GOOD), record], W, H, base=base)
    np.testing.assert_array_equal(base, GOOD)


def test_draw_lists_that_fail_while_walked():
    def failing():
        yield LayerDraw(GOOD)
        raise Boom("walk")

    with pytest.raises(Boom):
        C.evaluate_draws(failing(), W, H)
    with pytest.raises(TypeError):
        C.evaluate_draws(5, W, H)
    with pytest.raises(TypeError):
        C.evaluate_draws(None, W, H)


def test_backgrounds_numpy_cannot_assign():
    for background, error in (((1, 2, 3), ValueError), ("red", ValueError), (np.zeros((2, 2)), ValueError)):
        with pytest.raises(error):
            C.evaluate_draws([], W, H, background)
    got = C.evaluate_draws([], W, H, (math.nan, math.inf, -math.inf, 2.0))
    assert got[..., 3].max() == 1.0


def test_outside_results_of_the_wrong_shape(monkeypatch):
    import quillmere2.cpu.edges as edges
    import quillmere2.psd.compat as compat

    for result, error in ((np.zeros((H + 1, W, 3)), ValueError), (None, ValueError), ("x", ValueError),
                          (np.zeros((H, W, 3), complex), ValueError)):
        monkeypatch.setattr(edges, "find_edges", lambda *a: result)
        monkeypatch.setattr(compat, "apply_cpu", lambda *a: result)
        for mode in ("FIND_EDGES", "PSD_LUT"):
            with pytest.raises(error):
                C.evaluate_draws([AdjustDraw(mode, (4, 1, 1, 0))], W, H, base=GOOD)
    # a result that broadcasts is stretched; one that is the canvas itself is read as a copy
    monkeypatch.setattr(edges, "find_edges", lambda out, *a: out[..., :3])
    got = C.evaluate_draws([AdjustDraw("FIND_EDGES", (1, 1, 0, 0))], W, H, base=GOOD)
    np.testing.assert_allclose(got, GOOD, atol=1e-6)
    monkeypatch.setattr(edges, "find_edges", lambda out, *a: np.float32([0.5, 0.5, 0.5]))
    got = C.evaluate_draws([AdjustDraw("FIND_EDGES", (1, 1, 0, 0))], W, H, base=np.ones((H, W, 4), np.float32))
    np.testing.assert_allclose(got[..., :3], 0.5)


def test_style_and_effect_results_of_the_wrong_shape(monkeypatch):
    module = types.ModuleType("quillmere2.core.effects")
    monkeypatch.setitem(sys.modules, "quillmere2.core.effects", module)
    for result in (np.zeros((H, W + 1, 4), np.float32), np.zeros((H, W, 3), np.float32), None,
                   np.zeros((H, W, 4), complex)):
        module.compose_style = lambda pixels, backdrop, draw: result
        module.cpu_apply = lambda pixels, definition: result
        for record in (StyleDraw([], definition="\ud800"), EffectDraw(definition="\ud800")):
            with pytest.raises((ValueError, TypeError)):
                C.evaluate_draws([record], W, H)
    # a read-only or other-typed style result becomes a canvas of its own
    frozen = np.ones((H, W, 4), np.float64)
    frozen.flags.writeable = False
    module.compose_style = lambda pixels, backdrop, draw: frozen
    got = C.evaluate_draws([StyleDraw([]), AdjustDraw("HDR_EXPOSURE", (1, 0, 1, 0))], W, H)
    assert got.dtype == np.float32 and (frozen == 1).all()


def test_documents_whose_attributes_raise():
    for call in (lambda: C.base_canvas(RaisingAttributes()), lambda: C.render_document(RaisingAttributes()),
                 lambda: C.blend_stack(GOOD.copy(), RaisingAttributes(), []),
                 lambda: C.composite(document=RaisingAttributes())):
        with pytest.raises(Boom):
            call()
    with pytest.raises(TypeError):
        C.composite(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError):
        C.evaluate_draws([], W)
    with pytest.raises(TypeError):
        C._mask(GOOD, U, V)


# -- in a child interpreter: cases that must not take the process down ------------------


CHILD_IMPORTS = """\
import numpy as np
from quillmere2.cpu import compositor as C
from quillmere2.gpu.draw import AdjustDraw, GroupDraw, LayerDraw, StyleDraw
"""


def run_child(body):
    """Runs `body` in a fresh interpreter after the module's imports; what it printed."""
    return in_child(CHILD_IMPORTS + textwrap.dedent(body), timeout=300)


def test_deep_and_cyclic_lists_in_a_child():
    out = run_child("""
        deep = LayerDraw(np.ones((1, 1, 4), np.float32))
        for _ in range(100000):
            deep = GroupDraw([deep])
        try:
            C.evaluate_draws([deep], 2, 2)
        except RecursionError:
            print("deep refused")
        style = StyleDraw([])
        style.draws.append(style)
        try:
            C.evaluate_draws([style], 2, 2)
        except RecursionError:
            print("cycle refused")
        shallow = LayerDraw(np.ones((1, 1, 4), np.float32))
        for _ in range(50):
            shallow = GroupDraw([shallow])
        print(C.evaluate_draws([shallow], 2, 2)[0, 0, 3])
    """)
    assert out.split("\n")[:3] == ["deep refused", "cycle refused", "1.0"]


def test_outside_functions_that_evaluate_again_in_a_child():
    # The blender evaluates the list it is part of again, without end: the
    # module's own nesting limit ends it, not the stack.
    out = run_child("""
        img = np.ones((2, 2, 4), np.float32)
        calls = []

        def blend_again(*args):
            calls.append(1)
            return C.evaluate_draws([LayerDraw(img)], 2, 2)

        C.composite_over = blend_again
        try:
            C.evaluate_draws([LayerDraw(img)], 2, 2)
        except RecursionError as error:
            print("refused", "100 levels" in str(error))
        print(len(calls))
        # a single level of re-entry still evaluates
        C.composite_over = lambda canvas, *args: C.evaluate_draws([], 2, 2, base=canvas) is not None
        print(C.evaluate_draws([LayerDraw(img)], 2, 2).shape)
    """)
    assert out.split("\n")[:3] == ["refused True", "101", "(2, 2, 4)"]


def test_huge_and_strange_buffers_in_a_child():
    out = run_child("""
        import math
        # a texture of two billion texels seen through zero strides
        huge = np.broadcast_to(np.float32([0.2, 0.4, 0.6, 1.0]), (1 << 15, 1 << 16, 4))
        print(C.evaluate_draws([LayerDraw(huge, rows=((0.5, 0.1, 0.2), (0.3, 0.9, 0.1)))], 8, 8)[0, 0, 3])
        # a motion blur of a huge radius over the largest canvas side in one row
        got = C.evaluate_draws([AdjustDraw("MOTION_BLUR", (1e9, 1.0, 0.0, 0))], 4096, 1,
                               base=np.ones((1, 4096, 4), np.float32))
        print(bool(np.isfinite(got).all()))
        # memory views and byte buffers with a float format
        mv = memoryview(np.ones((2, 2, 4), np.float32))
        print(C._sample(mv, np.float32([0.5]), np.float32([0.5]))[0, 3])
        try:
            C._sample(memoryview(b"abcd").cast("B", (1, 1, 4)), np.float32([0.5]), np.float32([0.5]))
            print("bytes read")
        except ValueError:
            print("bytes refused")
    """)
    assert out.split("\n")[:4] == ["1.0", "True", "1.0", "bytes read"]


def test_functions_that_release_the_gil_from_two_threads_in_a_child():
    # The child allocates with Python's debug allocator, which aborts on any
    # allocation made without the GIL; two threads make a missing GIL crash.
    out = run_child("""
        import threading
        rng = np.random.default_rng(1)
        img = rng.uniform(0, 1, (64, 64, 4)).astype(np.float32)
        u32 = rng.uniform(-0.2, 1.2, (256, 256)).astype(np.float32)
        u64 = u32.astype(np.float64)
        rows = ((0.9, 0.1, 0.05), (-0.1, 1.1, 0.0))
        clipped = LayerDraw(img, clip_tex=img)
        calls = [
            lambda: C._coords(rows, u32, u32[::-1]),
            lambda: C._coords(rows, u64, u64.T),
            lambda: C._sample(img, u32, u32.T),
            lambda: C._mask(img, u64, u64.T, True),
            lambda: C._clip(clipped, u32, u32.T),
            lambda: C._hsv(img[..., :3], (0.25, 0.5, 1.5)),
            lambda: C._blur_axis(img, u32[:64, :64], u32[:64, :64].T, 3.0, (1 / 64, 0)),
            lambda: C.evaluate_draws([LayerDraw(img), AdjustDraw("HSV", hsv=(0.1, 1.0, 1.0))], 64, 64),
        ]
        def parts(result):
            return [np.asarray(part) for part in (result if isinstance(result, tuple) else (result,))]

        want = [parts(call()) for call in calls]
        failures = []

        def run():
            try:
                for _ in range(20):
                    for call, expected in zip(calls, want):
                        if not all(np.array_equal(g, e) for g, e in zip(parts(call()), expected)):
                            failures.append("a different result")
            except Exception as error:
                failures.append(repr(error))

        threads = [threading.Thread(target=run) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(failures or "same")
    """)
    assert out.strip() == "same"
