"""quillmere2.ui.tool_guides: the flat-colour primitives and the guides,
drawn into a region-sized offscreen in region pixels."""
import types

from ._common import region_pixels

W, H = 48, 32


class _Region:
    """A region whose view maps canvas-normalised positions to region pixels
    as the host's does for a 32 x 16 canvas at twice its size, at (4, 6)."""

    width, height = W, H

    def __init__(self):
        self.view2d = types.SimpleNamespace(
            view_to_region=lambda x, y, clip=True: (int(4 + x * 64), int(6 + y * 32)),
            region_to_view=lambda x, y: ((x - 4) / 64, (y - 6) / 32))


def primitives():
    from quillmere2.ui import tool_guides as tg

    def paint():
        tg._outlined_line((3, 4.5), (40, 20))
        tg._outlined_line((5, 28), (44, 28), 2, ((0, 0, 0, 1), (1, 1, 1, 1)))
        tg._outlined_handle(30, 10, 3.5)
        tg._draw("TRIS", tg._quad(12.5, 20.5, 3), (0.2, 0.9, 0.4, 0.5))
    return region_pixels(W, H, paint)


def guides():
    from quillmere2.ops import gesture_state
    from quillmere2.ui import tool_guides as tg
    region = _Region()
    dc = types.SimpleNamespace(width=32, height=16, uid="job")
    saved = dict(gesture_state._transform), dict(gesture_state._gradient)
    gesture_state._transform.update(active=True, guides=(8, None), box=[(2, 2), (18, 2), (18, 12), (2, 12)],
                                    rotation=(10, 15))
    gesture_state._gradient.update(active=True, p0=(20, 3), p1=(30, 13))

    def paint():
        tg._draw_transform(None, region, dc)
        tg._draw_gradient(None, region, dc)
    try:
        return region_pixels(W, H, paint)
    finally:
        gesture_state._transform.update(saved[0])
        gesture_state._gradient.update(saved[1])


DRAWS = {
    "lines, handles and a translucent square": primitives,
    "transform box and gradient line": guides,
}
TOLERANCE = 1e-6
