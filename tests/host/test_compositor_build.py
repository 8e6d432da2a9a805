"""The stand-in draw-list builder: which records a document's layers become,
and that the CPU records and the GPU records draw the same canvas."""
import os
import sys

import bpy
import numpy as np
import pytest

from quillmere2.compositor.build import _build_draw_list, _build_level
from quillmere2.core import utils
from quillmere2.core.layers import layer_tree
from quillmere2.cpu.compositor import evaluate_draws
from quillmere2.gpu.draw import AdjustDraw, GroupDraw, LayerDraw, composite_gpu
from quillmere2.gpu.transform import inverse_uv_rows

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gpu"))
import shader_harness as gh  # noqa: E402

W, H = 16, 12


def pixels(seed, w, h):
    px = np.random.default_rng(seed).uniform(0, 1, (h, w, 4)).astype(np.float32)
    px[..., 3] = np.random.default_rng(seed + 100).choice([0.3, 1.0], (h, w))
    return px


def image(name, px):
    im = utils.new_image(name, px.shape[1], px.shape[0])
    utils.np_to_image(im, px)
    return im


@pytest.fixture
def dc():
    doc = bpy.context.scene.quillmere.documents.add()
    doc.width, doc.height = W, H
    return doc


def add(dc, name, kind="PIXEL", size=None, seed=0, **props):
    layer = dc.layers.add()
    layer.name = name
    layer.uid = name
    layer.layer_type = kind
    if size is not None:
        layer.image = image(name, pixels(seed, *size))
    for key, value in props.items():
        setattr(layer, key, value)
    return layer


def premultiplied(px):
    return np.concatenate([px[..., :3] * px[..., 3:4], px[..., 3:4]], axis=-1)


def paths_agree(dc, stroke=None):
    cpu = evaluate_draws(_build_draw_list(dc, W, H, stroke, cpu=True), W, H)
    gpu = gh.read(composite_gpu(W, H, _build_draw_list(dc, W, H, stroke)))
    np.testing.assert_allclose(premultiplied(cpu), premultiplied(gpu), atol=1e-5)
    return cpu


def kinds(records):
    return [type(r).__name__ for r in records]


# Placements keep every pixel centre off the layers' borders, where rounding
# could decide the inside test differently on the two paths.
def test_layers_become_layer_records(dc):
    a = add(dc, "A", size=(W, H), seed=1)
    b = add(dc, "B", size=(8, 6), seed=2, offset=(2.3, 1.1), rotation=0.4, blend_mode="MULTIPLY",
            opacity=0.7, use_mask=True, invert_mask=True, layer_type="SHAPE")
    b.mask = image("B mask", pixels(3, 8, 6))
    records = _build_draw_list(dc, W, H, cpu=True)
    assert kinds(records) == ["LayerDraw", "LayerDraw"]
    np.testing.assert_array_equal(records[0].tex, pixels(1, W, H))
    second = records[1]
    assert second.rows == inverse_uv_rows(b, W, H)
    assert (second.opacity, second.blend_mode, second.is_vector, second.invert_mask) == \
        (pytest.approx(0.7), "MULTIPLY", True, True)
    np.testing.assert_array_equal(second.mask_tex, pixels(3, 8, 6))
    assert a.image is not None
    paths_agree(dc)


def test_hidden_layers_groups_and_clipping(dc):
    add(dc, "bottom", size=(W, H), seed=1)
    group = add(dc, "G", "GROUP", opacity=0.8, blend_mode="SCREEN")
    add(dc, "in group", size=(10, 8), seed=2, parent_uid="G", offset=(0.4, 0.3))
    add(dc, "hidden in group", size=(W, H), seed=3, parent_uid="G", visible=False)
    add(dc, "clipped to group", size=(6, 6), seed=4, clip_to_below=True, offset=(1.3, 0.7), blend_mode="OVERLAY")
    add(dc, "base", size=(7, 5), seed=5, visible=False, offset=(0.3, 0.3))
    add(dc, "under hidden base", size=(W, H), seed=6, clip_to_below=True)
    records = _build_draw_list(dc, W, H, cpu=True)
    assert kinds(records) == ["LayerDraw", "GroupDraw", "LayerDraw"]
    assert kinds(records[1].draws) == ["LayerDraw"]
    assert records[1].opacity == pytest.approx(0.8) and records[1].blend_mode == "SCREEN"
    # the clipped layer reads the group's own composite as its clip base
    np.testing.assert_allclose(records[2].clip_tex, evaluate_draws(records[1].draws, W, H))
    assert records[2].clip_opacity == pytest.approx(0.8)
    assert group.visible
    paths_agree(dc)


def test_clipping_to_a_layer_and_without_a_base(dc):
    add(dc, "first clipped", size=(W, H), seed=1, clip_to_below=True)
    base = add(dc, "base", size=(8, 6), seed=2, offset=(1.3, 0.4), opacity=0.6, use_mask=True)
    base.mask = image("base mask", pixels(3, 8, 6))
    add(dc, "adjust", "ADJUST", adjust_type="HSV", adjust_hsv=(0.1, 1.0, 1.0))
    add(dc, "clipped", size=(W, H), seed=4, clip_to_below=True)
    records = _build_draw_list(dc, W, H, cpu=True)
    assert records[0].clip_tex is None  # nothing below it: drawn unclipped
    clipped = records[3]
    np.testing.assert_array_equal(clipped.clip_tex, pixels(2, 8, 6))
    assert clipped.clip_rows == records[1].rows and clipped.clip_opacity == pytest.approx(0.6)
    np.testing.assert_array_equal(clipped.clip_mask_tex, pixels(3, 8, 6))
    paths_agree(dc)


LUT = np.zeros((1, 256, 4), np.float32)
LUT[0, :, 0] = np.linspace(0, 1, 256) ** 0.5
LUT[0, :, 1] = np.linspace(1, 0, 256)
LUT[0, :, 2] = np.linspace(0, 1, 256) ** 2
CUBE = np.random.default_rng(8).uniform(0, 1, (16, 4, 4)).astype(np.float32)


def test_adjustment_layers(dc):
    add(dc, "A", size=(W, H), seed=1)
    add(dc, "hsv", "ADJUST", adjust_type="HSV", adjust_hsv=(0.2, 1.3, 0.9), opacity=0.8)
    curves = add(dc, "curves", "ADJUST", adjust_type="CURVES")
    curves.image = image("curves", LUT)
    lut = add(dc, "lut", "ADJUST", adjust_type="PSD_LUT", adjust_params=(0, 0, 0, 0.5))
    lut.image = image("lut", LUT[:, :33])
    cube = add(dc, "cube", "ADJUST", adjust_type="PSD_CUBE", adjust_params=(9, 0, 9, 0.25))
    cube.image = image("cube", CUBE)
    add(dc, "table without image", "ADJUST", adjust_type="CURVES")
    add(dc, "blur", "ADJUST", adjust_type="GAUSSIAN_BLUR", adjust_params=(1.5, 0, 0, 0))
    records = _build_draw_list(dc, W, H, cpu=True)
    assert kinds(records) == ["LayerDraw"] + ["AdjustDraw"] * 5
    hsv, table, psd_lut, psd_cube, blur = records[1:]
    assert hsv.mode == "HSV" and hsv.hsv == pytest.approx((0.2, 1.3, 0.9))
    np.testing.assert_array_equal(table.lut_tex, LUT[0])
    assert psd_lut.params == (33.0, 0.0, float(H), 0.5)
    assert psd_cube.params == (4.0, 0.0, float(H), 0.25)
    np.testing.assert_array_equal(psd_cube.cube_tex, CUBE.reshape(4, 4, 4, 4))
    assert blur.mode == "GAUSSIAN_BLUR" and blur.params == (1.5, 0.0, 0.0, 0.0)
    paths_agree(dc)


@pytest.mark.parametrize("kind, size", [("PSD_CUBE", (4, 5)), ("CURVES", (255, 1)), ("PSD_LUT", (8, 2))])
def test_lookup_tables_of_the_wrong_size_are_refused(dc, kind, size):
    layer = add(dc, "table", "ADJUST", adjust_type=kind)
    layer.image = image("table", pixels(1, *size))
    for cpu in (True, False):
        with pytest.raises(ValueError, match="table"):
            _build_draw_list(dc, W, H, cpu=cpu)


def test_data_layers_and_packed_alpha(dc):
    data = add(dc, "data", size=(W, H), seed=1, opaque_feed=True, source_alpha_is_data=True)
    records = _build_draw_list(dc, W, H, cpu=True)
    assert records[0].is_data
    assert (records[0].tex[..., 3] == 1).all()
    np.testing.assert_array_equal(records[0].tex[..., :3], pixels(1, W, H)[..., :3])
    assert (utils.image_to_np(data.image)[..., 3] < 1).any()  # the image keeps its alpha
    paths_agree(dc)


class Stroke:
    def __init__(self, layer, pixels, **fields):
        self.layer = layer
        self.buffer = type("CPUStrokeBuffer", (), {"is_cpu": True, "pixels": pixels})()
        self.__dict__.update(fields)


def test_the_live_stroke_goes_to_the_painted_layer_only(dc):
    add(dc, "A", size=(W, H), seed=1)
    add(dc, "B", size=(W, H), seed=2)
    stroke_px = pixels(3, W, H)
    stroke_px[..., :3] *= stroke_px[..., 3:4]
    stroke = Stroke(dc.layers[1], stroke_px, opacity=0.6, erase=True)  # a fresh wrapper of B
    records = _build_draw_list(dc, W, H, stroke, cpu=True)
    assert records[0].stroke_tex is None
    assert records[1].stroke_tex is stroke_px
    assert (records[1].stroke_opacity, records[1].stroke_erase, records[1].stroke_on_mask) == (0.6, True, False)


def test_level_leaves_out_layers_of_other_documents(dc):
    add(dc, "A", size=(W, H), seed=1)
    other = bpy.context.scene.quillmere.documents.add()
    stranger = other.layers.add()
    stranger.image = image("stranger", pixels(2, W, H))
    nodes = layer_tree(dc.layers) + layer_tree(other.layers)
    indexes = {layer.as_pointer(): i for i, layer in enumerate(dc.layers)}
    assert kinds(_build_level(nodes, dc, W, H, None, indexes, True)) == ["LayerDraw"]


def test_groups_and_records_for_the_gpu_hold_textures(dc):
    add(dc, "A", size=(W, H), seed=1, use_mask=True)
    add(dc, "G", "GROUP")
    add(dc, "in", size=(W, H), seed=2, parent_uid="G")
    records = _build_draw_list(dc, W, H)
    assert isinstance(records[0], LayerDraw) and isinstance(records[1], GroupDraw)
    assert records[0].mask_tex is None  # use_mask without a mask image
    assert hasattr(records[0].tex, "filter_mode") and hasattr(records[1].draws[0].tex, "filter_mode")
    assert not isinstance(records[1], AdjustDraw)


# -- style scopes ---------------------------------------------------------------------


def style(dc, name, kind="STROKE", **props):
    return add(dc, name, "ADJUST", adjust_type=kind, **{"effect_size": 1.0, **props})


def test_a_style_on_one_layer_is_a_direct_scope(dc):
    from quillmere2.core.effects import definition
    from quillmere2.gpu.draw import StyleDraw

    layer = add(dc, "A", size=(8, 6), seed=1, offset=(0.3, 0.2), opacity=0.7, blend_mode="SCREEN", use_mask=True)
    layer.mask = image("A mask", pixels(2, 8, 6))
    stroke = style(dc, "S", effect_opacity=1.0, opacity=0.6, effect_color=(1.0, 0.0, 0.0, 1.0))
    records = _build_draw_list(dc, W, H, cpu=True)
    assert kinds(records) == ["StyleDraw"]
    scope = records[0]
    assert isinstance(scope, StyleDraw)
    assert scope.definition == definition(stroke) and scope.effect_opacity == pytest.approx(0.6)
    assert (scope.opacity, scope.blend_mode) == (pytest.approx(0.7), "SCREEN")
    np.testing.assert_array_equal(scope.mask_tex, pixels(2, 8, 6))
    inner = scope.draws[0]
    assert (inner.opacity, inner.blend_mode, inner.mask_tex) == (1.0, "NORMAL", None)
    assert inner.rows == inverse_uv_rows(layer, W, H)
    styled = evaluate_draws(records, W, H)
    plain = evaluate_draws(_build_draw_list(dc, W, H, cpu=True)[0].draws, W, H)
    assert np.abs(styled - plain).max() > 0.05


def test_several_styles_share_one_scope_and_hidden_ones_are_dropped(dc):
    import json

    add(dc, "A", size=(8, 6), seed=1, offset=(0.3, 0.2))
    style(dc, "S1", opacity=0.5)
    style(dc, "hidden", visible=False)
    style(dc, "S2", "DROP_SHADOW", opacity=0.8)
    records = _build_draw_list(dc, W, H, cpu=True)
    assert kinds(records) == ["StyleDraw"]
    combined = json.loads(records[0].definition)
    assert [list(r) for r in combined] == [["Stroke"], ["DropShadow"]]
    assert combined[0]["Stroke"]["common"]["opacity"] == pytest.approx(0.5 * 1.0)
    assert combined[1]["DropShadow"]["common"]["opacity"] == pytest.approx(0.8)
    assert records[0].effect_opacity == 1.0


def test_masked_and_clipped_styles(dc):
    add(dc, "A", size=(W, H), seed=1)
    add(dc, "B", size=(8, 6), seed=2, clip_to_below=True, offset=(0.3, 0.2))
    masked = style(dc, "S", clip_to_below=True, use_mask=True, invert_mask=True)
    masked.mask = image("S mask", pixels(3, W, H))
    records = _build_draw_list(dc, W, H, cpu=True)
    assert kinds(records) == ["StyleDraw"]
    scope = records[0]
    assert kinds(scope.draws) == ["LayerDraw", "LayerDraw"]  # the base and its clipped layer, as they are
    assert scope.draws[1].clip_tex is not None and scope.opacity == 1.0
    np.testing.assert_array_equal(scope.effect_mask_tex, pixels(3, W, H))
    assert scope.effect_invert_mask is True
    assert evaluate_draws(records, W, H).shape == (H, W, 4)
    gpu_records = _build_draw_list(dc, W, H)
    assert hasattr(gpu_records[0].draws[0].tex, "filter_mode")


def test_style_scopes_run_on_the_gpu(dc):
    add(dc, "A", size=(8, 6), seed=1, offset=(0.3, 0.2))
    style(dc, "S", effect_color=(1.0, 0.0, 0.0, 1.0), effect_size=2.0)
    styled = gh.read(composite_gpu(W, H, _build_draw_list(dc, W, H)))
    dc.layers[1].visible = False
    plain = gh.read(composite_gpu(W, H, _build_draw_list(dc, W, H)))
    assert styled.shape == (H, W, 4) and np.isfinite(styled).all()
    assert np.abs(styled - plain).max() > 0.05  # the stroke shows
