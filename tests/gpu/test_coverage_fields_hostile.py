"""Hostile input to every entry point of quillmere2.gpu.coverage_fields: a
clear exception (or the stated fallback), never a crash. Cases that could
take the interpreter down run in a child interpreter."""
import os
import sys
from functools import partial

import numpy as np
import pytest

import bpy
from quillmere2.gpu import coverage_fields as cf
from hostile.harness import FloatRaises, RaisingAttributes, TruthRaises, in_child

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
from coverage_harness import View, read  # noqa: E402


pytestmark = pytest.mark.usefixtures("empty_caches")


# A broken caller's object raises RuntimeError.
Raising = partial(RaisingAttributes, RuntimeError, "attribute {name} is broken")
BadBool = partial(TruthRaises, RuntimeError, "no truth value")
BadFloat = partial(FloatRaises, RuntimeError, "no number")


SIDES = [
    (0, ValueError), (-3, ValueError), (32769, ValueError), (10 ** 30, ValueError), (2.0, TypeError),
    (float("nan"), TypeError), (float("inf"), TypeError), ("4", TypeError), (None, TypeError),
    (True, TypeError), (b"4", TypeError), ([4], TypeError), (Raising(), TypeError),
]


@pytest.mark.parametrize("side, error", SIDES)
def test_sizes_must_be_whole_numbers_within_limits(side, error):
    for make in (lambda: cf.Surface(side, 4, "R32F"), lambda: cf.Surface(4, side, "R32F"),
                 lambda: cf._take(side, 4, "R32F"), lambda: cf.Arena(side, 4), lambda: cf.Arena(4, side)):
        with pytest.raises(error):
            make()
    assert cf._pool == {}


def test_numpy_integers_are_sizes():
    s = cf.Surface(np.int32(3), np.uint16(2), "R32F")
    assert (s.width, s.height) == (3, 2)


@pytest.mark.parametrize("format", [None, 3, b"R32F", ["R32F"], "R32F\ud800", "\x00", "R" * 10000, Raising()])
def test_formats_are_key_errors(format):
    for make in (lambda: cf.Surface(2, 2, format), lambda: cf._take(2, 2, format),
                 lambda: cf.Arena(2, 2).hold(format), lambda: cf.Arena(2, 2).temporary(format)):
        with pytest.raises(KeyError):
            make()


@pytest.mark.parametrize("thing", [None, 5, "surface", View(np.ones((2, 2), np.float32)), cf.Arena(2, 2)])
def test_only_surfaces_go_back_to_the_pool(thing):
    with pytest.raises(TypeError, match="scratch surface"):
        cf._put(thing)
    assert cf._pool == {}


def test_a_tampered_pool_gives_an_error_not_a_crash():
    cf._pool[(0, 1, 1, "R32F")] = ["not a surface"]
    with pytest.raises(TypeError, match="scratch surface"):
        cf._put(cf.Surface(1, 1, "R32F"))
    cf._pool.clear()


def test_loans_and_arena_scopes_misused():
    arena = cf.Arena(2, 2)
    loan = arena.temporary()
    loan.__exit__(None, None, None)                       # never opened: nothing to give back
    surface = loan.__enter__()
    with pytest.raises(RuntimeError, match="already open"):
        loan.__enter__()
    loan.__exit__(ValueError, ValueError("x"), None)
    loan.__exit__(None, None, None)                       # given back once only
    assert arena.free["R32F"] == [surface]
    assert arena.__exit__(1, 2, 3) is None and arena.__exit__() is None
    assert arena.__enter__() is arena


@pytest.mark.parametrize("key", [[1], {"a": 1}, {1}, (1, [2])])
def test_lookup_keys_must_be_hashable(key):
    with pytest.raises(TypeError):
        cf.lut_texture(key, [1.0])
    assert cf._luts == {}


@pytest.mark.parametrize("values", [
    np.zeros(3, dtype="U3"), np.zeros(3, dtype="S3"), np.zeros(3, dtype=complex), np.array([1, "a"], dtype=object),
    np.array([None, None]), np.zeros((3, 2), dtype="f4,f4"), np.zeros((1, 2, 3)), np.zeros((0, 2)), np.zeros((2, 7)),
    np.zeros(16385), 1.5, None, "abc", b"\x00\x01", [[1, 2], [3]], [[1, 2, 3, 4, 5]], [], [[]], {"a": 1},
    np.datetime64("2020-01-01"), np.zeros(3, dtype="m8[s]"),
])
def test_lookup_tables_that_are_not_tables_of_real_numbers(values):
    with pytest.raises(ValueError):
        cf.lut_texture("bad", values)
    assert cf._luts == {}


@pytest.mark.parametrize("dtype", ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                                   "uint64", "float16", "float32", "float64", "longdouble"])
def test_lookup_tables_of_every_real_dtype(dtype):
    values = np.arange(6).reshape(3, 2).astype(dtype)
    texture = cf.lut_texture(dtype, values)
    out = read(texture)[0]
    np.testing.assert_array_equal(out[:, :2], values.astype(np.float64))
    # a strided view is read in its own order
    view = np.arange(12).reshape(4, 3).astype(dtype)[::2, ::2]
    out = read(cf.lut_texture(dtype + " view", view))[0]
    np.testing.assert_array_equal(out[:, :2], view.astype(np.float64))


def test_lookup_tables_at_an_odd_address():
    # Packed float64 values one byte into their buffer: NumPy keeps such a
    # view unaligned, and its values are read as they are.
    raw = bytearray(6 * 8 + 1)
    raw[1:] = np.arange(6, dtype=np.float64).tobytes()
    values = np.frombuffer(raw, dtype=np.float64, offset=1).reshape(3, 2)
    assert not values.flags.aligned
    out = read(cf.lut_texture("odd address", values))[0]
    np.testing.assert_array_equal(out[:, :2], values)


def test_values_whose_conversion_raises():
    class Broken:
        def __array__(self, *args):
            raise RuntimeError("no array")

    with pytest.raises(RuntimeError, match="no array"):
        cf.lut_texture("broken", Broken())
    assert cf._luts == {}


CONTOURS = [
    ({"Custom": {"points": [{"input": BadFloat(), "output": 0}]}}, TypeError),        # json refuses it
    ({"Custom": {"points": [{"input": "\ud800", "output": 0}]}}, ValueError),
    ({"Custom": {"points": [{"input": 10 ** 400, "output": 0}]}}, OverflowError),
    ({"Custom": {"points": [{"input": [0], "output": 0}]}}, TypeError),
    ({"Custom": {"points": [None]}}, TypeError),
    ({"Custom": {"points": "abc"}}, TypeError),
    ({"Custom": None}, AttributeError),
    ({1: 2, "a": 3}, TypeError),                                                       # unsortable keys
    (object(), TypeError),
    ({"Custom": {"points": [{"input": 0, "output": 1}]}, "bad": {1, 2}}, TypeError),
]


@pytest.mark.parametrize("value, error", CONTOURS)
def test_contours_that_cannot_be_read(value, error):
    with pytest.raises(error):
        cf.contour_texture(value)
    assert cf._luts == {}


def test_contours_that_read_oddly_but_safely():
    extreme = {"Custom": {"points": [{"input": -1e308, "output": 1e308}, {"input": 0.5, "output": -1e308},
                                     {"input": 1e308, "output": 1e308}]}}
    values = read(cf.contour_texture(extreme))[0, :, 0]
    assert np.isfinite(values).all() and values.min() >= 0 and values.max() <= 1
    surrogate = {"Custom": {"points": [], "name\udcff": "\ud83d"}}
    cf.contour_texture(surrogate)                         # escaped in the key, no curve points
    key = list(cf._luts)[-1][1][1]
    assert "\\udcff" in key and "\\ud83d" in key


def test_cyclic_and_deep_contours_in_a_child_interpreter():
    code = """
import bpy, gpu
bpy.testing.reset()
from quillmere2.gpu import coverage_fields as cf
cyclic = {"Custom": {}}
cyclic["Custom"]["points"] = [cyclic]
try:
    cf.contour_texture(cyclic)
except ValueError as e:
    print("cyclic", type(e).__name__)
deep = []
for _ in range(200000):
    deep = [deep]
try:
    cf.contour_texture({"Custom": {"points": deep}})
except RecursionError:
    print("deep RecursionError")
loop = []
loop.append(loop)
try:
    cf.lut_texture("loop", loop)
except (ValueError, RecursionError, TypeError) as e:
    print("loop", type(e).__name__)
print(len(cf._luts))
"""
    out = in_child(code, timeout=300).strip()
    lines = out.split("\n")
    assert lines[0] == "cyclic ValueError" and lines[1] == "deep RecursionError"
    assert lines[2].startswith("loop ") and lines[3] == "0"


# -- distance maps ------------------------------------------------------------------------------------


def distance_args(**changes):
    arena = cf.Arena(4, 4)
    args = dict(alpha=View(np.ones((4, 4), np.float32)), target=arena.hold(), inside=False, precise_mode=False,
                grow=1.0, soft=0.0, stroke=False, boundary=False, complement=False, arena=arena)
    args.update(changes)
    return args


@pytest.mark.parametrize("changes, error", [
    ({"grow": float("nan")}, ValueError), ({"grow": float("inf")}, ValueError), ({"soft": -float("inf")}, ValueError),
    ({"grow": 1e39}, ValueError), ({"soft": -1e300}, ValueError),
    ({"grow": "1"}, TypeError), ({"soft": None}, TypeError), ({"grow": [1]}, TypeError),
    ({"grow": BadFloat()}, RuntimeError), ({"inside": BadBool()}, RuntimeError),
    ({"complement": BadBool()}, RuntimeError), ({"alpha": Raising()}, RuntimeError),
    ({"alpha": object()}, AttributeError), ({"arena": object()}, AttributeError),
    ({"target": object()}, AttributeError), ({"target": Raising()}, RuntimeError),
])
def test_distance_map_arguments(changes, error):
    args = distance_args(**changes)
    with pytest.raises(error):
        cf._distance_map(args.pop("alpha"), args.pop("target"), **args)


@pytest.mark.parametrize("side, error", [(-1, ValueError), (40000, ValueError), (2.5, TypeError), ("4", TypeError),
                                         (None, TypeError)])
def test_distance_map_target_sizes(side, error):
    class Target:
        width = side
        height = 4
        texture_color = None

    args = distance_args(target=Target())
    with pytest.raises(error):
        cf._distance_map(args.pop("alpha"), args.pop("target"), **args)


def test_a_broken_input_mid_map_returns_the_fields():
    class Alpha:
        reads = 0

        @property
        def texture_color(self):
            raise RuntimeError("alpha freed")

    args = distance_args(alpha=Alpha())
    arena = args["arena"]
    with pytest.raises(RuntimeError, match="alpha freed"):
        cf._distance_map(args.pop("alpha"), args.pop("target"), **args)
    owner = bpy.context.window.as_pointer()
    assert len(cf._pool[(owner, 4, 4, "RGBA32F")]) == 2 and arena.free == {"RGBA32F": []}


# -- coverage maps ---------------------------------------------------------------------------------------


def run_coverage(kind, params, alpha=None, arena=None):
    """The coverage map's texels (h, w, 2)."""
    arena = arena or cf.Arena(6, 5)
    alpha = alpha if alpha is not None else View(np.ones((5, 6), np.float32))
    with arena:
        with cf.coverage(alpha, kind, params, arena) as maps:
            return read(maps)


@pytest.mark.parametrize("kind, error", [(None, TypeError), (5, TypeError), (b"Glow", TypeError),
                                         (Raising(), TypeError)])
def test_kinds_that_are_not_text(kind, error):
    with pytest.raises(error):
        run_coverage(kind, {"size": 2})


@pytest.mark.parametrize("kind, reads_as", [
    ("Glow\ud800", "OuterGlow"), ("\udcffShadow", "DropShadow"), ("", "OuterGlow"), ("x" * 100000, "OuterGlow"),
    (["Glow"], "OuterGlow"), (("Shadow",), "DropShadow"), ("stroke", "OuterGlow"),
])
def test_odd_kinds_render(kind, reads_as):
    """A kind that names no effect renders as the outer effect its name holds
    (a glow without "Glow" or "Shadow" in it): the same map, texel for texel."""
    alpha = np.zeros((5, 6), np.float32)
    alpha[1:4, 2:4] = 1.0
    params = {"size": 2, "distance": 3}
    got = run_coverage(kind, params, alpha=View(alpha))
    assert np.all(np.isfinite(got)) and got.max() > 0
    np.testing.assert_array_equal(got, run_coverage(reads_as, params, alpha=View(alpha)))


@pytest.mark.parametrize("params, error", [
    (None, AttributeError), ([("size", 2)], AttributeError), ("size", AttributeError), (Raising(), RuntimeError),
    ({"size": None}, TypeError), ({"size": "big"}, ValueError), ({"size": "\ud800"}, ValueError),
    ({"size": 10 ** 400}, OverflowError), ({"size": [2]}, TypeError), ({"size": BadFloat()}, RuntimeError),
    ({"size": 2, "spread": {}}, TypeError), ({"size": 2, "noise": "x"}, ValueError),
    ({"size": 2, "contour": {"Custom": 5}}, AttributeError),
])
def test_parameters_that_are_not_readable(params, error):
    arena = cf.Arena(6, 5)
    with pytest.raises(error):
        run_coverage("OuterGlow", params, arena=arena)
    # Nothing is drawn before the parameters are read: no scratch surface
    # was taken from the pool, and the arena holds none.
    assert arena.free == {} and arena.held == []


@pytest.mark.parametrize("kind, params", [
    ("DropShadow", {"size": 2, "angle": 10 ** 400}),
    ("DropShadow", {"size": 2, "distance": "far"}),
    ("InnerShadow", {"size": 2, "angle": None}),
])
def test_shadow_numbers_that_are_not_numbers(kind, params):
    with pytest.raises((OverflowError, ValueError, TypeError)):
        run_coverage(kind, params)


@pytest.mark.parametrize("params", [
    {"size": float("nan"), "spread": float("nan"), "range": float("nan"), "noise": float("nan")},
    {"size": float("inf"), "spread": -float("inf"), "range": float("inf"), "noise": -float("inf")},
    {"size": -1e308, "spread": 1e308, "range": -1e308, "noise": 1e308},
    {"size": 1e308, "distance": 1e308, "angle": 1e308},
    {"size": 5e-324, "distance": -5e-324, "angle": -1e38},
    {"size": True, "spread": False, "technique": None, "source": 5, "position": []},
])
@pytest.mark.parametrize("kind", ["Stroke", "OuterGlow", "InnerGlow", "DropShadow", "InnerShadow"])
def test_extreme_numbers_render_finite_maps(kind, params):
    arena = cf.Arena(6, 5)
    alpha = View(np.eye(5, 6, dtype=np.float32))
    with arena:
        with cf.coverage(alpha, kind, params, arena) as maps:
            values = read(maps)
            assert np.isfinite(values).all() and values.min() >= 0 and values.max() <= 1


def test_alpha_without_texture_returns_the_surfaces():
    arena = cf.Arena(6, 5)
    for kind in ("Stroke", "OuterGlow"):
        with pytest.raises(RuntimeError, match="attribute texture_color is broken"):
            run_coverage(kind, {"size": 2}, alpha=Raising(), arena=arena)
    assert arena.held == [] and arena.free == {}
    owner = bpy.context.window.as_pointer()
    assert sum(len(b) for k, b in cf._pool.items() if k[0] == owner) >= 3


def test_coverage_scope_misused():
    arena = cf.Arena(6, 5)
    maps = cf.coverage(View(np.ones((5, 6), np.float32)), "OuterGlow", {"size": 1}, arena)
    maps.__exit__(None, None, None)                       # never opened
    maps.__enter__()
    with pytest.raises(RuntimeError, match="already open"):
        maps.__enter__()
    maps.__exit__(None, None, None)
    maps.__exit__(None, None, None)
    with pytest.raises(TypeError):
        cf.coverage(1, 2, 3)
