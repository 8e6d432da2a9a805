"""quillmere2.paint.brush_fallback: the stroke collected on the CPU where the
GPU dab program cannot run (every falloff, selection weights, the merge into
a layer), equal to the stand-in's to the last bit, and equal to the host's
own GPU dab program within its tolerance."""
import numpy as np

from ._common import left_out

SIZE = 24
COLOR = (0.2, 0.5, 0.9, 0.8)
FALLOFFS = ("SMOOTH", "SPHERE", "ROOT", "SHARP", "LINEAR", "INVERSE_SQUARE", "CONSTANT", "SOFT")


def _dabs(seed, n=14):
    rng = np.random.default_rng(seed)
    return [(float(x), float(y), float(r), float(f), float(d))
            for (x, y), r, f, d in zip(rng.uniform(-4, SIZE + 4, (n, 2)), rng.uniform(-1, 8, n),
                                       rng.uniform(0, 1.2, n), rng.choice([1.0, 2.0, 0.5, 0.0], n))]


def _weights():
    return np.random.default_rng(8).choice([0.0, 0.25, 0.5, 1.0], (SIZE, SIZE))


def _stamped(falloff, buildup, weights=None):
    from quillmere2.core import selection
    from quillmere2.paint import brush_fallback as bf
    buf = bf.CPUStrokeBuffer(SIZE, SIZE)
    if weights is not None:
        buf.selection = selection.Selection(weights)
    buf.dabs(_dabs(len(falloff)), COLOR, 0.35, falloff, buildup)
    return buf


def strokes():
    out = {falloff: _stamped(falloff, buildup=index % 2 == 1).pixels.copy()
           for index, falloff in enumerate(FALLOFFS)}
    out["selection weights"] = _stamped("SMOOTH", True, _weights()).pixels.copy()
    return out


def merges():
    buf = _stamped("SOFT", False)
    base = np.random.default_rng(3).uniform(0, 1, (SIZE, SIZE, 4)).astype(np.float32)
    return [buf.merge(base, opacity, erase, on_mask)
            for opacity, erase, on_mask in ((0.8, False, False), (0.6, True, False), (1.0, False, True))]


FACTS = {
    "CPU strokes of every falloff and of selection weights": strokes,
    "merges into a layer": merges,
}


def cpu_stroke_equals_the_gpu_dab_program():
    import shader_harness as gh
    from quillmere2.gpu import shaders
    shader = shaders.get_shaders()[1]
    for falloff, buildup, weights in (("SMOOTH", False, None), ("ROOT", True, None), ("SHARP", True, _weights())):
        selection = np.zeros((SIZE, SIZE, 4), np.float32)
        if weights is not None:
            selection[..., 0] = weights
        gpu_pixels = gh.run(
            shader, gh.quad_batch(shader), SIZE, SIZE,
            samplers={"prev_tex": gh.texture(np.zeros((SIZE, SIZE, 4))),
                      "selection_tex": gh.texture(selection if weights is not None else np.ones((1, 1, 4)))},
            floats={"brush_color": COLOR, "rect": (-1.0, -1.0, 1.0, 1.0), "hardness": 0.35,
                    "selection_row0": (1 / SIZE, 0, 0), "selection_row1": (0, 1 / SIZE, 0)},
            ints={"falloff": FALLOFFS.index(falloff), "buildup": int(buildup), "copy_only": 0,
                  "count": len(_dabs(len(falloff))), "selection_enabled": int(weights is not None)},
            blocks={"stamps": gh.stamp_block(_dabs(len(falloff)))})
        cpu_pixels = _stamped(falloff, buildup, weights).pixels
        np.testing.assert_allclose(cpu_pixels, gpu_pixels, atol=2e-5, rtol=0, err_msg=falloff)


CHECKS = {"the CPU stroke equals the host's GPU dab program": cpu_stroke_equals_the_gpu_dab_program}

TESTS = {
    "tests/paint/test_brush_fallback.py": left_out(),
    "tests/paint/test_brush_fallback_hostile.py": left_out(),
}
