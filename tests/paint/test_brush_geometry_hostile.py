"""Hostile input for every entry point of brush_geometry, each in a child
interpreter: a clear exception or the specified fallback, never a crash."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # helpers beside this file
import hostile_child  # noqa: E402

CASES = [
    # samples and sample operations
    ("sample with text field", "bg._between(S('a', 0, 0), S(1, 1, 1), 0.5)", "TypeError"),
    ("sample with None field", "bg._distance(S(None, 0, 0), S(1, 1, 1))", "TypeError"),
    ("sample with huge int", "bg._distance(S(10**400, 0, 0), S(1, 1, 1))", "OverflowError"),
    ("sample with complex", "bg._between(S(1j, 0, 0), S(1, 1, 1), 0.5)", "TypeError"),
    ("field raising", "bg._distance(Fields(Raises(), 0, 0), S(1, 1, 1))", "RuntimeError"),
    ("object raising on attributes", "bg._line(Raises(), S(1, 1, 1))", "RuntimeError"),
    ("plain tuple is no sample", "bg._distance((0, 0, 0), (1, 1, 1))", "AttributeError"),
    # samples of the module's own type around a tuple of fewer than three items
    *[(f"short sample {items!r}: {call}", f"short = tuple.__new__(S, {items!r}); {call}", "TypeError")
      for items in ((), (1.0,))
      for call in ("bg._distance(short, S(1, 1, 1))", "bg._distance(S(1, 1, 1), short)",
                   "bg._between(S(1, 1, 1), short, 0.5)", "bg._line(short, S(1, 1, 1))",
                   "bg._line(S(1, 1, 1), short)",
                   "p = bg.StrokePath(); p.begin(S(0, 0, 1)); p.add(short)",
                   "bg.StrokePath().begin(short)",
                   "d = bg.DabSpacing(); d.begin(S(0, 0, 1), lambda s: 1.0); d.add(S(0, 0, 1), short, lambda s: 1.0)",
                   "bg.DabSpacing().begin(short, lambda s: 1.0)",
                   "d = bg.DabSpacing(); d.begin(S(0, 0, 1), lambda s: 1.0); d.finish(short, lambda s: 1.0)")],
    *[(f"sample without pressure: {call}", f"short = tuple.__new__(S, (1.0, 1.0)); {call}", "TypeError")
      for call in ("bg._line(short, S(1, 1, 1))", "bg._between(short, S(1, 1, 1), 0.5)",
                   "bg.DabSpacing().begin(short, lambda s: 1.0)")],
    ("t not a number", "bg._between(S(0, 0, 0), S(1, 1, 1), '0.5')", "TypeError"),
    ("t NaN", "result = bg._between(S(0, 0, 0), S(1, 1, 1), NAN)", "ok"),
    ("bool fields as numbers", "assert bg._distance(S(True, 0, 0), S(False, 0, 0)) == 1.0", "ok"),
    ("object fields", "assert bg._distance(Fields(0, 0, 0), Fields(3, 4, 0)) == 5.0", "ok"),
    ("constrain: None", "bg.constrain_direction(None, (1, 2))", "TypeError"),
    ("constrain: short", "bg.constrain_direction((0,), (1, 2))", "IndexError"),
    ("constrain: text", "bg.constrain_direction('ab', 'cd')", "TypeError"),
    ("constrain: infinite", "bg.constrain_direction((0, 0), (INF, INF))", "ok"),
    ("constrain: infinite offset", "bg.constrain_direction((INF, 0), (INF, 1))", "ValueError"),
    ("constrain: raising", "bg.constrain_direction(Raises(), (1, 2))", "RuntimeError"),
    ("constrain: dict", "bg.constrain_direction({0: 0, 1: 0}, {0: 3, 1: 1})", "ok"),
    ("constrain: huge", "assert all(map(math.isfinite, bg.constrain_direction((0, 0), (1e308, 1e308))))",
     "ok"),
    # pressure
    ("response text", "bg.PressureTracker('x')", "ValueError"),
    ("response None", "bg.PressureTracker(None)", "TypeError"),
    ("response huge int", "bg.PressureTracker(10**400)", "OverflowError"),
    ("response raising", "bg.PressureTracker(Raises())", "RuntimeError"),
    ("reading raising RuntimeError", "bg.PressureTracker().read(Raises(), True)", "RuntimeError"),
    ("reading lone surrogate", "assert bg.PressureTracker().read('\\ud800', True) == (0.05, False)", "ok"),
    ("reading huge int", "bg.PressureTracker().read(10**400, True)", "OverflowError"),
    ("is_tablet raising", "bg.PressureTracker().read(0.5, Raises())", "RuntimeError"),
    ("reading memoryview", "assert bg.PressureTracker().read(memoryview(b'0.5'), True) == (0.5, True)",
     "ok"),
    # path filter
    ("path smoothing text", "bg.StrokePath(smoothing='soft')", "ValueError"),
    ("path radius list", "bg.StrokePath(filter_radius=[1, 2])", "TypeError"),
    ("path radius array", "bg.StrokePath(filter_radius=np.array([1.0, 2.0]))", "TypeError"),
    ("path radius huge int", "bg.StrokePath(filter_radius=10**400)", "OverflowError"),
    ("path radius raising", "bg.StrokePath(filter_radius=Raises())", "TypeError"),
    ("path stabiliser raising", "bg.StrokePath(stabilize_radius=Raises())", "RuntimeError"),
    ("path huge lag", """
        p = bg.StrokePath(smoothing=1.0, filter_radius=1e308)
        p.begin(S(0, 0, 1)); segs = p.add(S(1e6, 0, 1)) + p.finish()
        assert all(math.isfinite(v) for seg in segs for s in seg for v in s)
     """, "ok"),
    ("path tiny lag", """
        p = bg.StrokePath(smoothing=1.0, filter_radius=2e-5)
        p.begin(S(0, 0, 1)); segs = p.add(S(1e7, 0, 1))
        assert len(segs) <= 65536 and all(math.isfinite(v) for seg in segs for s in seg for v in s)
     """, "ok"),
    ("path begin None", "bg.StrokePath().begin(None)", "AttributeError"),
    ("path add raising", "p = bg.StrokePath(); p.begin(S(0, 0, 1)); p.add(Raises())", "RuntimeError"),
    ("path add NaN everywhere", """
        p = bg.StrokePath(stabilize_radius=2.0)
        for s in (S(NAN, NAN, NAN), S(0, 0, 1), S(INF, 0, 1), S(5, 5, NAN), S(9, 9, 1)):
            p.add(s)
        assert all(map(math.isfinite, p.raw)) and all(map(math.isfinite, p.current))
     """, "ok"),
    ("path replaced sample type", """
        p = bg.StrokePath(smoothing=0.5)
        p.begin(S(0, 0, 1))
        bg.StrokeSample = None
        try:
            p.add(S(5, 0, 1))
        finally:
            bg.StrokeSample = S
     """, "TypeError"),
    ("path sample type removed", """
        p = bg.StrokePath(smoothing=0.5)
        p.begin(S(0, 0, 1))
        del bg.StrokeSample
        try:
            p.add(S(5, 0, 1))
        finally:
            bg.StrokeSample = S
     """, "NameError"),
    ("path sample type returning junk", """
        p = bg.StrokePath(smoothing=0.5)
        p.begin(S(0, 0, 1))
        bg.StrokeSample = lambda x, y, p: object()
        try:
            p.add(S(5, 0, 1))
        finally:
            bg.StrokeSample = S
     """, "AttributeError"),
    ("path recursion through a field", """
        class Evil:
            y = 0.0; pressure = 0.0
            @property
            def x(self): return path.add(Evil())
        path = bg.StrokePath()
        path.add(Evil())
     """, "RecursionError"),
    # dab spacing
    ("spacing raising", "bg.DabSpacing().begin(S(0, 0, 0), lambda s: 1 / 0)", "ZeroDivisionError"),
    ("spacing text", "bg.DabSpacing().begin(S(0, 0, 0), lambda s: 'wide')", "ValueError"),
    ("spacing None", "bg.DabSpacing().begin(S(0, 0, 0), lambda s: None)", "TypeError"),
    ("spacing huge int", "bg.DabSpacing().begin(S(0, 0, 0), lambda s: 10**400)", "OverflowError"),
    ("spacing not callable", "bg.DabSpacing().begin(S(0, 0, 0), 4.0)", "TypeError"),
    ("spacing returning raising", "bg.DabSpacing().begin(S(0, 0, 0), lambda s: Raises())", "RuntimeError"),
    ("spacing NaN and inf", """
        d = bg.DabSpacing(); d.begin(S(0, 0, 0), lambda s: NAN)
        import itertools
        vals = itertools.cycle([INF, -INF, NAN])
        dabs = d.add(S(0, 0, 0), S(50, 0, 0), lambda s: next(vals))
        assert dabs and all(math.isfinite(s.x) for s in dabs) and math.isfinite(d.to_next)
     """, "ok"),
    ("spacing huge segment", """
        d = bg.DabSpacing(); d.begin(S(0, 0, 0), lambda s: 0.1)
        assert len(d.add(S(0, 0, 0), S(1e300, 0, 0), lambda s: 0.1)) <= 262144
     """, "ok"),
    ("spacing recursion", """
        d = bg.DabSpacing()
        def spacing(s): return len(d.add(S(0, 0, 0), S(10, 0, 0), spacing)) + 1.0
        d.add(S(0, 0, 0), S(10, 0, 0), spacing)
     """, "RecursionError"),
    ("spacing re-entered once", """
        d = bg.DabSpacing(); d.begin(S(0, 0, 0), lambda s: 1.0)
        depth = []
        def spacing(s):
            if not depth:
                depth.append(1); d.add(S(0, 0, 0), S(3, 0, 0), spacing); d.begin(S(7, 7, 1), spacing)
            return 2.0
        d.add(S(0, 0, 0), S(10, 0, 0), spacing)
        assert d.to_next > 0
     """, "ok"),
    ("uninitialised path", "bg.StrokePath.__new__(bg.StrokePath).add(S(0, 0, 1))", "TypeError"),
    ("uninitialised spacing", "bg.DabSpacing.__new__(bg.DabSpacing).add(S(0, 0, 1), S(1, 1, 1), abs)",
     "TypeError"),
    ("add on another object", "bg.DabSpacing.add(bg.StrokePath(), S(0, 0, 1), S(1, 1, 1), abs)", "TypeError"),
    ("add with bad keywords", "bg.DabSpacing().add(S(0, 0, 1), b=S(1, 1, 1), c=abs)", "TypeError"),
    ("add with repeated argument", "bg.DabSpacing().add(S(0, 0, 1), S(1, 1, 1), abs, a=1)", "TypeError"),
    ("add with too many", "bg.StrokePath().add(S(0, 0, 1), S(1, 1, 1))", "TypeError"),
    ("add on a subclass", """
        class P(bg.StrokePath):
            pass
        p = P(smoothing=0.0); p.begin(S(0, 0, 1)); assert p.add(sample=S(3, 4, 1)) == [((0, 0, 1), (3, 4, 1))]
     """, "ok"),
    ("spacing finish raising sample", "d = bg.DabSpacing(); d.begin(S(0, 0, 0), lambda s: 1); "
     "d.finish(Raises(), lambda s: 1)", "RuntimeError"),
]


@pytest.mark.parametrize("name,snippet,outcome", CASES, ids=[c[0] for c in CASES])
def test_hostile(name, snippet, outcome):
    hostile_child.check(snippet, outcome)
