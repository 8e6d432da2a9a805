"""Scenes, view layers and the render, colour-management and image-format settings."""
import numpy as np

from .._rna import bpy_struct
from ..props import BoolProperty, EnumProperty, FloatProperty, IntProperty, StringProperty
from ._base import ID, StructList, _items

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
