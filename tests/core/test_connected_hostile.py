"""Hostile input at the entry point of core.connected: a clear exception or
the stated fallback, never a crash."""
import textwrap
import types

import numpy as np
import pytest

from quillmere2.core import connected
from quillmere2.gpu import marquee_field as mf
from hostile.harness import RuntimeRaises as Raises, in_child


def reading(values):
    return types.SimpleNamespace(read=lambda: values)


def full(h=3, w=4):
    return mf.Surface(w, h, np.ones((h, w), np.float32))


SEED = [(None, (0.5, 0.5), 1)]


@pytest.mark.parametrize("values, error", [
    ([[1.0], [1.0, 2.0]], ValueError),
    (np.ones(4, np.float32), ValueError),
    (np.ones((2, 2, 1), np.float32), ValueError),
    (np.ones((0, 3), np.float32), ValueError),
    (np.ones((3, 0), np.float32), ValueError),
    (np.ones((1, 16385), np.float32), ValueError),
    (np.ones((2, 2), np.complex64), TypeError),
    (np.ones((2, 2), object), TypeError),
    (np.array([["a", "b"]]), TypeError),
    (np.ones((2, 2), "datetime64[s]"), TypeError),
    (None, TypeError),
    (Raises(), TypeError),
])
def test_reads_that_are_not_masks(values, error):
    with pytest.raises(error):
        connected.connected_only(reading(values), SEED)
    with pytest.raises(error):
        connected.connected_only(full(), SEED, confidence=reading(values))


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint16, np.int64, np.float16, np.float64, ">f4",
                                   np.longdouble])
def test_reads_of_every_real_type(dtype):
    values = np.array([[1, 0, 1], [1, 1, 0]]).astype(dtype)
    out = connected.connected_only(reading(values), [(None, (0.0, 0.0), 1)]).read()
    np.testing.assert_array_equal(out, [[1, 0, 0], [1, 1, 0]])


@pytest.mark.parametrize("surface, error", [(None, AttributeError), (Raises(), RuntimeError),
                                            (types.SimpleNamespace(read=Raises()), TypeError)])
def test_surfaces_without_a_working_read(surface, error):
    with pytest.raises(error):
        connected.connected_only(surface, SEED)


@pytest.mark.parametrize("samples, error", [
    (None, TypeError), (5, TypeError), (Raises(), RuntimeError),
    ([(None, (0.5, 0.5))], ValueError), ([(None, (0.5, 0.5), 1, 1)], ValueError), ([5], TypeError),
    (["abc"], TypeError), ([(None, (0.5, 0.5), object())], TypeError), ([(None, (0.5, 0.5), Raises())], RuntimeError),
    ([(None, (0.5, 0.5), "1")], TypeError), ([(None, None, 1)], TypeError), ([(None, (0.5,), 1)], IndexError),
    ([(None, ("0.5", 0.5), 1)], TypeError), ([(None, (0.5, 1 + 1j), 1)], TypeError),
    ([(None, Raises(), 1)], RuntimeError), ([(None, (Raises(), 0.5), 1)], RuntimeError),
    ([(None, (10 ** 400, 0.5), 1)], OverflowError), ([(None, (0.5, 0.5), np.array([1, 1]))], ValueError),
])
def test_samples(samples, error):
    with pytest.raises(error):
        connected.connected_only(full(), samples)


def test_samples_that_fail_part_way():
    def entries():
        yield (None, (0.5, 0.5), 1)
        raise RuntimeError("stopped")

    with pytest.raises(RuntimeError, match="stopped"):
        connected.connected_only(full(), entries())


def test_cyclic_and_deep_entries():
    cycle = []
    cycle.extend([cycle, cycle, cycle])
    with pytest.raises(TypeError):
        connected.connected_only(full(), [cycle])
    deep = (0.5, 0.5)
    for _ in range(10000):
        deep = (deep, deep)
    with pytest.raises(TypeError):
        connected.connected_only(full(), [(None, deep, 1)])


def test_huge_points_land_on_the_border():
    values = np.zeros((3, 4), np.float32)
    values[2, 3] = 1
    out = connected.connected_only(reading(values), [(None, (1e308, 1e308), 1), (None, (10 ** 300, 2), 1)])
    assert out.read()[2, 3] == 1


@pytest.mark.parametrize("confidence", [reading(np.ones((3, 5), np.float32)), reading(np.ones((4, 4))),
                                        full(4, 3)])
def test_confidence_of_another_size(confidence):
    with pytest.raises(ValueError, match="same size"):
        connected.connected_only(full(), SEED, confidence)


# -- in a child interpreter --------------------------------------------------------

CHILD_CASES = {
    "strided, unaligned and read-only reads": """
        base = np.ones((6, 8), np.float32)
        for values in (base[::2, ::-3], base.T, np.frombuffer(bytes(4 * 48 + 1), np.float32, 48, 1).reshape(6, 8),
                       np.broadcast_to(np.float32(1), (5, 7))):
            out = connected_only(reading(values), [(None, (0.5, 0.5), 1)]).read()
            assert out.shape == values.shape and (out == np.asarray(values, np.float32)).all()
    """,
    "largest masks": """
        values = np.zeros((16384, 3), np.float32)
        values[:, 1] = 1
        out = connected_only(reading(values), [(None, (0.5, 0.99999), 1)]).read()
        assert out[:, 1].all() and not out[:, 0].any()
        values = np.tile(np.float32([1, 0]), (2, 8192))
        out = connected_only(reading(values), [(None, (k / 1000, 0.0), 1) for k in range(1000)]).read()
        assert out.shape == (2, 16384)
    """,
    "no GPU context": """
        gpu.testing.fail_context(True)
        try:
            connected_only(reading(np.ones((2, 2), np.float32)), [(None, (0.5, 0.5), 1)])
        except RuntimeError:
            pass
    """,
    "no mask module": """
        sys.modules["quillmere2.gpu.marquee_field"] = None
        try:
            connected_only(reading(np.ones((2, 2), np.float32)), [])
        except ImportError:
            pass
    """,
}


CHILD_IMPORTS = """\
import types
import numpy as np
import gpu, gpu.testing
from quillmere2.core.connected import connected_only
reading = lambda values: types.SimpleNamespace(read=lambda: values)
"""


@pytest.mark.parametrize("name", sorted(CHILD_CASES))
def test_in_a_child_interpreter(name):
    out = in_child(CHILD_IMPORTS + textwrap.dedent(CHILD_CASES[name]) + "\nprint('done')\n", timeout=300)
    assert out.strip() == "done"
