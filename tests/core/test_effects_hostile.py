"""Hostile input at every entry point of core.effects: clear exceptions or the
stated fallback, never a crash. Cases that could read or write past a buffer
run in a child interpreter, so that a crash fails one test only."""
import json
from types import SimpleNamespace

import numpy as np
import pytest

import bpy
from quillmere2 import psd
from quillmere2.core import effects
from quillmere2.props import callbacks
from hostile.harness import child_raised


CHILD_IMPORTS = """\
import numpy as np
from quillmere2 import psd
from quillmere2.core import effects
from quillmere2.cpu import color
"""


def in_child(setup, call):
    """Runs the expression `call` in a fresh interpreter after the statements
    `setup`; the name of the exception it raised, or "ok"."""
    return child_raised(CHILD_IMPORTS + setup, call)


STYLE_PROPERTIES = ("adjust_type", "effect_opacity", "mode_mixer", "effect_size", "effect_position",
                    "effect_color", "effect_spread", "effect_range", "effect_technique", "effect_source",
                    "effect_distance", "effect_angle")


@pytest.fixture
def layer():
    item = bpy.context.scene.quillmere.documents.add().layers.add()
    item.layer_type, item.adjust_type = "ADJUST", "DROP_SHADOW"
    callbacks.calls.clear()
    return item


class Raising:
    """A layer whose every attribute read and write raises, as a freed host
    object does."""

    def __getattr__(self, name):
        raise RuntimeError("freed layer")

    def __setattr__(self, name, value):
        raise RuntimeError("freed layer")


# -- cpu_apply: pixels and backdrop ---------------------------------------------------


def good(h=2, w=3):
    return np.full((h, w, 4), 0.5, np.float32)


@pytest.mark.parametrize("pixels, error, message", [
    (None, TypeError, "needs an array, not NoneType"),
    ([[[0.0] * 4]], TypeError, "needs an array, not list"),
    ("pixels", TypeError, "needs an array"),
    (np.zeros(4, np.float32), ValueError, r"shape \(height, width, 4\), not an array of shape \(4,\)"),
    (np.zeros((2, 4), np.float32), ValueError, "shape"),
    (np.zeros((2, 2, 3), np.float32), ValueError, r"not an array of shape \(2, 2, 3\)"),
    (np.zeros((2, 2, 5), np.float32), ValueError, "shape"),
    (np.zeros((1, 1, 1, 4), np.float32), ValueError, "shape"),
    (np.zeros((0, 2, 4), np.float32), ValueError, "from 1 to 16384 pixels a side"),
    (np.zeros((2, 0, 4), np.float32), ValueError, "from 1 to 16384 pixels a side"),
    (np.broadcast_to(np.float32(0), (1, 16385, 4)), ValueError, "from 1 to 16384 pixels a side"),
    (np.broadcast_to(np.float32(0), (2 ** 20, 2 ** 20, 4)), ValueError, "from 1 to 16384 pixels a side"),
    (np.zeros((2, 2, 4), bool), ValueError, "real numbers, not elements of format '\\?'"),
    (np.zeros((2, 2, 4), np.complex64), ValueError, "real numbers"),
    (np.zeros((2, 2, 4), ">f4"), ValueError, "real numbers"),
    (np.zeros((2, 2, 4), "U1"), ValueError, "real numbers"),
    (np.zeros((2, 2, 4), object), ValueError, "real numbers, not elements of format 'O'"),
])
def test_cpu_apply_refuses_bad_pixels(pixels, error, message):
    with pytest.raises(error, match=message):
        effects.cpu_apply(pixels, "[]")
    if pixels is not None:   # no backdrop
        with pytest.raises(error, match=message.replace("needs", "backdrop needs")):
            effects.cpu_apply(good(), "[]", backdrop=pixels)
    assert psd.calls == []


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
                                   np.uint64, np.float16, np.float32, np.float64])
def test_cpu_apply_takes_every_real_element_type(dtype):
    px = np.zeros((2, 3, 4), dtype)
    px[..., 3] = 1
    out = effects.cpu_apply(px, "[]", px)
    assert out.dtype == np.float32 and out.shape == (2, 3, 4)
    np.testing.assert_array_equal(out[..., 3], 1.0)


def test_cpu_apply_passes_non_finite_values_through():
    px = good()
    px[0, 0] = (np.nan, np.inf, -np.inf, np.nan)
    out = effects.cpu_apply(px, "[]")
    assert np.isnan(out[0, 0, 0]) and np.isnan(out[0, 0, 3]) and np.isinf(out[0, 0, 1])
    np.testing.assert_allclose(out[1], px[1], rtol=1e-6)


@pytest.mark.parametrize("backdrop", [good(3, 2), good(2, 4), good(1, 3)])
def test_cpu_apply_refuses_a_backdrop_of_another_size(backdrop):
    with pytest.raises(ValueError, match="must have the height and width of the pixels"):
        effects.cpu_apply(good(), "[]", backdrop)


@pytest.mark.parametrize("data, error", [(None, TypeError), (5, TypeError), (b"[]", TypeError),
                                         ({"Stroke": {}}, TypeError), ("[\ud800]", ValueError)])
def test_cpu_apply_refuses_definitions_that_are_not_text(data, error):
    with pytest.raises(error, match="style definition"):
        effects.cpu_apply(good(), data)
    assert psd.calls == []


@pytest.mark.parametrize("blend", [[1], {}])
def test_cpu_apply_unhashable_blend_fails_in_the_table_lookup(blend):
    with pytest.raises(TypeError):
        effects.cpu_apply(good(), "[]", good(), blend)


# -- cpu_apply: what outside code answers -----------------------------------------------

ANSWERS = [
    ("args[3][:-16]", "ValueError"),
    ("args[3][:1]", "ValueError"),
    ("args[3] * 2", "ValueError"),
    ("b''", "ValueError"),
    ("bytes(10**6)", "ValueError"),
    ("None", "TypeError"),
    ("'x' * 96", "TypeError"),
    ("5", "TypeError"),
    ("np.frombuffer(args[3] * 2, np.float32)[::2]", "ValueError"),
    ("np.frombuffer(args[3], np.float32).reshape(3, 2, 4)[:, :, ::-1]", "ValueError"),
    ("memoryview(args[3]).cast('f')", "ok"),
    ("np.frombuffer(args[3], np.uint8)", "ok"),
]


@pytest.mark.parametrize("answer, expected", ANSWERS)
def test_renderer_answers_are_checked_before_any_copy(answer, expected):
    setup = ("class Renderer:\n"
             "    def effect_pixels(self, *args, **kwargs):\n"
             "        return %s\n"
             "psd.native = lambda: Renderer()\n"
             "px = np.full((3, 2, 4), 0.5, np.float32)" % answer)
    assert in_child(setup, "effects.cpu_apply(px, '[]', px.copy(), 'NORMAL', 0.5)") == expected


TRANSFERS = [
    ("np.zeros((3, 2), np.float32)", "ValueError"),
    ("np.zeros((2, 3, 3), np.float32)", "ValueError"),
    ("np.zeros((3, 2, 4), np.float32)", "ValueError"),
    ("np.zeros((3, 2, 3), np.complex64)", "ValueError"),
    ("np.zeros((3, 2, 3), bool)", "ValueError"),
    ("np.zeros((3, 2, 3), object)", "ValueError"),
    ("[[[0.0] * 3] * 2] * 3", "TypeError"),
    ("None", "TypeError"),
    ("np.broadcast_to(np.float32(0), (3, 2, 3))", "ok"),
    ("np.zeros((3, 2, 3), '>f8')", "ValueError"),
    ("np.zeros((3, 2, 3), np.int64)", "ok"),
]


@pytest.mark.parametrize("function", ["to_srgb", "to_linear"])
@pytest.mark.parametrize("answer, expected", TRANSFERS)
def test_transfer_answers_are_checked_before_any_loop(function, answer, expected):
    setup = "color.%s = lambda c: %s\npx = np.full((3, 2, 4), 0.5, np.float32)" % (function, answer)
    assert in_child(setup, "effects.cpu_apply(px, '[]', px.copy())") == expected


# -- records ----------------------------------------------------------------------------


def deep(levels):
    value = {}
    for _ in range(levels):
        value = {"x": value}
    return value


@pytest.mark.parametrize("record, message", [
    ({"Stroke": {"common": {}, "extra": deep(100000)}}, "cannot be stored as JSON"),
    ({"Stroke": {"common": {}, "extra": object()}}, "cannot be stored as JSON"),
    ({"Stroke": {"common": {}, "extra": {(1, 2): 3}}}, "cannot be stored as JSON"),
    ({"\ud800": {"common": {}}}, "not a layer style name"),
    ({"Stroke": {"common": {"blend": "\udcff"}}}, "must be an effect blend mode"),
    ({"Stroke": {"common": {}, "position": "Out\ud800side"}}, "'position' must be"),
    ({"Stroke": {"common": {}, "size": 2 ** 10000}}, "'size' must be a finite number"),
    ({"Stroke": {"common": {}, "color": {"c": [float("nan"), 0, 0], "alpha": 1}}}, "finite"),
    (deep(100000), "not a layer style name"),
    ("Stroke", "must be an object"),
    (None, "must be an object"),
    (b"{}", "must be an object"),
])
def test_import_refuses_hostile_records(layer, record, message):
    with pytest.raises(ValueError, match=message):
        effects.import_effect(layer, record)
    assert layer.effect_json == "" and callbacks.calls == []


def test_import_stores_text_with_lone_surrogates_escaped(layer):
    effects.import_effect(layer, {"Stroke": {"common": {}, "note": "\ud800x"}})
    assert layer.effect_json == '{"Stroke":{"common":{},"note":"\\ud800x"}}'


def test_import_takes_arguments_by_name_and_counts_them(layer):
    with pytest.raises(TypeError):
        effects.import_effect(layer)
    with pytest.raises(TypeError):
        effects.import_effect(layer, {}, 1)
    with pytest.raises(TypeError):
        effects.definition()


@pytest.mark.parametrize("stored", [
    "[" * 200000 + "]" * 200000, '{"a":' * 100000 + "1" + "}" * 100000, "\ud800", '"\ud800"',
    '{"DropShadow":"\ud800"}', "1" * 5000, '{"DropShadow": {"common": "x", "noise": 1e999}}'])
def test_definition_and_colour_change_survive_hostile_stored_text(layer, stored):
    try:
        stored.encode("utf-8")
    except UnicodeEncodeError:
        # The host keeps text as UTF-8 and refuses a lone surrogate; a layer
        # of another caller may still hold one.
        with pytest.raises(TypeError):
            layer.effect_json = stored
        layer = SimpleNamespace(**{name: getattr(layer, name) for name in STYLE_PROPERTIES})
    layer.effect_json = stored
    record = json.loads(effects.definition(layer))
    assert record["DropShadow"]["common"]["enabled"] is True
    effects.color_changed(layer, None)
    assert callbacks.calls == [layer]


@pytest.mark.parametrize("stored", [None, 5, b'{"DropShadow":{"size":1}}', ["x"]])
def test_stored_values_that_are_not_text_count_as_absent(stored):
    class Item:
        adjust_type = "DROP_SHADOW"
        effect_opacity = effect_size = effect_spread = effect_distance = effect_angle = 1.0
        mode_mixer = "Normal"
        effect_color = (0.0, 0.0, 0.0, 1.0)

    item = Item()
    item.effect_json = stored
    assert json.loads(effects.definition(item))["DropShadow"]["size"] == 1.0
    effects.color_changed(item, None)
    assert item.effect_json is stored


@pytest.mark.parametrize("function, args", [
    (effects.definition, ()), (effects.color_changed, (None,)), (effects.import_effect, ({"Stroke": {"common": {}}},))])
def test_layers_whose_attributes_raise(function, args):
    with pytest.raises(RuntimeError, match="freed layer"):
        function(Raising(), *args)


@pytest.mark.parametrize("adjust_type, error", [([], TypeError), ("BEVEL", KeyError), (None, KeyError)])
def test_definition_of_layers_that_are_no_style(layer, adjust_type, error):
    class Item:
        pass

    item = Item()
    item.adjust_type = adjust_type
    with pytest.raises(error):
        effects.definition(item)


# -- gpu_supported ------------------------------------------------------------------------


@pytest.mark.parametrize("build, expected", [
    ("x = []; x.append(x)", "RecursionError"),
    ("x = []\nfor _ in range(10 ** 6): x = [x]", "RecursionError"),
    ("x = []\nfor _ in range(500): x = [x, {'Stroke': 1}]", "ok"),
    ("x = [{'Bevel': 1}]\nfor _ in range(10 ** 6): x = [x]", "RecursionError"),
    ("x = []; x.append(x); x.insert(0, {'Bevel': 1})", "ok"),
])
def test_gpu_supported_never_overflows_the_native_stack(build, expected):
    assert in_child(build, "effects.gpu_supported(x)") == expected


def test_gpu_supported_with_hostile_dicts_and_keys():
    class Bad(dict):
        def __len__(self):
            raise RuntimeError("len")

    with pytest.raises(RuntimeError, match="len"):
        effects.gpu_supported([Bad(Stroke=1)])

    items = []

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            items.clear()   # the list shrinks while it is walked
            return str.__eq__(self, other)

    items += [{Key("Stroke"): {}}, {"Bevel": 1}]
    assert effects.gpu_supported(items) is True and items == []


# -- compose_style ------------------------------------------------------------------------

GOOD = np.random.default_rng(0).uniform(0, 1, (4, 5, 4)).astype(np.float32)


def scope(**fields):
    from quillmere2.gpu.draw import StyleDraw

    return StyleDraw([], **{"definition": "[]", **fields})  # a style list that draws nothing


@pytest.mark.parametrize("pixels, backdrop, error", [
    (None, GOOD, TypeError),
    (GOOD, None, TypeError),
    (GOOD[..., :3], GOOD, ValueError),
    (GOOD, GOOD[..., :3], ValueError),
    (GOOD, GOOD[:3], ValueError),
    (GOOD[:, :0], GOOD[:, :0], ValueError),
    (GOOD[None], GOOD, ValueError),
    (GOOD.astype(np.complex64), GOOD, ValueError),
    (GOOD, GOOD.astype(object), ValueError),
    (np.broadcast_to(GOOD[:1, :1], (20000, 5, 4)), GOOD, ValueError),
], ids=range(10))
def test_compose_style_arrays(pixels, backdrop, error):
    with pytest.raises(error):
        effects.compose_style(pixels, backdrop, scope())


@pytest.mark.parametrize("fields, error", [
    (dict(opacity="x"), TypeError),
    (dict(opacity=None), TypeError),
    (dict(effect_opacity=[1]), TypeError),
    (dict(blend_mode="\ud800"), ValueError),
    (dict(definition=5), TypeError),
    (dict(definition="\ud800"), ValueError),
    (dict(mask_tex=GOOD[..., :2]), ValueError),
    (dict(effect_mask_tex="mask"), TypeError),
    (dict(clip_tex=GOOD, clip_rows=None), TypeError),
], ids=range(9))
def test_compose_style_records(fields, error):
    with pytest.raises(error):
        effects.compose_style(GOOD, GOOD, scope(**fields))


def test_compose_style_records_whose_attributes_raise():
    with pytest.raises(RuntimeError, match="freed"):
        effects.compose_style(GOOD, GOOD, Raising())
    with pytest.raises(TypeError):
        effects.compose_style(GOOD, GOOD)


def test_compose_style_outside_answers_of_the_wrong_form(monkeypatch):
    from quillmere2.cpu import compositor

    for answer in (np.zeros((4, 6, 4), np.float32), np.zeros((4, 5, 3), np.float32), None, "x"):
        monkeypatch.setattr(effects, "cpu_apply", lambda *a: answer)
        with pytest.raises((ValueError, TypeError)):
            effects.compose_style(GOOD, GOOD, scope())
    monkeypatch.undo()
    for answer in (np.zeros((2, 2), np.float32), "x", None):
        monkeypatch.setattr(compositor, "_clip", lambda *a: answer)
        with pytest.raises((ValueError, TypeError)):
            effects.compose_style(GOOD, GOOD, scope())


def test_compose_style_numbers_that_are_not_finite_stay_in_their_pixels(monkeypatch):
    monkeypatch.setattr(effects, "cpu_apply", lambda *a: np.full((4, 5, 4), np.nan, np.float32))
    got = effects.compose_style(GOOD, GOOD, scope(effect_opacity=0.0))
    assert np.isfinite(got).all()
    got = effects.compose_style(GOOD, GOOD, scope(effect_opacity=float("nan")))
    assert got.shape == (4, 5, 4)
