"""quillmere2.core.connected: the connected-region filter on masks read
back from the host's GPU and uploaded again as a new mask, with and without
a confidence mask."""
import numpy as np

from ._common import left_out

W, H = 13, 10


def _mask(seed):
    rng = np.random.default_rng(seed)
    values = (rng.uniform(0, 1, (H, W)) > 0.45).astype(np.float32)
    values *= rng.choice([0.25, 0.75, 1.0], (H, W)).astype(np.float32)
    values[:, 6] = 0.0           # a gap: two halves apart
    return values


def _surface(values):
    from quillmere2.gpu import marquee_field as mf
    return mf.Surface(values.shape[1], values.shape[0], values)


def _samples():
    """Positive samples on two eligible pixels (one in each half), a sample
    of sign 0 on a third, and one outside the mask."""
    ys, xs = np.nonzero(_mask(1) >= 0.5)
    left, right = np.argmin(xs), np.argmax(xs)
    at = [((xs[i] + 0.5) / W, (ys[i] + 0.5) / H) for i in (left, right, len(xs) // 2)]
    return [(None, at[0], 1), (None, at[1], 2.5), (None, at[2], 0), (None, (1.4, -0.3), 1)]


SAMPLES = _samples()


def kept_regions():
    from quillmere2.core import connected
    return connected.connected_only(_surface(_mask(1)), SAMPLES).read()


def kept_regions_by_confidence():
    from quillmere2.core import connected
    confidence = _mask(2)
    confidence[:, :3] = 0.0
    return connected.connected_only(_surface(_mask(1)), SAMPLES, _surface(confidence)).read()


DRAWS = {
    "regions holding a positive sample": kept_regions,
    "regions of a confidence mask": kept_regions_by_confidence,
}


TESTS = {
    "tests/core/test_connected.py": left_out(),
    "tests/core/test_connected_hostile.py": left_out(always=[
        # a child interpreter on the stand-in host
        "test_in_a_child_interpreter",
    ]),
}
