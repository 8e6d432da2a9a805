"""Rendering text layers into their layer images.

A text edit does not draw the layer's image at once: the new pixels of a
text layer wait in `_pending` (image name -> (image, pixels)) until
`flush_text_layers()` writes them, which anything that reads layer images
(the write-back of GPU-held layers, saving, export) calls first. Queuing
an image again replaces what waited for it.

`_flushes` counts the calls of `flush_text_layers` (for tests).
"""
import bpy

_pending = {}
_flushes = 0


def queue(image, pixels):
    """Makes `pixels` (a pixel array of the image's size) the next render of
    the text layer whose image is `image`."""
    _pending[image.name] = (image, pixels)


def flush_text_layers():
    """Writes every waiting text render into its image, oldest first;
    returns how many were written."""
    global _flushes
    from quillmere2.core.utils import np_to_image

    _flushes += 1
    written = 0
    for name, (image, pixels) in list(_pending.items()):
        np_to_image(image, pixels)
        del _pending[name]
        written += 1
    return written


def _reset():
    global _flushes
    _pending.clear()
    _flushes = 0


_testing = getattr(bpy, "testing", None)
if _testing is not None:
    _testing.on_reset(_reset)
