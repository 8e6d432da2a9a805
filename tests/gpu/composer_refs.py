"""NumPy references of the layer-style composition, written from its rules
on top of the coverage references: gradient tables and their geometry, alpha
bounds, the effect paint pass, stacked exterior strokes, the whole style
step and the style as a filter. Arrays are (rows, columns, ...) with row 0
the bottom row, as textures store them; every texture has the composition's
size unless stated, and samples at uv are nearest texels."""
import json
import math

import numpy as np

import coverage_refs as cref
from quillmere2.cpu.color import to_linear

THRESHOLD = cref.THRESHOLD
EMPTY_BOX = tuple(float(np.float32(v)) for v in (1e20, 1e20, -1e20, -1e20))  # as the texture holds it
KIND_ORDER = ("DropShadow", "OuterGlow", "InnerGlow", "InnerShadow", "Stroke")
INTERIOR = ("InnerGlow", "InnerShadow", "Stroke")
HOST_IDS = {name: i for i, name in enumerate((
    "NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT",
    "ADD", "SUBTRACT", "DIFFERENCE", "DARKEN", "LIGHTEN"))}
IDS = {name: i for i, name in enumerate(cref.NAMES)}
IDENTITY_ROWS = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0))
POSITIONS = np.linspace(0, 1, 4096, dtype=np.float32)


def finite32(x):
    with np.errstate(over="ignore"):
        return math.isfinite(x) and math.isfinite(float(np.float32(x)))


def channels(colour):
    """The first three channels of a colour record, each 0 where it is not
    finite as a 32-bit float."""
    return [float(x) if finite32(float(x)) else 0.0 for x in colour["c"][:3]]


# -- sampling ---------------------------------------------------------------------------------------


def sample(image, u, v, zero=False):
    """Nearest texels of `image` at (u, v); zero outside the unit square with `zero`."""
    image = np.asarray(image, np.float64)
    h, w = image.shape[:2]
    ix = np.clip(np.floor(u * w).astype(np.int64), 0, w - 1)
    iy = np.clip(np.floor(v * h).astype(np.int64), 0, h - 1)
    out = image[iy, ix]
    if zero:
        outside = (u < 0) | (v < 0) | (u > 1) | (v > 1)
        out = np.where(outside[..., None] if out.ndim > outside.ndim else outside, 0.0, out)
    return out


def canvas_uv(h, w):
    rows, cols = np.mgrid[0:h, 0:w]
    return (cols + 0.5) / w, (rows + 0.5) / h


def mask_value(m, inverted):
    v = (0.2126 * m[..., 0] + 0.7152 * m[..., 1] + 0.0722 * m[..., 2]) * m[..., 3]
    return 1 - v if inverted else v


# -- gradient tables and geometry ---------------------------------------------------------------------


def gradient_table(params):
    """The (4096, 4) table of the effect's gradient, or None."""
    gradient = params.get("paint", {}).get("Gradient")
    if gradient is None:
        return None
    stops = sorted(((float(s[0]), channels(s[1])) for s in gradient.get("stops", []) if math.isfinite(float(s[0]))),
                   key=lambda s: s[0])
    table = np.zeros((4096, 4), np.float32)
    if stops:
        xp = [s[0] for s in stops]
        for c in range(3):
            table[:, c] = np.interp(POSITIONS, xp, [s[1][c] for s in stops])
    else:
        table[:, :3] = POSITIONS[:, None]
    table[:, :3] = to_linear(table[:, :3])
    opacity = sorted((float(p), float(o)) for p, o, *_ in gradient.get("opacity_stops", [])
                     if math.isfinite(float(p)) and finite32(float(o)))
    if opacity:
        table[:, 3] = np.interp(POSITIONS, [p for p, _ in opacity], [o for _, o in opacity])
    else:
        table[:, 3] = 1.0
    return table


def gradient_at(table, t):
    x = np.clip(t, 0, 1) * 4095
    i = np.floor(x).astype(np.int64)
    lo = table[i].astype(np.float64)
    hi = table[np.minimum(i + 1, 4095)].astype(np.float64)
    return lo + (hi - lo) * (x - i)[..., None]


STYLE_IDS = {"Linear": 0, "Radial": 1, "Angle": 2, "Reflected": 3, "Diamond": 4}


def gradient_t(gradient, box, margin, h, w):
    """The gradient parameter of every texel (rows bottom-up) over `box`
    (x0, y0, x1, y1 top-down) widened by `margin`, or the whole image."""
    angle = float(gradient.get("angle", 90.0))
    angle = math.radians(angle if finite32(angle) else 90.0)
    scale = float(gradient.get("scale", 1.0))
    scale = scale if finite32(scale) else 1.0
    offset = [float(x) for x in gradient.get("offset", (0.0, 0.0))]
    if not all(finite32(x) for x in offset):
        offset = [0.0, 0.0]
    style = STYLE_IDS.get(gradient.get("style"), 0)
    if float(gradient.get("align", True)) != 0:
        x0, y0, x1, y1 = box
        origin = np.array([x0 - margin, y0 - margin])
        size = np.maximum(np.array([x1 + margin, y1 + margin]) - origin, 1.0)
    else:
        origin, size = np.zeros(2), np.array([w, h], float)
    c, s = math.cos(angle), math.sin(angle)
    sc = max(0.001, scale)
    centre = origin + size * 0.5 + np.array(offset) * size
    chord = max(1.0, min(size[0] / max(abs(c), 1e-6), size[1] / max(abs(s), 1e-6))) * sc
    length = sc * math.sqrt((size[0] * c) ** 2 + (size[1] * s) ** 2)
    if style in (0, 3):
        delta = np.array([c, -s]) * chord * 0.5
        end = np.floor(centre + delta + 1e-4)
        start = centre if style == 3 else np.floor(centre - delta + 1e-4)
        v = end - start
        span = float(np.hypot(*v))
        if span >= 0.5:
            c, s = v[0] / span, -v[1] / span
            chord = 2 * span if style == 3 else span
            if style == 0:
                centre = (start + end) / 2
    rows, cols = np.mgrid[0:h, 0:w]
    dx = cols + 0.5 - centre[0]
    dy = (h - 1 - rows) + 0.5 - centre[1]
    along = dx * c - dy * s
    across = dx * s + dy * c
    corner = 0.5 * (c - s)
    if style == 1:
        t = np.hypot(dx, dy) / max(length * 0.5, 0.001)
    elif style == 2:
        turn = np.where((dx == 0) & (dy == 0), 0.0, np.arctan2(-dy, dx))
        t = np.mod((math.atan2(s, c) - turn) / 6.28318530718, 1.0)
    elif style == 3:
        t = np.abs(along - corner) / max(chord * 0.5, 0.001)
    elif style == 4:
        t = (np.abs(along) + np.abs(across)) / max(length * 0.5, 0.001)
    else:
        t = (along - corner) / chord + 0.5
    t = np.clip(t, 0, 1)
    return 1 - t if float(gradient.get("reverse", False)) != 0 else t


def bounds(alpha):
    """The top-down box (x0, y0, x1, y1) of the texels above the threshold."""
    h = alpha.shape[0]
    ys, xs = np.nonzero(np.asarray(alpha) > THRESHOLD)
    if len(xs) == 0:
        return EMPTY_BOX
    top = h - 1 - ys
    return (float(xs.min()), float(top.min()), float(xs.max() + 1), float(top.max() + 1))


def margin_of(params):
    size = max(0.0, min(float(params.get("size", 0.0)), 512.0))   # NaN gives 0
    position = params.get("position")
    share = 0.5 if position == "Center" else 0.0 if position == "Inside" else 1.0
    return max(math.ceil(size * share) - 1, 0)


# -- the effect paint pass ----------------------------------------------------------------------------


def unit_opacity(value):
    """An opacity limited to 0..1, NaN counting as 0."""
    value = float(value)
    return 0.0 if math.isnan(value) else min(max(value, 0.0), 1.0)


def opacity_of(params):
    return unit_opacity(params.get("common", {}).get("opacity", 1.0))


def paint(base, alpha, maps, kind, params, channel, box=None, full=False):
    """The fx_paint result: `maps` (h, w, 2) coverage, `box` the bounds box or
    None (the placeholder's texel)."""
    h, w = alpha.shape
    paint_record = params.get("paint", {})
    gradient = paint_record.get("Gradient") or {}
    table = gradient_table(params)
    colour = params.get("color") or paint_record.get("Color")
    effect = [0.0, 0.0, 0.0, 0.0]
    if colour:
        effect = [float(x) for x in to_linear(channels(colour))] + [1.0]
    if table is not None:
        effect = [1.0, 1.0, 1.0, 1.0]
    rf = 1.0 / max(0.01, float(params.get("range", 1.0))) ** 2
    cov = np.asarray(maps, np.float64)[..., channel]
    col = np.broadcast_to(np.array(effect), (h, w, 4)).copy()
    if table is not None and "Glow" in kind:
        col = gradient_at(table, 1 - cov)
        cov = np.minimum(1, cov * rf)
    elif table is not None:
        col = gradient_at(table, gradient_t(gradient, box if box is not None else (1, 1, 1, 1),
                                            margin_of(params), h, w))
    amount = np.ones((h, w)) if full else cov * opacity_of(params)
    amount = amount * col[..., 3]
    b = np.array(base, np.float64)
    if channel == 1:
        b[..., 3] = np.where(alpha > THRESHOLD, 1.0, 0.0)
    source = np.concatenate([col[..., :3], amount[..., None]], axis=-1)
    mode = IDS[params.get("common", {}).get("blend", "Normal")]
    return cref.over(source, b, mode)


def stroke_exterior(base, alpha, strokes, box=None):
    """Stacked exterior strokes over `base`, the first on top."""
    acc = np.zeros(alpha.shape + (4,))
    cover = np.zeros(alpha.shape)
    for params in strokes:
        maps = cref.coverage(alpha, "Stroke", params)
        painted = paint(base, alpha, maps, "Stroke", params, 0, box, full=True)
        k = maps[..., 0] * opacity_of(params) * (1 - cover)
        acc = acc + np.concatenate([cref.enc(painted[..., :3]) * painted[..., 3:], painted[..., 3:]],
                                   axis=-1) * k[..., None]
        cover = cover + maps[..., 0] * opacity_of(params) * (1 - cover)
    b = np.asarray(base, np.float64)
    k = 1 - cover
    a = b[..., 3] * k + acc[..., 3]
    with np.errstate(divide="ignore", invalid="ignore"):
        rgb = cref.dec((cref.enc(b[..., :3]) * (b[..., 3] * k)[..., None] + acc[..., :3]) / a[..., None])
    rgb = np.where((a > 1e-8)[..., None], rgb, 0.0)
    return np.concatenate([rgb, a[..., None]], axis=-1)


# -- the whole style step -----------------------------------------------------------------------------


def effect_list(definition):
    value = json.loads(definition)

    def flat(v):
        if isinstance(v, list):
            for item in v:
                yield from flat(item)
        else:
            yield v

    pairs = [next(iter(record.items())) for record in flat(value)]
    return [(k, p) for k, p in pairs if p.get("common", {}).get("enabled", True)]


def clip_coverage(clip, u, v, clip_rows, clip_opacity, clip_mask, clip_invert):
    """The clip base's coverage at canvas (u, v): its alpha where `clip_rows`
    map the point, times `clip_opacity` and its mask."""
    (r0, r1) = clip_rows
    pu = r0[0] * u + r0[1] * v + r0[2]
    pv = r1[0] * u + r1[1] * v + r1[2]
    k = sample(clip, pu, pv, zero=True)[..., 3] * clip_opacity
    if clip_mask is not None:
        k = k * mask_value(sample(clip_mask, pu, pv, zero=True), clip_invert)
    return k


def host_alpha(layer, mask=None, invert_mask=False, clip=None, clip_rows=IDENTITY_ROWS, clip_opacity=1.0,
               clip_mask=None, clip_invert=False):
    h, w = layer.shape[:2]
    u, v = canvas_uv(h, w)
    a = np.asarray(layer, np.float64)[..., 3]
    if mask is not None:
        a = a * mask_value(sample(mask, u, v, zero=True), invert_mask)
    if clip is not None:
        a = a * clip_coverage(clip, u, v, clip_rows, clip_opacity, clip_mask, clip_invert)
    return a


def apply(backdrop, layer, definition, *, mask=None, invert_mask=False, clip=None, clip_rows=IDENTITY_ROWS,
          clip_opacity=1.0, clip_mask=None, clip_invert=False, blend="NORMAL", opacity=1.0,
          effect_opacity=1.0, effect_mask=None, effect_invert=False):
    """The target of one style step."""
    effects = effect_list(definition)
    alpha = host_alpha(layer, mask, invert_mask, clip, clip_rows, clip_opacity, clip_mask, clip_invert)
    alpha32 = alpha.astype(np.float32)

    def shape_gradient(kind, params):
        gradient = params.get("paint", {}).get("Gradient")
        return "Glow" not in kind and isinstance(gradient, dict) and float(gradient.get("align", True)) != 0

    box = bounds(alpha32) if any(shape_gradient(k, p) for k, p in effects) else None
    exterior = np.asarray(backdrop, np.float64)
    interior = np.asarray(layer, np.float64)
    for kind in KIND_ORDER:
        inside = kind in INTERIOR
        for k, params in reversed(effects):
            if k != kind or (k == "Stroke" and params.get("position", "Outside") == "Outside"):
                continue
            channel = 1 if inside else 0
            maps = cref.coverage(alpha32, k, params)
            current = interior if inside else exterior
            out = paint(current, alpha32, maps, k, params, channel, box)
            if inside:
                interior = out
            else:
                exterior = out
    strokes = [p for k, p in effects if k == "Stroke" and p.get("position", "Outside") != "Inside"]
    if len(strokes) == 1:
        exterior = paint(exterior, alpha32, cref.coverage(alpha32, "Stroke", strokes[0]), "Stroke", strokes[0],
                         0, box)
    elif strokes:
        exterior = stroke_exterior(exterior, alpha32, strokes, box)
    return finish(backdrop, layer, interior, exterior, alpha32, HOST_IDS[blend], opacity, effect_opacity,
                  effect_mask, effect_invert)


def finish(backdrop, layer, interior, exterior, alpha, mode, opacity, effect_opacity, effect_mask=None,
           effect_invert=False):
    b = np.asarray(backdrop, np.float64)
    i = np.array(interior, np.float64)
    i[..., 3] = alpha
    styled = cref.mix_pm(b, cref.over(i, np.asarray(exterior, np.float64), mode), opacity)
    lay = np.array(layer, np.float64)
    lay[..., 3] = alpha * opacity
    plain = cref.over(lay, b, mode)
    k = np.full(alpha.shape, float(effect_opacity))
    if effect_mask is not None:
        h, w = alpha.shape
        k = k * mask_value(sample(effect_mask, *canvas_uv(h, w)), effect_invert)
    return cref.mix_pm(plain, styled, k[..., None])


def plain(backdrop, layer, blend="NORMAL", opacity=1.0):
    """The layer over the backdrop without a style."""
    lay = np.array(layer, np.float64)
    lay[..., 3] *= opacity
    return cref.over(lay, np.asarray(backdrop, np.float64), HOST_IDS[blend])


def apply_filter(source, definition, h=None, w=None, *, opacity=1.0, mask=None, invert_mask=False, clip=None,
                 clip_rows=IDENTITY_ROWS, clip_opacity=1.0, clip_mask=None, clip_invert=False):
    """The target of the style applied to `source` as a filter, at the
    target's size (h, w; the source's own by default)."""
    source = np.asarray(source, np.float64)
    h = source.shape[0] if h is None else h
    w = source.shape[1] if w is None else w
    u, v = canvas_uv(h, w)
    seen = sample(source, u, v)
    styled = apply(np.zeros((h, w, 4)), seen, definition)
    k = np.full((h, w), float(opacity))
    if mask is not None:
        k = k * mask_value(sample(mask, u, v, zero=True), invert_mask)
    if clip is not None:
        k = k * clip_coverage(clip, u, v, clip_rows, clip_opacity, clip_mask, clip_invert)
    return cref.mix_pm(seen, styled, k[..., None])
