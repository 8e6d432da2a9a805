"""The add-on's outside modules that the compiled modules import: colour
transfer, array blending, layer placement and tree, image utilities, history
and draw records."""
import math
import sys
import types

import numpy as np
import pytest

import bpy
from quillmere2.core import bounds, history, layers, utils
from quillmere2.cpu import blend, color
from quillmere2.gpu import draw, transform

# -- sRGB transfer ----------------------------------------------------------------


@pytest.mark.parametrize("linear, encoded", [
    (0.0, 0.0),
    (0.0031308, 0.04044994),
    (0.21404114, 0.5),
    (1.0, 1.0),
    (-0.1, -1.292),            # negative values stay on the linear segment
    (4.0, 1.8247962),          # above 1 is not clamped
])
def test_srgb_known_values(linear, encoded):
    assert color.to_srgb(np.float32(linear)) == pytest.approx(encoded, abs=2e-6)
    assert color.to_linear(np.float32(encoded)) == pytest.approx(linear, abs=2e-6, rel=1e-5)


def test_srgb_round_trip_keeps_float32_and_shape():
    values = np.linspace(-0.5, 4.0, 4001, dtype=np.float32).reshape(1, -1, 1)
    encoded = color.to_srgb(values)
    assert encoded.dtype == np.float32 and encoded.shape == values.shape
    np.testing.assert_allclose(color.to_linear(encoded), values, rtol=3e-6, atol=1e-7)
    back = color.to_linear([0.5, 0.5, 1.0])
    assert isinstance(back, list) and back == pytest.approx([0.21404114, 0.21404114, 1.0])


# -- blending ----------------------------------------------------------------------

BLEND_CASES = [
    # mode, backdrop value, layer value, B(cd, cs)
    ("NORMAL", 0.3, 0.8, 0.8),
    ("MULTIPLY", 0.5, 0.4, 0.2),
    ("SCREEN", 0.5, 0.4, 0.7),
    ("OVERLAY", 0.25, 0.8, 0.4),
    ("OVERLAY", 0.75, 0.4, 0.7),             # cd >= 0.5: the screen branch
    ("SOFT_LIGHT", 0.3, 0.5, 0.3),           # cs = 0.5 returns cd
    ("SOFT_LIGHT", 0.5, 0.25, 0.375),
    ("SOFT_LIGHT", 0.2, 0.8, 0.3488),        # D = ((16 cd - 12) cd + 4) cd
    ("SOFT_LIGHT", 0.64, 1.0, 0.8),          # D = sqrt(cd)
    ("HARD_LIGHT", 0.6, 0.3, 0.36),
    ("HARD_LIGHT", 0.6, 0.8, 0.84),          # cs >= 0.5: the screen branch
    ("ADD", 0.7, 0.6, 1.0),
    ("SUBTRACT", 0.3, 0.6, 0.0),
    ("DIFFERENCE", 0.3, 0.8, 0.5),
    ("DARKEN", 0.3, 0.8, 0.3),
    ("LIGHTEN", 0.3, 0.8, 0.8),
]


def _canvas(value, alpha=1.0):
    out = np.empty((2, 3, 4), np.float32)
    out[...] = (value, value, value, alpha)
    return out


@pytest.mark.parametrize("mode, cd, cs, expected", BLEND_CASES)
def test_blend_table_on_stored_values(mode, cd, cs, expected):
    out = _canvas(cd)
    blend._composite_over_encoded(out, np.full((2, 3, 3), cs, np.float32), np.ones((2, 3), np.float32), mode)
    np.testing.assert_allclose(out[..., :3], expected, atol=1e-6)
    np.testing.assert_array_equal(out[..., 3], 1.0)


@pytest.mark.parametrize("mode, cd, cs, expected", BLEND_CASES)
def test_blend_table_in_display_encoding(mode, cd, cs, expected):
    # The same table, with the canvas and layer given in linear light.
    out = _canvas(color.to_linear(np.float32(cd)))
    blend.composite_over(out, color.to_linear(np.float32(cs)), 1.0, mode)
    np.testing.assert_allclose(color.to_srgb(out[..., :3]), expected, atol=2e-6)


def test_partial_coverage_mixes_in_display_encoding():
    # Half-covered white over opaque black: 0.5 in display encoding.
    out = _canvas(0.0)
    blend.composite_over(out, (1.0, 1.0, 1.0), 0.5, "NORMAL")
    np.testing.assert_allclose(out[0, 0], (0.21404114, 0.21404114, 0.21404114, 1.0), atol=1e-6)
    # Stored values mix linearly.
    out = _canvas(0.0)
    blend._composite_over_encoded(out, (1.0, 1.0, 1.0), 0.5, "NORMAL")
    np.testing.assert_allclose(out[0, 0], (0.5, 0.5, 0.5, 1.0), atol=1e-7)


@pytest.mark.parametrize("mode", sorted(blend.BLEND_FUNCTIONS))
def test_transparent_backdrop_takes_the_layer_whatever_the_mode(mode):
    out = _canvas(0.7, alpha=0.0)
    blend.composite_over(out, (0.2, 0.5, 2.0), 0.25, mode)
    np.testing.assert_allclose(out[0, 0], (0.2, 0.5, 2.0, 0.25), rtol=2e-6)


def test_uncovered_pixels_keep_the_backdrop_and_empty_ones_lose_colour():
    out = _canvas(0.4, alpha=0.5)
    out[0, 0] = (0.9, 0.9, 0.9, 0.0)
    coverage = np.zeros((2, 3), np.float32)
    blend.composite_over(out, (1.0, 0.0, 0.0), coverage, "MULTIPLY")
    np.testing.assert_allclose(out[1, 1], (0.4, 0.4, 0.4, 0.5), rtol=1e-6)
    np.testing.assert_array_equal(out[0, 0], (0.0, 0.0, 0.0, 0.0))


def test_data_values_pass_unchanged():
    out = _canvas(0.0, alpha=0.0)
    blend._composite_over_encoded(out, (2.0, -1.0, 0.5), 1.0, "NORMAL")
    np.testing.assert_array_equal(out[0, 0], (2.0, -1.0, 0.5, 1.0))


@pytest.mark.parametrize("bad", ["Multiply", "", None, 3])
def test_unknown_blend_mode_is_refused(bad):
    out = _canvas(0.5)
    with pytest.raises(ValueError):
        blend.composite_over(out, (1, 1, 1), 1.0, bad)
    np.testing.assert_array_equal(out, _canvas(0.5))


def test_canvas_shape_is_checked():
    with pytest.raises(ValueError):
        blend.composite_over(np.zeros((2, 3, 4), np.float64), (1, 1, 1), 1.0, "NORMAL")
    with pytest.raises(ValueError):
        blend.composite_over(_canvas(0.0), np.zeros((3, 3, 3), np.float32), 1.0, "NORMAL")


# -- layer tree -----------------------------------------------------------------------


@pytest.fixture
def doc():
    return bpy.context.scene.quillmere.documents.add()


def _add(doc, name, kind="PIXEL", parent=""):
    layer = doc.layers.add()
    layer.name, layer.layer_type, layer.uid, layer.parent_uid = name, kind, name, parent
    return layer


def _shape(nodes):
    return [(l.name, None if c is None else _shape(c)) for l, c in nodes]


def test_layer_tree_groups_by_parent_uid():
    doc = bpy.context.scene.quillmere.documents.add()
    _add(doc, "bg")
    _add(doc, "g1", "GROUP")
    _add(doc, "a", parent="g1")
    _add(doc, "g2", "GROUP", parent="g1")
    _add(doc, "b", parent="g2")
    _add(doc, "empty", "GROUP")
    _add(doc, "c", parent="g1")
    _add(doc, "top")
    assert _shape(layers.layer_tree(doc.layers)) == [
        ("bg", None),
        ("g1", [("a", None), ("g2", [("b", None)]), ("c", None)]),
        ("empty", []),
        ("top", None),
    ]


def test_layer_tree_keeps_every_layer_of_a_broken_hierarchy():
    doc = bpy.context.scene.quillmere.documents.add()
    _add(doc, "orphan", parent="missing")
    _add(doc, "x", "GROUP", parent="y")        # x and y are each other's parent
    _add(doc, "y", "GROUP", parent="x")
    _add(doc, "inner", parent="x")
    _add(doc, "self", "GROUP", parent="self")
    _add(doc, "under_pixel", parent="orphan")   # a pixel layer holds no members
    assert _shape(layers.layer_tree(doc.layers)) == [
        ("orphan", None), ("x", [("inner", None)]), ("y", []), ("self", []), ("under_pixel", None)]


def test_fresh_uids():
    uids = {layers.fresh_uid() for _ in range(100)}
    assert len(uids) == 100
    assert all(len(u) == 32 and u == u.lower() and int(u, 16) >= 0 for u in uids)


# -- placement ----------------------------------------------------------------------------

Canvas = types.SimpleNamespace


@pytest.mark.parametrize("placement, local, canvas", [
    ({}, (10.0, 20.0), (40.0, 45.0)),                                     # centred, 40x30 on 100x80
    ({"offset": (5.0, -5.0)}, (0.0, 0.0), (35.0, 20.0)),
    ({"scale": (2.0, 0.5)}, (40.0, 30.0), (90.0, 47.5)),
    ({"flip_horizontal": True}, (0.0, 0.0), (70.0, 25.0)),
    ({"flip_vertical": True}, (0.0, 0.0), (30.0, 55.0)),
    ({"rotation": math.pi / 2}, (40.0, 0.0), (65.0, 60.0)),               # counter-clockwise
])
def test_local_and_canvas_points(placement, local, canvas):
    document = Canvas(width=100, height=80)
    layer = Canvas(**placement)
    assert bounds.local_to_canvas(document, layer, 40, 30, local) == pytest.approx(canvas)
    assert bounds.canvas_to_local(document, layer, 40, 30, canvas) == pytest.approx(local)
    # The GPU rows agree: canvas UV to layer UV.
    rows = transform.inverse_uv_rows(layer, 100, 80, 40, 30)
    u, v = canvas[0] / 100, canvas[1] / 80
    luv = [r[0] * u + r[1] * v + r[2] for r in rows]
    assert luv == pytest.approx([local[0] / 40, local[1] / 30])
    assert all(r[3] == 0.0 for r in rows)


def test_rows_of_an_unmoved_full_canvas_layer_are_the_identity(doc):
    layer = doc.layers.add()
    layer.image = bpy.data.images.new("L", 64, 32, float_buffer=True)
    rows = transform.inverse_uv_rows(layer, 64, 32)
    np.testing.assert_allclose(rows, transform.IDENTITY_ROWS, atol=1e-12)


def test_a_zero_scale_layer_covers_nothing():
    layer = Canvas(scale=(0.0, 1.0))
    rows = transform.inverse_uv_rows(layer, 10, 10, 10, 10)
    for u, v in ((0.0, 0.0), (0.5, 0.5), (1.0, 1.0)):
        luv = [r[0] * u + r[1] * v + r[2] for r in rows]
        assert all(math.isfinite(x) and not 0.0 <= x <= 1.0 for x in luv)
    x, y = bounds.canvas_to_local(Canvas(width=10, height=10), layer, 10, 10, (5.0, 5.0))
    assert math.isfinite(x) and not 0 <= x < 10


def test_content_box(doc):
    layer = doc.layers.add()
    assert bounds.local_bounds(layer) is None                   # no image
    layer.image = bpy.data.images.new("L", 6, 4, float_buffer=True)
    assert bounds.local_bounds(layer) == (0.0, 0.0, 6.0, 4.0)   # no box stored: the image
    pixels = np.zeros((4, 6, 4), np.float32)
    pixels[1:3, 2, 3] = 1.0
    pixels[2, 4, 3] = bounds.ALPHA_EPS                          # at the threshold: empty
    assert bounds.store_bbox(layer, pixels) == (2.0, 1.0, 3.0, 3.0)
    assert layer.bbox_valid and bounds.local_bounds(layer) == (2.0, 1.0, 3.0, 3.0)
    assert bounds.store_bbox(layer, np.zeros((4, 6, 4), np.float32)) is None
    assert layer.bbox_valid and bounds.local_bounds(layer) is None
    bounds.store_bbox(layer, None)
    assert not layer.bbox_valid


# -- image utilities ----------------------------------------------------------------------


def test_image_arrays_round_trip():
    image = utils.new_image("Layer", 3, 2)
    pixels = utils.image_to_np(image)
    assert pixels.shape == (2, 3, 4) and pixels.dtype == np.float32
    assert not pixels.any()                                     # transparent by default
    pixels[0, 0] = (1.0, 0.5, 0.25, 1.0)                        # bottom-left pixel
    utils.np_to_image(image, pixels)
    assert image.pixels[:4] == (1.0, 0.5, 0.25, 1.0)
    np.testing.assert_array_equal(utils.image_to_np(image), pixels)
    with pytest.raises(ValueError):
        utils.np_to_image(image, np.zeros((3, 2, 4), np.float32))
    red = utils.new_image("Red", 1, 1, (1.0, 0.0, 0.0))
    assert red.pixels[:] == (1.0, 0.0, 0.0, 1.0) and red.is_float
    with pytest.raises(ValueError):
        utils.new_image("Bad", 0, 4)


def test_image_to_np_without_pixels():
    assert utils.image_to_np(None) is None
    assert utils.image_to_np(bpy.testing.add_image("Viewer Node", type="COMPOSITING")) is None


@pytest.fixture
def gpu_tables(monkeypatch):
    """A loaded texture-table module that records what is dropped."""
    calls = []
    fake = types.ModuleType("quillmere2.gpu.textures")
    fake.has_override = lambda name: True
    fake.clear_override = lambda name: calls.append(("clear_override", name))
    fake.invalidate = lambda name=None: calls.append(("invalidate", name))
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.textures", fake)
    return calls


@pytest.mark.parametrize("keep_gpu, expected", [
    (False, [("clear_override", "L"), ("invalidate", "L")]),
    (True, [("invalidate", "L")]),
])
def test_writing_pixels_drops_stale_gpu_copies(gpu_tables, keep_gpu, expected):
    image = utils.new_image("L", 1, 1)
    utils._stroke_cache["L"] = object()
    utils.np_to_image(image, np.ones((1, 1, 4), np.float32), keep_gpu=keep_gpu)
    assert gpu_tables == expected and "L" not in utils._stroke_cache


def test_free_image(gpu_tables):
    image = utils.new_image("Gone", 2, 2)
    utils._stroke_cache["Gone"] = object()
    utils.free_image(image)
    assert "Gone" not in bpy.data.images and "Gone" not in utils._stroke_cache
    assert gpu_tables == [("clear_override", "Gone"), ("invalidate", "Gone")]
    utils.free_image(image)              # already removed: nothing to do
    utils.free_image(None)


def test_tag_image_editors_reaches_every_open_editor():
    first = bpy.testing.image_editor()
    second = bpy.testing.open_window(areas=("IMAGE_EDITOR", "VIEW_3D", "IMAGE_EDITOR"))
    assert utils.tag_image_editors() == 3 and utils._redraw_requests == 1
    assert first._s_redraws == 1
    assert [a._s_redraws for a in second.screen.areas] == [1, 0, 1]


def test_history_records():
    image = utils.new_image("L", 1, 1)
    pixels = np.ones((1, 1, 4), np.float32)
    history.record_image(image, pixels)
    history.record_image(image, None)
    history.record_image(image)
    pixels[...] = 0.0                    # the record keeps its own copy
    kept = [(r.name, r.has_pixels, None if r.pixels is None else float(r.pixels.max()))
            for r in history.records]
    assert kept == [("L", True, 1.0), ("L", True, None), ("L", False, None)]


# -- draw records --------------------------------------------------------------------------


def test_draw_record_defaults():
    layer = draw.LayerDraw("tex")
    assert (layer.tex, layer.rows, layer.opacity, layer.blend_mode) == \
        ("tex", transform.IDENTITY_ROWS, 1.0, "NORMAL")
    assert not (layer.is_vector or layer.is_data or layer.invert_mask or layer.stroke_on_mask
                or layer.stroke_erase)
    assert layer.mask_tex is layer.clip_tex is layer.clip_mask_tex is layer.stroke_tex is None
    assert layer.clip_rows == transform.IDENTITY_ROWS and layer.clip_opacity == 1.0
    group = draw.GroupDraw([layer], opacity=0.5, blend_mode="SCREEN")
    assert group.draws == [layer] and draw.GroupDraw().draws == []
    assert draw.AdjustDraw("HSV", hsv=(0.1, 1.0, 1.0)).mode == "HSV"
    assert draw.StyleDraw([layer], definition="{}").effect_opacity == 1.0
    assert draw.EffectDraw("{}").definition == "{}"
    kinds = (draw.LayerDraw, draw.GroupDraw, draw.AdjustDraw, draw.EffectDraw, draw.StyleDraw)
    assert [isinstance(group, k) for k in kinds] == [False, True, False, False, False]
