"""Layer preparation for painting: refused and untouched layers, the bake
rectangle and its limit, GPU and CPU bakes (which stand for one another),
the layer's latest pixels, installation in one step with its rollback, and
automatic compositing around it."""
import math
import os
import sys
import types

import bpy
import numpy as np
import pytest

from quillmere2.core import flush, gpu_lockout, history, utils
from quillmere2.cpu.transform import transform_to_canvas
from quillmere2.gpu import draw, offscreen, textures, upload_cache
from quillmere2.paint import prepare

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gpu"))
import shader_harness as gh  # noqa: E402

CANVAS = (10, 8)
TRANSFORM = ("offset", "rotation", "scale", "flip_horizontal", "flip_vertical")


pytestmark = pytest.mark.usefixtures("idle_writeback")


@pytest.fixture(scope="module")
def bilinear():
    """The tolerance of reads between texel centres on this GPU."""
    return gh.bilinear_tolerance()


def pixels(seed, width, height):
    rng = np.random.default_rng(seed)
    out = rng.uniform(0.0, 1.0, (height, width, 4)).astype(np.float32)
    out[..., 3] = rng.choice([0.0, 0.5, 1.0], (height, width))
    return out


def image(name, width, height, seed=1):
    made = utils.new_image(name, width, height)
    made.use_half_precision = False
    utils.np_to_image(made, pixels(seed, width, height))
    return made


def make_layer(size=(6, 5), canvas=CANVAS, layer_type="PIXEL", mask_size=None, with_image=True, **transform):
    """A layer of a new document; its image "Paint" holds random pixels."""
    dc = bpy.context.scene.quillmere.documents.add()
    dc.uid = "doc%d" % len(bpy.context.scene.quillmere.documents)
    dc.width, dc.height = canvas
    layer = dc.layers.add()
    layer.uid = layer.name = "layer"
    layer.layer_type = layer_type
    if with_image:
        layer.image = image("Paint", *size)
    if mask_size is not None:
        layer.mask = image("Paint Mask", *mask_size, seed=2)
    for name, value in transform.items():
        setattr(layer, name, value)
    layer.bbox_valid = True
    return dc, layer


def state(layer):
    return (layer.image, layer.mask, tuple(layer.offset), layer.rotation, tuple(layer.scale),
            layer.flip_horizontal, layer.flip_vertical, layer.bbox_valid)


def images():
    return sorted(i.name for i in bpy.data.images)


def record(offset=(0.0, 0.0), rotation=0.0, scale=(1.0, 1.0), flip_horizontal=False, flip_vertical=False):
    return types.SimpleNamespace(offset=offset, rotation=rotation, scale=scale,
                                 flip_horizontal=flip_horizontal, flip_vertical=flip_vertical)


def on_canvas(source, layer, canvas=CANVAS):
    """What a layer shows on the canvas."""
    return transform_to_canvas(source, record(**{n: getattr(layer, n) for n in TRANSFORM}), *canvas)


# -- refused and untouched layers ------------------------------------------------------


@pytest.mark.parametrize("layer_type, target, with_image, message", [
    ("SHAPE", "MASK", True, None),
    ("SHAPE", "LAYER", True, "^Rasterize the shape before painting its pixels$"),
    ("FILL", "MASK", True, None),
    ("FILL", "LAYER", False, "^Rasterize the fill layer before painting its pixels$"),
    ("TEXT", "MASK", True, "^Rasterize the text layer before painting$"),
    ("TEXT", "LAYER", False, "^Rasterize the text layer before painting$"),
    ("PIXEL", "LAYER", False, None),
    ("GROUP", "LAYER", True, None),
    ("ADJUST", "MASK", True, None),
])
def test_refused_and_untouched_layers_change_nothing(layer_type, target, with_image, message):
    bpy.context.scene.quillmere.paint_target = target
    dc, layer = make_layer(layer_type=layer_type, with_image=with_image, mask_size=(3, 2), rotation=0.5)
    before, names = state(layer), images()
    if message:
        with pytest.raises(ValueError, match=message):
            prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    else:
        assert prepare.prepare_layer_for_paint(bpy.context, dc, layer) is None
    assert state(layer) == before and images() == names


@pytest.mark.parametrize("size, transform", [
    (CANVAS, {}),                                                  # corners on the canvas border
    ((14, 12), {"offset": (1.5, -2.0)}),                           # only moved, still covering
    ((14, 12), {"flip_horizontal": True, "flip_vertical": True}),  # only flipped
])
def test_a_layer_that_covers_the_canvas_without_rotation_or_scale_is_left(size, transform):
    dc, layer = make_layer(size=size, **transform)
    before, names = state(layer), images()
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert state(layer) == before and images() == names


@pytest.mark.parametrize("rotation, baked", [(1e-9, False), (-1e-9, False), (1e-8, True), (-1e-8, True)])
def test_rotations_below_the_tolerance_count_as_none(rotation, baked):
    dc, _ = make_layer(size=CANVAS)
    layer = types.SimpleNamespace(layer_type="PIXEL", image=image("Plain", *CANVAS), mask=None,
                                  offset=(0.0, 0.0), rotation=rotation, scale=(1.0, 1.0),
                                  flip_horizontal=False, flip_vertical=False, bbox_valid=True)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert (layer.image.name == "Plain Applied") == baked


# -- bakes ------------------------------------------------------------------------------


def test_a_small_layer_is_baked_into_canvas_sized_images(bilinear):
    dc, layer = make_layer(size=(4, 3), scale=(1.0, 1.0), offset=(-1.0, 0.5))
    source = utils.image_to_np(layer.image)
    shown = on_canvas(source, layer)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert layer.image.name == "Paint Applied" and tuple(layer.image.size) == CANVAS
    assert tuple(layer.offset) == (0.0, 0.0) and not layer.bbox_valid
    np.testing.assert_allclose(utils.image_to_np(layer.image), shown, atol=bilinear)
    # Baked: a second call has nothing to do.
    before = state(layer)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert state(layer) == before


@pytest.mark.parametrize("gpu_bake", [True, False])
def test_a_rotated_layer_partly_off_the_canvas_shows_as_before(gpu_bake, bilinear):
    dc, layer = make_layer(size=(6, 5), mask_size=(3, 5), rotation=0.6, offset=(4.0, 2.5),
                           scale=(1.4, 0.9), flip_horizontal=True)
    source, mask = utils.image_to_np(layer.image), utils.image_to_np(layer.mask)
    shown, shown_mask = on_canvas(source, layer), on_canvas(mask, layer_with_scale(layer, 2.0, 1.0))
    corners = [local_to_canvas(dc, layer, 6, 5, p) for p in ((0, 0), (6, 0), (6, 5), (0, 5))]
    x0 = math.floor(min(0, *(c[0] for c in corners)))
    y0 = math.floor(min(0, *(c[1] for c in corners)))
    x1 = math.ceil(max(CANVAS[0], *(c[0] for c in corners)))
    y1 = math.ceil(max(CANVAS[1], *(c[1] for c in corners)))
    gpu_lockout.set_rendering(not gpu_bake)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    gpu_lockout.set_rendering(False)
    assert [layer.image.name, layer.mask.name] == ["Paint Applied", "Paint Mask Applied"]
    assert tuple(layer.image.size) == tuple(layer.mask.size) == (x1 - x0, y1 - y0)
    assert x1 > CANVAS[0] and y1 > CANVAS[1]
    assert tuple(layer.offset) == ((x0 + x1) / 2 - CANVAS[0] / 2, (y0 + y1) / 2 - CANVAS[1] / 2)
    assert (layer.rotation, tuple(layer.scale), layer.flip_horizontal, layer.flip_vertical) == \
        (0.0, (1.0, 1.0), False, False)
    assert not layer.bbox_valid
    # What the baked layer shows on the canvas is what it showed before.
    tolerance = bilinear if gpu_bake else 1e-6
    np.testing.assert_allclose(on_canvas(utils.image_to_np(layer.image), layer), shown, atol=tolerance)
    np.testing.assert_allclose(on_canvas(utils.image_to_np(layer.mask), layer), shown_mask, atol=tolerance)
    assert textures.has_override(layer.image.name) == gpu_bake
    assert textures.has_override(layer.mask.name) == gpu_bake


def layer_with_scale(layer, fx, fy):
    """The layer's placement of an image with fx x fy times fewer pixels a side."""
    fields = {n: getattr(layer, n) for n in TRANSFORM}
    fields["scale"] = (layer.scale[0] * fx, layer.scale[1] * fy)
    return types.SimpleNamespace(**fields)


def local_to_canvas(dc, layer, w, h, point):
    from quillmere2.core.bounds import local_to_canvas as forward
    return forward(dc, layer, w, h, point)


def test_the_gpu_and_cpu_bakes_stand_for_one_another(bilinear):
    baked = []
    for gpu_bake in (True, False):
        dc, layer = make_layer(size=(7, 4), mask_size=(14, 8), rotation=-0.9, offset=(-3.0, 1.0), scale=(0.7, 1.6))
        gpu_lockout.set_rendering(not gpu_bake)
        prepare.prepare_layer_for_paint(bpy.context, dc, layer)
        gpu_lockout.set_rendering(False)
        baked.append((utils.image_to_np(layer.image), utils.image_to_np(layer.mask), tuple(layer.offset)))
    (gi, gm, go), (ci, cm, co) = baked
    assert go == co
    np.testing.assert_allclose(gi, ci, atol=bilinear)
    np.testing.assert_allclose(gm, cm, atol=bilinear)


def test_a_gpu_bake_keeps_its_result_resident_and_committed():
    dc, layer = make_layer(rotation=0.3)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    new = layer.image
    live = textures.read_override(new.name, *new.size)
    np.testing.assert_array_equal(utils.image_to_np(new), live)
    assert [(r.image == new, r.has_pixels) for r in history.records] == [(True, True)]
    assert flush._dirty_layers == {} and flush._flush_timer_armed
    # The spare buffer of the two the composite worked in went back to the pool.
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert len(idle) == 1 and (idle[0].width, idle[0].height) == tuple(new.size)


def test_new_images_are_requested_after_the_baked_images(monkeypatch):
    requested = []
    made = prepare.new_image
    monkeypatch.setattr(prepare, "new_image", lambda name, w, h: (requested.append((name, w, h)), made(name, w, h))[1])
    dc, layer = make_layer(size=(6, 5), mask_size=(6, 5), rotation=0.2)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    size = tuple(layer.image.size)
    assert requested == [("Paint Applied",) + size, ("Paint Mask Applied",) + size]


# -- the GPU attempt and the CPU path --------------------------------------------------------


def queued_elsewhere():
    """Another layer's pixels waiting on the GPU; answers (image, live pixels)."""
    other = utils.new_image("Elsewhere", 3, 2)
    live = pixels(5, 3, 2)
    off = offscreen.acquire_offscreen(3, 2)
    gh.fill(off, live)
    textures.set_override(other.name, off, 3, 2)
    flush.mark_layer_dirty(other, 3, 2, completed_edit=False)
    return other, live


def test_a_missing_draw_module_sends_the_bake_to_the_cpu(monkeypatch):
    other, other_live = queued_elsewhere()
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.draw", None)
    dc, layer = make_layer(rotation=0.4)
    shown = on_canvas(utils.image_to_np(layer.image), layer)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    np.testing.assert_array_equal(utils.image_to_np(other), other_live)      # flushed first
    assert not textures.has_override(layer.image.name)
    assert not any(r.image == layer.image for r in history.records)
    np.testing.assert_allclose(on_canvas(utils.image_to_np(layer.image), layer), shown, atol=1e-6)


def test_a_failed_composite_hands_both_buffers_back(monkeypatch):
    def failing(*args, **kwargs):
        raise RuntimeError("the composite failed")

    monkeypatch.setattr(draw, "composite_gpu", failing)
    dc, layer = make_layer(rotation=0.4)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert not textures.has_override(layer.image.name)
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert len(idle) == 2 and all((o.width, o.height) == tuple(layer.image.size) for o in idle)


def test_a_composite_answering_another_buffer_is_a_failed_attempt(monkeypatch):
    stranger = offscreen.acquire_offscreen(2, 2)
    monkeypatch.setattr(draw, "composite_gpu", lambda *args, **kwargs: stranger)
    dc, layer = make_layer(rotation=0.4)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert not textures.has_override(layer.image.name)
    assert not any(textures._layer_override[name] is stranger for name in textures._layer_override)


def test_a_refused_gpu_bakes_on_the_cpu_without_asking_for_a_commit():
    dc, layer = make_layer(rotation=0.4)
    gpu_lockout.set_rendering(True)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert layer.image.name == "Paint Applied" and not textures.has_override("Paint Applied")
    assert flush._dirty_layers == {}


def resident_strokes(layer, seed=8):
    """Strokes on the layer image's override that its image does not hold yet."""
    w, h = layer.image.size
    live = pixels(seed, w, h)
    off = offscreen.acquire_offscreen(w, h)
    gh.fill(off, live)
    textures.set_override(layer.image.name, off, w, h)
    flush.mark_layer_dirty(layer.image, w, h, completed_edit=False)
    return live


def test_the_cpu_path_bakes_strokes_the_flush_could_not_write(monkeypatch, capsys):
    dc, layer = make_layer(rotation=0.4)
    live = resident_strokes(layer)

    def refused_write(*args, **kwargs):
        raise RuntimeError("the image is busy")

    monkeypatch.setattr(flush, "np_to_image", refused_write)
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.draw", None)
    shown = on_canvas(live, layer)
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert "retained GPU pixels" in capsys.readouterr().out
    np.testing.assert_allclose(on_canvas(utils.image_to_np(layer.image), layer), shown, atol=1e-6)


def test_strokes_held_on_a_refused_gpu_refuse_the_bake():
    dc, layer = make_layer(rotation=0.4)
    resident_strokes(layer)
    gpu_lockout.set_rendering(True)
    before, names = state(layer), images()
    with pytest.raises(RuntimeError, match="^Finish the render before painting this layer"):
        prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert state(layer) == before and images() == names


# -- the bake rectangle's limit ------------------------------------------------------------


@pytest.fixture
def no_pixels(monkeypatch):
    """Bakes on the CPU that make no pixels: what reaches the transform and the
    new images is recorded instead."""
    seen = []
    gpu_lockout.set_rendering(True)
    monkeypatch.setattr(prepare, "transform_to_canvas", lambda px, rec, w, h: seen.append((w, h)) or "pixels")
    monkeypatch.setattr(prepare, "new_image", lambda name, w, h: utils.new_image(name, 1, 1))
    monkeypatch.setattr(prepare, "np_to_image", lambda image, px: None)
    return seen


@pytest.mark.parametrize("offset, side", [((0.0, 0.0), 16384), ((0.5, 0.0), 16385)])
def test_a_bake_side_of_16384_is_accepted_and_one_more_refused(no_pixels, offset, side):
    dc, layer = make_layer(size=(4, 4), canvas=(4, 4), scale=(4096.0, 1.0), offset=offset)
    before = state(layer)
    if side > 16384:
        with pytest.raises(ValueError, match="^Transformed paint bounds exceed 16384 pixels; reduce the transform first$"):
            prepare.prepare_layer_for_paint(bpy.context, dc, layer)
        assert state(layer) == before and no_pixels == []
    else:
        prepare.prepare_layer_for_paint(bpy.context, dc, layer)
        assert no_pixels == [(16384, 4)]


def test_a_mask_of_half_the_resolution_is_stretched_over_the_image(monkeypatch):
    records = []
    transform = prepare.transform_to_canvas
    monkeypatch.setattr(prepare, "transform_to_canvas",
                        lambda px, rec, w, h: (records.append((px.shape, tuple(rec.scale))), transform(px, rec, w, h))[1])
    gpu_lockout.set_rendering(True)
    dc, layer = make_layer(size=(6, 4), mask_size=(3, 2), scale=(1.5, 0.5))
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert records == [((4, 6, 4), (1.5, 0.5)), ((2, 3, 4), (3.0, 1.0))]
    assert tuple(layer.image.size) == tuple(layer.mask.size)


# -- installation in one step ---------------------------------------------------------------


class Guarded:
    """A layer whose named attribute refuses assignment (as a failing host
    property would); every other attribute is the wrapped layer's."""

    def __init__(self, layer, refused):
        object.__setattr__(self, "_layer", layer)
        object.__setattr__(self, "_refused", refused)

    def __getattr__(self, name):
        return getattr(self._layer, name)

    def __setattr__(self, name, value):
        if name == self._refused:
            raise TypeError("%s refused" % name)
        setattr(self._layer, name, value)


@pytest.mark.parametrize("auto", [True, False])
@pytest.mark.parametrize("failure", ["second new image", "written pixels", "mask attribute", "scale", "none"])
@pytest.mark.parametrize("gpu_bake", [True, False])
def test_installation_is_one_step_and_restores_automatic_compositing(monkeypatch, auto, failure, gpu_bake):
    group = bpy.context.scene.quillmere
    group.auto_composite = auto
    dc, item = make_layer(mask_size=(6, 5), rotation=0.7)
    layer = Guarded(item, {"mask attribute": "mask", "scale": "scale"}.get(failure))
    if failure == "second new image":
        made = prepare.new_image
        count = []

        def new_image(name, w, h):
            count.append(name)
            if len(count) == 2:
                raise MemoryError("no room for %s" % name)
            return made(name, w, h)

        monkeypatch.setattr(prepare, "new_image", new_image)
    if failure == "written pixels":
        # The GPU bake's commit and the CPU bake's write both fail.
        def refused_write(image, pixels):
            raise RuntimeError("the image is busy")

        monkeypatch.setattr(flush, "np_to_image", refused_write)
        monkeypatch.setattr(prepare, "np_to_image", refused_write)
    before, names = state(item), images()
    gpu_lockout.set_rendering(not gpu_bake)
    if failure == "none":
        prepare.prepare_layer_for_paint(bpy.context, dc, layer)
        assert item.image.name == "Paint Applied" and item.mask.name == "Paint Mask Applied"
    else:
        with pytest.raises((MemoryError, TypeError, RuntimeError)):
            prepare.prepare_layer_for_paint(bpy.context, dc, layer)
        assert state(item) == before and images() == names
        assert textures._layer_override == {} and flush._dirty_layers == {}
        # No undo record is left of an image the rollback removed.
        assert history.records == []
        # Every buffer the bakes took is back in the pool.
        idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
        assert len(idle) == (3 if gpu_bake else 0)
    assert group.auto_composite == auto


def test_automatic_compositing_is_off_while_the_layer_changes(monkeypatch):
    group = bpy.context.scene.quillmere
    dc, layer = make_layer(rotation=0.7)
    seen = []
    made = prepare.new_image
    monkeypatch.setattr(prepare, "new_image",
                        lambda name, w, h: (seen.append(group.auto_composite), made(name, w, h))[1])
    prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert seen == [False] and group.auto_composite is True


def test_a_failed_mask_bake_hands_back_the_images_gpu_result(monkeypatch):
    dc, layer = make_layer(mask_size=(6, 5), rotation=0.7)
    texture_for_image = upload_cache.texture_for_image

    def textures_but_the_mask(image, generation=0):
        if image.name == "Paint Mask":
            raise RuntimeError("no texture for the mask")
        return texture_for_image(image, generation)

    def unreadable(image):
        raise ValueError("the mask cannot be read")

    monkeypatch.setattr(upload_cache, "texture_for_image", textures_but_the_mask)
    monkeypatch.setattr(prepare, "image_to_np", unreadable)
    before, names = state(layer), images()
    with pytest.raises(ValueError, match="the mask cannot be read"):
        prepare.prepare_layer_for_paint(bpy.context, dc, layer)
    assert state(layer) == before and images() == names and history.records == []
    # The image's result and the two buffers of the mask's attempt.
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert len(idle) == 3 and textures._layer_override == {}
