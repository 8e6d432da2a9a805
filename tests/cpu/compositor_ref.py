"""A NumPy rendition of the CPU compositor, step by step as the compositor is
described: whole-array operations in float32, the outside functions
(`composite_over`, `cpu_apply`, `apply_cpu`, `find_edges`, `gaussian_kernel`)
called the same way. It includes the compositor's guards: a mix whose
amount is 0 keeps the canvas, coordinates that are not numbers sample the
first texel, blurs cap their taps at the canvas diagonal and blur nothing for
a radius that is not finite, and the table mode leaves pixels holding a
value that is not finite.

Used by the tests as the reference and by the benchmark as the rendition to
beat.
"""
import math

import numpy as np

from quillmere2.cpu.blend import _composite_over_encoded, composite_over
from quillmere2.cpu.color import to_linear, to_srgb

LUMA = np.array((0.2126, 0.7152, 0.0722), np.float32)


def canvas_uv(w, h):
    return np.meshgrid((np.arange(w, dtype=np.float32) + 0.5) / w,
                       (np.arange(h, dtype=np.float32) + 0.5) / h)


def _sample(arr, u, v):
    h, w = arr.shape[:2]
    with np.errstate(invalid="ignore"):
        x = np.clip(np.nan_to_num(u * w - 0.5, nan=0.0), 0, w - 1)
        y = np.clip(np.nan_to_num(v * h - 0.5, nan=0.0), 0, h - 1)
    ix = x.astype(np.int32)
    iy = y.astype(np.int32)
    tx = (x - ix).astype(np.float32)[..., None]
    ty = (y - iy).astype(np.float32)[..., None]
    jx = np.minimum(ix + 1, w - 1)
    jy = np.minimum(iy + 1, h - 1)
    return ((arr[iy, ix] * (1 - tx) + arr[iy, jx] * tx) * (1 - ty)
            + (arr[jy, ix] * (1 - tx) + arr[jy, jx] * tx) * ty).astype(np.float32)


def _coords(rows, u, v):
    a, b = rows
    x = np.float32(a[0]) * u + np.float32(a[1]) * v + np.float32(a[2])
    y = np.float32(b[0]) * u + np.float32(b[1]) * v + np.float32(b[2])
    inside = ((x >= 0) & (x <= 1) & (y >= 0) & (y <= 1)).astype(np.float32)
    return x, y, inside


def _mask(arr, u, v, invert):
    m = _sample(arr, u, v)
    value = (m[..., :3] * LUMA).sum(axis=2) * m[..., 3]
    return 1 - value if invert else value


def _clip(d, u, v):
    if d.clip_tex is None:
        return 1.0
    x, y, inside = _coords(d.clip_rows, u, v)
    a = _sample(d.clip_tex, x, y)[..., 3] * inside * np.float32(d.clip_opacity)
    if d.clip_mask_tex is not None:
        a *= _mask(d.clip_mask_tex, x, y, d.clip_invert_mask)
    return a


def _hsv(c, shift):
    hi = c.max(axis=2)
    lo = c.min(axis=2)
    delta = hi - lo
    safe = np.maximum(delta, np.float32(1e-20))
    r, g, b = c[..., 0], c[..., 1], c[..., 2]
    with np.errstate(invalid="ignore", divide="ignore"):
        hue = np.where(hi == r, (g - b) / safe,
                       np.where(hi == g, 2 + (b - r) / safe, 4 + (r - g) / safe)) / np.float32(6)
    hue = np.where(delta > 0, hue, np.float32(0))
    hue = (hue + np.float32(shift[0])) % np.float32(1)
    sat = np.zeros_like(hi)
    np.divide(delta, hi, out=sat, where=hi > 0)
    sat = np.clip(sat * np.float32(shift[1]) if np.ndim(shift[1]) == 0 else sat * shift[1], 0, 1)
    value = np.clip(hi * np.float32(shift[2]), 0, 1)
    offsets = np.array((0, 2 / 3, 1 / 3))
    wave = np.clip(np.abs(((hue[..., None] + offsets) % 1) * 6 - 3) - 1, 0, 1)
    return value[..., None] * (1 + (wave - 1) * sat[..., None])


def _taps(radius, gaussian, w, h):
    diag = math.ceil(math.hypot(w, h))
    if gaussian:
        from quillmere2.gpu.filters import gaussian_kernel

        weights = gaussian_kernel(radius)
        middle = len(weights) // 2
        folded = {}
        for i, weight in enumerate(weights):
            offset = min(max(i - middle, -diag), diag)
            folded[offset] = folded.get(offset, 0.0) + float(weight)
        return sorted(folded.items())
    distance = 2 * radius
    steps = max(1, min(diag, int(math.ceil(distance))))
    return [((i / steps - 0.5) * distance, 1 / (steps + 1)) for i in range(steps + 1)]


def _blur_axis(source, u, v, radius, direction, gaussian=True):
    if not math.isfinite(radius) or radius < 0.001:
        return source.copy()
    h, w = source.shape[:2]
    pre = source.copy()
    pre[..., :3] = to_srgb(source[..., :3]) * source[..., 3:4]
    acc = np.zeros_like(source)
    for offset, weight in _taps(radius, gaussian, w, h):
        x = u + np.float32(direction[0] * offset)
        y = v + np.float32(direction[1] * offset)
        sample = _sample(pre, x, y)
        if not gaussian:
            px = x * w - np.float32(0.5)
            py = y * h - np.float32(0.5)
            cx = np.nan_to_num(np.clip(np.minimum(px + 1, w - px), 0, 1), nan=0.0)
            cy = np.nan_to_num(np.clip(np.minimum(py + 1, h - py), 0, 1), nan=0.0)
            sample *= (cx * cy)[..., None]
        acc += sample * np.float32(weight)
    colour = np.zeros_like(acc[..., :3])
    np.divide(acc[..., :3], acc[..., 3:4], out=colour, where=acc[..., 3:4] > 1e-8)
    acc[..., :3] = to_linear(colour)
    return acc


def crossfade(canvas, styled, amount):
    """Premultiplied display-encoded fade by `amount` (h, w, 1); sides with
    weight 0 are left out."""
    keep = 1 - amount
    with np.errstate(invalid="ignore", over="ignore"):
        ca = np.where(keep != 0, canvas[..., 3:4] * keep, 0)
        sa = np.where(amount != 0, styled[..., 3:4] * amount, 0)
        alpha = ca + sa
        pc = np.where(keep != 0, to_srgb(canvas[..., :3]) * canvas[..., 3:4] * keep, 0)
        ps = np.where(amount != 0, to_srgb(styled[..., :3]) * styled[..., 3:4] * amount, 0)
        premult = (pc + ps).astype(np.float32)
    straight = np.zeros_like(premult)
    np.divide(premult, alpha, out=straight, where=alpha > 1e-8)
    return to_linear(straight), alpha.astype(np.float32)


def fade(out, other, amount):
    """`out` cross-faded towards `other` in place; a pixel whose amount is 0
    keeps its value exactly."""
    rgb, alpha = crossfade(out, other, amount)
    out[...] = np.where(amount != 0, np.concatenate([rgb, alpha], axis=2), out)


def compose_style(pixels, backdrop, draw, cpu_apply=None):
    """The style scope's plain and styled compositions cross-faded by the
    style's opacity and mask."""
    if cpu_apply is None:
        from quillmere2.core.effects import cpu_apply
    h, w = backdrop.shape[:2]
    u, v = canvas_uv(w, h)
    source = pixels.copy()
    if draw.mask_tex is not None:
        source[..., 3] *= _mask(draw.mask_tex, u, v, draw.invert_mask)
    source[..., 3] *= _clip(draw, u, v)
    plain = backdrop.copy()
    composite_over(plain, source[..., :3], source[..., 3] * np.float32(draw.opacity), draw.blend_mode)
    styled = cpu_apply(source, draw.definition, backdrop, draw.blend_mode, draw.opacity)
    amount = np.full((h, w, 1), draw.effect_opacity, np.float32)
    if draw.effect_mask_tex is not None:
        amount *= _mask(draw.effect_mask_tex, u, v, draw.effect_invert_mask)[..., None]
    rgb, alpha = crossfade(plain, styled, amount)
    return np.concatenate([rgb, alpha], axis=-1)


# ---------------------------------------------------------------------------
# Steps


def layer_step(out, d, u, v):
    if d.tex is None:
        return
    x, y, inside = _coords(d.rows, u, v)
    if getattr(d, "is_vector", False) and not d.is_data:
        pre = d.tex.copy()
        pre[..., :3] *= pre[..., 3:4]
        s = _sample(pre, x, y)
        rgb = np.zeros_like(s[..., :3])
        np.divide(s[..., :3], s[..., 3:4], out=rgb, where=s[..., 3:4] > 1e-8)
        s[..., :3] = rgb
    else:
        s = _sample(d.tex, x, y)
    t = None
    if d.stroke_tex is not None:
        t = _sample(d.stroke_tex, x, y) * np.float32(d.stroke_opacity)
        if not d.stroke_on_mask:
            if d.stroke_erase:
                s[..., 3] *= 1 - t[..., 3]
            else:
                sa, da = t[..., 3:4], s[..., 3:4]
                c = np.zeros_like(t[..., :3])
                np.divide(t[..., :3], sa, out=c, where=sa > 0)
                a = sa + da * (1 - sa)
                n = to_srgb(c) * sa + to_srgb(s[..., :3]) * da * (1 - sa)
                q = np.zeros_like(n)
                np.divide(n, a, out=q, where=a > 0)
                s[..., :3] = to_linear(q)
                s[..., 3:4] = a
    k = s[..., 3] * np.float32(d.opacity) * inside
    if d.mask_tex is not None:
        m = _mask(d.mask_tex, x, y, False)
        if t is not None and d.stroke_on_mask:
            m = (t[..., :3] * LUMA).sum(axis=2) + m * (1 - t[..., 3])
        if d.invert_mask:
            m = 1 - m
        k = k * m
    k = k * _clip(d, u, v)
    blend = _composite_over_encoded if d.is_data else composite_over
    blend(out, s[..., :3], k, d.blend_mode)


def _amount(d, u, v, h, w):
    amt = np.full((h, w), d.opacity, dtype=np.float32)
    if d.mask_tex is not None:
        amt *= _mask(d.mask_tex, u, v, d.invert_mask)
    amt *= _clip(d, u, v)
    return amt


def adjust_step(out, u, v, w, h, d):
    mode, p = d.mode, d.params
    c = np.clip(out[..., :3], 0, 1)
    with np.errstate(all="ignore"):
        if mode in ("PSD_LUT", "PSD_CUBE"):
            from quillmere2.psd.compat import apply_cpu

            spec = {"size": int(p[0]), "cube": mode == "PSD_CUBE",
                    "data": d.cube_tex if mode == "PSD_CUBE" else d.lut_tex,
                    "dither": p[3], "height": p[2]}
            adjusted = apply_cpu(c, spec)
        elif mode == "HDR_EXPOSURE":
            adjusted = np.power(np.maximum(out[..., :3] * np.float32(2.0 ** p[0]) + np.float32(p[1]), 0),
                                np.float32(1.0 / max(p[2], 0.001)))
        elif mode == "HSV":
            adjusted = _hsv(c, d.hsv)
        elif mode == "VIBRANCE":
            hi, lo = c.max(axis=2), c.min(axis=2)
            saturation = np.zeros_like(hi)
            np.divide(hi - lo, hi, out=saturation, where=hi > 0)
            adjusted = _hsv(c, (0.0, 1 + np.float32(p[0]) * (1 - saturation), 1.0))
        elif mode == "VIGNETTE":
            amount, midpoint, feather, _ = p
            r = np.sqrt((u * 2 - 1) ** 2 + (v * 2 - 1) ** 2)
            edge = np.clip((r - np.float32(midpoint)) / np.float32(max(feather, 0.001)), 0, 1)
            edge = edge * edge * (3 - 2 * edge)
            adjusted = np.clip(c * (1 - np.float32(amount) * edge[..., None]), 0, 1)
        elif mode == "FIND_EDGES":
            from quillmere2.cpu.edges import find_edges

            adjusted = find_edges(out, p[0], p[1], p[2] > 0.5)
        elif mode == "GAUSSIAN_BLUR":
            horizontal = _blur_axis(out, u, v, p[0], (1.0 / w, 0.0))
            blurred = _blur_axis(horizontal, u, v, p[0], (0.0, 1.0 / h))
            adjusted = blurred[..., :3]
        elif mode == "MOTION_BLUR":
            blurred = _blur_axis(out, u, v, p[0], (p[1] / w, p[2] / h), False)
            adjusted = blurred[..., :3]
        else:
            lut = np.asarray(d.lut_tex, np.float32)
            x = c * np.float32(255)
            finite = np.isfinite(out[..., :3]).all(axis=2)
            i = np.where(np.isfinite(x), x, 0).astype(np.int32)
            j = np.minimum(i + 1, 255)
            t = (x - i).astype(np.float32)
            adjusted = np.stack([lut[i[..., ch], ch] * (1 - t[..., ch]) + lut[j[..., ch], ch] * t[..., ch]
                                 for ch in range(3)], axis=2)
        amt = _amount(d, u, v, h, w)
        if mode in ("GAUSSIAN_BLUR", "MOTION_BLUR"):
            fade(out, blurred, amt[..., None])
            return
        amt = np.where(out[..., 3] >= np.float32(1e-6), amt, np.float32(0))
        if mode not in ("PSD_LUT", "PSD_CUBE", "HDR_EXPOSURE", "HSV", "VIBRANCE", "VIGNETTE", "FIND_EDGES",
                        "GAUSSIAN_BLUR", "MOTION_BLUR"):
            amt = np.where(finite, amt, np.float32(0))
        a = amt[..., None]
        if mode in ("PSD_LUT", "PSD_CUBE"):
            s = to_srgb(c)
            out[..., :3] = to_linear(np.where(a != 0, s + (adjusted - s) * a, s))
        else:
            out[..., :3] = np.where(a != 0, out[..., :3] + (adjusted - out[..., :3]) * a, out[..., :3])


def effect_step(out, d, u, v, h, w, cpu_apply):
    styled = cpu_apply(out, d.definition)
    fade(out, styled, _amount(d, u, v, h, w)[..., None])


def evaluate_draws(draws, w, h, background=None, base=None, effects=None):
    """`effects`: the module that provides `compose_style` and `cpu_apply`
    (default: quillmere2.core.effects)."""
    from quillmere2.gpu.draw import AdjustDraw, EffectDraw, GroupDraw, LayerDraw, StyleDraw

    def outside():
        if effects is not None:
            return effects
        import quillmere2.core.effects as module
        return module

    if base is None:
        out = np.zeros((h, w, 4), np.float32)
        if background is not None:
            out[...] = background
    else:
        out = np.array(base, dtype=np.float32)
    u, v = canvas_uv(w, h)
    for d in draws:
        if isinstance(d, StyleDraw):
            pixels = evaluate_draws(d.draws, w, h, effects=effects)
            out = np.asarray(outside().compose_style(pixels, out, d), np.float32)
            continue
        if isinstance(d, GroupDraw):
            sub = evaluate_draws(d.draws, w, h, effects=effects)
            d = LayerDraw(sub, opacity=d.opacity, blend_mode=d.blend_mode, is_data=d.is_data,
                          mask_tex=d.mask_tex, invert_mask=d.invert_mask, clip_tex=d.clip_tex,
                          clip_rows=d.clip_rows, clip_opacity=d.clip_opacity,
                          clip_mask_tex=d.clip_mask_tex, clip_invert_mask=d.clip_invert_mask)
        if isinstance(d, EffectDraw):
            effect_step(out, d, u, v, h, w, outside().cpu_apply)
        elif isinstance(d, AdjustDraw):
            adjust_step(out, u, v, w, h, d)
        else:
            layer_step(out, d, u, v)
    out[..., 3] = np.clip(out[..., 3], 0, 1)
    return out.astype(np.float32, copy=False)
