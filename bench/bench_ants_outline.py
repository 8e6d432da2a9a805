"""The lasso draft's geometry: a closed 10 000-point lasso over a 1920 x 1080
region, mapped to region pixels, clipped to the region and cut into 10-pixel
dashes, against a faithful NumPy rendition of the same steps, in one run.

Both sides map every point through the region's view (one host call per
point, answering ints as the host does), clip every segment to the region
(Liang-Barsky), drop visible parts under 0.01 pixels, build the 1.5-pixel
band of every visible part and of every dash, and hand one vertex array per
colour to the guides' drawing. The drawing itself is left out on both sides:
the guides' `batch_for_shader` is replaced by one that keeps the vertices,
so the two results can be compared.

The lasso winds around the region's centre and leaves the region at the top
and bottom: about a fifth of its points lie outside.

Timed paths, the best of several rounds taken in turns:
- module: `ants_outline.draw` with the draft (no selection, no preview);
- NumPy: the same steps with NumPy arrays;
and, to show the share of the host's view mapping (one call of a Python-level
view per point, on both sides), both again with the mapping alone: the
module drawing into a region of no pixels, where every segment is clipped
away, and NumPy mapping the points. The geometry ratio compares what is
left after the mapping.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_ants_outline.py
"""
import math
import types

import numpy as np

from _common import best_of  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402

bpy.testing.reset()

from quillmere2.ops import lasso_commands  # noqa: E402
from quillmere2.ui import ants_outline, tool_guides  # noqa: E402

POINTS = 10000
REGION = (1920, 1080)
CANVAS = (4000, 3000)
RUNS = 15


class View2D:
    """A linear view as the host's: canvas-normalised positions to region
    pixels, answered as ints (truncated)."""

    def __init__(self, zoom, pan):
        self.zx, self.zy = zoom
        self.px, self.py = pan

    def view_to_region(self, x, y, clip=True):
        return (int(self.px + x * self.zx), int(self.py + y * self.zy))


def lasso():
    """A closed, wobbly loop around the canvas centre, in canvas pixels."""
    angle = np.linspace(0.0, 2 * math.pi, POINTS, endpoint=False)
    radius = 1350 + 300 * np.sin(7 * angle) + 40 * np.sin(53 * angle)
    return [(float(x), float(y)) for x, y in zip(2000 + 1.1 * radius * np.cos(angle), 1500 + radius * np.sin(angle))]


class Recorder:
    """The guides' drawing with the GPU left out: keeps the vertex arrays."""

    def __init__(self):
        self.kept = []
        self.shader = types.SimpleNamespace(bind=lambda: None, uniform_float=lambda name, value: None)
        self.batch = types.SimpleNamespace(draw=lambda shader: None)

    def batch_for_shader(self, shader, kind, content):
        self.kept.append(content["pos"])
        return self.batch


def bands(a, b, t=1.5):
    """The six vertices of the band of every segment a[i] -> b[i], as rows."""
    d = b - a
    length = np.hypot(d[:, 0], d[:, 1])
    keep = length >= 1e-6
    a, b, d, length = a[keep], b[keep], d[keep], length[keep][:, None]
    n = np.stack([-d[:, 1], d[:, 0]], axis=1) / length * t * 0.5
    return np.stack([a + n, b + n, b - n, a + n, b - n, a - n], axis=1).reshape(-1, 2)


def numpy_draft(region, dc, draft, draw):
    """The draft's steps on NumPy arrays."""
    points, closed = draft
    view_to_region = region.view2d.view_to_region
    w, h = dc.width, dc.height
    screen = np.array([view_to_region(x / w, y / h, clip=False) for x, y in points], np.float64)
    if closed and len(screen):
        screen = np.vstack([screen, screen[:1]])
    a, b = screen[:-1], screen[1:]
    d = b - a
    width, height = region.width, region.height
    p = np.stack([-d[:, 0], d[:, 0], -d[:, 1], d[:, 1]], axis=1)
    q = np.stack([a[:, 0], width - a[:, 0], a[:, 1], height - a[:, 1]], axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = q / p
    low = np.maximum(0.0, np.where(p < 0, r, -np.inf).max(axis=1))
    high = np.minimum(1.0, np.where(p > 0, r, np.inf).min(axis=1))
    high[((p == 0) & (q < 0)).any(axis=1)] = -1.0
    start = a + low[:, None] * d
    end = a + high[:, None] * d
    length = np.hypot(*(end - start).T)
    keep = (low <= high) & (length >= 0.01)
    start, end, length = start[keep], end[keep], length[keep]
    dark = bands(start, end)
    counts = ((np.ceil(length) + 9) // 10).astype(np.int64)
    segment = np.repeat(np.arange(len(length)), counts)
    n = 10.0 * (np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts))
    t = n / length[segment]
    u = np.minimum((n + 5.0) / length[segment], 1.0)
    run = end[segment] - start[segment]
    light = bands(start[segment] + t[:, None] * run, start[segment] + u[:, None] * run)
    draw(dark.astype(np.float32), (0, 0, 0, 1))
    draw(light.astype(np.float32), (1, 1, 1, 1))


def main():
    region = types.SimpleNamespace(width=REGION[0], height=REGION[1],
                                   view2d=View2D((CANVAS[0] * 0.42, CANVAS[1] * 0.42), (120.0, -90.0)))
    dc = types.SimpleNamespace(uid="bench", width=CANVAS[0], height=CANVAS[1])
    draft = (lasso(), True)
    lasso_commands._drafts[dc.uid] = draft
    recorder = Recorder()
    tool_guides.batch_for_shader = recorder.batch_for_shader
    tool_guides._shader = recorder.shader

    def module():
        ants_outline.draw(None, region, dc)

    def numpy():
        numpy_draft(region, dc, draft, lambda verts, colour: recorder.batch_for_shader(None, "TRIS", {"pos": verts}))

    # Both give the same vertices.
    recorder.kept.clear()
    module()
    numpy()
    dark, light, np_dark, np_light = (np.asarray(v, np.float64) for v in recorder.kept)
    np.testing.assert_allclose(dark, np_dark, atol=1e-3)
    np.testing.assert_allclose(light, np_light, atol=1e-3)

    view_to_region = region.view2d.view_to_region
    w, h = dc.width, dc.height
    points = draft[0]
    hidden = types.SimpleNamespace(width=0, height=0, view2d=region.view2d)

    def numpy_mapping():
        return [view_to_region(x / w, y / h, clip=False) for x, y in points]

    def module_mapping():
        ants_outline.draw(None, hidden, dc)          # every segment is clipped away

    times, _ = best_of([("module", module), ("numpy", numpy), ("module mapping", module_mapping),
                        ("numpy mapping", numpy_mapping)], RUNS)
    unseen = len(points) - len(dark) // 6
    print("lasso draft: %d points, closed, over a %d x %d region; %d segments with nothing to draw"
          " (outside, or of no length in whole pixels), %d line and %d dash vertices; best of %d" % (POINTS, REGION[0], REGION[1], unseen,
                                                         len(dark), len(light), RUNS))
    for name in ("module", "numpy", "module mapping", "numpy mapping"):
        print("  %-15s %7.2f ms" % (name, 1e3 * times[name]))
    whole = times["numpy"] / times["module"]
    geometry = (times["numpy"] - times["numpy mapping"]) / max(times["module"] - times["module mapping"], 1e-9)
    print("ratio NumPy / module, whole draft: %.1fx; geometry after the host's mapping: %.1fx" % (whole, geometry))


if __name__ == "__main__":
    main()
