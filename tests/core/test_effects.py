"""Layer styles: the style record of a style layer merged with its layer
style properties, records imported from layered files, colour edits, the CPU
application through the native style renderer, and the GPU-support test."""
import json
import math
import sys

import numpy as np
import pytest

import bpy
from quillmere2 import psd
from quillmere2.core import effects, shapes
from quillmere2.cpu import color
from quillmere2.props import callbacks
from quillmere2.psd.sheet_codec import REVERSE

KINDS = ["STROKE", "OUTER_GLOW", "INNER_GLOW", "DROP_SHADOW", "INNER_SHADOW"]
GLOWS = ("OuterGlow", "InnerGlow")


def text(value):
    """Record text as the record's writers encode it."""
    return json.dumps(value, separators=(",", ":"))


@pytest.fixture
def layer():
    """A style layer of the host document model, with style properties whose
    values are exact in single precision."""
    item = bpy.context.scene.quillmere.documents.add().layers.add()
    item.layer_type = "ADJUST"
    item.adjust_type = "STROKE"
    item.effect_opacity = 0.75
    item.mode_mixer = "Multiply"
    item.effect_size = 6.5
    item.effect_position = "Inside"
    item.effect_spread = 0.25
    item.effect_range = 0.125
    item.effect_technique = "Precise"
    item.effect_source = "Center"
    item.effect_distance = 9.0
    item.effect_angle = 1.5
    item.effect_color = (0.25, 0.5, 1.0, 0.5)
    callbacks.calls.clear()
    return item


def properties(item):
    """The style properties of a layer, for comparing before and after."""
    names = ("adjust_type", "effect_json", "effect_size", "effect_opacity", "mode_mixer", "effect_spread",
             "effect_range", "effect_technique", "effect_source", "effect_position", "effect_distance",
             "effect_angle")
    return {name: getattr(item, name) for name in names} | {"effect_color": tuple(item.effect_color)}


def fresh_record(item):
    """The record `definition` builds from the properties alone, in Python."""
    kind = effects.TYPES[item.adjust_type]
    params = {"common": {"enabled": True, "opacity": item.effect_opacity, "blend": item.mode_mixer},
              "size": item.effect_size}
    colour = shapes.color(item.effect_color)
    if kind == "Stroke":
        params.update(position=item.effect_position, paint={"Color": colour})
    elif kind in GLOWS:
        params.update(spread=item.effect_spread, range=item.effect_range, technique=item.effect_technique,
                      source=item.effect_source, paint={"Color": colour}, contour="Linear", anti_alias=True,
                      jitter=0.0, noise=0.0)
    else:
        params.update(angle=math.degrees(item.effect_angle), use_global_light=False,
                      distance=item.effect_distance, spread=item.effect_spread, color=colour,
                      contour="Linear", anti_alias=True, noise=0.0, knocks_out=True)
    return {kind: params}


def test_types_table_and_module_form():
    assert effects.TYPES == {"STROKE": "Stroke", "OUTER_GLOW": "OuterGlow", "INNER_GLOW": "InnerGlow",
                             "DROP_SHADOW": "DropShadow", "INNER_SHADOW": "InnerShadow"}
    assert list(effects.TYPES) == KINDS
    assert effects.__doc__ == "Tessarine layer-style definitions shared by GPU rendering and PSD mapping."
    assert effects.np is np and effects.json is json and effects.math is math


# -- definition ---------------------------------------------------------------------


@pytest.mark.parametrize("kind, members", [
    ("STROKE", ["common", "size", "position", "paint"]),
    ("OUTER_GLOW", ["common", "size", "spread", "range", "technique", "source", "paint", "contour",
                    "anti_alias", "jitter", "noise"]),
    ("INNER_GLOW", ["common", "size", "spread", "range", "technique", "source", "paint", "contour",
                    "anti_alias", "jitter", "noise"]),
    ("DROP_SHADOW", ["common", "size", "angle", "use_global_light", "distance", "spread", "color", "contour",
                     "anti_alias", "noise", "knocks_out"]),
    ("INNER_SHADOW", ["common", "size", "angle", "use_global_light", "distance", "spread", "color", "contour",
                      "anti_alias", "noise", "knocks_out"]),
])
def test_definition_from_properties_alone(layer, kind, members):
    layer.adjust_type = kind
    result = effects.definition(layer)
    assert result == text(fresh_record(layer))
    params = json.loads(result)[effects.TYPES[kind]]
    assert list(params) == members
    assert list(params["common"]) == ["enabled", "opacity", "blend"]
    assert layer.effect_json == ""   # never written


def test_definition_properties_win_and_stored_members_keep_their_place(layer):
    layer.adjust_type = "DROP_SHADOW"
    stored = {"DropShadow": {
        "knocks_out": False, "common": {"blend": "Screen", "x": [1, 2], "enabled": False},
        "custom": "\u00e9t\u00e9", "angle": 10, "noise": 0.5, "contour": {"Custom": {"points": []}},
        "use_global_light": True, "color": {"c": [0, 0, 0], "alpha": 1}, "distance": 1e-7, "huge": 10 ** 30}}
    layer.effect_json = text(stored)
    result = effects.definition(layer)
    params = json.loads(result)["DropShadow"]
    assert list(params) == ["knocks_out", "common", "custom", "angle", "noise", "contour", "use_global_light",
                            "color", "distance", "huge", "size", "spread", "anti_alias"]
    assert params["common"] == {"blend": "Multiply", "x": [1, 2], "enabled": True, "opacity": 0.75}
    assert list(params["common"]) == ["blend", "x", "enabled", "opacity"]
    assert params["use_global_light"] is False and params["knocks_out"] is False
    assert params["angle"] == math.degrees(1.5) and params["distance"] == 9.0
    assert params["color"] == {"c": [0, 0, 0], "alpha": 1} and params["noise"] == 0.5
    # ASCII escapes, compact separators, numbers as Python writes them
    assert '"custom":"\\u00e9t\\u00e9"' in result and " " not in result
    assert '"huge":1000000000000000000000000000000' in result
    assert result == text({"DropShadow": params})
    assert layer.effect_json == text(stored)


def test_definition_keeps_a_gradient_fill_and_other_top_level_members(layer):
    layer.adjust_type = "OUTER_GLOW"
    gradient = {"Gradient": {"stops": [[0, {"c": [1, 0, 0]}], [1, {"c": [0, 0, 1]}]], "style": "Radial"}}
    layer.effect_json = text({"meta": {"from": "file"}, "OuterGlow": {"paint": gradient, "jitter": 0.25}})
    record = json.loads(effects.definition(layer))
    assert list(record) == ["meta", "OuterGlow"] and record["meta"] == {"from": "file"}
    assert record["OuterGlow"]["paint"] == gradient and record["OuterGlow"]["jitter"] == 0.25


@pytest.mark.parametrize("stored", [
    text({"DropShadow": {"size": 99}}),     # the layer's style was changed
    text([{"Stroke": {"size": 99}}]),        # a combined record
    "not json", "", "null", "5", '"Stroke"', '["Stroke"]', '{"Stroke": 5}', '{"Stroke": [1, 2]}',
    '{"Stroke": {"common": 3}}', '{"Stroke": {"common": null}}', "[" * 100000, '{"Stroke": {', "NaN",
], ids=["other style", "array", "not json", "empty", "null", "number", "text", "text in array",
        "number params", "array params", "number common", "null common", "too deep", "cut off", "nan"])
def test_definition_takes_defaults_for_records_it_cannot_use(layer, stored):
    layer.effect_json = stored
    assert effects.definition(layer) == text(fresh_record(layer))
    assert layer.effect_json == stored


def test_definition_calls_color_once_even_when_unused(layer, monkeypatch):
    seen = []
    monkeypatch.setattr(shapes, "color", lambda rgba: seen.append(tuple(rgba)) or {"c": [9, 9, 9], "alpha": 9})
    layer.effect_json = text({"Stroke": {"paint": {"Color": {"c": [0, 0, 0], "alpha": 1}}}})
    assert '"c":[0,0,0]' in effects.definition(layer)
    assert seen == [(0.25, 0.5, 1.0, 0.5)]
    layer.effect_json = ""
    assert '"paint":{"Color":{"c":[9,9,9],"alpha":9}}' in effects.definition(layer)
    assert len(seen) == 2


def test_definition_of_a_layer_that_is_no_style_raises_key_error(layer):
    layer.adjust_type = "CURVES"
    with pytest.raises(KeyError):
        effects.definition(layer)


def test_definition_angle_is_not_rounded(layer):
    layer.adjust_type = "INNER_SHADOW"
    layer.effect_angle = math.radians(120.0)
    angle = json.loads(effects.definition(layer))["InnerShadow"]["angle"]
    assert angle == math.degrees(layer.effect_angle) and angle != 120.0


# -- import_effect ------------------------------------------------------------------


class Recorder:
    """A layer that records its assignments in order."""

    def __init__(self):
        object.__setattr__(self, "log", [])
        object.__setattr__(self, "effect_color", (0.1, 0.2, 0.3, 0.4))

    def __setattr__(self, name, value):
        self.log.append((name, value))
        object.__setattr__(self, name, value)


def test_import_of_a_bare_shadow_sets_every_property_from_the_defaults():
    item = Recorder()
    record = {"DropShadow": {"common": {}}}
    assert effects.import_effect(item, record) is None
    assert item.log == [
        ("adjust_type", "DROP_SHADOW"), ("effect_json", text(record)), ("effect_size", 0.0),
        ("effect_opacity", 1.0), ("mode_mixer", "Normal"), ("effect_spread", 0.0), ("effect_range", 0.5),
        ("effect_technique", "Softer"), ("effect_source", "Edge"), ("effect_position", "Outside"),
        ("effect_distance", 5.0), ("effect_angle", math.radians(120.0)), ("effect_json", text(record))]
    assert item.effect_color == (0.1, 0.2, 0.3, 0.4)


def test_import_takes_the_members_and_stores_the_record_as_given():
    item = Recorder()
    record = {"Stroke": {"size": 3, "common": {"opacity": 0.5, "blend": "ColorDodge", "enabled": False},
                         "position": "Center", "spread": 0.5, "range": 0.25, "technique": "Precise",
                         "source": "Center", "distance": 2.5, "angle": 33.3, "n\u00e4me": "x",
                         "paint": {"Color": {"c": [1.0, 0.5, 0.0], "alpha": 0.75}}}}
    effects.import_effect(layer=item, value=record)
    assert dict(item.log[2:12]) == {
        "effect_size": 3, "effect_opacity": 0.5, "mode_mixer": "ColorDodge", "effect_spread": 0.5,
        "effect_range": 0.25, "effect_technique": "Precise", "effect_source": "Center",
        "effect_position": "Center", "effect_distance": 2.5, "effect_angle": math.radians(33.3)}
    assert item.log[12][0] == "effect_color"
    assert item.log[12][1] == pytest.approx(color.to_linear([1.0, 0.5, 0.0]) + [0.75])
    assert item.effect_json == text(record) and "\\u00e4" in item.effect_json


@pytest.mark.parametrize("params, expected", [
    ({"color": {"c": [1, 1, 1], "alpha": 1}, "paint": {"Color": {"c": [0, 0, 0], "alpha": 0.5}}}, (1, 1, 1, 1)),
    ({"color": None, "paint": {"Color": {"c": [0, 0, 0], "alpha": 0.5}}}, (0, 0, 0, 0.5)),
    ({"color": {}, "paint": {"Color": {"c": [0, 0, 0], "alpha": 0.5}}}, (0, 0, 0, 0.5)),
    ({"paint": {"Gradient": {"stops": [[0, {"c": [1, 0, 0]}]]}}}, None),
    ({"paint": {"Color": None}}, None),
], ids=["color first", "null color", "empty color", "gradient", "null fill"])
def test_import_colour_source(params, expected):
    item = Recorder()
    effects.import_effect(item, {"OuterGlow": {"common": {}, **params}})
    if expected is None:
        assert "effect_color" not in dict(item.log)
    else:
        assert dict(item.log)["effect_color"] == pytest.approx(expected)


def test_import_on_a_host_layer_keeps_the_record_its_colour_callback_rewrites(layer):
    record = {"InnerShadow": {"common": {"blend": "Hue"}, "color": {"c": [0.5, 0.5, 0.5], "alpha": 1.0},
                              "paint": {"Gradient": {}}}}
    effects.import_effect(layer, record)
    assert layer.adjust_type == "INNER_SHADOW" and layer.mode_mixer == "Hue"
    assert layer.effect_json == text(record)          # stored again after color_changed wrote it
    assert callbacks.calls == [layer]                  # effect_color's update callback ran once
    assert tuple(layer.effect_color) == pytest.approx(tuple(color.to_linear([0.5] * 3)) + (1.0,), rel=1e-6)


# A record from a layered file is checked whole before anything is assigned,
# so a bad file never leaves a layer half-imported.
BAD_RECORDS = [
    ([{"Stroke": {"common": {}}}], "must be an object keyed by its style name, not an array"),
    ({}, "this one is empty"),
    ({"Bevel": {"common": {}}}, "'Bevel' is not a layer style name"),
    ({5: {"common": {}}}, "5 is not a layer style name"),
    ({"Stroke": 5}, "its parameters must be an object, not a number"),
    ({"Stroke": {}}, "it needs its member 'common'"),
    ({"Stroke": {"common": []}}, "'common' must be an object"),
    ({"Stroke": {"common": {"opacity": "1"}}}, "'common' member 'opacity' must be a number, not text"),
    ({"Stroke": {"common": {"opacity": True}}}, "must be a number, not true"),
    ({"Stroke": {"common": {"blend": "Plus"}}}, "must be an effect blend mode"),
    ({"Stroke": {"common": {"enabled": 1}}}, "'enabled' must be true or false"),
    ({"Stroke": {"common": {}, "size": None}}, "'size' must be a number, not null"),
    ({"Stroke": {"common": {}, "size": float("nan")}}, "'size' must be a finite number"),
    ({"Stroke": {"common": {}, "distance": float("inf")}}, "'distance' must be a finite number"),
    ({"Stroke": {"common": {}, "angle": 10 ** 400}}, "'angle' must be a finite number"),
    ({"Stroke": {"common": {}, "position": "Left"}}, "'position' must be Outside, Inside or Center"),
    ({"Stroke": {"common": {}, "technique": 1}}, "'technique' must be text"),
    ({"Stroke": {"common": {}, "source": "Middle"}}, "'source' must be Edge or Center"),
    ({"Stroke": {"common": {}, "color": {"c": [1, 0]}}}, "must hold at least 3 numbers"),
    ({"Stroke": {"common": {}, "color": {"c": [1, 0, 0]}}}, "'color' needs its member 'alpha'"),
    ({"Stroke": {"common": {}, "color": {"alpha": 1}}}, "'color' needs its member 'c'"),
    ({"Stroke": {"common": {}, "color": "red"}}, "'color' must be an object, not text"),
    ({"Stroke": {"common": {}, "color": {"c": [1, "0", 0], "alpha": 1}}}, "member 'c' must be a number"),
    ({"Stroke": {"common": {}, "paint": None}}, "'paint' must be an object, not null"),
    ({"Stroke": {"common": {}, "paint": {"Color": {"c": [0, 0, 0], "alpha": None}}}}, "member 'alpha'"),
    ({"Stroke": {"common": {}, "paint": {"Gradient": []}}}, "'Gradient' must be an object"),
    ({"Stroke": {"common": {}, "paint": {"Gradient": {"stops": [[0]]}}}}, "must be a pair"),
    ({"Stroke": {"common": {}, "paint": {"Gradient": {"stops": [["a", {"c": [0, 0, 0]}]]}}}}, "location"),
    ({"Stroke": {"common": {}, "paint": {"Gradient": {"stops": [[0, {"c": []}]]}}}}, "at least 3"),
    ({"Stroke": {"common": {}, "paint": {"Gradient": {"opacity_stops": [[0, None]]}}}}, "opacity"),
    ({"Stroke": {"common": {}, "paint": {"Gradient": {"offset": [0]}}}}, "'offset'"),
    ({"Stroke": {"common": {}, "paint": {"Gradient": {"reverse": "no"}}}}, "'reverse' must be true or false"),
    ({"Stroke": {"common": {}, "contour": 5}}, "'contour'"),
    ({"Stroke": {"common": {}, "contour": {"Custom": {"points": [{"input": 0}]}}}}, "'output'"),
    ({"Stroke": {"common": {}, "contour": {"Linear": True}}}, "'Custom'"),
    ({"Stroke": {"common": {}, "anti_alias": "yes"}}, "'anti_alias' must be true or false"),
    ({"Stroke": {"common": {}, "noise": [0]}}, "'noise' must be a number"),
    ({"Stroke": {"common": {}, "extra": {1, 2}}}, "cannot be stored as JSON"),
]


@pytest.mark.parametrize("record, message", BAD_RECORDS)
def test_import_refuses_bad_records_before_touching_the_layer(layer, record, message):
    before = properties(layer)
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        effects.import_effect(layer, record)
    assert properties(layer) == before
    assert callbacks.calls == []


def test_import_refuses_records_that_contain_themselves(layer):
    record = {"Stroke": {"common": {}}}
    record["Stroke"]["self"] = record
    with pytest.raises(ValueError, match="cannot be stored as JSON"):
        effects.import_effect(layer, record)
    assert layer.effect_json == ""


def test_import_without_the_colour_module_assigns_nothing(layer, monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmere2.cpu.color", None)
    with pytest.raises(ImportError):
        effects.import_effect(layer, {"Stroke": {"common": {}}})
    assert layer.effect_json == ""


# -- color_changed ------------------------------------------------------------------


def test_colour_change_without_a_record_only_calls_the_hook(layer):
    effects.color_changed(layer, bpy.context)
    assert layer.effect_json == "" and callbacks.calls == [layer]


@pytest.mark.parametrize("stored, expected", [
    # a shadow without paint: `color` set, every member in its place
    ({"DropShadow": {"size": 1, "color": {"c": [0, 0, 0], "alpha": 1}, "noise": 0.5}},
     {"DropShadow": {"size": 1, "color": "NEW", "noise": 0.5}}),
    ({"DropShadow": {"size": 1}}, {"DropShadow": {"size": 1, "color": "NEW"}}),
    # a gradient fill becomes the flat colour
    ({"OuterGlow": {"paint": {"Gradient": {"stops": []}}, "x": 1}}, {"OuterGlow": {"paint": {"Color": "NEW"}, "x": 1}}),
    # both places that hold a colour get it (readers take `color` first)
    ({"InnerGlow": {"color": {"c": [0, 0, 0], "alpha": 1}, "paint": {"Color": {}}}},
     {"InnerGlow": {"color": "NEW", "paint": {"Color": "NEW"}}}),
    # the first key decides, whatever the layer's style
    ({"InnerShadow": {"paint": {}}, "Stroke": {}}, {"InnerShadow": {"paint": {"Color": "NEW"}}, "Stroke": {}}),
    # parameters that are no object count as none
    ({"Stroke": 5, "y": 2}, {"Stroke": {"color": "NEW"}, "y": 2}),
])
def test_colour_change_writes_the_new_colour(layer, stored, expected):
    layer.effect_json = text(stored)
    effects.color_changed(layer=layer, context=bpy.context)
    new = shapes.color(layer.effect_color)
    assert layer.effect_json == text(expected).replace('"NEW"', text(new))
    assert callbacks.calls == [layer]


@pytest.mark.parametrize("stored", ["not json", "[1]", '"x"', "{}", "[" * 100000, "null"])
def test_colour_change_leaves_records_it_cannot_use(layer, stored):
    layer.effect_json = stored
    effects.color_changed(layer, None)
    assert layer.effect_json == stored and callbacks.calls == [layer]


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("kind, stored", [
    ("STROKE", {"Stroke": {"common": {}, "paint": {"Color": {"c": [0, 0, 0], "alpha": 1}}}}),
    ("OUTER_GLOW", {"OuterGlow": {"common": {}}}),
    ("DROP_SHADOW", {"DropShadow": {"common": {}, "color": {"c": [0, 0, 0], "alpha": 1},
                                    "paint": {"Color": {"c": [0, 0, 0], "alpha": 1}}}}),
])
@pytest.mark.parametrize("rgba", [(NAN, 0.5, 0.25, 1.0), (0.5, INF, -INF, NAN), (NAN, NAN, NAN, NAN)])
def test_a_colour_that_is_not_finite_is_stored_as_the_importer_takes_it(layer, kind, stored, rgba):
    """Every channel that is not finite is written as 0: the stored record is
    one `import_effect` takes back, and so is the definition the renderers
    receive."""
    layer.adjust_type = kind
    layer.effect_json = text(stored)
    layer.effect_color = rgba                       # the host calls color_changed
    assert "NaN" not in layer.effect_json and "Infinity" not in layer.effect_json
    want = shapes.color(tuple(v if math.isfinite(v) else 0.0 for v in rgba))
    params = json.loads(layer.effect_json)[effects.TYPES[kind]]
    for place in (params.get("color"), params.get("paint", {}).get("Color")):
        assert place in (None, want)
    other = bpy.context.scene.quillmere.documents.add().layers.add()
    effects.import_effect(other, json.loads(layer.effect_json))
    assert other.effect_json == layer.effect_json
    defined = effects.definition(layer)
    assert "NaN" not in defined and "Infinity" not in defined
    effects.import_effect(other, json.loads(defined))


def test_host_colour_edit_reaches_the_record_and_the_renderers(layer):
    layer.adjust_type = "DROP_SHADOW"
    layer.effect_json = text({"DropShadow": {"common": {}, "color": {"c": [0, 0, 0], "alpha": 1},
                                             "paint": {"Color": {"c": [0, 0, 0], "alpha": 1}}}})
    layer.effect_color = (1.0, 0.0, 0.0, 1.0)                  # the host calls color_changed
    params = json.loads(effects.definition(layer))["DropShadow"]
    assert params["color"] == params["paint"]["Color"] == shapes.color((1.0, 0.0, 0.0, 1.0))
    assert callbacks.calls == [layer]


# -- cpu_apply ----------------------------------------------------------------------


def numpy_apply(pixels, data, backdrop=None, blend="NORMAL", opacity=1.0):
    """The steps of the CPU style application, written with NumPy."""
    h, w = pixels.shape[:2]
    layer = pixels[::-1].copy()
    layer[..., :3] = color.to_srgb(layer[..., :3])
    kwargs = {}
    if backdrop is not None:
        back = backdrop[::-1].copy()
        back[..., :3] = color.to_srgb(back[..., :3])
        kwargs = dict(backdrop=back.astype(np.float32).tobytes(), host_blend=REVERSE.get(blend, "Normal"),
                      host_opacity=float(opacity))
    answer = psd.native().effect_pixels(data, w, h, layer.astype(np.float32).tobytes(), **kwargs)
    out = np.frombuffer(answer, np.float32).reshape(h, w, 4)[::-1].copy()
    out[..., :3] = color.to_linear(out[..., :3])
    return out


def random_pixels(h, w, seed=1):
    rng = np.random.default_rng(seed)
    px = rng.random((h, w, 4), dtype=np.float32)
    px[rng.random((h, w)) < 0.4, 3] = 0.0          # holes, so that a stroke shows
    return px


def sent(call, h, w):
    """The layer buffer of a renderer call as top-down rows."""
    return np.frombuffer(call.args[3], np.float32).reshape(h, w, 4)


def test_buffer_layout_rows_top_down_display_encoded():
    px = np.zeros((2, 3, 4), np.float32)
    px[0] = (1.0, 0.0, 0.0, 0.25)    # bottom row red
    px[1] = (0.0, 0.0, 1.0, 0.5)     # top row blue
    px[1, 2] = (0.2, 4.0, -0.5, 2.0)  # values as they are: no clamping
    out = effects.cpu_apply(px, "[]", blend="MULTIPLY", opacity="x")
    (call,) = psd.calls
    assert call.args[:3] == ("[]", 3, 2) and type(call.args[1]) is int and call.kwargs == {}
    assert type(call.args[3]) is bytes and len(call.args[3]) == 2 * 3 * 16
    rows = sent(call, 2, 3)
    one = color.to_srgb(np.float32(1.0))
    np.testing.assert_array_equal(rows[0, :2], [(0.0, 0.0, one, 0.5)] * 2)   # blue first
    np.testing.assert_array_equal(rows[1], [(one, 0.0, 0.0, 0.25)] * 3)
    np.testing.assert_array_equal(rows[0, 2, :3], color.to_srgb(px[1, 2, :3]))
    assert rows[0, 2, 3] == 2.0 and rows[0, 2, 1] > 1.0 and rows[0, 2, 2] < 0.0
    assert np.frombuffer(call.args[3], "<f4")[3] == 0.5        # little-endian float32, alpha at byte 12
    # the echoed buffer comes back bottom-up and linear
    np.testing.assert_allclose(out, px, rtol=2e-6, atol=1e-7)
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable
    assert out is not px


def test_one_pixel_image_sends_sixteen_bytes():
    effects.cpu_apply(np.ones((1, 1, 4), np.float32), "[]")
    assert psd.calls[0].args[1:3] == (1, 1) and len(psd.calls[0].args[3]) == 16


# The built-in sRGB curves stand in for the standard transfer functions to
# within float32 precision (a unit or two in the last place).
F32 = dict(rtol=1e-6, atol=1e-7)


def gamma_transfer(monkeypatch):
    """Makes the add-on's transfer a plain power of 2.2: not the standard
    curves, so every caller must call it."""
    monkeypatch.setattr(color, "to_srgb", lambda c: np.sign(c) * np.abs(np.asarray(c, np.float32)) ** (1 / 2.2))
    monkeypatch.setattr(color, "to_linear", lambda c: np.sign(c) * np.abs(np.asarray(c, np.float32)) ** 2.2)


@pytest.mark.parametrize("definition", ['{"Stroke":{"common":{"opacity":0.5},"paint":{"Color":{"c":[1,0,0]}}}}',
                                        '{"DropShadow":{"angle":30,"distance":3,"color":{"c":[0,0,1]}}}'])
@pytest.mark.parametrize("with_backdrop", [False, True])
@pytest.mark.parametrize("transfer", ["standard", "other"])
def test_cpu_apply_matches_the_numpy_steps(definition, with_backdrop, transfer, monkeypatch):
    if transfer == "other":
        gamma_transfer(monkeypatch)
    px = random_pixels(17, 23)
    px[0, :4, :3] = (-0.5, 0.002, 1.7)   # the linear segment and beyond 1
    back = random_pixels(17, 23, seed=2) if with_backdrop else None
    keep = px.copy()
    out = effects.cpu_apply(px, definition, back, "SCREEN", 0.5)
    want = numpy_apply(px, definition, back, "SCREEN", 0.5)
    if transfer == "other":
        np.testing.assert_array_equal(out, want)   # the add-on's own functions, called
    else:
        np.testing.assert_allclose(out, want, **F32)
    np.testing.assert_array_equal(px, keep)
    assert not np.array_equal(out, px)


def coloured(kind, place, first):
    """A style of `kind` whose colour in `place` has `first` as its red channel."""
    c = {"c": [first, 0.5, 0.5], "alpha": 1.0}
    params = {"common": {"opacity": 1.0}, "size": 2, "distance": 2, "angle": 45}
    if place == "color":
        params["color"] = c
    elif place == "paint":
        params["paint"] = {"Color": c}
    else:
        params["paint"] = {"Gradient": {"stops": [[0.0, {"c": [0.2, 0.4, 0.6]}], [0.7, {"c": c["c"]}]]}}
    return {kind: params}


@pytest.mark.parametrize("kind", list(effects.TYPES.values()))
@pytest.mark.parametrize("place", ["color", "paint", "gradient"])
@pytest.mark.parametrize("bad", [NAN, INF, -INF, 1e39])
@pytest.mark.parametrize("with_backdrop", [False, True])
def test_cpu_apply_reads_colour_channels_that_are_not_finite_as_zero(kind, place, bad, with_backdrop):
    """The renderer receives every colour channel that is not finite as 0, as
    the GPU path reads it; the pixels are those of the channel at 0."""
    px = np.zeros((5, 6, 4), np.float32)
    px[2:4, 2:4] = (0.5, 0.5, 0.5, 1.0)
    back = random_pixels(5, 6, seed=2) if with_backdrop else None
    definition = [coloured(kind, place, bad), [{"Stroke": {"color": {"c": [0.1, bad, 0.3], "alpha": bad}}}]]
    clean = [coloured(kind, place, 0.0), [{"Stroke": {"color": {"c": [0.1, 0.0, 0.3], "alpha": 0.0}}}]]
    out = effects.cpu_apply(px, json.dumps(definition), back)
    assert np.all(np.isfinite(out))
    np.testing.assert_array_equal(out, effects.cpu_apply(px, json.dumps(clean), back))
    assert json.loads(psd.calls[0].args[0]) == json.loads(psd.calls[1].args[0]) == clean


@pytest.mark.parametrize("definition", ['{"Stroke": {"size": NaN, "color": {"c": [1, 0, 0], "alpha": 1}}}',
                                        '[ {"Bevel": {"color": 1}} ]', "not json", "[" * 5000 + "]" * 5000])
def test_cpu_apply_sends_a_definition_with_finite_colours_as_given(definition):
    try:
        effects.cpu_apply(np.ones((2, 2, 4), np.float32), definition)
    except (ValueError, RecursionError):
        pass     # the renderer's own error for what is no definition
    assert psd.calls[0].args[0] is definition


def test_stroke_drawn_by_the_renderer_lands_where_expected():
    px = np.zeros((3, 3, 4), np.float32)
    px[1, 1] = (0.5, 0.5, 0.5, 1.0)
    definition = '{"Stroke":{"common":{"opacity":1},"paint":{"Color":{"c":[1.0,0.5,0.0],"alpha":1}}}}'
    out = effects.cpu_apply(px, definition)
    for at in [(0, 1), (2, 1), (1, 0), (1, 2)]:
        np.testing.assert_allclose(out[at], color.to_linear([1.0, 0.5, 0.0]) + [1.0], rtol=1e-6)
    np.testing.assert_allclose(out[1, 1], px[1, 1], rtol=1e-6)
    assert out[0, 0, 3] == 0


@pytest.mark.parametrize("blend, sent_blend", [("NORMAL", "Normal"), ("ADD", "LinearDodge"),
                                               ("DARKEN", "Darken"), ("PIN_LIGHT", "Normal"), (None, "Normal")])
def test_backdrop_keywords(blend, sent_blend):
    px, back = random_pixels(4, 5), random_pixels(4, 5, seed=3)
    effects.cpu_apply(px, "[]", backdrop=back, blend=blend, opacity=1)
    (call,) = psd.calls
    assert len(call.args) == 4 and list(call.kwargs) == ["backdrop", "host_blend", "host_opacity"]
    assert call.kwargs["host_blend"] == sent_blend
    assert type(call.kwargs["host_opacity"]) is float and call.kwargs["host_opacity"] == 1.0
    expected = back[::-1].copy()
    expected[..., :3] = color.to_srgb(expected[..., :3])
    np.testing.assert_allclose(np.frombuffer(call.kwargs["backdrop"], np.float32).reshape(expected.shape),
                               expected, **F32)


def test_default_blend_is_sent_as_reverse_maps_it(monkeypatch):
    monkeypatch.setitem(REVERSE, "NORMAL", "Multiply")
    effects.cpu_apply(random_pixels(2, 2), "[]", random_pixels(2, 2))
    assert psd.calls[0].kwargs["host_blend"] == "Multiply"


@pytest.mark.parametrize("convert", [
    lambda p: p.astype(np.float64),
    lambda p: p.astype(np.float16),
    lambda p: np.asfortranarray(p),
    lambda p: np.repeat(p, 2, axis=1)[:, ::2],
    lambda p: memoryview(np.ascontiguousarray(p)),
], ids=["float64", "float16", "fortran order", "strided", "memoryview"])
def test_other_layouts_and_element_types_give_the_same_buffer(convert):
    given = convert(random_pixels(5, 7))
    effects.cpu_apply(given, "[]")
    reference = numpy_apply(np.asarray(given), "[]")
    np.testing.assert_allclose(sent(psd.calls[0], 5, 7), sent(psd.calls[1], 5, 7), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(effects.cpu_apply(given, "[]"), reference, rtol=1e-6, atol=1e-7)


class Echo:
    """A renderer that answers with whatever it is told to."""

    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    def effect_pixels(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return args[3] if self.answer is None else self.answer(args[3])


@pytest.mark.parametrize("answer", [bytearray, memoryview, lambda b: np.frombuffer(b, np.float32).copy(),
                                    lambda b: memoryview(b"\0" + b)[1:]],
                         ids=["bytearray", "memoryview", "array", "unaligned"])
def test_any_buffer_of_the_right_size_is_read(monkeypatch, answer):
    echo = Echo(answer)
    monkeypatch.setattr(psd, "native", lambda: echo)
    px = random_pixels(3, 4)
    np.testing.assert_allclose(effects.cpu_apply(px, "[]"), px, rtol=2e-6, atol=1e-7)


@pytest.mark.parametrize("answer, error, message", [
    (lambda b: b[:-1], ValueError, "answered with 191 bytes; a 4 x 3 image needs 192 bytes"),
    (lambda b: b + b, ValueError, "answered with 384 bytes"),
    (lambda b: b"", ValueError, "answered with 0 bytes"),
    (lambda b: None, TypeError, "must answer with a buffer such as bytes, not NoneType"),
    (lambda b: "text", TypeError, "not str"),
    (lambda b: np.frombuffer(b + b, np.float32)[::2], ValueError, "not contiguous"),
])
def test_renderer_answers_of_the_wrong_form_are_refused(monkeypatch, answer, error, message):
    monkeypatch.setattr(psd, "native", lambda: Echo(answer))
    with pytest.raises(error, match=message):
        effects.cpu_apply(random_pixels(3, 4), "[]")


def test_native_is_fetched_anew_each_call(monkeypatch):
    made = []
    monkeypatch.setattr(psd, "native", lambda: made.append(Echo()) or made[-1])
    for _ in range(2):
        effects.cpu_apply(random_pixels(2, 2), "[]")
    assert [len(e.calls) for e in made] == [1, 1]


@pytest.mark.parametrize("missing, with_backdrop, fails", [
    ("quillmere2.psd", False, True),
    ("quillmere2.cpu.color", False, True),
    ("quillmere2.psd.sheet_codec", False, False),
    ("quillmere2.psd.sheet_codec", True, True),
])
def test_imports_happen_at_each_call(monkeypatch, missing, with_backdrop, fails):
    monkeypatch.setitem(sys.modules, missing, None)
    px = random_pixels(2, 2)
    call = lambda: effects.cpu_apply(px, "[]", random_pixels(2, 2) if with_backdrop else None)  # noqa: E731
    if fails:
        with pytest.raises(ImportError):
            call()
        assert psd.calls == []
    else:
        call()


@pytest.mark.parametrize("opacity, error", [("half", ValueError), (object(), TypeError), ([1], TypeError)])
def test_opacity_that_float_refuses_fails_before_the_renderer(opacity, error):
    with pytest.raises(error):
        effects.cpu_apply(random_pixels(2, 2), "[]", random_pixels(2, 2), "NORMAL", opacity)
    assert psd.calls == []


def test_opacity_text_is_converted_as_float_does():
    effects.cpu_apply(random_pixels(2, 2), "[]", random_pixels(2, 2), "NORMAL", " 0.25 ")
    assert psd.calls[0].kwargs["host_opacity"] == 0.25


def test_transfer_answers_are_checked(monkeypatch):
    monkeypatch.setattr(color, "to_srgb", lambda c: np.zeros((2, 2, 3), np.float32))
    with pytest.raises(ValueError, match=r"to_srgb of the colour transfer returned an array of shape \(2, 2, 3\)"):
        effects.cpu_apply(random_pixels(3, 2), "[]")
    monkeypatch.setattr(color, "to_srgb", lambda c: np.asarray(c, np.float64))   # real numbers are made float32
    px = random_pixels(3, 2)
    effects.cpu_apply(px, "[]")
    np.testing.assert_array_equal(sent(psd.calls[0], 3, 2), px[::-1])


# -- gpu_supported ------------------------------------------------------------------


@pytest.mark.parametrize("data, expected", [
    ({"Stroke": {}}, True),
    ({"Stroke": {}, "OuterGlow": {}}, False),
    ([], True),
    ([{"DropShadow": {}}, [{"InnerGlow": {}}]], True),
    ([{"DropShadow": {}}, [{"InnerGlow": 5}]], False),     # parameters that are not a mapping
    ({"Stroke": None}, False),
    ({"Stroke": {"common": 3}}, False),
    ([{"DropShadow": {}}, [{"Bevel": {}}], {"Stroke": {}}], False),
    ({"Bevel": {}}, False),
    ({}, False),
    (({"Stroke": {}},), False),
    ('{"Stroke":{}}', False),
    (None, False),
    ([[[[]]]], True),
    ([{"Stroke": {}}, "x"], False),
])
def test_gpu_supported_table(data, expected):
    assert effects.gpu_supported(data) is expected


def test_gpu_supported_takes_subclasses():
    class Record(dict):
        pass

    class Records(list):
        pass

    assert effects.gpu_supported(Records([Record(InnerShadow=Record())])) is True


def test_gpu_supported_stops_at_the_first_unsupported_item():
    looped = []
    looped.append(looped)
    assert effects.gpu_supported([{"Bevel": 1}, looped]) is False
