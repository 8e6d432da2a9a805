"""Layered-file lookup tables on pixel arrays: the CPU twin of the adjustment
program's 1D and 3D LUT modes.

`apply_cpu(c, spec)` takes straight colour `c` (float (h, w, 3), linear, in
0..1; not changed) and returns the adjusted colour in display (sRGB)
encoding, float32 (h, w, 3). `spec` holds:

- "size": N, the number of entries the lookup is laid out for;
- "cube": False for a 1D table, True for a 3D cube;
- "data": the table, laid out as the GPU texture the runner binds: a 1D
  table of shape (W, C) or (1, W, C), entry i of channel k the curve of
  colour channel k (C >= 3); a cube of shape (D, D, D, C), indexed
  [blue][green][red] (its z, y and x axes);
- "dither": the ordered-dither amplitude, none when it is not above 0;
- "height": the height in pixels of the image the rows of `c` belong to.

Per pixel, with s = clamp(sRGB(c), 0, 1) (the program's `psd_srgb`, power
branch at exactly 0.0031308): the table is read at texture coordinate
t = (s (N - 1) + 0.5) / N with linear filtering and edge clamping, that is at
texel position t W - 0.5 of a W-entry table (entry s (N - 1) when W = N);
the cube trilinearly the same way on each axis. With a dither amplitude
above 0 the 4 x 4 Bayer value of the pixel, rows counted from the top of an
image "height" pixels high, is added to all three channels and the result
clamped to 0..1. A size that is not positive leaves the colour as it is (in
display encoding), as the program leaves such a pixel.

Tables made in the background (`preview_luts`, `poll_luts`, `note_lut`,
`start_lut`, `finish_lut`): see the section at the end.
"""
import contextlib

import numpy as np

_BAYER = np.array((0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5), np.float32)


def _psd_srgb(c):
    with np.errstate(invalid="ignore"):
        high = np.float32(1.055) * np.power(np.maximum(c, np.float32(0)), np.float32(1 / 2.4)) - np.float32(0.055)
    return np.where(c < np.float32(0.0031308), c * np.float32(12.92), high).astype(np.float32)


def _axis(s, n, entries):
    """Lower texel, upper texel and weight of coordinates `s` in 0..1 on an
    axis of `entries` texels laid out for `n` entries."""
    p = (s * np.float32(n - 1) + np.float32(0.5)) / np.float32(n) * np.float32(entries) - np.float32(0.5)
    # A colour that is not a number reads the first entry; positions beyond
    # the table read its edge entries, as texture clamping does.
    p = np.clip(np.nan_to_num(p, nan=0.0), -1, entries)
    low = np.floor(p)
    f = (p - low).astype(np.float32)
    low = low.astype(np.int64)
    return np.clip(low, 0, entries - 1), np.clip(low + 1, 0, entries - 1), f


def _table(data):
    table = np.asarray(data, dtype=np.float32)
    if table.ndim == 3 and table.shape[0] == 1:
        table = table[0]
    if table.ndim != 2 or table.shape[0] < 1 or table.shape[1] < 3:
        raise ValueError("A 1D LUT needs data of shape (entries, 3 or more channels), not %s" % (table.shape,))
    return table


def _cube(data):
    cube = np.asarray(data, dtype=np.float32)
    if cube.ndim != 4 or cube.shape[0] < 1 or cube.shape[3] < 3 or not cube.shape[0] == cube.shape[1] == cube.shape[2]:
        raise ValueError("A 3D LUT needs data of shape (size, size, size, 3 or more channels), not %s" % (cube.shape,))
    return cube


def _lut_1d(table, s, n):
    out = np.empty(s.shape, np.float32)
    for ch in range(3):
        lo, hi, f = _axis(s[..., ch], n, table.shape[0])
        out[..., ch] = table[lo, ch] * (1 - f) + table[hi, ch] * f
    return out


def _lut_3d(cube, s, n):
    d = cube.shape[0]
    r0, r1, fr = _axis(s[..., 0], n, d)
    g0, g1, fg = _axis(s[..., 1], n, d)
    b0, b1, fb = _axis(s[..., 2], n, d)
    fr, fg, fb = fr[..., None], fg[..., None], fb[..., None]
    c = cube[..., :3]

    def along_red(b, g):
        return c[b, g, r0] * (1 - fr) + c[b, g, r1] * fr

    low = along_red(b0, g0) * (1 - fg) + along_red(b0, g1) * fg
    high = along_red(b1, g0) * (1 - fg) + along_red(b1, g1) * fg
    return (low * (1 - fb) + high * fb).astype(np.float32)


def _dither(shape, height, amplitude):
    h, w = shape[:2]
    rows = (int(height) - 1 - np.arange(h))[:, None] & 3
    cols = np.arange(w)[None, :] & 3
    return ((_BAYER[rows * 4 + cols] + np.float32(0.5)) / np.float32(16) - np.float32(0.5)) * np.float32(amplitude)


def apply_cpu(c, spec):
    colour = np.asarray(c)
    if colour.ndim != 3 or colour.shape[2] != 3:
        raise ValueError("apply_cpu needs colour of shape (height, width, 3), not %s" % (colour.shape,))
    colour = colour.astype(np.float32)
    n = int(spec["size"])
    encoded = _psd_srgb(colour)
    if n <= 0:
        return encoded
    s = np.clip(encoded, 0, 1)
    out = _lut_3d(_cube(spec["data"]), s, n) if spec["cube"] else _lut_1d(_table(spec["data"]), s, n)
    amplitude = float(spec["dither"])
    if amplitude > 0:
        noise = _dither(colour.shape, float(spec["height"]), amplitude)
        out = np.clip(out + noise[..., None], 0, 1).astype(np.float32)
    return out


# -- lookup tables made in the background ------------------------------------
#
# The worker fills an adjustment's lookup table into the layer's table image
# in the background; until it is done the image holds a preview (a coarser
# table). `start_lut(name)` and `finish_lut(name)` are the worker's marks for
# the image named `name`. The draw-list builder tells `note_lut(name)` of
# every table image it reads; inside a `preview_luts()` block the value the
# block gives has `pending` true once a table read in it is still a preview.
# `poll_luts()` answers whether a table was finished since it was last asked.

_lut_jobs = set()       # names of table images the worker is still filling
_lut_finished = False   # a table was finished since the last poll_luts()
_lut_blocks = []        # the preview_luts() blocks now open, innermost last


class LutPreview:
    """What a `preview_luts()` block gives: `pending` is true once a table
    read inside the block was still being made."""

    def __init__(self):
        self.pending = False


@contextlib.contextmanager
def preview_luts():
    """A block inside which the tables the draw-list builder reads are
    counted: the value it gives tells whether any of them is a preview."""
    block = LutPreview()
    _lut_blocks.append(block)
    try:
        yield block
    finally:
        _lut_blocks.remove(block)


def poll_luts():
    """True when a table was finished since the previous call."""
    global _lut_finished
    finished, _lut_finished = _lut_finished, False
    return finished


def note_lut(name):
    """The builder reads the table image `name`: open blocks learn whether
    that table is still a preview."""
    if name in _lut_jobs:
        for block in _lut_blocks:
            block.pending = True


def start_lut(name):
    """The worker starts filling the table image `name`."""
    _lut_jobs.add(name)


def finish_lut(name):
    """The worker has filled the table image `name`; the next poll says so."""
    global _lut_finished
    if name in _lut_jobs:
        _lut_jobs.discard(name)
        _lut_finished = True


def _reset_luts():
    global _lut_finished
    _lut_jobs.clear()
    _lut_blocks.clear()
    _lut_finished = False


try:
    import bpy as _bpy
except ImportError:         # used without a host
    _bpy = None
_testing = getattr(_bpy, "testing", None)
if _testing is not None:
    _testing.on_reset(_reset_luts)
