"""Layer transforms on pixel arrays, the CPU twin of drawing one layer with
the composite program.

`transform_to_canvas(pixels, layer, width, height)` places a layer image's
pixels on a transparent canvas of width x height through the layer's
placement (`core.bounds`; `layer` may be any record with the placement
attributes) and answers the canvas, float32 (height, width, 4), straight
alpha, rows bottom-up. It samples and mixes exactly as the GPU composite of
one "NORMAL" layer record over transparent does, in float32:

- canvas pixel centres u = (column + 0.5) / width, v = (row + 0.5) / height
  go through the layer's inverse UV rows (`gpu.transform.inverse_uv_rows`
  with the array's own size as the image size);
- the image is read bilinearly between texel centres, each coordinate
  clamped to the first and last centre (edge texels extend outwards);
- coverage is the read alpha where the point lies in the image's UV
  rectangle, both ends included, and 0 elsewhere;
- the canvas gets that colour and coverage as `cpu.blend.composite_over`
  blends a layer over transparent: colour where coverage exceeds 1e-6 (it
  goes through the sRGB encoding and back, as the program's does), else 0;
  alpha clamped to [0, 1].
"""
import numbers

import numpy as np

from quillmere2.cpu.blend import composite_over
from quillmere2.gpu.transform import inverse_uv_rows


def _side(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError("transform_to_canvas needs a %s of at least one pixel, not %r" % (what, value))
    return int(value)


def _sample(pixels, x, y):
    """Bilinear reads of `pixels` at texture UV (x, y)."""
    h, w = pixels.shape[:2]
    with np.errstate(invalid="ignore"):
        px = np.clip(np.nan_to_num(x * np.float32(w) - np.float32(0.5), nan=0.0), 0, w - 1)
        py = np.clip(np.nan_to_num(y * np.float32(h) - np.float32(0.5), nan=0.0), 0, h - 1)
    ix = px.astype(np.intp)
    iy = py.astype(np.intp)
    tx = (px - ix).astype(np.float32)[..., None]
    ty = (py - iy).astype(np.float32)[..., None]
    jx = np.minimum(ix + 1, w - 1)
    jy = np.minimum(iy + 1, h - 1)
    return ((pixels[iy, ix] * (1 - tx) + pixels[iy, jx] * tx) * (1 - ty)
            + (pixels[jy, ix] * (1 - tx) + pixels[jy, jx] * tx) * ty).astype(np.float32)


def transform_to_canvas(pixels, layer, width, height):
    source = np.asarray(pixels, dtype=np.float32)
    if source.ndim != 3 or source.shape[2] != 4 or source.shape[0] < 1 or source.shape[1] < 1:
        raise ValueError("transform_to_canvas needs pixels of shape (height, width, 4), not %s"
                         % (source.shape,))
    width, height = _side(width, "width"), _side(height, "height")
    rows = inverse_uv_rows(layer, width, height, source.shape[1], source.shape[0])
    (a0, a1, a2, _), (b0, b1, b2, _) = (tuple(np.float32(v) for v in row) for row in rows)
    u, v = np.meshgrid((np.arange(width, dtype=np.float32) + np.float32(0.5)) / np.float32(width),
                       (np.arange(height, dtype=np.float32) + np.float32(0.5)) / np.float32(height))
    x = a0 * u + a1 * v + a2
    y = b0 * u + b1 * v + b2
    inside = ((x >= 0) & (x <= 1) & (y >= 0) & (y <= 1)).astype(np.float32)
    read = _sample(source, x, y)
    canvas = np.zeros((height, width, 4), np.float32)
    composite_over(canvas, read[..., :3], read[..., 3] * inside, "NORMAL")
    return canvas
