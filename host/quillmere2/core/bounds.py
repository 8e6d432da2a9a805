"""Where a layer lies on the canvas, and its content box.

Placement of a layer image of iw x ih pixels on a canvas of W x H pixels
(both with y up, the origin at the bottom-left corner, as images are stored):

    canvas = (W / 2 + offset.x, H / 2 + offset.y) + R(rotation) * S(scale) * F(flips) * (p - (iw / 2, ih / 2))

p is a point in layer-image pixels; F mirrors x for `flip_horizontal` and y for
`flip_vertical`; S scales by `scale`; R turns by `rotation` radians
counter-clockwise. With no rotation, unit scale and no offset the image is
centred on the canvas. A layer with a zero or non-finite scale covers
nothing: canvas points then map to (-1, -1), outside every image.

Layer attributes are read with defaults, so any record with some of
`offset`, `rotation`, `scale`, `flip_horizontal`, `flip_vertical` serves.
"""
import math

import numpy as np

# Coverage at or below this counts as empty (layer picking, content boxes).
ALPHA_EPS = 1e-3

_OUTSIDE = (-1.0, -1.0)


def _pair(value, default):
    if value is None:
        return default
    return float(value[0]), float(value[1])


def placement(layer, canvas_width, canvas_height, image_width, image_height):
    """The forward map of a layer as two rows (a, b, c): canvas = (a*x + b*y + c)
    for a layer-image point (x, y)."""
    ox, oy = _pair(getattr(layer, "offset", None), (0.0, 0.0))
    sx, sy = _pair(getattr(layer, "scale", None), (1.0, 1.0))
    angle = float(getattr(layer, "rotation", 0.0) or 0.0)
    fx = -1.0 if getattr(layer, "flip_horizontal", False) else 1.0
    fy = -1.0 if getattr(layer, "flip_vertical", False) else 1.0
    cos, sin = math.cos(angle), math.sin(angle)
    m00, m01 = cos * sx * fx, -sin * sy * fy
    m10, m11 = sin * sx * fx, cos * sy * fy
    hx, hy = image_width * 0.5, image_height * 0.5
    tx = canvas_width * 0.5 + ox - (m00 * hx + m01 * hy)
    ty = canvas_height * 0.5 + oy - (m10 * hx + m11 * hy)
    return (m00, m01, tx), (m10, m11, ty)


def inverse_placement(layer, canvas_width, canvas_height, image_width, image_height):
    """The inverse rows (canvas pixels to layer-image pixels), or None for a
    layer that covers nothing."""
    (a, b, c), (d, e, f) = placement(layer, canvas_width, canvas_height, image_width, image_height)
    det = a * e - b * d
    if det == 0.0 or not all(math.isfinite(v) for v in (a, b, c, d, e, f, det)):
        return None
    ia, ib, id_, ie = e / det, -b / det, -d / det, a / det
    return (ia, ib, -(ia * c + ib * f)), (id_, ie, -(id_ * c + ie * f))


def _apply(rows, point):
    x, y = float(point[0]), float(point[1])
    (a, b, c), (d, e, f) = rows
    return (a * x + b * y + c, d * x + e * y + f)


def canvas_to_local(document, layer, width, height, point):
    """A canvas point in the pixels of the layer's image (`width` x `height`):
    x from its left edge, y from its bottom row; points the image does not
    cover fall outside [0, width) x [0, height)."""
    rows = inverse_placement(layer, document.width, document.height, width, height)
    return _OUTSIDE if rows is None else _apply(rows, point)


def local_to_canvas(document, layer, width, height, point):
    """A point in layer-image pixels mapped onto the canvas."""
    return _apply(placement(layer, document.width, document.height, width, height), point)


def local_bounds(layer):
    """The layer's box (x0, y0, x1, y1) in its image's pixels: the stored
    content box while `bbox_valid` is true (None when that box is empty),
    else the whole image; None without an image or for an image without
    pixels."""
    image = getattr(layer, "image", None)
    if image is None:
        return None
    w, h = image.size
    if w <= 0 or h <= 0:
        return None
    if getattr(layer, "bbox_valid", False):
        x0, y0, x1, y1 = (float(v) for v in layer.bbox)
        if x1 <= x0 or y1 <= y0:
            return None
        return (x0, y0, x1, y1)
    return (0.0, 0.0, float(w), float(h))


def content_box(pixels):
    """(x0, y0, x1, y1) around the pixels whose alpha exceeds ALPHA_EPS, x1
    and y1 exclusive; None when there are none."""
    alpha = np.asarray(pixels)[..., 3]
    covered = alpha > ALPHA_EPS
    rows = np.flatnonzero(covered.any(axis=1))
    if rows.size == 0:
        return None
    cols = np.flatnonzero(covered.any(axis=0))
    return (float(cols[0]), float(rows[0]), float(cols[-1] + 1), float(rows[-1] + 1))


def store_bbox(layer, pixels):
    """Stores the content box of `pixels` (the layer image's pixel array) in
    `layer.bbox` and marks it valid; an empty layer gets an empty box. With
    `pixels` None the box is marked invalid. Returns the box or None."""
    if pixels is None:
        layer.bbox_valid = False
        return None
    box = content_box(pixels)
    layer.bbox = box if box is not None else (0.0, 0.0, 0.0, 0.0)
    layer.bbox_valid = True
    return box
