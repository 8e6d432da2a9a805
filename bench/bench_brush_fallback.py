"""The CPU stroke buffer against NumPy renditions of the same steps, in one
run, checking that both give the same pixels:

- stamping, dab by dab: the sub-sample offsets of each dab's rectangle as one
  row and one column of float32 (the squares broadcast into the rectangle),
  the tip of tests/paint/fallback_ref.py, and the deposit written in place
  (the power left out at density 1);
- merging, over the stroke's box only (the caller of a stroke knows where it
  painted): the layer copied, and the box merged by the whole-array merge of
  fallback_ref.py, through the colour module's to_srgb and to_linear.

Stamping: batches of 1 000 dabs spread at random over a 4096 x 4096 buffer,
at radius 4, 16, 64 and 256, with the smooth falloff (hardness 0) and the hard
disc, build-up off and on, and once at radius 64 under an array selection.
The module stamps the whole batch; the rendition, which takes up to seconds a
dab at the largest radius, stamps the first dabs of the same batch (all 1 000
up to radius 16, fewer above), and the ratio compares dabs per second. Both
stamp the same leading dabs into fresh buffers for the check.

Merge: a 512 x 512 stroke and a full-layer stroke into a 4096 x 4096 layer,
time against the rendition and against one copy of the layer, and the peak
memory the merge allocates against one copy of the layer.

Last, the full-layer merge and batches of dabs at radius 64 and 256 at 1, 2,
4, 8 and all threads (child processes).

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_brush_fallback.py
"""
import tracemalloc

import numpy as np

import os
import sys

from _common import best, print_thread_times, thread_case, thread_times, tests_path  # first: it puts the build and the host stand-in on sys.path

tests_path("paint")

import fallback_ref as ref  # noqa: E402
from quillmere2.core.selection import Selection  # noqa: E402
from quillmere2.paint.brush_fallback import CPUStrokeBuffer  # noqa: E402

SIZE = 4096
BATCH = 1000
COLOR = (0.3, 0.55, 0.8, 0.9)
STAMP_TOL = 2e-4  # single-precision offsets of thousands of pixels in the rendition
RENDITION_DABS = {4: 1000, 16: 1000, 64: 300, 256: 40}
OFFSETS = (-0.25, 0.25)


def numpy_stamp(pixels, dabs, color, hardness, falloff="SMOOTH", buildup=False):
    """Stamps `dabs` into `pixels` in place, without a selection (the
    selection case takes fallback_ref.stamp)."""
    rgb = np.asarray(color[:3], np.float32)
    for cx, cy, radius, flow, density, (x0, y0, x1, y1) in ref.stamped(pixels, dabs):
        xs = np.arange(x0, x1) + 0.5 - cx
        ys = np.arange(y0, y1) + 0.5 - cy
        coverage = np.zeros((y1 - y0, x1 - x0), np.float32)
        for dy in OFFSETS:
            uy2 = np.square(((ys + dy) / radius).astype(np.float32))[:, None]
            for dx in OFFSETS:
                ux2 = np.square(((xs + dx) / radius).astype(np.float32))
                coverage += np.float32(0.25) * ref.tip(np.sqrt(uy2 + ux2), radius, hardness, falloff)
        part = pixels[y0:y1, x0:x1]
        a = part[..., 3]
        ceiling = np.float32(min(max(flow * color[3], 0.0), 1.0))
        if density > 0:
            base = np.maximum(0, 1 - coverage * ceiling if buildup else 1 - coverage)
            deposit = 1 - (base if density == 1 else base ** np.float32(density))
            a += deposit * ((1 - a) if buildup else np.maximum(0, ceiling - a))
        np.multiply(rgb, a[..., None], out=part[..., :3])


def numpy_merge(pixels, base, box, opacity, erase):
    """The layer copied, the stroke's box (x0, y0, x1, y1) merged into it."""
    x0, y0, x1, y1 = box
    out = base.copy()
    out[y0:y1, x0:x1] = ref.merge(pixels[y0:y1, x0:x1], base[y0:y1, x0:x1], opacity, erase)
    return out


def batch(radius, seed):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, SIZE, (BATCH, 2))
    flow = rng.uniform(0.3, 1.0, BATCH)
    return [(float(x), float(y), float(radius), float(f), 1.0) for (x, y), f in zip(xy, flow)]


def stamping(radius, falloff, hardness, buildup, selection=None, seed=0):
    dabs = batch(radius, seed)
    lead = dabs[:RENDITION_DABS[radius]]
    # Same leading dabs on both sides, into fresh buffers, for the check.
    module = CPUStrokeBuffer(SIZE, SIZE)
    module.selection = selection
    rendition = np.zeros((SIZE, SIZE, 4), np.float32)
    if selection is None:
        t_rendition = best(lambda: numpy_stamp(rendition, lead, COLOR, hardness, falloff, buildup), 1)[0]
    else:
        t_rendition = best(lambda: ref.stamp(rendition, lead, COLOR, hardness, falloff, buildup, selection), 1)[0]
    module.dabs(lead, COLOR, hardness, falloff, buildup)
    error = float(np.abs(module.pixels - rendition).max())
    assert error <= STAMP_TOL, error
    del rendition
    module.clear()
    t_module = best(lambda: module.dabs(dabs, COLOR, hardness, falloff, buildup), 1)[0]
    module.free()
    rate_module = len(dabs) / t_module
    rate_rendition = len(lead) / t_rendition
    return rate_module, rate_rendition, error


def stroke_buffer(box):
    """A stroke as stamping leaves it over the box (x0, y0, x1, y1): one colour
    premultiplied by alphas from 0.05 to 1."""
    buf = CPUStrokeBuffer(SIZE, SIZE)
    x0, y0, x1, y1 = box
    a = np.random.default_rng(5).uniform(0.05, 1.0, (y1 - y0, x1 - x0)).astype(np.float32)
    buf.pixels[y0:y1, x0:x1, 3] = a
    buf.pixels[y0:y1, x0:x1, :3] = np.float32(COLOR[:3]) * a[..., None]
    return buf


def peak_of(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def merging(name, box, base, runs=3):
    buf = stroke_buffer(box)
    t_copy = best(base.copy, runs)[0]
    got = buf.merge(base, 0.85, False)
    small = (box[2] - box[0]) * (box[3] - box[1]) < base.shape[0] * base.shape[1] // 4
    t_rendition = best(lambda: numpy_merge(buf.pixels, base, box, 0.85, False), runs if small else 1)[0]
    want = numpy_merge(buf.pixels, base, box, 0.85, False)
    error = float(np.abs(got - want).max())
    assert np.allclose(got, want, rtol=1e-5, atol=1e-6), error
    del got, want
    t_module = best(lambda: buf.merge(base, 0.85, False), runs)[0]
    peak_module = peak_of(lambda: buf.merge(base, 0.85, False))
    peak_rendition = peak_of(lambda: numpy_merge(buf.pixels, base, box, 0.85, False))
    layer = base.nbytes
    print("merge %-22s module %7.1f ms  rendition %8.1f ms  ratio %6.1fx  | %4.2f copies of the layer "
          "in time (copy %.1f ms) | peak memory %4.2f layers (rendition %4.2f)  max diff %.1e"
          % (name, t_module * 1e3, t_rendition * 1e3, t_rendition / t_module, t_module / t_copy,
             t_copy * 1e3, peak_module / layer, peak_rendition / layer, error))
    buf.free()


def thread_timing(case):
    """Seconds of one case, for `thread_times`: a full-layer merge, or a
    batch of dabs at radius 64 or 256 (smooth falloff)."""
    if case == "merge":
        base = np.random.default_rng(7).random((SIZE, SIZE, 4), np.float32)
        buf = stroke_buffer((0, 0, SIZE, SIZE))
        return best(lambda: buf.merge(base, 0.85, False), 3)[0]
    radius = int(case[len("dabs"):])
    dabs = batch(radius, 0)
    buf = CPUStrokeBuffer(SIZE, SIZE)
    return best(lambda: buf.dabs(dabs, COLOR, 0.0, "SMOOTH", False), 3, setup=buf.clear)[0]


def main():
    case = thread_case()
    if case is not None:
        print(thread_timing(case))
        return
    print("stamping %d dabs a batch on a %d x %d buffer" % (BATCH, SIZE, SIZE))
    cases = [(r, f, h, b) for r in (4, 16, 64, 256) for f, h in (("SMOOTH", 0.0), ("CONSTANT", 1.0))
             for b in (False, True)]
    for radius, falloff, hardness, buildup in cases:
        rate, rate_ref, error = stamping(radius, falloff, hardness, buildup)
        print("dabs r=%-3d %-8s buildup=%-5s module %9.0f dabs/s  rendition %7.1f dabs/s  ratio %6.1fx  "
              "max diff %.1e" % (radius, falloff, buildup, rate, rate_ref, rate / rate_ref, error))
    weights = np.random.default_rng(9).uniform(0.0, 1.0, (SIZE, SIZE)).astype(np.float32)
    weights[weights < 0.2] = 0.0
    rate, rate_ref, error = stamping(64, "SMOOTH", 0.0, False, Selection(weights))
    print("dabs r=64  SMOOTH   selection    module %9.0f dabs/s  rendition %7.1f dabs/s  ratio %6.1fx  "
          "max diff %.1e" % (rate, rate_ref, rate / rate_ref, error))

    base = np.random.default_rng(7).random((SIZE, SIZE, 4), np.float32)
    merging("512 x 512 stroke", (1800, 2000, 2312, 2512), base)
    merging("full-layer stroke", (0, 0, SIZE, SIZE), base)
    del base

    script = os.path.abspath(sys.argv[0])
    print_thread_times("merge, full layer", thread_times(script, "merge"))
    for radius in (64, 256):
        print_thread_times("dabs r=%d SMOOTH, %d dabs" % (radius, BATCH), thread_times(script, "dabs%d" % radius))


if __name__ == "__main__":
    main()
