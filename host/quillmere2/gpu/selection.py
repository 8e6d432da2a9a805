"""Polygon selections on the GPU (outside module).

`upload(polygons)` puts polygons into a float texture for a fragment pass and
answers the pair (texture, count):

- `polygons` is None (no polygon: a 1 x 1 placeholder texture and a count of
  0) or a sequence of polygons, each a sequence of (x, y) points in the
  pixels of the pass's target (x to the right, y upwards). Every polygon is
  closed: its last point joins its first.
- The texture is RGBA32F. Texel i holds edge i as (x0, y0, x1, y1): a vertex
  and the one after it in its polygon. Edges fill rows of at most
  `ROW_LENGTH` texels, bottom row first; `count` is the number of edges.

`POLYGON_GLSL` defines `bool selection_contains(vec2 p)` for a pass that
declares the sampler `selection_tex` and the int `selection_count`: the
even-odd rule over every edge, so a polygon drawn inside another cuts a hole
whichever way either runs, and a self-crossing outline alternates. A point on
the outline is settled by a half-open rule: an edge spans the heights from its
lower end up to, not including, its upper end, and a point on an edge counts
as lying right of it.
"""
import math

import gpu
import numpy as np

ROW_LENGTH = 4096

POLYGON_GLSL = """
bool selection_contains(vec2 p)
{
  int row_length = textureSize(selection_tex, 0).x;
  bool inside = false;
  for (int i = 0; i < selection_count; ++i) {
    vec4 edge = texelFetch(selection_tex, ivec2(i % row_length, i / row_length), 0);
    if ((edge.y > p.y) != (edge.w > p.y)) {
      float x = edge.x + (p.y - edge.y) * (edge.z - edge.x) / (edge.w - edge.y);
      if (p.x < x) {
        inside = !inside;
      }
    }
  }
  return inside;
}
"""


def _points(polygon, index):
    try:
        points = np.asarray(polygon, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError("Polygon %d needs (x, y) points of numbers: %s" % (index, error)) from None
    if points.size == 0:
        return np.empty((0, 2))
    if points.ndim != 2 or points.shape[1] != 2:
        raise ValueError("Polygon %d needs (x, y) points, not an array of shape %r" % (index, points.shape))
    if not np.isfinite(points).all():
        raise ValueError("Polygon %d has a point that is not a finite number" % index)
    return points


def edges(polygons):
    """The edges of `polygons` as an (n, 4) float32 array of (x0, y0, x1, y1)."""
    rings = []
    for index, polygon in enumerate(polygons):
        points = _points(polygon, index)
        if len(points):
            rings.append(np.concatenate([points, np.roll(points, -1, axis=0)], axis=1))
    if not rings:
        return np.empty((0, 4), np.float32)
    return np.concatenate(rings).astype(np.float32)


def upload(polygons):
    """(texture, count): the edges of `polygons` in an RGBA32F texture."""
    table = np.empty((0, 4), np.float32) if polygons is None else edges(polygons)
    count = len(table)
    width = max(1, min(count, ROW_LENGTH))
    height = max(1, math.ceil(count / width))
    texels = np.zeros((height * width, 4), np.float32)
    texels[:count] = table
    data = gpu.types.Buffer("FLOAT", texels.size, texels.ravel())
    return gpu.types.GPUTexture((width, height), format="RGBA32F", data=data), count
