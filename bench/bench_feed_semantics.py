"""The CPU kernels of source semantics on a 3840 x 2160 float32 RGBA image,
each against its NumPy rendition in the same run, best of several runs:

* `coverage_resource` on a packed layer against `r = p.copy(); r[..., 3] = 1`
  and against a bare copy of the same bytes (`p.copy()`);
* `preview_pixels` in "RAW", "NORMAL" and "DEPTH" against the same steps in
  NumPy (float32 copy, scale and offset in place on it, percentiles of the valid depths by
  `np.percentile` and the normalisation in double precision).

Both sides must give the same pixels (bit for bit; NaN where NaN). Also times
a strided view (every other column) and a float64 input, which take the
general path. Prints seconds and the module's time over NumPy's.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_feed_semantics.py
"""
import types

import numpy as np

from _common import best_of, tests_path  # first: it puts the build and the host stand-in on sys.path

tests_path()

from preview_refs import depth_preview  # noqa: E402
from quillmere2.core import feed_semantics as fs  # noqa: E402

WIDTH, HEIGHT = 3840, 2160
RUNS = 5
PACKED = types.SimpleNamespace(source_alpha_is_data=True)


def numpy_coverage(p):
    r = p.copy()
    r[..., 3] = 1
    return r


def numpy_preview(p, mode):
    if mode == "DEPTH":
        return depth_preview(p)        # the preview tests' reference, the same steps
    result = p.astype(np.float32)      # always a copy
    if mode == "NORMAL":
        rgb = result[..., :3]          # in place on the copy, no temporaries
        rgb *= 0.5
        rgb += 0.5
    result[..., 3] = 1
    return result


def report(label, t, name, reference):
    print(f"{label:34s} module {t[name]:7.4f} s   {reference:>10s} {t[reference]:7.4f} s   "
          f"ratio {t[name] / t[reference]:5.2f}")


def check(a, b, label):
    np.testing.assert_array_equal(a, b, err_msg=label)


def main():
    rng = np.random.default_rng(11)
    pixels = rng.uniform(-1.5, 1.5, (HEIGHT, WIDTH, 4)).astype(np.float32)
    depth = pixels.copy()
    depth[..., 0] = rng.gamma(2.0, 40.0, (HEIGHT, WIDTH)).astype(np.float32)
    depth[::97, ::89, 0] = 1e10                    # background
    depth[::101, ::83, 0] = np.nan
    print(f"{WIDTH} x {HEIGHT} RGBA float32, best of {RUNS} runs")

    t, r = best_of([("module", lambda: fs.coverage_resource(PACKED, pixels)),
                    ("numpy", lambda: numpy_coverage(pixels)),
                    ("copy", lambda: pixels.copy())], RUNS, keep=("module", "numpy"))
    check(r["module"], r["numpy"], "coverage_resource")
    report("coverage_resource", t, "module", "numpy")
    report("coverage_resource vs a bare copy", t, "module", "copy")

    for mode, source in (("RAW", pixels), ("NORMAL", pixels), ("DEPTH", depth)):
        t, r = best_of([("module", lambda: fs.preview_pixels(source, mode)),
                        ("numpy", lambda: numpy_preview(source, mode)),
                        ("copy", lambda: source.copy())], RUNS, keep=("module", "numpy"))
        check(r["module"], r["numpy"], f"preview_pixels {mode}")
        report(f"preview_pixels {mode}", t, "module", "numpy")
        report(f"preview_pixels {mode} vs a bare copy", t, "module", "copy")

    strided = np.repeat(pixels, 2, axis=1)[:, ::2]
    wide = pixels.astype(np.float64)
    for label, source in (("strided view", strided), ("float64", wide)):
        t, r = best_of([("module", lambda: fs.preview_pixels(source, "RAW")),
                        ("numpy", lambda: numpy_preview(source, "RAW"))], RUNS,
                       keep=("module", "numpy"))
        check(r["module"], r["numpy"], f"preview_pixels RAW {label}")
        report(f"preview_pixels RAW, {label}", t, "module", "numpy")
        t, r = best_of([("module", lambda: fs.coverage_resource(PACKED, source)),
                        ("numpy", lambda: numpy_coverage(source))], RUNS,
                       keep=("module", "numpy"))
        check(r["module"], r["numpy"], f"coverage_resource {label}")
        report(f"coverage_resource, {label}", t, "module", "numpy")


if __name__ == "__main__":
    main()
