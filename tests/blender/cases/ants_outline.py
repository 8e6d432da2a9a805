"""quillmere2.ui.ants_outline: the selection edge (a pass of the mask
programs over the region) and the lasso draft, drawn into a region-sized
offscreen, with the region away from the framebuffer's corner."""
import types

import numpy as np

from ._common import region_pixels

W, H = 40, 30


class _Region:
    """A 16 x 12 canvas shown at twice its size, its corner at (5, 3)."""

    width, height = W, H

    def __init__(self):
        self.view2d = types.SimpleNamespace(
            view_to_region=lambda x, y, clip=True: (int(5 + x * 32), int(3 + y * 24)),
            region_to_view=lambda x, y: ((x - 5) / 32, (y - 3) / 24))


def _weights():
    rng = np.random.default_rng(4)
    weights = (rng.uniform(0, 1, (12, 16)) > 0.55).astype(np.float32)
    weights[0, :4] = 0.5
    return weights


def outline():
    from quillmere2.core import selection
    from quillmere2.ops import lasso_commands
    from quillmere2.ui import ants_outline
    dc = types.SimpleNamespace(uid="job outline", width=16, height=12)
    selection.set_selection(dc, selection.Selection(_weights()))
    lasso_commands._drafts[dc.uid] = ([(1, 1), (14, 2), (15, 11), (-4, 8)], True)
    try:
        return region_pixels(W, H, lambda: ants_outline.draw(None, _Region(), dc), origin=(7, 4))
    finally:
        selection.set_selection(dc, None)
        lasso_commands._drafts.pop(dc.uid, None)


DRAWS = {"selection edge and lasso draft": outline}
TOLERANCE = 1e-6
