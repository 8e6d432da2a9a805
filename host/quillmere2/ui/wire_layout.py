"""UV wire overlay of the Image Editor (outside module).

`_wires` holds the wires shown over a document: {document uid: segments},
each segment a pair of canvas points ((x0, y0), (x1, y1)) in canvas pixels.
`draw(context, region, dc)` draws the document's wires over the editor
region as lines one pixel wide in `COLOUR`, with the blend mode its caller
set, and answers None; a document without wires draws nothing.
"""
import math

import gpu
from gpu_extras.batch import batch_for_shader

COLOUR = (1.0, 1.0, 1.0, 0.5)

_wires = {}


def _band(a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = math.hypot(dx, dy)
    if length == 0:
        return []
    nx, ny = -dy / length * 0.5, dx / length * 0.5
    return [(a[0] + nx, a[1] + ny), (b[0] + nx, b[1] + ny), (b[0] - nx, b[1] - ny),
            (a[0] + nx, a[1] + ny), (b[0] - nx, b[1] - ny), (a[0] - nx, a[1] - ny)]


def draw(context, region, dc):
    segments = _wires.get(getattr(dc, "uid", None))
    if not segments:
        return None
    view2d = region.view2d
    width, height = dc.width, dc.height
    verts = []
    for p, q in segments:
        a = view2d.view_to_region(p[0] / width, p[1] / height, clip=False)
        b = view2d.view_to_region(q[0] / width, q[1] / height, clip=False)
        verts += _band(a, b)
    if not verts:
        return None
    shader = gpu.shader.from_builtin("UNIFORM_COLOR")
    batch = batch_for_shader(shader, "TRIS", {"pos": verts})
    shader.bind()
    shader.uniform_float("color", COLOUR)
    batch.draw(shader)
    return None


def clear():
    _wires.clear()


try:
    import bpy
    bpy.testing.on_reset(clear)
except (ImportError, AttributeError):
    pass
