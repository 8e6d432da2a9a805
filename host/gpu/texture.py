"""gpu.texture: GPU textures of host images.

Each image has one persistent GPU texture of ``image.size``, made from the
image's pixels the first time it is asked for and returned again afterwards.
Its format follows the host: a float image gives RGBA16F while its
``use_half_precision`` is on (the default of new images) and RGBA32F
otherwise; a byte image gives SRGB8_A8 in the "sRGB" colour space (sampling
decodes to linear) and RGBA8 in any other.  The stand-in converts no colour
space and keeps straight alpha.  Drawing into it changes what the host shows, not the
image's stored pixels.  The host drops it with ``_forget(image)`` when the
image is removed, resized, reloaded or its GPU copy is freed; the next
``from_image`` then uploads the pixels again.  Once the image's pixels were
written or it was updated (``image._s_stamp`` moved on), the next
``from_image`` uploads them into the same texture, replacing whatever was
drawn into it, as the host refreshes an image's texture after such changes.

An image the host has no pixel buffer of to upload gives the host's
placeholder instead: a 1 x 1 RGBA8 texture holding opaque magenta
(1, 0, 1, 1).  That is so for the render result ("RENDER_RESULT") and the
compositor's Viewer image ("COMPOSITING") always, even after a render or an
evaluation (the host reads their buffers only under a lock that the texture
upload does not take), and for an image without pixel data (a file that
could not be read).  Their pixels reach Python only through files
(`Image.save_render`).

Images are duck-typed: ``image.size`` gives (width, height) and
``image.pixels.foreach_get(array)`` fills a flat float32 array with RGBA
values, rows bottom-up.  A host image says what its texture is made of with
``image._s_texture_source()``: (width, height, flat float32 pixels), or None
for the placeholder.  An image is identified by ``image.as_pointer()`` when
it has one, else by ``image.session_uid``, else by the object itself.
"""

import weakref

import numpy as np

from . import _context
from ._buffer import Buffer
from ._texture import GPUTexture

_textures = {}  # key: (texture, weak reference to the image or None)
# The texel of the host's placeholder texture.
PLACEHOLDER = np.array([1.0, 0.0, 1.0, 1.0], np.float32)
PLACEHOLDER.flags.writeable = False


def _key(image):
    pointer = getattr(image, "as_pointer", None)
    if callable(pointer):
        return ("pointer", int(pointer()))
    uid = getattr(image, "session_uid", None)
    if uid is not None:
        return ("uid", int(uid))
    return ("object", id(image))


def from_image(image):
    """The GPU texture of ``image`` (the same object on every call)."""
    ctx = _context.get("gpu.texture.from_image")
    key = _key(image)
    entry = _textures.get(key)
    source = getattr(image, "_s_texture_source", None)
    texels = source() if callable(source) else ()
    if texels is None:
        texels, fmt = (1, 1, PLACEHOLDER), "RGBA8"
    else:
        fmt = _format(image)
    try:
        width, height = (int(v) for v in (texels[:2] if texels else image.size))
    except (TypeError, ValueError):
        raise TypeError("gpu.texture.from_image: expected an image with a 2-item size") from None
    stamp = getattr(image, "_s_stamp", None)
    if entry is not None:
        tex, ref, made_at = entry
        alive = ref is None or ref() is image
        if alive and not tex._freed and tex._dims == (width, height) and tex._format == fmt:
            if made_at != stamp:
                tex._upload(ctx, Buffer("FLOAT", width * height * 4, _texels(image, texels, width, height)))
                _textures[key] = (tex, ref, stamp)
            return tex
        _forget_key(key)
    if width < 1 or height < 1:
        raise ValueError("gpu.texture.from_image: image has no pixels (size %d x %d)" % (width, height))
    pixels = _texels(image, texels, width, height)
    tex = GPUTexture._make((width, height), fmt)
    tex._upload(ctx, Buffer("FLOAT", pixels.size, pixels))
    ref = weakref.ref(image) if key[0] == "object" else None
    _textures[key] = (tex, ref, stamp)
    return tex


def _texels(image, texels, width, height):
    """The flat float32 values the image's texture is made of."""
    pixels = np.empty(width * height * 4, np.float32)
    if texels:
        pixels[:] = texels[2]
    else:
        image.pixels.foreach_get(pixels)
    return pixels


def _format(image):
    """The texture format the host gives an image."""
    if getattr(image, "is_float", True):
        return "RGBA16F" if getattr(image, "use_half_precision", False) else "RGBA32F"
    settings = getattr(image, "colorspace_settings", None)
    return "SRGB8_A8" if getattr(settings, "name", "") == "sRGB" else "RGBA8"


def _forget_key(key):
    entry = _textures.pop(key, None)
    if entry is not None and not entry[0]._freed:
        entry[0].free()


def _forget(image):
    """Drop the GPU texture of ``image`` (host side: image removed, resized,
    reloaded, or its GPU copy freed).  Nothing happens when it has none."""
    _forget_key(_key(image))
