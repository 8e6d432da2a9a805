"""NumPy references for the drawing programs, written from their formulas in
float64. Arrays are (height, width, 4) straight RGBA, rows bottom-up, pixel
(column i, row j) centred at ((i + 0.5) / width, (j + 0.5) / height)."""
import numpy as np

LUMA = np.array([0.2126, 0.7152, 0.0722])

BLEND_NAMES = ("NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT",
               "ADD", "SUBTRACT", "DIFFERENCE", "DARKEN", "LIGHTEN")

FALLOFFS = ("SMOOTH", "SPHERE", "ROOT", "SHARP", "LINEAR", "INVERSE_SQUARE", "CONSTANT", "SOFT")

FLAG_USE_MASK = 1
FLAG_INVERT_MASK = 2
FLAG_HAS_STROKE = 4
FLAG_STROKE_ERASE = 8
FLAG_STROKE_ON_MASK = 16
FLAG_USE_CLIP = 32
FLAG_CLIP_USE_MASK = 64
FLAG_CLIP_INVERT_MASK = 128


# --- colour transfer -------------------------------------------------------

def to_srgb(c, strict=False):
    """Linear to display encoding; `strict` puts the threshold itself on the
    power branch (the adjustment program's variant)."""
    c = np.asarray(c, dtype=np.float64)
    low = c <= 0.0031308 if not strict else c < 0.0031308
    return np.where(low, c * 12.92, 1.055 * np.maximum(c, 0.0) ** (1 / 2.4) - 0.055)


def to_linear(c, strict=False):
    c = np.asarray(c, dtype=np.float64)
    low = c <= 0.04045 if not strict else c < 0.04045
    return np.where(low, c / 12.92, np.maximum((c + 0.055) / 1.055, 0.0) ** 2.4)


def paint_over(base, stroke):
    """Premultiplied stroke over a straight base, mixed in display encoding."""
    base = np.asarray(base, np.float64)
    stroke = np.asarray(stroke, np.float64)
    sa = stroke[..., 3:4]
    a = sa + base[..., 3:4] * (1 - sa)
    src = to_srgb(stroke[..., :3] / np.maximum(sa, 1e-20))
    num = src * sa + to_srgb(base[..., :3]) * base[..., 3:4] * (1 - sa)
    out = np.concatenate([to_linear(num / np.maximum(a, 1e-20)), a], axis=-1)
    return np.where(sa <= 0, base, out)


def mask_value(m):
    m = np.asarray(m, np.float64)
    return (m[..., :3] @ LUMA) * m[..., 3]


def unpremultiply(p, a, eps):
    safe = np.where(a > eps, a, 1.0)
    return np.where(a > eps, p / safe, 0.0)


# --- sampling ---------------------------------------------------------------

def pixel_uv(width, height):
    """Canvas UV of every pixel centre, shape (height, width, 2)."""
    u = (np.arange(width) + 0.5) / width
    v = (np.arange(height) + 0.5) / height
    uu, vv = np.meshgrid(u, v)
    return np.stack([uu, vv], axis=-1)


def apply_rows(rows, uv):
    h = np.concatenate([uv, np.ones(uv.shape[:-1] + (1,))], axis=-1)
    r = np.asarray(rows, np.float64)[:, :3]
    return np.stack([h @ r[0], h @ r[1]], axis=-1)


def inside(p):
    return ((p[..., 0] >= 0) & (p[..., 0] <= 1) & (p[..., 1] >= 0) & (p[..., 1] <= 1)).astype(float)


def fetch(tex, ix, iy):
    h, w = tex.shape[:2]
    return tex[np.clip(iy, 0, h - 1), np.clip(ix, 0, w - 1)]


def sample_nearest(tex, p):
    """Unfiltered sample at UV p with the index clamped into the texture."""
    h, w = tex.shape[:2]
    return fetch(np.asarray(tex, np.float64), np.floor(p[..., 0] * w).astype(int),
                 np.floor(p[..., 1] * h).astype(int))


def sample_linear(tex, p):
    """Bilinear sample at UV p, clamped to the edge texels."""
    tex = np.asarray(tex, np.float64)
    h, w = tex.shape[:2]
    at = p * np.array([w, h]) - 0.5
    low = np.floor(at).astype(int)
    f = (at - low)[..., None, :]
    t00 = fetch(tex, low[..., 0], low[..., 1])
    t10 = fetch(tex, low[..., 0] + 1, low[..., 1])
    t01 = fetch(tex, low[..., 0], low[..., 1] + 1)
    t11 = fetch(tex, low[..., 0] + 1, low[..., 1] + 1)
    fx, fy = f[..., 0], f[..., 1]
    return (t00 * (1 - fx) + t10 * fx) * (1 - fy) + (t01 * (1 - fx) + t11 * fx) * fy


def sample_vector(tex, p):
    """Bilinear mix of premultiplied texels, returned straight."""
    tex = np.asarray(tex, np.float64)
    pm = np.concatenate([tex[..., :3] * tex[..., 3:4], tex[..., 3:4]], axis=-1)
    m = sample_linear(pm, p)
    return np.concatenate([unpremultiply(m[..., :3], m[..., 3:4], 1e-8), m[..., 3:4]], axis=-1)


# --- layer composite --------------------------------------------------------

def _soft_light(cd, cs):
    d = np.where(cd <= 0.25, ((16 * cd - 12) * cd + 4) * cd, np.sqrt(np.maximum(cd, 0)))
    return np.where(cs <= 0.5, cd - (1 - 2 * cs) * cd * (1 - cd), cd + (2 * cs - 1) * (d - cd))


def blend(mode, cd, cs):
    screen_like = 1 - 2 * (1 - cd) * (1 - cs)
    table = {
        1: lambda: cd * cs,
        2: lambda: cd + cs - cd * cs,
        3: lambda: np.where(cd < 0.5, 2 * cd * cs, screen_like),
        4: lambda: _soft_light(cd, cs),
        5: lambda: np.where(cs < 0.5, 2 * cd * cs, screen_like),
        6: lambda: np.clip(cd + cs, 0, 1),
        7: lambda: np.clip(cd - cs, 0, 1),
        8: lambda: np.abs(cd - cs),
        9: lambda: np.minimum(cd, cs),
        10: lambda: np.maximum(cd, cs),
    }
    return table.get(mode, lambda: cs)()


def composite(backdrop, layer, *, xform=((1, 0, 0), (0, 1, 0)), opacity=1.0, blend_mode=0,
              data=False, vector=False, mask=None, stroke=None, stroke_opacity=1.0,
              clip=None, clip_rows=((1, 0, 0), (0, 1, 0)), clip_opacity=1.0, clip_mask=None,
              flags=0, layer_sampler=sample_nearest):
    """The layer composite program. Layer-space textures are sampled at layer
    UV with `layer_sampler` (the stand-in's filtering), clip textures at clip
    UV; `flags` are the `qm_flags` bits."""
    dst = np.asarray(backdrop, np.float64)
    uv = pixel_uv(dst.shape[1], dst.shape[0])
    luv = apply_rows(xform, uv)
    ins = inside(luv)
    lay = sample_vector(layer, luv) if vector else layer_sampler(layer, luv)
    lp = lay[..., :3] * lay[..., 3:4]
    la = lay[..., 3:4]
    has_stroke = flags & FLAG_HAS_STROKE and stroke is not None
    on_mask = flags & FLAG_STROKE_ON_MASK
    if has_stroke:
        st = layer_sampler(stroke, luv) * stroke_opacity
    if has_stroke and not on_mask:
        if flags & FLAG_STROKE_ERASE:
            lp = lp * (1 - st[..., 3:4])
            la = la * (1 - st[..., 3:4])
        else:
            painted = paint_over(lay, st)
            la = painted[..., 3:4]
            lp = painted[..., :3] * la
    lc = unpremultiply(lp, la, 1e-6)
    sa = la[..., 0] * opacity * ins
    if flags & FLAG_USE_MASK:
        mv = mask_value(layer_sampler(mask, luv))
        if has_stroke and on_mask:
            mv = st[..., :3] @ LUMA + mv * (1 - st[..., 3])
        if flags & FLAG_INVERT_MASK:
            mv = 1 - mv
        sa = sa * mv
    if flags & FLAG_USE_CLIP:
        cuv = apply_rows(clip_rows, uv)
        ca = layer_sampler(clip, cuv)[..., 3] * inside(cuv) * clip_opacity
        if flags & FLAG_CLIP_USE_MASK:
            cmv = mask_value(layer_sampler(clip_mask, cuv))
            if flags & FLAG_CLIP_INVERT_MASK:
                cmv = 1 - cmv
            ca = ca * cmv
        sa = sa * ca
    sa = sa[..., None]
    da = dst[..., 3:4]
    dc = dst[..., :3] if data else to_srgb(dst[..., :3])
    cs = lc if data else to_srgb(lc)
    mixed = (1 - da) * cs + da * blend(blend_mode, dc, cs)
    out_a = sa + da * (1 - sa)
    out_rgb = unpremultiply(sa * mixed + da * (1 - sa) * dc, out_a, 1e-6)
    return np.concatenate([out_rgb if data else to_linear(out_rgb), np.clip(out_a, 0, 1)], axis=-1)


# --- merge -------------------------------------------------------------------

def merge(layer, stroke, stroke_opacity=1.0, erase=False, on_mask=False):
    lay = np.asarray(layer, np.float64)
    st = np.asarray(stroke, np.float64) * stroke_opacity
    lp = lay[..., :3] * lay[..., 3:4]
    la = lay[..., 3:4]
    if not erase and not on_mask:
        return paint_over(lay, st)
    if erase:
        lp, la = lp * (1 - st[..., 3:4]), la * (1 - st[..., 3:4])
    else:
        lp, la = st[..., :3] + lp * (1 - st[..., 3:4]), st[..., 3:4] + la * (1 - st[..., 3:4])
    return np.concatenate([unpremultiply(lp, la, 1e-6), np.clip(la, 0, 1)], axis=-1)


# --- brush dabs ------------------------------------------------------------

def falloff_curve(kind, t):
    curves = {
        0: lambda: t * t * (3 - 2 * t),
        1: lambda: np.sqrt(np.maximum(0, 2 * t - t * t)),
        2: lambda: np.sqrt(t),
        3: lambda: t * t,
        4: lambda: t,
        5: lambda: 1 - (1 - t) * (1 - t),
    }
    return curves.get(kind, lambda: np.ones_like(t))()


def _smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0, 1)
    return t * t * (3 - 2 * t)


def tip_coverage(ox, oy, r, hardness, falloff):
    n = np.hypot(ox, oy) / r
    edge = 0.5 / r
    if falloff == 6 or hardness >= 0.999:
        return 1 - _smoothstep(1 - edge, 1 + edge, n)
    t = np.clip((1 - n) / max(1 - hardness, 0.0001), 0, 1)
    if falloff == 7:
        d = 1 - t
        return np.maximum(0, (np.exp(-4 * d * d) - np.exp(-4)) / (1 - np.exp(-4)))
    return falloff_curve(falloff, t)


def stamp(previous, dabs, color, hardness=0.0, falloff=0, buildup=False,
          selection=None, selection_rows=None):
    """One dab pass over the whole buffer: `previous` premultiplied (h, w, 4),
    `dabs` records (cx, cy, radius, flow, density), radius floored at 0.5."""
    prev = np.asarray(previous, np.float64)
    h, w = prev.shape[:2]
    x = np.arange(w)[None, :] + 0.5 + np.zeros((h, 1))
    y = np.arange(h)[:, None] + 0.5 + np.zeros((1, w))
    weight = np.ones((h, w))
    if selection is not None:
        r0, r1 = np.asarray(selection_rows, np.float64)
        su = r0[0] * x + r0[1] * y + r0[2]
        sv = r1[0] * x + r1[1] * y + r1[2]
        ok = (su >= 0) & (su < 1) & (sv >= 0) & (sv < 1)
        sel = np.asarray(selection, np.float64)
        sh, sw = sel.shape[:2]
        weight = np.where(ok, sel[np.clip(np.floor(sv * sh).astype(int), 0, sh - 1),
                                  np.clip(np.floor(su * sw).astype(int), 0, sw - 1), 0], 0.0)
    live = weight > 0  # NaN is not
    weight = np.where(live, np.minimum(weight, 1.0), 0.0)
    a = np.where(live, prev[..., 3] / np.where(live, weight, 1), 0.0)
    for cx, cy, radius, flow, density in dabs:
        r = radius if radius >= 0.5 else 0.5  # also for a radius that is not a number
        qx, qy = x - cx, y - cy
        box = (np.abs(qx) <= r + 1) & (np.abs(qy) <= r + 1)
        cov = sum(tip_coverage(qx + dx, qy + dy, r, hardness, falloff)
                  for dx, dy in ((-0.25, -0.25), (0.25, -0.25), (-0.25, 0.25), (0.25, 0.25))) / 4
        ceiling = np.clip(flow * color[3], 0, 1)

        def deposit(base):
            return 1 - np.maximum(0, base) ** density if density > 0 else np.zeros_like(base)

        if buildup:
            new = a + deposit(1 - cov * ceiling) * (1 - a)
        else:
            new = a + deposit(1 - cov) * np.maximum(0, ceiling - a)
        a = np.where(box, new, a)
    a = a * weight
    out = np.concatenate([np.asarray(color[:3], np.float64) * a[..., None], a[..., None]], axis=-1)
    return np.where(live[..., None], out, prev)


# --- adjustments -------------------------------------------------------------

def rgb2hsv(c):
    mx, mn = c.max(axis=-1), c.min(axis=-1)
    d = mx - mn
    r, g, b = c[..., 0], c[..., 1], c[..., 2]
    k = 6 * d + 1e-10
    h = np.where(mx == r, (g - b) / k, np.where(mx == g, (b - r) / k + 1 / 3, (r - g) / k + 2 / 3))
    return np.stack([np.mod(h, 1.0), d / (mx + 1e-10), mx], axis=-1)


def hsv2rgb(hsv):
    h, s, v = hsv[..., 0:1], hsv[..., 1:2], hsv[..., 2:3]
    k = np.array([1.0, 2 / 3, 1 / 3])
    p = np.abs(np.mod(h + k, 1.0) * 6 - 3)
    return v * (1 - s + s * np.clip(p - 1, 0, 1))


BAYER = np.array([0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5])


def blur_box(tex, direction_px, radius):
    """`qm_blur` with the box kernel along `direction_px` texels per unit of
    radius: premultiplied display-encoded taps with edge fading."""
    tex = np.asarray(tex, np.float64)
    h, w = tex.shape[:2]
    if not radius >= 0.001:
        return tex.copy()
    pm = np.concatenate([to_srgb(tex[..., :3]) * tex[..., 3:4], tex[..., 3:4]], axis=-1)
    uv = pixel_uv(w, h)
    step = np.array(direction_px, np.float64) / np.array([w, h])
    distance = 2 * radius
    steps = min(max(1, int(np.ceil(distance))), 512)
    acc = np.zeros_like(pm)
    for i in range(steps + 1):
        off = (i / steps - 0.5) * distance
        p = uv + step * off
        at = np.clip(p * [w, h] - 0.5, 0, [w - 1, h - 1])
        tap = sample_linear(pm, (at + 0.5) / [w, h])
        px = p * [w, h] - 0.5
        cover = np.clip(np.minimum(px + 1, np.array([w, h]) - px), 0, 1)
        acc += tap * (cover[..., 0:1] * cover[..., 1:2]) / (steps + 1)
    return np.concatenate([to_linear(unpremultiply(acc[..., :3], acc[..., 3:4], 1e-8)),
                           acc[..., 3:4]], axis=-1)


def edge_luma(tex):
    t = np.asarray(tex, np.float64)
    lum = np.clip(to_srgb(np.maximum(t[..., :3], 0), strict=True), 0, 1) @ LUMA
    a = np.clip(t[..., 3], 0, 1)
    return (1 - a) + lum * a


def find_edges(tex, strength, radius, invert):
    e = edge_luma(tex)
    h, w = e.shape
    r = max(1, int(round(radius)))
    jj, ii = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")

    def at(dx, dy):
        return e[np.clip(jj + dy, 0, h - 1), np.clip(ii + dx, 0, w - 1)]

    gx = -at(-r, -r) + at(r, -r) - 2 * at(-r, 0) + 2 * at(r, 0) - at(-r, r) + at(r, r)
    gy = -at(-r, -r) - 2 * at(0, -r) - at(r, -r) + at(-r, r) + 2 * at(0, r) + at(r, r)
    value = 1 - np.clip(np.hypot(gx, gy) * 0.25 * strength, 0, 1)
    if invert:
        value = 1 - value
    return to_linear(np.repeat(value[..., None], 3, axis=-1), strict=True)


def lut_1d(lut, t):
    """Linear interpolation of an (N, 4) table at texture coordinate t."""
    n = lut.shape[0]
    x = np.clip(t * n - 0.5, 0, n - 1)
    i = np.floor(x).astype(int)
    j = np.minimum(i + 1, n - 1)
    f = x - i
    return lut[i] * (1 - f[..., None]) + lut[j] * f[..., None]


def lut_3d(cube, t):
    """Trilinear sample of an (N, N, N, 4) cube indexed [b, g, r] at t = (r, g, b)."""
    n = cube.shape[0]
    x = np.clip(t * n - 0.5, 0, n - 1)
    i = np.floor(x).astype(int)
    j = np.minimum(i + 1, n - 1)
    f = x - i
    out = 0
    for corner in range(8):
        pick = [(j if corner >> axis & 1 else i)[..., axis] for axis in range(3)]
        wgt = np.prod([f[..., axis] if corner >> axis & 1 else 1 - f[..., axis]
                       for axis in range(3)], axis=0)
        out = out + cube[pick[2], pick[1], pick[0]] * wgt[..., None]
    return out


def adjust(backdrop, mode, params=(0, 0, 0, 0), hsv=(0, 1, 1, 0), opacity=1.0, lut=None,
           cube=None, effect=None, mask=None, invert_mask=False, clip=None,
           clip_rows=((1, 0, 0), (0, 1, 0)), clip_opacity=1.0, clip_mask=None,
           clip_invert_mask=False):
    """The adjustment program; `mask`/`clip` None means the switch is off.
    LUT and cube textures are taken as linearly filtered."""
    dst = np.asarray(backdrop, np.float64)
    h, w = dst.shape[:2]
    uv = pixel_uv(w, h)
    p = np.asarray(params, np.float64)
    lut_mode = mode in (6, 7)
    if lut_mode and not (p[0] > 0 and np.isfinite(p[0])):
        return dst.copy()
    c = np.clip(dst[..., :3], 0, 1)
    outc = c
    blurred = dst
    if mode == 0:
        t = c * (255 / 256) + 0.5 / 256
        outc = np.stack([lut_1d(lut, t[..., k])[..., k] for k in range(3)], axis=-1)
    elif mode in (1, 2):
        hsv_c = rgb2hsv(c)
        if mode == 1:
            hsv_c[..., 0] = np.mod(hsv_c[..., 0] + hsv[0], 1.0)
            hsv_c[..., 1] = np.clip(hsv_c[..., 1] * hsv[1], 0, 1)
            hsv_c[..., 2] = np.clip(hsv_c[..., 2] * hsv[2], 0, 1)
        else:
            s = hsv_c[..., 1]
            hsv_c[..., 1] = np.clip(s * (1 + p[0] * (1 - s)), 0, 1)
        outc = hsv2rgb(hsv_c)
    elif mode == 3:
        blurred = np.asarray(effect, np.float64)
        outc = blurred[..., :3]
    elif mode == 4:
        blurred = blur_box(dst, (p[1], p[2]), p[0])
        outc = blurred[..., :3]
    elif mode == 5:
        dist = np.hypot(*np.moveaxis((uv - 0.5) * 2, -1, 0))
        edge = _smoothstep(p[1], p[1] + max(p[2], 0.001), dist)
        outc = np.clip(c * (1 - p[0] * edge[..., None]), 0, 1)
    elif mode in (6, 7):
        t = (np.clip(to_srgb(c, strict=True), 0, 1) * (p[0] - 1) + 0.5) / p[0]
        if mode == 6:
            outc = np.stack([lut_1d(lut, t[..., k])[..., k] for k in range(3)], axis=-1)
        else:
            outc = lut_3d(cube, t)[..., :3]
    elif mode == 8:
        outc = np.maximum(dst[..., :3] * 2.0 ** p[0] + p[1], 0) ** (1 / max(p[2], 0.001))
    elif mode == 9:
        outc = find_edges(dst, p[0], p[1], p[2] > 0.5)
    if lut_mode and p[3] > 0:
        jj, ii = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
        row = int(p[2]) - 1 - jj
        noise = ((BAYER[(row & 3) * 4 + (ii & 3)] + 0.5) / 16 - 0.5) * p[3]
        outc = np.clip(outc + noise[..., None], 0, 1)
    amt = np.full((h, w), float(opacity))
    if mask is not None:
        mv = mask_value(sample_nearest(mask, uv))
        amt = amt * (1 - mv if invert_mask else mv)
    if clip is not None:
        cuv = apply_rows(clip_rows, uv)
        ca = sample_nearest(clip, cuv)[..., 3] * clip_opacity * inside(cuv)
        if clip_mask is not None:
            cmv = mask_value(sample_nearest(clip_mask, cuv))
            ca = ca * (1 - cmv if clip_invert_mask else cmv)
        amt = amt * ca
    a = amt[..., None]
    if mode in (3, 4):
        alpha = dst[..., 3:4] * (1 - a) + blurred[..., 3:4] * a
        pm = (to_srgb(dst[..., :3], strict=True) * dst[..., 3:4] * (1 - a)
              + to_srgb(blurred[..., :3], strict=True) * blurred[..., 3:4] * a)
        return np.concatenate([to_linear(unpremultiply(pm, alpha, 1e-8), strict=True), alpha], -1)
    a = np.where(dst[..., 3:4] < 1e-6, 0.0, a)
    if lut_mode:
        base = to_srgb(c, strict=True)
        color = to_linear(base + (outc - base) * a, strict=True)
    else:
        color = dst[..., :3] + (outc - dst[..., :3]) * a
    return np.concatenate([color, dst[..., 3:4]], axis=-1)


# --- display -----------------------------------------------------------------

def display(image, width, height, primary, secondary, size):
    """The checkerboard blit of `image` stretched over a width x height target."""
    img = np.asarray(image, np.float64)
    c = sample_nearest(img, pixel_uv(width, height))
    x = np.arange(width)[None, :] + 0.5
    y = np.arange(height)[:, None] + 0.5
    square = (np.floor(x / size) + np.floor(y / size)) % 2
    checker = np.where(square[..., None] == 0, to_linear(primary), to_linear(secondary))
    a = np.clip(c[..., 3:4], 0, 1)
    return np.concatenate([checker * (1 - a) + c[..., :3] * a, np.ones((height, width, 1))], -1)
