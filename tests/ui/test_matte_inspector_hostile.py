"""Hostile input at every entry point of quillmere2.ui.matte_inspector: a clear
exception (the caller's own errors pass unchanged) or the stated fallback,
never a crash; the GPU state is back as it was when drawing fails."""
import math
import os
import sys
import types

import bpy
import gpu
import numpy as np
import pytest

from hostile.harness import CLEAR, Boom, Raising, child_outcome, outcome, refused
from quillmere2.core import utils
from quillmere2.gpu import upload_cache
from quillmere2.gpu import transform as gpu_transform
from quillmere2.ui import matte_inspector as mi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_scene import Editor, Space  # noqa: E402

SURROGATE = "\ud800"
HOST_ERRORS = CLEAR + (ReferenceError, RuntimeError)


pytestmark = pytest.mark.usefixtures("no_inspections")


def layer(uid="la", **fields):
    fields.setdefault("mask", object())
    return types.SimpleNamespace(uid=uid, **fields)


def document(uid="d1", layers=None):
    return types.SimpleNamespace(uid=uid, layers=[layer()] if layers is None else layers, width=8, height=4)


def kind(value):
    """A test id that does not use the value itself (some values raise)."""
    return type(value).__name__


SPACES = [
    ("none", None, AttributeError),
    ("raising", Raising(), Boom),
    ("no as_pointer", object(), AttributeError),
    ("as_pointer raises", types.SimpleNamespace(as_pointer=lambda: (_ for _ in ()).throw(Boom("address"))), Boom),
    ("unhashable address", Space([1]), TypeError),
    ("address whose hash raises", Space(Raising()), Boom),
    ("as_pointer takes arguments", types.SimpleNamespace(as_pointer=lambda required: 1), TypeError),
]


@pytest.mark.parametrize("name, space, error", SPACES, ids=[s[0] for s in SPACES])
def test_every_function_refuses_a_space_that_has_no_address(name, space, error):
    dc = document()
    mi.show(Space(99), dc, dc.layers[0])            # a table with an entry looks keys up by their hash
    assert isinstance(refused(mi.resolve, space, dc), error)
    assert isinstance(refused(mi.show, space, dc, dc.layers[0]), error)
    assert isinstance(refused(mi.hide, space), error)
    assert isinstance(refused(mi.toggle, space, dc, dc.layers[0]), error)
    assert mi._views == {99: ("d1", "la")}


@pytest.mark.parametrize("address", [0, -1, 2 ** 64 + 5, -(10 ** 40), "text", SURROGATE, 1.5, math.nan, (1, 2)])
def test_any_hashable_address_keys_an_entry(address):
    dc = document()
    mi.show(Space(address), dc, dc.layers[0])
    assert mi.resolve(Space(address), dc) is dc.layers[0]
    mi.hide(Space(address))
    assert mi._views == {} or address != address         # NaN is never found again


DOCUMENTS = [
    ("none", None, AttributeError),
    ("raising", Raising(), Boom),
    ("layers not iterable", types.SimpleNamespace(uid="d1", layers=5), TypeError),
    ("layers raising", types.SimpleNamespace(uid="d1", layers=Raising()), Boom),
    ("a layer raising", types.SimpleNamespace(uid="d1", layers=[Raising()]), Boom),
    ("a layer without uid", types.SimpleNamespace(uid="d1", layers=[object()]), AttributeError),
    ("mask raising", types.SimpleNamespace(uid="d1", layers=[types.SimpleNamespace(
        uid="la", mask=property(lambda self: 1 / 0)), Raising()]), None),
    ("uid whose comparison raises", types.SimpleNamespace(uid=Raising(), layers=[]), Boom),
]


@pytest.mark.parametrize("name, dc, error", DOCUMENTS, ids=[d[0] for d in DOCUMENTS])
def test_resolve_passes_the_documents_errors_on(name, dc, error):
    good = document()
    mi.show(Space(1), good, good.layers[0])
    result = outcome(mi.resolve, Space(1), dc, allowed=CLEAR)
    if error is None:
        assert result[0] == "ok"
    else:
        assert result[0] == "raised" and isinstance(result[1], error)


@pytest.mark.parametrize("entry, error", [
    (("d1", "la", "extra"), ValueError),
    (("d1",), ValueError),
    (5, TypeError),
    (Raising(), Boom),
    ("ab", None),                                # two items: "a" and "b", which name nothing here
], ids=kind)
def test_an_entry_that_is_no_pair_is_refused(entry, error):
    mi._views[1] = entry
    result = outcome(mi.resolve, Space(1), document())
    if error is None:
        assert result == ("ok", None) and mi._views == {}
    else:
        assert isinstance(result[1], error)


@pytest.mark.parametrize("uid", [SURROGATE, "", "x" * 100000, b"bytes", 7, None])
def test_uids_are_only_compared(uid):
    item = layer(uid)
    dc = document(uid, [item])
    mi.show(Space(1), dc, item)
    assert mi.resolve(Space(1), dc) is item
    assert mi._views[1] == (uid, uid)


def test_show_reads_the_uids_before_storing_anything():
    assert isinstance(refused(mi.show, Space(1), Raising(), layer()), Boom)
    assert isinstance(refused(mi.show, Space(1), document(), object()), AttributeError)
    assert mi._views == {}


def test_a_replaced_table_that_is_no_mapping():
    saved = mi._views
    try:
        mi._views = []
        for call, args in ((mi.resolve, (Space(1), document())), (mi.hide, (Space(1),))):
            assert isinstance(refused(call, *args), (AttributeError, TypeError))
        mi._views = Raising()
        assert isinstance(refused(mi.show, Space(1), document(), layer()), Boom)
    finally:
        mi._views = saved


def test_a_redraw_request_that_fails_reaches_the_caller(monkeypatch):
    def broken():
        raise Boom("no editors")
    monkeypatch.setattr(mi, "tag_image_editors", broken)
    dc = document()
    assert isinstance(refused(mi.show, Space(1), dc, dc.layers[0]), Boom)
    assert mi._views == {1: ("d1", "la")}               # stored before the redraw was asked


# -- drawing ---------------------------------------------------------------------------------


def inspected(editor, mask_pixels=None):
    item = editor.dc.layers.add()
    item.uid = "lm"
    item.mask = utils.new_image("Hostile mask", 4, 2)
    if mask_pixels is not None:
        utils.np_to_image(item.mask, mask_pixels)
    item.image = utils.new_image("Hostile pixels", 4, 2)
    mi.show(editor.space, editor.dc, item)
    return item


def context_of(editor):
    return types.SimpleNamespace(space_data=editor.space)


def region(width=10, height=10, lo=(0.0, 0.0), hi=(1.0, 1.0)):
    return types.SimpleNamespace(width=width, height=height, view2d=types.SimpleNamespace(
        region_to_view=lambda x, y: lo if (x, y) == (0, 0) else hi))


REGIONS = [
    ("none", None, AttributeError),
    ("raising", Raising(), Boom),
    ("no view", types.SimpleNamespace(width=4, height=4), AttributeError),
    ("view position of one number", region(lo=(0.0,)), ValueError),
    ("view position of three numbers", region(hi=(1.0, 1.0, 1.0)), ValueError),
    ("view position that is no sequence", region(lo=0.5), TypeError),
    ("text positions", region(lo=("a", "b")), TypeError),
    ("width of text", region(width="wide"), (TypeError, ValueError)),
    ("huge width", region(width=10 ** 400), (OverflowError, ValueError, TypeError)),
    ("raising position", region(lo=Raising()), Boom),
]


@pytest.mark.parametrize("name, hostile, error", REGIONS, ids=[r[0] for r in REGIONS])
def test_drawing_refuses_a_broken_region_and_restores_the_state(name, hostile, error):
    editor = Editor(size=(8, 4), region=(10, 10))
    inspected(editor)
    seen = {}

    def paint():
        gpu.state.blend_set("MULTIPLY")
        gpu.state.depth_test_set("GREATER")
        seen["result"] = outcome(mi.draw, context_of(editor), hostile, editor.dc, allowed=HOST_ERRORS)
        seen["state"] = gpu.state.blend_get(), gpu.state.depth_test_get()
    editor.draw(paint)
    assert seen["result"][0] == "raised" and isinstance(seen["result"][1], error), seen["result"]
    assert seen["state"] == ("MULTIPLY", "GREATER")


@pytest.mark.parametrize("lo, hi", [
    ((math.nan, math.nan), (math.nan, math.nan)), ((math.inf, 0.0), (-math.inf, 1.0)), ((1e38, 0.0), (-1e38, 1.0)),
    ((0.0, 0.0), (0.0, 0.0)), ((np.float32(0), np.float64(0)), (np.int64(1), True)),
])
def test_views_of_odd_numbers_draw_without_harm(lo, hi):
    editor = Editor(size=(8, 4), region=(10, 10))
    inspected(editor)
    seen = {}
    editor.draw(lambda: seen.setdefault("drew", mi.draw(context_of(editor), region(lo=lo, hi=hi), editor.dc)))
    assert seen["drew"] is True


ROWS = [
    ("none", None, TypeError),
    ("one row", ((1.0, 0.0, 0.0, 0.0),), IndexError),
    ("short rows", ((1.0, 0.0), (0.0, 1.0)), (ValueError, TypeError)),
    ("text rows", ("abcd", "efgh"), (ValueError, TypeError)),
    ("raising", Raising(), Boom),
]


@pytest.mark.parametrize("name, rows, error", ROWS, ids=[r[0] for r in ROWS])
def test_rows_that_are_no_affine_rows_are_refused(name, rows, error, monkeypatch):
    editor = Editor(size=(8, 4), region=(10, 10))
    inspected(editor)
    monkeypatch.setattr(gpu_transform, "inverse_uv_rows", lambda *args: rows)
    seen = {}

    def paint():
        gpu.state.blend_set("ALPHA")
        seen["result"] = outcome(mi.draw, context_of(editor), editor.region, editor.dc, allowed=HOST_ERRORS)
        seen["blend"] = gpu.state.blend_get()
    editor.draw(paint)
    assert isinstance(seen["result"][1], error) and seen["blend"] == "ALPHA"


@pytest.mark.parametrize("texture, error", [
    ("not a texture", TypeError), (Raising(), (Boom, TypeError)), (0, TypeError),
], ids=kind)
def test_an_upload_that_is_no_texture_is_refused(texture, error, monkeypatch):
    editor = Editor(size=(8, 4), region=(10, 10))
    inspected(editor)
    monkeypatch.setattr(upload_cache, "texture_for_image", lambda image: texture)
    seen = {}
    editor.draw(lambda: seen.setdefault("result", outcome(mi.draw, context_of(editor), editor.region, editor.dc,
                                                          allowed=HOST_ERRORS)))
    assert isinstance(seen["result"][1], error)


def test_a_removed_mask_image_raises_reference_error():
    editor = Editor(size=(8, 4), region=(10, 10))
    item = inspected(editor)
    bpy.data.images.remove(item.mask)
    item.mask = None
    mi.show(editor.space, editor.dc, item)
    assert mi.draw(context_of(editor), editor.region, editor.dc) is False        # no mask: dropped
    stale = types.SimpleNamespace(uid="s", mask=bpy.testing.add_image("Stale", 2, 2), image=None,
                                  layer_type="PIXEL")
    dc = types.SimpleNamespace(uid="ds", layers=[stale], width=2, height=2)
    mi.show(Space(3), dc, stale)
    bpy.data.images.remove(stale.mask)
    error = refused(mi.draw, types.SimpleNamespace(space_data=Space(3)), region(), dc, allowed=HOST_ERRORS)
    assert isinstance(error, ReferenceError)


@pytest.mark.parametrize("pixels", [
    np.full((2, 4, 4), np.nan, np.float32), np.full((2, 4, 4), np.inf, np.float32),
    np.full((2, 4, 4), -np.inf, np.float32), np.full((2, 4, 4), 3.4e38, np.float32),
])
def test_masks_of_non_finite_values_draw_a_grey_in_range_or_leave_nan(pixels):
    editor = Editor(size=(8, 4), region=(10, 10), pan=(1, 1))
    inspected(editor, pixels)
    drawn = editor.draw(lambda: mi.draw(context_of(editor), editor.region, editor.dc))
    grey = drawn[2:4, 3:7, 0]
    assert np.all(np.isnan(grey) | ((grey >= 0) & (grey <= 1)))


@pytest.mark.parametrize("layer_type", [Raising(), 5, None, SURROGATE], ids=kind)
def test_a_layer_type_that_is_no_text(layer_type):
    editor = Editor(size=(8, 4), region=(10, 10))
    item = types.SimpleNamespace(uid="lk", mask=utils.new_image("Kind mask", 2, 2),
                                 image=utils.new_image("Kind pixels", 2, 2), layer_type=layer_type)
    dc = types.SimpleNamespace(uid="dk", layers=[item], width=8, height=4)
    mi.show(editor.space, dc, item)
    seen = {}
    editor.draw(lambda: seen.setdefault("result", outcome(mi.draw, context_of(editor), editor.region, dc,
                                                          allowed=HOST_ERRORS)))
    if isinstance(layer_type, Raising):
        assert isinstance(seen["result"][1], Boom)
    else:
        assert seen["result"] == ("ok", True)


def test_drawing_with_the_gpu_gone_in_a_child():
    """The GPU context lost between the table look-up and the draw: an error,
    no crash."""
    result = child_outcome("""
        import types
        from quillmere2.core import utils
        from quillmere2.ui import matte_inspector as mi
        space = types.SimpleNamespace(as_pointer=lambda: 1)
        item = types.SimpleNamespace(uid="l", mask=utils.new_image("M", 2, 2), image=None, layer_type="PIXEL")
        dc = types.SimpleNamespace(uid="d", layers=[item], width=2, height=2)
        region = types.SimpleNamespace(width=4, height=4, view2d=types.SimpleNamespace(
            region_to_view=lambda x, y: (x / 4, y / 4)))
        mi.show(space, dc, item)
        gpu.testing.fail_context(True)
        """, "mi.draw(types.SimpleNamespace(space_data=space), region, dc)")
    assert result[0] == "raised" and result[1] == "RuntimeError"
