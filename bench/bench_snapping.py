"""Snapping a moving box: the guides of a document of 300 placed layers, the
nearest guide on each axis for 2000 positions of the box, and the six
alignment offsets against every layer box, the module against a pure-Python
rendition of the same steps in one run (the same outside bounds functions on
both sides). Checks that both give the same results; reports the best of a
few runs and the ratio.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_snapping.py
"""
import math

import numpy as np

from _common import best  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402

bpy.testing.reset()

from quillmere2.core import bounds, snapping, utils  # noqa: E402

LAYERS = 300
MOVES = 2000
RUNS = 5
DIRECTIONS = {"LEFT": (0, 0), "HCENTER": (0, 1), "RIGHT": (0, 2), "BOTTOM": (1, 0), "VCENTER": (1, 1), "TOP": (1, 2)}


class Rendition:
    @staticmethod
    def layer_box(document, layer):
        if layer.image is None or layer.layer_type in ("GROUP", "ADJUST"):
            return None
        found = bounds.local_bounds(layer)
        if found is None:
            return None
        x0, y0, x1, y1 = found
        w, h = layer.image.size
        points = [bounds.local_to_canvas(document, layer, w, h, p) for p in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))]
        return (min(p[0] for p in points), min(p[1] for p in points),
                max(p[0] for p in points), max(p[1] for p in points))

    @staticmethod
    def anchors(box):
        x0, y0, x1, y1 = box
        return ((x0, (x0 + x1) * 0.5, x1), (y0, (y0 + y1) * 0.5, y1))

    @classmethod
    def targets(cls, document, active, include_layers=True, exclude=()):
        xs = [0.0, document.width * 0.5, float(document.width)]
        ys = [0.0, document.height * 0.5, float(document.height)]
        if not include_layers:
            return xs, ys
        for layer in document.layers:
            if layer.uid == active.uid or layer.uid in exclude or not layer.visible:
                continue
            box = cls.layer_box(document, layer)
            if box is None:
                continue
            ax, ay = cls.anchors(box)
            xs.extend(ax)
            ys.extend(ay)
        return xs, ys

    @staticmethod
    def nearest(values, guides, tolerance):
        best = None
        for value in values:
            for guide in guides:
                delta = guide - value
                if abs(delta) <= tolerance and (best is None or abs(delta) < abs(best[0])):
                    best = (delta, guide)
        return best if best is not None else (0.0, None)

    @classmethod
    def alignment_delta(cls, box, reference, direction):
        axis, index = DIRECTIONS[direction]
        delta = cls.anchors(reference)[axis][index] - cls.anchors(box)[axis][index]
        return (delta, 0.0) if axis == 0 else (0.0, delta)


def document():
    rng = np.random.default_rng(11)
    dc = bpy.context.scene.quillmere.documents.add()
    dc.width, dc.height = 4096, 3072
    images = [utils.new_image("layer %d" % i, int(w), int(h))
              for i, (w, h) in enumerate(rng.integers(16, 400, (8, 2)))]
    for i in range(LAYERS):
        layer = dc.layers.add()
        layer.uid = "layer %d" % i
        layer.image = images[i % len(images)]
        layer.offset = tuple(rng.uniform(-2000, 2000, 2))
        layer.rotation = float(rng.choice([0.0, 0.0, rng.uniform(-math.pi, math.pi)]))
        layer.visible = bool(rng.uniform() > 0.1)
    return dc


def work(module, dc, moves):
    xs, ys = module.targets(dc, dc.layers[0], exclude={"layer 3"})
    snaps = []
    for box in moves:
        ax, ay = module.anchors(box)
        snaps.append((module.nearest(ax, xs, 8.0), module.nearest(ay, ys, 8.0)))
    moving = moves[0]
    aligned = [module.alignment_delta(moving, module.layer_box(dc, layer), d)
               for layer in dc.layers for d in DIRECTIONS]
    return xs, ys, snaps, aligned


def main():
    dc = document()
    rng = np.random.default_rng(5)
    corners = rng.uniform(0, 4000, (MOVES, 2))
    moves = [(float(x), float(y), float(x) + 120.0, float(y) + 80.0) for x, y in corners]
    t_module, got = best(lambda: work(snapping, dc, moves), RUNS)
    t_rendition, want = best(lambda: work(Rendition, dc, moves), RUNS)
    assert got == want, "the module and the rendition differ"
    print("%d layers, %d guides a side, %d moves  module %7.1f ms  rendition %7.1f ms  ratio %5.2fx"
          % (LAYERS, len(got[0]), MOVES, t_module * 1e3, t_rendition * 1e3, t_rendition / t_module))


if __name__ == "__main__":
    main()
