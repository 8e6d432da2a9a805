"""`contour_texture` with a 12-point custom contour, the call every glow and
shadow of every composition makes: calls per second of the module against a
faithful NumPy rendition of the same steps in the same run.

Both do, per call: the sorted-key JSON text of the contour and the cache
lookup; on a miss, the points read, sorted and thinned, the natural cubic spline (tridiagonal sweep), its 4096
samples (NumPy: `searchsorted` evaluation), the flat ends and the clamp, and
the lookup-texture cache step for the current window (a hit after the first
call, as in a running session). The rendition looks the text up first and
makes the table only on a miss, as the module does. Reports the best of several rounds.

    QM_BUILD_DIR=build/<dir>/out/cp311 /usr/bin/python3 bench/bench_coverage_fields.py
"""
import json
import math

import numpy as np

from _common import per_call, print_rates  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402
from _lut_cache import lut_texture  # noqa: E402

from quillmere2.gpu import coverage_fields as cf  # noqa: E402

CALLS = 2000
ROUNDS = 7
SAMPLES = np.arange(4096, dtype=np.float32) / np.float32(4095)

CONTOUR = {"Custom": {"points": [
    {"input": round(i / 11, 4), "output": round(0.5 + 0.45 * math.sin(1.7 * i), 4)} for i in (
        0, 3, 1, 2, 5, 4, 6, 8, 7, 9, 11, 10)]}}


# -- the NumPy rendition ---------------------------------------------------------------------------------


def contour_values(contour):
    points = []
    if isinstance(contour, dict) and "Custom" in contour:
        for p in contour["Custom"].get("points", []):
            x, y = float(p["input"]), float(p["output"])
            if math.isfinite(x) and math.isfinite(y):
                points.append((x, y))
    points.sort()
    kept = [p for i, p in enumerate(points) if i == 0 or p[0] - points[i - 1][0] >= 1e-6]
    if len(kept) < 2:
        return SAMPLES
    xp = np.array([p[0] for p in kept])
    yp = np.array([p[1] for p in kept])
    n = len(xp)
    m, c, d = np.zeros(n), np.zeros(n), np.zeros(n)
    for j in range(1, n - 1):
        h0, h1 = xp[j] - xp[j - 1], xp[j + 1] - xp[j]
        den = (h0 + h1) / 3 - h0 * c[j - 1] / 6
        c[j] = h1 / (6 * den)
        d[j] = ((yp[j + 1] - yp[j]) / h1 - (yp[j] - yp[j - 1]) / h0 - h0 * d[j - 1] / 6) / den
    for j in range(n - 2, 0, -1):
        m[j] = d[j] - c[j] * m[j + 1]
    x = SAMPLES.astype(np.float64)
    i = np.clip(np.searchsorted(xp, x, side="left") - 1, 0, n - 2)
    h = xp[i + 1] - xp[i]
    a = (xp[i + 1] - x) / h
    b = (x - xp[i]) / h
    y = a * yp[i] + b * yp[i + 1] + ((a * a * a - a) * m[i] + (b * b * b - b) * m[i + 1]) * h * h / 6
    y[x <= xp[0]] = yp[0]
    y[x >= xp[-1]] = yp[-1]
    return np.clip(y, 0.0, 1.0)


def contour_texture(contour):
    key = json.dumps(contour, sort_keys=True)
    return lut_texture(("contour", key), lambda: contour_values(contour))


def main():
    bpy.testing.reset()
    module = np.asarray(cf.contour_texture(CONTOUR).read())[0]
    rendition = np.asarray(contour_texture(CONTOUR).read())[0]
    np.testing.assert_allclose(module, rendition, rtol=0, atol=1e-7)
    assert not np.array_equal(module[:, 0], SAMPLES)        # a real curve, not the identity
    print_rates(per_call([("module", cf.contour_texture), ("numpy", contour_texture)], ROUNDS, CALLS, CONTOUR))


if __name__ == "__main__":
    main()
