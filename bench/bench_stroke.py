"""The GPU stroke buffer's stamping against a pure-Python rendition of the
same steps (records converted per chunk with NumPy, the radius floored, the
chunk's padded rectangle, the stamp block uploaded, a dab pass into `back`
and a copy pass into `front` with the same host calls), in one run on the
stand-in host (Mesa's llvmpipe), checking that both leave the same pixels.

Strokes of 2 000 dabs a quarter radius apart along a wavy path over a
1024 x 1024 buffer at radius 2, 8, 32 and 128 (smooth falloff, build-up on),
and once at radius 8 under a selection. Each side stamps the batch into its own fresh buffer, best of
three; the ratio compares dabs per second. The CPU stroke buffer's rate on the
same batch is printed beside them for scale.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_stroke.py
"""
import os
import time

import numpy as np

import _common  # noqa: F401  (first: it puts the build and the host stand-in on sys.path)
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")

import gpu  # noqa: E402
from quillmere2.core.selection import Selection  # noqa: E402
from quillmere2.gpu import offscreen  # noqa: E402
from quillmere2.gpu.stroke import StrokeBuffer  # noqa: E402
from quillmere2.paint.brush_fallback import CPUStrokeBuffer  # noqa: E402

SIZE = 1024
BATCH = 2000
COLOR = (0.3, 0.55, 0.8, 0.9)
TOL = 1e-6


def rendition_dabs(buf, dabs, color, hardness, falloff="SMOOTH", buildup=False):
    """The chunked passes of StrokeBuffer.dabs, step by step in Python."""
    if not len(dabs):
        return
    shader = buf.shader
    blend, depth = gpu.state.blend_get(), gpu.state.depth_test_get()
    gpu.state.blend_set("NONE")
    gpu.state.depth_test_set("NONE")
    try:
        shader.bind()
        shader.uniform_block("stamps", buf.ubo)
        shader.uniform_float("brush_color", tuple(float(c) for c in color[:4]))
        shader.uniform_float("hardness", float(hardness))
        shader.uniform_int("falloff", StrokeBuffer.FALLOFF_IDS.get(falloff, 0))
        shader.uniform_int("buildup", int(bool(buildup)))
        selection = buf.selection
        shader.uniform_sampler("selection_tex", selection[0] if selection is not None else buf.selection_texture)
        shader.uniform_int("selection_enabled", int(selection is not None))
        shader.uniform_float("selection_row0", tuple(selection[1]) if selection is not None else (0.0, 0.0, 0.0))
        shader.uniform_float("selection_row1", tuple(selection[2]) if selection is not None else (0.0, 0.0, 0.0))
        for offset in range(0, len(dabs), 64):
            chunk = np.asarray(dabs[offset:offset + 64], np.float32)[:, :5]
            n = len(chunk)
            chunk[:, 2] = np.where(chunk[:, 2] > 0.5, chunk[:, 2], 0.5)
            r = chunk[:, 2].astype(np.float64)
            lo = np.maximum(np.floor(chunk[:, :2] - r[:, None]).min(axis=0) - 1, 0)
            hi = np.minimum(np.ceil(chunk[:, :2] + r[:, None]).max(axis=0) + 1, (buf.width, buf.height))
            if (hi <= lo).any():
                continue
            buf.data[:n, :5] = chunk
            buf.ubo.update(buf.data)
            shader.uniform_int("count", n)
            shader.uniform_float("rect", (2 * lo[0] / buf.width - 1, 2 * lo[1] / buf.height - 1,
                                          2 * hi[0] / buf.width - 1, 2 * hi[1] / buf.height - 1))
            for target, source, copy_only in ((buf.back, buf.front, 0), (buf.front, buf.back, 1)):
                shader.uniform_int("copy_only", copy_only)
                with target.bind():
                    shader.uniform_sampler("prev_tex", source.texture_color)
                    buf.batch.draw(shader)
    finally:
        gpu.state.blend_set(blend)
        gpu.state.depth_test_set(depth)


def batch(radius, seed):
    """A stroke as a paint operator makes one: dabs a quarter radius apart
    along a wavy path across the buffer (wrapping), flow varying with pressure."""
    rng = np.random.default_rng(seed)
    step = max(0.25 * radius, 0.5)
    t = np.arange(BATCH) * step
    x = (t % (SIZE - 40)) + 20
    y = SIZE / 2 + (SIZE / 3) * np.sin(t / 97.0) + 40 * (t // (SIZE - 40))
    flow = np.clip(0.6 + 0.3 * np.sin(t / 31.0) + rng.normal(0, 0.02, BATCH), 0, 1)
    return [(float(a), float(b), float(radius), float(f), 1.0) for a, b, f in zip(x, y % SIZE, flow)]


def finish():
    """Waits for the GPU: reads one pixel back."""
    probe = gpu.state.active_framebuffer_get()
    probe.read_color(0, 0, 1, 1, 4, 0, "FLOAT")


def best_of(runs, stamp, selection):
    best, pixels = float("inf"), None
    for _ in range(runs):
        buf = StrokeBuffer(SIZE, SIZE)
        buf.selection = selection
        start = time.perf_counter()
        stamp(buf)
        pixels = offscreen.read_offscreen(buf.front, SIZE, SIZE).copy()  # includes the GPU's finish
        best = min(best, time.perf_counter() - start)
        buf.free()
    return best, pixels


def main():
    rows = []
    weights = np.random.default_rng(9).choice([0.0, 0.5, 1.0], (SIZE, SIZE)).astype(np.float32)
    surface = Selection(weights).gpu()
    gpu_selection = (surface.texture, (1.0 / SIZE, 0.0, 0.0), (0.0, 1.0 / SIZE, 0.0))
    cases = [(2, None), (8, None), (32, None), (128, None), (8, gpu_selection)]
    StrokeBuffer(8, 8).free()  # programs built before timing
    for radius, selection in cases:
        dabs = batch(radius, radius)
        t_module, got = best_of(3, lambda b: b.dabs(dabs, COLOR, 0.0, "SMOOTH", True), selection)
        t_rendition, want = best_of(3, lambda b: rendition_dabs(b, dabs, COLOR, 0.0, "SMOOTH", True), selection)
        error = float(np.abs(got - want).max())
        assert error <= TOL, error
        cpu = CPUStrokeBuffer(SIZE, SIZE)
        if selection is not None:
            cpu.selection = Selection(weights)
        start = time.perf_counter()
        cpu.dabs(dabs, COLOR, 0.0, "SMOOTH", True)
        t_cpu = time.perf_counter() - start
        rows.append((radius, selection is not None, BATCH / t_module, BATCH / t_rendition, BATCH / t_cpu, error))
        offscreen.clear()
    print("GPU stroke buffer, %d dabs on %d x %d (dabs per second; llvmpipe)" % (BATCH, SIZE, SIZE))
    print("%8s %9s %12s %12s %8s %12s %10s" % ("radius", "selection", "module", "rendition", "ratio", "CPU buffer",
                                               "max diff"))
    for radius, selected, module, rendition, cpu, error in rows:
        print("%8d %9s %12.0f %12.0f %7.2fx %12.0f %10.1e" % (radius, "yes" if selected else "no", module,
                                                            rendition, module / rendition, cpu, error))


if __name__ == "__main__":
    main()
