"""Hostile input for every entry point of the GPU stroke buffer, each case in a
child interpreter (the stand-in GPU runs there too): a clear exception or the
specified fallback, never a crash; after a refused call the buffer still
holds what it held, its two offscreens agree and the GPU state is as before."""
import pytest

from hostile.harness import RAISES_SOURCE, assert_snippet

PRELUDE = '''
import gc, math, sys, threading
import numpy as np
import gpu
from quillmere2.gpu import stroke, offscreen
StrokeBuffer = stroke.StrokeBuffer
NAN, INF = float("nan"), float("inf")
WHITE = (1.0, 1.0, 1.0, 1.0)

''' + RAISES_SOURCE + '''

def read(b):
    front = offscreen.read_offscreen(b.front, b.width, b.height).copy()
    assert (offscreen.read_offscreen(b.back, b.width, b.height) == front).all(), "front and back differ"
    assert np.isfinite(front).all(), "non-finite pixels"
    return front

def state():
    return (gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
            gpu.state.active_framebuffer_get())

b = StrokeBuffer(32, 24)
b.dab(10.0, 10.0, 6.0, WHITE, 0.5, 0.7)
gpu.state.blend_set("ALPHA")
gpu.state.depth_test_set("LESS")
BEFORE, STATE = read(b), state()

def usable(off):
    try:
        return off is not None and off.width > 0
    except ReferenceError:
        return False

def unchanged():
    assert state() == STATE, "GPU state changed"
    if usable(b.front) and usable(b.back):
        assert (read(b) == BEFORE).all(), "the stroke changed"
'''

OK_DAB = "(10.0, 10.0, 4.0, 1.0, 1.0)"

SIZES = [("0", "ValueError"), ("-1", "ValueError"), ("16385", "ValueError"), ("2**63", "ValueError"),
         ("2**200", "ValueError"), ("1.5", "TypeError"), ("'3'", "TypeError"), ("None", "TypeError"),
         ("True", "TypeError"), ("NAN", "TypeError"), ("Raises()", "RuntimeError"),
         ("np.int8(3)", "ok"), ("np.array(3)", "ok"), ("np.float64(3)", "TypeError")]

CASES = [("width " + v, "StrokeBuffer(%s, 4).free()" % v, o) for v, o in SIZES] + \
        [("height " + v, "StrokeBuffer(4, %s).free()" % v, o) for v, o in SIZES] + [
    ("long thin buffer", "t = StrokeBuffer(16384, 1); t.dab(16383.5, 0.5, 3, WHITE, 0.5, 1); t.free()", "ok"),
    ("positional and keyword sizes", "StrokeBuffer(height=2, width=3).free()", "ok"),
    ("missing size", "StrokeBuffer(3)", "TypeError"),
    # records
    ("dabs None", "b.dabs(None, WHITE, 0.5)", "TypeError"),
    ("dabs number", "b.dabs(5, WHITE, 0.5)", "TypeError"),
    ("dabs text", "b.dabs('abcde', WHITE, 0.5)", "ValueError"),
    ("dabs raising iterable", "b.dabs(Raises(), WHITE, 0.5)", "RuntimeError"),
    ("dabs generator raising", "b.dabs((1 / 0 for _ in [1]), WHITE, 0.5)", "ZeroDivisionError"),
    ("dabs raising after good records", "b.dabs([%s] * 80 + [Raises()], WHITE, 0.5)" % OK_DAB, "RuntimeError"),
    ("record dict", "b.dabs([{1: 2}], WHITE, 0.5)", "ValueError"),
    ("record raising values", "b.dabs([(Raises(), 1, 1, 1, 1)], WHITE, 0.5)", "RuntimeError"),
    ("record raising sixth value", "b.dabs([(i for i in (1, 1, 1, 1, 1, Raises()))], WHITE, 0.5)", "ok"),
    ("record huge int", "b.dabs([(10**400, 1, 1, 1, 1)], WHITE, 0.5)", "OverflowError"),
    ("record complex", "b.dabs([(1j, 1, 1, 1, 1)], WHITE, 0.5)", "TypeError"),
    ("record bool", "b.dabs([(True, 1, 1, 1, 1)], WHITE, 0.5)", "TypeError"),
    ("record text numbers", "b.dabs([('1', '1', '1', '1', '1')], WHITE, 0.5)", "TypeError"),
    ("record endless", "import itertools; b.dabs([itertools.count(3)], WHITE, 0.5)", "ok"),
    ("record array 2d", "b.dabs(np.zeros((3, 5, 2)), WHITE, 0.5)", "TypeError"),
    ("records float32 array", "b.dabs(np.full((4, 5), 3, np.float32), WHITE, 0.5)", "ok"),
    ("records float16 array", "b.dabs(np.full((70, 6), 3, np.float16), WHITE, 0.5)", "ok"),
    ("record centre beyond single precision", "b.dabs([(1e39, 5, 1, 1, 1)], WHITE, 0.5)", "ValueError"),
    ("record centre 1e308", "b.dabs([(5, -1e308, 1, 1, 1)], WHITE, 0.5)", "ValueError"),
    ("record inf radius", "b.dabs([(1, 1, INF, 1, 1)], WHITE, 0.5)", "ValueError"),
    ("record radius 1e308", "b.dabs([(1, 1, 1e308, 1, 1)], WHITE, 0.5)", "ValueError"),
    ("record extreme values", """
        b.dabs([(3e38, -3e38, 3.4e38, 1e308, 1e308), (-3e38, 5, 1e-308, -1e308, -1e308),
                (5, 5, 3e38, 1e-320, 1e-320), (0.5, 0.5, -1e308, 1, 5e-324), (16, 12, 3e38, 1, 1e308),
                (1e-45, -1e-45, NAN, 1, 1), (5, 5, -INF, 1, 1)], WHITE, 0.5)
        assert np.isfinite(read(b)).all()
     """, "ok"),
    ("records of nothing to draw", "b.dabs([(5, 5, 2, NAN, 1), (5, 5, 2, 1, -INF)] * 100, WHITE, 0.5); unchanged()",
     "ok"),
    ("many records", "b.dabs([(i % 40 - 4.0, i % 30 - 3.0, i % 7, 0.3, 1) for i in range(1000)], WHITE, 0.5)", "ok"),
    # colour, hardness, falloff, build-up
    ("colour None", "b.dabs([%s], None, 0.5)" % OK_DAB, "TypeError"),
    ("colour short", "b.dabs([%s], (1, 1), 0.5)" % OK_DAB, "IndexError"),
    ("colour raising", "b.dabs([%s], Raises(), 0.5)" % OK_DAB, "RuntimeError"),
    ("colour text", "b.dabs([%s], 'rgba', 0.5)" % OK_DAB, "TypeError"),
    ("colour huge", "b.dabs([%s], (1e300, 0, 0, 1), 0.5)" % OK_DAB, "ValueError"),
    ("colour generator", "b.dabs([%s], (c for c in (1, 1, 1, 1)), 0.5)" % OK_DAB, "TypeError"),
    ("colour array", "b.dabs([%s], np.ones(4, np.float16), 0.5)" % OK_DAB, "ok"),
    ("colour long", "b.dabs([%s], (1, 1, 1, 1, 1, 1), 0.5)" % OK_DAB, "ok"),
    ("colour dict", "b.dabs([%s], {0: 1, 1: 1, 2: 1, 3: 1}, 0.5)" % OK_DAB, "ok"),
    ("hardness None", "b.dabs([%s], WHITE, None)" % OK_DAB, "TypeError"),
    ("hardness inf", "b.dabs([%s], WHITE, INF)" % OK_DAB, "ValueError"),
    ("hardness raising", "b.dabs([%s], WHITE, Raises())" % OK_DAB, "RuntimeError"),
    ("hardness huge", "b.dabs([%s], WHITE, -1e300); b.dabs([%s], WHITE, 1e300); read(b)" % (OK_DAB, OK_DAB),
     "ok"),
    ("falloff lone surrogate", "b.dabs([%s], WHITE, 0.5, '\\ud800')" % OK_DAB, "ok"),
    ("falloff raising", "b.dabs([%s], WHITE, 0.5, Raises())" % OK_DAB, "ok"),
    ("falloff unhashable", "b.dabs([%s], WHITE, 0.5, ['SOFT'])" % OK_DAB, "ok"),
    ("falloff bytes", "b.dabs([%s], WHITE, 0.5, b'SOFT')" % OK_DAB, "ok"),
    ("buildup raising", "b.dabs([%s], WHITE, 0.5, 'SMOOTH', Raises())" % OK_DAB, "RuntimeError"),
    ("dab missing argument", "b.dab(1, 2, 3, WHITE, 0.5)", "TypeError"),
    ("dab unknown keyword", "b.dab(1, 2, 3, WHITE, 0.5, 1, spin=2)", "TypeError"),
    ("dab recursion", """
        class Deep(StrokeBuffer):
            def dabs(self, *args): self.dab(1, 1, 1, (1, 1, 1, 1), 0.5, 1)
        Deep(4, 4).dab(1, 1, 1, (1, 1, 1, 1), 0.5, 1)
     """, "RecursionError"),
    ("records calling back in", """
        class Again:
            def __init__(self, depth): self.depth = depth
            def __float__(self):
                if self.depth < 3:
                    b.dabs([(Again(self.depth + 1), 5, 2, 0.0, 1)], WHITE, 0.5)
                return 5.0
        b.dabs([(Again(0), 5, 2, 0.0, 1)], WHITE, 0.5)
        read(b)
     """, "ok"),
    ("record freeing the buffer", """
        class Frees:
            def __float__(self):
                b.free()
                return 5.0
        b.dabs([(Frees(), 5, 2, 1, 1)], WHITE, 0.5)
     """, "RuntimeError"),
    # selection
    ("selection raising", "b.selection = Raises(); b.dabs([%s], WHITE, 0.5)" % OK_DAB, "RuntimeError"),
    ("selection number", "b.selection = 3; b.dabs([%s], WHITE, 0.5)" % OK_DAB, "TypeError"),
    ("selection text", "b.selection = 'abc'; b.dabs([%s], WHITE, 0.5)" % OK_DAB, "ValueError"),
    ("selection rows raising", "b.selection = (b.texture, Raises(), (0, 1, 0)); b.dabs([%s], WHITE, 0.5)" % OK_DAB,
     "RuntimeError"),
    ("selection rows huge", "b.selection = (b.texture, (1e39, 0, 0), (0, 1, 0)); b.dabs([%s], WHITE, 0.5)" % OK_DAB,
     "ValueError"),
    ("selection texture None", "b.selection = (None, (1, 0, 0), (0, 1, 0)); b.dabs([%s], WHITE, 0.5)" % OK_DAB,
     "TypeError"),
    ("selection texture raising", "b.selection = (Raises(), (1, 0, 0), (0, 1, 0)); b.dabs([%s], WHITE, 0.5)"
     % OK_DAB, "TypeError"),
    ("selection texture freed", """
        t = gpu.types.GPUTexture((2, 2), format="R16F"); t.free()
        b.selection = (t, (1, 0, 0), (0, 1, 0)); b.dabs([%s], WHITE, 0.5)
     """ % OK_DAB, "ReferenceError"),
    ("selection texture is a front offscreen's", """
        b.selection = (b.texture, (1 / 32, 0, 0), (0, 1 / 24, 0)); b.dabs([%s], WHITE, 0.5); read(b)
     """ % OK_DAB, "ok"),
    ("selection row freeing the buffer", """
        class Frees:
            def __float__(self):
                b.free()
                return 0.0
        b.selection = (b.texture, (Frees(), 0, 0), (0, 1, 0)); b.dabs([%s], WHITE, 0.5)
     """ % OK_DAB, "RuntimeError"),
    ("selection replaced while it is read", """
        class Replaces:
            def __float__(self):
                b.selection = None
                gc.collect()
                return 0.0
        b.selection = [b.texture, [Replaces(), 0, 0], (0, 1, 0)]; b.dabs([%s], WHITE, 0.5); read(b)
     """ % OK_DAB, "ok"),
    # the buffer's own objects changed behind its back
    ("stamp block reshaped", "b.data.shape = (8, 64); b.dabs([%s], WHITE, 0.5)" % OK_DAB, "ValueError"),
    ("stamp block shrunk", "b.data.resize((4, 8), refcheck=False); b.dabs([%s], WHITE, 0.5)" % OK_DAB,
     "ValueError"),
    ("stamp block read-only", "b.data.flags.writeable = False; b.dabs([%s], WHITE, 0.5)" % OK_DAB, "ValueError"),
    ("offscreen freed behind the buffer", "b.front.free(); b.dabs([%s], WHITE, 0.5)" % OK_DAB, "ReferenceError"),
    ("uniform buffer freed behind the buffer", "b.ubo.free(); b.dabs([%s], WHITE, 0.5)" % OK_DAB, "ReferenceError"),
    ("attributes not assignable", "b.front = None", "AttributeError"),
    ("size not assignable", "b.width = 64", "AttributeError"),
    ("stamp block not assignable", "b.data = np.zeros((64, 8), np.float32)", "AttributeError"),
    ("outside attributes assignable", "b.selection_count = Raises(); b._selection_signature = Raises()", "ok"),
    # lifecycle
    ("second initialisation", """
        b.__init__(8, 8)  # changes nothing
        assert (b.width, b.height) == (32, 24)
        unchanged(); b.dab(4, 4, 2, WHITE, 0.5, 1); b.free(); b.free()
     """, "ok"),
    ("never initialised", "StrokeBuffer.__new__(StrokeBuffer).dabs([%s], WHITE, 0.5)" % OK_DAB, "TypeError"),
    ("never initialised attribute", "StrokeBuffer.__new__(StrokeBuffer).front", "TypeError"),
    ("never initialised free", "StrokeBuffer.__new__(StrokeBuffer).free()", "TypeError"),
    ("never initialised selection", "StrokeBuffer.__new__(StrokeBuffer).selection = None", "TypeError"),
    ("method on another object", "StrokeBuffer.clear(object())", "TypeError"),
    ("subclass not initialised", """
        class Lazy(StrokeBuffer):
            def __init__(self): pass
        Lazy().free()
     """, "TypeError"),
    ("copied", "import copy; copy.copy(b)", "TypeError"),
    ("from another thread", """
        errors = []
        worker = threading.Thread(target=lambda: errors.append(pytest_raises(b)))
        def pytest_raises(b):
            try:
                b.dabs([%s], WHITE, 0.5)
            except RuntimeError:
                return "RuntimeError"
            return "ok"
        worker.start(); worker.join()
        assert errors == ["RuntimeError"], errors
        read(b)
     """ % OK_DAB, "ok"),
    ("no GPU context", """
        gpu.testing.fail_context(True)
        try:
            b.dabs([%s], WHITE, 0.5)
        finally:
            gpu.testing.fail_context(False)
     """ % OK_DAB, "RuntimeError"),
    ("dropped without free", "c = StrokeBuffer(8, 8); c.dab(4, 4, 2, WHITE, 0.5, 1); del c; gc.collect()", "ok"),
]


@pytest.mark.parametrize("name,snippet,outcome", CASES, ids=[c[0] for c in CASES])
def test_hostile(name, snippet, outcome):
    assert_snippet(PRELUDE, snippet, outcome, on_error="unchanged()")
