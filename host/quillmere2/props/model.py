"""The QuillMere document model: the scene property group `quillmere`, its
document items and their layer items.

Layers are stored bottom first: `layers[0]` is the lowest layer. A layer that
belongs to a group names the group's `uid` in `parent_uid` (empty at the top
level); `core.layers.layer_tree` builds the tree from that.

Layer placement (`offset`, `rotation`, `scale`, `flip_horizontal`,
`flip_vertical`) is described in `core.bounds`. `bbox` holds the content box
(x0, y0, x1, y1) in layer-image pixels that `core.bounds.store_bbox` computed,
valid while `bbox_valid` is true.

An adjustment layer (type "ADJUST" whose `adjust_type` is no style kind)
names its mode in `adjust_type` ("HSV", "CURVES", "PSD_LUT", ...), holds the
mode's four numbers in `adjust_params` and the hue/saturation/value shift in
`adjust_hsv`; a mode that reads a lookup table takes it from the pixels of
the layer's `image` (see `compositor.build`).

Two update callbacks forward to compiled modules once those exist: a
document's `name` to `core.doc_labels.document_name_changed`, a layer's
`effect_color` to `core.effects.color_changed`. A document's render-slot
choice (`render_slot_choice`, over `render_slot`) takes its items, getter and
setter from `core.output_grab` (`slot_items`, `slot_get`, `slot_set`).

A layer's `auto_name` says that its name follows its content (a new layer
takes a name from what it holds until the user names it); `select` marks the
layers selected in the layer list.
"""
import importlib
import math

import bpy
from bpy.props import (BoolProperty, CollectionProperty, EnumProperty, FloatProperty,
                       FloatVectorProperty, IntProperty, PointerProperty, StringProperty)


def _present(module_name):
    """The module `module_name`, or None while it does not exist yet (a module
    it imports that is missing still raises)."""
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name == module_name:
            return None
        raise


def _forward(module_name, function_name):
    """An update callback that calls `module_name.function_name(self, context)`,
    and does nothing while that module does not exist yet."""
    def update(self, context):
        module = _present(module_name)
        return None if module is None else getattr(module, function_name)(self, context)

    update.__name__ = "%s_forward" % function_name
    return update


def _delegate(module_name, function_name, missing):
    """`module_name.function_name(*args)`, or `missing` while that module
    does not exist yet."""
    def call(*args):
        module = _present(module_name)
        return missing if module is None else getattr(module, function_name)(*args)

    return call


_output_grab = "quillmere2.core.output_grab"
# The host takes property callbacks only as functions of its argument counts:
# items(self, context), get(self), set(self, value).
_slot_items = _delegate(_output_grab, "slot_items", [])
_slot_get = _delegate(_output_grab, "slot_get", 0)
_slot_set = _delegate(_output_grab, "slot_set", None)


def _render_slot_items(self, context):
    return _slot_items(self, context)


def _render_slot_get(self):
    return _slot_get(self)


def _render_slot_set(self, value):
    return _slot_set(self, value)


def _enum(*identifiers):
    return [(i, i.replace("_", " ").title(), "") for i in identifiers]


LAYER_TYPES = ("PIXEL", "GROUP", "ADJUST", "SHAPE", "FILL", "TEXT")
BLEND_MODES = ("NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT", "ADD",
               "SUBTRACT", "DIFFERENCE", "DARKEN", "LIGHTEN")


class QuillmereLayer(bpy.types.PropertyGroup):
    uid: StringProperty(default="")
    name: StringProperty(default="Layer")
    auto_name: BoolProperty(default=True)
    select: BoolProperty(default=False)
    layer_type: EnumProperty(items=_enum(*LAYER_TYPES), default="PIXEL")
    parent_uid: StringProperty(default="")
    image: PointerProperty(type=bpy.types.Image)
    mask: PointerProperty(type=bpy.types.Image)
    use_mask: BoolProperty(default=False)
    invert_mask: BoolProperty(default=False)
    opacity: FloatProperty(default=1.0, min=0.0, max=1.0)
    blend_mode: EnumProperty(items=_enum(*BLEND_MODES), default="NORMAL")
    visible: BoolProperty(default=True)
    locked: BoolProperty(default=False)
    clip_to_below: BoolProperty(default=False)
    # placement on the canvas
    offset: FloatVectorProperty(size=2, default=(0.0, 0.0))
    rotation: FloatProperty(default=0.0, subtype="ANGLE")
    scale: FloatVectorProperty(size=2, default=(1.0, 1.0))
    flip_horizontal: BoolProperty(default=False)
    flip_vertical: BoolProperty(default=False)
    bbox: FloatVectorProperty(size=4, default=(0.0, 0.0, 0.0, 0.0))
    bbox_valid: BoolProperty(default=False)
    # adjustment and style layers
    adjust_type: StringProperty(default="")
    adjust_params: FloatVectorProperty(size=4, default=(0.0, 0.0, 0.0, 0.0))
    adjust_hsv: FloatVectorProperty(size=3, default=(0.0, 1.0, 1.0))
    effect_opacity: FloatProperty(default=1.0, min=0.0, max=1.0)
    mode_mixer: StringProperty(default="Normal")
    effect_size: FloatProperty(default=0.0, min=0.0)
    effect_position: EnumProperty(items=[("Outside", "Outside", ""), ("Inside", "Inside", ""),
                                         ("Center", "Center", "")], default="Outside")
    effect_spread: FloatProperty(default=0.0, min=0.0, max=1.0)
    effect_range: FloatProperty(default=0.5, min=0.0, max=1.0)
    effect_technique: EnumProperty(items=[("Softer", "Softer", ""), ("Precise", "Precise", "")],
                                   default="Softer")
    effect_source: EnumProperty(items=[("Edge", "Edge", ""), ("Center", "Center", "")],
                                default="Edge")
    effect_distance: FloatProperty(default=5.0)
    effect_angle: FloatProperty(default=math.radians(120.0), subtype="ANGLE")
    effect_color: FloatVectorProperty(size=4, default=(0.0, 0.0, 0.0, 1.0), subtype="COLOR",
                                      update=_forward("quillmere2.core.effects", "color_changed"))
    effect_json: StringProperty(default="")
    # style scope of a style layer: "AUTO" lets the caller's flags choose
    # between one scope per unit below and one merged scope, "STACK" always
    # merges (core.style_planner)
    style_planner: EnumProperty(items=[("AUTO", "Auto", ""), ("STACK", "Stack", "")], default="AUTO")
    # render sources
    source_scene: PointerProperty(type=bpy.types.Scene)
    source_tree: PointerProperty(type=bpy.types.NodeTree)
    source_snapshot: PointerProperty(type=bpy.types.Image)
    source_binding: StringProperty(default="")
    opaque_feed: BoolProperty(default=False)
    source_alpha_is_data: BoolProperty(default=False)


class QuillmereDocument(bpy.types.PropertyGroup):
    uid: StringProperty(default="")
    name: StringProperty(default="",
                         update=_forward("quillmere2.core.doc_labels", "document_name_changed"))
    width: IntProperty(default=1024, min=1)
    height: IntProperty(default=1024, min=1)
    composite: PointerProperty(type=bpy.types.Image)
    layers: CollectionProperty(type=QuillmereLayer)
    active_index: IntProperty(default=0)
    render_compare: BoolProperty(default=False)
    render_original: PointerProperty(type=bpy.types.Image)
    render_source: PointerProperty(type=bpy.types.Image)
    render_source_name: StringProperty(default="")
    render_scene_name: StringProperty(default="")
    render_slot: IntProperty(default=0, min=0)
    render_slot_choice: EnumProperty(items=_render_slot_items, get=_render_slot_get, set=_render_slot_set)
    render_source_uid: StringProperty(default="")
    use_background: BoolProperty(default=False)
    background_color: FloatVectorProperty(size=4, default=(1.0, 1.0, 1.0, 1.0), subtype="COLOR")
    data_schema: IntProperty(default=0)
    # Unset until a document decides; is_property_set tells unset from False.
    hdr_working: BoolProperty(default=False)

    def active_layer(self):
        """The active layer item, or None when `active_index` is out of range."""
        layers = self.layers
        index = self.active_index
        return layers[index] if 0 <= index < len(layers) else None


class QuillmereSettings(bpy.types.PropertyGroup):
    documents: CollectionProperty(type=QuillmereDocument)
    active_doc: IntProperty(default=0)
    new_width: IntProperty(default=1024, min=1, max=16384)
    new_height: IntProperty(default=1024, min=1, max=16384)
    auto_composite: BoolProperty(default=True)
    live_texture: BoolProperty(default=True)
    paint_target: EnumProperty(items=_enum("LAYER", "MASK"), default="LAYER")


CLASSES = (QuillmereLayer, QuillmereDocument, QuillmereSettings)


def register():
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Scene.quillmere = PointerProperty(type=QuillmereSettings)


def unregister():
    del bpy.types.Scene.quillmere
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
