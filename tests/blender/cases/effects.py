"""quillmere2.core.effects: style records written from and read into the
host's layer style properties (single-precision numbers, enumerations, the
colour's update callback), and the CPU application through the native style
renderer. No GPU program of its own."""
import json
import math

import numpy as np

from ._common import left_out


class _Layer:
    """A style layer of the add-on's document model in the host's scene,
    removed with its document afterwards."""

    def __enter__(self):
        import bpy
        self.documents = bpy.context.scene.quillmere.documents
        item = self.documents.add().layers.add()
        item.layer_type = "ADJUST"
        return item

    def __exit__(self, *exc):
        self.documents.remove(len(self.documents) - 1)
        return False


def definition_of_host_properties():
    """Numbers the host stores in single precision, clamped to their ranges."""
    from quillmere2.core import effects
    with _Layer() as layer:
        layer.adjust_type = "DROP_SHADOW"
        layer.effect_opacity = 0.3
        layer.mode_mixer = "Multiply"
        layer.effect_size = 7.1
        layer.effect_spread = 1.7
        layer.effect_distance = -2.2
        layer.effect_angle = math.radians(33.3)
        layer.effect_color = (0.1, 0.2, 0.3, 0.4)
        shadow = effects.definition(layer)
        layer.adjust_type = "STROKE"
        layer.effect_position = "Inside"
        stroke = effects.definition(layer)
        layer.adjust_type = "OUTER_GLOW"
        layer.effect_technique = "Precise"
        layer.effect_range = 0.45
        glow = effects.definition(layer)
        return [shadow, stroke, glow]


def imported_record_on_host_properties():
    from quillmere2.core import effects
    record = {"InnerGlow": {"common": {"opacity": 0.65, "blend": "Screen"}, "size": 12.3, "spread": 0.2,
                            "range": 0.35, "technique": "Precise", "source": "Center",
                            "color": {"c": [1.0, 0.5, 0.25], "alpha": 0.5}}}
    with _Layer() as layer:
        effects.import_effect(layer, record)
        names = ("adjust_type", "effect_json", "effect_size", "effect_opacity", "mode_mixer", "effect_spread",
                 "effect_range", "effect_technique", "effect_source", "effect_position", "effect_distance",
                 "effect_angle")
        found = {name: getattr(layer, name) for name in names}
        found["effect_color"] = tuple(layer.effect_color)
        return found


def colour_edit_through_the_update_callback():
    """Assigning the colour runs the model's update callback, which writes
    the new colour into the stored record."""
    from quillmere2.core import effects
    with _Layer() as layer:
        layer.adjust_type = "STROKE"
        effects.import_effect(layer, {"Stroke": {"common": {}, "size": 3,
                                                 "paint": {"Color": {"c": [0, 0, 0], "alpha": 1}}}})
        layer.effect_color = (0.2, 0.6, 0.9, 1.0)
        return layer.effect_json


def cpu_application():
    from quillmere2.core import effects
    rng = np.random.default_rng(5)
    px = np.zeros((7, 9, 4), np.float32)
    px[2:5, 3:7] = rng.uniform(0.1, 0.9, (3, 4, 4))
    px[2:5, 3:7, 3] = 1.0
    back = rng.uniform(0, 1, (7, 9, 4)).astype(np.float32)
    definition = json.dumps([{"Stroke": {"common": {"opacity": 0.8}, "paint": {"Color": {"c": [1.0, 0.5, 0.0],
                                                                                       "alpha": 1}}}},
                             {"DropShadow": {"common": {"opacity": 0.5}, "distance": 2, "angle": 45,
                                             "color": {"c": [0.1, 0.1, 0.3], "alpha": 1}}}])
    return effects.cpu_apply(px, definition), effects.cpu_apply(px, definition, back, "MULTIPLY", 0.75)


FACTS = {
    "definition of host style properties": definition_of_host_properties,
    "an imported record on host style properties": imported_record_on_host_properties,
    "a colour edit through the update callback": colour_edit_through_the_update_callback,
    "CPU application through the style renderer": cpu_application,
}

TESTS = {
    "tests/core/test_effects.py": left_out(always=[
        # the host's colour property stores infinite channels its own way
        # before the update callback runs
        "test_a_colour_that_is_not_finite_is_stored_as_the_importer_takes_it",
    ]),
    "tests/core/test_effects_hostile.py": left_out(always=[
        # child interpreters on the stand-in host
        "test_renderer_answers_are_checked_before_any_copy",
        "test_transfer_answers_are_checked_before_any_loop",
        "test_gpu_supported_never_overflows_the_native_stack",
    ]),
}
