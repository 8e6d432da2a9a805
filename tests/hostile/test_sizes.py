"""Hostile sizes and numbers at every entry point that takes them.

`SIZES` is a table of hostile values for a size or a number (0, negative,
2**31, 2**63, beyond 64 bits, fractions, NaN, infinities, truth values, text,
NumPy scalars, objects whose conversions raise); `ENTRIES` the entry points,
each with the rule of which values it takes and what it answers then. Every
value goes to every entry: an accepted value must give the rule's answer, any
other must be refused with a clear exception, and the module's state (the
offscreen pool above all) must stay sound either way. A new entry point that
takes sizes or numbers adds an `Entry` row.
"""
import math
import operator
import types

import bpy
import numpy as np
import pytest

from hostile.harness import CLEAR, Boom, Raising, outcome

from quillmere2.core import document
from quillmere2.gpu import offscreen, opaque_feed, textures

MIB_256 = 268435456
SIDE = 8          # the other side of every request
LIMIT = 1 << 20   # the most pixels a side may count


class Index:
    """An object that is a whole number only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


SIZES = {
    "0": 0, "1": 1, "8": 8, "-1": -1, "-8": -8, "2**20": 1 << 20, "2**20 + 1": (1 << 20) + 1,
    "2**31 - 1": 2 ** 31 - 1, "2**31": 2 ** 31, "2**63 - 1": 2 ** 63 - 1, "2**63": 2 ** 63,
    "2**64 + 8": 2 ** 64 + 8, "-2**63": -(2 ** 63), "2**100": 2 ** 100, "8.0": 8.0, "8.5": 8.5,
    "1e300": 1e300, "-0.0": -0.0, "nan": math.nan, "inf": math.inf, "-inf": -math.inf, "True": True,
    "False": False, "None": None, "'8'": "8", "b'8'": b"8", "[8]": [8], "int64 8": np.int64(8),
    "uint64 max": np.uint64(2 ** 64 - 1), "int8 -8": np.int8(-8), "float32 8": np.float32(8),
    "float64 8.0": np.float64(8.0), "float64 nan": np.float64("nan"), "index 8": Index(8),
    "index 2**70": Index(2 ** 70), "index raising": Index(Boom("index")), "raising object": Raising(),
}


def whole(value):
    """The int of a whole number as Python's index protocol reads it (never a
    truth value), or None."""
    if isinstance(value, (bool, np.bool_)):
        return None
    try:
        return operator.index(value)
    except Exception:  # noqa: BLE001 - no whole number
        return None


def real(value):
    """The float of a real number (truth values count), or None."""
    if isinstance(value, (str, bytes, list)) or value is None:
        return None
    try:
        return float(value)
    except Exception:  # noqa: BLE001 - no real number
        return None


def assert_pool_sound():
    """Every idle buffer waits under its own size, and the byte total is a
    real number within the cap."""
    total = 0
    for (owner, w, h), bucket in offscreen._offscreen_pool.items():
        for off in bucket:
            assert (off.width, off.height) == (w, h)
            total += w * h * 16
    assert isinstance(total, int) and 0 <= total <= MIB_256


# -- the entries ----------------------------------------------------------------------


class Entry:
    """`call(value)` answers for one value; `expect(value)` is the rule:
    Refuse (the value must be refused), or a check(result) for an accepted one."""

    def __init__(self, name, call, expect):
        self.name, self.call, self.expect = name, call, expect


REFUSE = None


def request(function):
    def expect(value):
        n = whole(value)
        if n is None or not 1 <= n <= LIMIT:
            return REFUSE
        if n > 16384:       # beyond what the host's GPU makes: the host's own error
            return "host"
        return lambda off: (off.width, off.height) == (n, SIDE) if function == "acquire" else \
            [(o.width, o.height) for o in off] == [(n, SIDE)] * 2
    return expect


def release(value):
    off = offscreen.acquire_offscreen(SIDE, SIDE)
    offscreen.release_offscreen(off, value, SIDE)
    pooled = [b for bucket in offscreen._offscreen_pool.values() for b in bucket]
    return off, pooled


def expect_release(value):
    n = whole(value)
    kept = n == SIDE or bool(isinstance(value, float) and value == SIDE)
    return lambda answer: (answer[1] == [answer[0]]) is kept


def read(value):
    off = offscreen.acquire_offscreen(SIDE, SIDE)
    return offscreen.read_offscreen(off, value, SIDE)


def expect_read(value):
    n = whole(value)
    if n is None or not 1 <= n <= SIDE:
        return REFUSE          # beyond the buffer: the host refuses the area
    return lambda pixels: pixels.shape == (SIDE, n, 4) and pixels.dtype == np.float32


def read_premultiplied(value):
    off = offscreen.acquire_offscreen(SIDE, SIDE)
    return offscreen.read_premultiplied(off, value, SIDE)


def expect_premultiplied(value):
    n = whole(value)
    if n is None or not 1 <= n <= LIMIT:
        return REFUSE
    if n > 16384:
        return "host"
    return lambda pixels: pixels.shape == (SIDE, n, 4)


def read_override(value):
    textures.set_override("layer", offscreen.acquire_offscreen(SIDE, SIDE), SIDE, SIDE)
    return textures.read_override("layer", value, SIDE)


def flat_image(width, height=SIDE):
    textures.set_solid("flat", (0.25, 0.5, 0.75, 0.0))
    return types.SimpleNamespace(name="flat", size=(width, height), session_uid=7)


def preview_side(n, factor):
    scaled = n * factor
    return 1 if not scaled >= 1 else max(1, round(scaled))


def expect_image_side(function):
    def expect(value):
        n = whole(value)
        if n is None or not 0 <= n <= LIMIT:
            return REFUSE
        if n == 0:
            return lambda answer: answer is None
        if function == "opaque_resource":
            if n > 16384:
                return "host"
            return lambda texture: (texture.width, texture.height) == (n, SIDE)
        factor = min(1.0, 4 / max(n, SIDE))
        shape = (preview_side(SIDE, factor), preview_side(n, factor), 4)
        return lambda pixels: pixels.shape == shape and (pixels[..., 3] == 1).all()
    return expect


def expect_limit(value):
    limit = real(value)
    if limit is None:
        return REFUSE
    factor = min(1.0, limit / 40)
    shape = (preview_side(20, factor), preview_side(40, factor), 4)
    return lambda pixels: pixels.shape == shape


def new_document(value):
    return document.new_document(bpy.context, "Doc", value, SIDE)


def expect_canvas(value):
    n = whole(value)
    if n is None or not 1 <= n <= 16384:
        return REFUSE
    return lambda dc: (dc.width, dc.height) == (n, SIDE)


DOCS = [types.SimpleNamespace(name="first"), types.SimpleNamespace(name="second")]


def active_document(value):
    scene = types.SimpleNamespace(quillmere=types.SimpleNamespace(documents=DOCS, active_doc=value))
    return document.qm_doc(None, scene)


def expect_active(value):
    try:
        i = int(value)
    except Exception:  # noqa: BLE001 - no index at all
        return REFUSE
    return lambda dc: dc is (DOCS[i] if 0 <= i < len(DOCS) else DOCS[0])


ENTRIES = [
    Entry("acquire_offscreen", lambda v: offscreen.acquire_offscreen(v, SIDE), request("acquire")),
    Entry("get_offscreens", lambda v: offscreen.get_offscreens(v, SIDE), request("pairs")),
    Entry("release_offscreen", release, expect_release),
    Entry("read_offscreen", read, expect_read),
    Entry("read_premultiplied", read_premultiplied, expect_premultiplied),
    Entry("read_override", read_override, expect_read),
    Entry("opaque_resource side", lambda v: opaque_feed.opaque_resource(flat_image(v)),
          expect_image_side("opaque_resource")),
    Entry("preview_pixels side", lambda v: opaque_feed.preview_pixels(flat_image(v), 4),
          expect_image_side("preview_pixels")),
    Entry("preview_pixels limit", lambda v: opaque_feed.preview_pixels(flat_image(40, 20), v), expect_limit),
    Entry("new_document", new_document, expect_canvas),
    Entry("qm_doc active_doc", active_document, expect_active),
]


@pytest.fixture(autouse=True)
def clean_tables():
    opaque_feed.clear()
    yield
    opaque_feed.clear()


@pytest.mark.parametrize("value", SIZES, ids=list(SIZES))
@pytest.mark.parametrize("entry", ENTRIES, ids=[e.name for e in ENTRIES])
def test_size_entries(entry, value):
    rule = entry.expect(SIZES[value])
    # The host's own refusal of a GPU object it cannot make is a clear answer too.
    got = outcome(entry.call, SIZES[value], allowed=CLEAR + ((RuntimeError,) if rule == "host" else ()))
    if rule is REFUSE or rule == "host":
        assert got[0] == "raised", "accepted, answered %r" % (got[1],)
    else:
        assert got[0] == "ok", "refused a value it must take: %r" % (got[1],)
        assert rule(got[1]), "wrong answer %r" % (got[1],)
    assert_pool_sound()
    # The pool keeps answering with buffers of the size asked for.
    off = offscreen.acquire_offscreen(SIDE, SIDE)
    assert (off.width, off.height) == (SIDE, SIDE)
    offscreen.release_offscreen(off, SIDE, SIDE)
    assert_pool_sound()
