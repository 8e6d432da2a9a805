"""quillmere2.ui.matte_inspector: inspected masks drawn as grey over a
region-sized float offscreen away from its corner (a moved and turned pixel
layer, and a group layer over the whole canvas); the address an editor's
inspection is kept under; the inspection tests inside Blender."""
import types

import numpy as np

from ._common import image, left_out, region_pixels, remove, rgba

W, H = 40, 30


class _Region:
    """A 16 x 12 canvas shown at twice its size, its corner at (5, 3)."""

    width, height = W, H

    def __init__(self):
        self.view2d = types.SimpleNamespace(region_to_view=lambda x, y: ((x - 5) / 32, (y - 3) / 24))


class _Space:
    def as_pointer(self):
        return 0x51A7E


def _inspections():
    from quillmere2.gpu import textures
    from quillmere2.ui import matte_inspector as mi
    mask = image("qm job matte mask", rgba(61, 6, 10))
    pixels = image("qm job matte pixels", np.ones((6, 10, 4), np.float32))
    moved = types.SimpleNamespace(uid="moved", layer_type="PIXEL", image=pixels, mask=mask, offset=(1.5, -0.5),
                                  rotation=0.35, scale=(1.2, 0.9), flip_horizontal=False, flip_vertical=True)
    group = types.SimpleNamespace(uid="group", layer_type="GROUP", image=None, mask=mask)
    dc = types.SimpleNamespace(uid="qm job matte", layers=[moved, group], width=16, height=12)
    context = types.SimpleNamespace(space_data=_Space())
    drawn = []
    try:
        for layer in (moved, group):
            mi.show(context.space_data, dc, layer)
            drawn.append(region_pixels(W, H, lambda: mi.draw(context, _Region(), dc), origin=(7, 4),
                                       format="RGBA32F"))
        return tuple(drawn)
    finally:
        mi.clear()
        textures.invalidate(mask.name)
        remove(mask, pixels)


DRAWS = {"a moved mask and a group's mask over a region": _inspections}


def space_addresses():
    """What an editor's inspection is kept under: the address of its space,
    the same number for every wrapper of it."""
    import bpy
    area = bpy.context.window.screen.areas[0]
    first, second = area.spaces.active, area.spaces.active
    return {"an int": type(first.as_pointer()) is int, "the same for two wrappers": first.as_pointer() ==
            second.as_pointer(), "wrappers equal": first == second}


FACTS = {"an editor's space has one address": space_addresses}

TESTS = {
    "tests/ui/test_matte_inspector.py": left_out(),
    "tests/ui/test_matte_inspector_hostile.py": left_out(always=[
        # the child interpreter is Debian's python3 with the stand-in host
        "test_drawing_with_the_gpu_gone_in_a_child",
    ]),
}
