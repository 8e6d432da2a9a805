"""Affine rows for the composite programs: two rows of four numbers whose
first three, applied to (u, v, 1) in canvas UV, give a texture's UV. The
fourth number is 0 and unused.

`inverse_uv_rows(layer, width, height, image_width=None, image_height=None)`
maps canvas UV to the UV of the layer's image under the layer's placement
(see `core.bounds`). The image size defaults to `layer.image.size`, or to the
canvas size for a layer without an image. A layer that covers nothing (zero
scale) gets rows that send every point to (-1, -1), outside the texture.
"""
from quillmere2.core.bounds import inverse_placement

IDENTITY_ROWS = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0))
OUTSIDE_ROWS = ((0.0, 0.0, -1.0, 0.0), (0.0, 0.0, -1.0, 0.0))


def inverse_uv_rows(layer, width, height, image_width=None, image_height=None):
    if image_width is None or image_height is None:
        image = getattr(layer, "image", None)
        iw, ih = image.size if image is not None else (width, height)
        image_width = iw if image_width is None else image_width
        image_height = ih if image_height is None else image_height
    if width <= 0 or height <= 0 or image_width <= 0 or image_height <= 0:
        return OUTSIDE_ROWS
    rows = inverse_placement(layer, width, height, image_width, image_height)
    if rows is None:
        return OUTSIDE_ROWS
    (a, b, c), (d, e, f) = rows
    # canvas pixel = (u * width, v * height); layer UV = layer pixel / image size
    return ((a * width / image_width, b * height / image_width, c / image_width, 0.0),
            (d * width / image_height, e * height / image_height, f / image_height, 0.0))
