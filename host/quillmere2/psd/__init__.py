"""The add-on's layered-file (PSD) package: reading and writing layered files
and the native services behind them. This package is the one home of those
services; its modules are `sheet_codec` (the blend-name table), and the
adjustment, worker and OpenEXR modules that join it.

`native()` returns the native renderer. Its `effect_pixels` draws layer
styles on pixels that cross as a native pixel buffer:

- `width * height * 16` bytes, rows from the top of the image down, each
  pixel four float32 numbers R, G, B, A in the machine's byte order;
- colour in display encoding (sRGB transfer), straight alpha, values as they
  are (no clamping).

`effect_pixels(definition, width, height, layer)` returns the layer with its
style drawn; with the keywords `backdrop` (a buffer of the same form),
`host_blend` (a renderer blend name, a value of `sheet_codec.REVERSE`) and
`host_opacity` (a float) it returns the finished composite of the styled
layer over the backdrop with that blend and opacity.

This stand-in draws what a test can check by hand, in display encoding:

- "Stroke": a one-pixel outline, the transparent pixels (alpha 0) that touch
  a covered pixel (alpha > 0) across an edge, with alpha `common.opacity`;
- "DropShadow": the layer's alpha moved by `distance` pixels along `angle`
  (degrees, counter-clockwise from +x, y up, rounded to whole pixels), alpha
  times `common.opacity`;
- both in the colour `color`, or else `paint` → `Color` (`c` as it stands);
  other styles, records whose `common.enabled` is false and records without
  a colour draw nothing.

Each style is drawn from the layer's own alpha and put under what is drawn
so far ("over" in straight alpha); a list of records draws each in turn. The composite over a backdrop blends the styled
pixels with `cpu.blend._composite_over_encoded`, the host blend whose
`REVERSE` name was given, coverage alpha times `host_opacity`.

Every call is recorded in `calls` as a `Call` (the positional and keyword
arguments exactly as given); `calls` is emptied at every host reset.
"""
import json
import math
from dataclasses import dataclass, field

import numpy as np

calls = []


@dataclass
class Call:
    args: tuple
    kwargs: dict = field(default_factory=dict)


def _unpack(buffer, width, height):
    raw = np.frombuffer(buffer, dtype=np.uint8)
    if raw.size != width * height * 16:
        raise ValueError("a native pixel buffer of %d bytes for a %d x %d image" % (raw.size, width, height))
    return raw.view(np.float32).reshape(height, width, 4).copy()


def _over(top, below):
    """Straight-alpha "over" of `top` on `below`."""
    ta, ba = top[..., 3:4], below[..., 3:4]
    a = ta + ba * (1 - ta)
    premult = top[..., :3] * ta + below[..., :3] * ba * (1 - ta)
    out = np.zeros_like(top)
    np.divide(premult, a, out=out[..., :3], where=a > 0)
    out[..., 3:4] = a
    return out


def _fill(alpha, colour, opacity):
    out = np.zeros(alpha.shape + (4,), np.float32)
    out[..., :3] = np.asarray(colour["c"][:3], np.float32)
    out[..., 3] = alpha * np.float32(opacity)
    return out


def _shift(alpha, dx, dy):
    """`alpha` moved dx columns right and dy rows down (top-down rows)."""
    out = np.zeros_like(alpha)
    h, w = alpha.shape
    if abs(dx) >= w or abs(dy) >= h:
        return out
    out[max(dy, 0):h + min(dy, 0), max(dx, 0):w + min(dx, 0)] = \
        alpha[max(-dy, 0):h - max(dy, 0), max(-dx, 0):w - max(dx, 0)]
    return out


def _outline(alpha):
    covered = alpha > 0
    near = np.zeros_like(covered)
    near[1:] |= covered[:-1]
    near[:-1] |= covered[1:]
    near[:, 1:] |= covered[:, :-1]
    near[:, :-1] |= covered[:, 1:]
    return (near & ~covered).astype(np.float32)


def _effect(kind, params, pixels):
    common = params.get("common", {})
    colour = params.get("color") or params.get("paint", {}).get("Color")
    if not common.get("enabled", True) or not colour:
        return None
    opacity = common.get("opacity", 1.0)
    alpha = pixels[..., 3]
    if kind == "Stroke":
        return _fill(_outline(alpha), colour, opacity)
    if kind == "DropShadow":
        angle = math.radians(params.get("angle", 120.0))
        distance = params.get("distance", 0.0)
        dx = round(distance * math.cos(angle))
        dy = -round(distance * math.sin(angle))  # y up on the canvas, rows top-down here
        return _fill(_shift(alpha, dx, dy), colour, opacity)
    return None


def _records(definition):
    data = json.loads(definition)
    items = data if isinstance(data, list) else [data]
    for item in items:
        if isinstance(item, list):
            yield from _records(json.dumps(item))
        else:
            for kind, params in item.items():
                yield kind, params


class NativeRenderer:
    """The native style renderer (see the package docstring)."""

    def effect_pixels(self, definition, width, height, layer, **kwargs):
        calls.append(Call((definition, width, height, layer), dict(kwargs)))
        layer_pixels = _unpack(layer, width, height)
        pixels = layer_pixels
        for kind, params in _records(definition):
            drawn = _effect(kind, params, layer_pixels)
            if drawn is not None:
                pixels = _over(pixels, drawn)
        if "backdrop" in kwargs:
            from quillmere2.cpu.blend import _composite_over_encoded
            from quillmere2.psd.sheet_codec import REVERSE

            host = {name: key for key, name in REVERSE.items()}
            blend = host.get(kwargs["host_blend"])
            if blend is None:
                raise ValueError("unknown blend %r" % (kwargs["host_blend"],))
            out = _unpack(kwargs["backdrop"], width, height)
            coverage = pixels[..., 3] * np.float32(kwargs["host_opacity"])
            _composite_over_encoded(out, pixels[..., :3], coverage, blend)
            pixels = out
        return pixels.astype(np.float32).tobytes()


_renderer = NativeRenderer()


def native():
    """The native renderer object."""
    return _renderer


try:
    import bpy
    bpy.testing.on_reset(calls.clear)
except (ImportError, AttributeError):
    pass
