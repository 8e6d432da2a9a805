"""Scenes, view layers and the render, colour-management and image-format settings."""
import numpy as np

from .._rna import bpy_struct, wrap
from ..props import BoolProperty, EnumProperty, FloatProperty, IntProperty, StringProperty
from ._base import ID, StructList, _items, name_property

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


# Image formats by media type, the colour depths and colour modes each format
# takes, and the formats that hold several views in one file. Changing the
# media type or the format brings the settings that depend on it back into
# range, as the host does; assigning a value the current format does not
# offer raises TypeError.
_MEDIA_FORMATS = {
    "IMAGE": ("BMP", "IRIS", "PNG", "JPEG", "JPEG2000", "TARGA", "TARGA_RAW", "CINEON", "DPX",
              "OPEN_EXR", "HDR", "TIFF", "WEBP"),
    "MULTI_LAYER_IMAGE": ("OPEN_EXR_MULTILAYER",),
    "VIDEO": ("FFMPEG",),
}
_DEPTHS = {"PNG": ("8", "16"), "TIFF": ("8", "16"), "JPEG2000": ("8", "12", "16"),
           "DPX": ("8", "10", "12", "16"), "CINEON": ("10",), "HDR": ("32",),
           "OPEN_EXR": ("16", "32"), "OPEN_EXR_MULTILAYER": ("16", "32")}
_NO_ALPHA = ("BMP", "JPEG", "CINEON", "HDR", "FFMPEG")
_EXR_FORMATS = ("OPEN_EXR", "OPEN_EXR_MULTILAYER")


def _format_items(settings, context):
    return _items(*_MEDIA_FORMATS[settings.media_type])


def _depth_items(settings, context):
    return _items(*_DEPTHS.get(settings.file_format, ("8",)))


def _color_mode_items(settings, context):
    return _items(*(("BW", "RGB") if settings.file_format in _NO_ALPHA else ("BW", "RGB", "RGBA")))


def _views_format_items(settings, context):
    views = ("INDIVIDUAL", "STEREO_3D")
    return _items(*(views + ("MULTIVIEW",) if settings.file_format in _EXR_FORMATS else views))


_MEDIA_DEFAULT_FORMAT = {"IMAGE": "PNG", "MULTI_LAYER_IMAGE": "OPEN_EXR_MULTILAYER", "VIDEO": "FFMPEG"}


def _media_type_changed(settings, context):
    if settings.file_format not in _MEDIA_FORMATS[settings.media_type]:
        settings._s_values["file_format"] = _MEDIA_DEFAULT_FORMAT[settings.media_type]
        _file_format_changed(settings, context)


def _file_format_changed(settings, context):
    values = settings._s_values
    fmt = settings.file_format
    depths = _DEPTHS.get(fmt, ("8",))
    if settings.color_depth not in depths:
        values["color_depth"] = depths[0]
    if fmt in _NO_ALPHA and settings.color_mode == "RGBA":
        values["color_mode"] = "RGB"
    if fmt not in _EXR_FORMATS and settings.views_format == "MULTIVIEW":
        values["views_format"] = "INDIVIDUAL"


class ImageFormatSettings(_Settings):
    """The output format of renders and saves. `media_type` (newer hosts)
    decides which `file_format`s are offered; the format decides the
    `color_depth`s, `color_mode`s and `views_format`s ("MULTIVIEW" only for
    OpenEXR)."""

    _s_builtin = True
    media_type: EnumProperty(items=_items("IMAGE", "MULTI_LAYER_IMAGE", "VIDEO"), default="IMAGE",
                             update=_media_type_changed)
    file_format: EnumProperty(items=_format_items, default="PNG", update=_file_format_changed)
    color_mode: EnumProperty(items=_color_mode_items, default="RGBA")
    color_depth: EnumProperty(items=_depth_items, default="8")
    exr_codec: EnumProperty(items=_items("NONE", "PXR24", "ZIP", "PIZ", "RLE", "ZIPS", "B44",
                                         "B44A", "DWAA", "DWAB"), default="ZIP")
    views_format: EnumProperty(items=_views_format_items, default="INDIVIDUAL")
    color_management: EnumProperty(items=_items("FOLLOW_SCENE", "OVERRIDE"), default="FOLLOW_SCENE")
    quality: IntProperty(default=90, min=0, max=100)
    compression: IntProperty(default=15, min=0, max=100)

    def __init__(self, owner=None, attr=""):
        super().__init__(owner, attr)
        d = self.__dict__
        d["view_settings"] = ColorManagedViewSettings(self, "view_settings")
        d["display_settings"] = ColorManagedDisplaySettings(self, "display_settings")


class RenderSettings(_Settings):
    """`image_settings`, the resolution and, for multi-view renders,
    `use_multiview`, `views_format` ("STEREO_3D" or "MULTIVIEW") and
    `views` (see `bpy.types.render`)."""

    _s_builtin = True
    resolution_x: IntProperty(default=1920, min=4, max=65536)
    resolution_y: IntProperty(default=1080, min=4, max=65536)
    resolution_percentage: IntProperty(default=100, min=1, max=32767)
    filepath: StringProperty(default="/tmp/", maxlen=1024, subtype="FILE_PATH")
    use_compositing: BoolProperty(default=True)
    use_sequencer: BoolProperty(default=True)
    film_transparent: BoolProperty(default=False)
    engine: StringProperty(default="BLENDER_EEVEE_NEXT")
    use_multiview: BoolProperty(default=False)
    views_format: EnumProperty(items=_items("STEREO_3D", "MULTIVIEW"), default="STEREO_3D")

    def __init__(self, owner=None, attr=""):
        super().__init__(owner, attr)
        from .render import RenderViews
        self.__dict__["image_settings"] = ImageFormatSettings(self, "image_settings")
        self.__dict__["views"] = RenderViews(self)


# -- view layers and their passes ---------------------------------------------

# The render passes a view layer can produce, in the order the host writes
# them: (flag of the view layer, pass name, channel components). Each
# Cryptomatte flag gives ceil(depth / 2) passes "<name>00", "<name>01", ...
# of four channels named in lower case, as the host names them,
# `pass_cryptomatte_depth` being the depth.
_PASSES = (
    ("use_pass_combined", "Combined", "RGBA"),
    ("use_pass_z", "Depth", "Z"),
    ("use_pass_mist", "Mist", "Z"),
    ("use_pass_normal", "Normal", "XYZ"),
    ("use_pass_position", "Position", "XYZ"),
    ("use_pass_vector", "Vector", "XYZW"),
    ("use_pass_uv", "UV", "UVA"),
    ("use_pass_object_index", "IndexOB", "X"),
    ("use_pass_material_index", "IndexMA", "X"),
    ("use_pass_diffuse_direct", "DiffDir", "RGB"),
    ("use_pass_diffuse_indirect", "DiffInd", "RGB"),
    ("use_pass_diffuse_color", "DiffCol", "RGB"),
    ("use_pass_glossy_direct", "GlossDir", "RGB"),
    ("use_pass_glossy_indirect", "GlossInd", "RGB"),
    ("use_pass_glossy_color", "GlossCol", "RGB"),
    ("use_pass_emit", "Emit", "RGB"),
    ("use_pass_environment", "Env", "RGB"),
    ("use_pass_ambient_occlusion", "AO", "RGB"),
    ("use_pass_shadow", "Shadow", "RGB"),
    ("use_pass_cryptomatte_object", "CryptoObject", "rgba"),
    ("use_pass_cryptomatte_material", "CryptoMaterial", "rgba"),
    ("use_pass_cryptomatte_asset", "CryptoAsset", "rgba"),
)


class ViewLayer(bpy_struct):
    """A view layer of a scene: `name` (unique within the scene; renaming
    onto a taken name gets the ".001" suffix rule, and windows showing the
    layer follow the new name), `use`, and the pass flags of `_PASSES`
    (Combined and Depth on, as the host makes a view layer)."""

    _s_builtin = True
    _s_idprops_supported = True
    use: BoolProperty(default=True)
    pass_cryptomatte_depth: IntProperty(default=6, min=2, max=16)

    def __init__(self, scene=None, name="ViewLayer"):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = scene
        d["_s_attr"] = "view_layers"
        d["_s_name"] = name

    def _s_assign_name(self, value):
        scene = self._s_owner
        old = self._s_name
        if scene is None:
            self.__dict__["_s_name"] = value or "ViewLayer"
            return
        new = scene.view_layers._s_unique(value, exclude=self)
        self.__dict__["_s_name"] = new
        # Windows name their view layer; a rename carries them along.
        from .. import _data
        for manager in _data.data.window_managers:
            for window in manager.windows:
                if window._s_scene == scene and window._s_view_layer_name == old:
                    window.__dict__["_s_view_layer_name"] = new

    name = name_property(_s_assign_name)

    def _s_passes(self):
        """The passes this view layer renders, as (name, components) pairs in
        the host's order."""
        passes = []
        for flag, name, components in _PASSES:
            if not getattr(self, flag):
                continue
            if name.startswith("Crypto"):
                count = (self.pass_cryptomatte_depth + 1) // 2
                passes.extend(("%s%02d" % (name, i), components) for i in range(count))
            else:
                passes.append((name, components))
        return passes


for _flag, _name, _components in _PASSES:
    ViewLayer._s_install(_flag, BoolProperty(default=_flag in ("use_pass_combined", "use_pass_z")),
                         builtin=True)
del _flag, _name, _components


class ViewLayers(StructList):
    """`scene.view_layers`: the StructList reads, plus `new(name)` (a unique
    name within the scene) and `remove(layer)` (never the last one; the
    removed layer is freed)."""

    def __init__(self, scene):
        super().__init__()
        self._s_scene = scene

    def _s_unique(self, name, exclude=None):
        from .._data import unique_name
        taken = {layer._s_name for layer in self._s_items if not layer == exclude}
        return unique_name(name, taken, "ViewLayer")

    def new(self, name):
        if not isinstance(name, str):
            raise TypeError("ViewLayers.new(): error with argument 1, \"name\" - expected a string,"
                            " not %s" % type(name).__name__)
        layer = ViewLayer(self._s_scene, self._s_unique(name))
        self._s_items.append(layer)
        return wrap(layer)

    def remove(self, layer):
        if not isinstance(layer, ViewLayer):
            raise TypeError("ViewLayers.remove(): error with argument 1, \"layer\" - expected a"
                            " ViewLayer, not %s" % type(layer).__name__)
        scene = self._s_scene
        index = next((i for i, item in enumerate(self._s_items) if item == layer), None)
        if index is None:
            raise RuntimeError("Error: View layer '%s' not found in scene '%s'"
                               % (layer.name, scene.name))
        if len(self._s_items) == 1:
            raise RuntimeError("Error: View layer '%s' could not be removed from scene '%s'"
                               % (layer.name, scene.name))
        del self._s_items[index]
        layer._s_invalidate()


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
            from .node import NodeTree
            tree = NodeTree(self._s_tree_name, self._s_tree_type)
            tree.__dict__["_s_owner"] = self
            tree.__dict__["_s_attr"] = "node_tree"
            self.__dict__["_s_node_tree"] = tree

    def _s_subtree(self):
        return [t for t in (self._s_node_tree,) if t is not None]


class Scene(_NodeTreeOwner, ID):
    """`render`, `view_settings`, `display_settings`, `view_layers`;
    `node_tree` is made when `use_nodes` is first turned on (read-only
    otherwise, as in the host). `compositing_node_group` is the compositor
    node group of newer hosts: a compositor tree of `bpy.data.node_groups`
    (or None), assignable, reading None once that tree is removed. The add-on
    registers `quillmere` on it."""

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
        d["view_layers"] = ViewLayers(self)
        d["view_layers"]._s_items.append(ViewLayer(self, "ViewLayer"))
        d["_s_node_tree"] = None
        d["_s_use_nodes"] = False

    @property
    def compositing_node_group(self):
        tree = self._s_values.get("compositing_node_group")
        return None if tree is None or tree.__dict__["_s_removed"] else tree

    @compositing_node_group.setter
    def compositing_node_group(self, value):
        from .node import NodeTree
        if value is not None:
            if not isinstance(value, NodeTree):
                raise TypeError("bpy_struct: item.attr = val: Scene.compositing_node_group expected a"
                                " NodeTree type, not %s" % type(value).__name__)
            value.as_pointer()  # a removed tree raises ReferenceError
            if value.bl_idname != "CompositorNodeTree":
                raise TypeError("bpy_struct: item.attr = val: Scene.compositing_node_group expected a"
                                " compositor node tree, not a %s" % value.bl_idname)
        self._s_values["compositing_node_group"] = value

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
