"""The CPU compositor against the NumPy rendition of the same steps
(tests/cpu/compositor_ref.py), in one run, with the same outside functions
(the array blender, the LUT, edge and Gaussian kernel functions, the style
renderer) on both sides:

- `evaluate_draws` on a 4096 x 4096 canvas: 8 layers (mixed blend modes,
  masks, rotated and scaled placements, one clipped layer, a vector layer)
  with one HSV and one Gaussian blur adjustment;
- each kernel alone (2048 x 2048 unless given): `_sample` through rotated
  rows, `_hsv`, `_blur_axis` with Gaussian radius 8 and box radius 50, the
  table mode, and the style cross-fade (`compose_style` with a renderer that
  answers at once, and the effect step's fade).

The blurs (alone and inside `evaluate_draws`) are timed against SciPy, as a
NumPy programmer would write them: the colour made display-encoded and
premultiplied once per pixel, `scipy.ndimage.correlate1d` with the same
taps (Gaussian, edges clamped) or `scipy.ndimage.uniform_filter1d` (box,
zeros beyond the edge), then divided and decoded once per pixel.

Then the compositor and the two blurs run at 1, 2, 4, 8 and all threads
(child processes with QM_THREADS, one at a time, after the comparisons above
have let go of their arrays), each time printed beside the one-thread time.
The compositor runs there on a canvas of at most 2048 x 2048 (THREAD_SIDE),
so that a child's arrays and the NumPy blender's temporaries stay well within
memory on a machine that other jobs share.

Both sides must give the same pixels within 1e-4. The time spent inside the
outside functions is measured on both sides and reported as a share; the
ratio of the rest (each side's own work) is reported beside the total.
Reports the best of several runs.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_compositor.py [canvas side] [kernel side]
"""
import gc
import os
import subprocess
import sys
import time

import numpy as np
from scipy import ndimage

from _common import Spent, tests_path  # first: it puts the build and the host stand-in on sys.path

tests_path("cpu")

import compositor_ref as ref  # noqa: E402
import quillmere2.cpu.blend as blend  # noqa: E402
import quillmere2.gpu.filters as filters  # noqa: E402
from quillmere2.cpu import compositor as C  # noqa: E402
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, LayerDraw, StyleDraw  # noqa: E402

RUNS = 3
TOLERANCE = 1e-4
THREAD_SIDE = 2048
ROTATED = ((0.8, -0.6, 0.4, 0.0), (0.6, 0.8, -0.3, 0.0))
SCALED = ((1.6, 0.0, -0.3, 0.0), (0.0, 1.3, -0.15, 0.0))


def install(outside, styled=None):
    """Wraps every outside function that either side calls (where each side
    looks it up); with `styled`, the style renderer answers it at once.
    Returns the undo."""
    import quillmere2.core.effects as effects

    over, encoded = outside.wrap(blend.composite_over), outside.wrap(blend._composite_over_encoded)
    patches = [(ref, "_blur_axis", scipy_blur_axis), (C, "composite_over", over), (ref, "composite_over", over), (blend, "composite_over", over),
               (blend, "_composite_over_encoded", encoded), (ref, "_composite_over_encoded", encoded),
               (filters, "gaussian_kernel", outside.wrap(filters.gaussian_kernel))]
    if styled is not None:
        patches.append((effects, "cpu_apply", outside.wrap(lambda pixels, *rest: styled)))
    saved = [(owner, name, getattr(owner, name)) for owner, name, _ in patches]
    for owner, name, value in patches:
        setattr(owner, name, value)

    def undo():
        for owner, name, value in saved:
            setattr(owner, name, value)
    return undo


def premultiplied(source):
    """Display-encoded premultiplied copy, and the colour plane to reuse."""
    pre = source.copy()
    pre[..., :3] = ref.to_srgb(source[..., :3]) * source[..., 3:4]
    return pre


def straight(acc):
    """Linear straight colour from premultiplied sums, in place."""
    colour = np.zeros_like(acc[..., :3])
    np.divide(acc[..., :3], acc[..., 3:4], out=colour, where=acc[..., 3:4] > 1e-8)
    acc[..., :3] = ref.to_linear(colour)
    return acc


def scipy_blur_axis(source, u, v, radius, direction, gaussian=True, rendition=ref._blur_axis):
    """`_blur_axis` through SciPy where the coordinates are the pixel centres
    and the direction one pixel along an axis; the rendition elsewhere."""
    h, w = source.shape[:2]
    cu, cv = ref.canvas_uv(w, h)
    along = {(1.0 / w, 0.0): 1, (0.0, 1.0 / h): 0}.get(tuple(float(d) for d in direction))
    if along is None or not (np.array_equal(u, cu) and np.array_equal(v, cv)) or not radius >= 0.001:
        return rendition(source, u, v, radius, direction, gaussian)
    pre = premultiplied(source)
    if gaussian:
        taps = np.asarray(filters.gaussian_kernel(radius), np.float64)
        out = ndimage.correlate1d(pre, taps, axis=along, mode="nearest")
    else:
        size = 2 * radius + 1
        if size != int(size):
            return rendition(source, u, v, radius, direction, gaussian)
        out = ndimage.uniform_filter1d(pre, int(size), axis=along, mode="constant")
    return straight(out)


def best_of(candidates):
    """Best (total, outside) seconds of each (name, fn) over RUNS rounds; the
    candidates take turns within a round."""
    results = {}
    times = {name: [] for name, _ in candidates}
    for _ in range(RUNS):
        for name, fn in candidates:
            outside = Spent()
            undo = install(outside, getattr(fn, "styled", None))
            gc.collect()
            try:
                start = time.perf_counter()
                result = fn()
                times[name].append((time.perf_counter() - start, outside.seconds))
            finally:
                undo()
            results[name] = result
            del result
    return {name: min(values) for name, values in times.items()}, results


def report(title, candidates):
    timing, results = best_of(candidates)
    (mod_name, _), (ref_name, _) = candidates
    module, rendition = results[mod_name], results[ref_name]
    if isinstance(module, tuple):
        module, rendition = module[0], rendition[0]
    diff = float(np.nanmax(np.abs(np.asarray(module, np.float64) - np.asarray(rendition, np.float64))))
    (mt, mo), (rt, ro) = timing[mod_name], timing[ref_name]
    own = (rt - ro) / (mt - mo) if mt - mo > 0 else float("inf")
    print("%-34s module %7.3f s (outside %4.0f%%)  %s %8.3f s (outside %4.0f%%)  ratio %5.1fx  own work %5.1fx"
          "  max diff %.1e" % (title, mt, 100 * mo / mt, ref_name, rt, 100 * ro / rt, rt / mt, own, diff))
    if not diff <= TOLERANCE:
        sys.exit("%s: the module and the NumPy rendition differ by %g" % (title, diff))


def pixels(seed, h, w, lo=0.0, hi=1.0):
    rng = np.random.default_rng(seed)
    px = rng.uniform(lo, hi, (h, w, 4)).astype(np.float32)
    px[..., 3] = rng.uniform(0.2, 1.0, (h, w)).astype(np.float32)
    return px


def whole_list(n):
    big, half = pixels(1, n, n), pixels(2, n // 2, n // 2)
    mask, clip_base = pixels(3, n // 2, n // 2), pixels(4, n // 3, n // 2)
    return [
        LayerDraw(big),
        LayerDraw(half, rows=ROTATED, blend_mode="MULTIPLY", mask_tex=mask),
        LayerDraw(clip_base, rows=SCALED, blend_mode="SCREEN", opacity=0.8),
        LayerDraw(half, rows=ROTATED, blend_mode="OVERLAY", clip_tex=clip_base, clip_rows=SCALED,
                  clip_opacity=0.8),
        AdjustDraw("HSV", hsv=(0.1, 1.2, 0.9), mask_tex=mask, invert_mask=True),
        LayerDraw(half, rows=SCALED, blend_mode="SOFT_LIGHT", is_vector=True, opacity=0.7),
        LayerDraw(mask, rows=ROTATED, blend_mode="ADD", mask_tex=half, opacity=0.5),
        AdjustDraw("GAUSSIAN_BLUR", (3.0, 0, 0, 0), opacity=0.6),
        LayerDraw(big, rows=SCALED, blend_mode="DARKEN", mask_tex=mask, invert_mask=True),
        LayerDraw(half, blend_mode="DIFFERENCE", opacity=0.4),
    ]


def main(n, k):
    print("canvas %d x %d, kernels %d x %d, best of %d" % (n, n, k, k, RUNS))

    draws = whole_list(n)
    report("evaluate_draws, 8 layers + 2 adj.", [
        ("module", lambda: C.evaluate_draws(draws, n, n)),
        ("numpy", lambda: ref.evaluate_draws(draws, n, n))])
    del draws
    gc.collect()

    tex = pixels(5, k // 2, k // 2)
    u, v = ref.canvas_uv(k, k)
    x, y, _ = ref._coords(ROTATED, u, v)
    report("_sample through rotated rows", [
        ("module", lambda: C._sample(tex, x, y)), ("numpy", lambda: ref._sample(tex, x, y))])

    colour = np.clip(pixels(6, k, k)[..., :3], 0, 1)
    shift = (0.37, 1.3, 0.8)
    report("_hsv", [("module", lambda: C._hsv(colour, shift)), ("numpy", lambda: ref._hsv(colour, shift))])

    source = pixels(7, k, k)
    for axis, direction in (("across", (1.0 / k, 0.0)), ("down", (0.0, 1.0 / k))):
        report("_blur_axis Gaussian r 8 %s" % axis, [
            ("module", lambda: C._blur_axis(source, u, v, 8.0, direction)),
            ("correlate1d", lambda: scipy_blur_axis(source, u, v, 8.0, direction))])
        report("_blur_axis box r 50 %s" % axis, [
            ("module", lambda: C._blur_axis(source, u, v, 50.0, direction, False)),
            ("uniform_filter1d", lambda: scipy_blur_axis(source, u, v, 50.0, direction, False))])

    lut = np.stack([np.linspace(0, 1, 256) ** 0.5, np.linspace(1, 0, 256), np.linspace(0, 1, 256) ** 2],
                   axis=1).astype(np.float32)
    canvas = pixels(8, k, k, -0.2, 1.2)
    table = [AdjustDraw("CURVES", lut_tex=lut, opacity=0.8)]
    report("table mode", [
        ("module", lambda: C.evaluate_draws(table, k, k, base=canvas)),
        ("numpy", lambda: ref.evaluate_draws(table, k, k, base=canvas))])

    styled = pixels(9, k, k)
    mask = pixels(10, k // 2, k // 2)
    effect = [EffectDraw(definition="[]", opacity=0.7, mask_tex=mask)]

    def module_effect():
        return C.evaluate_draws(effect, k, k, base=canvas)

    def numpy_effect():
        return ref.evaluate_draws(effect, k, k, base=canvas)

    module_effect.styled = numpy_effect.styled = styled
    report("effect step cross-fade", [("module", module_effect), ("numpy", numpy_effect)])

    import quillmere2.core.effects as effects

    draw = StyleDraw([], definition="[]", effect_opacity=0.7, effect_mask_tex=mask, mask_tex=mask, opacity=0.9)
    layer = pixels(11, k, k)

    def module_style():
        return effects.compose_style(layer, canvas, draw)

    def numpy_style():
        return ref.compose_style(layer, canvas, draw, effects.cpu_apply)

    module_style.styled = numpy_style.styled = styled
    report("compose_style cross-fade", [("module", module_style), ("numpy", numpy_style)])


def own_seconds(fn):
    """Best time of fn() less the time spent in outside functions."""
    best = float("inf")
    for _ in range(RUNS):
        outside = Spent()
        undo = install(outside)
        gc.collect()
        try:
            start = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - start - outside.seconds)
        finally:
            undo()
    return best


def child(n, k):
    """One line of times (seconds) at this process's QM_THREADS."""
    draws = whole_list(n)
    times = [own_seconds(lambda: C.evaluate_draws(draws, n, n))]
    del draws
    gc.collect()
    source = pixels(7, k, k)
    u, v = ref.canvas_uv(k, k)
    times += [own_seconds(lambda: C._blur_axis(source, u, v, 8.0, (1.0 / k, 0.0))),
              own_seconds(lambda: C._blur_axis(source, u, v, 50.0, (1.0 / k, 0.0), False))]
    print(" ".join("%.6f" % t for t in times))


def threads(n, k):
    counts = [1, 2, 4, 8, os.cpu_count()]
    names = ["evaluate_draws own work", "_blur_axis Gaussian r 8", "_blur_axis box r 50"]
    n = min(n, THREAD_SIDE)
    print("threads: canvas %d x %d, blurs %d x %d" % (n, n, k, k))
    rows = {}
    for count in counts:
        env = dict(os.environ, QM_THREADS=str(count))
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(n), str(k)], env=env,
                             check=True, capture_output=True, text=True).stdout
        rows[count] = [float(t) for t in out.split()]
    print("threads (QM_THREADS)   " + "".join("%14d" % c for c in counts))
    for i, name in enumerate(names):
        one = rows[1][i]
        print("%-22s " % name + "".join("%8.3f s %3.1fx" % (rows[c][i], one / rows[c][i]) for c in counts))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(int(sys.argv[2]), int(sys.argv[3]))
    else:
        side = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
        kernel_side = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
        main(side, kernel_side)
        gc.collect()
        threads(side, kernel_side)
