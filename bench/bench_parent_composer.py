"""`_gradient` with 8 colour and 4 opacity stops into a 4096 x 4 table, the
call every paint pass of a composition makes: calls per second of the
module against a faithful NumPy rendition of the same steps in the same run.

The rendition does, per call: the gradient record looked up, its sorted-key
JSON text and the lookup-texture cache step for the current window; only on
a miss does it make the table: stops that are not finite left out, the
colour stops sorted by position and the opacity stops by the whole pair,
three `interp` calls over the 4096 positions of `linspace` for the colour
(display-encoded), `to_linear` on the (4096, 3) view and one `interp` for
the alpha. The module, too, makes its table only when the cache has no
texture for the record's text (an equal record gave that texture), so a
running session pays the lookup alone.

Two cases, each the best of several rounds:
- session: the same record painted again and again (a texture cache hit
  after the first call), the case of every composition after the first;
- cold: both caches emptied before every call, so both build the table and
  upload a new texture each time.

    QM_BUILD_DIR=build/<dir>/out/cp311 /usr/bin/python3 bench/bench_parent_composer.py
"""
import json
import math

import numpy as np

from _common import per_call, print_rates  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402
from _lut_cache import LUTS, lut_texture  # noqa: E402

from quillmere2.gpu import coverage_fields as cf, parent_composer as pc  # noqa: E402

ROUNDS = 7
POSITIONS = np.linspace(0, 1, 4096, dtype=np.float32)

PARAMS = {"size": 3, "paint": {"Gradient": {
    "angle": 35.0, "scale": 1.0, "reverse": False, "offset": [0.0, 0.0], "style": "Linear", "align": True,
    "stops": [[round((i * 0.37) % 1.0, 4), {"c": [round(0.5 + 0.45 * math.sin(i + c), 4) for c in range(3)],
                                            "alpha": 1.0}] for i in range(8)],
    "opacity_stops": [[0.0, 1.0], [0.35, 0.6], [0.7, 0.9], [1.0, 0.25]],
}}}


# -- the NumPy rendition ---------------------------------------------------------------------------------


def gradient(params):
    record = params.get("paint", {}).get("Gradient")
    if record is None:
        return None
    return lut_texture(("paint", json.dumps(record, sort_keys=True)), lambda: gradient_table(record))


def gradient_table(record):
    from quillmere2.cpu.color import to_linear

    stops = [s for s in record.get("stops", [])
             if math.isfinite(float(s[0])) and all(math.isfinite(float(v)) for v in s[1]["c"][:3])]
    stops.sort(key=lambda s: float(s[0]))
    table = np.zeros((4096, 4), np.float32)
    if stops:
        xp = [float(s[0]) for s in stops]
        for c in range(3):
            table[:, c] = np.interp(POSITIONS, xp, [float(s[1]["c"][c]) for s in stops])
    else:
        table[:, :3] = POSITIONS[:, None]
    table[:, :3] = to_linear(table[:, :3])
    opacity = sorted((float(p), float(o)) for p, o, *_ in record.get("opacity_stops", [])
                     if math.isfinite(float(p)) and math.isfinite(float(o)))
    if opacity:
        table[:, 3] = np.interp(POSITIONS, [p for p, _ in opacity], [o for _, o in opacity])
    else:
        table[:, 3] = 1.0
    return table


def empty_caches():
    cf.clear()
    LUTS.clear()


def main():
    bpy.testing.reset()
    module = np.asarray(pc._gradient(PARAMS).read())[0]
    rendition = np.asarray(gradient(PARAMS).read())[0]
    np.testing.assert_allclose(module, rendition, rtol=0, atol=1e-7)
    assert np.ptp(module[:, 0]) > 0.3 and np.ptp(module[:, 3]) > 0.3      # a real gradient
    candidates = [("module", pc._gradient), ("numpy", gradient)]
    print("session (the texture cached)")
    print_rates(per_call(candidates, ROUNDS, 2000, PARAMS), indent="  ")
    print("cold (table made and uploaded every call)")
    print_rates(per_call(candidates, ROUNDS, 200, PARAMS, before=empty_caches), indent="  ")


if __name__ == "__main__":
    main()
