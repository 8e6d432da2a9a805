"""The CPU compositor and `cpu_apply` on the worker pool: every kernel gives
the same bits on one thread (QM_THREADS=1) as on all of them, and stays
correct while two Python threads call it at once. Images are a few hundred
rows, so that the rows are split over the threads."""
import json
import os
import threading

import numpy as np
import pytest

from hostile.harness import in_child

# Each kernel's inputs and call, run in a child; the child prints the SHA-256
# of every result's bytes.
KERNELS = """
import hashlib, json, os, sys
import numpy as np
sys.path.insert(0, {tests!r})
import compositor_ref as ref
from quillmere2.cpu import compositor as C
from quillmere2.core import effects
from quillmere2 import psd
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, LayerDraw

def pixels(seed, h, w, lo=-0.1, hi=1.3):
    rng = np.random.default_rng(seed)
    px = rng.uniform(lo, hi, (h, w, 4)).astype(np.float32)
    px[..., 3] = rng.choice([0.0, 0.3, 0.8, 1.0], (h, w))
    return px

H, W = 301, 283
img, small, mask = pixels(1, H, W), pixels(2, 97, 131), pixels(3, 64, 80)
stroke = pixels(4, 97, 131, 0, 1)
stroke[..., :3] *= stroke[..., 3:4]
u, v = ref.canvas_uv(W, H)
rows = ((0.8, -0.6, 0.4), (0.6, 0.8, -0.3))
x, y, _ = ref._coords(rows, u, v)
layers = [LayerDraw(img), LayerDraw(small, rows=rows, blend_mode="MULTIPLY", mask_tex=mask,
                                   stroke_tex=stroke, stroke_opacity=0.7),
          LayerDraw(small, rows=rows, clip_tex=small, clip_rows=rows, blend_mode="SCREEN", is_vector=True)]
lut = np.stack([np.linspace(0, 1, 256) ** 0.5] * 3, axis=1).astype(np.float32)
adjustments = {{
    "hsv": AdjustDraw("HSV", hsv=(0.1, 1.2, 0.9), mask_tex=mask),
    "gaussian": AdjustDraw("GAUSSIAN_BLUR", (3.5, 0, 0, 0), opacity=0.7),
    "motion across": AdjustDraw("MOTION_BLUR", (6.0, 1.0, 0.0, 0)),
    "motion down": AdjustDraw("MOTION_BLUR", (4.5, 0.0, 1.0, 0)),
    "motion slanted": AdjustDraw("MOTION_BLUR", (3.0, 0.6, 0.8, 0)),
    "exposure": AdjustDraw("HDR_EXPOSURE", (0.5, 0.01, 1.4, 0)),
    "vignette": AdjustDraw("VIGNETTE", (0.8, 0.3, 0.5, 0)),
    "table": AdjustDraw("CURVES", lut_tex=lut, opacity=0.8),
}}

class Echo:
    def effect_pixels(self, definition, width, height, layer, **keywords):
        return layer

calls = {{
    "_sample": lambda: C._sample(small, x, y),
    "_coords": lambda: C._coords(rows, u, v),
    "_mask": lambda: C._mask(mask, x.astype(np.float64), y, True),
    "_clip": lambda: C._clip(LayerDraw(small, clip_tex=small, clip_rows=rows), u, v),
    "_hsv": lambda: C._hsv(np.clip(img[..., :3], 0, 1), (0.3, 1.4, 0.8)),
    "_blur_axis gaussian across": lambda: C._blur_axis(img, u, v, 8.0, (1 / W, 0.0)),
    "_blur_axis gaussian down": lambda: C._blur_axis(img, u, v, 8.0, (0.0, 1 / H)),
    "_blur_axis box across": lambda: C._blur_axis(img, u, v, 10.0, (1 / W, 0.0), False),
    "_blur_axis box down": lambda: C._blur_axis(img, u, v, 10.5, (0.0, 1 / H), False),
    "_blur_axis box uneven": lambda: C._blur_axis(img, u, v, 2.3, (1 / W, 0.0), False),
    "_blur_axis slanted": lambda: C._blur_axis(img, u, v, 5.0, (0.6 / W, 0.8 / H), False),
    "_blur_axis at points": lambda: C._blur_axis(img, x, y, 2.0, (1 / W, 0.0)),
    "evaluate_draws layers": lambda: C.evaluate_draws(layers, W, H),
    "evaluate_draws effect": lambda: C.evaluate_draws([EffectDraw(definition="[]", opacity=0.6, mask_tex=mask)],
                                                      W, H, base=img),
    "cpu_apply": lambda: effects.cpu_apply(img, "[]", pixels(5, H, W), "MULTIPLY", 0.5),
}}
for name, draw in adjustments.items():
    calls["evaluate_draws " + name] = (lambda d: lambda: C.evaluate_draws([d], W, H, base=img))(draw)

psd.native = lambda: Echo()
out = {{}}
for name, call in calls.items():
    result = call()
    parts = result if isinstance(result, tuple) else (result,)
    out[name] = hashlib.sha256(b"".join(np.ascontiguousarray(p).tobytes() for p in parts)).hexdigest()
print("HASHES " + json.dumps(out))
"""

TESTS = os.path.dirname(os.path.abspath(__file__))
NAMES = ["_sample", "_coords", "_mask", "_clip", "_hsv", "_blur_axis gaussian across", "_blur_axis gaussian down",
         "_blur_axis box across", "_blur_axis box down", "_blur_axis box uneven", "_blur_axis slanted",
         "_blur_axis at points", "evaluate_draws layers", "evaluate_draws effect", "cpu_apply"] + [
    "evaluate_draws " + name for name in ("hsv", "gaussian", "motion across", "motion down", "motion slanted",
                                          "exposure", "vignette", "table")]


def hashes(threads):
    saved = os.environ.get("QM_THREADS")
    os.environ["QM_THREADS"] = threads
    try:
        out = in_child(KERNELS.format(tests=TESTS), timeout=600)
    finally:
        if saved is None:
            del os.environ["QM_THREADS"]
        else:
            os.environ["QM_THREADS"] = saved
    line = [line for line in out.splitlines() if line.startswith("HASHES ")][-1]
    return json.loads(line[len("HASHES "):])


@pytest.fixture(scope="module")
def by_threads():
    return hashes("1"), hashes("8")


@pytest.mark.parametrize("name", NAMES)
def test_kernels_give_the_same_bits_on_one_thread_and_many(name, by_threads):
    one, many = by_threads
    assert one[name] == many[name]


def test_two_python_threads_at_once_get_their_own_results():
    from quillmere2.cpu import compositor as C
    from quillmere2.gpu.draw import AdjustDraw, LayerDraw

    rng = np.random.default_rng(9)
    images = [rng.uniform(0, 1, (257, 263, 4)).astype(np.float32) for _ in range(2)]
    lists = [[LayerDraw(img), AdjustDraw("GAUSSIAN_BLUR", (2.5 + i, 0, 0, 0)), AdjustDraw("HSV", hsv=(0.2, 1, 1))]
             for i, img in enumerate(images)]
    want = [C.evaluate_draws(draws, 263, 257) for draws in lists]
    failures = []

    def run(i):
        for _ in range(5):
            if not np.array_equal(C.evaluate_draws(lists[i], 263, 257), want[i]):
                failures.append(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
