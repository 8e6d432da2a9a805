"""CPU style application of a 4096 x 4096 image, without and with a backdrop:
`cpu_apply` against a faithful NumPy rendition of the same steps, in the same
run, both through an echo renderer (it answers with the layer buffer it was
given, so the renderer costs nothing).

The NumPy rendition calls the add-on's colour transfer (`cpu.color.to_srgb`
and `to_linear`) on whole arrays; `cpu_apply` samples them once, finds the
standard curves and uses its built-in copies (within float32 precision of
the functions, checked here). The time spent in the transfer functions is
measured apart, and each path's own share is its time without it. Reports
the best of several runs.

    QM_BUILD_DIR=build/<dir>/out/cp311 /usr/bin/python3 bench/bench_effects.py
"""
import time

import numpy as np

from _common import Spent  # first: it puts the build and the host stand-in on sys.path

from quillmere2 import psd  # noqa: E402
from quillmere2.core import effects  # noqa: E402
from quillmere2.cpu import color  # noqa: E402

SIZE = 4096
RUNS = 5
DEFINITION = '{"Stroke":{"common":{"enabled":true,"opacity":1.0,"blend":"Normal"},"size":3.0}}'


class Echo:
    def effect_pixels(self, definition, width, height, layer, **keywords):
        return layer


def numpy_apply(pixels, data, backdrop=None, blend="NORMAL", opacity=1.0):
    """The steps of `cpu_apply` written with NumPy."""
    from quillmere2.cpu.color import to_linear, to_srgb
    from quillmere2.psd import native

    h, w = pixels.shape[:2]
    layer = pixels[::-1].copy()
    layer[..., :3] = to_srgb(layer[..., :3])
    keywords = {}
    if backdrop is not None:
        from quillmere2.psd.sheet_codec import REVERSE

        back = backdrop[::-1].copy()
        back[..., :3] = to_srgb(back[..., :3])
        keywords = dict(backdrop=back.astype(np.float32).tobytes(), host_blend=REVERSE.get(blend, "Normal"),
                        host_opacity=float(opacity))
    answer = native().effect_pixels(data, w, h, layer.astype(np.float32).tobytes(), **keywords)
    out = np.frombuffer(answer, np.float32).reshape(h, w, 4)[::-1].copy()
    out[..., :3] = to_linear(out[..., :3])
    return out


def best_of(candidates, transfer):
    """Best total and own time of each (name, fn) over RUNS rounds; the
    candidates take turns within a round."""
    best = {name: (float("inf"), float("inf")) for name, _ in candidates}
    for _ in range(RUNS):
        for name, fn in candidates:
            transfer.seconds = 0.0
            start = time.perf_counter()
            fn()
            total = time.perf_counter() - start
            best[name] = (min(best[name][0], total), min(best[name][1], total - transfer.seconds))
    return best


def main():
    psd.native = lambda: Echo()
    # Time spent in the colour transfer, wrapped where both paths look it up.
    transfer = Spent()
    color.to_srgb, color.to_linear = transfer.wrap(color.to_srgb), transfer.wrap(color.to_linear)
    rng = np.random.default_rng(7)
    pixels = rng.uniform(-0.1, 1.6, (SIZE, SIZE, 4)).astype(np.float32)
    backdrop = rng.uniform(0.0, 1.0, (SIZE, SIZE, 4)).astype(np.float32)
    print(f"{SIZE} x {SIZE} RGBA float32, echo renderer, best of {RUNS} runs")
    for label, back in (("without backdrop", None), ("with backdrop", backdrop)):
        module = effects.cpu_apply(pixels, DEFINITION, back, "MULTIPLY", 0.5)
        reference = numpy_apply(pixels, DEFINITION, back, "MULTIPLY", 0.5)
        np.testing.assert_allclose(module, reference, rtol=1e-6, atol=1e-7)
        del module, reference
        t = best_of([("numpy", lambda: numpy_apply(pixels, DEFINITION, back, "MULTIPLY", 0.5)),
                     ("module", lambda: effects.cpu_apply(pixels, DEFINITION, back, "MULTIPLY", 0.5))], transfer)
        (n_total, n_own), (m_total, m_own) = t["numpy"], t["module"]
        print(f"{label:17s} NumPy {n_total:6.3f} s (own {n_own:6.3f} s)   "
              f"cpu_apply {m_total:6.3f} s (own {m_own:6.3f} s)   "
              f"whole call {n_total / m_total:4.2f}x   own share {n_own / m_own:4.2f}x   "
              f"colour transfer {n_total - n_own:6.3f} s / {m_total - m_own:6.3f} s")


if __name__ == "__main__":
    main()
