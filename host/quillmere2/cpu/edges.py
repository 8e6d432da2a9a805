"""Edge detection on pixel arrays, the CPU twin of the adjustment program's
find-edges mode.

`find_edges(pixels, amount, radius, invert)` reads a pixel array (float32
(h, w, 4), linear, straight alpha) and returns the edge image as linear grey,
shape (h, w, 3); the pixels are not changed. Per pixel (x, y), rows counted
upwards:

    e(p)   = 1 - a + L a        luma over white of the pixel at p, index
                                clamped into the image: a = clamp(alpha, 0, 1),
                                L = Rec. 709 luma of clamp(sRGB(max(rgb, 0)), 0, 1)
    r      = max(1, round(radius)) pixels between the taps (halves to even)
    gx, gy = the Sobel operator on e with taps r apart
    value  = 1 - clamp(|(gx, gy)| * 0.25 * amount, 0, 1), or 1 - that when
             `invert` is true
    result = the linear value of the display-encoded grey `value`

Edges are dark on white unless inverted; a transparent area reads as white.
The sRGB curves are the adjustment program's (`psd_srgb`, `psd_linear`),
which take the power branch at exactly 0.0031308 and 0.04045. A radius that
is not a number counts as 1; one beyond the image's larger side reads only
clamped edge pixels, as that side does. All arithmetic is float32.
"""
import math

import numpy as np

_LUMA = np.array((0.2126, 0.7152, 0.0722), np.float32)


def _psd_srgb(c):
    with np.errstate(invalid="ignore"):
        high = np.float32(1.055) * np.power(np.maximum(c, np.float32(0)), np.float32(1 / 2.4)) - np.float32(0.055)
    return np.where(c < np.float32(0.0031308), c * np.float32(12.92), high).astype(np.float32)


def _psd_linear(c):
    with np.errstate(invalid="ignore"):
        high = np.power(np.maximum((c + np.float32(0.055)) / np.float32(1.055), np.float32(0)), np.float32(2.4))
    return np.where(c < np.float32(0.04045), c / np.float32(12.92), high).astype(np.float32)


def _tap_distance(radius, longest):
    """Pixels between the Sobel taps: max(1, round(radius)), halves rounded
    to even as the GPU rounds them, at most `longest`."""
    r = float(radius)
    if math.isnan(r) or r < 1.0:
        return 1
    if r >= longest:
        return longest
    return max(1, int(round(r)))


def find_edges(pixels, amount, radius, invert):
    arr = np.asarray(pixels)
    if arr.ndim != 3 or arr.shape[2] < 4 or arr.shape[0] < 1 or arr.shape[1] < 1:
        raise ValueError("find_edges needs pixels of shape (height, width, 4), not %s" % (arr.shape,))
    if arr.dtype.kind not in "biuf":
        raise ValueError("find_edges needs pixels of real numbers, not %s" % (arr.dtype,))
    h, w = arr.shape[:2]
    strength = np.float32(float(amount))
    r = _tap_distance(radius, max(h, w))

    px = arr[..., :4].astype(np.float32)
    alpha = np.clip(px[..., 3], 0, 1)
    luma = np.clip(_psd_srgb(np.maximum(px[..., :3], 0)), 0, 1) @ _LUMA
    e = np.float32(1) * (1 - alpha) + luma * alpha

    rows = np.arange(h)
    cols = np.arange(w)

    def tap(dx, dy):
        return e[np.clip(rows + dy, 0, h - 1)][:, np.clip(cols + dx, 0, w - 1)]

    gx = -tap(-r, -r) + tap(r, -r) - 2 * tap(-r, 0) + 2 * tap(r, 0) - tap(-r, r) + tap(r, r)
    gy = -tap(-r, -r) - 2 * tap(0, -r) - tap(r, -r) + tap(-r, r) + 2 * tap(0, r) + tap(r, r)
    with np.errstate(invalid="ignore", over="ignore"):
        value = 1 - np.clip(np.sqrt(gx * gx + gy * gy) * np.float32(0.25) * strength, 0, 1)
    if invert:
        value = 1 - value
    grey = _psd_linear(value.astype(np.float32))
    return np.repeat(grey[..., None], 3, axis=2)
