"""Document utilities: host images to pixel arrays and back, image creation
and freeing, and Image Editor redraws.

Pixel arrays are float32 (height, width, 4), straight alpha, rows bottom-up,
as the host stores images.

GPU tables: the tables of `quillmere2.gpu.textures` (override buffers, cached
uploads) can only hold an image once that module was loaded, so the functions
here look for it among the loaded modules and never import it:
- `np_to_image` drops the cached upload of the image it wrote (its pixels
  changed) and, unless `keep_gpu` is true, its override buffer as well (the
  written pixels are now the image's truth); with `keep_gpu` true (the
  write-back of a layer still held on the GPU) the override stays;
- `free_image` drops both before it removes the image.
"""
import sys

import numpy as np

import bpy

# Per image name: what brush strokes keep between dabs. Other modules re-key
# it when an owned image is renamed, so it is only ever changed in place.
_stroke_cache = {}

# How many times tag_image_editors() asked for redraws (for tests).
_redraw_requests = 0


def image_to_np(image):
    """The image's pixels as a new pixel array, or None for no image, an
    image without pixels or one with a zero side."""
    if image is None:
        return None
    width, height = image.size
    if width <= 0 or height <= 0:
        return None
    pixels = image.pixels
    if len(pixels) != width * height * 4:
        return None
    out = np.empty(width * height * 4, dtype=np.float32)
    pixels.foreach_get(out)
    return out.reshape(height, width, 4)


def np_to_image(image, pixels, keep_gpu=False):
    """Writes a pixel array of the image's own size into the image."""
    if image is None:
        raise ValueError("There is no image to write the pixels into")
    width, height = image.size
    array = np.asarray(pixels)
    if array.shape != (height, width, 4):
        raise ValueError("Pixels of shape %s do not fit the image \"%s\" of %d x %d"
                         % (array.shape, image.name, width, height))
    image.pixels.foreach_set(np.ascontiguousarray(array, dtype=np.float32).reshape(-1))
    image.update()
    name = image.name
    forget_image_cache(name)
    textures = sys.modules.get("quillmere2.gpu.textures")
    if textures is not None:
        if not keep_gpu and textures.has_override(name):
            textures.clear_override(name)
        textures.invalidate(name)


def new_image(name, width, height, color=None):
    """A new float image of the given size, filled with `color` (RGBA, linear;
    three numbers mean alpha 1), transparent black when no colour is given."""
    for value in (width, height):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ValueError("An image needs a width and height of at least one pixel")
    fill = (0.0, 0.0, 0.0, 0.0) if color is None else tuple(float(c) for c in color)
    if len(fill) == 3:
        fill += (1.0,)
    if len(fill) != 4:
        raise ValueError("An image colour needs three or four numbers")
    image = bpy.data.images.new(name, int(width), int(height), alpha=True, float_buffer=True)
    image.generated_color = fill        # the host clamps it to 0 and above
    image.pixels.foreach_set(np.tile(np.asarray(fill, dtype=np.float32), int(width) * int(height)))
    image.update()
    return image


def tag_image_editors():
    """Asks every Image Editor of every open window to redraw; returns how
    many editors were asked."""
    global _redraw_requests
    _redraw_requests += 1
    count = 0
    for manager in bpy.data.window_managers:
        for window in manager.windows:
            for area in window.screen.areas:
                if area.type == "IMAGE_EDITOR":
                    area.tag_redraw()
                    count += 1
    return count


def forget_image_cache(name):
    """Drops what these utilities keep for an image name."""
    _stroke_cache.pop(name, None)


def free_image(image):
    """Removes an image from the host with what is cached for its name. None
    and already removed images are ignored."""
    if image is None:
        return
    try:
        name = image.name
    except ReferenceError:
        return
    forget_image_cache(name)
    textures = sys.modules.get("quillmere2.gpu.textures")
    if textures is not None:
        if textures.has_override(name):
            textures.clear_override(name)
        textures.invalidate(name)
    bpy.data.images.remove(image)


def _reset():
    global _redraw_requests
    _stroke_cache.clear()
    _redraw_requests = 0


_testing = getattr(bpy, "testing", None)
if _testing is not None:
    _testing.on_reset(_reset)
