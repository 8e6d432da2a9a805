"""Brush input over 10 000 pointer events: StrokePath.add feeding every
segment to DabSpacing.add, the module against a pure-Python rendition of the
same steps (tests/paint/geometry_ref.py) in one run, checking that both give
the same dabs to the last bit. The spacing callable is the same Python
function on both sides (its calls are part of both times). Reports the best
of several runs for three filter settings.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_brush_geometry.py
"""
import numpy as np

from _common import best, tests_path  # first: it puts the build and the host stand-in on sys.path

tests_path("paint")

import geometry_ref  # noqa: E402
from quillmere2.paint import brush_geometry as bg  # noqa: E402

EVENTS = 10_000
RUNS = 5
S = bg.StrokeSample
REF = geometry_ref.make_reference(S)


def pointer_events(seed):
    """A pen wandering over a canvas: moves of 1 to 25 pixels, pressure drifting."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0, 8, (EVENTS, 2))
    xy = 2000 + np.cumsum(steps, axis=0)
    pressure = np.clip(0.5 + np.cumsum(rng.normal(0, 0.02, EVENTS)), 0.05, 1.0)
    return [S(float(x), float(y), float(p)) for (x, y), p in zip(xy, pressure)]


def spacing_at(sample):
    return 0.25 * (4.0 + 20.0 * sample.pressure)  # a quarter of a pressure-sized radius


def stroke(module, events, settings):
    path, spacing = module.StrokePath(**settings), module.DabSpacing()
    path.begin(events[0])
    dabs = [spacing.begin(events[0], spacing_at)]
    for event in events[1:]:
        for a, b in path.add(event):
            dabs += spacing.add(a, b, spacing_at)
    for a, b in path.finish():
        dabs += spacing.add(a, b, spacing_at)
    dabs += spacing.finish(events[-1], spacing_at)
    return dabs


def main():
    events = pointer_events(1)
    for name, settings in (("defaults", {}), ("stabiliser", dict(stabilize_radius=10.0)),
                           ("filter off", dict(smoothing=0.0))):
        got, want = stroke(bg, events, settings), stroke(REF, events, settings)
        assert got == want and all(type(d) is S for d in got)
        t_module = best(lambda: stroke(bg, events, settings), RUNS)[0]
        t_rendition = best(lambda: stroke(REF, events, settings), RUNS)[0]
        print("%-10s %d events -> %6d dabs  module %7.1f ms  rendition %7.1f ms  ratio %5.1fx"
              % (name, EVENTS, len(got), t_module * 1e3, t_rendition * 1e3, t_rendition / t_module))


if __name__ == "__main__":
    main()
