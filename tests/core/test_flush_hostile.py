"""Hostile input at every entry point of quillmere2.core.flush: a clear
exception or the specified fallback, never a crash, and a refused mark
changes nothing. Cases that touch freed GPU objects run in a child
interpreter."""
import math
import types

import bpy
import numpy as np
import pytest

from hostile.harness import Boom, Raising, child_outcome, outcome, refused
from quillmere2.core import flush, history, utils
from quillmere2.gpu import offscreen, textures


pytestmark = pytest.mark.usefixtures("idle_writeback")


def kind(value):
    return type(value).__name__


SIDES = [
    ("text", "4", TypeError), ("none", None, TypeError), ("flag", True, TypeError), ("float", 4.0, TypeError),
    ("nan", math.nan, TypeError), ("infinity", math.inf, TypeError), ("complex", 4 + 0j, TypeError),
    ("array", np.array([4]), TypeError), ("zero", 0, ValueError), ("negative", -4, ValueError),
    ("huge", 2 ** 64, ValueError), ("past the limit", 2 ** 40, ValueError), ("raising", Raising(), Boom),
]


@pytest.mark.parametrize("name, value, error", SIDES, ids=[s[0] for s in SIDES])
def test_a_mark_refuses_sizes_that_are_no_pixel_counts(name, value, error):
    image = utils.new_image("Paint", 2, 2)
    for args in ((image, value, 2), (image, 2, value)):
        assert isinstance(refused(flush.mark_layer_dirty, *args), error)
    assert flush._dirty_layers == {} and not flush._flush_timer_armed and history.records == []


def test_a_mark_takes_sizes_of_any_whole_number_type():
    image = utils.new_image("Paint", 2, 2)
    flush.mark_layer_dirty(image, np.int64(2), np.uint8(2), completed_edit=False)
    assert flush._dirty_layers["Paint"][1:] == (2, 2)


class Named:
    def __init__(self, name):
        self.name = name


IMAGES = [
    ("none", None, TypeError), ("no name", object(), AttributeError), ("bytes name", Named(b"Paint"), TypeError),
    ("number name", Named(3), TypeError), ("raising", Raising(), Boom),
]


@pytest.mark.parametrize("name, image, error", IMAGES, ids=[i[0] for i in IMAGES])
def test_a_mark_refuses_what_is_no_image(name, image, error):
    assert isinstance(refused(flush.mark_layer_dirty, image, 2, 2), error)
    assert flush._dirty_layers == {} and history.records == []


@pytest.mark.parametrize("keyword", ["schedule", "completed_edit"])
def test_flags_whose_truth_raises_change_nothing(keyword):
    image = utils.new_image("Paint", 2, 2)
    assert isinstance(refused(flush.mark_layer_dirty, image, 2, 2, **{keyword: Raising()}), Boom)
    assert flush._dirty_layers == {} and not flush._flush_timer_armed


def test_a_lone_surrogate_name_is_a_key_like_any_other():
    image = Named("Paint \ud800")
    flush.mark_layer_dirty(image, 2, 2, completed_edit=False)
    assert list(flush._dirty_layers) == ["Paint \ud800"]
    assert flush.flush_dirty_layers() is True            # no override: dropped unwritten
    assert flush._dirty_layers == {}


@pytest.mark.parametrize("extra", [("image", 2, 2, 2), ("image",)])
def test_positional_flags_and_missing_sizes_are_type_errors(extra):
    with pytest.raises(TypeError):
        flush.mark_layer_dirty(*extra)


class Broken:
    """An image whose alpha mode cannot be read, as a half-freed wrapper."""

    name = "Broken"
    size = (2, 2)

    @property
    def alpha_mode(self):
        raise Boom("alpha mode")


def resident_override(name, size=(2, 2)):
    off = offscreen.acquire_offscreen(*size)
    textures.set_override(name, off, *size)
    return off


def test_a_commit_to_an_unreadable_image_records_it_alone_and_raises_its_error():
    resident_override("Broken")
    assert isinstance(refused(flush.mark_layer_dirty, Broken(), 2, 2), Boom)
    assert [r.has_pixels for r in history.records] == [False]
    assert list(flush._dirty_layers) == ["Broken"]


def test_a_flush_passes_on_errors_of_the_callers_objects():
    resident_override("Broken")
    flush.mark_layer_dirty(Broken(), 2, 2, completed_edit=False)
    assert isinstance(refused(flush.flush_dirty_layers), Boom)
    assert list(flush._dirty_layers) == ["Broken"]


@pytest.mark.parametrize("value", [("too", "short"), "text", None, (1, 2, 3, 4)], ids=kind)
def test_a_malformed_entry_is_a_clear_error(value):
    flush._dirty_layers["Bad"] = value
    refused(flush.flush_dirty_layers)


@pytest.mark.parametrize("width", ["wide", None, 0, -1, 2 ** 70, 2.5], ids=kind)
def test_an_override_without_a_pixel_size_is_a_clear_error(width):
    image = utils.new_image("Odd", 2, 2)
    textures._layer_override["Odd"] = types.SimpleNamespace(width=width, height=2)
    flush.mark_layer_dirty(image, 2, 2, completed_edit=False)
    refused(flush.flush_dirty_layers)
    assert isinstance(refused(flush.mark_layer_dirty, image, 2, 2), (TypeError, ValueError))
    textures._layer_override.pop("Odd")


@pytest.mark.parametrize("count, error", [("many", TypeError), (None, TypeError), (Raising(), (TypeError, Boom))],
                         ids=kind)
def test_a_stroke_counter_that_is_no_number(count, error):
    flush._active_strokes = count
    assert isinstance(refused(flush.begin_paint), error)
    assert isinstance(refused(flush.end_paint), error)


@pytest.mark.parametrize("counted, after", [(2 ** 80, 2 ** 80 - 1), (-5, 0), (1.5, 0.5), (np.int8(3), 2)])
def test_the_stroke_counter_lowers_like_a_number(counted, after):
    flush._active_strokes = counted
    flush.end_paint()
    assert flush._active_strokes == after


@pytest.mark.parametrize("scene_group", [None, "absent", Raising()], ids=kind)
def test_layer_lookup_without_a_document_model(monkeypatch, scene_group):
    absent = isinstance(scene_group, str)
    fake = types.SimpleNamespace() if absent else types.SimpleNamespace(quillmere=scene_group)
    monkeypatch.setattr(flush, "bpy", types.SimpleNamespace(context=types.SimpleNamespace(scene=fake)))
    result = outcome(flush._layer_for_image, "Paint")
    assert result == ("ok", None) or isinstance(result[1], Boom)


@pytest.mark.parametrize("name", [None, 3, "\ud800", b"Paint"], ids=kind)
def test_layer_lookup_of_names_no_image_bears(name):
    dc = bpy.context.scene.quillmere.documents.add()
    layer = dc.layers.add()
    layer.image = utils.new_image("Paint", 2, 2)
    assert flush._layer_for_image(name) is None


def test_the_timer_with_a_stroke_counter_that_raises_ends_unarmed():
    flush._flush_timer_armed = True
    flush._active_strokes = Raising()
    assert isinstance(refused(flush._flush_tick), Boom)
    assert flush._flush_timer_armed is False


def test_a_freed_override_buffer_is_retained_and_reported_in_a_child():
    result = child_outcome("""
        import io, contextlib
        from quillmere2.core import flush, utils
        from quillmere2.gpu import offscreen, textures
        image = utils.new_image("Paint", 3, 2)
        off = offscreen.acquire_offscreen(3, 2)
        textures.set_override("Paint", off, 3, 2)
        flush.mark_layer_dirty(image, 3, 2, completed_edit=False)
        off.free()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            written = flush.flush_dirty_layers()
        """, "(written, list(flush._dirty_layers), out.getvalue().startswith('QuillMere: retained'))")
    assert result == ("ok", "(False, ['Paint'], True)")
