"""Scratch surfaces and their pool, arenas, lookup and contour textures,
distance maps and style coverage maps, on the stand-in GPU. Maps are
compared with NumPy references (float64) written from the rules: brute-force
nearest seeds, direct tent convolution, splines and noise. Tolerance 2e-5
on map values unless stated."""
import json
import math
import os
import sys

import numpy as np
import pytest

import bpy
import gpu
from hostile.harness import in_child
from quillmere2.gpu import coverage_fields as cf, effects, offscreen, tent_filter as tf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import coverage_refs as ref  # noqa: E402
from coverage_harness import PassLog, View, read, square  # noqa: E402

TOL = 2e-5
BUDGET = 134217728
BYTES = {"R32F": 4, "RG32F": 8, "RGBA32F": 16}


pytestmark = pytest.mark.usefixtures("empty_caches")


def owner():
    return bpy.context.window.as_pointer()


def pooled():
    """The pool as {key: number of idle surfaces}, in key order."""
    return {key: len(bucket) for key, bucket in cf._pool.items()}


def fill(surface, value):
    effects.pass_draw("test_fill", surface, "void main() { FragColor = vec4(value); }", {},
                      {"value": "FLOAT"}, {"value": value})


# -- scratch surfaces and the pool ----------------------------------------------------------------


@pytest.mark.parametrize("format", ["R32F", "RG32F", "RGBA32F"])
def test_surface_fields(format):
    s = cf.Surface(5, 3, format)
    assert (s.width, s.height, s.owner, s.format, s.nbytes) == (5, 3, owner(), format, 15 * BYTES[format])
    assert (s.texture_color.width, s.texture_color.height, s.texture_color.format) == (5, 3, format)
    with s.bind():
        assert gpu.state.active_framebuffer_get() is s.framebuffer
    fill(s, 0.5)
    assert np.all(read(s) == 0.5) and read(s).size == 15 * BYTES[format] // 4


@pytest.mark.parametrize("format", ["RGBA16F", "R16F", "rgba32f", "", "RGBA32F ", "R32F\udc80"])
def test_unknown_format_is_a_key_error_before_any_texture(format):
    before = gpu.testing.live_objects("GPUTexture")
    for make in (lambda: cf.Surface(4, 4, format), lambda: cf._take(4, 4, format),
                 lambda: cf.Arena(4, 4).hold(format), lambda: cf.Arena(4, 4).temporary(format)):
        with pytest.raises(KeyError) as caught:
            make()
        assert caught.value.args == (format,)
    assert gpu.testing.live_objects("GPUTexture") == before
    assert cf._pool == {}


def test_owner_is_zero_without_a_window():
    bpy.testing.set_window(None)
    s = cf._take(3, 3, "R32F")
    assert s.owner == 0
    cf._put(s)
    assert pooled() == {(0, 3, 3, "R32F"): 1}
    assert cf._take(3, 3, "R32F") is s


def test_a_surface_over_the_budget_is_never_pooled_and_evicts_nothing():
    small = cf.Surface(8, 8, "R32F")
    cf._put(small)
    cf._put(cf.Surface(4096, 2049, "RGBA32F"))
    assert pooled() == {(owner(), 8, 8, "R32F"): 1}


def test_a_surface_of_exactly_the_budget_is_pooled_alone():
    cf._put(cf.Surface(8, 8, "R32F"))
    cf._put(cf.Surface(16, 8, "RG32F"))
    big = cf.Surface(4096, 2048, "RGBA32F")
    assert big.nbytes == BUDGET
    cf._put(big)
    assert pooled() == {(owner(), 4096, 2048, "RGBA32F"): 1}


def test_a_full_bucket_takes_a_surface_only_when_the_evictions_removed_it():
    mib16 = (1024, 1024, "RGBA32F")               # 16 MiB each
    other = (2048, 2048, "R32F")                   # 16 MiB each
    for _ in range(4):
        cf._put(cf.Surface(*mib16))
    for _ in range(3):
        cf._put(cf.Surface(*other))
    extra = cf.Surface(*mib16)
    cf._put(extra)                                 # fits the budget, bucket full: refused
    assert pooled() == {(owner(),) + mib16: 4, (owner(),) + other: 3}
    cf._put(cf.Surface(*other))                    # 128 MiB now
    cf._put(extra)                                 # evicts the first bucket, its own: pooled anew, last
    assert pooled() == {(owner(),) + other: 4, (owner(),) + mib16: 1}
    assert cf._pool[(owner(),) + mib16] == [extra]
    for _ in range(3):
        cf._put(cf.Surface(*mib16))
    cf._put(cf.Surface(*mib16))                    # evicts the other bucket, still full: refused
    assert pooled() == {(owner(),) + mib16: 4}


def test_eviction_follows_key_insertion_not_use():
    a = (2048, 2048, "RG32F")                      # 32 MiB
    b = (1024, 2048, "RGBA32F")                    # 32 MiB
    for _ in range(2):
        cf._put(cf.Surface(*a))
    cf._put(cf.Surface(*b))
    for _ in range(3):                             # A used again, never emptied
        cf._put(cf._take(*a))
    cf._put(cf.Surface(*b))                        # 128 MiB
    cf._put(cf.Surface(1024, 1024, "R32F"))        # needs 4 MiB: all of A goes first
    assert list(pooled()) == [(owner(),) + b, (owner(), 1024, 1024, "R32F")]


def test_take_is_last_in_first_out_and_emptying_a_key_removes_it():
    first, second = cf.Surface(6, 4, "RG32F"), cf.Surface(6, 4, "RG32F")
    cf._put(first)
    cf._put(cf.Surface(2, 2, "R32F"))
    cf._put(second)
    assert cf._take(6, 4, "RG32F") is second
    assert cf._take(6, 4, "RG32F") is first
    assert list(pooled()) == [(owner(), 2, 2, "R32F")]
    cf._put(first)
    assert list(pooled()) == [(owner(), 2, 2, "R32F"), (owner(), 6, 4, "RG32F")]
    made = cf._take(6, 4, "R32F")                  # no such key: a new surface, pool unchanged
    assert made.format == "R32F" and len(cf._pool) == 2


def test_surfaces_stay_with_the_window_that_made_them():
    first = bpy.context.window
    cf._put(cf.Surface(4, 4, "R32F"))
    second = bpy.testing.open_window(make_current=True)
    taken = cf._take(4, 4, "R32F")
    assert taken.owner == second.as_pointer() != first.as_pointer()
    assert pooled() == {(first.as_pointer(), 4, 4, "R32F"): 1}
    cf._put(taken)                                 # returns under its own window
    assert pooled()[(second.as_pointer(), 4, 4, "R32F")] == 1
    bpy.testing.set_window(first)
    assert cf._take(4, 4, "R32F").owner == first.as_pointer()


def test_a_pooled_surface_keeps_what_it_held():
    s = cf.Surface(3, 2, "R32F")
    fill(s, 0.25)
    cf._put(s)
    assert np.all(read(cf._take(3, 2, "R32F")) == 0.25)


# -- arenas ----------------------------------------------------------------------------------------


def test_nested_single_channel_loans():
    arena = cf.Arena(5, 4)
    assert (arena.width, arena.height, arena.free, arena.held) == (5, 4, {}, [])
    with arena.temporary() as outer:
        with arena.temporary() as middle:
            with arena.temporary() as inner:
                assert len({id(outer), id(middle), id(inner)}) == 3
            assert arena.free["R32F"] == [inner]
        assert arena.free["R32F"] == [inner, middle]
    assert arena.free["R32F"] == [inner, middle]
    assert cf._pool[(owner(), 5, 4, "R32F")] == [outer]
    with arena.temporary() as again:
        assert again is middle


def test_back_to_back_loans_share_one_surface():
    arena = cf.Arena(5, 4)
    with arena.temporary() as first:
        pass
    made = gpu.testing.live_objects("GPUTexture")
    with arena.temporary("R32F") as second:
        assert second is first
    assert gpu.testing.live_objects("GPUTexture") == made
    with arena.temporary("RG32F") as two:
        pass
    assert cf._pool[(owner(), 5, 4, "RG32F")] == [two]
    with arena.temporary("RG32F") as again:
        assert again is two and cf._pool == {}
    assert arena.free == {"R32F": [first], "RG32F": []}


def test_loans_of_one_format_are_distinct_surfaces():
    arena = cf.Arena(3, 3)
    with arena.temporary("RGBA32F") as a, arena.temporary("RGBA32F") as b:
        assert a is not b and a.format == b.format == "RGBA32F"


def test_exit_returns_free_surfaces_then_held_ones_and_empties_the_arena():
    with cf.Arena(4, 3) as arena:
        held = [arena.hold("RGBA32F"), arena.hold("RGBA32F")]
        with arena.temporary():
            pass
        assert arena.held == held
    assert arena.free == {} and arena.held == []
    assert list(pooled()) == [(owner(), 4, 3, "R32F"), (owner(), 4, 3, "RGBA32F")]
    assert cf._pool[(owner(), 4, 3, "RGBA32F")] == held
    late = arena.hold()                             # after exit: held until the next exit
    assert arena.held == [late]
    with arena:
        pass
    assert late in cf._pool[(owner(), 4, 3, "R32F")]


def test_an_error_in_a_loan_gives_the_surface_back_and_propagates():
    arena = cf.Arena(2, 2)
    with pytest.raises(ZeroDivisionError):
        with arena.temporary() as s:
            1 / 0
    assert arena.free["R32F"] == [s]
    with pytest.raises(KeyError):
        with arena.temporary("RG32F") as t:
            {}["missing"]
    assert cf._pool[(owner(), 2, 2, "RG32F")] == [t]


def test_entering_drops_pool_entries_of_closed_windows():
    first = bpy.context.window
    cf._put(cf.Surface(2, 2, "R32F"))
    other = bpy.testing.open_window(make_current=True)
    cf._put(cf.Surface(2, 2, "R32F"))
    bpy.testing.set_window(None)
    cf._put(cf.Surface(2, 2, "R32F"))
    gone = other.as_pointer()
    bpy.testing.close_window(other)
    with cf.Arena(2, 2) as arena:
        assert list(pooled()) == [(first.as_pointer(), 2, 2, "R32F"), (0, 2, 2, "R32F")]
        assert all(key[0] != gone for key in cf._pool)
        assert arena.free == {}


def test_a_failing_window_enumeration_leaves_the_pool(monkeypatch):
    cf._put(cf.Surface(2, 2, "R32F"))

    def broken():
        raise RuntimeError("no windows")

    monkeypatch.setattr(offscreen, "live_owners", broken)
    with pytest.raises(RuntimeError, match="no windows"):
        with cf.Arena(2, 2):
            pass
    assert len(cf._pool) == 1


def test_a_texture_failure_in_the_middle_of_an_arena_returns_everything():
    alpha = View(square(12, 14, slice(3, 8), slice(4, 9)))
    arena = cf.Arena(14, 12)
    gpu.testing.fail_textures_after(3)
    with pytest.raises(RuntimeError, match="texture creation failed"):
        with arena:
            held = arena.hold("RGBA32F")
            with cf.coverage(alpha, "OuterGlow", {"size": 6, "spread": 0.5}, arena):
                pass
    gpu.testing.fail_textures_after(None)
    assert arena.free == {} and arena.held == []
    idle = [s for bucket in cf._pool.values() for s in bucket]
    assert held in idle and len(idle) == 3         # every surface made came back
    with pytest.raises(RuntimeError):
        gpu.testing.fail_textures_after(0)
        arena.hold("RG32F")
    assert arena.held == []


# -- lookup textures --------------------------------------------------------------------------------


@pytest.mark.parametrize("values, texels", [
    ([0.5, 0.25, -2.0], [[0.5, 1, 1, 1], [0.25, 1, 1, 1], [-2.0, 1, 1, 1]]),
    ([[0.1, 0.2], [0.3, 0.4]], [[0.1, 0.2, 1, 1], [0.3, 0.4, 1, 1]]),
    ([[0.1, 0.2, 0.3]] * 2, [[0.1, 0.2, 0.3, 1]] * 2),
    (np.arange(12, dtype=np.float64).reshape(3, 4), np.arange(12).reshape(3, 4)),
    ([1, 2], [[1, 1, 1, 1], [2, 1, 1, 1]]),
    ([True], [[1, 1, 1, 1]]),
    ([1e40, -1e40], [[np.inf, 1, 1, 1], [-np.inf, 1, 1, 1]]),
])
def test_lookup_texture_rows_are_texels(values, texels):
    texture = cf.lut_texture(("test", 1), values)
    assert (texture.width, texture.height, texture.format) == (len(texels), 1, "RGBA32F")
    np.testing.assert_array_equal(read(texture)[0], np.asarray(texels, np.float32))
    assert list(cf._luts) == [(owner(), ("test", 1))]


def test_a_cached_key_returns_the_same_texture_whatever_the_values():
    first = cf.lut_texture("k", [1.0])
    assert cf.lut_texture("k", [2.0, 3.0]) is first
    assert cf.lut_texture(key="k", values=None) is first


def test_each_window_has_its_own_entry():
    a = cf.lut_texture("k", [1.0])
    bpy.testing.set_window(None)
    b = cf.lut_texture("k", [1.0])
    bpy.testing.open_window(make_current=True)
    c = cf.lut_texture("k", [1.0])
    assert len({id(a), id(b), id(c)}) == 3 and len(cf._luts) == 3
    assert (0, "k") in cf._luts


def test_the_cache_keeps_the_48_most_recently_used():
    textures = [cf.lut_texture(i, [float(i)]) for i in range(48)]
    assert cf.lut_texture(0, None) is textures[0]          # a hit moves key 0 to the end
    assert len(cf._luts) == 48
    cf.lut_texture("new", [1.0])                           # evicts key 1, the least recently used
    keys = [key for _, key in cf._luts]
    assert len(keys) == 48 and 1 not in keys and keys[-2:] == [0, "new"]
    cf.lut_texture(5, None)                                # a hit evicts nothing
    assert len(cf._luts) == 48 and [key for _, key in cf._luts][-1] == 5


def test_bad_tables_fail_before_packing_and_leave_the_cache():
    cf.lut_texture("kept", [1.0])
    for values in (np.zeros((2, 5)), np.zeros((2, 0)), np.zeros((2, 2, 2)), 3.0, [], ["a"], [1 + 2j]):
        with pytest.raises(ValueError):
            cf.lut_texture("bad", values)
    assert [key for _, key in cf._luts] == ["kept"]


# -- contour textures ---------------------------------------------------------------------------------


def contour(value):
    return read(cf.contour_texture(value))[0, :, 0]


def points(*pairs):
    return {"Custom": {"points": [{"input": x, "output": y} for x, y in pairs]}}


@pytest.mark.parametrize("value", ["Linear", "Cone", 5, None, {"Gaussian": 1}, {"Custom": {}},
                                   {"Custom": {"points": []}}, points((0.3, 0.9)),
                                   points((0.5, 0.1), (0.5 + 5e-7, 0.2))])
def test_identity_contours(value):
    values = contour(value)
    np.testing.assert_array_equal(values, ref.SAMPLES)
    assert values[0] == 0.0 and values[4095] == 1.0
    assert values[1] == np.float32(1 / 4095)


@pytest.mark.parametrize("pairs", [
    [(0, 0), (0.5, 1), (1, 0)],
    [(0.2, 0), (0.8, 1)],
    [(0.8, 1), (0.2, 0)],
    [(0, 0.25), (1, 0.75), (0.5, 2), (0.5, 0.5)],
    [(0.5, 0.2), (0.5 + 5e-7, 0.9), (0.5 + 1e-6, 0.9), (1, 0.1), (0, 0.3)],
    [(0, -1), (0.3, 2), (0.6, -0.5), (1, 1.5)],
    [(-0.5, 0.1), (0.1, 0.7), (0.35, 0.2), (0.4, 0.9), (0.72, 0.3), (1.4, 0.6)],
    [(0.1 * i, 0.5 + 0.4 * math.sin(i)) for i in range(12)],
])
def test_custom_contours_follow_the_natural_spline(pairs):
    values = contour(points(*pairs))
    np.testing.assert_allclose(values, ref.contour_values(points(*pairs)), rtol=0, atol=1e-7)
    assert values.min() >= 0 and values.max() <= 1


def test_contour_examples():
    peak = contour(points((0, 0), (0.5, 1), (1, 0)))
    assert peak[1365] == pytest.approx(23 / 27, abs=1e-4)
    assert peak[0] == 0 and peak[4095] == 0
    assert 0.999 < peak[2047] < 1 and 0.999 < peak[2048] < 1
    ramp = contour(points((0.2, 0), (0.8, 1)))
    x = ref.SAMPLES.astype(np.float64)
    assert (ramp[x < 0.2] == 0).all() and (ramp[x > 0.8] == 1).all()
    inner = (x > 0.2) & (x < 0.8)
    np.testing.assert_allclose(ramp[inner], (x[inner] - 0.2) / 0.6, atol=1e-6)
    line = contour(points((0, 0.25), (1, 0.75), (0.5, 2), (0.5, 0.5)))
    np.testing.assert_allclose(line, 0.25 + 0.5 * x, atol=1e-6)
    # 0.5 + 1e-6 lies within 1e-6 of its predecessor 0.5 + 5e-7: dropped too
    chain = contour(points((0, 0), (0.5, 1), (0.5 + 5e-7, 0), (0.5 + 1e-6, 0), (1, 0)))
    np.testing.assert_allclose(chain, contour(points((0, 0), (0.5, 1), (1, 0))), atol=0)


def test_points_that_are_not_finite_are_dropped():
    nan, inf = float("nan"), float("inf")
    values = contour(points((0, 0), (nan, 0.5), (0.5, inf), (0.3, -inf), (1, 1), (inf, 0)))
    np.testing.assert_allclose(values, ref.SAMPLES, atol=1e-7)
    assert np.isfinite(values).all()


def test_contour_key_is_the_sorted_json_text():
    cf.contour_texture("Linear")
    assert list(cf._luts) == [(owner(), ("contour", '"Linear"'))]
    assert len('"Linear"') == 8
    a = {"Custom": {"points": [{"input": 0, "output": 1}, {"output": 0, "input": 1}], "name": "x"}}
    b = {"Custom": {"name": "x", "points": [{"output": 1, "input": 0}, {"input": 1, "output": 0}]}}
    assert cf.contour_texture(a) is cf.contour_texture(b)
    key = list(cf._luts)[-1][1]
    assert key == ("contour", json.dumps(a, sort_keys=True))
    assert '{"Custom": {"name": "x", "points": [{"input": 0, ' in key[1]


@pytest.mark.parametrize("value, error", [
    ({"Custom": []}, AttributeError),
    ({"Custom": {"points": 3}}, TypeError),
    ({"Custom": {"points": [{"input": 0}]}}, KeyError),
    ({"Custom": {"points": [{"input": 0, "output": "high"}]}}, ValueError),
    ({"Custom": {"points": [[0, 1]]}}, TypeError),
    ({"Custom": {"points": [{"input": 0, "output": object()}]}}, TypeError),
])
def test_malformed_custom_contours_fail_and_make_no_texture(value, error):
    with pytest.raises(error):
        cf.contour_texture(value)
    assert cf._luts == {}


# -- distance maps ---------------------------------------------------------------------------------


def distance(alpha, target_format="R32F", **options):
    h, w = alpha.shape
    with cf.Arena(w, h) as arena:
        target = arena.hold(target_format)
        cf._distance_map(View(alpha), target, arena=arena, **options)
        return read(target).astype(np.float64)


def blob():
    a = np.zeros((20, 24), np.float32)
    a[6:13, 7:12] = 1.0
    a[9:11, 12:16] = 1.0
    a[8, 6] = 0.4
    a[12, 12] = 0.6
    a[5, 9] = 0.002            # under the coverage threshold
    a[15:17, 18:20] = 0.7
    return a


def disc():
    rows, cols = np.mgrid[0:18, 0:18]
    r = np.hypot(cols - 8.3, rows - 9.1)
    return np.clip(5.5 - r, 0, 1).astype(np.float32)


OPTIONS = [
    dict(inside=False, precise_mode=False, grow=3, soft=2, stroke=False, boundary=False, complement=False),
    dict(inside=False, precise_mode=False, grow=0, soft=0, stroke=False, boundary=False, complement=True),
    dict(inside=True, precise_mode=False, grow=2, soft=0, stroke=False, boundary=True, complement=True),
    dict(inside=False, precise_mode=True, grow=1.5, soft=4, stroke=False, boundary=False, complement=False),
    dict(inside=True, precise_mode=True, grow=0.5, soft=3.5, stroke=False, boundary=True, complement=False),
    dict(inside=True, precise_mode=True, grow=0, soft=0, stroke=False, boundary=False, complement=False),
    dict(inside=False, precise_mode=False, grow=2.5, soft=0, stroke=True, boundary=False, complement=False),
    dict(inside=True, precise_mode=False, grow=3, soft=0, stroke=True, boundary=True, complement=False),
    dict(inside=True, precise_mode=False, grow=1, soft=0, stroke=True, boundary=False, complement=True),
]


@pytest.mark.parametrize("shape", [blob, disc])
@pytest.mark.parametrize("options", OPTIONS)
def test_distance_map_equals_the_brute_force_map(shape, options):
    alpha = shape()
    np.testing.assert_allclose(distance(alpha, **options), ref.distance_map(alpha, **options), atol=TOL)


def test_a_single_pixel_grown_by_three():
    alpha = np.zeros((11, 11), np.float32)
    alpha[5, 5] = 1.0
    out = distance(alpha, inside=False, precise_mode=False, grow=3, soft=0, stroke=False, boundary=False,
                   complement=False)
    at = {(dx, dy): out[5 + dy, 5 + dx] for dx in range(5) for dy in range(5)}
    assert at[(3, 0)] == at[(2, 1)] == at[(2, 2)] == 1.0
    assert at[(3, 1)] == pytest.approx(4 - (3 + (math.sqrt(5) - 2)), abs=1e-5)   # 0.764
    assert at[(3, 1)] == pytest.approx(0.764, abs=1e-3)
    assert at[(3, 2)] == pytest.approx(0.350, abs=1e-3)
    assert at[(4, 0)] == 0.0


def test_precise_ties_prefer_the_smaller_x_then_the_larger_y():
    # Two seeds three pixels from the centre, of different coverage (cost).
    def value(seeds):
        alpha = np.zeros((11, 11), np.float32)
        for (x, y), a in seeds.items():
            alpha[y, x] = a
        out = distance(alpha, inside=False, precise_mode=True, grow=0, soft=10, stroke=False,
                       boundary=False, complement=False)
        return out[5, 5]

    # smaller x wins: the seed at x = 2 costs 0.5, so d = 3.0
    assert value({(2, 5): 0.5, (8, 5): 1.0}) == pytest.approx(0.7, abs=1e-6)
    assert value({(2, 5): 1.0, (8, 5): 0.5}) == pytest.approx(0.75, abs=1e-6)
    # equal x: the larger y wins
    assert value({(5, 2): 0.5, (5, 8): 1.0}) == pytest.approx(0.75, abs=1e-6)
    assert value({(5, 2): 1.0, (5, 8): 0.5}) == pytest.approx(0.7, abs=1e-6)


def test_without_seeds():
    faint = np.full((6, 7), 0.001, np.float32)
    soft_map = distance(faint, inside=False, precise_mode=False, grow=2, soft=3, stroke=False,
                        boundary=False, complement=False)
    np.testing.assert_array_equal(soft_map, faint)             # the source itself
    precise = distance(faint, inside=False, precise_mode=True, grow=1e5, soft=9e5, stroke=False,
                       boundary=False, complement=False)
    assert (precise == 0).all()
    full = np.ones((6, 7), np.float32)
    band = dict(inside=True, precise_mode=False, grow=1, soft=0, stroke=True, complement=False)
    assert (distance(full, boundary=False, **band) == 0).all()
    ring = distance(full, boundary=True, **band)
    assert (ring[[0, -1], :] == 1).all() and (ring[:, [0, -1]] == 1).all() and (ring[1:-1, 1:-1] == 0).all()


def test_precise_falloff_of_zero_length_is_a_hard_edge():
    alpha = np.zeros((1, 12), np.float32)
    alpha[0, :3] = 1
    out = distance(alpha, inside=False, precise_mode=True, grow=2, soft=0, stroke=False, boundary=False,
                   complement=False)
    np.testing.assert_array_equal(out[0], [1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0])


@pytest.mark.parametrize("grow, soft, size, jumps", [
    (0, 0, (1, 1), [1, 1]),
    (0, 0, (9, 9), [1, 1, 1]),
    (1, 0, (9, 9), [2, 1, 1, 1]),
    (5, 5, (30, 30), [8, 4, 2, 1, 1, 1]),
    (512, 0, (520, 2), [512, 256, 128, 64, 32, 16, 8, 4, 2, 1, 1, 1]),
    (512, 0, (40, 2), [32, 16, 8, 4, 2, 1, 1, 1]),
])
def test_jump_sequence_and_pass_mappings(monkeypatch, grow, soft, size, jumps):
    log = PassLog(monkeypatch)
    w, h = size
    arena = cf.Arena(w, h)
    target = arena.hold()
    alpha = View(np.ones((h, w), np.float32))
    cf._distance_map(alpha, target, inside=True, precise_mode=False, grow=grow, soft=soft, stroke=True,
                     boundary=False, complement=True, arena=arena)
    assert log.names == ["fx_seed"] + ["fx_jump"] * len(jumps) + ["fx_map"]
    assert log.values("fx_jump", "jump") == jumps
    seed, map_ = log.calls[0], log.calls[-1]
    assert list(seed[3].items()) == [("inside", "INT"), ("precise_mode", "INT")]
    assert list(map_[3].items()) == [("inside", "INT"), ("precise_mode", "INT"), ("geometry", "VEC2"),
                                     ("stroke", "INT"), ("boundary", "INT"), ("complement", "INT")]
    assert list(map_[4].values()) == [1, 0, (grow, soft), 1, 0, 1]
    assert [list(call[3].items()) for call in log.calls[1:-1]] == \
        [[("precise_mode", "INT"), ("jump", "INT")]] * len(jumps)
    # ping-pong: each jump reads the field written last; the map reads the last one
    fields = [seed[1]] + [call[1] for call in log.calls[1:-1]]
    for before, call in zip(fields, log.calls[1:]):
        assert call[2]["field"] is before.texture_color and call[2]["image"] is alpha.texture_color
    assert map_[1] is target
    assert len(cf._pool[(owner(), w, h, "RGBA32F")]) == 2     # both fields back


def test_distance_map_arguments():
    arena = cf.Arena(2, 2)
    target = arena.hold()
    alpha = View(np.ones((2, 2), np.float32))
    with pytest.raises(TypeError):
        cf._distance_map(alpha, target, False, False, 1, 0, False, False, False, arena)
    with pytest.raises(TypeError):
        cf._distance_map(alpha, target, inside=False, precise_mode=False, grow=1, soft=0, stroke=False,
                         boundary=False, arena=arena)

    class Empty:
        width = height = 0
        texture_color = None

    with pytest.raises(ValueError, match="needs a target with pixels"):
        cf._distance_map(alpha, Empty(), inside=False, precise_mode=False, grow=1, soft=0, stroke=False,
                         boundary=False, complement=False, arena=arena)


# -- coverage maps -------------------------------------------------------------------------------------


def coverage(alpha, kind, params, format_check=True):
    h, w = alpha.shape
    with cf.Arena(w, h) as arena:
        with cf.coverage(View(alpha), kind, params, arena) as maps:
            if format_check:
                assert (maps.format, maps.width, maps.height) == ("RG32F", w, h)
            return read(maps).astype(np.float64)


@pytest.mark.parametrize("position", ["Outside", "Inside", "Center", "Middle", None])
@pytest.mark.parametrize("size", [0, 1, 3.5, -2])
def test_stroke_maps(monkeypatch, position, size):
    log = PassLog(monkeypatch)
    params = {"size": size} if position is None else {"size": size, "position": position}
    alpha = blob()
    out = coverage(alpha, "Stroke", params)
    np.testing.assert_allclose(out, ref.coverage(alpha, "Stroke", params), atol=TOL)
    if size <= 0:
        assert (out == 0).all() and log.names == ["fx_zero", "fx_zero", "fx_stroke_maps"]
    if position == "Inside":
        assert (out[..., 0] == 0).all()
    if position in ("Outside", None):
        assert (out[..., 1] == 0).all()
    grows = log.values("fx_map", "geometry")
    if size > 0 and position in ("Center",):
        assert grows == [(size / 2, 0.0)] * 2
    if size > 0 and position == "Middle":   # any other position: the full size on both sides
        assert grows == [(size, 0.0)] * 2


GLOWS = [
    ("OuterGlow", {"size": 6, "spread": 0.5}),
    ("OuterGlow", {"size": 4}),
    ("OuterGlow", {"size": 5, "spread": 1}),
    ("OuterGlow", {"size": 5, "spread": 0.2, "range": 0.5, "contour": {"Custom": {"points": [
        {"input": 0, "output": 0}, {"input": 0.5, "output": 1}, {"input": 1, "output": 0.3}]}}}),
    ("OuterGlow", {"size": 5, "spread": 0.3, "technique": "Precise", "range": 0.6}),
    ("InnerGlow", {"size": 4, "spread": 0.25}),
    ("InnerGlow", {"size": 4, "spread": 0.5, "source": "Center"}),
    ("InnerGlow", {"size": 3.5, "spread": 0.2, "technique": "Precise"}),
    ("InnerGlow", {"size": 3, "technique": "Precise", "source": "Center", "range": 0.5}),
    ("DropShadow", {"size": 4, "spread": 0.25, "angle": 120, "distance": 3}),
    ("DropShadow", {"size": 2, "angle": -45, "distance": 2.5, "noise": 0.3}),
    ("InnerShadow", {"size": 3, "spread": 0.4, "angle": 30, "distance": 2}),
    ("InnerShadow", {"size": 0, "angle": 200, "distance": 1}),
    ("OuterGlow", {"size": 3, "noise": 0.25, "technique": "Softer"}),
    ("Satin", {"size": 3, "technique": "Precise", "source": "Center", "range": 0.1, "angle": 90,
               "distance": 4}),
]


@pytest.mark.parametrize("kind, params", GLOWS)
def test_glow_and_shadow_maps(kind, params):
    alpha = blob()
    out = coverage(alpha, kind, params)
    expected = ref.coverage(alpha, kind, params)
    np.testing.assert_allclose(out, expected, atol=1e-4)
    inner = kind in ("InnerGlow", "InnerShadow")
    assert (out[..., 0 if inner else 1] == 0).all()
    if inner:
        assert (out[alpha <= ref.THRESHOLD, 1] == 0).all()


@pytest.mark.parametrize("size, spread, grow", [(5, 0.5, 3), (3, 0.5, 2), (4, 0.3, 1), (10, 0.05, 1)])
def test_growth_rounds_half_up(monkeypatch, size, spread, grow):
    log = PassLog(monkeypatch)
    coverage(blob(), "OuterGlow", {"size": size, "spread": spread})
    assert log.values("fx_map", "geometry") == [(grow, size - size * spread)]


@pytest.mark.parametrize("soft, blurred", [(1.0, False), (1.01, True), (0.5, False)])
def test_only_softness_above_one_pixel_blurs(monkeypatch, soft, blurred):
    log = PassLog(monkeypatch)
    coverage(blob(), "OuterGlow", {"size": soft})
    assert ("tent_small" in log.names) == blurred
    assert log.names[0] == "fx_shape" and log.names[-1] == "fx_transfer"
    assert "fx_map" not in log.names                   # spread 0: no growth


def test_a_shadow_at_distance_zero_is_a_softer_outer_glow():
    params = {"size": 5, "spread": 0.3, "contour": "Linear", "noise": 0.1}
    glow = coverage(blob(), "OuterGlow", dict(params, range=1.0))
    shadow = coverage(blob(), "DropShadow", dict(params, distance=0, angle=33))
    np.testing.assert_array_equal(shadow, glow)


@pytest.mark.parametrize("angle, distance, shift", [
    (120, 10, (5, -9)), (90, 4, (0, -4)), (0, 4, (-4, 0)), (180, 2.5, (3, 0)), (-90, 7, (0, 7)),
    (45, 0, (0, 0)),
    # a shift is never taken further than one pixel beyond the canvas (20 x 24)
    (0, 1e9, (-25, 0)), (0, -1e30, (25, 0)), (0, 1e39, (0, 0)),
    # not finite: no shift
    (float("nan"), 5, (0, 0)), (float("inf"), 5, (0, 0)), (30, float("inf"), (0, 0)),
    (30, float("nan"), (0, 0)), (30, -float("inf"), (0, 0)),
])
def test_shadow_offset(monkeypatch, angle, distance, shift):
    log = PassLog(monkeypatch)
    coverage(blob(), "DropShadow", {"size": 2, "angle": angle, "distance": distance})
    assert log.values("fx_shape", "shift") == [shift]


def test_a_shadow_moved_off_the_canvas():
    alpha = blob()
    out = coverage(alpha, "DropShadow", {"size": 0, "angle": 0, "distance": 1e6})
    assert (out == 0).all()
    inner = coverage(alpha, "InnerShadow", {"size": 2, "angle": 180, "distance": 1e6})
    assert (inner[..., 1][alpha > ref.THRESHOLD] == 1).all()     # all uncovered: full inner shadow
    assert (inner[..., 1][alpha <= ref.THRESHOLD] == 0).all()


@pytest.mark.parametrize("params, uniforms", [
    ({"size": float("nan"), "spread": 0.5}, {"geometry": None}),
    ({"size": float("inf"), "spread": 0.5}, {"geometry": (256, 256.0)}),
    ({"size": 1e9, "spread": 0.5}, {"geometry": (256, 256.0)}),
    ({"size": -3, "spread": 0.5}, {"geometry": None}),
    ({"size": 4, "spread": float("nan")}, {"geometry": None}),
    ({"size": 4, "spread": 7}, {"geometry": (4, 0.0)}),
    ({"size": 4, "spread": 0.5, "noise": float("nan")}, {"transfer": (1.0, 0.0)}),
    ({"size": 4, "spread": 0.5, "noise": float("inf")}, {"transfer": (1.0, 0.0)}),
    ({"size": 4, "spread": 0.5, "noise": -0.5}, {"transfer": (1.0, -0.5)}),
    ({"size": 4, "spread": 0.5, "range": float("nan")}, {"transfer": (1.0, 0.0)}),
    ({"size": 4, "spread": 0.5, "range": 0.001}, {"transfer": (0.01, 0.0)}),
    ({"size": 4, "spread": 0.5, "range": -float("inf")}, {"transfer": (0.01, 0.0)}),
    ({"size": 4, "spread": 0.5, "range": 3}, {"transfer": (1.0, 0.0)}),
    ({"size": "4", "spread": "0.5"}, {"geometry": (2, 2.0)}),
])
def test_style_numbers_are_clamped_and_never_reach_a_pass_unless_finite(monkeypatch, params, uniforms):
    log = PassLog(monkeypatch)
    coverage(blob(), "OuterGlow", params)
    for name, value in uniforms.items():
        pass_name = {"geometry": "fx_map", "transfer": "fx_transfer"}[name]
        assert log.values(pass_name, name) == ([] if value is None else [value])
    for call in log.calls:
        for value in call[4].values():
            assert np.isfinite(np.asarray(value, np.float64)).all()


def test_range_is_read_for_glows_only(monkeypatch):
    log = PassLog(monkeypatch)
    coverage(blob(), "DropShadow", {"size": 2, "range": 0.2, "technique": "Precise"})
    assert log.values("fx_transfer", "transfer") == [(1.0, 0.0)]
    assert "fx_shape" in log.names                     # technique is read for glows only


def test_parameters_are_read_once_through_get_and_only_where_needed():
    class Params:
        def __init__(self, values):
            self.values, self.read = values, []

        def get(self, key, default):
            self.read.append(key)
            return self.values.get(key, default)

    stroke = Params({"size": 2, "angle": "never read"})
    coverage(blob(), "Stroke", stroke)
    assert stroke.read == ["size", "position"]
    glow = Params({"size": 2, "angle": "never read", "distance": object()})
    coverage(blob(), "InnerGlow", glow)
    assert sorted(glow.read) == sorted(["size", "technique", "source", "spread", "range", "contour", "noise"])
    shadow = Params({"size": 2, "technique": object(), "source": object(), "range": "bad"})
    coverage(blob(), "InnerShadow", shadow)
    assert sorted(shadow.read) == sorted(["size", "spread", "angle", "distance", "contour", "noise"])


def test_the_map_is_lent_for_the_block_only():
    alpha = View(blob())
    with cf.Arena(24, 20) as arena:
        with cf.coverage(alpha, "OuterGlow", {"size": 4, "spread": 0.5}, arena) as maps:
            assert len(arena.free["R32F"]) == 1          # the blur's intermediate, given back
        assert len(arena.free["R32F"]) == 2
        assert maps in cf._pool[(owner(), 24, 20, "RG32F")]
        with pytest.raises(ZeroDivisionError):
            with cf.coverage(alpha, "Stroke", {"size": 2}, arena) as maps:
                1 / 0
        assert len(arena.free["R32F"]) == 2
        assert maps in cf._pool[(owner(), 24, 20, "RG32F")]


def test_a_failing_pass_returns_the_maps_surfaces(monkeypatch):
    alpha = View(blob())

    def broken(name, *args):
        if name == "fx_transfer":
            raise RuntimeError("transfer failed")
        return real(name, *args)

    real = effects.pass_draw
    monkeypatch.setattr(effects, "pass_draw", broken)
    with cf.Arena(24, 20) as arena:
        with pytest.raises(RuntimeError, match="transfer failed"):
            with cf.coverage(alpha, "OuterGlow", {"size": 4, "spread": 0.5}, arena):
                pytest.fail("the block must not run")
        assert len(arena.free["R32F"]) == 2
        assert len(cf._pool[(owner(), 24, 20, "RG32F")]) == 1
    with pytest.raises(TypeError):
        with cf.Arena(24, 20) as arena:
            with cf.coverage(alpha, "OuterGlow", {"size": [1]}, arena):
                pass
    assert arena.free == {}


@pytest.mark.parametrize("kind, params", [("Stroke", {"size": 3, "position": "Center"})] + GLOWS[::2])
def test_new_surfaces_that_start_as_nan_change_nothing(kind, params):
    gpu.testing.nan_textures(True)
    alpha = blob()
    out = coverage(alpha, kind, params)
    assert np.isfinite(out).all()
    np.testing.assert_allclose(out, ref.coverage(alpha, kind, params), atol=1e-4)


# -- host alpha pass -----------------------------------------------------------------------------------


def mask_value(m, inverted):
    v = (0.2126 * m[..., 0] + 0.7152 * m[..., 1] + 0.0722 * m[..., 2]) * m[..., 3]
    return 1 - v if inverted else v


def host_alpha(layer, linear, size):
    """The host-alpha pass alone over a target of `size` (w, h), the layer's
    texture sampling with the given filter."""
    from coverage_harness import texture

    tex = texture(layer)
    tex.filter_mode(linear)
    dummy = texture(np.ones((1, 1, 4), np.float32))
    target = cf.Surface(size[0], size[1], "R32F")
    effects.pass_draw("fx_host_alpha", target, cf.ALPHA,
                      {"image": tex, "host_mask": dummy, "clip_tex": dummy, "clip_mask": dummy},
                      {"flags": "IVEC4", "clip0": "VEC4", "clip1": "VEC4", "clip_opacity": "FLOAT",
                       "clip_inverse": "INT"},
                      {"flags": (0, 0, 0, 0), "clip0": (1, 0, 0, 0), "clip1": (0, 1, 0, 0), "clip_opacity": 1.0,
                       "clip_inverse": 0})
    return read(target)


@pytest.mark.parametrize("linear", [False, True])
def test_host_alpha_reads_a_layer_of_the_target_size_texel_for_texel(linear):
    layer = np.random.default_rng(4).uniform(0, 1, (13, 17, 4)).astype(np.float32)
    layer[::2, ::3, 3] = 0.0
    np.testing.assert_array_equal(host_alpha(layer, linear, (17, 13)), layer[..., 3])
    # a layer of another size is sampled at the canvas position through its own filter
    small = layer[:5, :7]
    assert host_alpha(small, False, (14, 10)).tolist() == np.repeat(np.repeat(small[..., 3], 2, 0), 2, 1).tolist()


@pytest.mark.parametrize("flags, clip_inverse", [((0, 0, 0, 0), 0), ((1, 0, 0, 0), 0), ((1, 1, 0, 0), 0),
                                                 ((0, 0, 1, 0), 0), ((1, 0, 1, 1), 1), ((0, 1, 1, 1), 0)])
def test_host_alpha_pass(flags, clip_inverse):
    from coverage_harness import texture

    rng = np.random.default_rng(sum(flags) + 3)
    h, w = 6, 8
    layer, mask, clip, clip_mask = (rng.uniform(0, 1, (h, w, 4)).astype(np.float32) for _ in range(4))
    # clip rows move the base by two texels to the right: the left two columns sample outside
    rows = ((1.0, 0.0, -0.25, 0.0), (0.0, 1.0, 0.0, 0.0))
    target = cf.Surface(w, h, "R32F")
    effects.pass_draw("fx_host_alpha", target, cf.ALPHA,
                      {"image": texture(layer), "host_mask": texture(mask), "clip_tex": texture(clip),
                       "clip_mask": texture(clip_mask)},
                      {"flags": "IVEC4", "clip0": "VEC4", "clip1": "VEC4", "clip_opacity": "FLOAT",
                       "clip_inverse": "INT"},
                      {"flags": flags, "clip0": rows[0], "clip1": rows[1], "clip_opacity": 0.8,
                       "clip_inverse": clip_inverse})
    a = layer[..., 3].astype(np.float64)
    if flags[0]:
        a = a * mask_value(mask.astype(np.float64), flags[1])
    if flags[2]:
        k = np.zeros((h, w))
        k[:, 2:] = clip[:, :-2, 3] * 0.8
        if flags[3]:
            cm = np.zeros((h, w, 4))
            cm[:, 2:] = clip_mask[:, :-2]
            value = mask_value(cm, clip_inverse)
            k = k * value
        a = a * k
    np.testing.assert_allclose(read(target), a, atol=1e-6)


# -- cache reset and module form -----------------------------------------------------------------------


def test_clear_empties_every_cache():
    cf.clear()                                          # on empty caches: nothing to do
    with cf.Arena(9, 7) as arena:
        with arena.temporary("RG32F") as lent:
            cf.contour_texture("Linear")
            tf.tent(View(np.ones((7, 9), np.float32)), arena.hold(), 3, arena)
            assert cf._luts and tf._kernels
            cf.clear()
            assert cf._luts == {} and cf._pool == {} and tf._kernels == {}
    # what was lent came back after the reset, into the emptied pool
    assert lent in cf._pool[(owner(), 9, 7, "RG32F")]
    made = gpu.testing.live_objects("GPUTexture")
    cf.contour_texture("Linear")
    assert gpu.testing.live_objects("GPUTexture") == made + 1


@pytest.mark.parametrize("order", [("coverage_fields", "tent_filter"), ("tent_filter", "coverage_fields")])
def test_the_two_modules_import_in_either_order(order):
    code = ("import importlib\n"
            "for name in %r: importlib.import_module('quillmere2.gpu.' + name)\n"
            "from quillmere2.gpu import coverage_fields as cf, tent_filter as tf\n"
            "import numpy as np\n"
            "arena = cf.Arena(4, 4)\n"
            "src = cf.Surface(4, 4, 'R32F')\n"
            "tf.tent(src, arena.hold(), 2, arena)\n"
            "cf.clear()\n"
            "print('ok')\n" % (order,))
    assert in_child(code).strip() == "ok"


def test_module_texts():
    assert cf.__doc__ == "GPU-only coverage maps for Stroke, Glow and Shadow layer effects."
    assert cf.Arena.__doc__ == "Reuse scratch targets within one composition, release every reference on exit."
    assert cf._POOL_BUDGET == BUDGET
    for name in ("SEED", "JUMP", "MAP"):
        assert getattr(cf, name).startswith(cf.DISTANCE) and "void main()" in getattr(cf, name)
    assert "shape_at" in cf.DISTANCE and "fx_metric" in cf.DISTANCE and "main" not in cf.DISTANCE
    assert "fx_noise" in cf.POST and "fx_noise(" not in cf.SHAPE


def random_json(rng, depth=0):
    """A random JSON-like value: dicts with text keys, lists, tuples, text
    with escapes and non-ASCII characters, ints, floats of any bits, booleans."""
    kind = rng.integers(0, 9 if depth < 4 else 6)
    if kind == 0:
        return None if rng.integers(2) else bool(rng.integers(2))
    if kind == 1:
        return int(rng.integers(-2 ** 62, 2 ** 62)) * int(rng.choice([1, 10 ** 20, 0]))
    if kind == 2:
        return float(np.frombuffer(rng.bytes(8), np.float64)[0])
    if kind == 3:
        return float(rng.choice([0.1, -0.0, 1e16, 1e15, 1e-5, 1e-4, 123.0, float("nan"), float("inf"),
                                 -float("inf"), 5e-324, 2.5e-7, 0.5]))
    if kind in (4, 5):
        alphabet = ['a', 'Z', ' ', '"', '\\', '\n', '\t', '\x00', '\x1f', '\x7f', 'é', '\u2028', '\ud800',
                    '\udfff', '😀', '~', '/', '\b', '\f', '\r']
        return "".join(rng.choice(alphabet, rng.integers(0, 6)))
    if kind == 6:
        return [random_json(rng, depth + 1) for _ in range(rng.integers(0, 4))]
    if kind == 7:
        return tuple(random_json(rng, depth + 1) for _ in range(rng.integers(0, 3)))
    keys = [str(rng.integers(0, 1000)) + "".join(rng.choice(['k', 'é', '\ud801', '"'], 2))
            for _ in range(rng.integers(0, 4))]
    return {key: random_json(rng, depth + 1) for key in keys}


class Key(str):
    pass


@pytest.mark.parametrize("seed", range(40))
def test_contour_keys_are_exactly_the_json_text(seed):
    rng = np.random.default_rng(seed)
    values = [random_json(rng) for _ in range(25)]
    for value in values:
        cf.contour_texture(value)
        assert list(cf._luts)[-1][1] == ("contour", json.dumps(value, sort_keys=True))


@pytest.mark.parametrize("value", [
    {1: "int key", 2: 3}, {True: 1}, {None: 0.5}, {2.5: 1}, {Key("b"): 1, "a": 2}, [Key("x")],
    {"a": 1.0, "b": [True, None]}, [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["deep"]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],
    10 ** 100, -10 ** 20, float(2 ** 63), 1e300, -1.5e-300, "\U0001f600\ud83d",
])
def test_contour_keys_of_values_json_writes_specially(value):
    cf.contour_texture(value)
    assert list(cf._luts)[-1][1] == ("contour", json.dumps(value, sort_keys=True))
