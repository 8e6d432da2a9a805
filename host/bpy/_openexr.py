"""OpenEXR files of the stand-in host, written and read through OpenImageIO.

A file is a list of parts. A part has a name (may be empty), an optional view
name, its channels in file order as (full channel name, 2-D float32 array,
rows top-down as OpenEXR stores them), and optionally a data window origin
and a display window (x, y, width, height) in OpenEXR pixel coordinates (x to
the right, y downward). A file of one part is written as a single-part file.
A file of a multi-view image carries the names of its views in the header
of its first part (`multiView`): the file of each view written separately
names that view alone. The host loads such a file as a multi-view image
without pixels (see `bpy.data.images.load`).

Failures are RuntimeError with the library's message, as the host reports
them.
"""
import numpy as np

import OpenImageIO as oiio

# `exr_codec` of the image format settings -> OpenImageIO compression.
CODECS = {"NONE": "none", "PXR24": "pxr24", "ZIP": "zip", "PIZ": "piz", "RLE": "rle",
          "ZIPS": "zips", "B44": "b44", "B44A": "b44a", "DWAA": "dwaa", "DWAB": "dwab"}


class Part:
    def __init__(self, name="", channels=(), view=None, origin=(0, 0), display=None, size=None):
        self.name = name
        self.view = view
        self.channels = list(channels)
        self.origin = tuple(origin)
        self.display = display
        self._size = size

    @property
    def size(self):
        """(width, height) of the data window."""
        if self._size is not None:
            return self._size
        if not self.channels:
            return (0, 0)
        height, width = self.channels[0][1].shape
        return (width, height)

    def __repr__(self):
        return "Part(%r, %d channels, view=%r)" % (self.name, len(self.channels), self.view)


def write(path, parts, codec="NONE", half=False, views=()):
    """Writes `parts` to `path`; channels are stored as half floats when
    `half`, else as 32-bit floats. `views`: the views of the multi-view
    image the file belongs to, if any."""
    specs = []
    for index, part in enumerate(parts):
        width, height = part.size
        spec = oiio.ImageSpec(width, height, len(part.channels), oiio.HALF if half else oiio.FLOAT)
        spec.channelnames = tuple(name for name, _ in part.channels)
        spec.x, spec.y = part.origin
        if part.display is not None:
            spec.full_x, spec.full_y, spec.full_width, spec.full_height = part.display
        else:
            spec.full_x, spec.full_y, spec.full_width, spec.full_height = part.origin + (width, height)
        spec.attribute("compression", CODECS[codec])
        if part.name:
            spec.attribute("oiio:subimagename", part.name)
        if part.view:
            spec.attribute("view", part.view)
        if views and index == 0:
            spec.attribute("multiView", oiio.TypeDesc("string[%d]" % len(views)), tuple(views))
        specs.append(spec)
    if not specs:
        raise RuntimeError("OpenEXR: nothing to write to \"%s\"" % path)
    out = oiio.ImageOutput.create("openexr")     # whatever the extension, as the host writes
    if out is None:
        raise RuntimeError("Cannot write \"%s\": %s" % (path, oiio.geterror()))
    try:
        opened = out.open(path, tuple(specs)) if len(specs) > 1 else out.open(path, specs[0])
        if not opened:
            raise RuntimeError("Cannot write \"%s\": %s" % (path, out.geterror()))
        for index, part in enumerate(parts):
            if index and not out.open(path, specs[index], "AppendSubimage"):
                raise RuntimeError("Cannot write \"%s\": %s" % (path, out.geterror()))
            pixels = np.ascontiguousarray(np.stack([a for _, a in part.channels], axis=-1), np.float32)
            if not out.write_image(pixels):
                raise RuntimeError("Cannot write \"%s\": %s" % (path, out.geterror()))
    finally:
        out.close()


def _open(path):
    source = oiio.ImageInput.open(path)
    if source is None:
        raise RuntimeError("Cannot read \"%s\": %s" % (path, oiio.geterror()))
    return source


def header(path):
    """The parts of a file with their channel names but no pixels (each
    channel array is None), as reading a file's header gives them."""
    return _read(path, pixels=False)


def read(path):
    """The parts of a file with their pixels."""
    return _read(path, pixels=True)


def views(path):
    """The views of the multi-view image a file belongs to (its `multiView`
    header), () for a file of no multi-view image."""
    source = _open(path)
    try:
        found = source.spec().getattribute("multiView")
    finally:
        source.close()
    if found is None:
        return ()
    return (found,) if isinstance(found, str) else tuple(found)


def _read(path, pixels):
    source = _open(path)
    parts = []
    try:
        index = 0
        while source.seek_subimage(index, 0):
            spec = source.spec()
            names = list(spec.channelnames)
            data = source.read_image(oiio.FLOAT) if pixels else None
            if pixels and data is None:
                raise RuntimeError("Cannot read \"%s\": %s" % (path, source.geterror()))
            channels = []
            for c, name in enumerate(names):
                channels.append((name, None if data is None else
                                 np.array(data.reshape(spec.height, spec.width, -1)[..., c],
                                          np.float32)))
            part = Part(spec.getattribute("name") or "", channels, view=spec.getattribute("view"),
                        origin=(spec.x, spec.y),
                        display=(spec.full_x, spec.full_y, spec.full_width, spec.full_height),
                        size=(spec.width, spec.height))
            parts.append(part)
            index += 1
    finally:
        source.close()
    return parts
