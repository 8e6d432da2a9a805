"""The render-result side of the host stand-in: render slots and the renders
they hold, `Image.save_render` writing OpenEXR files (single-layer and
multilayer, with views), `bpy.data.images.load` reading lazily, the output
settings, the host's placeholder texture of images it uploads no buffer of
(the render result, the Viewer, an image without pixels), and the capture
memory budget."""
import os
import re

import numpy as np
import OpenImageIO as oiio
import pytest

import bpy
import gpu


def premultiplied(h, w, seed=1):
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(-0.5, 2.0, (h, w, 4)).astype(np.float32)
    pixels[..., 3] = rng.uniform(0.0, 1.0, (h, w))
    pixels[..., :3] *= pixels[..., 3:]
    return pixels


def read_parts(path):
    """[(part name, view, {channel: (h, w) array, rows bottom-up})] of a file."""
    source = oiio.ImageInput.open(path)
    assert source is not None, oiio.geterror()
    parts = []
    index = 0
    while source.seek_subimage(index, 0):
        spec = source.spec()
        data = source.read_image(oiio.FLOAT).reshape(spec.height, spec.width, -1)
        channels = {name: data[::-1, :, i] for i, name in enumerate(spec.channelnames)}
        parts.append((spec.getattribute("name") or "", spec.getattribute("view"), channels,
                      spec.getattribute("compression"), spec.format))
        index += 1
    source.close()
    return parts


def rgba(channels, prefix=""):
    return np.stack([channels[prefix + c] for c in "RGBA"], axis=-1)


def assert_placeholder(texture):
    """The host's texture of an image it uploads no buffer of: 1 x 1 RGBA8, opaque magenta."""
    assert (texture.width, texture.height, texture.format) == (1, 1, "RGBA8")
    assert np.asarray(texture.read()).reshape(-1).tolist() == [255, 0, 255, 255]


@pytest.fixture
def scene():
    return bpy.context.scene


@pytest.fixture
def exr(scene):
    settings = scene.render.image_settings
    settings.file_format = "OPEN_EXR"
    settings.color_depth = "32"
    return settings


# -- render slots -------------------------------------------------------------------


def test_render_result_slots_hold_renders_and_follow_the_active_one(tmp_path, exr, scene):
    image = bpy.testing.render_result()
    assert (image.name, image.type, image.source) == ("Render Result", "RENDER_RESULT", "VIEWER")
    assert bpy.testing.render_result() == image                    # made once
    slots = image.render_slots
    assert [s.name for s in slots] == ["Slot %d" % i for i in range(1, 9)]
    assert slots.active_index == 0 and slots.active == slots[0]
    assert tuple(image.size) == (0, 0) and len(image.pixels) == 0   # nothing rendered yet

    first, third = premultiplied(6, 5, 1), premultiplied(3, 7, 2)
    bpy.testing.store_render(0, first)
    bpy.testing.store_render(2, third)
    for index, render in ((0, first), (2, third)):
        slots.active_index = index
        # Never a size, a loaded buffer or a texture of the render: only a
        # save gives its pixels.
        assert tuple(image.size) == (0, 0) and len(image.pixels) == 0 and not image.has_data
        assert_placeholder(gpu.texture.from_image(image))
        image.save_render(str(tmp_path / "r.exr"), scene=scene)
        np.testing.assert_array_equal(rgba(read_parts(str(tmp_path / "r.exr"))[0][2]), render)
    slots.active_index = 99                                         # clamped, as the host's range
    assert slots.active_index == 7 and tuple(image.size) == (0, 0)
    slots.active_index = -3
    assert slots.active_index == 0
    with pytest.raises(TypeError):
        slots.active_index = 1.0
    assert slots.new("Mine").name == "Mine" and slots.new().name == "Slot 10"
    slots[1].name = ""
    assert slots[1].name == ""


def test_ordinary_images_have_no_render_slots():
    image = bpy.data.images.new("Plain", 2, 2)
    assert len(image.render_slots) == 0 and image.render_slots.active == None  # noqa: E711


# -- saving renders ----------------------------------------------------------------


def test_an_empty_slot_is_refused(tmp_path, exr, scene):
    image = bpy.testing.render_result()
    with pytest.raises(RuntimeError, match="does not have any image data"):
        image.save_render(str(tmp_path / "r.exr"), scene=scene)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode, depth, codec", [("RGBA", "32", "NONE"), ("RGB", "16", "ZIP"),
                                                ("BW", "32", "PIZ")])
def test_single_layer_saves_follow_the_image_settings(tmp_path, exr, scene, mode, depth, codec):
    pixels = premultiplied(6, 5)
    image = bpy.testing.store_render(0, pixels)
    exr.color_mode, exr.color_depth, exr.exr_codec = mode, depth, codec
    path = str(tmp_path / "r.exr")
    image.save_render(path, scene=scene)
    [(name, view, channels, compression, fmt)] = read_parts(path)
    assert compression == codec.lower() and str(fmt) == ("half" if depth == "16" else "float")
    if mode == "BW":
        assert list(channels) == ["Y"]
        return
    assert list(channels) == list(mode)
    tolerance = 2e-3 if depth == "16" else 0
    np.testing.assert_allclose(np.stack([channels[c] for c in mode], -1), pixels[..., :len(mode)],
                               rtol=tolerance, atol=tolerance)


def test_the_compositor_output_is_what_a_single_layer_save_writes(tmp_path, exr, scene):
    combined, composite = premultiplied(4, 4, 1), premultiplied(4, 4, 2)
    image = bpy.testing.store_render(0, combined, composite=composite)
    image.save_render(str(tmp_path / "r.exr"), scene=scene)
    np.testing.assert_array_equal(rgba(read_parts(str(tmp_path / "r.exr"))[0][2]), composite)


@pytest.fixture
def stereo():
    left, right = premultiplied(4, 6, 1), premultiplied(4, 6, 2)
    image = bpy.testing.store_render(0, {"left": left, "right": right}, views=("left", "right"))
    return image, left, right


def test_views_go_to_one_file_each_with_the_scene_suffixes(tmp_path, exr, scene, stereo):
    image, left, right = stereo
    scene.render.use_multiview = True
    path = str(tmp_path / "r.exr")
    with pytest.raises(RuntimeError, match="^Error: Image 'Render Result' could not be saved to '%s'\n$"
                       % re.escape(path)):
        image.save_render(path, scene=scene)         # the views are written, then the host raises
    assert sorted(os.listdir(tmp_path)) == ["r_L.exr", "r_R.exr"]
    np.testing.assert_array_equal(rgba(read_parts(str(tmp_path / "r_L.exr"))[0][2]), left)
    np.testing.assert_array_equal(rgba(read_parts(str(tmp_path / "r_R.exr"))[0][2]), right)
    # Each file is marked as one view of a multi-view image, which the host
    # loads without pixels.
    loaded = bpy.data.images.load(str(tmp_path / "r_L.exr"))
    assert tuple(loaded.size) == (0, 0) and len(loaded.pixels) == 0 and not loaded.has_data


def test_with_multiview_off_every_view_overwrites_the_one_file(tmp_path, exr, scene, stereo):
    image, left, right = stereo
    image.save_render(str(tmp_path / "r.exr"), scene=scene)
    assert os.listdir(tmp_path) == ["r.exr"]
    np.testing.assert_array_equal(rgba(read_parts(str(tmp_path / "r.exr"))[0][2]), right)


def test_multiview_and_stereo_files_hold_every_view_in_one_file(tmp_path, exr, scene, stereo):
    image, left, right = stereo
    exr.views_format = "MULTIVIEW"
    image.save_render(str(tmp_path / "m.exr"), scene=scene)
    parts = read_parts(str(tmp_path / "m.exr"))
    assert [(p[0], p[1]) for p in parts] == [("left", "left"), ("right", "right")]
    np.testing.assert_array_equal(rgba(parts[1][2]), right)

    exr.views_format = "STEREO_3D"
    image.save_render(str(tmp_path / "s.exr"), scene=scene)
    [(_, _, channels, _, _)] = read_parts(str(tmp_path / "s.exr"))
    anaglyph = right.copy()
    anaglyph[..., 0] = left[..., 0]
    np.testing.assert_array_equal(rgba(channels), anaglyph)


def test_multilayer_saves_name_every_pass_by_layer_pass_and_view(tmp_path, scene):
    scene.render.image_settings.media_type = "MULTI_LAYER_IMAGE"
    settings = scene.render.image_settings
    assert (settings.file_format, settings.color_depth) == ("OPEN_EXR_MULTILAYER", "16")
    settings.color_depth = "32"
    depth = np.random.default_rng(3).uniform(0, 9, (4, 6, 1)).astype(np.float32)
    combined, composite = premultiplied(4, 6, 1), premultiplied(4, 6, 2)
    image = bpy.testing.store_render(0, layers={"ViewLayer": {"Combined": combined, "Depth": depth}},
                                     composite=composite)
    image.save_render(str(tmp_path / "m.exr"), scene=scene)
    [(_, _, channels, _, _)] = read_parts(str(tmp_path / "m.exr"))
    assert list(channels) == ["Composite.Combined.%s" % c for c in "RGBA"] + [
        "ViewLayer.Combined.%s" % c for c in "RGBA"] + ["ViewLayer.Depth.Z"]
    np.testing.assert_array_equal(rgba(channels, "ViewLayer.Combined."), combined)
    np.testing.assert_array_equal(channels["ViewLayer.Depth.Z"], depth[..., 0])

    bpy.testing.store_render(1, {"left": combined, "right": composite}, views=("left", "right"))
    image.render_slots.active_index = 1
    scene.render.use_multiview = True
    settings.views_format = "MULTIVIEW"
    image.save_render(str(tmp_path / "v.exr"), scene=scene)
    [(_, _, channels, _, _)] = read_parts(str(tmp_path / "v.exr"))
    assert list(channels)[:4] == ["ViewLayer.Combined.left.%s" % c for c in "RGBA"]
    np.testing.assert_array_equal(rgba(channels, "ViewLayer.Combined.right."), composite)
    settings.views_format = "INDIVIDUAL"
    image.save_render(str(tmp_path / "i.exr"), scene=scene)
    assert {"i_L.exr", "i_R.exr"} <= set(os.listdir(tmp_path))


def test_other_formats_and_images_without_data_are_refused(tmp_path, scene):
    image = bpy.testing.store_render(0, premultiplied(4, 4))
    with pytest.raises(RuntimeError, match="OpenEXR"):
        image.save_render(str(tmp_path / "r.png"), scene=scene)     # PNG: not written here
    scene.render.image_settings.file_format = "OPEN_EXR"
    empty = bpy.testing.add_image("Empty")
    with pytest.raises(RuntimeError, match="does not have any image data"):
        empty.save_render(str(tmp_path / "e.exr"), scene=scene)
    with pytest.raises(TypeError):
        image.save_render(tmp_path / "r.exr", scene=scene)          # the path as text only


# -- loading files ----------------------------------------------------------------------


@pytest.fixture
def saved(tmp_path, exr, scene):
    pixels = premultiplied(5, 3)
    pixels[0, 0] = (0.2, 0.4, 0.1, 0.5)
    bpy.testing.store_render(0, pixels).save_render(str(tmp_path / "s.exr"), scene=scene)
    return str(tmp_path / "s.exr"), pixels


def test_loading_reads_the_file_lazily_as_premultiplied(saved):
    path, pixels = saved
    image = bpy.data.images.load(path, check_existing=False)
    assert (image.name, image.type, image.source, image.alpha_mode) == ("s.exr", "IMAGE", "FILE", "PREMUL")
    assert not image.has_data                                      # nothing read yet
    assert tuple(image.size) == (3, 5) and image.has_data           # the size reads the file
    values = np.empty(len(image.pixels), np.float32)
    image.pixels.foreach_get(values)
    np.testing.assert_array_equal(values.reshape(5, 3, 4), pixels)
    assert bpy.data.images.load(path, check_existing=True) == image
    again = bpy.data.images.load(path)
    assert again != image and again.name == "s.exr.001"


@pytest.mark.parametrize("mode", ["STRAIGHT", "NONE", "CHANNEL_PACKED", "PREMUL"])
def test_the_alpha_mode_set_before_the_first_read_decides_how_the_file_is_read(saved, mode):
    path, pixels = saved
    image = bpy.data.images.load(path)
    image.alpha_mode = mode
    expected = pixels.copy()
    if mode == "STRAIGHT":
        expected[..., :3] *= pixels[..., 3:]
    if mode == "NONE":
        expected[..., 3] = 1.0
    values = np.empty(len(image.pixels), np.float32)
    image.pixels.foreach_get(values)
    np.testing.assert_allclose(values.reshape(5, 3, 4), expected, rtol=1e-6)
    image.alpha_mode = "PREMUL" if mode != "PREMUL" else "STRAIGHT"  # read again in the new mode
    assert len(image.pixels) == 5 * 3 * 4


def test_a_read_image_keeps_its_pixels_when_the_file_goes_until_reloaded(saved):
    path, _ = saved
    image = bpy.data.images.load(path)
    assert len(image.pixels) == 60
    os.remove(path)
    assert len(image.pixels) == 60
    image.reload()
    assert len(image.pixels) == 0 and tuple(image.size) == (0, 0)
    with pytest.raises(RuntimeError, match="Cannot read"):
        bpy.data.images.load(path)
    with pytest.raises(TypeError):
        bpy.data.images.load(None)


def test_a_multilayer_file_loads_as_multilayer_showing_its_first_image(tmp_path, scene):
    scene.render.image_settings.media_type = "MULTI_LAYER_IMAGE"
    scene.render.image_settings.color_depth = "32"
    pixels = premultiplied(4, 4)
    bpy.testing.store_render(0, pixels).save_render(str(tmp_path / "m.exr"), scene=scene)
    image = bpy.data.images.load(str(tmp_path / "m.exr"))
    assert image.type == "MULTILAYER"
    values = np.empty(64, np.float32)
    image.pixels.foreach_get(values)
    np.testing.assert_array_equal(values.reshape(4, 4, 4), pixels)


# -- output settings -----------------------------------------------------------------------


def test_output_settings_keep_to_what_the_format_offers(scene):
    settings = scene.render.image_settings
    assert (settings.media_type, settings.file_format, settings.color_depth, settings.views_format) == (
        "IMAGE", "PNG", "8", "INDIVIDUAL")
    with pytest.raises(TypeError):
        settings.views_format = "MULTIVIEW"             # OpenEXR only
    with pytest.raises(TypeError):
        settings.color_depth = "32"
    with pytest.raises(TypeError):
        settings.file_format = "OPEN_EXR_MULTILAYER"    # a multilayer media type only
    settings.file_format = "OPEN_EXR"
    assert settings.color_depth == "16"                 # brought into the format's range
    settings.color_depth = "32"
    settings.views_format = "MULTIVIEW"
    settings.media_type = "MULTI_LAYER_IMAGE"
    assert (settings.file_format, settings.color_depth, settings.views_format) == (
        "OPEN_EXR_MULTILAYER", "32", "MULTIVIEW")
    settings.media_type = "IMAGE"
    assert (settings.file_format, settings.color_depth, settings.views_format) == ("PNG", "8", "INDIVIDUAL")
    settings.file_format = "JPEG"
    assert settings.color_mode == "RGB"
    with pytest.raises(TypeError):
        settings.color_mode = "RGBA"


def test_scenes_have_left_and_right_render_views(scene):
    render = scene.render
    assert render.use_multiview is False and render.views_format == "STEREO_3D"
    assert [(v.name, v.use, v.file_suffix) for v in render.views] == [("left", True, "_L"),
                                                                      ("right", True, "_R")]
    extra = render.views.new("left")
    assert extra.name == "left.001"
    render.views.remove(extra)
    with pytest.raises(RuntimeError):
        render.views.remove(render.views["left"])


# -- images without a loaded buffer ------------------------------------------------------------


@pytest.mark.parametrize("size", [None, (0, 0)])
def test_an_unloaded_viewer_saves_its_output_and_has_the_placeholder_texture(tmp_path, exr, scene, size):
    pixels = premultiplied(6, 4)
    image = bpy.testing.viewer_image(pixels, loaded=False, size=size)
    assert len(image.pixels) == 0 and tuple(image.size) == (size or (4, 6))
    assert_placeholder(gpu.texture.from_image(image))
    image.save_render(str(tmp_path / "v.exr"), scene=scene)
    np.testing.assert_array_equal(rgba(read_parts(str(tmp_path / "v.exr"))[0][2]), pixels)

    loaded = bpy.testing.viewer_image(pixels)                       # the same Viewer, now loaded
    assert loaded == image and len(image.pixels) == 6 * 4 * 4 and tuple(image.size) == (4, 6)
    assert_placeholder(gpu.texture.from_image(image))               # its buffer is never uploaded


def test_an_image_without_pixels_has_the_placeholder_texture(tmp_path):
    (tmp_path / "broken.exr").write_bytes(b"not an image")
    image = bpy.data.images.load(str(tmp_path / "broken.exr"), check_existing=False)
    assert tuple(image.size) == (0, 0) and not image.has_data
    texture = gpu.texture.from_image(image)
    assert_placeholder(texture)
    assert gpu.texture.from_image(image) is texture


def test_the_capture_memory_budget_is_a_module_value(monkeypatch):
    from quillmere2.psd import worker
    assert worker.memory_budget() == worker.BUDGET == 4 * 1024 ** 3
    monkeypatch.setattr(worker, "BUDGET", 64)
    assert worker.memory_budget() == 64


def test_images_made_for_results_are_float_images_that_keep_hdr_and_data_through_packing(saved):
    from quillmere2.core import utils
    values = np.array([[[-1.5, 3.25, 1e4, 0.5]] * 4] * 4, np.float32)     # normals, depth, HDR colour
    image = utils.new_image("Snapshot", 4, 4)
    assert image.is_float
    utils.np_to_image(image, values, keep_gpu=True)
    image.pack()
    image.reload()                                       # back to the packed pixels, read as "STRAIGHT"
    expected = values.copy()
    expected[..., :3] *= expected[..., 3:]
    np.testing.assert_array_equal(utils.image_to_np(image), expected)
    for mode in ("PREMUL", "CHANNEL_PACKED"):             # kept as they are
        image.alpha_mode = mode
        np.testing.assert_array_equal(utils.image_to_np(image), values)
    image.alpha_mode = "NONE"
    expected = values.copy()
    expected[..., 3] = 1.0
    np.testing.assert_array_equal(utils.image_to_np(image), expected)
    loaded = bpy.data.images.load(saved[0])             # a reloaded result file is float too
    assert loaded.is_float


def test_multilayer_saves_of_several_view_layers_views_and_data_passes(tmp_path, scene):
    settings = scene.render.image_settings
    settings.media_type = "MULTI_LAYER_IMAGE"
    settings.color_depth = "32"
    rng = np.random.default_rng(9)

    def data(channels):
        return rng.uniform(-1, 5, (3, 4, channels)).astype(np.float32)

    layers = {"ViewLayer": {"Combined": premultiplied(3, 4, 1), "Normal": data(3), "UV": data(3),
                            "IndexOB": data(1), "CryptoObject00": data(4)},
              "Other.Layer": {"Combined": premultiplied(3, 4, 2), "Mist": data(1)}}
    views = {"left": premultiplied(3, 4, 3), "right": premultiplied(3, 4, 4)}
    image = bpy.testing.store_render(0, layers=dict(layers, Stereo={"Combined": views}),
                                     composite=views, views=("left", "right"))
    scene.render.use_multiview = True
    settings.views_format = "MULTIVIEW"
    image.save_render(str(tmp_path / "m.exr"), scene=scene)
    [(_, _, channels, _, _)] = read_parts(str(tmp_path / "m.exr"))
    for view in ("left", "right"):
        assert {"ViewLayer.Normal.%s.%s" % (view, c) for c in "XYZ"} <= set(channels)
        assert {"ViewLayer.UV.%s.%s" % (view, c) for c in "UVA"} <= set(channels)
        assert {"ViewLayer.IndexOB.%s.X" % view, "Other.Layer.Mist.%s.Z" % view,
                "ViewLayer.CryptoObject00.%s.a" % view, "Composite.Combined.%s.A" % view} <= set(channels)
        np.testing.assert_array_equal(rgba(channels, "Stereo.Combined.%s." % view), views[view])
    np.testing.assert_array_equal(rgba(channels, "Other.Layer.Combined.left."), layers["Other.Layer"]["Combined"])
    np.testing.assert_array_equal(channels["ViewLayer.Normal.right.Y"], layers["ViewLayer"]["Normal"][..., 1])
    assert len(channels) == 2 * (4 + 4 + 3 + 3 + 1 + 4 + 4 + 1 + 4)


@pytest.mark.parametrize("made", ["image", "viewer"])
def test_only_the_render_result_saves_as_a_multilayer_file(tmp_path, scene, made):
    scene.render.image_settings.media_type = "MULTI_LAYER_IMAGE"
    image = (bpy.testing.add_image("Plain", 2, 2) if made == "image"
             else bpy.testing.viewer_image(np.ones((2, 2, 4), np.float32)))
    path = str(tmp_path / "m.exr")
    with pytest.raises(RuntimeError, match="^Error: Did not write, no Multilayer Image\n"
                                           "Error: Image '%s' could not be saved to '%s'\n$"
                       % (re.escape(image.name), re.escape(path))):
        image.save_render(path, scene=scene)
    assert not os.path.exists(path)


def test_an_empty_render_slot_is_refused_as_blender_refuses_it_or_saves_nothing(tmp_path, scene, exr):
    image = bpy.testing.render_result(slots=2)
    with pytest.raises(RuntimeError, match="^Error: Image 'Render Result' does not have any image data\n$"):
        image.save_render(str(tmp_path / "e.exr"), scene=scene)
    assert os.listdir(tmp_path) == []
    bpy.testing.refuse_empty_slot_saves(False)
    image.save_render(str(tmp_path / "e.exr"), scene=scene)
    assert os.listdir(tmp_path) == []
    bpy.testing.reset()                              # a reset refuses again
    with pytest.raises(RuntimeError, match="does not have any image data"):
        bpy.testing.render_result(slots=2).save_render(str(tmp_path / "e.exr"), scene=bpy.context.scene)
