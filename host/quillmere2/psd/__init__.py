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

The native renderer also reads OpenEXR files (single-part or multi-part):

- `exr_catalog(path)` returns JSON text: an array with one object per part,
  in the file's part order, holding "name" (the part's name, "" for the one
  part of a single-part file), "width" and "height" (the data window's
  size), "channels" (the part's full channel names in the file's order,
  which OpenEXR keeps sorted by name), "origin" and "display_origin" (the
  data and display windows' minimum corners [x, y], x to the right, y
  downward) and "display_size" ([width, height] of the display window).
- `exr_pass(path, part, channels, part_index)` reads four channels of one
  part: the part at `part_index`, or with `part_index` -1 the first part
  named `part`. It returns (width, height, raw): `raw` holds width * height
  pixels of four float32 numbers in the machine's byte order, the values of
  `channels` in their order, rows from the top down. A channel name that
  begins with "__qm_" names no channel of the file: every pixel holds
  `MISSING_FILL` there (0.0 unless a test changes it). A part or channel
  the file does not have raises RuntimeError.

The reader's calls are recorded in `reads` as `Read(method, args)`, emptied
at every host reset.
"""
import json
import math
from dataclasses import dataclass, field

import numpy as np

calls = []
reads = []

# What `exr_pass` gives a channel named with the "__qm_" marker.
MISSING_FILL = 0.0


@dataclass
class Call:
    args: tuple
    kwargs: dict = field(default_factory=dict)


@dataclass
class Read:
    method: str
    args: tuple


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


    # -- OpenEXR files ---------------------------------------------------------

    def exr_catalog(self, path):
        reads.append(Read("exr_catalog", (path,)))
        records = []
        for name, spec in _exr_parts(path):
            records.append({
                "name": name,
                "width": spec.width, "height": spec.height,
                "channels": sorted(spec.channelnames),
                "origin": [spec.x, spec.y],
                "display_origin": [spec.full_x, spec.full_y],
                "display_size": [spec.full_width, spec.full_height],
            })
        return json.dumps(records)

    def exr_pass(self, path, part, channels, part_index):
        reads.append(Read("exr_pass", (path, part, channels, part_index)))
        if not isinstance(channels, list) or len(channels) != 4 or not all(isinstance(c, str) for c in channels):
            raise TypeError("exr_pass(): channels must be a list of four names")
        source = _exr_open(path)
        try:
            count = _exr_count(source)
            if part_index == -1:
                names = [_exr_part_name(source, i, count) for i in range(count)]
                if part not in names:
                    raise RuntimeError("OpenEXR: no part \"%s\" in \"%s\"" % (part, path))
                part_index = names.index(part)
            elif not 0 <= part_index < count:
                raise RuntimeError("OpenEXR: no part %d in \"%s\"" % (part_index, path))
            source.seek_subimage(part_index, 0)
            spec = source.spec()
            names = list(spec.channelnames)
            missing = [c for c in channels if not c.startswith("__qm_") and c not in names]
            if missing:
                raise RuntimeError("OpenEXR: no channel \"%s\" in part %d of \"%s\"" % (missing[0], part_index, path))
            data = source.read_image("float")
            if data is None:
                raise RuntimeError("Cannot read \"%s\": %s" % (path, source.geterror()))
        finally:
            source.close()
        data = np.asarray(data, np.float32).reshape(spec.height, spec.width, len(names))
        out = np.empty((spec.height, spec.width, 4), np.float32)
        for i, channel in enumerate(channels):
            out[..., i] = MISSING_FILL if channel.startswith("__qm_") else data[..., names.index(channel)]
        return spec.width, spec.height, out.tobytes()


def _exr_open(path):
    import OpenImageIO as oiio
    source = oiio.ImageInput.open(path)
    if source is None:
        raise RuntimeError("Cannot read \"%s\": %s" % (path, oiio.geterror()))
    return source


def _exr_count(source):
    count = 0
    while source.seek_subimage(count, 0):
        count += 1
    return count


def _exr_part_name(source, index, count):
    """The name of a part: "" for the one part of a single-part file."""
    source.seek_subimage(index, 0)
    return (source.spec().getattribute("name") or "") if count > 1 else ""


def _exr_parts(path):
    """(name, spec) of every part of a file."""
    source = _exr_open(path)
    try:
        count = _exr_count(source)
        parts = []
        for index in range(count):
            name = _exr_part_name(source, index, count)
            parts.append((name, source.spec()))
        return parts
    finally:
        source.close()


_renderer = NativeRenderer()


def native():
    """The native renderer object."""
    return _renderer


try:
    import bpy
    bpy.testing.on_reset(calls.clear)
    bpy.testing.on_reset(reads.clear)
except (ImportError, AttributeError):
    pass
