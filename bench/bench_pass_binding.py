"""Pass decoding and previews, against faithful NumPy renditions of the same
steps in the same run, with the layered-file reader's time left out (the
reader answers a buffer it read once, before the timing):

- `decode_pass` of a 4096 x 4096 Combined pass whose 4000 x 4000 data window
  sits at (48, 48) of its display window: the reader's buffer copied, placed
  on a zero canvas, rows flipped bottom-up, colour divided by alpha (above
  1e-8; 0 at or below). Also timed against one plain copy of the reader's
  buffer, the least any decode does.
- `decode_preview` of a 7680 x 4320 Depth pass at limit 512: the pass
  decoded (no alpha of its own: alpha 1), every 15th pixel taken, and the
  depth preview of the source semantics (1st and 99th percentiles of the
  valid depths, normalised, clipped, grey, alpha 1). The NumPy rendition
  decodes the whole pass and then thins it, as the steps are written.

Reports the best of several runs and checks that both give the same pixels.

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


def numpy_decode(path, spec):
    """decode_pass in NumPy, step by step."""
    w, h, raw = psd.native().exr_pass(path, spec["part"], spec["channels"], spec.get("part_index", -1))
    if w > SIDE_LIMIT or h > SIDE_LIMIT or w * h * 64 > memory_budget():
        raise RuntimeError("Render pass exceeds the capture memory budget")
    pixels = np.frombuffer(raw, np.float32).reshape(h, w, 4).copy()
    missing_alpha = spec["channels"][3].startswith("__qm_")
    if missing_alpha:
        pixels[..., 3] = 1.0
    dw, dh = spec.get("display_size", (w, h))
    ox, oy = spec.get("origin", (0, 0))
    dx, dy = spec.get("display_origin", (0, 0))
    if (dw, dh) != (w, h) or (ox, oy) != (dx, dy):
        if min(dw, dh) <= 0 or max(dw, dh) > SIDE_LIMIT or dw * dh * 64 > memory_budget():
            raise RuntimeError("Render display window exceeds capture budget")
        canvas = np.zeros((dh, dw, 4), np.float32)
        x, y = ox - dx, oy - dy
        x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, dw), min(y + h, dh)
        if x1 > x0 and y1 > y0:
            canvas[y0:y1, x0:x1] = pixels[y0 - y:y1 - y, x0 - x:x1 - x]
        pixels = canvas
    pixels = pixels[::-1].copy()
    if spec["pass"].lower() in ("combined", "image") and not missing_alpha:
        alpha = pixels[..., 3:]
        np.divide(pixels[..., :3], alpha, out=pixels[..., :3], where=alpha > 1e-8)
        pixels[..., :3][alpha[..., 0] <= 1e-8] = 0.0
    return pixels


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
    pixels = numpy_decode(path, spec)
    h, w = pixels.shape[:2]
    step = max(1, math.ceil(max(h, w) / limit))
    small = pixels[::step, ::step].copy()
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
    t, _ = best_of([("decode_pass", lambda: pb.decode_pass("render.exr", spec)),
                    ("numpy", lambda: numpy_decode("render.exr", spec)),
                    ("copy", lambda: np.frombuffer(raw, np.float32).copy())], RUNS)
    print(f"decode_pass: 4000 x 4000 Combined pass placed at (48, 48) in 4096 x 4096, flipped and"
          f" straightened ({len(raw) / 1e6:.0f} MB read), best of {RUNS}; identical to NumPy")
    print(f"  decode_pass {t['decode_pass']:6.3f} s   NumPy rendition {t['numpy']:6.3f} s"
          f"   ratio {t['numpy'] / t['decode_pass']:5.2f}x")
    print(f"  one copy of the reader's buffer {t['copy']:6.3f} s"
          f"   decode_pass / copy {t['decode_pass'] / t['copy']:4.2f}")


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
