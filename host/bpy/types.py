"""bpy.types: the host's data types as far as the add-on uses them.

IDs: Image, Scene, NodeTree, Material, WindowManager, Screen.
Structs: Window, Area, Region, View2D, Space, SpaceImageEditor, Node, the
render, colour-management and image-format settings, PropertyGroup,
Preferences and Context.
"""
import contextlib
import itertools

import numpy as np

from . import _rna
from ._rna import bpy_struct
from .props import (BoolProperty, EnumProperty, FloatProperty, FloatVectorProperty,
                    IntProperty, PointerProperty, StringProperty)

_session_uids = itertools.count(1)


def _items(*identifiers):
    return [(i, i.replace("_", " ").title(), "") for i in identifiers]


class StructList:
    """A read-only host collection of structs (windows, areas, regions, view
    layers): `len`, iteration, indexing by position or name, `get`, `find`,
    `in` by name."""

    def __init__(self, items=()):
        self._s_items = list(items)

    def __len__(self):
        return len(self._s_items)

    def __iter__(self):
        return iter(list(self._s_items))

    def find(self, key):
        for index, item in enumerate(self._s_items):
            if getattr(item, "name", None) == key:
                return index
        return -1

    def get(self, key, default=None):
        index = self.find(key)
        return self._s_items[index] if index >= 0 else default

    def __getitem__(self, key):
        if isinstance(key, str):
            index = self.find(key)
            if index < 0:
                raise KeyError("bpy_prop_collection[key]: key \"%s\" not found" % key)
            return self._s_items[index]
        return self._s_items[key]

    def __contains__(self, key):
        if not isinstance(key, str):
            raise TypeError("bpy_prop_collection.__contains__: expected a string or a tuple of strings")
        return self.find(key) >= 0

    def keys(self):
        return [getattr(i, "name", "") for i in self._s_items]

    def values(self):
        return list(self._s_items)

    def items(self):
        return [(getattr(i, "name", ""), i) for i in self._s_items]

    def __repr__(self):
        return "bpy_prop_collection(%d items)" % len(self._s_items)


# --------------------------------------------------------------------------
# IDs


class ID(bpy_struct):
    """A datablock: unique `name` within its collection (host rule, see
    `bpy._data`), `session_uid`, `users`, fake user, ID properties."""

    _s_builtin = True
    _s_is_id = True
    _s_idprops_supported = True
    _s_default_name = "ID"

    use_fake_user: BoolProperty(default=False)

    def __init__(self, name=""):
        super().__init__()
        d = self.__dict__
        d["_s_collection"] = None
        d["_s_session_uid"] = next(_session_uids)
        d["_s_name"] = _rna.utf8_truncate(name or self._s_default_name, _rna.MAX_NAME_BYTES)

    @property
    def name(self):
        return self._s_name

    @name.setter
    def name(self, value):
        if not isinstance(value, str):
            raise TypeError("bpy_struct: item.attr = val: name expected a string type, not %s"
                            % type(value).__name__)
        if self._s_collection is not None:
            self._s_collection._s_rename(self, value)
        else:
            self.__dict__["_s_name"] = _rna.utf8_truncate(value or self._s_default_name,
                                                          _rna.MAX_NAME_BYTES)

    @property
    def name_full(self):
        return self._s_name

    @property
    def session_uid(self):
        return self._s_session_uid

    @property
    def users(self):
        from . import _data
        return _data.count_users(self)

    @property
    def is_evaluated(self):
        return False

    @property
    def original(self):
        return self

    @property
    def library(self):
        return None

    @property
    def is_embedded_data(self):
        return self._s_collection is None

    def evaluated_get(self, depsgraph):
        return self

    def _s_subtree(self):
        """Structs owned by this ID beyond its property groups (for user counts)."""
        return ()

    def _s_before_remove(self):
        pass

    def __repr__(self):
        d = object.__getattribute__(self, "__dict__")
        if d.get("_s_removed"):
            return "<bpy_struct, %s invalid>" % type(self).__name__
        return "bpy.data.%s[%r]" % (getattr(self, "_s_data_attr", type(self).__name__.lower()), d["_s_name"])


# -- colour spaces ----------------------------------------------------------

DEFAULT_COLORSPACES = ("sRGB", "Linear Rec.709", "Non-Color", "Raw", "Filmic Log")
DEFAULT_DATA_COLORSPACES = ("Non-Color", "Raw")
DATA_COLORSPACES = set(DEFAULT_DATA_COLORSPACES)
colorspace_names = list(DEFAULT_COLORSPACES)


class ColorManagedInputColorspaceSettings(bpy_struct):
    """`name` is one of the registered colour spaces; another text raises
    TypeError, as the host's enum does."""

    _s_builtin = True

    def __init__(self, name="sRGB"):
        super().__init__()
        self.__dict__["_s_name"] = name

    @property
    def name(self):
        return self._s_name

    @name.setter
    def name(self, value):
        if not isinstance(value, str):
            raise TypeError("bpy_struct: item.attr = val: name expected a string enum, not %s"
                            % type(value).__name__)
        if value not in colorspace_names:
            raise TypeError("bpy_struct: item.attr = val: enum \"%s\" not found in (%s)"
                            % (value, ", ".join("'%s'" % n for n in colorspace_names)))
        changed = value != self._s_name
        self.__dict__["_s_name"] = value
        owner = self._s_owner
        if changed and owner is not None:
            # The host frees the image's buffers on a colour-space change:
            # unsaved edits are lost, the pixels come back from the source.
            owner._s_reload()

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


class Image(ID):
    """Pixels are float32, straight alpha, rows bottom-up. A byte image
    (`float_buffer=False`) stores 8 bits a channel: written values are clamped
    to [0, 1] and rounded to 1/255, as the host does.

    As in the host, the pixel buffer is rebuilt from the image's source when
    the image is reloaded, when its colour space or alpha mode changes, and
    (for a generated image) when its generated colour changes: packed pixels first,
    else the file's pixels (what `bpy.testing.add_image` was given), else the
    generated colour for a generated image. Edits that were not packed are
    lost then.

    For the `gpu` stand-in: `_s_stamp` grows on every change of the pixels or
    their meaning, and `_s_pixel_array()` is the flat float32 buffer (read-only
    view, None without data)."""

    _s_builtin = True
    _s_default_name = "Image"
    _s_data_attr = "images"

    use_view_as_render: BoolProperty(default=False)
    use_half_precision: BoolProperty(default=False)
    source: EnumProperty(items=_items("FILE", "SEQUENCE", "MOVIE", "GENERATED", "VIEWER", "TILED"),
                         default="FILE")
    filepath: StringProperty(default="", maxlen=1024)
    filepath_raw: StringProperty(default="", maxlen=1024)
    generated_color: FloatVectorProperty(size=4, default=(0.0, 0.0, 0.0, 1.0), min=0.0,
                                         update=lambda image, context: image._s_regenerate())

    def __init__(self, name="", width=0, height=0, float_buffer=True, type="IMAGE",
                 colorspace=None):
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
        settings = ColorManagedInputColorspaceSettings(
            colorspace or ("Linear Rec.709" if float_buffer else "sRGB"))
        settings.__dict__["_s_owner"] = self
        settings.__dict__["_s_attr"] = "colorspace_settings"
        d["_s_colorspace"] = settings
        d["_s_children"]["colorspace_settings"] = settings

    # -- read-only state ------------------------------------------------------

    @property
    def size(self):
        return (self._s_width, self._s_height)

    @property
    def has_data(self):
        return self._s_buffer is not None and self._s_buffer.size > 0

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
            values = np.round(np.clip(values, 0.0, 1.0) * 255.0) / np.float32(255.0)
            values = values.astype(np.float32)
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
        pixels = self._s_source_pixels()
        if pixels is None:
            d["_s_buffer"] = None
            d["_s_width"] = d["_s_height"] = 0
            d["_s_stamp"] += 1
        else:
            self._s_write(pixels)
        d["_s_dirty"] = False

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
        for key in ("_s_saved", "_s_packed", "_s_dirty", "_s_alpha_mode"):
            od[key] = self.__dict__[key]
        if self._s_buffer is not None:
            od["_s_buffer"] = self._s_buffer.copy()
        od["_s_values"].update(self._s_values)
        od["_s_idprops"].update(self._s_idprops)
        if self._s_collection is not None:
            self._s_collection._s_add(other, self.name)
        return other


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


# -- scenes -------------------------------------------------------------------


class _Settings(bpy_struct):
    """A settings struct owned by an ID."""

    _s_builtin = True

    def __init__(self, owner=None, attr=""):
        super().__init__()
        if owner is not None:
            self.__dict__["_s_owner"] = owner
            self.__dict__["_s_attr"] = attr
            owner.__dict__["_s_children"][attr] = self


class ColorManagedViewSettings(_Settings):
    _s_builtin = True
    view_transform: StringProperty(default="Standard")
    look: StringProperty(default="None")
    exposure: FloatProperty(default=0.0, min=-32.0, max=32.0)
    gamma: FloatProperty(default=1.0, min=0.0, max=5.0)
    use_curve_mapping: BoolProperty(default=False)


class ColorManagedDisplaySettings(_Settings):
    _s_builtin = True
    display_device: StringProperty(default="sRGB")


class ColorManagedSequencerColorspaceSettings(_Settings):
    _s_builtin = True
    name: StringProperty(default="sRGB")


class ImageFormatSettings(_Settings):
    _s_builtin = True
    file_format: EnumProperty(items=_items("BMP", "IRIS", "PNG", "JPEG", "JPEG2000", "TARGA",
                                           "TARGA_RAW", "CINEON", "DPX", "OPEN_EXR_MULTILAYER",
                                           "OPEN_EXR", "HDR", "TIFF", "WEBP"), default="PNG")
    color_mode: EnumProperty(items=_items("BW", "RGB", "RGBA"), default="RGBA")
    color_depth: EnumProperty(items=_items("8", "10", "12", "16", "32"), default="8")
    exr_codec: EnumProperty(items=_items("NONE", "PXR24", "ZIP", "PIZ", "RLE", "ZIPS", "B44",
                                         "B44A", "DWAA", "DWAB"), default="ZIP")
    color_management: EnumProperty(items=_items("FOLLOW_SCENE", "OVERRIDE"), default="FOLLOW_SCENE")
    quality: IntProperty(default=90, min=0, max=100)
    compression: IntProperty(default=15, min=0, max=100)

    def __init__(self, owner=None, attr=""):
        super().__init__(owner, attr)
        d = self.__dict__
        d["view_settings"] = ColorManagedViewSettings(self, "view_settings")
        d["display_settings"] = ColorManagedDisplaySettings(self, "display_settings")


class RenderSettings(_Settings):
    _s_builtin = True
    resolution_x: IntProperty(default=1920, min=4, max=65536)
    resolution_y: IntProperty(default=1080, min=4, max=65536)
    resolution_percentage: IntProperty(default=100, min=1, max=32767)
    filepath: StringProperty(default="/tmp/", maxlen=1024)
    use_compositing: BoolProperty(default=True)
    use_sequencer: BoolProperty(default=True)
    film_transparent: BoolProperty(default=False)
    engine: StringProperty(default="BLENDER_EEVEE_NEXT")

    def __init__(self, owner=None, attr=""):
        super().__init__(owner, attr)
        self.__dict__["image_settings"] = ImageFormatSettings(self, "image_settings")


class ViewLayer(bpy_struct):
    _s_builtin = True
    _s_idprops_supported = True
    name: StringProperty(default="ViewLayer")
    use: BoolProperty(default=True)


class _NodeTreeOwner:
    """An ID whose `node_tree` the host makes when `use_nodes` is first turned
    on (read-only otherwise): a tree named `_s_tree_name` of `_s_tree_type`."""

    _s_tree_name = ""
    _s_tree_type = ""

    @property
    def node_tree(self):
        tree = self._s_node_tree
        return None if tree is None or tree.__dict__["_s_removed"] else tree

    @property
    def use_nodes(self):
        return self._s_use_nodes

    @use_nodes.setter
    def use_nodes(self, value):
        value = BoolProperty_coerce("use_nodes", value)
        self.__dict__["_s_use_nodes"] = value
        if value and self._s_node_tree is None:
            tree = NodeTree(self._s_tree_name, self._s_tree_type)
            tree.__dict__["_s_owner"] = self
            tree.__dict__["_s_attr"] = "node_tree"
            self.__dict__["_s_node_tree"] = tree

    def _s_subtree(self):
        return [t for t in (self._s_node_tree,) if t is not None]


class Scene(_NodeTreeOwner, ID):
    """`render`, `view_settings`, `display_settings`, `view_layers`;
    `node_tree` is made when `use_nodes` is first turned on (read-only
    otherwise, as in the host). The add-on registers `quillmere` on it."""

    _s_builtin = True
    _s_default_name = "Scene"
    _s_data_attr = "scenes"
    _s_tree_name = "Compositing Node Tree"
    _s_tree_type = "CompositorNodeTree"

    frame_current: IntProperty(default=1)

    def __init__(self, name=""):
        super().__init__(name)
        d = self.__dict__
        d["render"] = RenderSettings(self, "render")
        d["view_settings"] = ColorManagedViewSettings(self, "view_settings")
        d["display_settings"] = ColorManagedDisplaySettings(self, "display_settings")
        d["sequencer_colorspace_settings"] = ColorManagedSequencerColorspaceSettings(
            self, "sequencer_colorspace_settings")
        layer = ViewLayer()
        layer.__dict__["_s_owner"] = self
        layer.__dict__["_s_attr"] = "view_layers"
        d["view_layers"] = StructList([layer])
        d["_s_node_tree"] = None
        d["_s_use_nodes"] = False

    def _s_subtree(self):
        return super()._s_subtree() + list(self.view_layers)

    def _s_invalidate(self):
        if self._s_node_tree is not None:
            self._s_node_tree._s_invalidate()
        super()._s_invalidate()


def BoolProperty_coerce(name, value):
    if isinstance(value, (bool, np.bool_)) or (isinstance(value, int) and value in (0, 1)):
        return bool(value)
    raise TypeError("bpy_struct: item.attr = val: %s expected True/False or 0/1, not %s"
                    % (name, type(value).__name__))


# -- node trees and materials --------------------------------------------------

_TREE_TYPES = {"CompositorNodeTree": "COMPOSITING", "ShaderNodeTree": "SHADER",
               "TextureNodeTree": "TEXTURE", "GeometryNodeTree": "GEOMETRY"}


def _node_type(bl_idname):
    import re
    for prefix in ("CompositorNode", "ShaderNode", "TextureNode", "GeometryNode", "Node"):
        if bl_idname.startswith(prefix):
            bl_idname = bl_idname[len(prefix):]
            break
    words = re.findall(r"[A-Z][a-z0-9]*", bl_idname) or [bl_idname]
    return "_".join(w.upper() for w in words)


class Node(bpy_struct):
    """A node: `name` unique in its tree, `label`, `type`, `bl_idname`,
    `image`, `is_active_output`, ID properties."""

    _s_builtin = True
    _s_idprops_supported = True

    label: StringProperty(default="")
    image: PointerProperty(type=Image)
    mute: BoolProperty(default=False)
    is_active_output: BoolProperty(default=False)
    location: FloatVectorProperty(size=2, default=(0.0, 0.0))

    def __init__(self, tree, bl_idname, name):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = tree
        d["_s_attr"] = "nodes"
        d["_s_bl_idname"] = bl_idname
        d["_s_name"] = name

    @property
    def name(self):
        return self._s_name

    @name.setter
    def name(self, value):
        tree = self._s_owner
        self.__dict__["_s_name"] = tree.nodes._s_unique(value, exclude=self)

    @property
    def bl_idname(self):
        return self._s_bl_idname

    @property
    def type(self):
        return _node_type(self._s_bl_idname)


class Nodes(StructList):
    def __init__(self, tree):
        super().__init__()
        self._s_tree = tree
        self.active = None

    def _s_unique(self, name, exclude=None):
        taken = {n.name for n in self._s_items if n is not exclude}
        name = _rna.utf8_truncate(name, _rna.MAX_NAME_BYTES)
        if name not in taken:
            return name
        from ._data import unique_name
        return unique_name(name, taken, "Node")

    def new(self, type):
        if not isinstance(type, str) or not type:
            raise TypeError("Nodes.new(): expected a node type identifier")
        words = _node_type(type).replace("_", " ").title()
        node = Node(self._s_tree, type, self._s_unique(words))
        self._s_items.append(node)
        return node

    def remove(self, node):
        if node not in self._s_items:
            raise RuntimeError("Nodes.remove(): node is not in this tree")
        self._s_items.remove(node)
        if self.active is node:
            self.active = None
        node._s_invalidate()

    def clear(self):
        for node in list(self._s_items):
            self.remove(node)


class NodeTree(ID):
    _s_builtin = True
    _s_default_name = "NodeTree"
    _s_data_attr = "node_groups"

    def __init__(self, name="", bl_idname="CompositorNodeTree"):
        if bl_idname not in _TREE_TYPES:
            raise TypeError("NodeTree: unknown tree type \"%s\"" % bl_idname)
        super().__init__(name)
        d = self.__dict__
        d["_s_bl_idname"] = bl_idname
        d["nodes"] = Nodes(self)
        d["_s_editable"] = True

    @property
    def bl_idname(self):
        return self._s_bl_idname

    @property
    def type(self):
        return _TREE_TYPES[self._s_bl_idname]

    @property
    def is_editable(self):
        return self._s_editable

    def _s_subtree(self):
        return list(self.nodes)

    def _s_invalidate(self):
        for node in self.nodes._s_items:
            node._s_invalidate()
        super()._s_invalidate()


class Material(_NodeTreeOwner, ID):
    _s_builtin = True
    _s_default_name = "Material"
    _s_data_attr = "materials"
    _s_tree_name = "Shader Nodetree"
    _s_tree_type = "ShaderNodeTree"

    def __init__(self, name=""):
        super().__init__(name)
        self.__dict__["_s_node_tree"] = None
        self.__dict__["_s_use_nodes"] = False


# -- windows and editors --------------------------------------------------------

_REGIONS = {"IMAGE_EDITOR": ("HEADER", "TOOL_HEADER", "TOOLS", "UI", "WINDOW")}
_SPACE_TYPES = ("EMPTY", "VIEW_3D", "IMAGE_EDITOR", "NODE_EDITOR", "SEQUENCE_EDITOR", "CLIP_EDITOR",
                "DOPESHEET_EDITOR", "GRAPH_EDITOR", "NLA_EDITOR", "TEXT_EDITOR", "CONSOLE", "INFO",
                "TOPBAR", "STATUSBAR", "OUTLINER", "PROPERTIES", "FILE_BROWSER", "SPREADSHEET",
                "PREFERENCES")


class View2D(bpy_struct):
    """Maps region pixels to view coordinates. For an Image Editor the view
    coordinates are the shown image's normalised coordinates; the visible view
    rectangle `_s_cur` (xmin, ymin, xmax, ymax) spans the whole region and is
    (0, 0, 1, 1) until a test changes it."""

    _s_builtin = True

    def __init__(self, region):
        super().__init__()
        self.__dict__["_s_region"] = region
        self.__dict__["_s_cur"] = (0.0, 0.0, 1.0, 1.0)

    def region_to_view(self, x, y):
        x0, y0, x1, y1 = self._s_cur
        region = self._s_region
        return (x0 + (x1 - x0) * float(x) / region.width,
                y0 + (y1 - y0) * float(y) / region.height)

    def view_to_region(self, x, y, clip=True):
        x0, y0, x1, y1 = self._s_cur
        region = self._s_region
        rx = (float(x) - x0) / (x1 - x0) * region.width
        ry = (float(y) - y0) / (y1 - y0) * region.height
        if clip and not (0 <= rx <= region.width and 0 <= ry <= region.height):
            return (12000, 12000)
        return (int(round(rx)), int(round(ry)))


class Region(bpy_struct):
    _s_builtin = True

    def __init__(self, type, x, y, width, height):
        super().__init__()
        d = self.__dict__
        d["_s_type"] = type
        d["x"], d["y"], d["width"], d["height"] = x, y, width, height
        d["view2d"] = View2D(self)
        d["_s_redraws"] = 0

    @property
    def type(self):
        return self._s_type

    def tag_redraw(self):
        self.__dict__["_s_redraws"] += 1


class Space(bpy_struct):
    _s_builtin = True

    def __init__(self, type):
        super().__init__()
        self.__dict__["_s_type"] = type

    @property
    def type(self):
        return self._s_type


class SpaceImageEditor(Space):
    _s_builtin = True

    image: PointerProperty(type=Image)
    show_region_toolbar: BoolProperty(default=False)
    show_region_tool_header: BoolProperty(default=False)
    show_region_ui: BoolProperty(default=False)
    show_region_header: BoolProperty(default=True)
    use_image_pin: BoolProperty(default=False)
    mode: EnumProperty(items=_items("VIEW", "PAINT", "MASK"), default="VIEW")

    def __init__(self):
        super().__init__("IMAGE_EDITOR")

    @property
    def ui_mode(self):
        return self.mode


class AreaSpaces(StructList):
    @property
    def active(self):
        return self._s_items[0] if self._s_items else None


class Area(bpy_struct):
    """An editor area. Assigning `type` switches the active space (made on
    first use, kept for later switches back) and its regions."""

    _s_builtin = True

    def __init__(self, type="IMAGE_EDITOR", x=0, y=0, width=1000, height=800):
        super().__init__()
        d = self.__dict__
        d["x"], d["y"], d["width"], d["height"] = x, y, width, height
        d["spaces"] = AreaSpaces()
        d["regions"] = StructList()
        d["_s_redraws"] = 0
        d["_s_type"] = None
        self.type = type

    @property
    def type(self):
        return self._s_type

    @type.setter
    def type(self, value):
        if value not in _SPACE_TYPES:
            raise TypeError("bpy_struct: item.attr = val: enum \"%s\" not found in (%s)"
                            % (value, ", ".join("'%s'" % t for t in _SPACE_TYPES)))
        spaces = self.spaces._s_items
        for index, space in enumerate(spaces):
            if space.type == value:
                spaces.insert(0, spaces.pop(index))
                break
        else:
            spaces.insert(0, SpaceImageEditor() if value == "IMAGE_EDITOR" else Space(value))
        self.__dict__["_s_type"] = value
        names = _REGIONS.get(value, ("HEADER", "WINDOW"))
        self.regions._s_items[:] = [
            Region(name, self.x, self.y, self.width if name != "TOOLS" else 40,
                   self.height if name in ("WINDOW", "TOOLS", "UI") else 26)
            for name in names]

    @property
    def ui_type(self):
        return self._s_type

    def tag_redraw(self):
        self.__dict__["_s_redraws"] += 1
        for region in self.regions:
            region.tag_redraw()


class Screen(ID):
    _s_builtin = True
    _s_default_name = "Screen"

    def __init__(self, name="Layout", areas=("IMAGE_EDITOR",)):
        super().__init__(name)
        width = 1920 // max(len(areas), 1)
        self.__dict__["areas"] = StructList(
            Area(kind, x=i * width, y=0, width=width, height=1080) for i, kind in enumerate(areas))

    def _s_subtree(self):
        out = []
        for area in self.areas:
            out.append(area)
            out.extend(area.spaces)
        return out


class Window(bpy_struct):
    """A host window; closed windows raise ReferenceError when used."""

    _s_builtin = True

    def __init__(self, screen, scene):
        super().__init__()
        d = self.__dict__
        d["screen"] = screen
        d["_s_scene"] = scene
        d["x"], d["y"], d["width"], d["height"] = 0, 0, 1920, 1080
        d["workspace"] = None
        d["parent"] = None

    @property
    def scene(self):
        return self._s_scene

    @scene.setter
    def scene(self, value):
        if not isinstance(value, Scene):
            raise TypeError("Window.scene: expected a Scene, not %s" % type(value).__name__)
        self.__dict__["_s_scene"] = value

    @property
    def view_layer(self):
        return self._s_scene.view_layers[0]


class WindowManager(ID):
    _s_builtin = True
    _s_default_name = "WinMan"
    _s_data_attr = "window_managers"

    def __init__(self, name="WinMan"):
        super().__init__(name)
        self.__dict__["windows"] = StructList()

    def _s_subtree(self):
        out = []
        for window in self.windows:
            out.append(window)
            out.extend(window.screen._s_subtree())
        return out


# -- property groups --------------------------------------------------------------


class PropertyGroup(bpy_struct):
    """Base of the add-on's property groups. Items are made by the host (a
    collection's `add()`, a group pointer's first access), never directly."""

    _s_idprops_supported = True

    @classmethod
    def _s_create(cls, owner, attr):
        inst = cls.__new__(cls)
        bpy_struct.__init__(inst)
        inst.__dict__["_s_owner"] = owner
        inst.__dict__["_s_attr"] = attr
        return inst

    def __repr__(self):
        d = object.__getattribute__(self, "__dict__")
        if d.get("_s_removed"):
            return "<bpy_struct, %s invalid>" % type(self).__name__
        try:
            return "bpy.data.%s[%r].%s" % (self.id_data._s_data_attr, self.id_data.name,
                                          self.path_from_id())
        except (ValueError, AttributeError):
            return "bpy.types.%s(%#x)" % (type(self).__name__, d["_s_address"])


PropertyGroup.name = StringProperty(default="")


# -- preferences ------------------------------------------------------------------


class Addon(bpy_struct):
    _s_builtin = True

    def __init__(self, module):
        super().__init__()
        self.__dict__["module"] = module
        self.__dict__["preferences"] = None


class PreferencesView(bpy_struct):
    _s_builtin = True
    ui_scale: FloatProperty(default=1.0, min=0.25, max=4.0)


class PreferencesSystem(bpy_struct):
    _s_builtin = True

    @property
    def pixel_size(self):
        return 1.0

    @property
    def dpi(self):
        return 72


class Preferences(bpy_struct):
    _s_builtin = True

    def __init__(self):
        super().__init__()
        d = self.__dict__
        d["addons"] = StructList()
        d["view"] = PreferencesView()
        d["system"] = PreferencesSystem()


# -- context ----------------------------------------------------------------------

# Members that follow from a parent member overridden at the same level: a
# window brings its screen; a new window or screen clears area and region.
_PARENT = {"screen": "window", "area": "screen", "region": "area"}


class Context(bpy_struct):
    """The current context. The base state (current window, area, region,
    scene) is set by `bpy.testing`; `temp_override(**members)` layers
    overrides on top for the duration of a `with` block. Timers run with no
    window, screen, area or region, as in the host."""

    _s_builtin = True

    def __init__(self):
        super().__init__()
        self.__dict__["_s_state"] = {"window": None, "area": None, "region": None, "scene": None}
        self.__dict__["_s_layers"] = []
        self.__dict__["_s_preferences"] = Preferences()

    def _s_chain(self):
        """Override layers, innermost first, then the base state."""
        return list(reversed(self._s_layers)) + [self._s_state]

    def _s_member(self, name):
        for layer in self._s_chain():
            if name in layer:
                return layer[name]
            parent = _PARENT.get(name)
            while parent is not None:
                if parent in layer:
                    if name == "screen":
                        window = layer.get("window")
                        return window.screen if window is not None else None
                    return None
                parent = _PARENT.get(parent)
        return None

    @property
    def window(self):
        return self._s_member("window")

    @property
    def screen(self):
        return self._s_member("screen")

    @property
    def area(self):
        return self._s_member("area")

    @property
    def region(self):
        return self._s_member("region")

    @property
    def space_data(self):
        for layer in reversed(self._s_layers):
            if "space_data" in layer:
                return layer["space_data"]
            if "area" in layer or "screen" in layer or "window" in layer:
                break
        area = self.area
        return area.spaces.active if area is not None else None

    @property
    def scene(self):
        for layer in self._s_chain():
            if "scene" in layer:
                return layer["scene"]
            if layer.get("window") is not None:
                return layer["window"].scene
        return None

    @property
    def view_layer(self):
        for layer in reversed(self._s_layers):
            if "view_layer" in layer:
                return layer["view_layer"]
        scene = self.scene
        return scene.view_layers[0] if scene is not None else None

    @property
    def window_manager(self):
        for layer in reversed(self._s_layers):
            if "window_manager" in layer:
                return layer["window_manager"]
        from . import _data
        managers = _data.data.window_managers
        return managers[0] if len(managers) else None

    @property
    def preferences(self):
        return self._s_preferences

    @property
    def blend_data(self):
        from . import _data
        return _data.data

    @property
    def region_data(self):
        return None

    def __getattr__(self, name):
        # Any other member given to temp_override (for example
        # `quillmere_render_cpu_only`) reads back inside the block.
        for layer in reversed(object.__getattribute__(self, "__dict__")["_s_layers"]):
            if name in layer:
                return layer[name]
        raise AttributeError("'Context' object has no attribute '%s'" % name)

    @contextlib.contextmanager
    def temp_override(self, **members):
        layer = dict(members)
        self._s_layers.append(layer)
        try:
            yield None
        finally:
            layers = self._s_layers
            for index in range(len(layers) - 1, -1, -1):
                if layers[index] is layer:
                    del layers[index]
                    break

    def copy(self):
        names = ("window", "screen", "area", "region", "space_data", "scene", "view_layer",
                 "window_manager", "preferences", "blend_data")
        out = {name: getattr(self, name) for name in names}
        for layer in self._s_layers:
            out.update(layer)
        return out
