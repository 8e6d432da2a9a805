"""Blending a layer into a pixel array, the CPU twin of the composite shader.

`composite_over(out, rgb, alpha, blend_mode)` blends a colour layer in display
(sRGB) encoding; `_composite_over_encoded(out, rgb, alpha, blend_mode)` blends
the stored values as they are, for layers that hold data. Both work in place:

- `out`: the canvas, float32 (h, w, 4), straight alpha (linear for colour);
- `rgb`: the layer's straight colour, broadcastable to (h, w, 3);
- `alpha`: the layer's coverage, broadcastable to (h, w), with opacity, mask
  and clip already multiplied in;
- `blend_mode`: one of the eleven host blend names; another raises ValueError.

Per pixel, with da the canvas alpha and sa the coverage, dc and cs the canvas
and layer colour (taken through `to_srgb` for `composite_over`):

    mixed = (1 - da) * cs + da * B(dc, cs)
    a     = sa + da * (1 - sa)
    c     = (sa * mixed + da * (1 - sa) * dc) / a      where a > 1e-6, else 0
    out   = (c, back through `to_linear` for `composite_over`; clamp(a, 0, 1))

Blend table B(cd, cs), per channel (the shader's numbers 0 to 10):

    NORMAL      cs
    MULTIPLY    cd * cs
    SCREEN      cd + cs - cd * cs
    OVERLAY     2 cd cs                  where cd < 0.5,  else 1 - 2 (1 - cd)(1 - cs)
    SOFT_LIGHT  cd - (1 - 2 cs) cd (1 - cd)   where cs <= 0.5,
                else cd + (2 cs - 1)(D - cd), D = ((16 cd - 12) cd + 4) cd where cd <= 0.25, else sqrt(cd)
    HARD_LIGHT  2 cd cs                  where cs < 0.5,  else 1 - 2 (1 - cd)(1 - cs)
    ADD         clamp(cd + cs, 0, 1)
    SUBTRACT    clamp(cd - cs, 0, 1)
    DIFFERENCE  |cd - cs|
    DARKEN      min(cd, cs)
    LIGHTEN     max(cd, cs)

Colour is not clamped, only alpha; all arithmetic is float32, as on the GPU.
"""
import numpy as np

from quillmere2.cpu.color import to_linear, to_srgb


def _overlay(cd, cs):
    return np.where(cd < 0.5, 2 * cd * cs, 1 - 2 * (1 - cd) * (1 - cs))


def _soft_light(cd, cs):
    d = np.where(cd <= 0.25, ((16 * cd - 12) * cd + 4) * cd, np.sqrt(np.maximum(cd, 0)))
    return np.where(cs <= 0.5, cd - (1 - 2 * cs) * cd * (1 - cd), cd + (2 * cs - 1) * (d - cd))


def _hard_light(cd, cs):
    return np.where(cs < 0.5, 2 * cd * cs, 1 - 2 * (1 - cd) * (1 - cs))


BLEND_FUNCTIONS = {
    "NORMAL": lambda cd, cs: cs,
    "MULTIPLY": lambda cd, cs: cd * cs,
    "SCREEN": lambda cd, cs: cd + cs - cd * cs,
    "OVERLAY": _overlay,
    "SOFT_LIGHT": _soft_light,
    "HARD_LIGHT": _hard_light,
    "ADD": lambda cd, cs: np.clip(cd + cs, 0, 1),
    "SUBTRACT": lambda cd, cs: np.clip(cd - cs, 0, 1),
    "DIFFERENCE": lambda cd, cs: np.abs(cd - cs),
    "DARKEN": np.minimum,
    "LIGHTEN": np.maximum,
}

_EPS = np.float32(1e-6)


def _prepare(out, rgb, alpha, blend_mode):
    if not isinstance(out, np.ndarray) or out.dtype != np.float32 or out.ndim != 3 \
            or out.shape[2] != 4:
        raise ValueError("the canvas must be a float32 array of shape (height, width, 4)")
    function = BLEND_FUNCTIONS.get(blend_mode) if isinstance(blend_mode, str) else None
    if function is None:
        raise ValueError("unknown blend mode %r" % (blend_mode,))
    h, w = out.shape[:2]
    try:
        rgb = np.broadcast_to(np.asarray(rgb, dtype=np.float32), (h, w, 3))
        sa = np.broadcast_to(np.asarray(alpha, dtype=np.float32), (h, w))
    except ValueError:
        raise ValueError("layer colour and coverage must fit a %d x %d canvas" % (w, h)) from None
    return function, rgb, sa[..., None]


def _blend(out, rgb, alpha, blend_mode, encoded):
    function, cs, sa = _prepare(out, rgb, alpha, blend_mode)
    with np.errstate(all="ignore"):
        da = out[..., 3:4].copy()
        dc = out[..., :3] if encoded else to_srgb(out[..., :3])
        if not encoded:
            cs = to_srgb(cs)
        mixed = (1 - da) * cs + da * function(dc, cs)
        a = sa + da * (1 - sa)
        num = sa * mixed + da * (1 - sa) * dc
        colour = np.zeros(num.shape, np.float32)
        np.divide(num, a, out=colour, where=np.broadcast_to(a > _EPS, num.shape))
        out[..., :3] = colour if encoded else to_linear(colour)
        out[..., 3] = np.clip(a[..., 0], 0, 1)
    return out


def composite_over(out, rgb, alpha, blend_mode):
    """Blends a colour layer into `out` in display encoding (in place)."""
    return _blend(out, rgb, alpha, blend_mode, encoded=False)


def _composite_over_encoded(out, rgb, alpha, blend_mode):
    """Blends a data layer into `out` on its stored values (in place)."""
    return _blend(out, rgb, alpha, blend_mode, encoded=True)
