"""quillmere2.paint.brush_geometry: pressure readings, the path filter and
dab spacing over one stroke, inside Blender's interpreter. No GPU program
and no host data: the results must equal the stand-in's to the last bit
(the module computes with the interpreter's own math functions)."""
import math

from ._common import left_out


def _events():
    """Pointer events of a wavy stroke, with tablet pressure (some missing)."""
    return [(3.0 * i + 2.5 * math.sin(i * 0.7), 40.0 + 9.0 * math.cos(i * 0.45), 0.2 + 0.6 * ((i * 7) % 10) / 10)
            if i % 9 else (3.0 * i, 40.0, None) for i in range(40)]


def stroke_geometry():
    from quillmere2.paint import brush_geometry as bg
    tracker = bg.PressureTracker()
    path = bg.StrokePath(smoothing=0.6, filter_radius=2.5, stabilize_radius=1.5, stabilize_factor=0.3)
    spacing = bg.DabSpacing()
    pressures, dabs = [], []
    for index, (x, y, raw) in enumerate(_events()):
        pressure, _usable = tracker.read(raw, True)
        pressures.append(pressure)
        sample = bg.StrokeSample(x, y, pressure)
        if index == 0:
            path.begin(sample)
            continue
        for a, b in path.add(sample):
            dabs += spacing.add(a, b, lambda s: 1.5 + 2.0 * s.pressure)
    for a, b in path.finish():
        dabs += spacing.add(a, b, lambda s: 1.5 + 2.0 * s.pressure)
    constrained = [tuple(bg.constrain_direction((0.0, 0.0), (x, y - 40.0))) for x, y, _ in _events()[:12]]
    return {"pressures": pressures, "dabs": [tuple(d) for d in dabs], "constrained": constrained}


FACTS = {"a stroke's pressures, dabs and constrained directions": stroke_geometry}

TESTS = {
    "tests/paint/test_brush_geometry.py": left_out(),
    "tests/paint/test_brush_geometry_hostile.py": left_out(),
}
