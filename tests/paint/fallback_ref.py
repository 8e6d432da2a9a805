"""NumPy rendition of the CPU stroke buffer's stamping and merge, written from
their rules step by step (float32 arrays over each dab's rectangle, whole-array
merge), with the module's mended behaviour where the rules had a fault:

- density 0 or below deposits nothing, and a record whose flow or density is
  not finite stamps nothing;
- where the selection weight is 0 a pixel is left as it was;
- merge changes only pixels where the stroke's alpha is above 0.

It is the yardstick of the tests (tolerances stated there) and of the
benchmarks. `to_srgb` and `to_linear` are the outside colour module's."""
import math

import numpy as np

from quillmere2.core.selection import sample_cpu
from quillmere2.cpu.color import to_linear, to_srgb

OFFSETS = ((-0.25, -0.25), (0.25, -0.25), (-0.25, 0.25), (0.25, 0.25))
SOFT_FLOOR = math.exp(-4.0)


def tip(n, radius, hardness, falloff):
    """Tip value at normalised distance n (float32 array)."""
    if falloff == "CONSTANT" or hardness >= 0.999:
        edge = 0.5 / radius
        t = np.clip((n - (1 - edge)) / (2 * edge), 0, 1)
        return 1 - t * t * (3 - 2 * t)
    t = np.clip((1 - n) / max(1 - hardness, 0.0001), 0, 1)
    if falloff == "SOFT":
        return np.maximum(0, (np.exp(-4 * (1 - t) ** 2) - SOFT_FLOOR) / (1 - SOFT_FLOOR))
    if falloff == "SPHERE":
        return np.sqrt(np.maximum(0, 2 * t - t * t))
    if falloff == "ROOT":
        return np.sqrt(t)
    if falloff == "SHARP":
        return t * t
    if falloff == "LINEAR":
        return t
    if falloff == "INVERSE_SQUARE":
        return 1 - (1 - t) ** 2
    return t * t * (3 - 2 * t)


def stamped(pixels, dabs):
    """The dabs that stamp something into `pixels`, as (cx, cy, radius,
    flow, density, rectangle): the radius at least 0.5, the rectangle
    (x0, y0, x1, y1) one pixel beyond the disc, clipped to the pixels."""
    height, width = pixels.shape[:2]
    for cx, cy, radius, flow, density in dabs:
        if not (math.isfinite(flow) and math.isfinite(density)):
            continue
        radius = radius if radius > 0.5 else 0.5
        x0 = max(math.floor(cx - radius) - 1, 0)
        y0 = max(math.floor(cy - radius) - 1, 0)
        x1 = min(math.ceil(cx + radius) + 1, width)
        y1 = min(math.ceil(cy + radius) + 1, height)
        if x1 > x0 and y1 > y0:
            yield cx, cy, radius, flow, density, (x0, y0, x1, y1)


def stamp(pixels, dabs, color, hardness, falloff="SMOOTH", buildup=False, selection=None):
    """Stamps `dabs` into `pixels` (float32 (h, w, 4), premultiplied) in place."""
    for cx, cy, radius, flow, density, (x0, y0, x1, y1) in stamped(pixels, dabs):
        yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float32)
        coverage = np.zeros(yy.shape, np.float32)
        for dx, dy in OFFSETS:
            n = np.hypot(xx + 0.5 + dx - cx, yy + 0.5 + dy - cy) / radius
            coverage += 0.25 * tip(n, radius, hardness, falloff)
        part = pixels[y0:y1, x0:x1]
        a = part[..., 3]
        weight = None
        if selection is not None:
            weight = sample_cpu(selection, xx + 0.5, yy + 0.5)
            live = weight > 0
            a = np.where(live, a / np.where(live, weight, 1), 0)
        ceiling = min(max(flow * color[3], 0.0), 1.0)
        density = max(density, 0.0)
        if density > 0:
            if buildup:
                deposit = 1 - np.maximum(0, 1 - coverage * ceiling) ** density
                a = a + deposit * (1 - a)
            else:
                deposit = 1 - np.maximum(0, 1 - coverage) ** density
                a = a + deposit * np.maximum(0, ceiling - a)
        if weight is not None:
            a = a * weight
            rgba = np.concatenate([np.asarray(color[:3], np.float32) * a[..., None], a[..., None]], -1)
            part[live] = rgba[live]
        else:
            part[..., 3] = a
            part[..., :3] = np.asarray(color[:3], np.float32) * a[..., None]


def merge(pixels, base, opacity, erase, on_mask=False):
    st = pixels * opacity
    out = base.copy()
    touched = st[..., 3] > 0
    if erase:
        out[..., 3] = np.where(touched, out[..., 3] * (1 - st[..., 3]), out[..., 3])
        return out
    sa = st[..., 3:4]
    ba = base[..., 3:4]
    alpha = sa + ba * (1 - sa)
    if on_mask:
        rgb = st[..., :3] + base[..., :3] * ba * (1 - sa)
    else:
        src = np.where(sa > 0, st[..., :3] / np.where(sa > 0, sa, 1), 0)
        rgb = to_srgb(src) * sa + to_srgb(base[..., :3]) * ba * (1 - sa)
    rgb = np.where(alpha > 0, rgb / np.where(alpha > 0, alpha, 1), 0)
    if not on_mask:
        rgb = to_linear(rgb)
    merged = np.concatenate([rgb, alpha], -1)
    out[touched] = merged[touched]
    return out
