"""Brush input geometry: samples, pressure, the path filter and dab spacing,
against hand-worked values and, bit for bit, against a pure-Python reference
of the same steps (geometry_ref.py)."""
import math
import os
import random
import sys

import pytest

from quillmere2.paint import brush_geometry as bg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import geometry_ref  # noqa: E402

S = bg.StrokeSample
REF = geometry_ref.make_reference(S)
NAN = float("nan")
INF = float("inf")


def same(got, want):
    """Equal to the last bit, samples and segments alike (NaN equals NaN)."""
    if isinstance(want, (list, tuple)):
        assert type(got) is type(want) or (isinstance(got, tuple) and isinstance(want, tuple))
        assert len(got) == len(want)
        for g, w in zip(got, want):
            same(g, w)
    elif isinstance(want, float) and math.isnan(want):
        assert isinstance(got, float) and math.isnan(got)
    else:
        assert got == want and type(got) is type(want), (got, want)


# --- module and sample type --------------------------------------------------

def test_module_names_in_load_order():
    names = [n for n in vars(bg) if not n.startswith("__") or n == "__quillmere_publisher__"]
    assert names == ["__quillmere_publisher__", "math", "NamedTuple", "StrokeSample", "_between",
                     "_distance", "_line", "constrain_direction", "PressureTracker", "StrokePath",
                     "DabSpacing"]
    assert bg.math is math
    import typing
    assert bg.NamedTuple is typing.NamedTuple


def test_stroke_sample_is_a_named_tuple():
    a = S(1.0, 2.0, 0.5)
    assert a == S(x=1.0, y=2.0, pressure=0.5) == (1.0, 2.0, 0.5)
    x, y, p = a
    assert (x, y, p) == (1.0, 2.0, 0.5) and (a[0], a[1], a[2]) == (1.0, 2.0, 0.5)
    assert S._fields == ("x", "y", "pressure")
    assert S.__module__ == "quillmere2.paint.brush_geometry" and S.__qualname__ == "StrokeSample"
    assert S.__doc__ == "StrokeSample(x, y, pressure)"
    assert list(S.__annotations__) == ["x", "y", "pressure"]
    assert hash(a) == hash((1.0, 2.0, 0.5))
    with pytest.raises(TypeError):
        S(1.0, 2.0)
    with pytest.raises(AttributeError):
        a.x = 3.0
    ints = S(1, 2, 1)
    assert all(type(v) is int for v in ints)


def test_classes_and_defaults():
    assert bg.DabSpacing.__doc__ == "Place tip stamps by traveled distance, carrying spacing across events."
    for cls in (bg.PressureTracker, bg.StrokePath, bg.DabSpacing):
        assert cls.__module__ == "quillmere2.paint.brush_geometry"
        assert cls.__doc__ and "\n" not in cls.__doc__
    path = bg.StrokePath()
    assert (path.stabilize_radius, path.stabilize_factor, path.lag) == (0.0, 0.9, 0.65 * 6.0)
    assert path.stable is path.raw is path.current is None and path.finished is False
    assert bg.PressureTracker().response == 0.55 and bg.PressureTracker().value is None
    tracker = bg.PressureTracker()
    assert tracker.read(None) == (1.0, True)  # is_tablet defaults to False
    spacing = bg.DabSpacing()
    assert spacing.to_next is None and spacing.last_dab is None


def test_arguments_by_keyword_and_wrong_counts():
    path = bg.StrokePath(smoothing=0.0, filter_radius=1.0, stabilize_radius=2.0, stabilize_factor=0.5)
    path.begin(sample=S(0.0, 0.0, 1.0))
    assert path.add(sample=S(3.0, 0.0, 1.0)) == [((0.0, 0.0, 1.0), (0.5, 0.0, 1.0))]
    assert bg.PressureTracker(response=1.0).read(raw=0.3, is_tablet=True) == (0.3, True)
    assert bg.DabSpacing._gap(sample=S(0, 0, 0), spacing_at=lambda s: 3) == 3.0
    with pytest.raises(TypeError):
        bg.StrokePath(1, 2, 3, 4, 5)
    with pytest.raises(TypeError):
        bg.DabSpacing().add(S(0, 0, 0), S(1, 0, 0))
    with pytest.raises(TypeError):
        bg._line(S(0, 0, 0))


# --- sample operations -------------------------------------------------------

A = S(0.0, 0.0, 0.5)


@pytest.mark.parametrize("a,b,want", [
    (A, A, []), (None, A, []), (A, None, []), (None, None, []),
    (A, S(5e-6, 0.0, 0.5), []),
    (A, S(5e-6, 0.0, 0.5 + 2e-5), "pair"),
    (A, S(1e-5, 0.0, 0.5), "pair"),  # the threshold is strict
    (A, S(0.0, 0.0, 0.5 + 1.1e-5), "pair"),
    (A, S(0.0, 0.0, 0.5 + 5e-6), []),
])
def test_line(a, b, want):
    got = bg._line(a, b)
    if want == "pair":
        assert got == [(a, b)] and got[0][0] is a and got[0][1] is b
    else:
        assert got == []


def test_line_reads_pressure_only_when_the_ends_meet():
    class NoPressure:
        def __init__(self, x):
            self.x, self.y = x, 0.0
    far = bg._line(NoPressure(0.0), NoPressure(1.0))
    assert len(far) == 1
    with pytest.raises(AttributeError):
        bg._line(NoPressure(0.0), NoPressure(0.0))


def test_between_and_distance():
    a, b = S(0, 0, 0.25), S(10, 4, 0.75)
    same(bg._between(a, b, 0.5), S(5.0, 2.0, 0.5))
    same(bg._between(a, b, 2), S(20.0, 8.0, 1.25))
    assert type(bg._between(a, b, 0.5)) is S
    assert bg._distance(S(0, 0, 0), S(3, 4, 9)) == 5.0
    rng = random.Random(5)
    for _ in range(2000):
        p = S(*(rng.uniform(-1e3, 1e3) for _ in range(3)))
        q = S(*(rng.uniform(-1e3, 1e3) for _ in range(3)))
        t = rng.uniform(-2, 2)
        same(bg._between(p, q, t), REF._between(p, q, t))
        same(bg._distance(p, q), REF._distance(p, q))
        same(bg._line(p, q), REF._line(p, q))


def exact_quotient(target):
    """A point whose direction from the origin divides by 45 degrees to exactly
    `target` (found by nudging the x coordinate an ulp at a time)."""
    angle = target * math.pi / 4
    x, y = math.cos(angle) * 10, math.sin(angle) * 10
    for _ in range(200000):
        q = math.atan2(y, x) / (math.pi / 4)
        if q == target:
            return x, y
        x = math.nextafter(x, -math.inf if q < target else math.inf) if y > 0 else \
            math.nextafter(x, math.inf if q < target else -math.inf)
    raise AssertionError("no exact point found")


@pytest.mark.parametrize("point,want", [
    ((10, 3), (10.0, 0.0)),
    ((3, 10), (6.123233995736766e-16, 10.0)),
    ((-10, -9), (-9.5, -9.5)),
    ((0, 0), (0.0, 0.0)),
    ((-5, 1e-9), (-5.0, 0.0)),
])
def test_constrain_direction(point, want):
    got = bg.constrain_direction((0, 0), point)
    assert type(got) is tuple and len(got) == 2
    assert got == pytest.approx(want, abs=1e-15)
    same(got, REF.constrain_direction((0, 0), point))


@pytest.mark.parametrize("quotient,snapped", [(2.5, 2), (-0.5, 0)])
def test_constrain_direction_halves_go_to_even(quotient, snapped):
    point = exact_quotient(quotient)
    got = bg.constrain_direction(S(0.0, 0.0, 1.0), point)
    same(got, REF.constrain_direction((0.0, 0.0), point))
    angle = snapped * math.pi / 4
    length = point[0] * math.cos(angle) + point[1] * math.sin(angle)
    assert got == (length * math.cos(angle), length * math.sin(angle))


def test_constrain_direction_matches_reference_anywhere():
    rng = random.Random(11)
    for _ in range(3000):
        anchor = (rng.uniform(-500, 500), rng.uniform(-500, 500))
        point = [rng.uniform(-500, 500), rng.uniform(-500, 500)]
        same(bg.constrain_direction(anchor, point), REF.constrain_direction(anchor, point))
    # Samples, lists and tuples of any length >= 2 serve; only elements 0 and 1 are read.
    same(bg.constrain_direction(S(1.0, 1.0, 0.3), [4.0, 5.0, "ignored"]),
         REF.constrain_direction((1.0, 1.0), (4.0, 5.0)))


def test_constrain_direction_of_nan_raises_like_round():
    with pytest.raises(ValueError, match="NaN"):
        bg.constrain_direction((0.0, 0.0), (NAN, 1.0))


# --- pressure ---------------------------------------------------------------

@pytest.mark.parametrize("raw", [None, 0.0, -0.3, NAN, INF, -INF, "abc", object(), "\ud800", [0.5]])
def test_missing_tablet_readings_give_small_pressure(raw):
    tracker = bg.PressureTracker()
    assert tracker.read(raw, True) == (0.05, False)
    assert tracker.value is None


@pytest.mark.parametrize("raw,want", [(0.005, 0.01), (3.0, 1.0), ("0.4", 0.4), (b"0.25", 0.25), (1, 1.0),
                                      (True, 1.0)])
def test_first_usable_reading_is_clamped(raw, want):
    tracker = bg.PressureTracker()
    assert tracker.read(raw, True) == (want, True)
    assert tracker.value == want


def test_pressure_sequence():
    tracker = bg.PressureTracker(0.55)
    got = [tracker.read(raw, True) for raw in (0.2, 0.8, None)]
    assert got[0] == (0.2, True)
    assert got[1] == (pytest.approx(0.53), True) and got[2] == (got[1][0], False)
    tracker, ref = bg.PressureTracker(0.55), REF.PressureTracker(0.55)
    rng = random.Random(3)
    readings = [rng.choice([None, 0.0, NAN, rng.uniform(-0.5, 1.5), rng.random()]) for _ in range(500)]
    for raw in readings:
        tablet = rng.random() < 0.9
        same(tracker.read(raw, tablet), ref.read(raw, tablet))
        same(tracker.value, ref.value)


def test_mouse_reading_is_full_pressure_whatever_raw():
    tracker = bg.PressureTracker()
    assert tracker.read(None, 0) == (1.0, True) and tracker.value == 1.0
    assert tracker.read(None, True) == (1.0, False)
    assert tracker.read(0.5, "yes") == (pytest.approx(0.725), True)  # any true value is a tablet


@pytest.mark.parametrize("response,want", [(0, 0.01), (5, 1.0), (NAN, 1.0), ("0.3", 0.3), (-INF, 0.01)])
def test_response_is_clamped(response, want):
    assert bg.PressureTracker(response).response == want


def test_reading_conversion_errors_other_than_type_or_value_propagate():
    tracker = bg.PressureTracker()
    tracker.read(0.5, True)
    with pytest.raises(OverflowError):
        tracker.read(10 ** 400, False)  # before the device test
    assert tracker.value == 0.5
    with pytest.raises(ValueError):
        bg.PressureTracker("not a number")


# --- path filter -------------------------------------------------------------

def run_path(path, samples, finish=True):
    out = []
    for s in samples:
        out.append(path.add(s))
    if finish:
        out.append(path.finish())
        out.append(path.finish())
    return out


def test_default_lag_example():
    path = bg.StrokePath()
    path.begin(S(0, 0, 1.0))
    segs = path.add(S(10, 0, 1.0))
    assert len(segs) == 11
    assert segs[0][0] == (0, 0, 1.0)
    assert segs[0][1].x == pytest.approx(10 / 11 - 3.9 * (1 - math.exp(-(10 / 11) / 3.9)), abs=1e-12)
    assert segs[-1][1].x == pytest.approx(10 - 3.9 * (1 - math.exp(-10 / 3.9)), abs=1e-12)
    assert all(b.y == 0.0 and b.pressure == 1.0 for _, b in segs)
    assert all(segs[i][1] is segs[i + 1][0] for i in range(10))
    closing = path.finish()
    assert closing == [(segs[-1][1], (10, 0, 1.0))] and path.finish() == []


@pytest.mark.parametrize("kwargs", [dict(smoothing=0.0), dict(filter_radius=0.0), dict(filter_radius=-2.0)])
def test_filter_off(kwargs):
    path = bg.StrokePath(**kwargs)
    path.begin(S(0, 0, 0.5))
    end = S(3, 4, 0.5)
    got = path.add(end)
    assert got == [((0, 0, 0.5), (3, 4, 0.5))] and got[0][1] is end


def test_pressure_without_movement():
    path = bg.StrokePath()
    path.begin(S(0, 0, 0.5))
    assert path.add(S(0, 0, 0.8)) == [((0, 0, 0.5), (0, 0, 0.8))]
    assert path.add(S(0, 0, 0.8 + 1e-6)) == []


def test_lag_of_one_steps_half_units():
    path = bg.StrokePath(smoothing=0.5, filter_radius=2.0)
    path.begin(S(0, 0, 1.0))
    assert len(path.add(S(3, 0, 1.0))) == 6


@pytest.mark.parametrize("factor,first,second", [
    (0.0, [((0, 0, 0.5), (0, 0, 0.7))], [((0, 0, 0.7), (3, 0, 0.7))]),
    (0.9, [((0, 0, 0.5), (0, 0, 0.7))], None),
])
def test_stabiliser_examples(factor, first, second):
    path = bg.StrokePath(smoothing=0.0, stabilize_radius=5, stabilize_factor=factor)
    path.begin(S(0, 0, 0.5))
    assert path.add(S(3, 0, 0.7)) == first
    if second is not None:
        assert path.add(S(8, 0, 0.7)) == second
        assert path.stable is path.raw


def test_stabiliser_pull_with_factor():
    path = bg.StrokePath(smoothing=0.0, stabilize_radius=5, stabilize_factor=0.9)
    path.begin(S(0, 0, 0.5))
    got = path.add(S(8, 0, 0.7))
    assert len(got) == 1 and got[0][0] == (0, 0, 0.5)
    assert got[0][1] == pytest.approx((0.3, 0.0, 0.7), abs=1e-15)


@pytest.mark.parametrize("kwargs,field,want", [
    (dict(stabilize_factor=1.0), "stabilize_factor", 0.99),
    (dict(stabilize_factor=NAN), "stabilize_factor", 0.99),
    (dict(stabilize_factor=-1), "stabilize_factor", 0.0),
    (dict(stabilize_radius=-3), "stabilize_radius", 0.0),
    (dict(stabilize_radius=NAN), "stabilize_radius", 0.0),
    (dict(smoothing=NAN), "lag", 6.0),
    (dict(smoothing="0.5", filter_radius=4), "lag", 2.0),
    (dict(smoothing=2.0, filter_radius=-1), "lag", -1.0),
])
def test_construction_clamps(kwargs, field, want):
    assert getattr(bg.StrokePath(**kwargs), field) == want


def test_construction_errors():
    with pytest.raises(ValueError):
        bg.StrokePath(smoothing="soft")
    with pytest.raises(TypeError):
        bg.StrokePath(stabilize_radius=None)
    with pytest.raises(TypeError):
        bg.StrokePath(filter_radius="6")  # a float cannot multiply text
    with pytest.raises(TypeError):
        bg.StrokePath(filter_radius=2j)


def test_fresh_path_and_finish_states():
    path = bg.StrokePath()
    assert path.finish() == [] and path.finished
    assert path.add(S(1, 1, 1.0)) == [] and path.raw == (1, 1, 1.0) and not path.finished
    path = bg.StrokePath()
    path.begin(S(0, 0, 1.0))
    assert path.finish() == []  # the pen is already at the sample
    # After finish an add continues from the last sample, but finish stays done.
    assert path.add(S(5, 0, 1.0)) != []
    assert path.finished and path.finish() == []
    path.begin(S(9, 9, 1.0))
    assert not path.finished and path.current == (9, 9, 1.0)


def random_stroke(rng, n, jitter=False):
    x = y = 0.0
    p = 0.5
    out = []
    for _ in range(n):
        kind = rng.random()
        if kind < 0.1:
            pass  # no movement
        elif kind < 0.2:
            x += rng.uniform(-1e-5, 1e-5)
        else:
            x += rng.uniform(-30, 30)
            y += rng.uniform(-30, 30)
        if rng.random() < 0.7:
            p = min(1.0, max(0.0, p + rng.uniform(-0.2, 0.2)))
        out.append(S(x, y, p))
    return out


@pytest.mark.parametrize("kwargs", [
    dict(), dict(smoothing=0.0), dict(smoothing=0.3, filter_radius=2.0),
    dict(smoothing=1.0, filter_radius=40.0), dict(stabilize_radius=12.0),
    dict(stabilize_radius=4.0, stabilize_factor=0.2, smoothing=0.8),
    dict(stabilize_radius=6.0, stabilize_factor=0.0, smoothing=0.0),
])
def test_path_matches_reference(kwargs):
    rng = random.Random(str(kwargs))
    for stroke in range(3):
        samples = random_stroke(rng, 120)
        got_path, ref_path = bg.StrokePath(**kwargs), REF.StrokePath(**kwargs)
        if stroke:
            got_path.begin(samples[0])
            ref_path.begin(samples[0])
        same(run_path(got_path, samples[1:]), run_path(ref_path, samples[1:]))
        for name in ("raw", "current", "stable", "finished", "lag"):
            same(getattr(got_path, name), getattr(ref_path, name))


def test_path_builds_samples_with_the_module_type():
    path = bg.StrokePath(smoothing=0.5)
    path.begin(S(0, 0, 1.0))
    assert all(type(b) is S for _, b in path.add(S(4, 0, 1.0)))


# --- path filter: bad input --------------------------------------------------

BAD = [S(NAN, 0.0, 1.0), S(0.0, INF, 1.0), S(1.0, 1.0, NAN), S(-INF, 2.0, 1.0)]


@pytest.mark.parametrize("bad", BAD, ids=["nan x", "inf y", "nan pressure", "-inf x"])
@pytest.mark.parametrize("kwargs", [dict(), dict(smoothing=0.0), dict(stabilize_radius=3.0)],
                         ids=["lag", "off", "stabiliser"])
def test_non_finite_sample_is_ignored(bad, kwargs):
    samples = [S(0, 0, 0.5), S(5, 1, 0.6), S(9, 4, 0.7), S(15, 2, 0.6)]
    clean = bg.StrokePath(**kwargs)
    want = run_path(clean, samples)
    path = bg.StrokePath(**kwargs)
    got = []
    for s in samples:
        got.append(path.add(s))
        state = (path.raw, path.current, path.stable, path.finished)
        assert path.add(bad) == []
        assert (path.raw, path.current, path.stable, path.finished) == state
    got = [g for g in got] + [path.finish(), path.finish()]
    same(got, want)
    fresh = bg.StrokePath(**kwargs)
    assert fresh.add(bad) == [] and fresh.raw is None
    with pytest.raises(ValueError, match="not finite"):
        fresh.begin(bad)
    assert fresh.raw is None


@pytest.mark.parametrize("filter_radius", [INF, NAN])
def test_non_finite_lag_turns_the_filter_off(filter_radius):
    path = bg.StrokePath(smoothing=0.5, filter_radius=filter_radius)
    path.begin(S(0, 0, 0.5))
    end = S(3, 4, 0.5)
    assert path.add(end) == [((0, 0, 0.5), end)]
    assert path.add(S(3, 4, 0.9)) == [(end, (3, 4, 0.9))]


def test_huge_move_is_bounded_and_ends_where_it_would():
    path = bg.StrokePath()
    path.begin(S(0, 0, 1.0))
    segs = path.add(S(1e8, 0, 1.0))
    assert 1000 < len(segs) <= 65536
    lag = 3.9
    assert segs[-1][1].x == pytest.approx(1e8 - lag, rel=1e-12)
    assert path.finish()[-1][1] == (1e8, 0, 1.0)
    # Moves a canvas can hold are never cut more coarsely than the rule says.
    path.begin(S(0, 0, 1.0))
    assert len(path.add(S(16384, 16384, 1.0))) == math.ceil(16384 * math.sqrt(2) / 0.975)


def test_overflowing_move_is_ignored():
    path = bg.StrokePath()
    path.begin(S(-1.5e308, 0, 1.0))
    assert path.add(S(1.5e308, 0, 1.0)) == []
    assert path.raw == (-1.5e308, 0, 1.0)
    assert path.add(S(-1.5e308 + 1e300, 0, 1.0)) != []


# --- dab spacing -------------------------------------------------------------

def constant(value):
    return lambda sample: value


def test_spacing_examples():
    s = bg.DabSpacing()
    start = S(0, 0, 0.5)
    assert s.begin(start, constant(4)) is start
    assert s.last_dab is start and s.to_next == 4.0
    assert s.add(S(0, 0, 0.5), S(10, 0, 0.5), constant(4)) == [(4.0, 0.0, 0.5), (8.0, 0.0, 0.5)]
    assert s.to_next == 2.0
    assert s.add(S(10, 0, 0.5), S(13, 0, 0.5), constant(4)) == [(12.0, 0.0, 0.5)]
    assert s.to_next == 3.0
    s = bg.DabSpacing()
    s.begin(S(0, 0, 0.5), constant(4))
    assert s.add(S(0, 0, 0.5), S(8, 0, 0.5), constant(4)) == [(4.0, 0.0, 0.5), (8.0, 0.0, 0.5)]
    assert s.to_next == 4.0
    s = bg.DabSpacing()
    by_pressure = lambda sample: 2 + 6 * sample.pressure  # noqa: E731
    s.begin(S(0, 0, 0.0), by_pressure)
    got = s.add(S(0, 0, 0.0), S(10, 0, 1.0), by_pressure)
    assert got == [pytest.approx((2.0, 0.0, 0.2)), pytest.approx((5.2, 0.0, 0.52))]
    assert s.to_next == pytest.approx(0.32)


@pytest.mark.parametrize("value,want", [(0, 0.1), (-3, 0.1), (NAN, 0.1), ("2.5", 2.5), (7, 7.0),
                                        (INF, INF), (-INF, 0.1)])
def test_gap(value, want):
    assert bg.DabSpacing._gap(S(0, 0, 0), constant(value)) == want


def test_fresh_spacing():
    s = bg.DabSpacing()
    end = S(3, 3, 1.0)
    assert s.finish(end, constant(4)) == [end] and s.to_next is None and s.last_dab is None
    calls = []

    def spacing(sample):
        calls.append(sample)
        return 4

    a = S(0, 0, 0.5)
    assert s.add(a, S(9, 0, 0.5), spacing) == [(4.0, 0.0, 0.5), (8.0, 0.0, 0.5)]
    assert calls[0] is a and len(calls) == 3


def test_short_segment_changes_nothing():
    s = bg.DabSpacing()
    s.begin(S(0, 0, 0.5), constant(4))
    assert s.add(S(0, 0, 0.5), S(5e-6, 0, 0.9), constant(4)) == []
    assert s.to_next == 4.0 and s.last_dab == (0, 0, 0.5)


@pytest.mark.parametrize("end,spacing,taken", [
    (S(13, 0, 0.5), 4, False), (S(13.5, 0, 0.5), 4, True), (S(15.5, 0, 0.5), 10, True),
    (S(15.49, 0, 0.5), 10, False), (S(12.1, 0, 0.66), 4, True), (S(12.1, 0, 0.64), 4, False),
    (S(12.4, 0, 0.5), 0.2, False),  # never nearer than half a unit
])
def test_finish_threshold(end, spacing, taken):
    s = bg.DabSpacing()
    s.begin(S(12, 0, 0.5), constant(spacing))
    got = s.finish(end, constant(spacing))
    assert got == ([end] if taken else [])
    assert (s.last_dab is end) == taken


def test_finish_uses_spacing_at_the_end_sample():
    s = bg.DabSpacing()
    s.begin(S(12, 0, 0.5), constant(100))
    assert s.finish(S(13.5, 0, 0.5), constant(4)) == [(13.5, 0, 0.5)]


@pytest.mark.parametrize("spacing", [
    lambda s: 3.0, lambda s: 0.5 + 4 * s.pressure, lambda s: 0.05, lambda s: 25.0,
], ids=["constant", "pressure", "floor", "wide"])
def test_spacing_matches_reference(spacing):
    rng = random.Random(7)
    path = REF.StrokePath(smoothing=0.4)
    samples = random_stroke(rng, 200)
    segments = [seg for s in samples for seg in path.add(s)] + path.finish()
    got, ref = bg.DabSpacing(), REF.DabSpacing()
    same(got.begin(samples[0], spacing), ref.begin(samples[0], spacing))
    for a, b in segments:
        same(got.add(a, b, spacing), ref.add(a, b, spacing))
        same(got.to_next, ref.to_next)
        same(got.last_dab, ref.last_dab)
    same(got.finish(samples[-1], spacing), ref.finish(samples[-1], spacing))


def test_spacing_failure_keeps_the_fields_it_reached():
    s = bg.DabSpacing()
    s.begin(S(0, 0, 0.5), constant(4))
    count = []

    def failing(sample):
        count.append(sample)
        if len(count) == 2:
            raise KeyError("spacing")
        return 3

    with pytest.raises(KeyError):
        s.add(S(0, 0, 0.5), S(20, 0, 0.5), failing)
    assert s.last_dab == (7.0, 0.0, 0.5) and s.to_next == 3.0
    s = bg.DabSpacing()
    s.begin(S(0, 0, 0.5), constant(4))
    with pytest.raises(ValueError):
        s.begin(S(1, 0, 0.5), constant("wide"))
    assert s.last_dab == (1, 0, 0.5) and s.to_next == 4.0
    with pytest.raises(ZeroDivisionError):
        s.finish(S(9, 9, 1.0), lambda sample: 1 / 0)
    assert s.last_dab == (1, 0, 0.5)


# --- dab spacing: bad input ---------------------------------------------------

@pytest.mark.parametrize("bad", BAD, ids=["nan x", "inf y", "nan pressure", "-inf x"])
def test_non_finite_segment_is_ignored(bad):
    s = bg.DabSpacing()
    s.begin(S(0, 0, 0.5), constant(4))
    s.add(S(0, 0, 0.5), S(10, 0, 0.5), constant(4))
    state = (s.to_next, s.last_dab)
    assert s.add(S(10, 0, 0.5), bad, constant(4)) == []
    assert s.add(bad, S(10, 0, 0.5), constant(4)) == []
    assert s.finish(bad, constant(4)) == []
    assert (s.to_next, s.last_dab) == state
    # The stroke goes on as if the bad segment had never come.
    assert s.add(S(10, 0, 0.5), S(13, 0, 0.5), constant(4)) == [(12.0, 0.0, 0.5)]
    fresh = bg.DabSpacing()
    assert fresh.add(bad, S(1, 1, 1), constant(4)) == [] and fresh.to_next is None
    with pytest.raises(ValueError, match="not finite"):
        fresh.begin(bad, constant(4))
    assert fresh.to_next is None and fresh.last_dab is None


def test_infinite_spacing_keeps_the_gap_in_force():
    answers = iter([4, INF, 2, 2, 2, 2])
    s = bg.DabSpacing()
    s.begin(S(0, 0, 0.5), lambda sample: next(answers))
    got = s.add(S(0, 0, 0.5), S(12, 0, 0.5), lambda sample: next(answers))
    assert [d.x for d in got] == [4.0, 8.0, 10.0, 12.0]


@pytest.mark.parametrize("begun_by", ["begin", "add"])
def test_infinite_spacing_at_the_start_places_no_dab_until_a_finite_one(begun_by):
    s = bg.DabSpacing()
    first = S(0, 0, 0.5)
    if begun_by == "begin":
        assert s.begin(first, constant(INF)) is first
        assert s.to_next == INF and s.last_dab is first
    assert s.add(first, S(10, 0, 0.5), constant(INF)) == []
    assert s.add(S(10, 0, 0.5), S(20, 0, 0.5), constant(INF)) == []
    assert s.to_next == INF and s.last_dab == first
    # The first finite spacing, asked at a segment's start, puts a gap in force.
    assert [d.x for d in s.add(S(20, 0, 0.5), S(21, 0, 0.5), constant(0.5))] == [20.5, 21.0]
    # From then on an infinite spacing is ignored and the gap in force stays.
    assert [d.x for d in s.add(S(21, 0, 0.5), S(22, 0, 0.5), constant(INF))] == [21.5, 22.0]
    assert s.to_next == 0.5


def test_huge_segment_is_bounded_and_the_stroke_goes_on():
    s = bg.DabSpacing()
    s.begin(S(0, 0, 0.5), constant(0.1))
    got = s.add(S(0, 0, 0.5), S(1e12, 0, 0.5), constant(0.1))
    assert 100000 < len(got) <= 262144
    assert s.to_next == 0.1
    after = s.add(S(1e12, 0, 0.5), S(1e12 + 1, 0, 0.5), constant(0.5))
    assert [d.x - 1e12 for d in after] == pytest.approx([0.1, 0.6], abs=1e-3)
    # A segment across the largest canvas at the smallest gap is walked in full.
    ref = REF.DabSpacing()
    for spacing in (s, ref):
        spacing.begin(S(0, 0, 0.5), constant(0.1))
    same(s.add(S(0, 0, 0.5), S(16384, 16384, 0.5), constant(0.1)),
         ref.add(S(0, 0, 0.5), S(16384, 16384, 0.5), constant(0.1)))


def test_overflowing_segment_is_ignored():
    s = bg.DabSpacing()
    assert s.add(S(-1.5e308, 0, 0.5), S(1.5e308, 0, 0.5), constant(4)) == []
    assert s.to_next is None
