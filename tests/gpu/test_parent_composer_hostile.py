"""Hostile input to every entry point of quillmere2.gpu.parent_composer: a
clear exception (or the stated fallback), never a crash, and nothing drawn
into the target. Cases that could exhaust the native stack run in a child
interpreter, so that a crash fails one test only."""
import json
import os
import sys
from functools import partial
from types import SimpleNamespace

import numpy as np
import pytest

from quillmere2.cpu import color
from quillmere2.gpu import coverage_fields as cf, parent_composer as pc
from quillmere2.gpu.transform import IDENTITY_ROWS
from hostile.harness import FloatRaises, RaisingAttributes, TruthRaises, child_raised

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
from coverage_harness import PassLog, View, read, texture  # noqa: E402

H, W = 6, 8
UNSUPPORTED = "Unsupported QuillMere effect definition"
STROKE = [{"Stroke": {"size": 1, "paint": {"Color": {"c": [1, 0, 0]}}}}]


pytestmark = pytest.mark.usefixtures("empty_caches")


# A broken caller's object raises RuntimeError.
Raising = partial(RaisingAttributes, RuntimeError, "attribute {name} is broken")
BadBool = partial(TruthRaises, RuntimeError, "no truth value")
BadFloat = partial(FloatRaises, RuntimeError, "no number")


CHILD_IMPORTS = """\
import json
from quillmere2.gpu import parent_composer as pc
"""


def in_child(setup, call):
    """Runs the expression `call` in a fresh interpreter after the statements
    `setup`; the name of the exception it raised, or "ok"."""
    return child_raised(CHILD_IMPORTS + setup, call, timeout=300)


class BadEq(str):
    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = str.__hash__


class BadGet(dict):
    def get(self, *args):
        raise RuntimeError("no get")


class BadLen(dict):
    def __len__(self):
        raise RuntimeError("no len")


def layer():
    px = np.zeros((H, W, 4), np.float32)
    px[2:4, 3:6] = (0.5, 0.5, 0.5, 1.0)
    return px


def step(**fields):
    record = dict(definition=json.dumps(STROKE), tex=texture(layer()), mask_tex=None, invert_mask=False,
                  clip_tex=None, clip_rows=IDENTITY_ROWS, clip_opacity=1.0, clip_mask_tex=None,
                  clip_invert_mask=False, blend_mode="NORMAL", opacity=1.0, effect_opacity=1.0,
                  effect_mask_tex=None, effect_invert_mask=False)
    record.update(fields)
    return SimpleNamespace(**record)


def without(record, name):
    fields = dict(vars(record))
    del fields[name]
    return SimpleNamespace(**fields)


def filled_target():
    from quillmere2.gpu import effects

    target = cf.Surface(W, H, "RGBA32F")
    effects.pass_draw("test_fill", target, "void main() { FragColor = vec4(0.5); }", {}, {}, {})
    return target


# -- supported and the definition ----------------------------------------------------------------------


@pytest.mark.parametrize("build, expected", [
    ("x = []\nfor _ in range(200000): x = [x]", "RecursionError"),
    ("x = []\nx.append(x)", "RecursionError"),
    ("x = [{'Stroke': {}}]\nx.append(x)", "RecursionError"),
    ("x = [{'Bevel': {}}]\nx.append(x)", "ok"),                 # stops at the first unsupported item
    ("x = [[{'Stroke': {}}]] * 3\nfor _ in range(15): x = [x, x]", "ok"),
])
def test_supported_never_overflows_the_native_stack(build, expected):
    assert in_child(build, "pc.supported(x)") == expected


@pytest.mark.parametrize("text, expected", [
    ("'[' * 200000 + ']' * 200000", "RecursionError"),
    ("'{\"Stroke\": ' * 100000 + '{}' + '}' * 100000", "RecursionError"),
    ("'[' * 500 + '{\"Stroke\": {}}' + ']' * 500", "ok"),
    ("json.dumps([{'Stroke': {'x': json.loads('[' * 40 + '1' + ']' * 40)}}])", "ok"),
])
def test_deep_definitions_in_apply(text, expected):
    setup = "\n".join([
        "import numpy as np", "from types import SimpleNamespace", "import gpu",
        "from quillmere2.gpu import coverage_fields as cf",
        "from quillmere2.gpu.transform import IDENTITY_ROWS",
        "tex = gpu.types.GPUTexture((4, 4), format='RGBA32F')",
        "src = cf.Surface(4, 4, 'RGBA32F')", "dst = cf.Surface(4, 4, 'RGBA32F')",
        "draw = SimpleNamespace(definition=%s, tex=tex, mask_tex=None, invert_mask=False, clip_tex=None, "
        "clip_rows=IDENTITY_ROWS, clip_opacity=1.0, clip_mask_tex=None, clip_invert_mask=False, "
        "blend_mode='NORMAL', opacity=1.0, effect_opacity=1.0, effect_mask_tex=None, "
        "effect_invert_mask=False)" % text])
    assert in_child(setup, "pc.apply(src, dst, draw)") == expected
    assert in_child(setup, "pc.apply_filter(src, dst, draw)") == expected


@pytest.mark.parametrize("value, error", [
    ([BadLen(Stroke={})], RuntimeError),
    ([{BadEq("Stroke"): {}}], RuntimeError),
    ({"Stroke": BadGet()}, RuntimeError),
])
def test_supported_with_hostile_records(value, error):
    with pytest.raises(error):
        pc.supported(value)


def test_a_list_that_changes_while_it_is_read():
    class Shrinking(dict):
        def get(self, key, default=None):
            victims.clear()
            return dict.get(self, key, default)

    victims = [{"Stroke": Shrinking()}, {"Stroke": {}}, {"Stroke": {}}]
    assert pc.supported(victims) is True


@pytest.mark.parametrize("definition, error", [
    (None, TypeError), (5, TypeError), (b"\xff\xfe", (UnicodeDecodeError, json.JSONDecodeError)),
    (bytearray(b"[]"), None), ("\udc80", json.JSONDecodeError), ('"\udc80"', ValueError),
    ('{"Str\\udc80oke": {}}', ValueError), ('{"Stroke": {"size": 1e400}}', None),
    ('{"Stroke": {"size": NaN, "common": {"opacity": -Infinity}}}', None),
    ('{"Stroke": {"size": 1%s}}' % ("0" * 400), OverflowError),
    ('{"Stroke": {"position": "\\udc80", "common": {"blend": "\\ud800"}}}', KeyError),
    ('{"Stroke": {"paint": {"Gradient": {"stops": [[0, {"c": ["\\udc80", 0, 0]}]]}}}}', ValueError),
    ('[{"Stroke": {}}, {"Stroke": {}}, {"Stroke": {"common": {"opacity": "x"}}}]', ValueError),
    ("[]" + " " * 100000, None), ("", json.JSONDecodeError), ("x" * 100000, json.JSONDecodeError),
    (Raising(), TypeError),
])
def test_hostile_definitions(monkeypatch, definition, error):
    target = filled_target()
    log = PassLog(monkeypatch)
    record = step(definition=definition)
    if error is None:
        assert pc.apply(View(layer()), target, record) is True
        assert np.all(np.isfinite(read(target)))
        return
    with pytest.raises(error):
        pc.apply(View(layer()), target, record)
    assert np.all(read(target) == 0.5)
    assert "fx_parent_finish" not in log.names


# -- the style step record ---------------------------------------------------------------------------------


@pytest.mark.parametrize("fields, error", [
    ({"tex": None}, ValueError),
    ({"invert_mask": BadBool()}, RuntimeError),
    ({"clip_rows": None}, TypeError),
    ({"clip_rows": "rows"}, TypeError),
    ({"clip_rows": [[1, 0, 0]]}, ValueError),
    ({"clip_rows": [[1, 0], [0, 1]]}, ValueError),
    ({"clip_rows": [[1, 0, 0, 0, 0], [0, 1, 0, 0, 0]]}, ValueError),
    ({"clip_rows": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]}, ValueError),
    ({"clip_rows": [[float("nan"), 0, 0], [0, 1, 0]]}, ValueError),
    ({"clip_rows": [[1e39, 0, 0], [0, 1, 0]]}, ValueError),
    ({"clip_rows": [[1, "0", 0], [0, 1, 0]]}, TypeError),
    ({"clip_rows": [[1, BadFloat(), 0], [0, 1, 0]]}, RuntimeError),
    ({"clip_rows": [1, 2]}, TypeError),
    ({"clip_rows": {0: 1, 1: 2}}, TypeError),
    ({"clip_opacity": None}, TypeError),
    ({"opacity": "1"}, TypeError),
    ({"opacity": BadFloat()}, RuntimeError),
    ({"effect_opacity": [1.0]}, TypeError),
    ({"effect_invert_mask": BadBool()}, RuntimeError),
    ({"clip_invert_mask": BadBool()}, RuntimeError),
    ({"blend_mode": "normal"}, KeyError),
    ({"blend_mode": "NORMAL\udc80"}, KeyError),
    ({"blend_mode": ["NORMAL"]}, TypeError),
    ({"blend_mode": None}, KeyError),
])
def test_hostile_step_fields(monkeypatch, fields, error):
    target = filled_target()
    log = PassLog(monkeypatch)
    with pytest.raises(error):
        pc.apply(View(layer()), target, step(**fields))
    assert log.calls == [] and np.all(read(target) == 0.5) and cf._pool == {}


@pytest.mark.parametrize("fields", [
    {"clip_opacity": float("nan"), "clip_tex": texture(layer())}, {"opacity": float("inf")},
    {"opacity": -1}, {"opacity": 2 ** 70}, {"effect_opacity": -float("inf")}, {"effect_opacity": 1e300},
])
def test_step_opacities_out_of_range_are_limited(fields):
    """Opacities are limited to 0..1 (NaN as 0): they compose, never raise,
    and nothing outside 0..1 reaches the target."""
    target = filled_target()
    assert pc.apply(View(layer()), target, step(**fields)) is True
    got = read(target)
    assert np.all(np.isfinite(got)) and np.all((got >= 0) & (got <= 1))


def test_a_texture_that_is_no_texture(monkeypatch):
    target = filled_target()
    log = PassLog(monkeypatch)
    with pytest.raises(Exception):
        pc.apply(View(layer()), target, step(tex=Raising()))
    assert "fx_parent_finish" not in log.names and np.all(read(target) == 0.5)


@pytest.mark.parametrize("name", ["definition", "tex", "mask_tex", "invert_mask", "clip_tex", "clip_rows",
                                  "clip_opacity", "clip_mask_tex", "clip_invert_mask", "blend_mode", "opacity",
                                  "effect_opacity", "effect_mask_tex", "effect_invert_mask"])
def test_every_field_is_read_before_anything_is_drawn(monkeypatch, name):
    target = filled_target()
    log = PassLog(monkeypatch)
    with pytest.raises(AttributeError):
        pc.apply(View(layer()), target, without(step(), name))
    assert log.calls == [] and cf._pool == {}


def test_numpy_numbers_and_rows():
    target = cf.Surface(W, H, "RGBA32F")
    rows = np.array([[1, 0, 0], [0, 1, 0]], np.float32)
    assert pc.apply(View(layer()), target, step(clip_rows=rows, opacity=np.float32(0.5),
                                                effect_opacity=np.float64(1), clip_opacity=np.int64(1))) is True


@pytest.mark.parametrize("make, error", [
    (lambda: (Raising(), cf.Surface(W, H, "RGBA32F")), RuntimeError),
    (lambda: (SimpleNamespace(), cf.Surface(W, H, "RGBA32F")), AttributeError),
    (lambda: (View(layer()), Raising()), RuntimeError),
    (lambda: (View(layer()), SimpleNamespace(texture_color=texture(layer()))), AttributeError),
    (lambda: (View(layer()), SimpleNamespace(texture_color=texture(layer()), width=0, height=H)), ValueError),
    (lambda: (View(layer()), SimpleNamespace(texture_color=texture(layer()), width=W, height=-1)), ValueError),
    (lambda: (View(layer()), SimpleNamespace(texture_color=texture(layer()), width=2 ** 40, height=H)),
     ValueError),
    (lambda: (View(layer()), SimpleNamespace(texture_color=texture(layer()), width=4.0, height=H)), TypeError),
    (lambda: (View(layer()), SimpleNamespace(texture_color=texture(layer()), width=float("nan"), height=H)),
     TypeError),
    (lambda: (View(layer()), SimpleNamespace(texture_color=texture(layer()), width=True, height=H)), TypeError),
])
def test_hostile_source_and_target(monkeypatch, make, error):
    source, target = make()
    log = PassLog(monkeypatch)
    with pytest.raises(error):
        pc.apply(source, target, step())
    with pytest.raises(error):
        pc.apply_filter(source, target, step())
    assert log.calls == [] and cf._pool == {}


# -- the style as a filter -------------------------------------------------------------------------------------


def effect(**fields):
    record = dict(definition=json.dumps(STROKE), opacity=1.0, mask_tex=None, invert_mask=False, clip_tex=None,
                  clip_mask_tex=None, clip_rows=IDENTITY_ROWS, clip_opacity=1.0, clip_invert_mask=False)
    record.update(fields)
    return SimpleNamespace(**record)


@pytest.mark.parametrize("fields, error", [
    ({"definition": None}, TypeError),
    ({"definition": '{"Bevel": {}}'}, ValueError),
    ({"definition": '{"Stroke": 3}'}, ValueError),
    ({"opacity": "half"}, TypeError),
    ({"invert_mask": BadBool()}, RuntimeError),
    ({"clip_rows": None}, TypeError),
    ({"clip_rows": [[1, 0, float("inf")], [0, 1, 0]]}, ValueError),
    ({"clip_opacity": BadFloat()}, RuntimeError),
    ({"clip_invert_mask": BadBool()}, RuntimeError),
])
def test_hostile_effect_fields(monkeypatch, fields, error):
    target = filled_target()
    log = PassLog(monkeypatch)
    with pytest.raises(error):
        pc.apply_filter(View(layer()), target, effect(**fields))
    assert log.calls == [] and np.all(read(target) == 0.5) and cf._pool == {}


@pytest.mark.parametrize("name", ["definition", "opacity", "mask_tex", "invert_mask", "clip_tex", "clip_mask_tex",
                                  "clip_rows", "clip_opacity", "clip_invert_mask"])
def test_every_effect_field_is_read_first(monkeypatch, name):
    log = PassLog(monkeypatch)
    with pytest.raises(AttributeError):
        pc.apply_filter(View(layer()), cf.Surface(W, H, "RGBA32F"), without(effect(), name))
    assert log.calls == []


def test_filter_without_identity_rows(monkeypatch):
    from quillmere2.gpu import transform

    monkeypatch.delattr(transform, "IDENTITY_ROWS")
    with pytest.raises(ImportError):
        pc.apply_filter(View(layer()), cf.Surface(W, H, "RGBA32F"), effect())
    monkeypatch.setattr(transform, "IDENTITY_ROWS", ((1, 0), (0, 1)), raising=False)
    with pytest.raises(ValueError, match="identity rows"):
        pc.apply_filter(View(layer()), cf.Surface(W, H, "RGBA32F"), effect())


# -- private passes ----------------------------------------------------------------------------------------------


def paint(params, kind="Stroke", base=None, alpha=None, maps=None, bounds=None, channel=0):
    base = View(layer()) if base is None else base
    alpha = View(np.ones((H, W), np.float32)) if alpha is None else alpha
    maps = View(np.ones((H, W, 2), np.float32)) if maps is None else maps
    target = cf.Surface(W, H, "RGBA32F")
    pc._paint(base, target, alpha, maps, kind, params, channel, bounds)
    return read(target)


@pytest.mark.parametrize("params, kind, error", [
    (None, "Stroke", AttributeError),
    (5, "Stroke", AttributeError),
    (BadGet(), "Stroke", RuntimeError),
    ({"common": BadGet()}, "Stroke", RuntimeError),
    ({"common": {"opacity": BadFloat()}}, "Stroke", RuntimeError),
    ({"color": BadBool()}, "Stroke", RuntimeError),
    ({"color": {"c": [BadFloat(), 0, 0]}}, "Stroke", RuntimeError),
    ({"paint": {"Gradient": {}}}, 5, TypeError),
    ({"paint": {"Gradient": {}}}, None, TypeError),
    ({"paint": {"Gradient": {"style": BadEq("Radial")}}}, "Stroke", RuntimeError),
    ({"position": BadEq("Center")}, "Stroke", RuntimeError),
    ({"size": BadFloat()}, "Stroke", RuntimeError),
    ({"paint": {"Gradient": {"offset": [BadFloat(), 0]}}}, "Stroke", TypeError),  # no JSON key
])
def test_hostile_paint_parameters(monkeypatch, params, kind, error):
    log = PassLog(monkeypatch)
    with pytest.raises(error):
        paint(params, kind)
    assert log.calls == []


@pytest.mark.parametrize("swap, error", [
    ({"base": SimpleNamespace()}, AttributeError),
    ({"alpha": Raising()}, RuntimeError),
    ({"maps": SimpleNamespace()}, AttributeError),
    ({"bounds": "box"}, (TypeError, ValueError, AttributeError)),
])
def test_hostile_paint_surfaces(swap, error):
    with pytest.raises(error):
        paint({"paint": {"Gradient": {}}}, **swap)


def test_to_linear_that_misbehaves(monkeypatch):
    params = {"paint": {"Gradient": {"stops": [[0, {"c": [1, 0, 0]}]]}}}
    for result, error in ((np.zeros(3), ValueError), (np.zeros((4096, 4)), ValueError), ("text", ValueError),
                          (None, ValueError), (object(), TypeError)):
        monkeypatch.setattr(color, "to_linear", lambda x, result=result: result)
        with pytest.raises(error):
            pc._gradient(params)
        assert cf._luts == {}
    monkeypatch.setattr(color, "to_linear", lambda x: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        pc._gradient(params)
    with pytest.raises(ZeroDivisionError):
        paint({"color": {"c": [1, 0, 0]}})
    monkeypatch.setattr(color, "to_linear", lambda x: [0.1, 0.2])
    with pytest.raises(ValueError, match="three"):
        paint({"color": {"c": [1, 0, 0]}})
    monkeypatch.setattr(color, "to_linear", lambda x: np.zeros((4096, 3), np.float64)[:, ::-1])
    tex = pc._gradient(params)                           # any real layout is read in its own order
    assert np.all(read(tex)[0, :, :3] == 0)


@pytest.mark.parametrize("gradient, error", [
    ({"stops": 5}, TypeError),
    ({"stops": [5]}, TypeError),
    ({"stops": [[0.5, 3]]}, TypeError),
    ({"stops": [[0.5, {"c": 7}]]}, TypeError),
    ({"stops": [[0.5, {"c": [1]}]]}, IndexError),
    ({"stops": [["a", {"c": [1, 1, 1]}]]}, ValueError),
    ({"opacity_stops": [[0.5]]}, IndexError),
    ({"opacity_stops": [[0.5, None]]}, TypeError),
    ({"opacity_stops": [[BadFloat(), 1]]}, TypeError),     # no JSON key
    ({"stops": [], "x": {1}}, TypeError),
    ({"stops": [], "x": float}, TypeError),
    ({1: 2, "a": 3}, TypeError),                            # keys json cannot sort
    ({1: 2, 3: 4}, None),                                   # keys json converts
    ({"stops": iter([[0, {"c": [1, 1, 1]}]])}, TypeError),  # a value json cannot write
])
def test_hostile_gradients(gradient, error):
    params = {"paint": {"Gradient": gradient}}
    if error is None:
        assert pc._gradient(params) is not None
        return
    with pytest.raises(error):
        pc._gradient(params)
    assert cf._luts == {}


@pytest.mark.parametrize("build, expected", [
    ("g = {}\ng['self'] = g", "ValueError"),
    ("g = {'stops': []}\nfor _ in range(100000): g = {'x': g}", "RecursionError"),
    ("g = {'x': json.loads('[' * 40 + '1' + ']' * 40)}", "ok"),
])
def test_gradient_records_json_cannot_write_simply(build, expected):
    setup = build + "\nimport bpy, gpu\nparams = {'paint': {'Gradient': g}}"
    assert in_child(setup, "pc._gradient(params)") == expected


@pytest.mark.parametrize("strokes, error", [
    (None, TypeError), (5, TypeError), ([None], AttributeError), ([{"common": 3}], AttributeError),
    ([{"common": {"opacity": "x"}}], ValueError), ([BadGet()], RuntimeError),
])
def test_hostile_stroke_stacks(monkeypatch, strokes, error):
    log = PassLog(monkeypatch)
    target = filled_target()
    with cf.Arena(W, H) as arena:
        with pytest.raises(error):
            pc._stroke_exterior(View(layer()), target, View(np.ones((H, W), np.float32)), strokes, arena, None)
    assert "fx_stroke_finish" not in log.names and np.all(read(target) == 0.5)


@pytest.mark.parametrize("alpha, arena, error", [
    (SimpleNamespace(), "arena", AttributeError),
    ("alpha", None, AttributeError),
    ("alpha", Raising(), RuntimeError),
])
def test_hostile_bounds(alpha, arena, error):
    alpha = View(np.ones((H, W), np.float32)) if alpha == "alpha" else alpha
    arena = cf.Arena(W, H) if arena == "arena" else arena
    with pytest.raises(error):
        pc._bounds(alpha, arena)


def test_clear_takes_nothing():
    with pytest.raises(TypeError):
        pc.clear(1)
    with pytest.raises(TypeError):
        pc.supported()
    with pytest.raises(TypeError):
        pc._gradient()
