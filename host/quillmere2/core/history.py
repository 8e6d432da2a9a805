"""Undo history of image edits, kept as a list of records.

`record_image(image, pixels)` records an edit of `image` with the pixels it
now holds (copied), `record_image(image, None)` an edit whose pixels are not
at hand yet, and `record_image(image)` an edit that failed before it could
write anything (the record then has `has_pixels` false).

`drop_image(image)` forgets every record of an image that is about to be
deleted, so that no later undo step reaches for a deleted image.
"""
from dataclasses import dataclass

import numpy as np

_NOT_GIVEN = object()


@dataclass(eq=False)
class ImageRecord:
    image: object
    name: str
    pixels: object          # float32 copy, or None
    has_pixels: bool


records = []


def record_image(image, pixels=_NOT_GIVEN):
    if image is None:
        raise ValueError("There is no image to record")
    given = pixels is not _NOT_GIVEN
    copy = None if not given or pixels is None else np.array(pixels, dtype=np.float32, copy=True)
    record = ImageRecord(image, image.name, copy, given)
    records.append(record)
    return record


def drop_image(image):
    """Drops the records of `image` (compared with ==); returns how many."""
    if image is None:
        return 0
    kept = [record for record in records if not record.image == image]
    dropped = len(records) - len(kept)
    records[:] = kept
    return dropped


def clear():
    records.clear()


try:
    import bpy
    bpy.testing.on_reset(clear)
except (ImportError, AttributeError):
    pass
