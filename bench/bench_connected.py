"""connected_only on 4096 x 4096 masks against scipy.ndimage.label plus the
same seed filter and rim in NumPy, in one run.

Shapes: random soft blobs (about 50 000 regions), one region over 90 % of
the mask (pinholes elsewhere), and one-pixel vertical stripes; 1 000 seeds
each, spread uniformly over the mask.

Timed paths, the best of several rounds taken in turns:
- module, whole call: `connected_only` on a mask surface of the stand-in GPU,
  with its readback and its upload of the result;
- module, CPU only: the same call with a surface whose `read` hands over the
  array and a `Surface` that keeps it (no GPU transfer);
- SciPy: `label` of the eligible pixels, the labels under the seeds, the kept
  pixels, the four-way rim and `where`, on the same array;
- SciPy with the transfers: SciPy plus the readback and upload that the
  module's whole call makes, so both sides move the same data.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_connected.py
"""
import sys
import types

import numpy as np
from scipy import ndimage

from _common import best_of  # first: it puts the build and the host stand-in on sys.path

from quillmere2.core import connected  # noqa: E402
from quillmere2.gpu import marquee_field as mf  # noqa: E402

SIZE = 4096
SEEDS = 1000
RUNS = 5


def blobs(rng):
    noise = ndimage.gaussian_filter(rng.standard_normal((SIZE, SIZE)).astype(np.float32), 2.0)
    noise /= noise.std()
    return np.clip(0.5 + (noise - 0.35) * 0.5, 0.0, 1.0)


def one_region(rng):
    values = np.ones((SIZE, SIZE), np.float32)
    values[rng.uniform(0, 1, (SIZE, SIZE)) < 0.1] = 0.25
    return values


def stripes(rng):
    values = np.zeros((SIZE, SIZE), np.float32)
    values[:, ::2] = 1.0
    return values


def half(values):
    return values.astype(np.float16).astype(np.float32)


def scipy_filter(values, samples):
    h, w = values.shape
    labels, count = ndimage.label(values >= 0.5)
    xs = np.array([min(max(int(u * w), 0), w - 1) for _, (u, v), sign in samples if sign > 0])
    ys = np.array([min(max(int(v * h), 0), h - 1) for _, (u, v), sign in samples if sign > 0])
    keep = np.zeros(count + 1, bool)
    keep[labels[ys, xs]] = True
    keep[0] = False
    kept = keep[labels]
    fringe = kept.copy()
    fringe[1:] |= kept[:-1]
    fringe[:-1] |= kept[1:]
    fringe[:, 1:] |= kept[:, :-1]
    fringe[:, :-1] |= kept[:, 1:]
    return np.where(fringe, values, 0).astype(np.float32)


class CpuOnly:
    """The module's call without the GPU: `read` hands over the array and
    the result's `Surface` keeps its pixels."""

    def __init__(self):
        self.module = types.ModuleType("quillmere2.gpu.marquee_field")
        self.module.Surface = lambda width, height, pixels: pixels

    def __enter__(self):
        self.saved = sys.modules["quillmere2.gpu.marquee_field"]
        sys.modules["quillmere2.gpu.marquee_field"] = self.module

    def __exit__(self, *exc):
        sys.modules["quillmere2.gpu.marquee_field"] = self.saved


def main():
    rng = np.random.default_rng(7)
    samples = [(None, (u, v), 1) for u, v in rng.uniform(0, 1, (SEEDS, 2))]
    print("connected_only, %d x %d, %d seeds, best of %d" % (SIZE, SIZE, SEEDS, RUNS))
    print("%-12s %9s %8s %8s %8s %8s %8s %11s %9s" % ("shape", "regions", "whole", "cpu", "scipy", "scipy+io",
                                                       "cpu/sp", "whole/sp+io", "whole/sp"))
    for name, make in (("blobs", blobs), ("one region", one_region), ("stripes", stripes)):
        values = half(make(rng))
        regions = ndimage.label(values >= 0.5)[1]
        surface = mf.Surface(SIZE, SIZE, values)
        host = types.SimpleNamespace(read=lambda: values)
        cpu_only = CpuOnly()

        def whole():
            return connected.connected_only(surface, samples)

        def cpu():
            with cpu_only:
                return connected.connected_only(host, samples)

        def scipy_only():
            return scipy_filter(values, samples)

        def scipy_io():
            read = surface.read()
            return mf.Surface(SIZE, SIZE, scipy_filter(read, samples))

        times, results = best_of([("whole", whole), ("cpu", cpu), ("scipy", scipy_only), ("scipy+io", scipy_io)],
                                 RUNS, keep=("whole", "cpu", "scipy", "scipy+io"))
        for other in ("whole", "cpu", "scipy+io"):
            result = results[other]
            np.testing.assert_array_equal(result if isinstance(result, np.ndarray) else result.read(),
                                          results["scipy"])
        print("%-12s %9d %6.0fms %6.0fms %6.0fms %6.0fms %8.2f %11.2f %9.2f" % (
            name, regions, 1e3 * times["whole"], 1e3 * times["cpu"], 1e3 * times["scipy"],
            1e3 * times["scipy+io"], times["cpu"] / times["scipy"], times["whole"] / times["scipy+io"],
            times["whole"] / times["scipy"]))


if __name__ == "__main__":
    main()
