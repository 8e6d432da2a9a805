"""The GPU self test written out step by step in NumPy over the same
collaborators (the blend, the draw runner, the stroke buffers), for the
tests and the benchmark to compare `quillmere2.gpu.gpu_probe.self_test`
with."""
import numpy as np

from quillmere2.cpu.blend import composite_over
from quillmere2.gpu.draw import LayerDraw, composite_gpu
from quillmere2.gpu.offscreen import read_offscreen
from quillmere2.gpu.stroke import StrokeBuffer
from quillmere2.gpu.textures import texture_from_np
from quillmere2.paint.brush_fallback import CPUStrokeBuffer

MODES = ("NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT", "ADD", "SUBTRACT",
         "DIFFERENCE", "DARKEN", "LIGHTEN")
KEYS = [f"{mode}@{op}" for mode in MODES for op in (1.0, 0.5)] + [
    "alpha_over_empty", "stroke_reference_error", "stroke_ceiling_error", "dab_reference_error",
    "dab_at_half_radius", "flank_at_half_radius", "stroke_alpha_max", "stroke_core_flat",
    "stroke_opacity_error", "stroke_at_50pct_rgb", "expected_50pct_rgb"]


def largest(a, b):
    return float(np.abs(np.asarray(a, np.float32) - np.asarray(b, np.float32)).max())


def image(rgba, w=64, h=64):
    out = np.empty((h, w, 4), np.float32)
    out[...] = rgba
    return out


def rendition():
    out = {}
    w = h = 64
    base = image((0.8, 0.6, 0.4, 1.0))
    top = image((0.5, 0.5, 0.5, 1.0))
    for mode in MODES:
        for op in (1.0, 0.5):
            ref = base.copy()
            composite_over(ref, top[..., :3], top[..., 3] * op, mode)
            off = composite_gpu(w, h, [LayerDraw(texture_from_np(base)),
                                       LayerDraw(texture_from_np(top), opacity=op, blend_mode=mode)])
            out[f"{mode}@{op}"] = round(largest(read_offscreen(off, w, h), ref), 5)
    t = image((1.0, 0.0, 0.0, 0.4))
    ref = np.zeros((h, w, 4), np.float32)
    composite_over(ref, t[..., :3], t[..., 3], "NORMAL")
    out["alpha_over_empty"] = round(largest(read_offscreen(composite_gpu(w, h, [LayerDraw(texture_from_np(t))]),
                                                           w, h), ref), 5)
    stamps = [(16 + 0.5 * i, 32, 10, 1.0, 1.0) for i in range(61)]
    color = (1, 0, 0, 0.5)
    sb = StrokeBuffer(w, h)
    reference = None
    try:
        reference = CPUStrokeBuffer(w, h)
        for _ in range(2):
            sb.dabs(stamps, color, 0.0)
            reference.dabs(stamps, color, 0.0)
        stroke = np.array(read_offscreen(sb.front, w, h), np.float32)
        out["stroke_reference_error"] = round(largest(stroke, reference.pixels), 5)
        d = float(stroke[..., 3].max()) - color[3]
        out["stroke_ceiling_error"] = round(d if d > 0.0 else 0.0, 5)
        single = StrokeBuffer(w, h)
        try:
            reference.clear()
            single.dabs([(32, 32, 10, 1.0, 1.0)], (1, 1, 1, 1), 0.0)
            reference.dabs([(32, 32, 10, 1.0, 1.0)], (1, 1, 1, 1), 0.0)
            sarr = read_offscreen(single.front, w, h)
            out["dab_reference_error"] = round(largest(sarr, reference.pixels), 5)
            out["dab_at_half_radius"] = round(float(sarr[32, 37, 3]), 3)
            out["flank_at_half_radius"] = round(float(stroke[37, 32, 3]), 3)
        finally:
            single.free()
        out["stroke_alpha_max"] = round(float(stroke[..., 3].max()), 4)
        core = stroke[32, 20:40, 3]
        out["stroke_core_flat"] = (round(float(core.min()), 4), round(float(core.max()), 4))
        layer = np.zeros((h, w, 4), np.float32)
        got = read_offscreen(composite_gpu(w, h, [LayerDraw(texture_from_np(base)),
                                                  LayerDraw(texture_from_np(layer), stroke_tex=sb.texture,
                                                            stroke_opacity=0.5)]), w, h)
        expected = base.copy()
        alpha = stroke[..., 3:4]
        rgb = np.zeros_like(stroke[..., :3])
        np.divide(stroke[..., :3], alpha, out=rgb, where=alpha > 1e-6)
        composite_over(expected, rgb, stroke[..., 3] * 0.5, "NORMAL")
        out["stroke_opacity_error"] = round(largest(got, expected), 5)
        out["stroke_at_50pct_rgb"] = [round(float(got[32, 30, c]), 4) for c in range(3)]
        out["expected_50pct_rgb"] = [round(float(expected[32, 30, c]), 4) for c in range(3)]
    finally:
        sb.free()
        if reference is not None:
            reference.free()
    return out
