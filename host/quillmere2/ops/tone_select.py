"""Colour-range selection preview (outside module).

While the colour-range tool previews its selection of a document,
`_previews` holds the preview's tint under the document's uid. Then
`draw_preview(context, region, dc)` tints the shown image in the editor
region (a flat RGBA colour over the image's rectangle, alpha blended) and
answers True; otherwise it draws nothing and answers False.
"""
import gpu
from gpu_extras.batch import batch_for_shader

_previews = {}


def draw_preview(context, region, dc):
    colour = _previews.get(getattr(dc, "uid", None))
    if colour is None:
        return False
    view2d = region.view2d
    x0, y0 = view2d.view_to_region(0.0, 0.0, clip=False)
    x1, y1 = view2d.view_to_region(1.0, 1.0, clip=False)
    shader = gpu.shader.from_builtin("UNIFORM_COLOR")
    batch = batch_for_shader(shader, "TRIS", {"pos": [(x0, y0), (x1, y0), (x1, y1),
                                                      (x0, y0), (x1, y1), (x0, y1)]})
    blend = gpu.state.blend_get()
    try:
        gpu.state.blend_set("ALPHA")
        shader.bind()
        shader.uniform_float("color", tuple(colour))
        batch.draw(shader)
    finally:
        gpu.state.blend_set(blend)
    return True


def clear():
    _previews.clear()


try:
    import bpy
    bpy.testing.on_reset(clear)
except (ImportError, AttributeError):
    pass
