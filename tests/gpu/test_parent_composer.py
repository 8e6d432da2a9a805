"""Layer styles composed on the stand-in GPU: gradient tables, alpha bounds,
the effect paint pass, stacked exterior strokes, whole style steps and the
style as a filter, against the NumPy references of composer_refs (built on
the coverage references). Tolerances: 2e-5 on tables and boxes and on one
paint pass, 3e-5 on whole compositions (several passes through display
encoding)."""
import json
import math
import os
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import gpu
from quillmere2.core import effects
from quillmere2.cpu import color
from quillmere2.gpu import coverage_fields as cf, parent_composer as pc, textures
from quillmere2.gpu.draw import EffectDraw, LayerDraw, StyleDraw, composite_gpu
from quillmere2.gpu.transform import IDENTITY_ROWS

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import composer_refs as ref  # noqa: E402
import coverage_refs as cref  # noqa: E402
from coverage_harness import PassLog, View, read, texture  # noqa: E402

TOL = 3e-5
PASS_TOL = 2e-5
H, W = 20, 24
UNSUPPORTED = "Unsupported QuillMere effect definition"


pytestmark = pytest.mark.usefixtures("empty_caches")


def make_layer(h=H, w=W, seed=7):
    """A shape with soft edges and a hole: colour varies, alpha 1 inside."""
    rng = np.random.default_rng(seed)
    px = np.zeros((h, w, 4), np.float32)
    px[..., :3] = rng.uniform(0.05, 0.95, (h, w, 3))
    a = np.zeros((h, w), np.float32)
    r0, r1, c0, c1 = int(h * 0.3), int(h * 0.7), int(w * 0.3), int(w * 0.7)
    a[r0:r1, c0:c1] = 1.0
    a[r0:r1, c0 - 1] = 0.5
    a[r1, c0:c1] = 0.25
    a[(r0 + r1) // 2, (c0 + c1) // 2] = 0.0
    px[..., 3] = a
    return px


def make_backdrop(h=H, w=W, seed=3):
    rng = np.random.default_rng(seed)
    px = rng.uniform(0.0, 1.0, (h, w, 4)).astype(np.float32)
    px[..., 3] = 1.0
    px[:, : w // 4, 3] = 0.5
    px[: h // 5, :, 3] = 0.0
    return px


LAYER, BACKDROP = make_layer(), make_backdrop()


def step(layer_tex, value, **fields):
    """A style step record with every field `apply` reads, the definition the
    JSON text of `value` unless given."""
    record = dict(definition=json.dumps(value), tex=layer_tex, mask_tex=None, invert_mask=False, clip_tex=None, clip_rows=IDENTITY_ROWS,
                  clip_opacity=1.0, clip_mask_tex=None, clip_invert_mask=False, blend_mode="NORMAL",
                  opacity=1.0, effect_opacity=1.0, effect_mask_tex=None, effect_invert_mask=False)
    record.update(fields)
    return SimpleNamespace(**record)


def nearest_view(values):
    """A view of `values` whose texture samples the nearest texel, as the
    references do: a source of another size is sampled through its texture's
    own filter, and hosts differ in the filter of new textures."""
    view = View(values)
    view.texture_color.filter_mode(False)
    return view


def compose(definition, layer=LAYER, backdrop=BACKDROP, **fields):
    """The target of a style step; texture fields may be given as arrays."""
    fields = {k: texture(v) if isinstance(v, np.ndarray) else v for k, v in fields.items()}
    target = cf.Surface(layer.shape[1], layer.shape[0], "RGBA32F")
    assert pc.apply(View(backdrop), target, step(texture(layer), definition, **fields)) is True
    return read(target)


def colour(*c):
    return {"c": list(c), "alpha": 1.0}


def stroke(size, position=None, c=(0.1, 0.9, 0.2), **extra):
    params = {"size": size, "paint": {"Color": colour(*c)}, "common": {"opacity": 1.0, "blend": "Normal"}}
    if position is not None:
        params["position"] = position
    params.update(extra)
    return {"Stroke": params}


def gradient(**record):
    base = {"stops": [[0.0, colour(1.0, 0.1, 0.0)], [0.6, colour(0.2, 0.8, 0.1)], [1.0, colour(0.0, 0.1, 1.0)]],
            "opacity_stops": [[0.0, 1.0], [1.0, 0.4]]}
    base.update(record)
    return base


# -- supported definitions -------------------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    ([], True),
    ({}, False),
    ({"Stroke": {}}, True),
    ({"Stroke": {}, "OuterGlow": {}}, False),
    ({"stroke": {}}, False),
    ({"Bevel": {}}, False),
    ([{"Stroke": {}}, {"DropShadow": {"common": {"enabled": False}}}], True),
    ([{"Stroke": {}}, "Stroke"], False),
    ([[{"InnerGlow": {}}], [[{"InnerShadow": {}}]]], True),
    ([[{"InnerGlow": {}}], [[{"Bevel": {}}]]], False),
    (json.dumps({"Stroke": {}}), False),
    (("Stroke",), False),
    ((({"Stroke": {}},)), False),
    (None, False),
    (3, False),
    # parameters or their `common` that are not mappings cannot be drawn
    ({"Stroke": 5}, False),
    ({"Stroke": None}, False),
    ({"Stroke": [1, 2]}, False),
    ({"Stroke": {"common": None}}, False),
    ({"Stroke": {"common": [True]}}, False),
    ({"Stroke": {"common": 3}}, False),
    ({"InnerShadow": 1}, False),
    ([{"Stroke": {}}, [{"OuterGlow": {"common": "on"}}]], False),
    ([{"DropShadow": {}}, [{"InnerGlow": 5}]], False),
    ({"Stroke": {"common": {}}}, True),
    (type("Record", (dict,), {})(InnerShadow={}), True),
    (type("Records", (list,), {})([{"OuterGlow": {}}]), True),
])
def test_supported(value, expected):
    """The composition's own test, and the add-on's GPU-support question,
    which must give the same answer for every record: a definition it admits
    is one `apply` draws, one it refuses is one `apply` refuses."""
    assert pc.supported(value) is expected
    assert effects.gpu_supported(value) is expected
    assert pc.supported(value, None) is expected
    assert pc.supported(value, draw=object()) is expected
    assert pc.supported(value=value) is expected


def test_kinds():
    assert pc.KINDS == {"Stroke", "OuterGlow", "InnerGlow", "DropShadow", "InnerShadow"}


# -- gradient tables ---------------------------------------------------------------------------------------


def table_of(params):
    tex = pc._gradient(params)
    assert (tex.width, tex.height, tex.format) == (4096, 1, "RGBA32F")
    return read(tex).reshape(4096, 4)


def lin(*c):
    return np.array(color.to_linear(list(c)), np.float32)


@pytest.mark.parametrize("params", [{}, {"paint": {}}, {"paint": {"Color": colour(1, 0, 0)}},
                                    {"paint": {"Gradient": None}}])
def test_no_gradient_gives_none_and_makes_nothing(params):
    before = gpu.testing.live_objects("GPUTexture")
    assert pc._gradient(params) is None
    assert pc._gradient(params=params) is None
    assert gpu.testing.live_objects("GPUTexture") == before and cf._luts == {}


def test_grey_ramp_without_stops():
    table = table_of({"paint": {"Gradient": {}}})
    np.testing.assert_allclose(table[:, :3], color.to_linear(np.repeat(ref.POSITIONS[:, None], 3, 1)), atol=2e-7)
    assert table[0, :3].tolist() == [0, 0, 0] and table[4095, :3].tolist() == [1, 1, 1]
    assert np.all(table[:, 3] == 1.0)


def test_one_stop_of_each_kind_is_constant():
    table = table_of({"paint": {"Gradient": {"stops": [[0.3, colour(0.5, 0.25, 1.0)]],
                                             "opacity_stops": [[0.9, 0.35]]}}})
    np.testing.assert_allclose(table[:, :3], np.tile(lin(0.5, 0.25, 1.0), (4096, 1)), atol=2e-7)
    np.testing.assert_allclose(table[:, 3], 0.35, atol=1e-7)


def test_two_stops_mix_in_display_encoding():
    table = table_of({"paint": {"Gradient": {"stops": [[0.75, colour(0, 0, 1)], [0.25, colour(1, 0, 0)]]}}})
    t = ref.POSITIONS.astype(np.float64)
    red = np.clip((0.75 - t) / 0.5, 0, 1)
    display = np.stack([red, np.zeros_like(t), 1 - red], axis=1)
    np.testing.assert_allclose(table[:, :3], color.to_linear(display.astype(np.float32)), atol=2e-6)
    assert np.all(table[t <= 0.25, :3] == [1, 0, 0]) and np.all(table[t >= 0.75, :3] == [0, 0, 1])


@pytest.mark.parametrize("record", [
    gradient(),
    {"stops": [[0.5, colour(1, 0, 0)], [0.5, colour(0, 0, 1)], [0.2, colour(0, 1, 0)]]},
    {"stops": [[0.5, colour(0, 0, 1)], [0.5, colour(1, 0, 0)]], "opacity_stops": [[0.5, 0.2], [0.5, 0.9]]},
    {"opacity_stops": [[0.5, 0.9], [0.5, 0.2], [0.1, 0.5], [2.0, 0.0], [-1.0, 1.0]]},
    {"stops": [[-0.5, colour(0.2, 0.2, 0.2)], [1.5, colour(0.9, 0.1, 0.4)]]},
    {"stops": [[1, colour(1, 1, 0)], [0, colour(0, 1, 1)]], "opacity_stops": [[True, 0.5], [0, 1]]},
    {"stops": [["0.5", colour("0.25", 1, 0)]]},
])
def test_tables_follow_the_numpy_rendition(record):
    params = {"paint": {"Gradient": record}}
    np.testing.assert_allclose(table_of(params), ref.gradient_table(params), atol=2e-7)


def test_stops_at_one_position_step_in_list_order_and_opacity_by_value():
    at = int(np.searchsorted(ref.POSITIONS, np.float32(0.5)))
    assert ref.POSITIONS[at] > 0.5    # 0.5 falls between two entries
    for first, second in (((1, 0, 0), (0, 0, 1)), ((0, 0, 1), (1, 0, 0))):
        table = table_of({"paint": {"Gradient": {
            "stops": [[0.5, colour(*first)], [0.5, colour(*second)]],
            "opacity_stops": [[0.5, 0.9], [0.5, 0.2]]}}})
        assert table[at - 1, :3].tolist() == list(first) and table[at, :3].tolist() == list(second)
        assert math.isclose(table[at - 1, 3], 0.2, rel_tol=1e-6) and math.isclose(table[at, 3], 0.9, rel_tol=1e-6)


def test_the_colour_records_alpha_plays_no_part():
    a = table_of({"paint": {"Gradient": {"stops": [[0, {"c": [1, 0, 0], "alpha": 0.0}]]}}})
    assert np.all(a == [1, 0, 0, 1])


def test_cache_key_is_the_sorted_json_text_and_differs_by_any_key():
    first = {"paint": {"Gradient": gradient(angle=30.0)}}
    second = {"paint": {"Gradient": gradient(angle=60.0)}}
    a, b = pc._gradient(first), pc._gradient(second)
    assert a is not b
    np.testing.assert_array_equal(read(a), read(b))
    keys = [key for _, key in cf._luts]
    assert keys == [("paint", json.dumps(first["paint"]["Gradient"], sort_keys=True)),
                    ("paint", json.dumps(second["paint"]["Gradient"], sort_keys=True))]
    assert pc._gradient(json.loads(json.dumps(first))) is a


def test_to_linear_gets_the_view_of_the_display_colour(monkeypatch):
    seen = []
    real = color.to_linear

    def spy(x):
        seen.append((type(x), getattr(x, "shape", None), getattr(x, "dtype", None)))
        return real(x)

    monkeypatch.setattr(color, "to_linear", spy)
    params = {"paint": {"Gradient": gradient()}}
    first = pc._gradient(params)
    assert seen == [(np.ndarray, (4096, 3), np.float32)]
    # An equal record reuses the cached texture: its table is not made again.
    assert pc._gradient(json.loads(json.dumps(params))) is first and len(seen) == 1
    cf.clear()
    np.testing.assert_allclose(table_of(params), ref.gradient_table(params), atol=2e-7)
    assert len(seen) == 2


def test_stops_that_are_not_finite():
    """A stop at a position, or an opacity, that is not finite is left out; a
    colour channel that is not finite reads as 0."""
    record = {"stops": [[0.2, colour(1, 0, 0)], [float("nan"), colour(0, 1, 0)], [0.4, colour(0.5, float("inf"), 0)],
                        [0.8, colour(0, 0, 1)], [float("-inf"), colour(1, 1, 1)], [0.5, colour(1e39, 0.5, 0)]],
              "opacity_stops": [[0.1, 0.5], [float("nan"), 1.0], [0.9, float("nan")], [0.3, float("inf")]]}
    clean = {"stops": [[0.2, colour(1, 0, 0)], [0.4, colour(0.5, 0, 0)], [0.5, colour(0, 0.5, 0)],
                       [0.8, colour(0, 0, 1)]], "opacity_stops": [[0.1, 0.5]]}
    table = table_of({"paint": {"Gradient": record}})
    assert np.all(np.isfinite(table))
    np.testing.assert_array_equal(table, table_of({"paint": {"Gradient": clean}}))
    np.testing.assert_allclose(table, ref.gradient_table({"paint": {"Gradient": record}}), atol=2e-7)


# -- alpha bounds ------------------------------------------------------------------------------------------


def alpha_surface(alpha):
    """An R32F scratch surface holding `alpha` (rows bottom-up)."""
    return View(np.asarray(alpha, np.float32))


def box_of(alpha, log=None):
    a = np.asarray(alpha, np.float32)
    with cf.Arena(a.shape[1], a.shape[0]) as arena:
        tex = pc._bounds(alpha_surface(a), arena)
        assert (tex.width, tex.height, tex.format) == (1, 1, "RGBA32F")
        return tuple(read(tex).reshape(4).tolist())


def test_bounds_boxes():
    a = np.zeros((8, 6), np.float32)
    a[7, 3] = 1.0                                       # the top row, column 3
    assert box_of(a) == (3, 0, 4, 1)
    a[:] = 0
    a[0, 0] = 0.01                                      # the bottom row of 8, column 0
    assert box_of(a) == (0, 7, 1, 8)
    a[:] = np.float32(0.5 / 255)                        # exactly the threshold counts as empty
    assert box_of(a) == ref.EMPTY_BOX
    a = np.zeros((7, 13), np.float32)
    a[2:5, 3:11] = 0.7
    a[6, 12] = 0.3
    assert box_of(a) == ref.bounds(a)


@pytest.mark.parametrize("w, h, levels", [(1, 1, []), (5, 3, [(3, 2), (2, 1), (1, 1)]), (1920, 4, None),
                                          (3, 17, None)])
def test_bounds_reduce_by_halves_on_new_surfaces(monkeypatch, w, h, levels):
    log = PassLog(monkeypatch)
    a = np.zeros((h, w), np.float32)
    a[h - 1, w - 1] = a[0, 0] = 1.0                     # the last column and row enter the box
    assert box_of(a) == (0, 0, w, h)
    sizes = [(call[1].width, call[1].height) for call in log.calls]
    assert log.names[0] == "fx_bounds" and sizes[0] == (w, h)
    reductions = sizes[1:]
    assert set(log.names[1:]) <= {"fx_reduce"}
    assert len(reductions) == math.ceil(math.log2(max(w, h)))
    if levels is not None:
        assert reductions == levels
    # every level after the first is a fresh surface, not one of the pool's
    assert all(call[1] not in [s for bucket in cf._pool.values() for s in bucket] for call in log.calls[1:])


def test_bounds_of_a_full_hd_composition_take_eleven_reductions(monkeypatch):
    log = PassLog(monkeypatch)
    a = np.zeros((1080, 1920), np.float32)
    a[500:600, 700:900] = 1
    assert box_of(a) == (700, 480, 900, 580)
    assert log.names.count("fx_reduce") == 11


# -- the effect paint pass ----------------------------------------------------------------------------------


def maps_view(outer, inner):
    return View(np.stack([np.asarray(outer, np.float32), np.asarray(inner, np.float32)], axis=-1))


def run_paint(base, alpha, maps, kind, params, channel, box=None, full=False):
    h, w = alpha.shape
    target = cf.Surface(w, h, "RGBA32F")
    bounds = None if box is None else texture(np.array([[box]], np.float32))
    pc._paint(View(base), target, alpha_surface(alpha), maps_view(*maps), kind, params, channel, bounds,
              full=full)
    return read(target)


def random_maps(h, w, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(0, 1, (h, w)).astype(np.float32), rng.uniform(0, 1, (h, w)).astype(np.float32)


PAINT_CASES = [
    ("Stroke", stroke(2)["Stroke"], 0),
    ("Stroke", stroke(2, c=(0.9, 0.3, 0.7), common={"opacity": 0.6, "blend": "Multiply"})["Stroke"], 1),
    ("OuterGlow", {"color": colour(1.0, 0.8, 0.2), "common": {"blend": "Screen"}}, 0),
    ("DropShadow", {"color": colour(0, 0, 0), "paint": {"Color": colour(1, 1, 1)},
                    "common": {"opacity": 0.75, "blend": "LinearBurn"}}, 0),
    ("InnerShadow", {"color": {}, "paint": {"Color": colour(0.3, 0.3, 0.9)}, "common": {"blend": "Hue"}}, 1),
    ("InnerGlow", {"paint": {"Gradient": gradient()}, "range": 0.4}, 1),
    ("OuterGlow", {"paint": {"Gradient": gradient()}, "range": 0.0, "common": {"blend": "Overlay"}}, 0),
    ("Stroke", {"size": 3, "paint": {"Gradient": gradient(angle=30.0)}}, 0),
    ("Stroke", {"size": 3, "position": "Center", "paint": {"Gradient": gradient(style="Radial", scale=0.7)}}, 1),
    ("Stroke", {"size": 5, "paint": {"Gradient": gradient(style="Angle", angle=200.0, offset=[0.1, -0.2])}}, 0),
    ("Stroke", {"size": 2, "paint": {"Gradient": gradient(style="Reflected", angle=-45.0, reverse=True)}}, 0),
    ("InnerShadow", {"size": 4, "paint": {"Gradient": gradient(style="Diamond", angle=10.0)}}, 1),
    ("Stroke", {"size": 4, "paint": {"Gradient": gradient(style="Linear", angle=75.0, align=False)}}, 0),
    ("Stroke", {"size": 1, "paint": {"Gradient": gradient(style="Spiral", scale=2.5)}}, 0),
    ("Stroke", {}, 1),                                      # no colour and no gradient: passes the base through
]


@pytest.mark.parametrize("kind, params, channel", PAINT_CASES)
@pytest.mark.parametrize("full", [False, True])
def test_paint_against_the_reference(kind, params, channel, full):
    alpha = LAYER[..., 3]
    maps = random_maps(H, W, 11)
    box = ref.bounds(alpha)
    got = run_paint(BACKDROP, alpha, maps, kind, params, channel, box, full)
    want = ref.paint(BACKDROP, alpha, np.stack(maps, -1), kind, params, channel, box, full)
    np.testing.assert_allclose(got, want, atol=PASS_TOL)


def ramp_columns(params, box, h=10, w=10):
    """The gradient parameter the paint pass lays over each texel: a grey
    ramp painted at full strength, read back in display encoding."""
    record = {"size": 0, "position": "Inside", "paint": {"Gradient": params}}
    out = run_paint(np.zeros((h, w, 4), np.float32), np.ones((h, w), np.float32),
                    (np.ones((h, w)), np.ones((h, w))), "Stroke", record, 0, box, full=True)
    return cref.enc(out[..., 0])


@pytest.mark.parametrize("params, along_rows, want", [
    ({"angle": 0.0}, False, [i / 10 for i in range(10)]),
    ({}, True, [1 - i / 10 for i in range(10)]),
    ({"angle": 0.0, "style": "Reflected"}, False, [1.0, 0.8, 0.6, 0.4, 0.2, 0.0, 0.2, 0.4, 0.6, 0.8]),
])
def test_gradient_geometry_examples(params, along_rows, want):
    t = ramp_columns(params, (0, 0, 10, 10))
    line = t[::-1, 0] if along_rows else t[0, :]          # top to bottom, or left to right
    np.testing.assert_allclose(line, want, atol=2e-5)
    assert np.allclose(t, t[:, :1] if along_rows else t[:1, :], atol=2e-5)


def test_t_of_one_takes_the_last_entry():
    t = ramp_columns({"angle": 0.0, "scale": 0.5}, (0, 0, 10, 10))   # the right half is past the end
    np.testing.assert_allclose(t[:, 8:], 1.0, atol=1e-6)


def test_shape_gradient_without_bounds_reads_the_placeholder_box():
    record = {"size": 3, "paint": {"Gradient": gradient(angle=15.0)}}
    alpha = LAYER[..., 3]
    maps = random_maps(H, W, 5)
    got = run_paint(BACKDROP, alpha, maps, "DropShadow", record, 0, None)
    want = ref.paint(BACKDROP, alpha, np.stack(maps, -1), "DropShadow", record, 0, (1.0, 1.0, 1.0, 1.0))
    np.testing.assert_allclose(got, want, atol=PASS_TOL)


def test_the_shape_gradient_takes_its_geometry_from_the_composition_not_the_base():
    # The interior chain starts at the layer's texture, which may have another
    # size: the row flip and the unaligned box follow the composition.
    record = {"size": 2, "position": "Inside", "paint": {"Gradient": gradient(angle=60.0, align=False)}}
    alpha = np.ones((H, W), np.float32)
    maps = (np.ones((H, W)), np.ones((H, W)))
    small = make_backdrop(5, 6)
    target = cf.Surface(W, H, "RGBA32F")
    pc._paint(nearest_view(small), target, alpha_surface(alpha), maps_view(*maps), "Stroke", record, 1, None, True)
    seen = ref.sample(small, *ref.canvas_uv(H, W))
    want = ref.paint(seen, alpha, np.stack(maps, -1), "Stroke", record, 1, None, full=True)
    np.testing.assert_allclose(read(target), want, atol=PASS_TOL)


def paint_uniforms(monkeypatch, kind, params, box=None):
    log = PassLog(monkeypatch)
    run_paint(BACKDROP, LAYER[..., 3], random_maps(H, W, 1), kind, params, 0, box)
    (call,) = log.calls
    assert call[0] == "fx_paint"
    return call[4]


@pytest.mark.parametrize("params, margin", [
    ({"size": 3, "position": "Inside"}, 0), ({"size": 3, "position": "Center"}, 1), ({"size": 3}, 2),
    ({"size": 3, "position": "Somewhere"}, 2), ({"size": 0}, 0), ({"size": 0.5, "position": "Center"}, 0),
    ({"size": 2000}, 511), ({"size": float("inf")}, 511), ({"size": float("nan")}, 0), ({"size": -4}, 0),
    ({"size": 1e300, "position": "Center"}, 255),
])
def test_bounds_margin_uses_the_clamped_size(monkeypatch, params, margin):
    values = paint_uniforms(monkeypatch, "Stroke", params)
    assert values["effect_params"][2] == margin


@pytest.mark.parametrize("range_, factor", [(1.0, 1.0), (0.5, 4.0), (0.01, 10000.0), (0.0, 10000.0),
                                            (-3, 10000.0), (float("nan"), 10000.0), (float("inf"), 0.0)])
def test_range_factor(monkeypatch, range_, factor):
    values = paint_uniforms(monkeypatch, "OuterGlow", {"range": range_})
    assert values["effect_params"][1] == pytest.approx(factor)


@pytest.mark.parametrize("gradient_record, geometry0, geometry1", [
    ({}, (math.cos(math.pi / 2), 1.0, 1.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
    ({"angle": 180, "scale": 2, "reverse": True, "offset": (0.25, -1), "style": "Diamond", "align": False},
     (-1.0, math.sin(math.pi), 2.0, 1.0), (0.25, -1.0, 4.0, 0.0)),
    ({"style": "Radial", "align": 0, "reverse": 0}, None, (0.0, 0.0, 1.0, 0.0)),
    ({"style": "Angle", "align": 2}, None, (0.0, 0.0, 2.0, 1.0)),
    ({"style": "Reflected"}, None, (0.0, 0.0, 3.0, 1.0)),
    ({"style": "radial"}, None, (0.0, 0.0, 0.0, 1.0)),
    # numbers that are not finite take their defaults
    ({"angle": float("nan"), "scale": float("inf"), "offset": [float("nan"), 0.5]},
     (math.cos(math.pi / 2), 1.0, 1.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
    ({"angle": float("-inf"), "scale": 1e39, "offset": [0.5, 1e40]},
     (math.cos(math.pi / 2), 1.0, 1.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
])
def test_gradient_uniforms(monkeypatch, gradient_record, geometry0, geometry1):
    values = paint_uniforms(monkeypatch, "Stroke", {"paint": {"Gradient": gradient_record}})
    if geometry0 is not None:
        assert values["geometry0"] == pytest.approx(geometry0)
    assert values["geometry1"] == pytest.approx(geometry1)
    assert values["effect_color"] == (1.0, 1.0, 1.0, 1.0)
    assert values["modes"][2] == 2


@pytest.mark.parametrize("kind, params, color, modes", [
    ("Stroke", {}, (0.0, 0.0, 0.0, 0.0), (0, 0, 0, 0)),
    ("Stroke", {"paint": {"Color": colour(1, 0.5, 0)}, "common": {"blend": "Divide"}},
     tuple(lin(1, 0.5, 0)) + (1.0,), (25, 0, 0, 0)),
    ("OuterGlow", {"color": colour(0, 0, 1), "paint": {"Color": colour(1, 0, 0)}},
     (0.0, 0.0, 1.0, 1.0), (0, 0, 0, 0)),
    ("OuterGlow", {"paint": {"Gradient": {}, "Color": colour(1, 0, 0)}}, (1.0, 1.0, 1.0, 1.0), (0, 0, 1, 0)),
    ("InnerGlow", {"paint": {"Gradient": {}}}, (1.0, 1.0, 1.0, 1.0), (0, 0, 1, 0)),
    ("DropShadow", {"paint": {"Gradient": {}}}, (1.0, 1.0, 1.0, 1.0), (0, 0, 2, 0)),
])
def test_colour_and_modes(monkeypatch, kind, params, color, modes):
    values = paint_uniforms(monkeypatch, kind, params)
    assert values["effect_color"] == pytest.approx(color, abs=1e-7)
    assert values["modes"] == modes


# Opacities are limited to 0..1, NaN counting as 0.
OPACITIES = [(0.25, 0.25), (float("nan"), 0.0), (float("inf"), 1.0), (-float("inf"), 0.0), (-1e39, 0.0),
             (-0.5, 0.0), (-2, 0.0), (1.5, 1.0), (2.0 ** 70, 1.0), (1e39, 1.0)]


@pytest.mark.parametrize("opacity, want", OPACITIES)
def test_effect_opacity_is_limited_to_the_unit_range(monkeypatch, opacity, want):
    values = paint_uniforms(monkeypatch, "Stroke", {"common": {"opacity": opacity}})
    assert values["effect_params"][0] == want
    record = stroke(2, "Center", common={"opacity": opacity})
    got = compose([record])
    np.testing.assert_array_equal(got, compose([stroke(2, "Center", common={"opacity": want})]))
    assert np.all((got >= 0) & (got <= 1))


@pytest.mark.parametrize("params, error", [
    ({"common": {"blend": "normal"}}, KeyError),
    ({"common": {"blend": None}}, KeyError),
    ({"color": {"alpha": 1}}, KeyError),
    ({"color": {"c": [1, 2]}}, IndexError),
    ({"paint": {"Gradient": {"angle": "steep"}}}, ValueError),
    ({"paint": {"Gradient": {"scale": None}}}, TypeError),
    ({"paint": {"Gradient": {"offset": 0.5}}}, TypeError),
    ({"paint": {"Gradient": {"offset": [1, 2, 3]}}}, TypeError),
    ({"paint": {"Gradient": {"offset": "xy"}}}, TypeError),
    ({"paint": {"Gradient": {"align": None}}}, TypeError),
    ({"paint": {"Gradient": {"stops": [[0.5]]}}}, IndexError),
    ({"paint": {"Gradient": {"stops": [[0.5, {}]]}}}, KeyError),
    ({"paint": {"Gradient": {"stops": [[None, colour(1, 1, 1)]]}}}, TypeError),
    ({"paint": {"Gradient": {"stops": [[0.5, colour(1, 1, 1)]], "x": {1, 2}}}}, TypeError),
    ({"paint": {"Gradient": 7}}, AttributeError),
    ({"paint": [1]}, AttributeError),
    ({"range": "wide"}, ValueError),
    ({"size": [3]}, TypeError),
])
def test_paint_parameters_that_fail_draw_nothing(monkeypatch, params, error):
    log = PassLog(monkeypatch)
    with pytest.raises(error):
        run_paint(BACKDROP, LAYER[..., 3], random_maps(H, W, 1), "Stroke", params, 0)
    assert log.calls == []


def test_paint_channel_and_full_arguments():
    alpha = LAYER[..., 3]
    maps = random_maps(H, W, 4)
    for channel in (2, -1, "1", 1.0, None):
        with pytest.raises((TypeError, ValueError)):
            run_paint(BACKDROP, alpha, maps, "Stroke", stroke(2)["Stroke"], channel)


# -- stacked exterior strokes --------------------------------------------------------------------------------


def stack(strokes, base=BACKDROP, alpha=LAYER[..., 3], bounds_box=None):
    h, w = alpha.shape
    target = cf.Surface(w, h, "RGBA32F")
    bounds = None if bounds_box is None else texture(np.array([[bounds_box]], np.float32))
    with cf.Arena(w, h) as arena:
        pc._stroke_exterior(View(base), target, alpha_surface(alpha), strokes, arena, bounds)
    return read(target)


@pytest.mark.parametrize("blend", ["Normal", "Multiply", "Screen", "Difference", "Color", "Subtract"])
def test_one_stroke_stacks_like_its_paint(blend):
    params = {"size": 3, "position": "Center", "paint": {"Color": colour(0.9, 0.4, 0.1)},
              "common": {"opacity": 0.7, "blend": blend}}
    alpha = LAYER[..., 3]
    want = ref.paint(BACKDROP, alpha, cref.coverage(alpha, "Stroke", params), "Stroke", params, 0)
    np.testing.assert_allclose(stack([params]), want, atol=TOL)


def test_empty_stack_gives_the_backdrop():
    want = np.array(BACKDROP, np.float64)
    want[want[..., 3] <= 1e-8, :3] = 0
    np.testing.assert_allclose(stack([]), want, atol=2e-6)


def test_shares_of_stacked_strokes():
    top = stroke(2, c=(1, 0, 0))["Stroke"]
    under = stroke(2, c=(0, 0, 1))["Stroke"]
    opaque = np.zeros((H, W, 4), np.float32)
    opaque[..., 3] = 1
    got = stack([top, under], opaque)
    alpha = LAYER[..., 3]
    band = cref.coverage(alpha, "Stroke", top)[..., 0]
    full = band > 1 - 1e-6
    assert full.any()
    np.testing.assert_allclose(got[full], np.broadcast_to([1, 0, 0, 1], got[full].shape), atol=1e-5)  # all top

    half_top = dict(top, common={"opacity": 0.5})
    half_under = dict(under, common={"opacity": 0.5})
    got = stack([half_top, half_under], opaque)
    # 0.5 to the top stroke, 0.25 to the one under it, 0.25 left to the backdrop (black)
    want = cref.dec(np.array([0.5, 0, 0.25]))
    np.testing.assert_allclose(got[full][:, :3], np.tile(want, (full.sum(), 1)), atol=1e-5)
    np.testing.assert_allclose(stack([half_top, half_under], opaque),
                               ref.stroke_exterior(opaque, alpha, [half_top, half_under]), atol=TOL)


def test_a_stroke_at_opacity_zero_takes_no_share():
    top = stroke(2, c=(1, 0, 0), common={"opacity": 0.0})["Stroke"]
    under = stroke(3, c=(0, 0, 1), common={"opacity": 0.6, "blend": "Screen"})["Stroke"]
    np.testing.assert_allclose(stack([top, under]), stack([under]), atol=1e-5)


def test_stacked_strokes_read_opacity_as_single_strokes_do():
    plain = {"size": 2, "paint": {"Color": colour(0.2, 0.7, 0.3)}}
    full = dict(plain, common={"opacity": 1.0})
    other = stroke(4, c=(0.8, 0.1, 0.5), common={"opacity": 0.5})["Stroke"]
    want = stack([full, other])
    for record in (plain, dict(plain, common={}), dict(plain, common={"opacity": float("inf")})):
        np.testing.assert_allclose(stack([record, other]), want, atol=1e-6)
    unseen = dict(plain, common={"opacity": 0.0})
    np.testing.assert_allclose(stack([dict(plain, common={"opacity": float("nan")}), other]),
                               stack([unseen, other]), atol=1e-6)
    alpha = LAYER[..., 3]
    np.testing.assert_allclose(want, ref.stroke_exterior(BACKDROP, alpha, [full, other]), atol=TOL)


def test_stack_passes_and_surfaces(monkeypatch):
    log = PassLog(monkeypatch)
    strokes = [stroke(1)["Stroke"], stroke(2, "Center")["Stroke"], stroke(3)["Stroke"]]
    stack(strokes)
    assert log.names[:2] == ["fx_zero", "fx_zero"]
    names = [n for n in log.names if n in ("fx_paint", "fx_stroke_accumulate", "fx_stroke_cover",
                                            "fx_stroke_finish")]
    assert names == ["fx_paint", "fx_stroke_accumulate", "fx_stroke_cover"] * 3 + ["fx_stroke_finish"]
    paints = [call for call in log.calls if call[0] == "fx_paint"]
    assert all(call[4]["modes"][1:] == (0, 0, 1) for call in paints)          # exterior, flat, full
    accumulate = [call[1] for call in log.calls if call[0] == "fx_stroke_accumulate"]
    assert accumulate[0] is accumulate[2] and accumulate[0] is not accumulate[1]   # ping-pong
    assert len({id(call[1]) for call in paints}) == 1                         # one painted buffer


# -- whole style steps -----------------------------------------------------------------------------------------


def check_apply(definition, layer=LAYER, backdrop=BACKDROP, tol=TOL, **fields):
    got = compose(definition, layer, backdrop, **fields)
    keys = {"mask_tex": "mask", "invert_mask": "invert_mask", "clip_tex": "clip", "clip_rows": "clip_rows",
            "clip_opacity": "clip_opacity", "clip_mask_tex": "clip_mask", "clip_invert_mask": "clip_invert",
            "blend_mode": "blend", "opacity": "opacity", "effect_opacity": "effect_opacity",
            "effect_mask_tex": "effect_mask", "effect_invert_mask": "effect_invert"}
    want = ref.apply(backdrop, layer, json.dumps(definition), **{keys[k]: v for k, v in fields.items()})
    np.testing.assert_allclose(got, want, atol=tol)
    return got


STYLES = {
    "stroke outside": stroke(2),
    "stroke outside without position": stroke(3.5),
    "stroke inside": stroke(3, "Inside", c=(0.9, 0.9, 0.1)),
    "stroke centre": stroke(4, "Center", c=(0.2, 0.3, 0.9), common={"opacity": 0.8, "blend": "Multiply"}),
    "stroke elsewhere": stroke(2, "Around"),
    "outer glow": {"OuterGlow": {"size": 5, "range": 0.6, "spread": 0.2, "color": colour(1.0, 0.9, 0.3),
                                 "common": {"blend": "Screen", "opacity": 0.9}}},
    "outer glow precise with contour": {"OuterGlow": {
        "size": 6, "technique": "Precise", "spread": 0.3, "range": 0.8,
        "contour": {"Custom": {"points": [{"input": 0, "output": 0}, {"input": 0.5, "output": 1},
                                          {"input": 1, "output": 0.3}]}},
        "color": colour(0.2, 1.0, 0.6)}},
    "inner glow edge": {"InnerGlow": {"size": 3, "range": 0.5, "color": colour(1.0, 1.0, 0.7), "noise": 0.2}},
    "inner glow centre": {"InnerGlow": {"size": 4, "source": "Center", "technique": "Precise",
                                        "color": colour(0.9, 0.2, 0.2), "common": {"blend": "Overlay"}}},
    "drop shadow": {"DropShadow": {"size": 3, "distance": 4, "angle": 30, "color": colour(0, 0, 0),
                                   "common": {"opacity": 0.75, "blend": "Multiply"}}},
    "drop shadow at 200 degrees": {"DropShadow": {"size": 0, "distance": 3, "angle": 200, "spread": 0.5,
                                                  "color": colour(0.1, 0.1, 0.4)}},
    "inner shadow": {"InnerShadow": {"size": 2.5, "distance": 2, "angle": 135, "color": colour(0.2, 0, 0.3),
                                     "contour": {"Custom": {"points": [{"input": 0, "output": 1},
                                                                       {"input": 1, "output": 0}]}}}},
    "gradient stroke": stroke(3, paint={"Gradient": gradient(angle=45.0)}),
    "gradient stroke inside radial": stroke(3, "Inside", paint={"Gradient": gradient(style="Radial")}),
    "gradient stroke centre angle": stroke(4, "Center", paint={"Gradient": gradient(style="Angle", angle=-30)}),
    "gradient stroke reflected unaligned": stroke(2, paint={"Gradient": gradient(style="Reflected",
                                                                                   align=False)}),
    "gradient stroke diamond": stroke(3, paint={"Gradient": gradient(style="Diamond", reverse=True,
                                                                       offset=[0.1, 0.2], scale=1.4)}),
    "glow gradient": {"OuterGlow": {"size": 5, "range": 0.7, "paint": {"Gradient": gradient()}}},
    "inner glow gradient": {"InnerGlow": {"size": 3, "paint": {"Gradient": gradient(opacity_stops=[])}}},
    "shadow gradient": {"DropShadow": {"size": 2, "distance": 2, "paint": {"Gradient": gradient()}}},
}


@pytest.mark.parametrize("name", list(STYLES))
def test_single_styles(name):
    check_apply(STYLES[name])


def test_stacked_exterior_strokes():
    check_apply([stroke(1, c=(1, 0, 0)), stroke(3, "Center", c=(0, 1, 0), common={"opacity": 0.6}),
                 stroke(5, c=(0, 0, 1), paint={"Gradient": gradient()}, common={"blend": "Screen", "opacity": 0.8})])


def test_combined_styles_in_the_fixed_order():
    definition = [stroke(2, "Center"), STYLES["inner shadow"], STYLES["drop shadow"], STYLES["outer glow"],
                  STYLES["inner glow edge"], stroke(3, "Inside", c=(1, 0.5, 0)),
                  STYLES["drop shadow at 200 degrees"], stroke(1, c=(0.5, 0.5, 1))]
    check_apply(definition)
    check_apply(definition, blend_mode="SCREEN", opacity=0.7, effect_opacity=0.6)


@pytest.mark.parametrize("blend", sorted(ref.HOST_IDS))
def test_layer_blend_mode_and_opacity(blend):
    check_apply([STYLES["stroke centre"], STYLES["drop shadow"]], blend_mode=blend, opacity=0.6)


@pytest.mark.parametrize("definition", [[], [{"Stroke": {"size": 3, "common": {"enabled": False}}}],
                                        [{"DropShadow": {"common": {"enabled": 0}}}, []]])
@pytest.mark.parametrize("fields", [{}, {"blend_mode": "MULTIPLY", "opacity": 0.4},
                                    {"effect_opacity": 0.3, "blend_mode": "DIFFERENCE"}])
def test_an_empty_or_disabled_style_gives_the_plain_composite(monkeypatch, definition, fields):
    log = PassLog(monkeypatch)
    got = compose(definition, **fields)
    want = ref.plain(BACKDROP, LAYER, fields.get("blend_mode", "NORMAL"), fields.get("opacity", 1.0))
    np.testing.assert_allclose(got, want, atol=TOL)
    assert log.names == ["fx_host_alpha", "fx_parent_finish"]


def test_style_opacity_and_mask():
    rng = np.random.default_rng(2)
    mask = rng.uniform(0, 1, (H, W, 4)).astype(np.float32)
    definition = [STYLES["stroke centre"], STYLES["inner glow edge"]]
    styled = check_apply(definition, effect_opacity=1.0)
    plain = ref.plain(BACKDROP, LAYER)
    np.testing.assert_allclose(compose(definition, effect_opacity=0.0), plain, atol=TOL)
    for inverted in (False, True):
        check_apply(definition, effect_opacity=0.7, effect_mask_tex=mask, effect_invert_mask=inverted)
    assert not np.allclose(styled, plain, atol=1e-2)


@pytest.mark.parametrize("field", ["opacity", "effect_opacity", "clip_opacity"])
@pytest.mark.parametrize("value, want", [(v, w) for v, w in OPACITIES if v != 0.25])
def test_step_opacities_are_limited_to_the_unit_range(field, value, want):
    """A layer, style or clip opacity out of range or NaN composes as the
    limited value does, and as the reference does with it."""
    clip = make_layer(seed=1)
    definition = [STYLES["stroke centre"], STYLES["drop shadow"]]
    got = compose(definition, clip_tex=clip, **{field: value})
    assert np.all(np.isfinite(got)) and np.all((got >= 0) & (got <= 1))
    np.testing.assert_array_equal(got, compose(definition, clip_tex=clip, **{field: want}))
    check_apply(definition, clip_tex=clip, **{field: want})


@pytest.mark.parametrize("field", ["opacity", "clip_opacity"])
@pytest.mark.parametrize("value, want", [(v, w) for v, w in OPACITIES if v != 0.25])
def test_filter_opacities_are_limited_to_the_unit_range(field, value, want):
    clip = texture(make_layer(seed=1))
    got = run_filter(FILTER_STYLE, clip_tex=clip, **{field: value})
    assert np.all(np.isfinite(got))
    np.testing.assert_array_equal(got, run_filter(FILTER_STYLE, clip_tex=clip, **{field: want}))


def test_a_transfer_answering_nan_gives_black_not_nan(monkeypatch):
    """`to_linear` answering NaN for a flat colour or a gradient table: the
    channels read as 0, and nothing that is not finite reaches the target."""
    monkeypatch.setattr(color, "to_linear", lambda x: np.full(np.shape(x), np.nan, np.float32))
    assert paint_uniforms(monkeypatch, "Stroke", {"paint": {"Color": colour(1, 0.5, 0)}})["effect_color"] == \
        (0.0, 0.0, 0.0, 1.0)
    table = table_of({"paint": {"Gradient": gradient()}})
    assert np.all(table[:, :3] == 0) and np.all(np.isfinite(table))
    for definition in ([stroke(2)], [stroke(3, paint={"Gradient": gradient()})],
                       [{"OuterGlow": {"size": 4, "paint": {"Gradient": gradient()}}}]):
        assert np.all(np.isfinite(compose(definition)))


def test_layer_mask_and_clip_shape_the_style():
    rng = np.random.default_rng(9)
    mask = rng.uniform(0, 1, (H, W, 4)).astype(np.float32)
    clip = make_layer(seed=1)
    clip[..., 3] = np.clip(clip[..., 3] + 0.4, 0, 1)
    clip_mask = rng.uniform(0, 1, (H, W, 4)).astype(np.float32)
    check_apply([STYLES["stroke centre"], STYLES["drop shadow"]], mask_tex=mask, invert_mask=True,
                clip_tex=clip, clip_opacity=0.8, clip_mask_tex=clip_mask, clip_invert_mask=True)


def test_the_effect_order_and_chains(monkeypatch):
    log = PassLog(monkeypatch)

    def tagged(kind, tag, **params):
        return {kind: dict(params, color=colour(tag / 16, 0.5, 0.5))}

    reds = np.array([lin(tag / 16, 0.5, 0.5)[0] for tag in range(10)])

    definition = [tagged("Stroke", 1, size=2, position="Center"), tagged("InnerShadow", 2, size=2),
                  tagged("DropShadow", 3, size=2), tagged("OuterGlow", 4, size=2),
                  tagged("DropShadow", 5, size=2, distance=2), tagged("InnerGlow", 6, size=2),
                  tagged("Stroke", 7, size=2, position="Inside"), tagged("Stroke", 8, size=1)]
    compose(definition)
    paints = [(int(np.argmin(abs(reds - call[4]["effect_color"][0]))), call[4]["modes"][1], call[1])
              for call in log.calls if call[0] == "fx_paint"]
    # kind order, last record of a kind first; inner parts of strokes on the interior (channel 1),
    # then the outer strokes (the centre one and the plain one) stacked on the exterior at full strength
    assert [(tag, channel) for tag, channel, _ in paints] == [
        (5, 0), (3, 0), (4, 0), (6, 1), (2, 1), (7, 1), (1, 1), (1, 0), (8, 0)]
    exterior = [t for tag, channel, t in paints[:3]]
    interior = [t for tag, channel, t in paints[3:7]]
    assert exterior[0] is exterior[2] and exterior[0] is not exterior[1]
    assert interior[0] is interior[2] and interior[1] is interior[3] and interior[0] is not interior[1]
    assert log.names[0] == "fx_host_alpha" and log.names[-1] == "fx_parent_finish"
    assert "fx_stroke_finish" in log.names and "fx_bounds" not in log.names
    stack_out = [call[1] for call in log.calls if call[0] == "fx_stroke_finish"][0]
    assert stack_out is not exterior[2] and stack_out is exterior[1]       # the exterior's other buffer
    finish = [call for call in log.calls if call[0] == "fx_parent_finish"][0]
    assert finish[2]["exterior_tex"] is stack_out.texture_color
    assert finish[2]["interior_tex"] is interior[3].texture_color


def test_one_exterior_stroke_is_one_paint_pass(monkeypatch):
    log = PassLog(monkeypatch)
    compose([stroke(2, "Center")])
    paints = [call[4]["modes"] for call in log.calls if call[0] == "fx_paint"]
    assert paints == [(0, 1, 0, 0), (0, 0, 0, 0)]
    assert "fx_stroke_finish" not in log.names


def test_two_shadows_paint_the_last_first():
    a = {"DropShadow": {"size": 1, "distance": 3, "angle": 0, "color": colour(1, 0, 0)}}
    b = {"DropShadow": {"size": 1, "distance": 3, "angle": 0, "color": colour(0, 0, 1)}}
    got = check_apply([a, b])
    shadow_only = (LAYER[..., 3] == 0) & (cref.coverage(LAYER[..., 3], "DropShadow", a["DropShadow"])[..., 0] > 0.99)
    assert shadow_only.any()
    # A over B: where both cover fully, A's red is on top
    assert np.all(got[shadow_only & (BACKDROP[..., 3] == 1)][:, 0] > 0.99)


@pytest.mark.parametrize("definition, bounded", [
    ([stroke(2, paint={"Gradient": gradient()})], True),
    ([stroke(2, "Inside", paint={"Gradient": gradient()})], True),
    ([stroke(2, paint={"Gradient": gradient()}, common={"enabled": False})], False),
    ([stroke(2, paint={"Gradient": gradient(align=False)})], False),
    ([stroke(2, paint={"Gradient": None})], False),
    ([{"DropShadow": {"size": 2, "paint": {"Gradient": gradient()}}}], True),
    ([{"InnerShadow": {"size": 2, "paint": {"Gradient": gradient()}}}], True),
    ([{"OuterGlow": {"size": 2, "paint": {"Gradient": gradient()}}}], False),
    ([{"InnerGlow": {"size": 2, "paint": {"Gradient": gradient()}}}, stroke(1)], False),
])
def test_bounds_whenever_a_shape_gradient_is_aligned(monkeypatch, definition, bounded):
    log = PassLog(monkeypatch)
    check_apply(definition)
    assert ("fx_bounds" in log.names) is bounded
    if bounded:
        assert log.names.count("fx_bounds") == 1 and log.names.index("fx_bounds") == 1
        box = [call for call in log.calls if call[0] == "fx_paint"][0][2]["bounds_tex"]
        assert (box.width, box.height) == (1, 1)


def test_nested_lists_compose_in_order():
    flat = [STYLES["drop shadow"], stroke(2, c=(1, 0, 0)), stroke(3, "Center"), STYLES["inner glow edge"]]
    nested = [[flat[0]], [[flat[1]], flat[2]], [[[flat[3]]]]]
    np.testing.assert_array_equal(compose(nested), compose(flat))


@pytest.mark.parametrize("definition", [
    {}, {"Stroke": {}, "OuterGlow": {}}, {"Bevel": {}}, [{"Stroke": {}}, {"stroke": {}}], "Stroke", 3, None,
    {"Stroke": 5}, {"Stroke": None}, [{"OuterGlow": {"common": None}}], [[{"Stroke": {"common": 1}}]],
    [{"Stroke": {"common": {"enabled": False}}}, {"InnerGlow": []}], {"Stroke": {"common": 3}},
])
def test_unsupported_definitions_raise_before_anything_is_borrowed(monkeypatch, definition):
    assert pc.supported(definition) is False
    assert effects.gpu_supported(definition) is False     # the caller takes the CPU path instead
    log = PassLog(monkeypatch)
    target = cf.Surface(W, H, "RGBA32F")
    effects_pass = []
    monkeypatch.setattr(cf, "Arena", lambda *a: effects_pass.append(a))
    with pytest.raises(ValueError, match="^%s$" % UNSUPPORTED):
        pc.apply(View(BACKDROP), target, step(texture(LAYER), definition))
    assert log.calls == [] and effects_pass == [] and cf._pool == {}


def test_a_definition_that_is_not_json_raises_the_decoders_error(monkeypatch):
    log = PassLog(monkeypatch)
    with pytest.raises(json.JSONDecodeError):
        pc.apply(View(BACKDROP), cf.Surface(W, H, "RGBA32F"), step(texture(LAYER), [], definition="{Stroke"))
    assert log.calls == []


def test_style_numbers_that_are_not_finite_never_reach_the_composite():
    definition = [
        {"Stroke": {"size": float("inf"), "paint": {"Gradient": gradient(angle=float("nan"), scale=float("inf"),
                                                                          offset=[float("nan"), 0])},
                    "common": {"opacity": float("nan")}}},
        {"DropShadow": {"size": float("nan"), "distance": float("inf"), "angle": float("nan"),
                        "color": colour(0, 0, 0), "common": {"opacity": float("inf")}}},
        {"OuterGlow": {"size": 4, "range": float("nan"), "noise": float("inf"), "spread": float("nan"),
                       "paint": {"Gradient": {"stops": [[float("nan"), colour(1, 0, 0)], [0.5, colour(0, 1, 0)]],
                                              "opacity_stops": [[0.2, float("nan")]]}}}},
    ]
    got = compose(definition)
    assert np.all(np.isfinite(got))


EFFECT_KINDS = ["Stroke", "OuterGlow", "InnerGlow", "DropShadow", "InnerShadow"]
NOT_FINITE = [float("nan"), float("inf"), -float("inf"), 1e39]


def coloured(kind, place, first):
    """A style of `kind` whose colour in `place` has `first` as its red channel."""
    c = {"c": [first, 0.5, 0.5]}
    params = {"size": 2, "distance": 2, "position": "Center"}
    if place == "color":
        params["color"] = c
    elif place == "paint":
        params["paint"] = {"Color": dict(c, alpha=1.0)}
    else:
        params["paint"] = {"Gradient": gradient(stops=[[0.0, colour(0.2, 0.4, 0.6)], [0.7, c]])}
    return {kind: params}


@pytest.mark.parametrize("kind", EFFECT_KINDS)
@pytest.mark.parametrize("place", ["color", "paint", "gradient"])
@pytest.mark.parametrize("bad", NOT_FINITE)
def test_colour_channels_that_are_not_finite_read_as_zero(kind, place, bad):
    """Every effect kind, its colour in each place a record holds one: the
    composite is that of the channel at 0, never NaN far from the style."""
    got = compose([coloured(kind, place, bad)])
    assert np.all(np.isfinite(got))
    np.testing.assert_array_equal(got, compose([coloured(kind, place, 0.0)]))
    check_apply([coloured(kind, place, bad)])


def test_unknown_host_blend_mode_fails_before_any_pass(monkeypatch):
    log = PassLog(monkeypatch)
    with pytest.raises(KeyError):
        compose([stroke(2)], blend_mode="PIN_LIGHT")
    assert log.calls == []


def test_an_unclipped_step_still_reads_its_clip_rows(monkeypatch):
    log = PassLog(monkeypatch)
    rows = ((0.5, 0.0, 0.25, 9.0), (0.0, 2.0, -1.0, 7.0))
    compose([stroke(1)], clip_rows=rows)
    host = log.calls[0]
    assert host[0] == "fx_host_alpha"
    assert host[4]["clip0"] == rows[0] and host[4]["clip1"] == rows[1]
    assert host[4]["flags"][2] == 0
    dummy = textures._dummy_texture()
    assert host[2]["clip_tex"] is dummy and host[2]["clip_mask"] is dummy and host[2]["host_mask"] is dummy


@pytest.mark.parametrize("which", ["source", "source texture", "layer", "mask", "clip", "clip mask", "style mask"])
def test_a_target_that_is_read_raises_before_anything_is_drawn(monkeypatch, which):
    log = PassLog(monkeypatch)
    source = cf.Surface(W, H, "RGBA32F")
    target = cf.Surface(W, H, "RGBA32F")
    written = target.texture_color
    fields = {"layer": {"tex": written}, "mask": {"mask_tex": written}, "clip": {"clip_tex": written},
              "clip mask": {"clip_mask_tex": written}, "style mask": {"effect_mask_tex": written}}.get(which, {})
    record = step(fields.pop("tex", texture(LAYER)), [stroke(2)], **fields)
    backdrop = {"source": target, "source texture": SimpleNamespace(texture_color=written)}.get(which, source)
    with pytest.raises(ValueError, match="target"):
        pc.apply(backdrop, target, record)
    assert log.calls == [] and cf._pool == {}


def test_the_arena_returns_everything_when_a_pass_fails(monkeypatch):
    from quillmere2.gpu import effects

    real = effects.pass_draw

    def failing(name, *args):
        if name == "fx_stroke_cover":
            raise RuntimeError("lost the GPU")
        return real(name, *args)

    monkeypatch.setattr(effects, "pass_draw", failing)
    target = cf.Surface(W, H, "RGBA32F")
    effects.pass_draw("test_fill", target, "void main() { FragColor = vec4(0.25); }", {}, {}, {})
    with pytest.raises(RuntimeError, match="lost the GPU"):
        pc.apply(View(BACKDROP), target, step(texture(LAYER), [stroke(1), stroke(2), STYLES["inner glow edge"]]))
    assert np.all(read(target) == 0.25)                   # the target is written by the finish pass alone
    idle = sum(len(bucket) for bucket in cf._pool.values())
    monkeypatch.setattr(effects, "pass_draw", real)
    compose([stroke(1), stroke(2), STYLES["inner glow edge"]])
    assert sum(len(bucket) for bucket in cf._pool.values()) == idle   # the same surfaces, all back


def test_new_surfaces_that_start_as_nan_change_nothing():
    definition = [stroke(2, "Center", paint={"Gradient": gradient()}), stroke(1), STYLES["inner glow edge"],
                  STYLES["drop shadow"]]
    want = compose(definition)
    cf.clear()
    gpu.testing.nan_textures(True)
    np.testing.assert_array_equal(compose(definition), want)


def test_apply_arguments():
    target = cf.Surface(W, H, "RGBA32F")
    record = step(texture(LAYER), [stroke(1)])
    assert pc.apply(source=View(BACKDROP), target=target, draw=record) is True
    with pytest.raises(TypeError):
        pc.apply(View(BACKDROP), target)
    with pytest.raises(TypeError):
        pc.apply(View(BACKDROP), target, record, None)


# -- the style as a filter ----------------------------------------------------------------------------------------


def effect_record(definition, **fields):
    record = dict(definition=json.dumps(definition), opacity=1.0, mask_tex=None, invert_mask=False, clip_tex=None,
                  clip_mask_tex=None, clip_rows=IDENTITY_ROWS, clip_opacity=1.0, clip_invert_mask=False,
                  blend_mode="SCREEN", effect_opacity=0.0, effect_mask_tex=texture(np.zeros((1, 1, 4))))
    record.update(fields)
    return SimpleNamespace(**record)


FILTER_STYLE = [stroke(2, "Center", c=(0.9, 0.2, 0.1)), {"DropShadow": {"size": 2, "distance": 2,
                                                                         "color": colour(0, 0, 0.2)}},
                {"InnerGlow": {"size": 2, "color": colour(1, 1, 0.5)}}]


def run_filter(definition, source=LAYER, h=H, w=W, basis=None, **fields):
    target = cf.Surface(w, h, "RGBA32F")
    assert pc.apply_filter(nearest_view(source), target, effect_record(definition, **fields), basis) is None
    return read(target)


def source_seen(source=LAYER):
    want = np.array(source, np.float64)
    want[want[..., 3] <= 1e-8, :3] = 0
    return want


def test_filter_at_full_and_no_opacity():
    styled = run_filter(FILTER_STYLE)
    np.testing.assert_allclose(styled, ref.apply_filter(LAYER, json.dumps(FILTER_STYLE)), atol=TOL)
    np.testing.assert_allclose(styled, ref.apply(np.zeros((H, W, 4)), LAYER, json.dumps(FILTER_STYLE)), atol=TOL)
    np.testing.assert_allclose(run_filter(FILTER_STYLE, opacity=0.0), source_seen(), atol=2e-6)
    np.testing.assert_allclose(run_filter(FILTER_STYLE, opacity=0.4),
                               ref.apply_filter(LAYER, json.dumps(FILTER_STYLE), opacity=0.4), atol=TOL)


@pytest.mark.parametrize("definition", [[], [{"Stroke": {"size": 4, "common": {"enabled": False}}}]])
def test_filter_without_enabled_effects_gives_the_source(definition):
    for opacity in (1.0, 0.3):
        np.testing.assert_allclose(run_filter(definition, opacity=opacity), source_seen(), atol=2e-5)


def test_filter_masks_and_clip():
    rng = np.random.default_rng(4)
    mask = rng.uniform(0, 1, (H, W, 4)).astype(np.float32)
    clip = rng.uniform(0, 1, (H, W, 4)).astype(np.float32)
    clip_mask = rng.uniform(0, 1, (H, W, 4)).astype(np.float32)
    rows = ((1.0, 0.0, -0.25, 0.0), (0.0, 1.0, 0.1, 0.0))   # clip positions leave the unit square
    for invert in (False, True):
        got = run_filter(FILTER_STYLE, opacity=0.9, mask_tex=texture(mask), invert_mask=invert,
                         clip_tex=texture(clip), clip_rows=rows, clip_opacity=0.7,
                         clip_mask_tex=texture(clip_mask), clip_invert_mask=not invert)
        want = ref.apply_filter(LAYER, json.dumps(FILTER_STYLE), opacity=0.9, mask=mask, invert_mask=invert,
                                clip=clip, clip_rows=rows, clip_opacity=0.7, clip_mask=clip_mask,
                                clip_invert=not invert)
        np.testing.assert_allclose(got, want, atol=TOL)
        np.testing.assert_allclose(got[:, : W // 4], source_seen()[:, : W // 4], atol=2e-5)  # clip outside


@pytest.mark.parametrize("mask_value, invert, weight", [(1.0, False, 1.0), (0.0, False, 0.0), (1.0, True, 0.0),
                                                        (0.0, True, 1.0)])
def test_filter_mask_weights(mask_value, invert, weight):
    mask = np.full((H, W, 4), mask_value, np.float32)
    mask[..., 3] = 1.0 if mask_value else 0.0
    got = run_filter(FILTER_STYLE, mask_tex=texture(mask), invert_mask=invert)
    want = run_filter(FILTER_STYLE, opacity=weight)
    np.testing.assert_allclose(got, want, atol=2e-6)


def test_filter_of_a_source_of_another_size():
    small = make_layer(10, 12)
    got = run_filter(FILTER_STYLE, source=small, opacity=0.8)
    np.testing.assert_allclose(got, ref.apply_filter(small, json.dumps(FILTER_STYLE), H, W, opacity=0.8),
                               atol=TOL)
    gradient_style = [stroke(2, "Inside", paint={"Gradient": gradient(align=False, angle=20)})]
    got = run_filter(gradient_style, source=small)
    np.testing.assert_allclose(got, ref.apply_filter(small, json.dumps(gradient_style), H, W), atol=TOL)


def test_filter_passes_and_surfaces(monkeypatch):
    log = PassLog(monkeypatch)
    run_filter([stroke(1)], basis="ignored")
    assert log.names[0] == "fx_zero" and log.names[-1] == "fx_filter_finish"
    clear = log.calls[0][1]
    finish = [c for c in log.calls if c[0] == "fx_parent_finish"][0]
    assert finish[2]["backdrop"] is clear.texture_color
    styled = finish[1]
    assert log.calls[-1][2]["styled_tex"] is styled.texture_color
    assert styled.width == W and clear.format == "RGBA32F" and styled.format == "RGBA32F"
    dummy = textures._dummy_texture()
    assert all(log.calls[-1][2][name] is dummy for name in ("mask_tex", "clip_tex", "clip_mask"))
    assert log.calls[-1][4]["flags"] == (0, 0, 0, 0)


def test_filter_failures_leave_the_target(monkeypatch):
    target = cf.Surface(W, H, "RGBA32F")
    from quillmere2.gpu import effects

    effects.pass_draw("test_fill", target, "void main() { FragColor = vec4(0.5); }", {}, {}, {})
    log = PassLog(monkeypatch)
    with pytest.raises(ValueError, match=UNSUPPORTED):
        pc.apply_filter(View(LAYER), target, effect_record({"Bevel": {}}))
    with pytest.raises(json.JSONDecodeError):
        pc.apply_filter(View(LAYER), target, SimpleNamespace(**dict(vars(effect_record([])), definition="[")))
    with pytest.raises(ValueError, match="target"):
        pc.apply_filter(target, target, effect_record([]))
    with pytest.raises(ValueError, match="target"):
        pc.apply_filter(View(LAYER), target, effect_record([], mask_tex=target.texture_color))
    assert log.calls == [] and np.all(read(target) == 0.5)


# -- cache reset ------------------------------------------------------------------------------------------------


def test_clear_empties_the_caches_the_passes_use():
    # A narrow glow blurs with a cached tent kernel, a wide one without.
    compose([stroke(2, paint={"Gradient": gradient()}), {"OuterGlow": {"size": 40, "color": colour(1, 1, 1)}},
             {"OuterGlow": {"size": 4, "color": colour(1, 1, 1)}}])
    from quillmere2.gpu import tent_filter

    assert cf._pool and cf._luts and tent_filter._kernels
    assert pc.clear() is None
    assert cf._pool == {} and cf._luts == {} and tent_filter._kernels == {}


def test_module_texts():
    for name in ("PAINT", "BOUNDS", "REDUCE", "FINISH"):
        assert isinstance(getattr(pc, name), str) and "void main()" in getattr(pc, name)
    assert "gradient_t" in pc.PAINT and "gradient_at" in pc.PAINT
    assert pc._stroke_exterior.__doc__ == "Top stroke takes its share first; each blends against the same backdrop."


# -- the stand-in runner -------------------------------------------------------------------------------------------


def test_runner_composes_style_and_effect_records():
    import shader_harness as gh
    import shader_refs as sref

    rng = np.random.default_rng(12)
    mask = rng.uniform(0, 1, (H, W, 4)).astype(np.float32)
    style = [STYLES["stroke centre"], STYLES["drop shadow"]]
    effect = [{"OuterGlow": {"size": 3, "color": colour(1, 1, 1)}}]
    draws = [LayerDraw(gh.texture(BACKDROP)),
             StyleDraw([LayerDraw(gh.texture(LAYER))], definition=json.dumps(style), opacity=0.8,
                       blend_mode="MULTIPLY", effect_opacity=0.9, effect_mask_tex=gh.texture(mask)),
             EffectDraw(definition=json.dumps(effect), opacity=0.5)]
    got = gh.read(composite_gpu(W, H, draws))

    canvas = sref.composite(np.zeros((H, W, 4)), BACKDROP)
    layer = sref.composite(np.zeros((H, W, 4)), LAYER)
    canvas = ref.apply(canvas, layer, json.dumps(style), blend="MULTIPLY", opacity=0.8, effect_opacity=0.9,
                       effect_mask=mask)
    canvas = ref.apply_filter(canvas, json.dumps(effect), opacity=0.5)
    # The runner samples record textures with linear filtering, which leaves
    # alphas of rounding residue (about 1e-8) beside transparent texels: the
    # canvases are compared as premultiplied colour and alpha.
    def premultiplied(px):
        return np.concatenate([px[..., :3] * px[..., 3:4], px[..., 3:4]], axis=-1)

    np.testing.assert_allclose(premultiplied(got), premultiplied(canvas), atol=TOL)


def test_runner_refuses_an_unsupported_style():
    import shader_harness as gh

    with pytest.raises(ValueError, match=UNSUPPORTED):
        composite_gpu(W, H, [StyleDraw([LayerDraw(gh.texture(LAYER))], definition='{"Bevel": {}}')])
