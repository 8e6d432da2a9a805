"""Images, their pixels and colour-space settings."""
import os

import numpy as np

from .. import _openexr
from .._rna import ComputedArray, PropArray, bpy_struct
from ..props import BoolProperty, EnumProperty, FloatVectorProperty, StringProperty
from ._base import ID, _items, name_property
from .render import Render, RenderSlots, write_render

# -- colour spaces ----------------------------------------------------------

DEFAULT_COLORSPACES = ("sRGB", "Linear Rec.709", "Non-Color", "Raw", "Filmic Log")
DEFAULT_DATA_COLORSPACES = ("Non-Color", "Raw")
DATA_COLORSPACES = set(DEFAULT_DATA_COLORSPACES)
colorspace_names = list(DEFAULT_COLORSPACES)


class ColorManagedInputColorspaceSettings(bpy_struct):
    """`name` is one of the registered colour spaces; another text raises
    TypeError, as the host's enum does. As in the host, every assignment of
    `name`, even of the name it already has, frees the image's buffers: the
    pixels come back from the image's source and unsaved edits are lost."""

    _s_builtin = True

    def __init__(self, name="sRGB"):
        super().__init__()
        self.__dict__["_s_name"] = name

    def _s_assign_name(self, value):
        if value not in colorspace_names:
            raise TypeError("bpy_struct: item.attr = val: enum \"%s\" not found in (%s)"
                            % (value, ", ".join("'%s'" % n for n in colorspace_names)))
        self.__dict__["_s_name"] = value
        owner = self._s_owner
        if owner is not None:
            owner._s_reload()

    name = name_property(_s_assign_name, "enum")

    @property
    def is_data(self):
        return self._s_name in DATA_COLORSPACES


# -- images -----------------------------------------------------------------


class PackedFile(bpy_struct):
    _s_builtin = True

    def __init__(self, size):
        super().__init__()
        self.__dict__["_s_size"] = size

    @property
    def size(self):
        return self._s_size

    @property
    def data(self):
        return b""


class ImagePixels:
    """`image.pixels`: the flat float sequence of width * height * 4 values,
    rows bottom-up. Supports `len`, indexing, slicing, slice assignment and
    the `foreach_get` / `foreach_set` fast paths on NumPy arrays."""

    __slots__ = ("_image",)

    def __init__(self, image):
        self._image = image

    def _buffer(self):
        buf = self._image._s_buffer
        return buf if buf is not None else np.zeros(0, np.float32)

    def __len__(self):
        return self._buffer().size

    def __iter__(self):
        return iter(self._buffer().tolist())

    def __getitem__(self, index):
        buf = self._buffer()
        if isinstance(index, slice):
            return tuple(buf[index].tolist())
        if not -buf.size <= index < buf.size:
            raise IndexError("bpy_prop_array[index]: index %d out of range" % index)
        return float(buf[index])

    def __setitem__(self, index, value):
        buf = self._buffer().copy()
        if isinstance(index, slice):
            count = len(range(*index.indices(buf.size)))
            values = _float_values(value)
            if values.size != count:
                raise ValueError("bpy_prop_array[slice] = value: re-sizing bpy_struct element in"
                                 " arrays isn't supported (%d items, not %d)" % (values.size, count))
            buf[index] = values
        else:
            if not -buf.size <= index < buf.size:
                raise IndexError("bpy_prop_array[index] = value: index %d out of range" % index)
            buf[index] = float(value)
        self._image._s_write(buf)

    def foreach_get(self, seq):
        buf = self._buffer()
        if isinstance(seq, np.ndarray):
            if seq.size != buf.size:
                raise ValueError("foreach_get(seq): size mismatch, expected %d items, not %d"
                                 % (buf.size, seq.size))
            np.copyto(seq, buf.reshape(seq.shape), casting="unsafe")
            return
        if len(seq) != buf.size:
            raise ValueError("foreach_get(seq): size mismatch, expected %d items, not %d"
                             % (buf.size, len(seq)))
        seq[:] = buf.tolist()

    def foreach_set(self, seq):
        size = self._buffer().size
        values = _float_values(seq)
        if values.size != size:
            raise ValueError("foreach_set(seq): size mismatch, expected %d items, not %d"
                             % (size, values.size))
        self._image._s_write(values)

    def __repr__(self):
        return "bpy_prop_array(pixels, %d items)" % len(self)


def _float_values(seq):
    try:
        values = np.asarray(seq, dtype=np.float32)
    except (TypeError, ValueError):
        raise TypeError("expected a sequence of numbers") from None
    return values.reshape(-1)


def _forget_gpu_texture(image):
    """Drops the image's GPU texture in the `gpu` stand-in, when it is loaded
    and keeps one (`gpu.texture._forget(image)`). Called before the image is
    invalidated, so the callee may still read it."""
    import sys
    texture = sys.modules.get("gpu.texture")
    if texture is None:
        texture = getattr(sys.modules.get("gpu"), "texture", None)
    forget = getattr(texture, "_forget", None)
    if forget is not None:
        forget(image)


ALPHA_MODES = ("STRAIGHT", "PREMUL", "CHANNEL_PACKED", "NONE")
# `Image.type`: files and generated images are "IMAGE" (a generated one made
# by `images.new` is "UV_TEST"), a multilayer file "MULTILAYER", the render
# result "RENDER_RESULT", and the compositor's Viewer image "COMPOSITING".
IMAGE_TYPES = ("IMAGE", "MULTILAYER", "UV_TEST", "RENDER_RESULT", "COMPOSITING")
# The name the host gives the compositor's Viewer image when it makes one.
VIEWER_IMAGE_NAME = "Viewer Node"
_SIZE = ComputedArray("size", 2, lambda image: image._s_size())
# How `save_render` treats the render result while its active slot holds no
# render: by default it raises, as Blender does ("Error: Image 'Render
# Result' does not have any image data"); a test may have it write nothing.
# Switched by `bpy.testing.refuse_empty_slot_saves`.
EMPTY_SLOT_SAVES = {"refused": True}
# File extensions whose images the host reads as premultiplied by default.
_PREMUL_EXTENSIONS = (".exr", ".hdr", ".cin", ".dpx")


def _from_file(key):
    """A field of an image loaded from a file: the host reads the file on the
    first use of the image's pixels or size, not when it loads the image, so
    settings such as the alpha mode can still change how it is read."""

    def read(image):
        d = image.__dict__
        if d["_s_pending"]:
            image._s_read_file()
        return d[key]

    return property(read)


class Image(ID):
    """Pixels are float32, straight alpha, rows bottom-up. A byte image
    (`float_buffer=False`) stores 8 bits a channel: written values are clamped
    to [0, 1] and rounded to the nearest 1/255, halves up, as the host does.

    As in the host, the pixel buffer is rebuilt from the image's source when
    the image is reloaded, when its colour space is assigned (even the same
    name), when its alpha mode changes (except for a generated image that is
    neither packed nor read from a file, which keeps its pixels and GPU
    texture), and (for a generated image) when its generated colour changes:
    packed pixels first, else the file's pixels (what `bpy.testing.add_image`
    was given), else the generated colour for a generated image. Edits that
    were not packed are lost then. Packed float pixels are read back under
    the image's alpha mode, as a file's are (below).

    Images loaded from files (`bpy.data.images.load`) read the file when
    their pixels or size are first used; a reload reads it again. A file
    marked as (a view of) a multi-view image, as the host writes the files
    of a stereo render, gives no pixels and size (0, 0). Their float
    pixels are kept premultiplied, as the host keeps float buffers: a file
    read with the alpha mode "STRAIGHT" has its colour multiplied by alpha,
    "NONE" makes alpha 1, and "PREMUL" (the default for OpenEXR files) and
    "CHANNEL_PACKED" keep the file's values.

    The render result ("RENDER_RESULT") holds no pixel buffer and reports
    none, even after a render: `pixels` is empty and `size` is (0, 0); only
    `save_render` gives the render of the active render slot. A Viewer
    image ("COMPOSITING") keeps the compositor's output apart from its
    buffer (`_s_output`), so that an unloaded Viewer can still be saved. The
    GPU texture of either is the host's 1 x 1 placeholder (see
    `gpu.texture`), never their pixels.

    For the `gpu` stand-in: `_s_stamp` grows on every change of the pixels or
    their meaning, `_s_pixel_array()` is the flat float32 buffer (read-only
    view, None without data), and `_s_texture_source()` what the image's GPU
    texture is made of."""

    _s_buffer = _from_file("_s_buffer")
    _s_width = _from_file("_s_width")
    _s_height = _from_file("_s_height")

    _s_builtin = True
    _s_default_name = "Image"
    _s_data_attr = "images"

    use_view_as_render: BoolProperty(default=False)
    use_half_precision: BoolProperty(default=True,
                                     update=lambda image, context: _forget_gpu_texture(image))
    source: EnumProperty(items=_items("FILE", "SEQUENCE", "MOVIE", "GENERATED", "VIEWER", "TILED"),
                         default="FILE")
    filepath: StringProperty(default="", maxlen=1024, subtype="FILE_PATH")
    filepath_raw: StringProperty(default="", maxlen=1024, subtype="FILE_PATH")
    generated_color: FloatVectorProperty(size=4, default=(0.0, 0.0, 0.0, 1.0), min=0.0,
                                         update=lambda image, context: image._s_regenerate())

    def __init__(self, name="", width=0, height=0, float_buffer=True, type="IMAGE",
                 colorspace=None):
        if type not in IMAGE_TYPES:
            raise TypeError("Image: unknown image type %r" % (type,))
        super().__init__(name)
        d = self.__dict__
        d["_s_width"] = int(width)
        d["_s_height"] = int(height)
        d["_s_float"] = bool(float_buffer)
        d["_s_type"] = type
        d["_s_buffer"] = None
        d["_s_saved"] = None     # the file's or the packed pixels
        d["_s_dirty"] = False
        d["_s_stamp"] = 0
        d["_s_packed"] = None
        d["_s_alpha_mode"] = "STRAIGHT"
        d["_s_file"] = None      # the file a loaded image reads its pixels from
        d["_s_pending"] = False  # the file is still to be read
        d["_s_output"] = None    # a Viewer's output: (width, height, flat pixels)
        d["_s_slots"] = RenderSlots(self)
        settings = ColorManagedInputColorspaceSettings(
            colorspace or ("Linear Rec.709" if float_buffer else "sRGB"))
        settings.__dict__["_s_owner"] = self
        settings.__dict__["_s_attr"] = "colorspace_settings"
        d["_s_colorspace"] = settings
        d["_s_children"]["colorspace_settings"] = settings

    # -- read-only state ------------------------------------------------------

    @property
    def size(self):
        return PropArray(self, _SIZE)

    @property
    def has_data(self):
        d = self.__dict__
        return not d["_s_pending"] and d["_s_buffer"] is not None and d["_s_buffer"].size > 0

    @property
    def render_slots(self):
        return self._s_slots

    @property
    def is_float(self):
        return self._s_float

    @property
    def is_dirty(self):
        return self._s_dirty

    @property
    def type(self):
        return self._s_type

    @property
    def packed_file(self):
        return self._s_packed

    @property
    def channels(self):
        return 4 if self.has_data else 0

    @property
    def depth(self):
        return (128 if self._s_float else 32) if self.has_data else 0

    @property
    def bindcode(self):
        return 0

    @property
    def colorspace_settings(self):
        return self._s_colorspace

    @property
    def alpha_mode(self):
        return self._s_alpha_mode

    @alpha_mode.setter
    def alpha_mode(self, value):
        if not isinstance(value, str) or value not in ALPHA_MODES:
            raise TypeError("bpy_struct: item.attr = val: enum \"%s\" not found in (%s)"
                            % (value, ", ".join("'%s'" % m for m in ALPHA_MODES)))
        if value != self._s_alpha_mode:
            self.__dict__["_s_alpha_mode"] = value
            if not self._s_generated_only():
                self._s_reload()

    @property
    def pixels(self):
        return ImagePixels(self)

    @pixels.setter
    def pixels(self, value):
        ImagePixels(self)[:] = value

    # -- stand-in internals ---------------------------------------------------

    def _s_pixel_array(self):
        buf = self._s_buffer
        if buf is None:
            return None
        view = buf.view()
        view.flags.writeable = False
        return view

    def _s_write(self, values):
        values = np.array(values, dtype=np.float32, copy=True).reshape(-1)
        if not self._s_float:
            values = _to_bytes(values).astype(np.float32) / np.float32(255.0)
        d = self.__dict__
        d["_s_buffer"] = values
        d["_s_dirty"] = True
        d["_s_stamp"] += 1

    def _s_fill(self, width, height, color):
        d = self.__dict__
        d["_s_width"], d["_s_height"] = int(width), int(height)
        if width * height == 0:
            d["_s_buffer"] = None
        else:
            self._s_write(np.tile(np.asarray(color, np.float32), width * height))
        d["_s_saved"] = None if d["_s_buffer"] is None else d["_s_buffer"].copy()
        d["_s_dirty"] = False

    def _s_before_remove(self):
        _forget_gpu_texture(self)

    # -- operations -----------------------------------------------------------

    def update(self):
        self.__dict__["_s_stamp"] += 1

    def _s_source_pixels(self):
        if self._s_packed is None and self.source == "GENERATED":
            w, h = self.size
            if w * h == 0:
                return None
            return np.tile(np.asarray(self.generated_color, np.float32), w * h)
        return self._s_saved

    def _s_reload(self):
        _forget_gpu_texture(self)
        d = self.__dict__
        if d["_s_file"] is not None and d["_s_packed"] is None:
            d["_s_pending"] = True
            d["_s_stamp"] += 1
            return
        pixels = self._s_source_pixels()
        if pixels is not None and d["_s_packed"] is not None and d["_s_float"]:
            pixels = _read_under_alpha_mode(pixels, d["_s_alpha_mode"])
        if pixels is None:
            d["_s_buffer"] = None
            d["_s_width"] = d["_s_height"] = 0
            d["_s_stamp"] += 1
        else:
            self._s_write(pixels)
        d["_s_dirty"] = False

    def _s_generated_only(self):
        """A generated image neither packed nor read from a file: the host
        keeps its pixels (and its GPU texture) when its alpha mode changes."""
        d = self.__dict__
        return d["_s_file"] is None and d["_s_packed"] is None and self.source == "GENERATED"

    def _s_regenerate(self):
        if self._s_packed is None and self.source == "GENERATED":
            self._s_reload()

    def reload(self):
        """Back to the packed, file or generated pixels; edits are lost."""
        self._s_reload()

    def scale(self, width, height, frame=0, tile_index=0):
        for value in (width, height):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError("Image.scale(): width and height must be ints")
            if value < 1:
                raise ValueError("Image.scale(): width and height must be at least 1")
        if not self.has_data:
            raise RuntimeError("Image.scale(): image \"%s\" does not have any image data" % self.name)
        w, h = self.size
        src = self._s_buffer.reshape(h, w, 4)
        out = _resample(src, width, height)
        _forget_gpu_texture(self)
        d = self.__dict__
        d["_s_width"], d["_s_height"] = width, height
        self._s_write(out)

    def gl_free(self):
        _forget_gpu_texture(self)

    def gl_load(self, frame=0):
        return 0

    def pack(self, data=b"", data_len=0):
        if not self.has_data:
            raise RuntimeError("Image \"%s\" has no image data to pack" % self.name)
        d = self.__dict__
        d["_s_packed"] = PackedFile(int(self._s_buffer.nbytes))
        d["_s_saved"] = self._s_buffer.copy()
        d["_s_dirty"] = False

    def copy(self):
        other = Image(self.name, self._s_width, self._s_height, self._s_float, self._s_type,
                      self.colorspace_settings.name)
        od = other.__dict__
        for key in ("_s_saved", "_s_packed", "_s_dirty", "_s_alpha_mode", "_s_file"):
            od[key] = self.__dict__[key]
        if self._s_buffer is not None:
            od["_s_buffer"] = self._s_buffer.copy()
        od["_s_values"].update(self._s_values)
        od["_s_idprops"].update(self._s_idprops)
        if self._s_collection is not None:
            self._s_collection._s_add(other, self.name)
        return other

    # -- files, renders and the GPU texture -------------------------------------

    def _s_size(self):
        if self._s_type == "RENDER_RESULT":
            return (0, 0)
        return (self._s_width, self._s_height)

    def _s_read_file(self):
        """Reads the pixels of a loaded image from its file; a file that
        cannot be read leaves the image without pixels, as a missing file
        does in the host."""
        d = self.__dict__
        d["_s_pending"] = False
        d["_s_buffer"] = None
        d["_s_width"] = d["_s_height"] = 0
        try:
            if _openexr.views(d["_s_file"]):
                return      # one view of a multi-view image: the host loads no pixels
            parts = _openexr.read(d["_s_file"])
        except RuntimeError:
            return
        rgba = _file_rgba(parts)
        if rgba is None:
            return
        height, width = rgba.shape[:2]
        d["_s_width"], d["_s_height"] = width, height
        self._s_write(_read_under_alpha_mode(rgba[::-1].reshape(-1), d["_s_alpha_mode"]))
        d["_s_dirty"] = False

    def _s_render_changed(self):
        """The render shown by the render result changed (another slot, a new render)."""
        _forget_gpu_texture(self)
        self.__dict__["_s_stamp"] += 1

    def _s_render_to_save(self):
        """What `save_render` writes: the active slot's render, a Viewer's
        output, or an image's own pixels as a mono render; None for nothing."""
        if self._s_type == "RENDER_RESULT":
            return self._s_slots._s_render()
        buf = self._s_buffer
        if buf is not None and buf.size:
            width, height, flat = self._s_width, self._s_height, buf
        elif self._s_output is not None:
            width, height, flat = self._s_output
        else:
            return None
        return Render.build(composite=flat.reshape(height, width, 4))

    def _s_texture_source(self):
        """(width, height, flat float32 pixels) of the image's GPU texture:
        its own pixels; None for the host's placeholder texture, which the
        render result and the Viewer image always give (the host uploads
        their buffers to no texture), and so does an image without pixels."""
        if self._s_type in ("RENDER_RESULT", "COMPOSITING"):
            return None
        buf = self._s_buffer
        if buf is not None and buf.size:
            return (self._s_width, self._s_height, buf)
        return None

    def save_render(self, filepath, scene=None, quality=0):
        """Writes the image as a render to `filepath`, in the format of the
        scene's (default: the context scene's) image settings (see
        `bpy.types.render.write_render`). An empty render slot is refused (or
        writes nothing: see `EMPTY_SLOT_SAVES`). A single-layer save of a
        render of several views as individual files writes the view files and
        then raises, as the host does.
        Only the render result holds layers: any other image (a Viewer's
        too) refuses a multilayer save, as the host does."""
        if not isinstance(filepath, str):
            raise TypeError("Image.save_render(): error with argument 1, \"filepath\" - expected a"
                            " string, not %s" % type(filepath).__name__)
        if scene is None:
            import bpy
            scene = bpy.context.scene
        if (scene.render.image_settings.file_format == "OPEN_EXR_MULTILAYER"
                and self._s_type != "RENDER_RESULT"):
            raise RuntimeError("Error: Did not write, no Multilayer Image\n"
                               "Error: Image '%s' could not be saved to '%s'\n" % (self.name, filepath))
        render = self._s_render_to_save()
        if render is None:
            if self._s_type == "RENDER_RESULT":
                if EMPTY_SLOT_SAVES["refused"]:
                    raise RuntimeError("Error: Image '%s' does not have any image data\n" % self.name)
                return
            raise RuntimeError("Error: Image \"%s\" does not have any image data" % self.name)
        write_render(render, filepath, scene)
        settings = scene.render.image_settings
        if (settings.file_format == "OPEN_EXR" and len(render.views) > 1
                and scene.render.use_multiview and settings.views_format == "INDIVIDUAL"):
            # The host writes a file per view and then reports the path it
            # was given as not saved.
            raise RuntimeError("Error: Image '%s' could not be saved to '%s'\n" % (self.name, filepath))


def _read_under_alpha_mode(flat, mode):
    """Float pixels read back from a file (packed ones too) as the host reads
    them under an alpha mode: "STRAIGHT" multiplies colour by alpha, "NONE"
    makes alpha 1, "PREMUL" and "CHANNEL_PACKED" keep the values."""
    rgba = np.array(flat, np.float32).reshape(-1, 4)
    if mode == "STRAIGHT":
        rgba[:, :3] *= rgba[:, 3:]
    elif mode == "NONE":
        rgba[:, 3] = 1.0
    return rgba.reshape(-1)


def _file_rgba(parts):
    """(h, w, 4) float32 top-down of the first part of a file: its R, G, B
    (and A) channels without a prefix, else the first channel group that has
    R, G and B, else its first channel as grey; alpha 1 where there is none."""
    if not parts or not parts[0].channels:
        return None
    channels = dict(parts[0].channels)
    groups = {}
    for name in channels:
        prefix, _, component = name.rpartition(".")
        groups.setdefault(prefix, {})[component] = name
    group = groups.get("")
    if group is None or not {"R", "G", "B"} <= set(group):
        group = next((g for g in groups.values() if {"R", "G", "B"} <= set(g)), None)
    first = channels[next(iter(channels))]
    rgba = np.empty(first.shape + (4,), np.float32)
    if group is None:
        rgba[..., :3] = first[..., None]
        rgba[..., 3] = 1.0
        return rgba
    for i, component in enumerate("RGB"):
        rgba[..., i] = channels[group[component]]
    rgba[..., 3] = channels[group["A"]] if "A" in group else 1.0
    return rgba


def _to_bytes(values):
    """Float values as the host stores them in a byte image: clamped to
    [0, 1], then floor(255 v + 0.5) in single precision; NaN gives 0."""
    values = np.nan_to_num(np.asarray(values, np.float32), nan=0.0)
    scaled = np.clip(values, 0.0, 1.0) * np.float32(255.0) + np.float32(0.5)
    return np.minimum(np.floor(scaled), 255).astype(np.uint8)


def _resample(src, width, height):
    """Bilinear resampling at pixel centres with clamped edges."""
    h, w = src.shape[:2]
    xs = np.clip((np.arange(width, dtype=np.float64) + 0.5) * w / width - 0.5, 0, w - 1)
    ys = np.clip((np.arange(height, dtype=np.float64) + 0.5) * h / height - 0.5, 0, h - 1)
    x0 = np.floor(xs).astype(np.intp)
    y0 = np.floor(ys).astype(np.intp)
    x1 = np.minimum(x0 + 1, w - 1)
    y1 = np.minimum(y0 + 1, h - 1)
    fx = (xs - x0)[None, :, None]
    fy = (ys - y0)[:, None, None]
    top = src[y0][:, x0] * (1 - fx) + src[y0][:, x1] * fx
    bottom = src[y1][:, x0] * (1 - fx) + src[y1][:, x1] * fx
    return (top * (1 - fy) + bottom * fy).astype(np.float32)
