"""The CPU kernels that split their rows over the worker pool give the same
bits whatever the number of threads, and stay correct when two Python
threads call them at once.

Each case is run in a child interpreter (the pool reads QM_THREADS once, at
its first use): once on one thread, once on seven, and the digests of what
the kernel returned are compared. Inputs are large enough to be split into
many ranges."""
import pytest

from hostile.harness import in_child

# Each case: statements that make `run`, a function of no arguments whose
# answer is a list of arrays; every call makes its own stroke buffers (a
# buffer serves one call at a time) and gives the same answer.
CASES = {
    "capture_pixels, own buffer": """
        from quillmere2.core import output_grab as og
        rng = np.random.default_rng(1)
        p = rng.uniform(0, 2, (613, 1031, 4)).astype(np.float32)
        p[..., 3] = rng.uniform(0, 1, (613, 1031))
        p[::7, :, 3] = 0
        p[..., :3] *= p[..., 3:]
        image = bpy.testing.viewer_image(p)
        def run():
            return [og.capture_pixels(image)]
    """,
    "capture_pixels, strided copy": """
        from quillmere2.core import output_grab as og
        import quillmere2.core.utils as utils
        rng = np.random.default_rng(2)
        p = rng.uniform(0, 2, (613, 1031, 4)).astype(np.float32)
        p[::5, :, 3] = 0
        image = bpy.testing.viewer_image(p)
        kept = np.repeat(p, 2, axis=1)
        utils.image_to_np = lambda image: kept[:, ::2]   # a view the caller keeps: copied, not changed
        def run():
            return [og.capture_pixels(image), kept]
    """,
    "decode_pass and decode_preview": """
        from quillmere2 import psd
        from quillmere2.core import pass_binding as pb
        rng = np.random.default_rng(3)
        w, h = 1001, 707
        p = rng.uniform(0, 2, (h, w, 4)).astype(np.float32)
        p[::9, :, 3] = 0
        raw = p.tobytes()
        class Reader:
            def exr_pass(self, path, part, channels, part_index):
                return w, h, raw
        psd.native = Reader
        spec = {"part": "", "channels": ["V.Combined.%s" % c for c in "RGBA"], "pass": "Combined",
                "display_size": [1040, 730], "origin": [21, 13], "display_origin": [0, 0], "part_index": 0}
        def run():
            return [pb.decode_pass("x.exr", spec), pb.decode_preview("x.exr", spec, 300)]
    """,
    "CPUStrokeBuffer.merge": """
        from quillmere2.paint.brush_fallback import CPUStrokeBuffer
        rng = np.random.default_rng(4)
        a = rng.uniform(0, 1, (900, 1100)).astype(np.float32)
        a[a < 0.3] = 0
        base = rng.uniform(0, 1, (900, 1100, 4)).astype(np.float32)
        wide = base.astype(np.float64)
        def run():
            buf = CPUStrokeBuffer(1100, 900)     # one call at a time on a buffer
            buf.pixels[..., 3] = a
            buf.pixels[..., :3] = np.float32([0.3, 0.6, 0.9]) * a[..., None]
            return [buf.merge(base, 0.8, False), buf.merge(base, 0.8, True), buf.merge(base, 0.8, False, True),
                    buf.merge(wide, 0.8, False), buf.merge(base[:, ::-1], 0.8, False)]
    """,
    "CPUStrokeBuffer.dabs": """
        from quillmere2.paint.brush_fallback import CPUStrokeBuffer
        rng = np.random.default_rng(5)
        dabs = [(float(x), float(y), float(r), float(f), 1.0) for (x, y), r, f in
                zip(rng.uniform(-40, 1040, (300, 2)), rng.uniform(1, 90, 300), rng.uniform(0.2, 1, 300))]
        def run():
            out = []
            for falloff, hardness, buildup in (("SMOOTH", 0.0, False), ("CONSTANT", 1.0, True), ("SOFT", 0.4, False)):
                buf = CPUStrokeBuffer(1000, 1000)
                buf.dabs(dabs, (0.3, 0.55, 0.8, 0.9), hardness, falloff, buildup)
                out.append(buf.pixels.copy())
            return out
    """,
    "CPUStrokeBuffer.dabs, selection": """
        from quillmere2.core.selection import Selection
        from quillmere2.paint.brush_fallback import CPUStrokeBuffer
        weights = np.random.default_rng(6).uniform(0, 1, (700, 700)).astype(np.float32)
        dabs = [(350.0, 340.0, 300.0, 0.8, 1.0), (200.5, 420.25, 150.0, 1.0, 0.7)]
        def run():
            buf = CPUStrokeBuffer(700, 700)
            buf.selection = Selection(weights)
            buf.dabs(dabs, (0.3, 0.55, 0.8, 0.9), 0.0, "SMOOTH", False)
            return [buf.pixels.copy()]
    """,
    "feed_semantics previews and opaque copies": """
        import types
        from quillmere2.core import feed_semantics as fs
        rng = np.random.default_rng(8)
        p = rng.uniform(-1.5, 1.5, (517, 733, 4)).astype(np.float32)
        p[..., 0] = rng.gamma(2.0, 40.0, (517, 733))
        p[::7, ::5, 0] = 1e10
        p[::11, ::3, 0] = np.nan
        wide = np.repeat(p, 2, axis=1)[:, ::2].astype(np.float64)
        five = np.concatenate([p, p[..., :1]], axis=2)
        packed = types.SimpleNamespace(source_alpha_is_data=True)
        def run():
            return [fs.preview_pixels(source, mode) for source in (p, wide, five) for mode in ("RAW", "NORMAL", "DEPTH")] + [
                fs.coverage_resource(packed, source) for source in (p, wide, five, p.astype(np.float16))]
    """,
    "connected_only": """
        import sys, types
        from scipy import ndimage
        from quillmere2.core import connected
        # Surfaces on the CPU: the stand-in GPU serves one thread only.
        mf = types.ModuleType("quillmere2.gpu.marquee_field")
        mf.Surface = lambda width, height, pixels: types.SimpleNamespace(read=lambda: pixels)
        sys.modules[mf.__name__] = mf
        rng = np.random.default_rng(7)
        noise = ndimage.gaussian_filter(rng.standard_normal((1200, 1300)).astype(np.float32), 2.0)
        values = np.clip(0.5 + (noise / noise.std() - 0.35) * 0.5, 0, 1).astype(np.float16).astype(np.float32)
        samples = [(None, (u, v), 1) for u, v in rng.uniform(0, 1, (200, 2))]
        stripes = np.zeros((1200, 1300), np.float32)
        stripes[:, ::2] = 1
        stripes[::3, :] = 1
        def run():
            return [connected.connected_only(mf.Surface(1300, 1200, values), samples).read(),
                    connected.connected_only(mf.Surface(1300, 1200, stripes), samples[:3]).read()]
    """,
}

HEADER = """
import hashlib, threading
import numpy as np
"""


def case_code(name):
    import textwrap
    return HEADER + textwrap.dedent(CASES[name])


@pytest.mark.parametrize("name", sorted(CASES))
def test_same_bits_on_one_thread_and_on_seven(name):
    digests = {}
    for threads in ("1", "7"):
        code = "os.environ['QM_THREADS'] = %r\n" % threads + case_code(name) + """
for array in run():
    array = np.ascontiguousarray(array)
    print(array.dtype, array.shape, hashlib.sha256(array.tobytes()).hexdigest())
"""
        digests[threads] = in_child(code, timeout=300)
    assert digests["1"].strip() and digests["1"] == digests["7"]


@pytest.mark.parametrize("name", sorted(CASES))
def test_two_python_threads_at_once_get_what_one_gets(name):
    code = "os.environ['QM_THREADS'] = '4'\n" + case_code(name) + """
want = run()
got = [None, None]
start = threading.Barrier(2)
def call(k):
    start.wait()
    got[k] = [run() for _ in range(2)]
workers = [threading.Thread(target=call, args=(k,)) for k in range(2)]
for t in workers:
    t.start()
for t in workers:
    t.join()
print(all(np.array_equal(a, b, equal_nan=True) for answers in got for answer in answers
          for a, b in zip(answer, want)))
"""
    assert in_child(code, timeout=300).strip() == "True"
