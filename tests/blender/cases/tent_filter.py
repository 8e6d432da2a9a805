"""quillmere2.gpu.tent_filter: the direct tent pass (narrow widths) and the
prefix, scan and wide tent passes (wide widths), along either axis and both
in turn."""
import numpy as np

from ._common import left_out


def _values(h, w, seed):
    rng = np.random.default_rng(seed)
    values = rng.uniform(0, 1, (h, w)).astype(np.float32)
    values *= rng.uniform(0, 1, (h, w)) > 0.6
    return values


def _blur(values, width, direction=None):
    def run():
        from coverage_harness import View, read
        from quillmere2.gpu import coverage_fields as cf, tent_filter as tf
        h, w = values.shape
        try:
            with cf.Arena(w, h) as arena:
                target = arena.hold()
                if direction is None:
                    tf.tent(View(values), target, width, arena)
                else:
                    tf.axis(View(values), target, width, direction, arena)
                return read(target)
        finally:
            cf.clear()
    return run


DRAWS = {
    "direct pass along x": _blur(_values(3, 70, 1), 5, (1, 0)),
    "direct pass along y": _blur(_values(70, 3, 2), 12.25, (0, 1)),
    # longer than two scan blocks of 128 texels
    "prefix, scan and wide passes along x": _blur(_values(3, 300, 3), 47, (1, 0)),
    "prefix, scan and wide passes along y": _blur(_values(300, 3, 4), 255.5, (0, 1)),
    "tent, x then y": _blur(_values(40, 50, 5), 20),
}

TESTS = {
    "tests/gpu/test_tent_filter.py": left_out(),
    "tests/gpu/test_tent_filter_hostile.py": left_out(),
}
