"""NumPy references of the style coverage passes, written from their rules:
effect blend formulas, noise, contour splines, brute-force distance maps,
tent blurs and whole coverage maps. Arrays are (rows, columns) with row 0 the
bottom row, as textures store them; pixel p = (column, row)."""
import math

import numpy as np

THRESHOLD = np.float32(0.5 / 255.0)
FLT_CAP = float(np.float32(3.402823e38))

NAMES = ("Normal", "Multiply", "Screen", "Overlay", "SoftLight", "HardLight", "LinearDodge",
         "Subtract", "Difference", "Darken", "Lighten", "ColorDodge", "ColorBurn", "LinearBurn",
         "DarkerColor", "LighterColor", "VividLight", "LinearLight", "PinLight", "HardMix",
         "Exclusion", "Hue", "Saturation", "Color", "Luminosity", "Divide", "Dissolve")


# -- colour -----------------------------------------------------------------------------


def enc(c):
    c = np.asarray(c, np.float64)
    return np.where(c >= 0.0031308, 1.055 * np.maximum(c, 0.0) ** (1 / 2.4) - 0.055, c * 12.92)


def dec(c):
    c = np.asarray(c, np.float64)
    return np.where(c >= 0.04045, np.maximum((c + 0.055) / 1.055, 0.0) ** 2.4, c / 12.92)


def lum(c):
    return 0.3 * c[..., 0] + 0.59 * c[..., 1] + 0.11 * c[..., 2]


def sat(c):
    return c.max(axis=-1) - c.min(axis=-1)


def lum_set(c, l):
    l = np.asarray(l, np.float64)[..., None]
    c = c + (l - lum(c)[..., None])
    n = c.min(axis=-1, keepdims=True)
    x = c.max(axis=-1, keepdims=True)
    c = np.where(n < 0, l + (c - l) * l / np.maximum(l - n, 1e-12), c)
    c = np.where(x > 1, l + (c - l) * (1 - l) / np.maximum(x - l, 1e-12), c)
    return c


def sat_set(c, s):
    n = c.min(axis=-1, keepdims=True)
    x = c.max(axis=-1, keepdims=True)
    s = np.asarray(s, np.float64)[..., None]
    with np.errstate(invalid="ignore", divide="ignore"):
        out = (c - n) * s / (x - n)
    return np.where(x > n, out, 0.0)


def burn(b, s):
    with np.errstate(divide="ignore", invalid="ignore"):
        r = 1 - np.minimum(1, (1 - b) / s)
    return np.where(b >= 1, 1.0, np.where(s <= 0, 0.0, r))


def dodge(b, s):
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.minimum(1, b / (1 - s))
    return np.where(b <= 0, 0.0, np.where(s >= 1, 1.0, r))


def vivid(b, s):
    return np.where(s <= 0, 0.0, np.where(s >= 1, 1.0,
                                          np.where(s <= 0.5, burn(b, 2 * s), dodge(b, 2 * (s - 0.5)))))


def channel(m, b, s):
    """The per-channel formula of mode id m (backdrop b, source s)."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        table = {
            1: lambda: b * s,
            2: lambda: b + s - b * s,
            3: lambda: np.where(b <= 0.5, 2 * b * s, 1 - 2 * (1 - b) * (1 - s)),
            4: lambda: np.where(s <= 0.5, 2 * b * s + b * b * (1 - 2 * s),
                                2 * b * (1 - s) + np.sqrt(np.maximum(b, 0)) * (2 * s - 1)),
            5: lambda: np.where(s <= 0.5, 2 * b * s, 1 - 2 * (1 - b) * (1 - s)),
            6: lambda: np.minimum(FLT_CAP, b + s),
            7: lambda: np.maximum(0, b - s),
            8: lambda: np.abs(b - s),
            9: lambda: np.minimum(b, s),
            10: lambda: np.maximum(b, s),
            11: lambda: dodge(b, s),
            12: lambda: burn(b, s),
            13: lambda: np.maximum(0, b + s - 1),
            16: lambda: vivid(b, s),
            17: lambda: np.clip(b + 2 * s - 1, 0, 1),
            18: lambda: np.where(s <= 0.5, np.minimum(b, 2 * s), np.maximum(b, 2 * s - 1)),
            19: lambda: np.where(vivid(b, s) >= 0.5 - 1e-6, 1.0, 0.0),
            20: lambda: b + s - 2 * b * s,
            25: lambda: np.where(s <= 0, np.where(b <= 0, 0.0, 1.0), np.minimum(FLT_CAP, b / s)),
        }
        return table[m]() if m in table else s * np.ones_like(b)


def blend(m, b, s):
    """Mode m on whole colours (..., 3), backdrop first."""
    if m == 14:
        return np.where((lum(s) < lum(b))[..., None], s, b)
    if m == 15:
        return np.where((lum(s) > lum(b))[..., None], s, b)
    if m == 21:
        return lum_set(sat_set(s, sat(b)), lum(b))
    if m == 22:
        return lum_set(sat_set(b, sat(s)), lum(b))
    if m == 23:
        return lum_set(s, lum(b))
    if m == 24:
        return lum_set(b, lum(s))
    return channel(m, b, s)


def over(s, b, mode):
    """Straight-alpha linear source s over backdrop b (..., 4)."""
    a = s[..., 3:] + b[..., 3:] * (1 - s[..., 3:])
    cs, cb = enc(s[..., :3]), enc(b[..., :3])
    p = cs * s[..., 3:] * (1 - b[..., 3:]) + cb * b[..., 3:] * (1 - s[..., 3:]) \
        + blend(mode, cb, cs) * s[..., 3:] * b[..., 3:]
    with np.errstate(divide="ignore", invalid="ignore"):
        rgb = np.where(a > 1e-8, dec(p / a), 0.0)
    return np.concatenate([rgb, a], axis=-1)


def mix_pm(a, b, k):
    alpha = a[..., 3:] + (b[..., 3:] - a[..., 3:]) * k
    p = enc(a[..., :3]) * a[..., 3:] * (1 - k) + enc(b[..., :3]) * b[..., 3:] * k
    with np.errstate(divide="ignore", invalid="ignore"):
        rgb = np.where(alpha > 1e-8, dec(p / alpha), 0.0)
    return np.concatenate([rgb, alpha], axis=-1)


def noise(x, y):
    """The per-texel hash noise of (x, y), integer arrays."""
    x = np.asarray(x).astype(np.int64).astype(np.uint32)
    y = np.asarray(y).astype(np.int64).astype(np.uint32)
    with np.errstate(over="ignore"):
        h = (x * np.uint32(0x8DA6B343)) ^ (y * np.uint32(0xD8163841)) ^ np.uint32(0x9E3779B9)
        h ^= h >> np.uint32(15)
        h = h * np.uint32(0x2C1B3C6D)
        h ^= h >> np.uint32(12)
    return (h & np.uint32(0xFFFF)).astype(np.float64) / 65536.0


# -- contour ------------------------------------------------------------------------------

SAMPLES = np.arange(4096, dtype=np.float32) / np.float32(4095)


def contour_values(contour):
    """The 4096 contour values, by the rules (custom points through a natural
    cubic spline, identity otherwise)."""
    points = []
    if isinstance(contour, dict) and "Custom" in contour:
        for p in contour["Custom"].get("points", []):
            x, y = float(p["input"]), float(p["output"])
            if math.isfinite(x) and math.isfinite(y):
                points.append((x, y))
    points.sort()
    kept = [p for i, p in enumerate(points) if i == 0 or p[0] - points[i - 1][0] >= 1e-6]
    x = SAMPLES.astype(np.float64)
    if len(kept) < 2:
        return SAMPLES.copy()
    xp = np.array([p[0] for p in kept])
    yp = np.array([p[1] for p in kept])
    n = len(xp)
    m, c, d = np.zeros(n), np.zeros(n), np.zeros(n)
    for j in range(1, n - 1):
        h0, h1 = xp[j] - xp[j - 1], xp[j + 1] - xp[j]
        den = (h0 + h1) / 3 - h0 * c[j - 1] / 6
        c[j] = h1 / (6 * den)
        d[j] = ((yp[j + 1] - yp[j]) / h1 - (yp[j] - yp[j - 1]) / h0 - h0 * d[j - 1] / 6) / den
    for j in range(n - 2, 0, -1):
        m[j] = d[j] - c[j] * m[j + 1]
    i = np.clip(np.searchsorted(xp, x, side="left") - 1, 0, n - 2)
    h = xp[i + 1] - xp[i]
    a = (xp[i + 1] - x) / h
    b = (x - xp[i]) / h
    y = a * yp[i] + b * yp[i + 1] + ((a ** 3 - a) * m[i] + (b ** 3 - b) * m[i + 1]) * h * h / 6
    y[x <= xp[0]] = yp[0]
    y[x >= xp[-1]] = yp[-1]
    return np.clip(y, 0, 1).astype(np.float32)


def curve(values, t):
    """A 4096-entry table read at t as the transfer pass reads it."""
    x = np.clip(t, 0, 1) * 4095
    i = np.floor(x).astype(np.int64)
    lo = values[i].astype(np.float64)
    hi = values[np.minimum(i + 1, 4095)].astype(np.float64)
    return lo + (hi - lo) * (x - i)


# -- distance maps ---------------------------------------------------------------------------


def metric(dx, dy, precise):
    dx, dy = np.abs(dx), np.abs(dy)
    if precise:
        return np.hypot(dx, dy)
    a, b = np.maximum(dx, dy), np.minimum(dx, dy)
    return np.where(a >= 2 * b, a + (math.sqrt(5) - 2) * b,
                    (math.sqrt(5) - math.sqrt(2)) * a + (2 * math.sqrt(2) - math.sqrt(5)) * b)


def neighbourhood_max(a):
    padded = np.pad(a, 1)
    h, w = a.shape
    return np.max([padded[1 + dy:1 + dy + h, 1 + dx:1 + dx + w]
                   for dy in (-1, 0, 1) for dx in (-1, 0, 1)], axis=0)


def distance_map(alpha, *, inside, precise_mode, grow, soft, stroke, boundary, complement):
    """The map of a brute-force search for the nearest seed."""
    a = np.asarray(alpha, np.float64)
    h, w = a.shape
    covered = alpha > THRESHOLD
    if not inside:
        seeds, cost = covered, 1 - np.minimum(a, 1)
    else:
        seeds, cost = ~covered, np.zeros_like(a)
        if not precise_mode:
            rel = np.minimum(1, a / np.maximum(neighbourhood_max(a), 1e-8))
            extra = ~seeds & (rel < 1 - 0.5 / 255)
            seeds = seeds | extra
            cost = np.where(extra, rel, 0.0)
    sy, sx = np.nonzero(seeds)
    rows, cols = np.mgrid[0:h, 0:w]
    if len(sx):
        dist = metric(cols[..., None] - sx, rows[..., None] - sy, precise_mode)
        search = dist + (0 if precise_mode else cost[sy, sx])
        best = np.argmin(search, axis=-1)
        if precise_mode:   # among equal distances: smaller x, then larger y
            near = search <= search.min(axis=-1, keepdims=True) + 1e-6
            order = np.lexsort((-sy, sx))
            rank = np.empty_like(order)
            rank[order] = np.arange(len(order))
            best = np.argmin(np.where(near, rank, len(order)), axis=-1)
        d = np.take_along_axis(dist, best[..., None], -1)[..., 0] + cost[sy, sx][best] - 0.5
    else:
        d = np.full((h, w), 1e6)
    if boundary:
        border = np.minimum(np.minimum(cols + 1, w - cols), np.minimum(rows + 1, h - rows))
        d = np.minimum(d, border - 0.5)
    d = np.where(covered != bool(inside), -0.5, d)
    if precise_mode:
        v = np.clip(1 - np.maximum(0, d - grow) / max(soft, 0.001), 0, 1)
    else:
        v = np.where(d < 0, np.minimum(1, a + grow), np.maximum(a, np.clip(grow + 0.5 - d, 0, 1)))
    if stroke:
        band = np.clip(grow + 0.5 - d, 0, 1)
        v = np.where(covered, band, 0.0) if inside else np.where(covered, 1.0, band)
    return 1 - v if complement else v


# -- tent blur --------------------------------------------------------------------------------


def tent_kernel(width):
    w = min(512.0, max(1.0, float(width)))
    r = max(0, math.ceil(w * 0.5 - 0.5))
    x = np.arange(-r, r + 1, dtype=np.float64)
    box = np.maximum(0, np.minimum(x + 0.5, w * 0.5) - np.maximum(x - 0.5, -w * 0.5)) / w
    return np.convolve(box, box)


def blur_axis(a, width, axis):
    """Convolution of `a` with the tent along one axis (1: columns, 0: rows), zero outside."""
    k = tent_kernel(width)
    half = len(k) // 2
    a = np.moveaxis(np.asarray(a, np.float64), axis, -1)
    padded = np.pad(a, [(0, 0)] * (a.ndim - 1) + [(half, half)])
    n = a.shape[-1]
    out = sum(k[i] * padded[..., i:i + n] for i in range(len(k)))
    return np.moveaxis(out, -1, axis)


def tent(a, width):
    return blur_axis(blur_axis(a, width, 1), width, 0)


# -- coverage maps -------------------------------------------------------------------------------


def shifted(a, sx, sy):
    """Content moved by (sx, sy) pixels, zero where the move uncovers."""
    h, w = a.shape
    out = np.zeros_like(a)
    ys, xs = slice(max(0, sy), min(h, h + sy)), slice(max(0, sx), min(w, w + sx))
    src_ys = slice(max(0, -sy), min(h, h - sy))
    src_xs = slice(max(0, -sx), min(w, w - sx))
    if ys.start < ys.stop and xs.start < xs.stop:
        out[ys, xs] = a[src_ys, src_xs]
    return out


def round_pixel(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def shadow_shift(angle, distance):
    rad = np.float32(angle) * np.float32(math.pi / 180)
    d = np.float32(distance)
    return (round_pixel(-float(np.cos(rad) * d)), -round_pixel(float(np.sin(rad) * d)))


def coverage(alpha, kind, params):
    """The (rows, columns, 2) coverage map of one effect."""
    a = np.asarray(alpha, np.float64)
    size = max(0.0, min(float(params.get("size", 0.0)), 512.0))
    out = np.zeros(a.shape + (2,))
    if kind == "Stroke":
        position = params.get("position", "Outside")
        share = 0.5 if position == "Center" else 1.0
        wi = 0.0 if position == "Outside" else size * share
        wo = 0.0 if position == "Inside" else size * share
        opts = dict(precise_mode=False, soft=0.0, stroke=True, complement=False)
        if wo > 0:
            out[..., 0] = distance_map(alpha, inside=False, grow=wo, boundary=False, **opts)
        if wi > 0:
            out[..., 1] = distance_map(alpha, inside=True, grow=wi, boundary=True, **opts)
        return out
    inner = kind in ("InnerGlow", "InnerShadow")
    precise = "Glow" in kind and params.get("technique") == "Precise"
    center = kind == "InnerGlow" and params.get("source", "Edge") == "Center"
    spread = max(0.0, min(float(params.get("spread", 0.0)), 1.0))
    grow = size * spread if precise else math.floor(size * spread + 0.5)
    soft = size - size * spread
    sx = sy = 0
    if "Shadow" in kind:
        sx, sy = shadow_shift(params.get("angle", 120.0), params.get("distance", 0.0))
    shape = shifted(a.astype(np.float32), sx, sy).astype(np.float64)
    if inner:
        shape = 1 - shape
    if precise:
        mapped = distance_map(alpha, inside=inner, precise_mode=True, grow=grow, soft=soft,
                              stroke=False, boundary=inner, complement=False)
    elif grow > 0:
        mapped = distance_map(shape.astype(np.float32), inside=False, precise_mode=False, grow=grow,
                              soft=soft, stroke=False, boundary=inner, complement=inner)
    else:
        mapped = 1 - shape if inner else shape
    if not precise and soft > 1:
        mapped = tent(mapped, soft)
    invert = center if precise else (inner and not center)
    v = 1 - mapped if invert else mapped
    rng = min(1.0, max(float(params.get("range", 1.0)), 0.01)) if "Glow" in kind else 1.0
    v = curve(contour_values(params.get("contour", "Linear")), v / rng)
    amount = float(params.get("noise", 0.0))
    if amount > 0:
        h = a.shape[0]
        rows, cols = np.mgrid[0:h, 0:a.shape[1]]
        n = noise(cols, h - 1 - rows)
        v = np.where(v > 0, np.clip(v + (n - 0.5) * 2 * amount, 0, 1), v)
    if inner:
        v = np.where(alpha <= THRESHOLD, 0.0, v)
    out[..., 1 if inner else 0] = v
    return out
