"""Hostile input for every entry point of brush_fallback, each in a child
interpreter: a clear exception or the specified fallback, never a crash."""
import os
import sys

import textwrap

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # helpers beside this file
import hostile_child  # noqa: E402

B = "b = bf.CPUStrokeBuffer(32, 24)\n"
OK_DAB = "(10.0, 10.0, 4.0, 1.0, 1.0)"
WHITE = "(1.0, 1.0, 1.0, 1.0)"

SIZES = [("0", "ValueError"), ("-1", "ValueError"), ("16385", "ValueError"), ("2**63", "ValueError"),
         ("2**200", "ValueError"), ("1.5", "TypeError"), ("'3'", "TypeError"), ("None", "TypeError"),
         ("True", "TypeError"), ("NAN", "TypeError"), ("Raises()", "RuntimeError"),
         ("np.int8(3)", "ok"), ("np.array(3)", "ok"), ("np.float64(3)", "TypeError")]

CASES = [("width " + v, "bf.CPUStrokeBuffer(%s, 4)" % v, o) for v, o in SIZES] + \
        [("height " + v, "bf.CPUStrokeBuffer(4, %s)" % v, o) for v, o in SIZES] + [
    # records
    ("dabs None", B + "b.dabs(None, %s, 0.5)" % WHITE, "TypeError"),
    ("dabs number", B + "b.dabs(5, %s, 0.5)" % WHITE, "TypeError"),
    ("dabs text", B + "b.dabs('abcde', %s, 0.5)" % WHITE, "ValueError"),
    ("dabs raising iterable", B + "b.dabs(Raises(), %s, 0.5)" % WHITE, "RuntimeError"),
    ("dabs generator raising", B + "b.dabs((1 / 0 for _ in [1]), %s, 0.5)" % WHITE, "ZeroDivisionError"),
    ("record dict", B + "b.dabs([{1: 2}], %s, 0.5)" % WHITE, "ValueError"),
    ("record raising values", B + "b.dabs([(Raises(), 1, 1, 1, 1)], %s, 0.5)" % WHITE, "RuntimeError"),
    ("record huge int", B + "b.dabs([(10**400, 1, 1, 1, 1)], %s, 0.5)" % WHITE, "OverflowError"),
    ("record complex", B + "b.dabs([(1j, 1, 1, 1, 1)], %s, 0.5)" % WHITE, "TypeError"),
    ("record bool", B + "b.dabs([(True, 1, 1, 1, 1)], %s, 0.5)" % WHITE, "TypeError"),
    ("record endless", B + "import itertools; b.dabs([itertools.count()], %s, 0.5)" % WHITE, "ValueError"),
    ("record array 2d", B + "b.dabs(np.zeros((3, 5, 2)), %s, 0.5)" % WHITE, "TypeError"),
    ("records float32 array", B + "b.dabs(np.full((4, 5), 3, np.float32), %s, 0.5)" % WHITE, "ok"),
    ("record extreme values", B + "b.dabs([(1e308, -1e308, 1e308, 1e308, 1e308), (-1e308, 5, 1e-308, -1e308, "
     "-1e308), (5, 5, 1e308, 1e-320, 1e-320), (0.5, 0.5, -1e308, 1, 5e-324)], %s, 0.5); "
     "assert np.isfinite(b.pixels).all()" % WHITE, "ok"),
    ("record NaN radius huge centre", B + "b.dabs([(1e300, 1e300, NAN, 1, 1)], %s, 0.5)" % WHITE, "ok"),
    ("record inf radius", B + "b.dabs([(1, 1, INF, 1, 1)], %s, 0.5)" % WHITE, "OverflowError"),
    ("record -inf radius", B + "b.dabs([(1, 1, -INF, 1, 1)], %s, 0.5)" % WHITE, "ok"),
    # colour, hardness, falloff, build-up
    ("colour None", B + "b.dabs([%s], None, 0.5)" % OK_DAB, "TypeError"),
    ("colour short", B + "b.dabs([%s], (1, 1), 0.5)" % OK_DAB, "IndexError"),
    ("colour raising", B + "b.dabs([%s], Raises(), 0.5)" % OK_DAB, "RuntimeError"),
    ("colour text", B + "b.dabs([%s], 'rgba', 0.5)" % OK_DAB, "TypeError"),
    ("colour huge", B + "b.dabs([%s], (1e300, 0, 0, 1), 0.5)" % OK_DAB, "ValueError"),
    ("colour generator", B + "b.dabs([%s], (c for c in (1, 1, 1, 1)), 0.5)" % OK_DAB, "TypeError"),
    ("colour array", B + "b.dabs([%s], np.ones(4, np.float16), 0.5)" % OK_DAB, "ok"),
    ("colour dict", B + "b.dabs([%s], {0: 1, 1: 1, 2: 1, 3: 1}, 0.5)" % OK_DAB, "ok"),
    ("hardness None", B + "b.dabs([%s], %s, None)" % (OK_DAB, WHITE), "TypeError"),
    ("hardness inf", B + "b.dabs([%s], %s, INF)" % (OK_DAB, WHITE), "ValueError"),
    ("hardness huge negative", B + "b.dabs([%s], %s, -1e300); assert np.isfinite(b.pixels).all()"
     % (OK_DAB, WHITE), "ok"),
    ("falloff lone surrogate", B + "b.dabs([%s], %s, 0.5, '\\ud800')" % (OK_DAB, WHITE), "ok"),
    ("falloff raising", B + "b.dabs([%s], %s, 0.5, Raises())" % (OK_DAB, WHITE), "ok"),
    ("falloff bytes", B + "b.dabs([%s], %s, 0.5, b'SOFT')" % (OK_DAB, WHITE), "ok"),
    ("buildup raising", B + "b.dabs([%s], %s, 0.5, 'SMOOTH', Raises())" % (OK_DAB, WHITE), "RuntimeError"),
    ("dab missing argument", B + "b.dab(1, 2, 3, %s, 0.5)" % WHITE, "TypeError"),
    ("dab unknown keyword", B + "b.dab(1, 2, 3, %s, 0.5, 1, spin=2)" % WHITE, "TypeError"),
    ("dab recursion", """
        class Deep(bf.CPUStrokeBuffer):
            def dabs(self, *args): self.dab(1, 1, 1, (1, 1, 1, 1), 0.5, 1)
        Deep(4, 4).dab(1, 1, 1, (1, 1, 1, 1), 0.5, 1)
     """, "RecursionError"),
    # the pixel array changed behind the buffer's back
    ("pixels reshaped", B + "b.pixels.shape = (24 * 32, 4); b.dab(3, 3, 2, %s, 0.5, 1)" % WHITE, "ValueError"),
    ("pixels read-only", B + "b.pixels.flags.writeable = False; b.dab(3, 3, 2, %s, 0.5, 1)" % WHITE,
     "ValueError"),
    ("pixels not assignable", B + "b.pixels = np.zeros((24, 32, 4), np.float32)", "AttributeError"),
    ("size not assignable", B + "b.width = 64", "AttributeError"),
    # selection
    ("selection without weights", B + "b.selection = object(); b.dab(3, 3, 2, %s, 0.5, 1)" % WHITE,
     "AttributeError"),
    ("selection answering junk", B + textwrap.dedent("""
        import quillmere2.core.selection as qs
        qs.sample_cpu = lambda s, xs, ys: Raises()
        b.selection = 1; b.dab(3, 3, 2, (1, 1, 1, 1), 0.5, 1)
     """), "TypeError"),
    ("selection answering a strided view", B + textwrap.dedent("""
        import quillmere2.core.selection as qs
        qs.sample_cpu = lambda s, xs, ys: np.ones((xs.shape[1], xs.shape[0]) , np.float64).T[::1, ::1]
        b.selection = 1; b.dab(3, 3, 2, (1, 1, 1, 1), 0.5, 1); assert b.pixels.any()
     """), "ok"),
    ("selection module missing", B + textwrap.dedent("""
        sys.modules['quillmere2.core.selection'] = None
        b.selection = 1; b.dab(3, 3, 2, (1, 1, 1, 1), 0.5, 1)
     """), "ModuleNotFoundError"),
    ("selection freeing and clearing", B + textwrap.dedent("""
        import quillmere2.core.selection as qs
        def sample(s, xs, ys):
            b.free()
            return np.ones(xs.shape, np.float32)
        qs.sample_cpu = sample
        b.selection = 1; b.dabs([(3, 3, 2, 1, 1), (9, 9, 2, 1, 1)], (1, 1, 1, 1), 0.5)
        assert b.pixels is None
     """), "ok"),
    # merge
    ("merge text", B + "b.merge('pixels', 1.0, False)", "TypeError"),
    ("merge int base", B + "b.merge(np.zeros((24, 32, 4), np.int32), 1.0, False)", "ValueError"),
    ("merge complex base", B + "b.merge(np.zeros((24, 32, 4), complex), 1.0, False)", "ValueError"),
    ("merge object base", B + "b.merge(np.zeros((24, 32, 4), object), 1.0, False)", "ValueError"),
    ("merge 0-d base", B + "b.merge(np.float32(1), 1.0, False)", "ValueError"),
    ("merge empty base", B + "b.merge(np.zeros((0, 32, 4), np.float32), 1.0, False)", "ValueError"),
    ("merge transposed base", B + "b.merge(np.zeros((32, 24, 4), np.float32).transpose(1, 0, 2), 1.0, False)",
     "ok"),
    ("merge zero strides", B + "b.merge(np.broadcast_to(np.float32([1, 0, 0, 1]), (24, 32, 4)), 1.0, False)",
     "ok"),
    ("merge opacity raising", B + "b.merge(np.zeros((24, 32, 4), np.float32), Raises(), False)", "RuntimeError"),
    ("merge erase raising", B + "b.merge(np.zeros((24, 32, 4), np.float32), 1.0, Raises())", "RuntimeError"),
    ("merge non-finite base", B + textwrap.dedent("""
        b.dab(10, 10, 6, (1, 1, 1, 1), 0.5, 1)
        base = np.full((24, 32, 4), NAN, np.float32); base[::2] = INF; base[1::4] = -INF
        for erase in (False, True):
            for mask in (False, True):
                b.merge(base, 1.0, erase, mask)
     """), "ok"),
    ("merge huge stroke values", B + textwrap.dedent("""
        b.pixels[...] = 3e38
        out = b.merge(np.full((24, 32, 4), 3e38, np.float32), 1.0, False)
        b.pixels[...] = 1e-45
        out = b.merge(np.full((24, 32, 4), -3e38, np.float32), 1.0, False)
     """), "ok"),
    ("merge from two threads", B + textwrap.dedent("""
        b.dab(10, 10, 6, (1, 1, 1, 1), 0.5, 1)
        big = bf.CPUStrokeBuffer(1024, 1024); base = np.zeros((1024, 1024, 4), np.float32)
        big.dab(500, 500, 400, (1, 1, 1, 1), 0.5, 1)
        errors = []
        def work():
            for _ in range(20):
                try:
                    big.merge(base, 1.0, False); big.dab(300, 300, 50, (1, 0, 0, 1), 0.5, 1); big.clear()
                except RuntimeError as e:
                    errors.append(str(e))
        threads = [threading.Thread(target=work) for _ in range(4)]
        [t.start() for t in threads]; [t.join() for t in threads]
        assert all('in use' in e for e in errors)
     """), "ok"),
]


@pytest.mark.parametrize("name,snippet,outcome", CASES, ids=[c[0] for c in CASES])
def test_hostile(name, snippet, outcome):
    hostile_child.check(snippet, outcome)
