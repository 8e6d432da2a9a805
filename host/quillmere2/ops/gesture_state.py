"""Interactive state of the move and gradient tools (outside module).

The tools keep their state in two module-level mappings that the canvas
guides read on every redraw:

- `_transform`, the move tool's transform: "active" is true while a
  transform runs; "guides" is the pair (gx, gy) of snapping guides, each
  None or a canvas coordinate (x of a vertical guide, y of a horizontal
  one); "box" is None or the transformed layer's box, its corners in canvas
  pixels in outline order (bottom-left, bottom-right, top-right, top-left);
  "rotation" is None or the canvas point of the rotation handle.
- `_gradient`, the gradient tool's line: "active" is true while a gradient
  is being dragged; "p0" and "p1" are None or its start and end in canvas
  pixels.

`transform_box(context)` and `rotation_handle(context)` answer the box and
the rotation handle of the transform. Canvas pixels: x to the right over the
document's width, y upwards over its height.
"""

_transform = {}
_gradient = {}


def transform_box(context):
    """The corners of the transformed box in canvas pixels, or None."""
    box = _transform.get("box")
    return None if box is None else [tuple(point) for point in box]


def rotation_handle(context):
    """The canvas point of the rotation handle, or None."""
    handle = _transform.get("rotation")
    return None if handle is None else tuple(handle)


def reset():
    """No transform and no gradient under way."""
    _transform.clear()
    _transform.update(active=False, guides=(None, None), box=None, rotation=None)
    _gradient.clear()
    _gradient.update(active=False, p0=None, p1=None)


reset()

try:
    import bpy
    bpy.testing.on_reset(reset)
except (ImportError, AttributeError):
    pass
