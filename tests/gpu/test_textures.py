"""Array and LUT uploads, the placeholder, the three image-name tables and the
image texture upload cache that reads them."""
import bpy
import numpy as np
import pytest

from quillmere2.gpu import offscreen, textures, upload_cache


def texels(texture):
    # Through nested lists: some hosts expose a read Buffer with wrong strides.
    return np.array(texture.read().to_list(), np.float32).reshape(texture.height, texture.width, -1)


def image(name="layer", w=3, h=2, seed=0):
    img = bpy.data.images.new(name, w, h, float_buffer=True)
    img.pixels.foreach_set(np.random.default_rng(seed).random(w * h * 4, dtype=np.float32))
    return img


def idle_buckets():
    return {key[1:]: list(bucket) for key, bucket in offscreen._offscreen_pool.items() if bucket}


# -- uploads ---------------------------------------------------------------------


@pytest.mark.parametrize("view", [
    lambda a: a,                    # float64, converted
    lambda a: a[::-1, ::2],         # flipped and strided view
    lambda a: np.asfortranarray(a),
])
def test_texture_from_np_texel_layout(view):
    source = view(np.random.default_rng(1).random((3, 10, 4)))
    texture = textures.texture_from_np(source)
    assert (texture.width, texture.height, texture.format) == (source.shape[1], source.shape[0], "RGBA32F")
    np.testing.assert_array_equal(texels(texture), source.astype(np.float32))


@pytest.mark.parametrize("source", [
    np.zeros((2, 3, 3), np.float32),            # no alpha: every texel would shift
    np.zeros((2, 3, 5), np.float32),
    np.zeros((2, 3), np.float32),
    np.zeros((2, 3, 4, 1), np.float32),
    np.zeros(24, np.float32),                   # the right count, no axes
    np.zeros((0, 3, 4), np.float32),
    np.zeros((3, 0, 4), np.float32),
    [[1, 2, 3]],
])
def test_texture_from_np_refuses_other_shapes(source):
    with pytest.raises(ValueError, match=r"texture_from_np needs pixels (of shape \(height, width, 4\)|with at)"):
        textures.texture_from_np(source)


@pytest.mark.parametrize("source", [
    np.zeros((2, 3, 4), np.complex64), np.zeros((2, 3, 4), "U1"), np.zeros((2, 3, 4), object), None,
])
def test_texture_from_np_refuses_what_is_not_real_numbers(source):
    with pytest.raises(TypeError, match="texture_from_np needs real numbers"):
        textures.texture_from_np(source)


def test_texture_from_np_reads_lists_and_other_element_types():
    rows = [[[0.5, 1, 2, 3], [4, 5, 6, 7]]]
    np.testing.assert_array_equal(texels(textures.texture_from_np(rows)), np.float32(rows))
    wide = np.arange(24, dtype=">f8").reshape(2, 3, 4)
    np.testing.assert_array_equal(texels(textures.texture_from_np(wide)), wide.astype(np.float32))
    raw = np.frombuffer(bytes(97), np.float32, 24, 1).reshape(2, 3, 4)   # not aligned
    np.testing.assert_array_equal(texels(textures.texture_from_np(raw)), raw)


@pytest.mark.parametrize("table", [
    np.zeros((1024,), np.float32),              # the right count of values, no table
    np.zeros((512, 2), np.float32),
    np.zeros((128, 8), np.float32),
    np.zeros((4, 256), np.float32),
    np.zeros((256, 5), np.float32),
    np.zeros((256, 2), np.float32),
    np.zeros((256, 4, 1), np.float32),
    np.zeros((256, 1, 4), np.float32),
    np.zeros((0, 4), np.float32),
])
def test_lut_texture_refuses_other_shapes(table):
    with pytest.raises(ValueError, match=r"lut_texture needs a table of shape \(256, 3\) or \(256, 4\)"):
        textures.lut_texture(table)


def test_lut_texture_reads_strided_tables_of_any_real_type():
    rgb = np.arange(256 * 6, dtype=np.int16).reshape(256, 6)[:, ::2]
    out = texels(textures.lut_texture(rgb))[0]
    np.testing.assert_array_equal(out[:, :3], rgb.astype(np.float32))
    assert (out[:, 3] == 1).all()
    rows = np.linspace(0, 1, 1024).reshape(256, 4).tolist()
    np.testing.assert_array_equal(texels(textures.lut_texture(rows))[0], np.float32(rows))


def test_lut_texture_fills_alpha_only_for_three_columns():
    rgb = np.random.default_rng(2).random((256, 3), dtype=np.float32)
    texture = textures.lut_texture(rgb)
    assert (texture.width, texture.height) == (256, 1)
    out = texels(texture)[0]
    np.testing.assert_array_equal(out[:, :3], rgb)
    assert (out[:, 3] == 1).all()
    rgba = np.random.default_rng(3).random((256, 4), dtype=np.float32)
    np.testing.assert_array_equal(texels(textures.lut_texture(rgba))[0], rgba)
    with pytest.raises(ValueError):
        textures.lut_texture(np.zeros((128, 3), np.float32))


def test_dummy_texture_is_one_shared_white_texel():
    dummy = textures._dummy_texture()
    assert textures._dummy_texture() is dummy is textures._dummy
    assert texels(dummy).tolist() == [[[1.0, 1.0, 1.0, 1.0]]]


# -- tables ----------------------------------------------------------------------


def test_set_solid_invalidate_and_override_invariants():
    tables = (textures._tex_cache, textures._solid_colors, textures._layer_override)
    off = offscreen.acquire_offscreen(3, 2)
    textures.set_override("a", off, 3, 2)
    textures._tex_cache["a"] = ("texture", 0)
    textures.set_solid("a", [1, 0, "0.5", 1])
    assert textures._solid_colors["a"] == (1.0, 0.0, 0.5, 1.0)
    assert "a" not in textures._tex_cache and textures.has_override("a") and textures.is_solid("a")
    textures.invalidate("missing")
    textures.invalidate()
    assert not textures.is_solid("a") and textures.has_override("a")
    textures.clear_all_overrides()
    assert (textures._tex_cache, textures._solid_colors, textures._layer_override) == ({}, {}, {})
    assert all(t is u for t, u in zip(tables, (textures._tex_cache, textures._solid_colors,
                                               textures._layer_override)))
    assert idle_buckets() == {(3, 2): [off]}



@pytest.mark.parametrize("color", [
    np.array([0.25, 0.5, 0.75, 1.0]),                   # float64: a float subclass
    np.array([0.25, 0.5, 0.75, 1.0], np.float32),
    [np.float64(0.25), np.float32(0.5), np.int64(0), True],
    (0.25, 1, "0.5", 1.0),
])
def test_set_solid_stores_plain_floats(color):
    textures.set_solid("a", color)
    stored = textures._solid_colors["a"]
    assert type(stored) is tuple and all(type(c) is float for c in stored)
    assert stored == tuple(float(c) for c in color)

def test_set_override_hands_back_the_old_buffer_under_its_own_size():
    old = offscreen.acquire_offscreen(4, 4)
    new = offscreen.acquire_offscreen(8, 6)
    textures.set_override("layer", old, 4, 4)
    textures._tex_cache["layer"] = ("texture", 0)
    textures._solid_colors["layer"] = (1.0, 1.0, 1.0, 1.0)
    textures.set_override("layer", new, 8, 6)  # the image was resized
    assert textures._layer_override["layer"] is new
    assert idle_buckets() == {(4, 4): [old]}
    assert "layer" not in textures._tex_cache and not textures.is_solid("layer")
    textures.set_override("layer", new, 8, 6)  # the same buffer again
    assert textures._layer_override["layer"] is new and idle_buckets() == {(4, 4): [old]}


def test_failing_hand_back_keeps_the_new_override():
    old = offscreen.acquire_offscreen(4, 4)
    new = offscreen.acquire_offscreen(4, 4)
    textures.set_override("layer", old, 4, 4)
    old.free()  # its size can no longer be read: the hand-back fails
    with pytest.raises(ReferenceError):
        textures.set_override("layer", new, 4, 4)
    assert textures._layer_override["layer"] is new


def test_read_and_clear_override():
    assert textures.read_override("none", 2, 2) is None
    textures.clear_override("none")
    off = offscreen.acquire_offscreen(2, 3)
    with off.bind():
        import gpu
        gpu.state.active_framebuffer_get().clear(color=(0.25, 0.5, 0.75, 1.0))
    textures.set_override("layer", off, 2, 3)
    pixels = textures.read_override("layer", 2, 3)
    assert pixels.shape == (3, 2, 4)
    np.testing.assert_array_equal(pixels, np.tile([0.25, 0.5, 0.75, 1.0], (3, 2, 1)))
    assert textures.has_override("layer")
    textures.clear_override("layer")
    assert not textures.has_override("layer") and idle_buckets() == {(2, 3): [off]}


# -- upload cache ----------------------------------------------------------------


def test_texture_for_image_precedence():
    assert upload_cache.texture_for_image(None) is None
    img = image()
    off = offscreen.acquire_offscreen(3, 2)
    textures.set_override(img.name, off, 3, 2)
    textures.set_solid(img.name, (1, 0, 0, 1))
    assert upload_cache.texture_for_image(img, generation=7) is off.texture_color
    textures.clear_override(img.name)
    flat = upload_cache.texture_for_image(img)
    assert upload_cache.texture_for_image(img) is flat
    assert texels(flat).tolist() == [[[1.0, 0.0, 0.0, 1.0]]]
    textures.set_solid(img.name, (0, 1, 0, 1))
    green = upload_cache.texture_for_image(img)
    assert green is not flat and texels(green).tolist() == [[[0.0, 1.0, 0.0, 1.0]]]
    textures.set_solid(img.name, (0.5,))  # one number fills all four
    assert texels(upload_cache.texture_for_image(img)).tolist() == [[[0.5] * 4]]
    textures.invalidate(img.name)  # no longer flat: its own pixels
    uploaded = upload_cache.texture_for_image(img)
    np.testing.assert_array_equal(texels(uploaded), np.asarray(img.pixels[:], np.float32).reshape(2, 3, 4))


def test_upload_is_reused_for_the_same_generation_and_size():
    img = image()
    first = upload_cache.texture_for_image(img)
    assert textures._tex_cache[img.name] == (first, 0)
    img.pixels.foreach_set(np.zeros(24, np.float32))  # no generation bump: not seen
    assert upload_cache.texture_for_image(img) is first
    again = upload_cache.texture_for_image(img, 1)
    assert again is not first and not texels(again).any()


@pytest.mark.parametrize("size", [(4, 2), (3, 5)])
def test_a_size_change_uploads_again(size):
    img = image()
    first = upload_cache.texture_for_image(img)
    img.scale(*size)
    second = upload_cache.texture_for_image(img)
    assert second is not first and (second.width, second.height) == size


def test_unreadable_pixels_give_none_and_keep_the_entry():
    img = image("layer")
    first = upload_cache.texture_for_image(img)
    bpy.data.images.remove(img)
    empty = bpy.testing.add_image("layer")  # same name, no pixels
    assert empty.name == "layer" and upload_cache.texture_for_image(empty, 5) is None
    assert textures._tex_cache["layer"] == (first, 0)
