"""Hostile input at every entry point of quillmere2.compositor.interactive: a
clear exception or the specified fallback, never a crash. The preview timer
drops a record it cannot handle, reports it and goes on with the others.
Cases that recurse without end run in a child interpreter."""
import math
import types

import bpy
import numpy as np
import pytest

from hostile.harness import Boom, Raising, child_outcome, outcome, refused
from quillmere2.compositor import interactive as it
from quillmere2.compositor import run
from quillmere2.core import utils
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, GroupDraw, StyleDraw
from quillmere2.psd import compat
from quillmere2.typeset import edit


pytestmark = pytest.mark.usefixtures("idle_previews")


def kind(value):
    """A test id that does not use the value itself (some values raise)."""
    return type(value).__name__


def document(uid="doc", size=(4, 3)):
    dc = bpy.context.scene.quillmere.documents.add()
    dc.uid = uid
    dc.width, dc.height = size
    dc.composite = utils.new_image(uid, *size)
    return dc


NUMBERS = [
    ("text", "512", TypeError), ("none", None, TypeError), ("flag", True, TypeError),
    ("complex", 1 + 1j, TypeError), ("array", np.array([1.0, 2.0]), TypeError), ("list", [512], TypeError),
    ("nan", math.nan, ValueError), ("infinity", math.inf, ValueError), ("negative", -1, ValueError),
    ("huge int", 10 ** 400, OverflowError), ("raising", Raising(), Boom),
]


@pytest.mark.parametrize("name, value, error", NUMBERS, ids=[n[0] for n in NUMBERS])
def test_preview_scale_refuses_what_is_no_size(name, value, error):
    assert isinstance(refused(it.preview_scale, value, 512), error)
    assert isinstance(refused(it.preview_scale, 512, value), error)


@pytest.mark.parametrize("width, height, expected", [
    (np.float32(512), np.int64(512), 1.0), (np.uint8(0), 0, 1.0), (1e300, 1e300, 0.0), (5e-324, 0, 1.0),
])
def test_preview_scale_takes_any_real_size(width, height, expected):
    assert it.preview_scale(width, height) == expected


@pytest.mark.parametrize("name, value, error", NUMBERS + [("zero", 0, ValueError)],
                         ids=[n[0] for n in NUMBERS] + ["zero"])
def test_scale_draws_refuses_a_scale_that_is_no_positive_number(name, value, error):
    record = StyleDraw([], definition='{"Stroke":{"size":4}}')
    assert isinstance(refused(it.scale_draws, [record], value), error)
    assert record.definition == '{"Stroke":{"size":4}}'


def raising_definition():
    class Record(EffectDraw):
        @property
        def definition(self):
            raise Boom("definition")

        @definition.setter
        def definition(self, value):
            pass

    return Record()


DEFINITIONS = [
    ("not text", 5, TypeError),
    ("not JSON", "{Stroke", ValueError),
    ("nested without end", "[" * 100000 + "]" * 100000, RecursionError),
    ("no style named", "{}", ValueError),
    ("a number", "3", ValueError),
    ("a list of numbers", "[1, 2]", ValueError),
    ("too large a size", '{"Stroke":{"size":%s}}' % ("9" * 400), OverflowError),
]


@pytest.mark.parametrize("name, definition, error", DEFINITIONS, ids=[d[0] for d in DEFINITIONS])
def test_malformed_style_records_are_refused_and_left_as_they_were(name, definition, error):
    record = StyleDraw([], definition=definition)
    assert isinstance(refused(it.scale_draws, [record], 0.5), error)
    assert record.definition == definition


@pytest.mark.parametrize("definition, expected", [
    ('{"Stroke":{"size":"\\ud800","label":"\ud800"}}', '{"Stroke":{"size":"\\ud800","label":"\\ud800"}}'),
    ('{"Stroke":{"size":NaN,"distance":-Infinity}}', '{"Stroke":{"size":NaN,"distance":-Infinity}}'),
    ('{"Stroke":{"size":{"nested":4}},"Extra":{"size":4}}', '{"Stroke":{"size":{"nested":4}},"Extra":{"size":4}}'),
])
def test_odd_but_wellformed_records_are_written_back(definition, expected):
    record = EffectDraw(definition=definition)
    it.scale_draws([record], 0.5)
    assert record.definition == expected


def frozen_record():
    class Frozen(EffectDraw):
        def __setattr__(self, name, value):
            raise AttributeError("cannot assign to field %r" % name)

    record = object.__new__(Frozen)
    object.__setattr__(record, "definition", '{"Stroke":{"size":4}}')
    return record


DRAW_LISTS = [
    ("not iterable", lambda: 5, TypeError),
    ("none", lambda: None, TypeError),
    ("raising", Raising, Boom),
    ("a record whose definition raises", lambda: [raising_definition()], Boom),
    ("a record refusing its new definition", lambda: [frozen_record()], AttributeError),
    ("a blur whose params are no sequence", lambda: [AdjustDraw("GAUSSIAN_BLUR", 5)], TypeError),
    ("a blur whose params raise", lambda: [AdjustDraw("GAUSSIAN_BLUR", Raising())], Boom),
    ("a mode that cannot be compared", lambda: [AdjustDraw(Raising())], Boom),
    ("a group whose draws are no list", lambda: [GroupDraw(draws=7)], TypeError),
]


@pytest.mark.parametrize("name, make, error", DRAW_LISTS, ids=[d[0] for d in DRAW_LISTS])
def test_scale_draws_refuses_malformed_draw_lists(name, make, error):
    assert isinstance(refused(it.scale_draws, make(), 0.5), error)


@pytest.mark.parametrize("shape", ["cycle", "deep"])
def test_groups_nested_without_end_raise_recursion_error(shape):
    setup = """
        from quillmere2.compositor import interactive as it
        from quillmere2.gpu.draw import GroupDraw
        if "{shape}" == "cycle":
            top = GroupDraw([])
            top.draws.append(top)
        else:
            top = GroupDraw([])
            for _ in range(200000):
                top = GroupDraw([top])
    """.format(shape=shape)
    assert child_outcome(setup, "it.scale_draws([top], 0.5)")[:2] == ("raised", "RecursionError")


# -- requests --------------------------------------------------------------------------


class NoPointer:
    uid = "x"


@pytest.mark.parametrize("name, context, scene, document, error", [
    ("context raising", Raising(), None, None, Boom),
    ("scene without pointer", None, object(), None, AttributeError),
    ("scene raising", None, Raising(), None, Boom),
    ("document raising", None, "scene", Raising(), Boom),
    ("document without uid", None, "scene", object(), AttributeError),
    ("unhashable uid", None, "scene", types.SimpleNamespace(uid=["x"]), TypeError),
], ids=kind)
def test_request_refuses_objects_it_cannot_read(name, context, scene, document, error):
    if isinstance(scene, str):
        scene = bpy.context.scene
    if document is None:
        document = NoPointer()
    assert isinstance(refused(it.request, context, scene, document), error)
    assert it._pending == {} and not bpy.app.timers.is_registered(it._tick)


def test_request_takes_any_text_for_a_uid():
    it.request(bpy.context, bpy.context.scene, types.SimpleNamespace(uid="\ud800\U0010ffff"))
    assert [k[1] for k in it._pending] == ["\ud800\U0010ffff"]


@pytest.mark.parametrize("kwargs, error", [
    ({"scene": Raising()}, Boom), ({"scene": object()}, AttributeError),
    ({"document": Raising()}, Boom), ({"owner": Raising()}, Boom),
], ids=["scene raising", "scene without pointer", "document raising", "owner raising"])
def test_cancel_refuses_objects_it_cannot_read(kwargs, error):
    it.request(bpy.context, bpy.context.scene, types.SimpleNamespace(uid="a"))
    assert isinstance(refused(it.cancel, **kwargs), error)
    assert len(it._pending) == 1


def test_cancel_and_clear_take_odd_tables(monkeypatch):
    monkeypatch.setattr(it, "_pending", {5: 1, (1, 2): 2, (1, 2, 3): 3})
    assert isinstance(refused(it.cancel, owner=3), TypeError)
    monkeypatch.setattr(it, "_pending", {(1, 2): 2, (1, 2, 3): 3})
    assert isinstance(refused(it.cancel, owner=3), IndexError)
    it.clear()
    assert it._pending == {}


# -- resolution, previews and the timer ----------------------------------------------------


@pytest.mark.parametrize("name, entry, error", [("not a mapping", 5, TypeError), ("missing keys", {}, KeyError)],
                         ids=["not a mapping", "missing keys"])
def test_resolve_refuses_malformed_records(name, entry, error):
    assert isinstance(refused(it._resolve, entry), error)


def test_a_window_that_cannot_be_compared_is_no_open_window():
    # The host's windows compare unequal to it (or the comparison raises).
    entry = {"scene": bpy.context.scene, "window": Raising(), "uid": "x"}
    result = outcome(it._resolve, entry)
    assert result == ("ok", None) or isinstance(result[1], Boom)


def test_resolve_of_a_record_naming_no_live_objects_is_none():
    assert it._resolve({"scene": object(), "window": object(), "uid": object()}) is None


@pytest.mark.parametrize("name, answer, error", [
    ("no offscreen", object(), AttributeError),
    ("size raising", types.SimpleNamespace(width=Raising(), height=1, texture_color=None), Boom),
    ("texture without filter", types.SimpleNamespace(width=1, height=1, texture_color=None), AttributeError),
], ids=kind)
def test_preview_refuses_what_the_runner_answers(monkeypatch, name, answer, error):
    monkeypatch.setattr(run, "gpu_composite", lambda **kwargs: answer)
    dc = document()
    assert isinstance(refused(it._preview, bpy.context.scene, dc, bpy.context.window), error)


@pytest.mark.parametrize("held", [np.zeros((3, 3), np.float32), [[0.0] * 4] * 12, np.zeros((3, 4, 4), "U1"),
                                  Raising()], ids=["two axes", "a list", "text", "raising"])
def test_preview_refuses_held_pixels_it_cannot_premultiply(monkeypatch, held):
    dc = document()
    monkeypatch.setattr(utils, "image_to_np", lambda image: held)
    error = refused(it._preview, bpy.context.scene, dc, bpy.context.window)
    assert isinstance(error, (ValueError, TypeError, Boom))


@pytest.mark.parametrize("dtype", ["float64", "float16", "uint8", "int32", "bool"])
def test_held_pixels_of_any_real_type_are_premultiplied(monkeypatch, dtype):
    dc = document(size=(2, 1))
    held = np.ones((1, 2, 4), dtype)
    monkeypatch.setattr(utils, "image_to_np", lambda image: held[:, ::-1])      # strided too
    monkeypatch.setattr(run, "gpu_composite", lambda **kwargs: None)
    it._preview(bpy.context.scene, dc, bpy.context.window)
    # nothing published without a result; the mark is left alone
    assert dc.composite.alpha_mode == "STRAIGHT"


def test_ready_refuses_a_broken_table_block(monkeypatch):
    dc = document()
    monkeypatch.setattr(compat, "preview_luts", lambda: object())
    assert isinstance(refused(it._ready, dc), TypeError)

    class Block:
        def __enter__(self):
            return object()

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(compat, "preview_luts", Block)
    assert isinstance(refused(it._ready, dc), AttributeError)


def test_editing_text_lets_other_errors_through():
    class Session:
        @property
        def _scene(self):
            raise Boom("scene")

    edit._session = Session()
    assert isinstance(refused(it._editing_text, bpy.context.scene, document()), Boom)
    edit._session = types.SimpleNamespace(_scene=Raising(), _dc=None)
    assert isinstance(refused(it._editing_text, bpy.context.scene, document("b")), Boom)


@pytest.mark.parametrize("bad", ["a number", "empty", "no revision", "a record without drawn",
                                 "a deadline that is no number"])
def test_the_timer_drops_records_it_cannot_handle(monkeypatch, capsys, bad):
    live = {"scene": bpy.context.scene, "window": bpy.context.window, "uid": "doc"}
    entry = {"a number": 5, "empty": {}, "no revision": live,
             "a record without drawn": dict(live, revision=1, deadline=1e9, last_preview=0.0),
             "a deadline that is no number": dict(live, revision=1, deadline="soon")}[bad]
    document()
    it.request(bpy.context, bpy.context.scene, document("good"))
    previews = []
    monkeypatch.setattr(it, "_preview", lambda scene, dc, window: previews.append(dc.uid) or False)
    it._pending[("bad",)] = entry
    assert it._tick() == 0.01
    assert list(it._pending) != [] and ("bad",) not in it._pending and previews == ["good"]
    assert capsys.readouterr().out.startswith("QuillMere: slider preview stopped: ")


def test_a_zero_sized_document_previews_at_full_scale(monkeypatch):
    class Sized:
        uid = "empty"
        width = height = 0
        composite = None

    asked = []
    monkeypatch.setattr(run, "gpu_composite", lambda **kwargs: asked.append(kwargs["preview_scale"]))
    assert it._preview(bpy.context.scene, Sized(), bpy.context.window) is False
    assert asked == [1.0]


def test_flush_lets_malformed_records_through():
    it._pending[("bad",)] = {}
    assert isinstance(refused(it.flush), KeyError)


def test_the_timer_and_flush_take_a_table_that_changes_under_them(monkeypatch):
    it.request(bpy.context, bpy.context.scene, document("a"))
    it.request(bpy.context, bpy.context.scene, document("b"))

    def clearing(scene, dc, window):
        it._pending.clear()
        return False

    monkeypatch.setattr(it, "_preview", clearing)
    monkeypatch.setattr(run, "gpu_composite", lambda *a, **k: it._pending.clear())
    assert it._tick() is None
    it.request(bpy.context, bpy.context.scene, document("c"))
    it.flush()
    assert it._pending == {}
