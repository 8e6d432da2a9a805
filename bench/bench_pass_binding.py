"""Pass decoding and previews, against faithful NumPy renditions of the same
steps in the same run, with the layered-file reader's time left out (the
reader answers a buffer it read once, before the timing):

- `decode_pass` of a 4096 x 4096 Combined pass whose 4000 x 4000 data window
  sits at (48, 48) of its display window: the reader's buffer written once,
  rows flipped bottom-up, into its place on a zero canvas, then colour
  divided in place by an alpha plane that holds inf at or below 1e-8 (the 0
  the rule asks for there). Also timed against one plain copy of the reader's
  buffer, the least any decode does.
- `decode_preview` of a 7680 x 4320 Depth pass at limit 512: the pass
  decoded (no alpha of its own: alpha 1), every 15th pixel taken, and the
  depth preview of the source semantics (1st and 99th percentiles of the
  valid depths, normalised, clipped, grey, alpha 1). The NumPy rendition
  thins first: it reads only the pixels the preview keeps.

Reports the best of several runs and checks that both give the same pixels.
The decode is also timed against OpenImageIO on all threads over the same
pixels already in an ImageBuf: `flip`, then `unpremult` in place on the
flipped buffer (OpenImageIO leaves colour as it is where alpha is 0, and
does not place the window: its work is smaller, not larger).

    QM_BUILD_DIR=build/<dir>/out/cp311 /usr/bin/python3 bench/bench_pass_binding.py
"""
import math

import numpy as np

from _common import best_of  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402
from quillmere2 import psd  # noqa: E402
from quillmere2.core import pass_binding as pb  # noqa: E402
from quillmere2.psd.worker import memory_budget  # noqa: E402

RUNS = 5
SIDE_LIMIT = 16384


class Reader:
    """Answers one pass read beforehand."""

    def __init__(self, width, height, raw):
        self.answer = (width, height, raw)

    def exr_pass(self, path, part, channels, part_index):
        return self.answer


def placed(n, step, lo, hi, flip):
    """Output indices i of a side of n pixels sampled every step-th (i * step
    from the start, or from the far end with `flip`) whose pixel lies in
    [lo, hi): the first index and how many."""
    def first_at_least(v):
        return max(0, -(-v // step))
    if flip:                                  # pixel n - 1 - i * step
        first, stop = first_at_least(n - hi), (n - 1 - lo) // step + 1
    else:
        first, stop = first_at_least(lo), first_at_least(hi)
    stop = min(stop, -(-n // step))
    return first, max(stop - first, 0)


def numpy_decode(path, spec, step=1):
    """decode_pass in NumPy (every step-th pixel with `step`, the preview's
    thinning): the reader's buffer is read once, every kept pixel written
    straight into its place on a zero canvas, rows bottom-up, then finished
    in place."""
    w, h, raw = psd.native().exr_pass(path, spec["part"], spec["channels"], spec.get("part_index", -1))
    if w > SIDE_LIMIT or h > SIDE_LIMIT or w * h * 64 > memory_budget():
        raise RuntimeError("Render pass exceeds the capture memory budget")
    source = np.frombuffer(raw, np.float32).reshape(h, w, 4)
    dw, dh = spec.get("display_size", (w, h))
    ox, oy = spec.get("origin", (0, 0))
    dx, dy = spec.get("display_origin", (0, 0))
    if (dw, dh) != (w, h) or (ox, oy) != (dx, dy):
        if min(dw, dh) <= 0 or max(dw, dh) > SIDE_LIMIT or dw * dh * 64 > memory_budget():
            raise RuntimeError("Render display window exceeds capture budget")
    x, y = ox - dx, oy - dy
    out = np.zeros((-(-dh // step), -(-dw // step), 4), np.float32)
    i0, rows = placed(dh, step, max(y, 0), min(y + h, dh), True)
    j0, columns = placed(dw, step, max(x, 0), min(x + w, dw), False)
    if rows and columns:
        top = dh - 1 - i0 * step - y                 # source row of output row i0
        bottom = top - (rows - 1) * step
        first = j0 * step - x
        window = out[i0:i0 + rows, j0:j0 + columns]
        window[...] = source[bottom:top + 1:step, first:first + (columns - 1) * step + 1:step][::-1]
        missing_alpha = spec["channels"][3].startswith("__qm_")
        if missing_alpha:
            window[..., 3] = 1.0
        elif spec["pass"].lower() in ("combined", "image"):
            alpha = window[..., 3:]
            np.divide(window[..., :3], np.where(alpha > np.float32(1e-8), alpha, np.float32(np.inf)),
                      out=window[..., :3])
    return out


def numpy_depth_preview(pixels):
    """The depth preview of the source semantics, in NumPy."""
    out = np.array(pixels, np.float32)
    depth = out[..., 0]
    valid = depth[np.isfinite(depth) & (np.abs(depth) < 1e10)]
    if valid.size == 0:
        out[..., :3] = 0.0
    else:
        low, high = np.percentile(valid, [1.0, 99.0])
        grey = np.clip((depth - low) / max(high - low, 1e-8), 0.0, 1.0)
        out[..., :3] = grey[..., None]
    out[..., 3] = 1.0
    return out


def numpy_preview(path, spec, limit=512):
    w, h, _ = psd.native().exr_pass(path, spec["part"], spec["channels"], spec.get("part_index", -1))
    dw, dh = spec.get("display_size", (w, h))
    step = max(1, math.ceil(max(dh, dw) / limit))
    small = numpy_decode(path, spec, step)
    if not spec.get("data"):
        return small
    return numpy_depth_preview(small)


def decode_bench():
    rng = np.random.default_rng(7)
    w = h = 4000
    pixels = rng.uniform(0.0, 2.0, (h, w, 4)).astype(np.float32)
    pixels[..., 3] = rng.uniform(0.0, 1.0, (h, w))
    pixels[::97, :, 3] = 0.0
    pixels[..., :3] *= pixels[..., 3:]
    raw = pixels.tobytes()
    del pixels
    psd.native = lambda: Reader(w, h, raw)
    spec = {"part": "", "channels": ["ViewLayer.Combined.%s" % c for c in "RGBA"], "pass": "Combined",
            "display_size": [4096, 4096], "origin": [48, 48], "display_origin": [0, 0], "part_index": 0}

    ours, reference = pb.decode_pass("render.exr", spec), numpy_decode("render.exr", spec)
    error = float(np.max(np.abs(ours - reference)))
    assert ours.shape == (4096, 4096, 4) and np.array_equal(ours, reference), error
    del ours, reference
    import OpenImageIO as oiio
    oiio.attribute("threads", 0)
    source = oiio.ImageBuf(oiio.ImageSpec(w, h, 4, oiio.FLOAT))
    source.set_pixels(oiio.ROI(), np.frombuffer(raw, np.float32).reshape(h, w, 4))

    def oiio_decode():
        flipped = oiio.ImageBufAlgo.flip(source)
        oiio.ImageBufAlgo.unpremult(flipped, flipped)
        return flipped

    t, _ = best_of([("decode_pass", lambda: pb.decode_pass("render.exr", spec)),
                    ("numpy", lambda: numpy_decode("render.exr", spec)),
                    ("oiio", oiio_decode),
                    ("copy", lambda: np.frombuffer(raw, np.float32).copy())], RUNS)
    print(f"decode_pass: 4000 x 4000 Combined pass placed at (48, 48) in 4096 x 4096, flipped and"
          f" straightened ({len(raw) / 1e6:.0f} MB read), best of {RUNS}; identical to NumPy")
    print(f"  decode_pass {t['decode_pass']:6.3f} s   NumPy rendition {t['numpy']:6.3f} s"
          f"   ratio {t['numpy'] / t['decode_pass']:5.2f}x")
    print(f"  one copy of the reader's buffer {t['copy']:6.3f} s"
          f"   decode_pass / copy {t['decode_pass'] / t['copy']:4.2f}")
    print(f"  OpenImageIO flip + unpremult (all threads) {t['oiio']:6.3f} s"
          f"   decode_pass / OpenImageIO {t['decode_pass'] / t['oiio']:4.2f}")


def preview_bench():
    rng = np.random.default_rng(8)
    w, h = 7680, 4320
    pixels = np.zeros((h, w, 4), np.float32)
    pixels[..., 0] = rng.uniform(0.5, 80.0, (h, w))
    pixels[: h // 5, :, 0] = 1e10              # sky: no depth
    pixels[..., 1] = pixels[..., 2] = pixels[..., 0]
    pixels[..., 3] = 0.0                       # what the reader fills where the pass has no alpha
    raw = pixels.tobytes()
    del pixels
    psd.native = lambda: Reader(w, h, raw)
    spec = {"part": "", "channels": ["ViewLayer.Depth.Z"] * 3 + ["__qm_missing_alpha"], "pass": "Depth",
            "data": True, "part_index": 0, "display_size": [w, h]}

    ours, reference = pb.decode_preview("render.exr", spec), numpy_preview("render.exr", spec)
    assert ours.shape == reference.shape == (288, 512, 4)
    error = float(np.max(np.abs(ours - reference)))
    assert np.allclose(ours, reference, rtol=0, atol=1e-6), error
    t, _ = best_of([("decode_preview", lambda: pb.decode_preview("render.exr", spec)),
                    ("numpy", lambda: numpy_preview("render.exr", spec))], RUNS)
    print(f"decode_preview: 7680 x 4320 Depth pass at limit 512 (step 15, 512 x 288, percentiles included),"
          f" best of {RUNS}; max difference {error:.2g}")
    print(f"  decode_preview {t['decode_preview']:6.4f} s   NumPy rendition {t['numpy']:6.3f} s"
          f"   ratio {t['numpy'] / t['decode_preview']:6.1f}x")


def main():
    bpy.testing.reset()
    decode_bench()
    preview_bench()


if __name__ == "__main__":
    main()
