"""The CPU stroke buffer: stamping against a NumPy rendition of the same steps
(fallback_ref.py, float32, tolerance 2e-5: it rounds the sub-sample offsets in
single precision where the module works them out in double), against the GPU
dab program (tolerance 2e-5, the GPU's exp, sqrt and pow are approximate),
against hand-worked pixels, and merging against a float64 reference
(tolerance 2e-6 relative: the module reads the sRGB powers of float32 bases
from float32 tables, within 4e-7 of the exact curves)."""
import os
import sys
import tracemalloc

import numpy as np
import pytest

from hostile.harness import in_child
from quillmere2.core import selection as qsel
from quillmere2.cpu import color
from quillmere2.paint import brush_fallback as bf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import fallback_ref as ref  # noqa: E402

Buffer = bf.CPUStrokeBuffer
WHITE = (1.0, 1.0, 1.0, 1.0)
COLOR = (0.2, 0.5, 0.9, 0.8)
NAN = float("nan")
INF = float("inf")
FALLOFFS = ("SMOOTH", "SPHERE", "ROOT", "SHARP", "LINEAR", "INVERSE_SQUARE", "CONSTANT", "SOFT")
TOL = 2e-5


def random_dabs(seed, n, width, height, density=1.0, max_radius=12.0):
    rng = np.random.default_rng(seed)
    return [(float(x), float(y), float(r), float(f), density)
            for (x, y), r, f in zip(rng.uniform(-6, max(width, height) + 6, (n, 2)),
                                    rng.uniform(-1, max_radius, n), rng.uniform(0, 1.2, n))]


def stamped(width, height, dabs, color=COLOR, hardness=0.0, falloff="SMOOTH", buildup=False,
            selection=None):
    buf = Buffer(width, height)
    buf.selection = selection
    buf.dabs(dabs, color, hardness, falloff, buildup)
    return buf


def reference(width, height, dabs, color=COLOR, hardness=0.0, falloff="SMOOTH", buildup=False,
              selection=None, pixels=None):
    out = np.zeros((height, width, 4), np.float32) if pixels is None else pixels.copy()
    ref.stamp(out, dabs, color, hardness, falloff, buildup, selection)
    return out


def weight_map(seed, width, height, values=(0.0, 0.25, 0.5, 1.0)):
    return qsel.Selection(np.random.default_rng(seed).choice(values, (height, width)))


# --- module and buffer --------------------------------------------------------

def test_module_names_in_load_order():
    names = [n for n in vars(bf) if not n.startswith("__") or n == "__quillmere_publisher__"]
    assert names == ["__quillmere_publisher__", "math", "np", "to_srgb", "to_linear", "CPUStrokeBuffer"]
    import math
    assert bf.math is math and bf.np is np
    assert bf.to_srgb is color.to_srgb and bf.to_linear is color.to_linear


def test_loading_does_not_import_the_selection_module():
    code = "import quillmere2.paint.brush_fallback; print('quillmere2.core.selection' in sys.modules)"
    assert in_child(code).strip() == "False"


def test_new_buffer():
    buf = Buffer(3, 2)
    assert buf.pixels.shape == (2, 3, 4) and buf.pixels.dtype == np.float32
    assert buf.pixels.flags.c_contiguous and not buf.pixels.any()
    assert buf.selection is None and buf.is_cpu is True and Buffer.is_cpu is True
    assert (buf.width, buf.height) == (3, 2)
    given = Buffer(width=np.int64(5), height=np.uint16(4))
    assert type(given.width) is np.int64 and type(given.height) is np.uint16
    assert given.pixels.shape == (4, 5, 4)


def test_clear_zeroes_the_same_array_and_keeps_the_selection():
    buf = stamped(16, 16, [(8, 8, 5, 1, 1)])
    held = buf.pixels
    sel = qsel.Selection(np.ones((16, 16)))
    buf.selection = sel
    assert held.any()
    assert buf.clear() is None
    assert buf.pixels is held and not held.any() and buf.selection is sel


def test_free_drops_the_pixels_and_is_repeatable():
    buf = Buffer(8, 8)
    buf.selection = "kept"
    assert buf.free() is None
    assert buf.pixels is None and (buf.width, buf.height, buf.selection) == (8, 8, "kept")
    buf.free()
    for call in (buf.clear, lambda: buf.merge(np.zeros((8, 8, 4), np.float32), 1.0, False)):
        with pytest.raises(RuntimeError, match="freed"):
            call()
    # Dabs fail only once they come to write into the buffer.
    buf.dabs([], COLOR, 0.5)
    buf.dabs([(-30, 4, 2, 1, 1), (4, 4, 2, NAN, 1)], COLOR, 0.5)
    with pytest.raises(RuntimeError, match="freed"):
        buf.dabs([(-30, 4, 2, 1, 1), (4, 4, 2, 1, 1)], COLOR, 0.5)


def test_dab_is_a_batch_of_one():
    got = Buffer(24, 24)
    got.dab(11.3, 9.8, 6.0, COLOR, 0.3, 0.7)
    want = stamped(24, 24, [(11.3, 9.8, 6.0, 0.7, 1.0)], COLOR, 0.3, "SMOOTH", False)
    np.testing.assert_array_equal(got.pixels, want.pixels)
    got.dab(cx=3, cy=4, radius=2, color=WHITE, hardness=1, flow=1, falloff="LINEAR", buildup=True,
            density=2)
    want.dabs([(3, 4, 2, 1, 2)], WHITE, 1, "LINEAR", True)
    np.testing.assert_array_equal(got.pixels, want.pixels)


def test_dab_goes_through_the_buffers_own_dabs():
    calls = []

    class Recording(Buffer):
        def dabs(self, dabs, color, hardness, falloff="SMOOTH", buildup=False):
            calls.append((dabs, color, hardness, falloff, buildup))

    Recording(4, 4).dab(1, 2, 3, WHITE, 0.5, 0.25)
    assert calls == [([(1, 2, 3, 0.25, 1.0)], WHITE, 0.5, "SMOOTH", False)]


# --- stamping ---------------------------------------------------------------

@pytest.mark.parametrize("falloff", FALLOFFS + ("smooth", "OTHER"))
@pytest.mark.parametrize("hardness", [0.0, 0.6, 0.999])
def test_profiles_match_the_rendition(falloff, hardness):
    dabs = random_dabs(1, 25, 53, 41)
    got = stamped(53, 41, dabs, hardness=hardness, falloff=falloff)
    want = reference(53, 41, dabs, hardness=hardness, falloff=falloff)
    np.testing.assert_allclose(got.pixels, want, atol=TOL, rtol=0)


@pytest.mark.parametrize("density", [1.0, 2.0, 0.5, 0.0, -1.0])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_deposits_match_the_rendition(buildup, density):
    dabs = random_dabs(2, 40, 47, 39, density=density)
    for falloff, hardness in (("LINEAR", 0.2), ("CONSTANT", 0.0)):
        got = stamped(47, 39, dabs, hardness=hardness, falloff=falloff, buildup=buildup)
        want = reference(47, 39, dabs, hardness=hardness, falloff=falloff, buildup=buildup)
        np.testing.assert_allclose(got.pixels, want, atol=TOL, rtol=0)


def test_large_radius_and_far_centres():
    # Offsets of thousands of pixels carry 5e-4 of single-precision rounding in
    # the rendition (the module works them out in double), which moves the
    # one-pixel ramp of a hard rim by up to 1e-4.
    dabs = [(300.5, -120.0, 400.0, 0.6, 1.0), (-5e3, 20.0, 5e3 + 12.0, 1.0, 1.0),
            (40.0, 30.0, 1e6, 0.3, 1.0), (1e15, 1e15, 3.0, 1.0, 1.0)]
    for falloff, hardness in (("SMOOTH", 0.4), ("CONSTANT", 0.0), ("SOFT", 0.0)):
        got = stamped(61, 45, dabs, hardness=hardness, falloff=falloff, buildup=True)
        want = reference(61, 45, dabs, hardness=hardness, falloff=falloff, buildup=True)
        np.testing.assert_allclose(got.pixels, want, atol=2e-4, rtol=0)
        assert np.isfinite(got.pixels).all()


def test_hard_disc_and_linear_by_hand():
    hard = stamped(16, 16, [(8.5, 8.5, 2.0, 1.0, 1.0)], WHITE, hardness=1.0)
    a = hard.pixels[..., 3]
    assert a[8, 8] == 1.0
    for j, i in ((8, 10), (8, 6), (10, 8), (6, 8)):
        assert a[j, i] == pytest.approx(0.4821, abs=1e-4)
    linear = stamped(16, 16, [(8.5, 8.5, 2.0, 1.0, 1.0)], WHITE, hardness=0.0, falloff="LINEAR")
    assert linear.pixels[8, 8, 3] == pytest.approx(0.8232, abs=1e-4)
    soft_hard = stamped(16, 16, [(8.5, 8.5, 2.0, 1.0, 1.0)], WHITE, hardness=0.999, falloff="SOFT")
    np.testing.assert_array_equal(soft_hard.pixels, hard.pixels)
    above = stamped(16, 16, [(8.5, 8.5, 2.0, 1.0, 1.0)], WHITE, hardness=1.5, falloff="SPHERE")
    np.testing.assert_array_equal(above.pixels, hard.pixels)


def recoloured(buf):
    """Columns and rows whose colour a stamp rewrote (red under-paint turned green)."""
    green = buf.pixels[..., 1] > 0
    return np.flatnonzero(green.any(axis=0)), np.flatnonzero(green.any(axis=1))


def red_buffer(width, height):
    buf = Buffer(width, height)
    buf.pixels[...] = (0.5, 0.0, 0.0, 0.5)
    return buf


def test_rectangle_reaches_one_pixel_beyond_the_tip():
    buf = red_buffer(20, 20)
    buf.dab(10.0, 10.0, 2.0, (0, 1, 0, 1), 0.0, 1.0)
    cols, rows = recoloured(buf)
    np.testing.assert_array_equal(cols, range(7, 13))
    np.testing.assert_array_equal(rows, range(7, 13))
    # Inside the rectangle but beyond the tip: alpha kept, colour rewritten.
    np.testing.assert_array_equal(buf.pixels[7, 7], (0.0, 0.5, 0.0, 0.5))


@pytest.mark.parametrize("record", [(-3.0, 5.0, 2.0, 1.0, 1.0), (30.0, 5.0, 2.0, 1.0, 1.0),
                                    (5.0, -3.0, 2.0, 1.0, 1.0), (5.0, 1e300, 2.0, 1.0, 1.0)])
def test_dab_off_the_buffer_changes_nothing(record):
    buf = red_buffer(20, 20)
    before = buf.pixels.copy()
    buf.dabs([record], (0, 1, 0, 1), 0.5)
    buf.dabs([], (0, 1, 0, 1), 0.5)
    np.testing.assert_array_equal(buf.pixels, before)


@pytest.mark.parametrize("radius", [0.0, -4.0, 0.2, NAN, -INF])
def test_small_or_invalid_radius_stamps_half_a_pixel(radius):
    got = stamped(12, 12, [(6.5, 6.5, radius, 1.0, 1.0)])
    want = stamped(12, 12, [(6.5, 6.5, 0.5, 1.0, 1.0)])
    np.testing.assert_array_equal(got.pixels, want.pixels)
    assert got.pixels[6, 6, 3] > 0


FULL = (8.0, 8.0, 40.0)  # a dab of full coverage over a 16 x 16 buffer


@pytest.mark.parametrize("buildup,alphas", [(False, [0.5, 0.5, 0.5]), (True, [0.5, 0.75, 0.875])])
def test_flow_ceiling_and_buildup(buildup, alphas):
    buf = Buffer(16, 16)
    for want in alphas:
        buf.dab(*FULL, WHITE, 1.0, 0.5, buildup=buildup)
        np.testing.assert_allclose(buf.pixels[..., 3], want, atol=1e-7)


def test_alpha_above_the_ceiling_is_never_lowered():
    buf = Buffer(16, 16)
    buf.dab(*FULL, WHITE, 1.0, 0.9)
    buf.dab(*FULL, WHITE, 1.0, 0.3)
    np.testing.assert_allclose(buf.pixels[..., 3], 0.9, atol=1e-7)


def test_density_exponent():
    buf = Buffer(16, 16)
    # Coverage 0.5 everywhere the rim ramp of a LINEAR tip passes: use a
    # NumPy-checked point instead of building one by hand.
    buf.dab(8.5, 8.5, 4.0, WHITE, 0.0, 1.0, falloff="LINEAR", density=2.0)
    coverage = stamped(16, 16, [(8.5, 8.5, 4.0, 1.0, 1.0)], WHITE, 0.0, "LINEAR").pixels[..., 3]
    np.testing.assert_allclose(buf.pixels[..., 3], 1 - (1 - coverage) ** 2, atol=1e-6)
    half = Buffer(16, 16)
    half.dab(*FULL, (1, 1, 1, 0.5), 1.0, 1.0, density=2.0)  # ceiling 0.5, coverage 1 -> deposit 1
    np.testing.assert_allclose(half.pixels[..., 3], 0.5, atol=1e-7)


@pytest.mark.parametrize("density", [0.0, -0.0, -2.0])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_density_zero_or_below_deposits_nothing_but_recolours(density, buildup):
    buf = red_buffer(16, 16)
    buf.dab(*FULL, (0, 1, 0, 1), 1.0, 1.0, buildup=buildup, density=density)
    np.testing.assert_array_equal(buf.pixels, np.broadcast_to(np.float32([0, 0.5, 0, 0.5]), (16, 16, 4)))


@pytest.mark.parametrize("flow,alpha", [(0.0, 1.0), (1.0, 0.0), (-2.0, 1.0), (1.0, -1.0)])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_zero_ceiling_deposits_nothing(flow, alpha, buildup):
    buf = Buffer(16, 16)
    buf.dab(*FULL, (1, 1, 1, alpha), 0.5, flow, buildup=buildup)
    assert not buf.pixels.any()


@pytest.mark.parametrize("bad", [(8.0, 8.0, 5.0, NAN, 1.0), (8.0, 8.0, 5.0, INF, 1.0),
                                 (8.0, 8.0, 5.0, 1.0, NAN), (8.0, 8.0, 5.0, 1.0, INF),
                                 (8.0, 8.0, 5.0, -INF, -INF)])
def test_record_with_non_finite_flow_or_density_stamps_nothing(bad):
    good = (4.0, 5.0, 3.0, 0.7, 1.0)
    buf = red_buffer(16, 16)
    buf.dabs([bad, good], (0, 1, 0, 1), 0.3)
    want = red_buffer(16, 16)
    want.dabs([good], (0, 1, 0, 1), 0.3)
    np.testing.assert_array_equal(buf.pixels, want.pixels)


def test_later_colour_recolours_only_inside_new_rectangles():
    buf = Buffer(40, 20)
    buf.dab(8, 10, 4, (1, 0, 0, 1), 0.5, 1.0)
    buf.dab(30, 10, 4, (1, 0, 0, 1), 0.5, 1.0)
    first = buf.pixels.copy()
    buf.dab(10, 10, 1, (0, 0, 1, 1), 0.5, 0.0)  # flow 0: colour only
    a = first[..., 3:4]
    inside = np.zeros((20, 40), bool)
    inside[8:12, 8:12] = True
    want = np.concatenate([np.float32([0, 0, 1]) * a[inside], a[inside]], -1)
    np.testing.assert_allclose(buf.pixels[inside], want, atol=1e-7)
    np.testing.assert_array_equal(buf.pixels[~inside], first[~inside])


def test_records_may_be_any_iterables_of_five_numbers():
    records = [(4, 5, 3, 1, 1), [9.5, 4.0, 2.0, 0.5, 2.0], np.array([12.0, 12.0, 5.0, 0.8, 1.0]),
               iter((2.0, 14.0, 3.0, 1.0, 1.0))]
    got = stamped(16, 16, (r for r in records))
    want = reference(16, 16, [(4, 5, 3, 1, 1), (9.5, 4.0, 2.0, 0.5, 2.0), (12.0, 12.0, 5.0, 0.8, 1.0),
                              (2.0, 14.0, 3.0, 1.0, 1.0)])
    np.testing.assert_allclose(got.pixels, want, atol=TOL, rtol=0)
    batch = np.array(random_dabs(3, 10, 16, 16))
    np.testing.assert_array_equal(stamped(16, 16, batch).pixels,
                                  stamped(16, 16, batch.tolist()).pixels)


@pytest.mark.parametrize("bad,error", [
    ((1.0, 2.0, 3.0, 1.0), ValueError), ((1.0, 2.0, 3.0, 1.0, 1.0, 0.0), ValueError),
    ((NAN, 2.0, 3.0, 1.0, 1.0), ValueError), ((1.0, NAN, 3.0, 1.0, 1.0), ValueError),
    ((INF, 2.0, 3.0, 1.0, 1.0), OverflowError), ((1.0, -INF, 3.0, 1.0, 1.0), OverflowError),
    ((1.0, 2.0, INF, 1.0, 1.0), OverflowError), (5, TypeError), ((1.0, "2", 3.0, 1.0, 1.0), TypeError),
    (None, TypeError),
])
def test_a_bad_record_stamps_nothing_of_its_batch(bad, error):
    buf = red_buffer(16, 16)
    before = buf.pixels.copy()
    with pytest.raises(error):
        buf.dabs([(4.0, 4.0, 3.0, 1.0, 1.0), (9.0, 9.0, 3.0, 1.0, 1.0), bad], (0, 1, 0, 1), 0.5)
    np.testing.assert_array_equal(buf.pixels, before)


@pytest.mark.parametrize("color,hardness,error", [
    ((1.0, 1.0, 1.0), 0.5, IndexError), ((1.0, NAN, 1.0, 1.0), 0.5, ValueError),
    ((1.0, 1.0, 1.0, INF), 0.5, ValueError), ((1e39, 1.0, 1.0, 1.0), 0.5, ValueError),
    (WHITE, NAN, ValueError), (WHITE, -INF, ValueError), (None, 0.5, TypeError),
    (("r", "g", "b", "a"), 0.5, TypeError), (WHITE, "hard", TypeError),
])
def test_colour_and_hardness_are_checked(color, hardness, error):
    buf = Buffer(8, 8)
    with pytest.raises(error):
        buf.dabs([(4.0, 4.0, 2.0, 1.0, 1.0)], color, hardness)
    assert not buf.pixels.any()


def test_colour_reads_only_four_entries_of_any_sequence():
    got = stamped(16, 16, [(8, 8, 4, 1, 1)], color=np.array([0.2, 0.5, 0.9, 0.8, 99.0]))
    want = stamped(16, 16, [(8, 8, 4, 1, 1)], color=COLOR)
    np.testing.assert_array_equal(got.pixels, want.pixels)


# --- selection ----------------------------------------------------------------

@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_selection_weights_match_the_rendition(buildup):
    sel = weight_map(4, 40, 30)
    dabs = random_dabs(5, 30, 40, 30)
    start = np.zeros((30, 40, 4), np.float32)
    start[..., 3] = np.random.default_rng(6).choice([0.0, 0.2, 0.7], (30, 40))
    start[..., :3] = np.float32(COLOR[:3]) * start[..., 3:4]
    buf = Buffer(40, 30)
    buf.pixels[...] = start
    buf.selection = sel
    buf.dabs(dabs, COLOR, 0.3, "SPHERE", buildup)
    want = reference(40, 30, dabs, hardness=0.3, falloff="SPHERE", buildup=buildup, selection=sel,
                     pixels=start)
    np.testing.assert_allclose(buf.pixels, want, atol=TOL, rtol=0)


def test_unselected_pixels_keep_earlier_paint():
    buf = Buffer(16, 16)
    buf.dab(*FULL, (1, 0, 0, 1), 1.0, 0.6)
    weights = np.ones((16, 16))
    weights[:, :8] = 0.0
    buf.selection = qsel.Selection(weights)
    buf.dab(*FULL, (0, 1, 0, 1), 1.0, 1.0)
    np.testing.assert_array_equal(buf.pixels[:, :8], np.broadcast_to(np.float32([0.6, 0, 0, 0.6]), (16, 8, 4)))
    np.testing.assert_allclose(buf.pixels[:, 8:], np.broadcast_to([0, 1, 0, 1], (16, 8, 4)), atol=1e-7)


def test_half_weight_caps_the_stored_alpha():
    buf = Buffer(16, 16)
    buf.selection = qsel.Selection(np.full((16, 16), 0.5))
    for _ in range(3):
        buf.dab(*FULL, WHITE, 1.0, 1.0)
        np.testing.assert_allclose(buf.pixels[..., 3], 0.5, atol=1e-7)


def test_sample_cpu_is_asked_once_per_stamped_dab_at_pixel_centres(monkeypatch):
    calls = []

    def sample_cpu(selection, xs, ys):
        calls.append((selection, xs.copy(), ys.copy()))
        return np.ones(xs.shape, np.float64)

    monkeypatch.setattr(qsel, "sample_cpu", sample_cpu)
    buf = Buffer(20, 20)
    buf.selection = marker = object()
    buf.dabs([(10.0, 10.0, 2.0, 1.0, 1.0), (-9.0, 3.0, 2.0, 1.0, 1.0), (1.2, 18.9, 0.3, 1.0, 1.0)], WHITE, 0.5)
    assert len(calls) == 2 and all(c[0] is marker for c in calls)
    _, xs, ys = calls[0]
    assert xs.dtype == ys.dtype == np.float32 and xs.shape == (6, 6)
    np.testing.assert_array_equal(xs[0], np.arange(7, 13) + 0.5)
    np.testing.assert_array_equal(ys[:, 0], np.arange(7, 13) + 0.5)
    assert calls[1][1].shape == (3, 3)  # clipped at the buffer's corner


@pytest.mark.parametrize("answer,error", [
    (lambda xs: np.ones((1, 1)), ValueError), (lambda xs: np.ones(xs.shape[::-1] + (1,)), ValueError),
    (lambda xs: np.ones(xs.size), ValueError), (lambda xs: xs.tolist(), TypeError),
    (lambda xs: np.ones(xs.shape, complex), ValueError), (lambda xs: 1.0, TypeError),
])
def test_sample_cpu_answer_is_checked_before_it_is_read(monkeypatch, answer, error):
    monkeypatch.setattr(qsel, "sample_cpu", lambda s, xs, ys: answer(xs))
    buf = Buffer(16, 16)
    buf.selection = object()
    with pytest.raises(error):
        buf.dab(7.0, 9.0, 3.0, WHITE, 0.5, 1.0)
    assert not buf.pixels.any()


@pytest.mark.parametrize("dtype", ["float32", "float64", "float16", "uint8", "int64", "bool"])
def test_sample_cpu_answer_of_any_real_type(monkeypatch, dtype):
    monkeypatch.setattr(qsel, "sample_cpu", lambda s, xs, ys: np.ones(xs.shape, dtype))
    buf = Buffer(16, 16)
    buf.selection = object()
    buf.dab(*FULL, WHITE, 1.0, 0.5)
    np.testing.assert_allclose(buf.pixels[..., 3], 0.5, atol=1e-7)


def test_out_of_range_weights_are_clamped(monkeypatch):
    pattern = np.array([NAN, -1.0, 2.0, INF])
    monkeypatch.setattr(qsel, "sample_cpu",
                        lambda s, xs, ys: np.broadcast_to(np.resize(pattern, xs.shape[1]), xs.shape))
    buf = Buffer(16, 16)
    buf.selection = object()
    buf.dab(*FULL, WHITE, 1.0, 1.0)
    a = buf.pixels[..., 3]
    np.testing.assert_array_equal(a[:, 0], 0.0)
    np.testing.assert_array_equal(a[:, 1], 0.0)
    np.testing.assert_array_equal(a[:, 2], 1.0)
    np.testing.assert_array_equal(a[:, 3], 1.0)
    assert np.isfinite(buf.pixels).all()


def test_sample_cpu_failure_keeps_the_dabs_before_it(monkeypatch):
    seen = []

    def sample_cpu(selection, xs, ys):
        seen.append(1)
        if len(seen) == 2:
            raise KeyError("selection gone")
        return np.ones(xs.shape, np.float32)

    monkeypatch.setattr(qsel, "sample_cpu", sample_cpu)
    buf = Buffer(16, 16)
    buf.selection = object()
    with pytest.raises(KeyError):
        buf.dabs([(3.0, 3.0, 1.0, 1.0, 1.0), (12.0, 12.0, 1.0, 1.0, 1.0)], WHITE, 1.0)
    assert buf.pixels[3, 3, 3] > 0 and not buf.pixels[10:, 10:].any()


def test_buffer_refuses_a_call_from_inside_its_own_stamping(monkeypatch):
    buf = Buffer(16, 16)

    def sample_cpu(selection, xs, ys):
        buf.clear()
        return np.ones(xs.shape, np.float32)

    monkeypatch.setattr(qsel, "sample_cpu", sample_cpu)
    buf.selection = object()
    with pytest.raises(RuntimeError, match="in use"):
        buf.dab(8.0, 8.0, 3.0, WHITE, 0.5, 1.0)
    buf.selection = None
    buf.dab(8.0, 8.0, 3.0, WHITE, 0.5, 1.0)  # usable again afterwards
    assert buf.pixels.any()


def test_freeing_from_inside_the_stamping_is_safe(monkeypatch):
    buf = Buffer(16, 16)
    held = buf.pixels

    def sample_cpu(selection, xs, ys):
        buf.free()
        return np.ones(xs.shape, np.float32)

    monkeypatch.setattr(qsel, "sample_cpu", sample_cpu)
    buf.selection = object()
    buf.dab(8.0, 8.0, 3.0, WHITE, 0.5, 1.0)
    assert buf.pixels is None and held.any()


# --- against the GPU dab program ------------------------------------------------

@pytest.fixture
def gpu_dab():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gpu"))
    import shader_harness as gh
    from quillmere2.gpu import shaders

    shader = shaders.get_shaders()[1]
    ids = {name: i for i, name in enumerate(FALLOFFS)}

    def run(size, dabs, color, hardness, falloff, buildup, weights=None):
        white = gh.texture(np.ones((1, 1, 4)))
        sel = None
        if weights is not None:
            sel = np.zeros(weights.shape + (4,), np.float32)
            sel[..., 0] = weights
        return gh.run(
            shader, gh.quad_batch(shader), size, size,
            samplers={"prev_tex": gh.texture(np.zeros((size, size, 4))),
                      "selection_tex": white if sel is None else gh.texture(sel)},
            floats={"brush_color": color, "rect": (-1.0, -1.0, 1.0, 1.0), "hardness": hardness,
                    "selection_row0": (1 / size, 0, 0), "selection_row1": (0, 1 / size, 0)},
            ints={"falloff": ids.get(falloff, 0), "buildup": int(buildup), "copy_only": 0,
                  "count": len(dabs), "selection_enabled": int(weights is not None)},
            blocks={"stamps": gh.stamp_block(dabs)})

    return run


@pytest.mark.parametrize("falloff,hardness", [(f, 0.35) for f in FALLOFFS] + [("SMOOTH", 0.999), ("ROOT", 0.0)])
@pytest.mark.parametrize("buildup", [False, True], ids=["ceiling", "buildup"])
def test_same_stroke_as_the_gpu_program(gpu_dab, falloff, hardness, buildup):
    size = 32
    dabs = random_dabs(7, 40, size, size, max_radius=9.0)
    dabs = [d[:4] + (dens,) for d, dens in zip(dabs, [1.0, 2.0, 0.5, 0.0] * 10)]
    buf = stamped(size, size, dabs, COLOR, hardness, falloff, buildup)
    got = gpu_dab(size, dabs, COLOR, hardness, falloff, buildup)
    np.testing.assert_allclose(buf.pixels, got, atol=TOL, rtol=0)


def test_same_selection_weighting_as_the_gpu_program(gpu_dab):
    size = 32
    weights = np.random.default_rng(8).choice([0.0, 0.25, 0.5, 1.0], (size, size))
    dabs = random_dabs(9, 30, size, size, max_radius=9.0)
    buf = stamped(size, size, dabs, COLOR, 0.2, "SMOOTH", True, selection=qsel.Selection(weights))
    got = gpu_dab(size, dabs, COLOR, 0.2, "SMOOTH", True, weights=weights)
    np.testing.assert_allclose(buf.pixels, got, atol=TOL, rtol=0)


# --- merge ----------------------------------------------------------------------

def f64_to_srgb(c):
    c = np.asarray(c, np.float64)
    return np.where(c <= np.float32(0.0031308), c * 12.92,
                    1.055 * np.maximum(c, 0) ** np.float64(np.float32(1 / 2.4)) - 0.055)


def f64_to_linear(c):
    c = np.asarray(c, np.float64)
    return np.where(c <= np.float32(0.04045), c / 12.92,
                    np.maximum((c + 0.055) / 1.055, 0) ** np.float64(np.float32(2.4)))


def merge_reference(pixels, base, opacity, erase, on_mask):
    """The merge in float64 from the stroke's float32 values."""
    st32 = pixels * np.float32(opacity)
    st = st32.astype(np.float64)
    keep = (1 - st32[..., 3:4]).astype(np.float64)  # single precision, as the stroke is
    b = base.astype(np.float64)
    touched = st[..., 3] > 0
    out = b.copy()
    sa, ba = st[..., 3:4], b[..., 3:4]
    if erase:
        out[..., 3] = np.where(touched, b[..., 3] * keep[..., 0], b[..., 3])
        return out
    alpha = sa + ba * keep
    safe = np.where(sa > 0, sa, 1)
    if on_mask:
        rgb = st[..., :3] + b[..., :3] * ba * keep
    else:
        rgb = f64_to_srgb(st[..., :3] / safe) * sa + f64_to_srgb(b[..., :3]) * ba * keep
    rgb = np.where(alpha > 0, rgb / np.where(alpha > 0, alpha, 1), 0)
    if not on_mask:
        rgb = f64_to_linear(rgb)
    merged = np.concatenate([rgb, alpha], -1)
    out[touched] = merged[touched]
    return out


@pytest.fixture
def stroke():
    buf = Buffer(45, 33)
    buf.dabs(random_dabs(10, 25, 45, 33), (0.3, 0.7, 0.05, 0.9), 0.4)
    buf.dabs(random_dabs(11, 5, 45, 33), (1.4, 0.01, -0.02, 0.9), 0.8, "CONSTANT")  # HDR and negative
    return buf


@pytest.fixture
def base():
    rng = np.random.default_rng(12)
    b = rng.uniform(-0.1, 2.5, (33, 45, 4)).astype(np.float32)
    b[..., 3] = rng.choice([0.0, 0.3, 1.0], (33, 45))
    return b


@pytest.mark.parametrize("opacity", [1.0, 0.5, 0.0, -1.0, 1.7])
@pytest.mark.parametrize("erase,on_mask", [(False, False), (False, True), (True, False), (True, True)])
def test_merge_against_the_reference(stroke, base, opacity, erase, on_mask):
    pixels, base_before = stroke.pixels.copy(), base.copy()
    got = stroke.merge(base, opacity, erase, on_mask)
    want = merge_reference(stroke.pixels, base, opacity, erase, on_mask)
    assert got.dtype == np.float32 and got.shape == base.shape and got is not base
    np.testing.assert_allclose(got, want, rtol=2e-6, atol=2e-7)
    # Inputs untouched; pixels the stroke does not reach are the base's own bytes.
    np.testing.assert_array_equal(stroke.pixels, pixels)
    np.testing.assert_array_equal(base, base_before)
    untouched = ~(stroke.pixels[..., 3] * np.float32(opacity) > 0)
    assert untouched.any()
    assert got[untouched].tobytes() == base[untouched].tobytes()
    np.testing.assert_array_equal(stroke.merge(base, opacity, erase, on_mask), got)


def test_merge_matches_the_numpy_rendition(stroke, base):
    for erase, on_mask in ((False, False), (False, True), (True, False)):
        got = stroke.merge(base, 0.8, erase, on_mask)
        want = ref.merge(stroke.pixels, base, 0.8, erase, on_mask)
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_merge_of_float64_and_strided_bases(stroke, base):
    wide = base.astype(np.float64)
    got = stroke.merge(wide, 0.7, False)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, merge_reference(stroke.pixels, wide, 0.7, False, False), rtol=1e-12,
                               atol=1e-14)
    flipped = np.ascontiguousarray(base[::-1])[::-1]  # negative row stride
    channels_last = np.asfortranarray(base)
    for view in (flipped, channels_last):
        np.testing.assert_array_equal(stroke.merge(view, 0.7, False, False), stroke.merge(base, 0.7, False))
    unaligned = np.frombuffer(b"\0" + base.tobytes(), np.float32, offset=1).reshape(base.shape)
    np.testing.assert_array_equal(stroke.merge(unaligned, 0.7, False), stroke.merge(base, 0.7, False))


def test_merge_examples():
    buf = Buffer(2, 1)
    buf.pixels[0, 0] = (0.5, 0.5, 0.5, 0.5)
    base = np.array([[[0, 0, 0, 1], [0.3, 0.2, 0.1, 0.0]]], np.float32)
    np.testing.assert_allclose(buf.merge(base, 1.0, False, True)[0, 0], (0.5, 0.5, 0.5, 1.0), atol=1e-7)
    # colour under zero alpha survives where the stroke does not reach
    assert buf.merge(base, 1.0, False)[0, 1].tolist() == base[0, 1].tolist()
    buf.pixels[0, 1] = (0.2 * 0.4, 0.6 * 0.4, 0.9 * 0.4, 0.4)
    over_clear = buf.merge(base, 1.0, False)[0, 1]
    np.testing.assert_allclose(over_clear, (0.2, 0.6, 0.9, 0.4), rtol=1e-6)
    tiny = Buffer(1, 1)
    tiny.pixels[0, 0] = (0.5e-7, 0.5e-7, 0.5e-7, 1e-7)
    out = tiny.merge(np.zeros((1, 1, 4), np.float32), 1.0, False)
    np.testing.assert_allclose(out[0, 0, :3], 0.5, rtol=1e-5)


@pytest.mark.parametrize("colour", [(0.25, 0.5, 1.5), (-0.02, 0.0, 3e38), (NAN, 0.5, 0.2), (0.3, INF, -INF)])
def test_merge_where_nothing_shows_under_the_stroke(colour):
    """Over a clear base and under an opaque stroke at full opacity the mix is
    the stroke's colour; a base colour that is not finite still makes NaN
    there (0 times its encoding), as in the reference."""
    buf = Buffer(4, 1)
    buf.pixels[0] = [(0.1, 0.3, 0.45, 0.5), (0.3, 0.01, 1.4, 1.0), (-0.02, 0.2, 5.0, 1.0), (0.1, 0.2, 0.3, 0.5)]
    base = np.array([[colour + (0.0,), colour + (0.6,), colour + (1.0,), colour + (0.6,)]], np.float32)
    wide = base.astype(np.float64)
    with np.errstate(invalid="ignore", over="ignore"):  # the reference's own inf times 0
        want, want_wide = (merge_reference(buf.pixels, b, 1.0, False, False) for b in (base, wide))
    np.testing.assert_allclose(buf.merge(base, 1.0, False), want, rtol=2e-6, atol=2e-7)
    np.testing.assert_allclose(buf.merge(wide, 1.0, False), want_wide, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("opacity,alpha", [(1.0, 0.0), (0.5, 0.5)])
def test_erase(opacity, alpha):
    buf = Buffer(4, 4)
    buf.pixels[..., 3] = 1.0
    base = np.full((4, 4, 4), 0.8, np.float32)
    out = buf.merge(base, opacity, True)
    np.testing.assert_allclose(out[..., 3], alpha * 0.8, atol=1e-7)
    np.testing.assert_array_equal(out[..., :3], base[..., :3])
    empty = Buffer(4, 4)
    assert empty.merge(base, 1.0, True).tobytes() == base.tobytes()
    assert empty.merge(base, 1.0, False).tobytes() == base.tobytes()


def test_stamping_goes_on_after_a_merge(stroke, base):
    first = stroke.merge(base, 1.0, False)
    stroke.dab(20, 15, 6, (0.3, 0.7, 0.05, 0.9), 0.4, 1.0)
    assert not np.array_equal(stroke.merge(base, 1.0, False), first)


@pytest.mark.parametrize("bad,error", [
    (np.zeros((33, 44, 4), np.float32), ValueError), (np.zeros((33, 45, 3), np.float32), ValueError),
    (np.zeros((33, 45), np.float32), ValueError), (np.zeros((33, 45, 4), np.float16), ValueError),
    (np.zeros((33, 45, 4), np.uint8), ValueError), (np.zeros((33, 45, 4), ">f4"), ValueError),
    ([[0.0] * 4] * 5, TypeError), (None, TypeError),
])
def test_merge_refuses_other_bases(stroke, bad, error):
    with pytest.raises(error):
        stroke.merge(bad, 1.0, False)


@pytest.mark.parametrize("opacity,error", [(NAN, ValueError), (INF, ValueError), (1e39, ValueError),
                                           ("1", TypeError), (None, TypeError)])
def test_merge_refuses_bad_opacity(stroke, base, opacity, error):
    with pytest.raises(error):
        stroke.merge(base, opacity, False)


def test_merge_memory_is_the_result_alone():
    buf = Buffer(1024, 1024)
    buf.dab(300, 400, 100, (0.3, 0.7, 0.05, 0.9), 0.4, 1.0)
    base = np.random.default_rng(13).random((1024, 1024, 4), np.float32)
    for erase, on_mask in ((False, False), (False, True), (True, False)):
        tracemalloc.start()
        try:
            out = buf.merge(base, 1.0, erase, on_mask)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < out.nbytes + (1 << 16)
