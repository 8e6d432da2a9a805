"""Hostile input to quillmere2.gpu.tent_filter: a clear exception or the
stated fallback (a width that is not a number blurs as width 1), never a
crash."""
import os
import sys
from functools import partial

import numpy as np
import pytest

from quillmere2.gpu import coverage_fields as cf, tent_filter as tf
from hostile.harness import FloatRaises

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
from coverage_harness import View, read  # noqa: E402

pytestmark = pytest.mark.usefixtures("empty_caches")


# A broken caller's object raises RuntimeError.
BadFloat = partial(FloatRaises, RuntimeError, "no number")


def run(width=3, direction=(1, 0), source=None, arena=None, tent=False):
    arena = arena or cf.Arena(5, 4)
    source = source if source is not None else View(np.ones((4, 5), np.float32))
    target = arena.hold()
    if tent:
        tf.tent(source, target, width, arena)
    else:
        tf.axis(source, target, width, direction, arena)
    return read(target)


@pytest.mark.parametrize("width, error", [
    ("wide", ValueError), ("\ud800", ValueError), (None, TypeError), ([3], TypeError), (3j, TypeError),
    (10 ** 400, OverflowError), (BadFloat(), RuntimeError), (object(), TypeError),
])
@pytest.mark.parametrize("tent", [False, True])
def test_widths_that_are_not_numbers(width, error, tent):
    with pytest.raises(error):
        run(width, tent=tent)
    assert tf._kernels == {}


@pytest.mark.parametrize("width, used", [(float("nan"), 1.0), (-float("inf"), 1.0), (float("inf"), 512.0),
                                         (-5, 1.0), (0, 1.0), (5e-324, 1.0), (True, 1.0), (np.float32(2.5), 2.5),
                                         ("3", 3.0)])
def test_odd_widths_clamp(width, used):
    out = run(width)
    assert np.isfinite(out).all()
    if used <= 33:
        assert list(tf._kernels) == [used]


@pytest.mark.parametrize("direction", [(1, 1), (0, 0), (2, 0), (-1, 0), (1,), (1, 0, 0), "10", None, 5,
                                       (1.0, 0), (True, False), ("1", "0"), {1: 0}])
def test_directions_other_than_the_two_axes(direction):
    with pytest.raises((ValueError, TypeError)):
        run(direction=direction)
    assert tf._kernels == {}


def test_directions_as_lists_and_arrays():
    expected = run(direction=(0, 1))
    np.testing.assert_array_equal(run(direction=[0, 1]), expected)
    np.testing.assert_array_equal(run(direction=np.array([0, 1])), expected)


@pytest.mark.parametrize("width", [3, 40])
def test_inputs_and_arenas_without_what_the_blur_needs(width):
    with pytest.raises(AttributeError):
        run(width, source=object())
    arena = cf.Arena(5, 4)
    target = arena.hold()
    if width > 33:
        with pytest.raises(AttributeError):
            tf.axis(View(np.ones((4, 5), np.float32)), target, width, (1, 0), object())
    with pytest.raises(AttributeError):
        tf.tent(View(np.ones((4, 5), np.float32)), target, width, object())
    with pytest.raises(TypeError):
        tf.axis(1, 2, 3)
