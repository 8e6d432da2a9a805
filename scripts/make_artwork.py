"""Builds the logo artwork archives of the package's "assets" folder.

    /usr/bin/python3 scripts/make_artwork.py [output folder]

Writes, by default into src/quillmere2/assets/ (from where the build copies
them beside the compiled modules):

- "quillmere-fusion-arc.npz", the brand mark as pre-tessellated triangles:
  `positions` (n, 2) float32 in the mark's unit square ((0, 0) bottom left,
  (1, 1) top right; undistorted when drawn ASPECT times as wide as tall) and
  `colors` (n, 4) float32 per vertex, every three rows one triangle, later
  triangles over earlier ones. The mark is an arc of coloured segments over
  a quill nib made of four triangles, all opaque.
- "ostrevan-studio-credit.npz", the maker credit as raster levels: one
  (rows, columns, 4) uint8 array per level, straight alpha, top row first,
  every level STUDIO_ASPECT times as wide as tall. The credit is the word
  "OSTREVAN" over "STUDIO" in a five-by-seven block letter, each level
  rendered from the letter cells with 8 x 8 samples per pixel.

The output depends only on this script, so running it again gives the same
arrays.
"""
import math
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ASPECT = 5.03922080994
STUDIO_ASPECT = 3.7066326530612246
CREDIT_ROWS = (12, 16, 24, 32, 48, 64, 96, 128)

# -- the mark ------------------------------------------------------------------------

ARC_SEGMENTS = 48
ARC_COLOURS = ((0.027, 0.482, 0.831), (0.455, 0.361, 0.820), (0.906, 0.455, 0.024))
NIB_COLOURS = ((0.106, 0.157, 0.259), (0.027, 0.482, 0.831), (0.906, 0.455, 0.024), (0.992, 0.773, 0.310))


def _gradient(stops, t):
    """Colour at t in [0, 1] along evenly spaced stops."""
    scaled = t * (len(stops) - 1)
    i = min(int(scaled), len(stops) - 2)
    f = scaled - i
    return tuple(a + (b - a) * f for a, b in zip(stops[i], stops[i + 1]))


def mark():
    """(positions, colors) of the mark, in mark units (ASPECT wide, 1 high)
    scaled into the unit square."""
    positions, colors = [], []

    def triangle(points, rgbs):
        for (x, y), rgb in zip(points, rgbs):
            positions.append((x / ASPECT, y))
            colors.append(tuple(rgb) + (1.0,))

    # The arc: a band between two circles about a centre far below, running
    # from near the left edge to near the right edge, top at y = 0.94.
    outer, width = 5.0, 0.2
    cx, cy = ASPECT / 2, 0.94 - outer
    half_angle = math.asin((ASPECT / 2 - 0.1) / outer)
    for i in range(ARC_SEGMENTS):
        t0, t1 = i / ARC_SEGMENTS, (i + 1) / ARC_SEGMENTS
        a0 = math.pi / 2 + half_angle - 2 * half_angle * t0
        a1 = math.pi / 2 + half_angle - 2 * half_angle * t1
        o0 = (cx + outer * math.cos(a0), cy + outer * math.sin(a0))
        o1 = (cx + outer * math.cos(a1), cy + outer * math.sin(a1))
        i0 = (cx + (outer - width) * math.cos(a0), cy + (outer - width) * math.sin(a0))
        i1 = (cx + (outer - width) * math.cos(a1), cy + (outer - width) * math.sin(a1))
        c0, c1 = _gradient(ARC_COLOURS, t0), _gradient(ARC_COLOURS, t1)
        triangle((o0, o1, i1), (c0, c1, c1))
        triangle((o0, i1, i0), (c0, c1, c0))

    # The nib: a kite under the arc's crown, split along both diagonals.
    top, bottom, left, right, middle = (cx, 0.66), (cx, 0.06), (cx - 0.2, 0.42), (cx + 0.2, 0.42), (cx, 0.36)
    dark, blue, orange, light = NIB_COLOURS
    triangle((top, left, middle), (light, blue, dark))
    triangle((top, middle, right), (light, dark, orange))
    triangle((left, bottom, middle), (blue, dark, dark))
    triangle((middle, bottom, right), (dark, dark, orange))
    positions, colors = np.asarray(positions, np.float32), np.asarray(colors, np.float32)
    assert positions.min() >= 0 and positions.max() <= 1, "the mark leaves its unit square"
    return positions, colors


# -- the credit ----------------------------------------------------------------------

GLYPHS = {
    "O": ("01110", "10001", "10001", "10001", "10001", "10001", "01110"),
    "S": ("01111", "10000", "10000", "01110", "00001", "00001", "11110"),
    "T": ("11111", "00100", "00100", "00100", "00100", "00100", "00100"),
    "R": ("11110", "10001", "10001", "11110", "10100", "10010", "10001"),
    "E": ("11111", "10000", "10000", "11110", "10000", "10000", "11111"),
    "V": ("10001", "10001", "10001", "10001", "10001", "01010", "00100"),
    "A": ("01110", "10001", "10001", "11111", "10001", "10001", "10001"),
    "N": ("10001", "11001", "10101", "10011", "10001", "10001", "10001"),
    "U": ("10001", "10001", "10001", "10001", "10001", "10001", "01110"),
    "D": ("11110", "10001", "10001", "10001", "10001", "10001", "11110"),
    "I": ("01110", "00100", "00100", "00100", "00100", "00100", "01110"),
}
WORD_COLOUR = (38, 50, 72)
SUBTITLE_COLOUR = (231, 116, 6)
SAMPLES = 8


def _cells(text, left, bottom, cell, spacing):
    """Rectangles (x0, y0, x1, y1) of the lit cells of `text`, in credit
    units (STUDIO_ASPECT wide, 1 high, y up), letters `spacing` cells apart."""
    boxes = []
    for index, letter in enumerate(text):
        x = left + index * (5 + spacing) * cell
        for row, bits in enumerate(GLYPHS[letter]):
            y = bottom + (6 - row) * cell
            for column, bit in enumerate(bits):
                if bit == "1":
                    boxes.append((x + column * cell, y, x + (column + 1) * cell, y + cell))
    return boxes


def credit_shapes():
    """(rectangles, rgb) pairs of the credit, centred in its box."""
    word_cell = 0.5 / 7
    word_width = (8 * 5 + 7 * 1) * word_cell
    subtitle_cell = 0.26 / 7
    subtitle_width = (6 * 5 + 5 * 2) * subtitle_cell
    return (
        (_cells("OSTREVAN", (STUDIO_ASPECT - word_width) / 2, 0.42, word_cell, 1), WORD_COLOUR),
        (_cells("STUDIO", (STUDIO_ASPECT - subtitle_width) / 2, 0.08, subtitle_cell, 2), SUBTITLE_COLOUR),
    )


def credit_level(rows):
    """One level: (rows, columns, 4) uint8, top row first."""
    columns = int(round(rows * STUDIO_ASPECT))
    # Sample centres in credit units, bottom row first.
    xs = (np.arange(columns * SAMPLES) + 0.5) / (columns * SAMPLES) * STUDIO_ASPECT
    ys = (np.arange(rows * SAMPLES) + 0.5) / (rows * SAMPLES)
    rgb = np.zeros((rows * SAMPLES, columns * SAMPLES, 3))
    alpha = np.zeros((rows * SAMPLES, columns * SAMPLES))
    for boxes, colour in credit_shapes():
        lit = np.zeros(alpha.shape, bool)
        for x0, y0, x1, y1 in boxes:
            cols = (xs >= x0) & (xs < x1)
            rws = (ys >= y0) & (ys < y1)
            lit |= rws[:, None] & cols[None, :]
        rgb[lit] = colour
        alpha[lit] = 1.0
    # Box-average the samples; colour is averaged over covered samples only,
    # so the level holds straight alpha.
    def pool(values):
        shape = (rows, SAMPLES, columns, SAMPLES) + values.shape[2:]
        return values.reshape(shape).mean(axis=(1, 3))
    coverage = pool(alpha)
    colour = pool(rgb * alpha[..., None]) / np.maximum(coverage, 1e-9)[..., None]
    level = np.concatenate([colour, coverage[..., None] * 255.0], axis=2)
    level = np.clip(np.rint(level), 0, 255).astype(np.uint8)
    return level[::-1].copy()          # top row first


def main(folder=None):
    folder = folder or os.path.join(ROOT, "src", "quillmere2", "assets")
    os.makedirs(folder, exist_ok=True)
    positions, colors = mark()
    np.savez_compressed(os.path.join(folder, "quillmere-fusion-arc.npz"), positions=positions, colors=colors)
    np.savez_compressed(os.path.join(folder, "ostrevan-studio-credit.npz"),
             **{"level_%d" % rows: credit_level(rows) for rows in CREDIT_ROWS})
    print("wrote the mark (%d triangles) and %d credit levels to %s" % (len(positions) // 3, len(CREDIT_ROWS), folder))


if __name__ == "__main__":
    main(*sys.argv[1:])
