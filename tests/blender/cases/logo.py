"""quillmere2.ui.logo: the mark baked from the shipped artwork and resolved
4 x 4, and the mark and the credit drawn into a header-sized offscreen (the
bake, which makes offscreens, in the middle of that drawing)."""
import numpy as np

from ._common import region_pixels


def _forget():
    from quillmere2.ui import logo
    if logo._offscreen is not None:
        logo._offscreen.free()
    logo._offscreen = logo._size = None
    logo._studio_textures.clear()


def bake():
    from quillmere2.ui import logo
    try:
        texture = logo._texture(45.4, 9)
        values = np.array(texture.read().to_list(), np.float32).reshape(texture.height, texture.width, 4)
        # An 8-bit texture may read back as bytes or as floats from 0 to 1.
        return values / 255.0 if values.max() > 1.0 else values
    finally:
        _forget()


def header():
    from quillmere2.ui import logo

    def paint():
        logo.draw(2, 2, 22 * logo.ASPECT, 22)
        logo.draw_studio(118, 2, 24 * logo.STUDIO_ASPECT, 24)
    try:
        return region_pixels(210, 28, paint)
    finally:
        _forget()


def fresh_bake():
    from quillmere2.ui import logo
    try:
        logo._texture(30, 6)
    finally:
        _forget()


DRAWS = {"mark bake": bake, "mark and credit in a header": header}
TOLERANCE = 1e-6
# The bake makes offscreens, which makes the host bind its window's
# framebuffer: the one bound before must be bound again afterwards.
FRESH = {"mark bake": fresh_bake}
