"""Hostile arrays at every entry point that takes pixels or tables.

`VALUES` is a table of hostile arrays (every element type, wrong axes and
channels, empty sides, strides of every kind, unaligned memory, non-finite
values, objects that are no arrays); `ENTRIES` the entry points, each with the
rule of what it must accept and a NumPy rendition of its answer. Every value
goes to every entry: an input the rule accepts must give the rendition's
answer exactly; any other input must be refused with a clear exception.
A new entry point that takes arrays adds an `Entry` row.
"""
import types

import numpy as np
import pytest

from hostile.harness import Raising, assert_clear, outcome

from quillmere2.core import feed_semantics as fs
from quillmere2.core import gpu_lockout
from quillmere2.gpu import display_transform as dt
from quillmere2.gpu import textures
from colour_config import CPU_APPROXIMATION, SRGB_STANDARD, current_config
from preview_refs import depth_preview

pytest.importorskip("PyOpenColorIO")

RNG = np.random.default_rng(2024)


def grid(shape=(2, 3, 4), dtype=np.float32):
    return RNG.uniform(-1.5, 2.5, shape).astype(dtype)


def unaligned(shape=(2, 3, 4)):
    count = int(np.prod(shape))
    raw = bytearray(4 * count + 1)
    view = np.frombuffer(raw, np.float32, count, 1).reshape(shape)
    view[...] = grid(shape)
    return view


def with_values(*values):
    a = grid()
    a.flat[: len(values)] = values
    a[1, 2, 0] = values[0]
    return a


VALUES = {
    # element types
    **{f"dtype {np.dtype(t).str}": (lambda t=t: grid(dtype=t)) for t in [
        np.float16, np.float32, np.float64, np.longdouble, np.int8, np.uint8, np.int16, np.uint16, np.int32,
        np.uint32, np.int64, np.uint64, bool, ">f4", ">f8", ">i2", ">u8"]},
    "dtype complex64": lambda: grid().astype(np.complex64),
    "dtype complex128": lambda: grid().astype(np.complex128),
    "dtype object": lambda: grid().astype(object),
    "dtype text": lambda: np.full((2, 3, 4), "1.5"),
    "dtype bytes": lambda: np.full((2, 3, 4), b"1"),
    "dtype datetime": lambda: np.zeros((2, 3, 4), "M8[s]"),
    "dtype timedelta": lambda: np.zeros((2, 3, 4), "m8[s]"),
    "dtype void": lambda: np.zeros((2, 3, 4), "V4"),
    "dtype record": lambda: np.zeros((2, 3, 4), [("x", "f4")]),
    # axes and channels
    **{f"shape {shape}": (lambda shape=shape: grid(shape)) for shape in [
        (), (4,), (3, 4), (2, 3), (2, 3, 0), (2, 3, 1), (2, 3, 2), (2, 3, 3), (2, 3, 5), (2, 3, 4, 1),
        (1, 2, 3, 4), (0, 3, 4), (3, 0, 4), (0, 0, 3), (256, 3), (256, 4), (256, 5), (1024,), (4, 256),
        (256, 3, 1), (1, 256, 4)]},
    # layouts
    "fortran order": lambda: np.asfortranarray(grid()),
    "flipped": lambda: grid()[::-1, ::-1],
    "every other column": lambda: grid((2, 6, 4))[:, ::2],
    "channels 1 to 4 of 6": lambda: grid((2, 3, 6))[..., 1:5],
    "channels reversed": lambda: grid()[..., ::-1],
    "axes swapped": lambda: grid((3, 2, 4)).swapaxes(0, 1),
    "zero strides": lambda: np.broadcast_to(grid((1, 1, 4)), (2, 3, 4)),
    "read-only": lambda: _read_only(),
    "unaligned": unaligned,
    "unaligned table": lambda: unaligned((256, 4)),
    "float64 table strided": lambda: grid((256, 8), np.float64)[:, ::2],
    "too large to allocate": lambda: np.broadcast_to(np.float32(0.5), (1 << 20, 1 << 20, 4)),
    # values
    "NaN and infinities": lambda: with_values(np.nan, np.inf, -np.inf, 0.5),
    "extremes": lambda: with_values(3.4028235e38, -3.4028235e38, 1e-45, -0.0),
    # no arrays
    "None": lambda: None,
    "int": lambda: 5,
    "float": lambda: 2.5,
    "text": lambda: "pixels",
    "nested lists": lambda: grid().tolist(),
    "ragged lists": lambda: [[[0.0, 0.0, 0.0, 1.0]], [[0.0]]],
    "bytes": lambda: bytes(96),
    "bytearray": lambda: bytearray(96),
    "memoryview": lambda: memoryview(grid()),
    "range": lambda: range(24),
    "raising object": Raising,
}


def _read_only():
    a = grid()
    a.flags.writeable = False
    return a


# -- the rules --------------------------------------------------------------------


def as_real_array(value, any_object):
    """NumPy's array of `value` when an entry reading real numbers must take
    it (a buffer, or with `any_object` anything NumPy converts), else None."""
    if not any_object:
        try:
            memoryview(value)
        except (TypeError, ValueError):
            if not isinstance(value, np.ndarray):
                return None
    try:
        a = np.asarray(value)
    except Exception:  # noqa: BLE001 - NumPy cannot make an array of it
        return None
    return a if a.dtype.kind in "biuf" else None


def native(a):
    if a.dtype.kind == "f" and a.dtype.itemsize > 8:
        return a.astype(np.float64)
    return a.astype(a.dtype.newbyteorder("="))


class Entry:
    """An entry point: `call(value)`; `expect(value)` is the rendition of the
    answer for an accepted value, or None when the value must be refused."""

    def __init__(self, name, call, expect, check=None):
        self.name, self.call, self.expect = name, call, expect
        self.check = check or (lambda got, want: _same(got, want))


def _same(got, want):
    assert isinstance(got, np.ndarray)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


PACKED = types.SimpleNamespace(source_alpha_is_data=True)


def expect_coverage(value):
    a = as_real_array(value, False)
    if a is None or a.ndim != 3 or a.shape[2] < 4:
        return None
    out = native(a).copy()
    out[..., 3] = 1
    return out


def expect_preview(mode):
    def expect(value):
        a = as_real_array(value, False)
        if a is None or a.ndim != 3 or a.shape[2] < 4:
            return None
        result = a.astype(np.float32)
        if mode == "NORMAL":
            result[..., :3] = result[..., :3] * 0.5 + 0.5
        elif mode == "DEPTH":
            return depth_preview(result)
        result[..., 3] = 1
        return result
    return expect


def texels(texture):
    return np.array(texture.read().to_list(), np.float32).reshape(texture.height, texture.width, -1)


def expect_texture(value):
    a = as_real_array(value, True)
    if a is None or a.ndim != 3 or a.shape[2] != 4 or 0 in a.shape:
        return None
    return a.astype(np.float32)


def expect_table(value):
    a = as_real_array(value, True)
    if a is None or a.ndim != 2 or a.shape[0] != 256 or a.shape[1] not in (3, 4):
        return None
    out = np.ones((1, 256, 4), np.float32)
    out[0, :, : a.shape[1]] = a
    return out


@pytest.fixture(scope="module")
def processors():
    with current_config(SRGB_STANDARD):
        yield dt._processors("Standard", "")[3:]


def expect_display(value, processors):
    a = as_real_array(value, True)
    if a is None or a.ndim != 3 or a.shape[2] < 3:
        return None
    return dt._cpu(np.ascontiguousarray(a, np.float32), *processors)


ENTRIES = [
    Entry("coverage_resource", lambda v: fs.coverage_resource(PACKED, v), expect_coverage),
    *[Entry(f"preview_pixels {mode}", lambda v, mode=mode: fs.preview_pixels(v, mode), expect_preview(mode))
      for mode in ("RAW", "NORMAL", "DEPTH")],
    Entry("texture_from_np", lambda v: texels(textures.texture_from_np(v)), expect_texture),
    Entry("lut_texture", lambda v: texels(textures.lut_texture(v)), expect_table),
]
DISPLAY_ENTRIES = ["_cpu", "convert"]


# -- the tests --------------------------------------------------------------------


def answer(entry_call, expect, value_of):
    """Runs one entry on one value against its rendition."""
    value = value_of()
    try:
        want = expect(value)
    except MemoryError:
        want = MemoryError
    got = outcome(entry_call, value)
    if want is None or want is MemoryError:
        assert got[0] == "raised", "accepted, answered %r" % (got[1],)
        return got[1]
    assert got[0] == "ok", "refused an input it must take: %r" % (got[1],)
    return got[1], want


@pytest.mark.parametrize("value", VALUES, ids=list(VALUES))
@pytest.mark.parametrize("entry", ENTRIES, ids=[e.name for e in ENTRIES])
def test_array_entries(entry, value):
    result = answer(entry.call, entry.expect, VALUES[value])
    if isinstance(result, tuple):
        entry.check(*result)


@pytest.mark.parametrize("value", VALUES, ids=list(VALUES))
def test_display_cpu(processors, value):
    result = answer(lambda v: dt._cpu(v, *processors), lambda v: expect_display(v, processors), VALUES[value])
    if isinstance(result, tuple):
        _same(*result)


@pytest.mark.parametrize("value", VALUES, ids=list(VALUES))
def test_display_convert_answers_alike_on_both_paths(processors, capsys, value):
    # Allowed or refused the GPU, convert accepts and refuses the same input,
    # with the same answer (the GPU's within its precision).
    pixels = VALUES[value]()
    answers = []
    for refuse in (False, True):
        try:
            if refuse:
                with gpu_lockout.cpu_only():
                    answers.append(("ok",) + dt.convert(pixels, "Standard"))
            else:
                answers.append(("ok",) + dt.convert(pixels, "Standard"))
        except Exception as error:  # noqa: BLE001 - judged below
            assert_clear(error)
            answers.append(("raised", type(error)))
    (gpu_kind, *gpu), (cpu_kind, *cpu) = answers
    assert gpu_kind == cpu_kind, answers
    if gpu_kind == "raised":
        assert gpu == cpu
        return
    assert gpu[0].shape == cpu[0].shape and gpu[0].dtype == cpu[0].dtype == np.float32
    np.testing.assert_allclose(gpu[0], cpu[0], rtol=0, atol=1e-5 + CPU_APPROXIMATION)
    want = expect_display(pixels, processors)
    np.testing.assert_array_equal(cpu[0], want)
    assert cpu[2] == "CPU" and gpu[2] == ("GPU" if gpu[0].shape[2] == 4 and gpu[0].size else "CPU")
    # Only a failed GPU attempt prints; no input here is one.
    assert "cached view uses CPU conversion" not in capsys.readouterr().out
