"""quillmere2.gpu.gpu_probe: the self test run inside Blender, its table
compared with the stand-in's, its stroke buffers freed when a step fails,
and its tests."""
import numpy as np

# The table's values are rounded to 3 to 5 places: between the two hosts a
# value may differ in its last place (0.001 for the 3-place probes) and, for
# the differences themselves, by what the two GPU drivers round differently.
TOLERANCE = 2e-3


def _flat(table):
    values = []
    for value in table.values():
        values.extend(value if isinstance(value, (tuple, list)) else [value])
    return np.array(values, np.float64)


def self_test_table():
    from quillmere2.gpu import gpu_probe, offscreen
    try:
        return _flat(gpu_probe.self_test())
    finally:
        offscreen.clear()


def table_form():
    from quillmere2.gpu import gpu_probe, offscreen
    try:
        table = gpu_probe.self_test()
    finally:
        offscreen.clear()
    return [(key, type(value).__name__, len(value) if isinstance(value, (tuple, list)) else 1)
            for key, value in table.items()]


DRAWS = {"self_test table of GPU-versus-CPU differences and probes": self_test_table}

FACTS = {"self_test table keys, order and value types": table_form}


def stroke_buffers_freed_when_a_step_fails():
    """A CPU buffer that cannot be made, and a failing overlay composite:
    the GPU stroke buffers made by then hold no offscreen afterwards."""
    from quillmere2.gpu import gpu_probe, offscreen, stroke

    made = []

    def recording(w, h):
        made.append(stroke.StrokeBuffer(w, h))
        return made[-1]

    def refuse(*args):
        raise RuntimeError("refused")

    saved = {name: getattr(gpu_probe, name) for name in ("StrokeBuffer", "CPUStrokeBuffer", "composite_gpu")}
    try:
        gpu_probe.StrokeBuffer = recording
        gpu_probe.CPUStrokeBuffer = refuse
        try:
            gpu_probe.self_test()
        except RuntimeError as error:
            assert str(error) == "refused", error
        else:
            raise AssertionError("the self test went on without a CPU buffer")
        gpu_probe.CPUStrokeBuffer = saved["CPUStrokeBuffer"]
        calls = [0]
        real = saved["composite_gpu"]

        def late(*args):
            calls[0] += 1
            if calls[0] == 24:
                raise RuntimeError("refused")
            return real(*args)

        gpu_probe.composite_gpu = late
        try:
            gpu_probe.self_test()
        except RuntimeError as error:
            assert str(error) == "refused", error
        else:
            raise AssertionError("the overlay composite did not fail")
        assert len(made) == 3, made
        for buffer in made:
            assert buffer.front is None and buffer.back is None
    finally:
        for name, value in saved.items():
            setattr(gpu_probe, name, value)
        offscreen.clear()


CHECKS = {"the self test frees its stroke buffers when a step fails": stroke_buffers_freed_when_a_step_fails}

TESTS = {
    "tests/gpu/test_gpu_probe.py": [],
    "tests/gpu/test_gpu_probe_hostile.py": [],
}
