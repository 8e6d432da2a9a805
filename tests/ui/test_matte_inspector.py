"""Mask inspection: the per-editor table (show, hide, toggle, clear, resolve)
and the grey image drawn over the canvas, through the stand-in's editor
drawing harness. Drawn pixels are compared with a NumPy rendition of the
drawing rule (the Image Editor's RGBA16F framebuffer: within 2e-3)."""
import math
import os
import sys
import types

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.core import utils
from quillmere2.gpu import marquee_field, textures, upload_cache
from quillmere2.gpu import transform as gpu_transform
from quillmere2.ui import matte_inspector as mi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_scene import Editor, Space  # noqa: E402

LUMA = np.array([0.2126, 0.7152, 0.0722])
CLEAR = (0.1, 0.2, 0.3, 0.4)
TOL = 2e-3


pytestmark = pytest.mark.usefixtures("no_inspections")


def layer(uid, mask=True, **fields):
    return types.SimpleNamespace(uid=uid, mask=object() if mask is True else mask, **fields)


def document(uid, *layers):
    return types.SimpleNamespace(uid=uid, layers=list(layers), width=8, height=4)


def unchanged(pixels):
    """Whether region pixels still hold the clear colour (as RGBA16F holds it)."""
    return np.allclose(pixels, CLEAR, atol=TOL)


def redraws():
    return utils._redraw_requests


# -- module ----------------------------------------------------------------------------


def test_module_names_in_loading_order():
    assert [n for n in vars(mi) if not n.startswith("__")] == [
        "gpu", "tag_image_editors", "_views", "resolve", "show", "hide", "toggle", "clear", "draw"]
    assert mi.gpu is gpu and mi.tag_image_editors is utils.tag_image_editors
    assert type(mi._views) is dict
    assert mi.__quillmere_publisher__


# -- the table ---------------------------------------------------------------------------


def test_show_stores_the_two_uids_and_asks_for_a_redraw():
    a = layer("la")
    dc = document("d1", a)
    before = redraws()
    assert mi.show(Space(7), dc, a) is None
    assert mi._views == {7: ("d1", "la")} and redraws() == before + 1
    assert mi.resolve(Space(7), dc) is a
    assert mi.resolve(space=Space(7), dc=dc) is a and mi._views == {7: ("d1", "la")}


def test_a_layer_without_a_mask_is_stored_then_dropped_by_resolve():
    bare = layer("lb", mask=None)
    dc = document("d1", bare)
    mi.show(Space(3), dc, bare)
    assert mi._views == {3: ("d1", "lb")}
    assert mi.resolve(Space(3), dc) is None and mi._views == {}


def test_a_mask_that_is_off_or_inverted_is_still_inspected():
    a = layer("la", use_mask=False, invert_mask=True)
    dc = document("d1", a)
    mi.show(Space(1), dc, a)
    assert mi.resolve(Space(1), dc) is a


def test_toggle_shows_hides_and_replaces():
    a, b = layer("la"), layer("lb")
    dc = document("d1", a, b)
    space = Space(5)
    mi.toggle(space, dc, a)
    assert mi.resolve(space, dc) is a
    mi.toggle(space, dc, b)
    assert mi._views == {5: ("d1", "lb")}
    mi.toggle(space, dc, b)
    assert mi._views == {}
    before = redraws()
    mi.toggle(space=space, dc=dc, layer=a)
    assert mi._views == {5: ("d1", "la")} and redraws() == before + 1


def test_toggle_over_a_stale_entry_shows_the_new_layer():
    a, b = layer("la"), layer("lb")
    dc = document("d1", a, b)
    mi.show(Space(5), dc, a)
    dc.layers.remove(a)                         # the inspected layer was deleted
    mi.toggle(Space(5), dc, b)
    assert mi._views == {5: ("d1", "lb")}


def test_toggle_compares_layers_by_host_equality():
    """A host hands out a new wrapper on every access: the same layer is
    recognised by equality."""
    editor = Editor()
    item = editor.dc.layers.add()
    item.uid = "lu"
    item.mask = utils.new_image("Mask", 2, 2)
    space = editor.space
    mi.toggle(space, editor.dc, editor.dc.layers[0])
    assert mi.resolve(space, editor.dc) == editor.dc.layers[0]
    mi.toggle(space, editor.dc, editor.dc.layers[0])
    assert mi._views == {}


def test_editors_keep_their_own_inspections():
    a, b = layer("la"), layer("lb")
    dc = document("d1", a, b)
    mi.show(Space(1), dc, a)
    mi.show(Space(2), dc, b)
    assert (mi.resolve(Space(1), dc), mi.resolve(Space(2), dc)) == (a, b)
    mi.hide(Space(1))
    assert mi.resolve(Space(1), dc) is None and mi.resolve(Space(2), dc) is b


def test_another_document_drops_the_entry_for_good():
    a = layer("la")
    first, second = document("d1", a), document("d2", layer("la"))
    mi.show(Space(4), first, a)
    assert mi.resolve(Space(4), second) is None and mi._views == {}
    assert mi.resolve(Space(4), first) is None          # back to the first: the canvas again


def test_the_first_layer_of_the_uid_decides():
    bare, masked = layer("same", mask=None), layer("same")
    dc = document("d1", bare, masked)
    mi.show(Space(9), dc, masked)
    assert mi.resolve(Space(9), dc) is None and mi._views == {}


def test_hide_without_an_entry_still_redraws_and_clear_does_not():
    before = redraws()
    mi.hide(Space(11))
    assert redraws() == before + 1
    mi.show(Space(11), document("d1", layer("la")), layer("la"))
    before = redraws()
    mi.clear()
    assert mi._views == {} and redraws() == before


def test_entries_hold_only_the_uids():
    a = layer("la")
    mi.show(Space(1), document("d1", a), a)
    assert all(type(v) is str for entry in mi._views.values() for v in entry)


def test_functions_find_one_another_as_module_attributes(monkeypatch):
    calls = []
    monkeypatch.setattr(mi, "resolve", lambda space, dc: calls.append("resolve") or None)
    monkeypatch.setattr(mi, "show", lambda space, dc, layer: calls.append("show"))
    monkeypatch.setattr(mi, "tag_image_editors", lambda: calls.append("tag"))
    mi.toggle(Space(1), document("d1"), layer("la"))
    mi.hide(Space(1))
    assert calls == ["resolve", "show", "tag"]
    assert mi.draw(types.SimpleNamespace(space_data=Space(1)), None, document("d1")) is False


# -- drawing -------------------------------------------------------------------------------


def image(name, pixels):
    pixels = np.asarray(pixels, np.float32)
    made = utils.new_image(name, pixels.shape[1], pixels.shape[0])
    utils.np_to_image(made, pixels)
    return made


def add_layer(editor, mask, kind="PIXEL", image_size=None, **placement):
    """A layer of the editor's document with a mask of `mask` pixels and an
    image of `image_size` (default the mask's; None for no image)."""
    item = editor.dc.layers.add()
    item.uid = "layer %d" % len(editor.dc.layers)
    item.layer_type = kind
    item.mask = image("Mask %d" % len(editor.dc.layers), mask)
    size = image_size if image_size is not None else (mask.shape[1], mask.shape[0])
    if size != "none":
        item.image = image("Pixels %d" % len(editor.dc.layers), np.ones((size[1], size[0], 4)))
    for name, value in placement.items():
        setattr(item, name, value)
    return item


def inspect(editor, item):
    mi.show(editor.space, editor.dc, editor.dc.layers[len(editor.dc.layers) - 1] if item is None else item)


def draw_inspection(editor, **options):
    seen = {}

    def paint():
        seen["drew"] = mi.draw(bpy.context, editor.region, editor.dc)
    pixels = editor.draw(paint, clear=CLEAR, **options)
    return pixels, seen["drew"]


def sampled(mask, s, t, linear):
    """The mask read at texture coordinates (s, t) as the GPU samples it with
    its edges clamped: the texel under the point (nearest) or the weighted
    four around it (linear)."""
    mh, mw = mask.shape[:2]
    if not linear:
        return mask[np.clip(np.floor(t * mh), 0, mh - 1).astype(int), np.clip(np.floor(s * mw), 0, mw - 1).astype(int)]
    x, y = s * mw - 0.5, t * mh - 0.5
    x0, y0 = np.floor(x), np.floor(y)
    fx, fy = (x - x0)[..., None], (y - y0)[..., None]

    def at(dy, dx):
        return mask[np.clip(y0 + dy, 0, mh - 1).astype(int), np.clip(x0 + dx, 0, mw - 1).astype(int)]
    return (at(0, 0) * (1 - fx) + at(0, 1) * fx) * (1 - fy) + (at(1, 0) * (1 - fx) + at(1, 1) * fx) * fy


def reference(mask, rows, lo, hi, size, linear):
    """(grey value, drawn, near an edge) per region pixel, bottom row first,
    as the drawing rule gives them with the mask sampled `linear`ly or
    nearest (the host's default filter: the module sets none)."""
    mask = np.asarray(mask, np.float64)
    width, height = size
    u = lo[0] + (np.arange(width) + 0.5) / width * (hi[0] - lo[0])
    v = lo[1] + (np.arange(height) + 0.5) / height * (hi[1] - lo[1])
    U, V = np.meshgrid(u, v)
    drawn = (U >= 0) & (U < 1) & (V >= 0) & (V < 1)
    (a, b, c), (d, e, f) = rows[0][:3], rows[1][:3]
    s, t = a * U + b * V + c, d * U + e * V + f
    inside = (s >= 0) & (s < 1) & (t >= 0) & (t < 1)
    mh, mw = mask.shape[:2]
    texel = sampled(mask, s, t, linear)
    value = np.where(inside, np.clip(texel[..., :3] @ LUMA * texel[..., 3], 0, 1), 0.0)

    def near(x, cells):
        return np.abs(x * cells - np.round(x * cells)) < 1e-4
    edge = near(U, 1) | near(V, 1) | near(s, mw) | near(t, mh)
    return value, drawn, edge


def assert_inspection(pixels, mask, rows, editor, texture_filter):
    v2d = editor.region.view2d
    lo = v2d.region_to_view(0, 0)
    hi = v2d.region_to_view(editor.region.width, editor.region.height)
    value, drawn, edge = reference(mask, rows, lo, hi, (editor.region.width, editor.region.height),
                                   texture_filter == "linear")
    grey = np.stack([value, value, value, np.ones_like(value)], -1)
    expected = np.where(drawn[..., None], grey, np.array(CLEAR))
    sure = ~edge
    np.testing.assert_allclose(pixels[sure], expected[sure], atol=TOL)
    return drawn


def test_an_editor_without_an_inspection_draws_nothing_and_touches_no_gpu():
    editor = Editor()
    gpu.state.blend_set("MULTIPLY")
    gpu.state.depth_test_set("LESS")
    gpu.testing.fail_context(True)          # any GPU call would raise
    try:
        with editor.context():
            assert mi.draw(bpy.context, editor.region, editor.dc) is False
        assert mi.draw(context=types.SimpleNamespace(space_data=editor.space), region=None, dc=editor.dc) is False
    finally:
        gpu.testing.fail_context(False)
    assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("MULTIPLY", "LESS")


@pytest.mark.parametrize("colour, grey", [
    ((1, 1, 1, 1), 1.0),
    ((1, 1, 1, 0.5), 0.5),
    ((0.3, 0.9, 0.1, 0.0), 0.0),
    ((1, 0, 0, 1), 0.2126),
    ((0, 1, 0, 1), 0.7152),
    ((0, 0, 1, 0.5), 0.0361),
    ((4, 4, 4, 1), 1.0),                    # clamped
    ((-1, -1, -1, 1), 0.0),
])
def test_mask_pixels_become_luminance_times_alpha(colour, grey):
    editor = Editor(size=(4, 2), region=(8, 6), pan=(2, 2))
    mask = np.broadcast_to(np.array(colour, np.float32), (2, 4, 4))
    add_layer(editor, mask, kind="GROUP")
    inspect(editor, None)
    pixels, drew = draw_inspection(editor)
    assert drew is True
    np.testing.assert_allclose(pixels[2:4, 2:6], np.broadcast_to((grey, grey, grey, 1.0), (2, 4, 4)), atol=TOL)
    assert unchanged(pixels[:2]) and unchanged(pixels[:, :2])   # off the canvas: unchanged


@pytest.mark.parametrize("kind, image_size", [("GROUP", None), ("ADJUST", None), ("PIXEL", "none")])
def test_without_a_placement_the_mask_covers_the_canvas_one_to_one(kind, image_size, texture_filter):
    editor = Editor(size=(8, 4), region=(12, 8), pan=(2, 2))
    mask = np.random.default_rng(1).uniform(0, 1, (2, 4, 4)).astype(np.float32)
    add_layer(editor, mask, kind=kind, image_size=image_size, offset=(3.0, 1.0), rotation=0.7,
              scale=(0.5, 2.0), flip_horizontal=True)
    inspect(editor, None)
    pixels, drew = draw_inspection(editor)
    assert drew
    assert_inspection(pixels, mask, gpu_transform.IDENTITY_ROWS, editor, texture_filter)


def test_a_moved_pixel_layer_shows_its_mask_where_it_lies():
    """A 4 x 2 layer moved one pixel right of the centre of an 8 x 4 canvas
    covers canvas columns 3 to 6 and rows 1 and 2; the rest of the canvas is
    black."""
    editor = Editor(size=(8, 4), region=(12, 8), pan=(2, 2))
    add_layer(editor, np.ones((2, 4, 4), np.float32), offset=(1.0, 0.0))
    inspect(editor, None)
    pixels, _ = draw_inspection(editor)
    grey = pixels[2:6, 2:10, 0]
    expected = np.zeros((4, 8))
    expected[1:3, 3:7] = 1.0
    np.testing.assert_allclose(grey, expected, atol=TOL)
    np.testing.assert_allclose(pixels[2:6, 2:10, 3], 1.0)
    assert unchanged(pixels[6:]) and unchanged(pixels[:, 10:])


@pytest.mark.parametrize("placement", [
    dict(offset=(1.5, -0.75)),
    dict(scale=(1.5, 0.75), offset=(-2.0, 1.0)),
    dict(rotation=0.4),
    dict(rotation=-2.0, scale=(0.8, 1.3), flip_horizontal=True),
    dict(flip_vertical=True, offset=(0.25, 0.5)),
])
def test_a_placed_pixel_layer_matches_the_rule(placement, texture_filter):
    editor = Editor(size=(16, 12), region=(40, 30), scale=2.0, pan=(4, 3))
    mask = np.random.default_rng(2).uniform(0, 1, (6, 10, 4)).astype(np.float32)
    item = add_layer(editor, mask, **placement)
    inspect(editor, item)
    pixels, _ = draw_inspection(editor)
    rows = gpu_transform.inverse_uv_rows(item, 16, 12, 10, 6)
    drawn = assert_inspection(pixels, mask, rows, editor, texture_filter)
    assert drawn.sum() == 32 * 24


@pytest.mark.parametrize("texture_filter", ["nearest"], indirect=True)     # whole texels by hand
def test_a_mask_of_another_size_is_read_in_the_layer_images_uv(texture_filter):
    editor = Editor(size=(8, 4), region=(8, 4), pan=(0, 0))
    mask = np.array([[[1, 1, 1, 1], [0, 0, 0, 1]]], np.float32)        # 2 x 1 over a 4 x 2 image
    add_layer(editor, mask, image_size=(4, 2))
    inspect(editor, None)
    pixels, _ = draw_inspection(editor)
    expected = np.zeros((4, 8))
    expected[1:3, 2:4] = 1.0
    np.testing.assert_allclose(pixels[..., 0], expected, atol=TOL)


@pytest.mark.parametrize("at", [(0, 0), (30, 17)])
def test_a_region_away_from_the_window_corner(at, texture_filter):
    editor = Editor(size=(16, 12), region=(40, 30), scale=2.0, pan=(5, -3), at=at)
    mask = np.random.default_rng(3).uniform(0, 1, (12, 16, 4)).astype(np.float32)
    item = add_layer(editor, mask, rotation=0.3)
    inspect(editor, item)
    pixels, _ = draw_inspection(editor, in_window=True)
    assert_inspection(pixels, mask, gpu_transform.inverse_uv_rows(item, 16, 12, 16, 12), editor, texture_filter)


class ExactRegion:
    """A 4 x 2 region whose lower-left corner shows view (0.125, 0) and whose
    view spans one unit across: fragment columns 0 to 3 lie at canvas u 0.25,
    0.5, 0.75 and 1.0 exactly."""

    type = "WINDOW"
    width, height = 4, 2

    def __init__(self):
        self.view2d = types.SimpleNamespace(region_to_view=lambda x, y: (0.125 + x / 4, y / 2))


def test_canvas_and_layer_edges_at_one_are_outside(monkeypatch):
    editor = Editor(size=(4, 2), region=(4, 2))
    add_layer(editor, np.ones((1, 4, 4), np.float32))
    inspect(editor, None)
    # Layer u is twice the canvas u: 0.5, 1.0 (exactly the edge), 1.5.
    monkeypatch.setattr(gpu_transform, "inverse_uv_rows",
                        lambda *args: ((2.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0)))
    pixels = editor.draw(lambda: mi.draw(bpy.context, ExactRegion(), editor.dc), clear=CLEAR)
    np.testing.assert_allclose(pixels[:, 0, :3], 1.0, atol=TOL)
    np.testing.assert_allclose(pixels[:, 1:3, :3], 0.0, atol=TOL)       # layer u 1.0 and 1.5 read 0
    np.testing.assert_allclose(pixels[:, 3], np.broadcast_to(CLEAR, (2, 4)), atol=TOL)  # canvas u 1.0


def test_a_canvas_scrolled_out_of_the_region_is_still_drawn():
    editor = Editor(size=(8, 4), region=(10, 10), pan=(40, 3))
    add_layer(editor, np.ones((4, 8, 4), np.float32))
    inspect(editor, None)
    pixels, drew = draw_inspection(editor)
    assert drew is True and unchanged(pixels)


def test_a_mask_without_pixels_draws_nothing_and_the_inspection_stays():
    editor = Editor(size=(8, 4), region=(10, 10))
    item = add_layer(editor, np.ones((4, 8, 4), np.float32))
    item.mask = bpy.testing.add_image("Empty mask")             # no pixel data
    inspect(editor, item)
    gpu.state.blend_set("ADDITIVE")
    pixels, drew = draw_inspection(editor)
    assert drew is False and unchanged(pixels)
    assert mi._views == {editor.space.as_pointer(): (editor.dc.uid, item.uid)}


def test_the_program_comes_from_the_mask_program_cache(monkeypatch):
    editor = Editor(size=(8, 4), region=(10, 10))
    add_layer(editor, np.ones((4, 8, 4), np.float32))
    inspect(editor, None)
    calls = []
    real = marquee_field.program

    def program(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)
    monkeypatch.setattr(marquee_field, "program", program)
    draw_inspection(editor)
    draw_inspection(editor)
    (body, samplers, parameters), kwargs = calls[0]
    assert kwargs == {} and calls[1] == calls[0]
    assert samplers == ["mask_tex"]
    assert parameters == [("VEC4", "row0"), ("VEC4", "row1"), ("VEC4", "view_rect"), ("VEC2", "viewport_size"),
                          ("VEC2", "origin")]
    assert "result" in body and "textureLod" in body
    key = (body, ("mask_tex",), tuple(parameters))
    assert marquee_field._programs[key] == real(body, samplers, parameters)


def test_what_draw_asks_of_its_helpers(monkeypatch):
    editor = Editor(size=(8, 4), region=(10, 10))
    item = add_layer(editor, np.ones((2, 4, 4), np.float32), image_size=(6, 3))
    inspect(editor, item)
    seen = {}
    real_rows, real_texture = gpu_transform.inverse_uv_rows, upload_cache.texture_for_image

    def rows(*args):
        seen["rows"] = args
        return real_rows(*args)

    def texture(*args, **kwargs):
        seen["texture"] = (args, kwargs)
        return real_texture(*args, **kwargs)
    monkeypatch.setattr(gpu_transform, "inverse_uv_rows", rows)
    monkeypatch.setattr(upload_cache, "texture_for_image", texture)
    draw_inspection(editor)
    assert seen["texture"] == ((item.mask,), {})
    assert seen["rows"][0] == item and seen["rows"][1:] == (8, 4, 6, 3)
    uploaded = textures._tex_cache[item.mask.name][0]
    draw_inspection(editor)
    assert textures._tex_cache[item.mask.name][0] is uploaded           # not uploaded again


class RecordingState:
    """`gpu.state` of the host, with its calls recorded."""

    def __init__(self, log, fail_on=None):
        self.log, self.fail_on = log, fail_on

    def __getattr__(self, name):
        real = getattr(gpu.state, name)

        def call(*args):
            self.log.append((name,) + args)
            if name == self.fail_on:
                raise RuntimeError("state refused")
            return real(*args)
        return call


@pytest.mark.parametrize("fail_on", [None, "viewport_get", "depth_test_set"])
def test_only_blend_and_depth_test_change_and_they_are_restored(monkeypatch, fail_on):
    editor = Editor(size=(8, 4), region=(10, 10))
    add_layer(editor, np.ones((4, 8, 4), np.float32))
    inspect(editor, None)
    log = []
    monkeypatch.setattr(mi, "gpu", types.SimpleNamespace(state=RecordingState(log, fail_on)))

    def paint():
        gpu.state.blend_set("ALPHA")
        gpu.state.depth_test_set("LESS_EQUAL")
        del log[:]
        if fail_on is None:
            mi.draw(bpy.context, editor.region, editor.dc)
        else:
            with pytest.raises(RuntimeError, match="state refused"):
                mi.draw(bpy.context, editor.region, editor.dc)
    editor.draw(paint)
    names = [entry[:2] for entry in log]
    restored = [("blend_set", "ALPHA"), ("depth_test_set", "LESS_EQUAL")]
    if fail_on is None:
        assert names == [("blend_get",), ("depth_test_get",), ("blend_set", "NONE"), ("depth_test_set", "NONE"),
                         ("viewport_get",)] + restored
    elif fail_on == "viewport_get":
        assert names[-3:] == [("viewport_get",)] + restored
    else:
        assert names[-3:] == [("depth_test_set", "NONE")] + restored


def test_a_failure_before_drawing_leaves_the_gpu_state_alone(monkeypatch):
    editor = Editor(size=(8, 4), region=(10, 10))
    add_layer(editor, np.ones((4, 8, 4), np.float32))
    inspect(editor, None)
    log = []
    monkeypatch.setattr(mi, "gpu", types.SimpleNamespace(state=RecordingState(log)))
    broken = types.SimpleNamespace(width=10, height=10, view2d=types.SimpleNamespace(region_to_view=None))
    with pytest.raises(TypeError):
        mi.draw(types.SimpleNamespace(space_data=editor.space), broken, editor.dc)
    assert log == []


def test_a_failed_draw_restores_the_state_before_the_error_arrives(monkeypatch):
    editor = Editor(size=(8, 4), region=(10, 10))
    add_layer(editor, np.ones((4, 8, 4), np.float32))
    inspect(editor, None)
    monkeypatch.setattr(gpu_transform, "inverse_uv_rows", lambda *args: ((1.0, 0.0), (0.0, 1.0)))  # not VEC4

    def paint():
        gpu.state.blend_set("SUBTRACT")
        gpu.state.depth_test_set("GREATER")
        with pytest.raises(Exception):
            mi.draw(bpy.context, editor.region, editor.dc)
        assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("SUBTRACT", "GREATER")
    editor.draw(paint)


def test_drawing_keeps_the_regions_framebuffer_bound():
    """The host binds its window's framebuffer whenever an offscreen is made:
    drawing the inspection must not make one."""
    editor = Editor(size=(8, 4), region=(10, 10))
    add_layer(editor, np.ones((4, 8, 4), np.float32))
    inspect(editor, None)
    seen = {}

    def paint():
        before = gpu.state.active_framebuffer_get(), gpu.state.viewport_get()
        mi.draw(bpy.context, editor.region, editor.dc)
        seen["same"] = (gpu.state.active_framebuffer_get(), gpu.state.viewport_get()) == before
    pixels = editor.draw(paint)
    assert seen["same"] and pixels[9, 9, 3] == 1.0


def test_degenerate_views_draw_nothing_visible():
    """A view of no extent or of positions that are not numbers: the quad
    covers the region but every fragment is off the canvas."""
    editor = Editor(size=(8, 4), region=(6, 4))
    add_layer(editor, np.ones((4, 8, 4), np.float32))
    inspect(editor, None)
    for lo, hi in (((math.nan, 0.0), (math.nan, 1.0)), ((1.0, 0.0), (1.0, 1.0)), ((0.0, 0.0), (math.inf, 1.0))):
        region = types.SimpleNamespace(type="WINDOW", width=6, height=4, view2d=types.SimpleNamespace(
            region_to_view=lambda x, y, lo=lo, hi=hi: lo if (x, y) == (0, 0) else hi))
        pixels = editor.draw(lambda: mi.draw(bpy.context, region, editor.dc), clear=CLEAR)
        assert unchanged(pixels), (lo, hi)
