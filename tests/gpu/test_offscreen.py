"""The offscreen pool (limits, windows, pairs, sweeps) and the readback and
publishing passes."""
import os
import sys

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.gpu import offscreen, textures

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import shader_refs as sref  # noqa: E402

MIB_256 = 268435456


def freed(off):
    try:
        off.width
    except ReferenceError:
        return True
    return False


def idle(owner=None):
    """Every idle buffer, or those of one owner key."""
    return [off for key, bucket in offscreen._offscreen_pool.items()
            if owner is None or key[0] == owner for off in bucket]


# -- pool ---------------------------------------------------------------------


def test_reuse_is_last_in_first_out():
    a = offscreen.acquire_offscreen(512, 512)
    offscreen.release_offscreen(a, 512, 512)
    assert offscreen.acquire_offscreen(512, 512) is a
    b = offscreen.acquire_offscreen(512, 512)
    offscreen.release_offscreen(a, 512, 512)
    offscreen.release_offscreen(b, 512, 512)
    assert offscreen.acquire_offscreen(512, 512) is b
    assert offscreen.acquire_offscreen(512, 512) is a
    assert a.texture_color.format == "RGBA32F" and a.width == 512


def test_none_and_double_hand_back():
    offscreen.release_offscreen(None, 8, 8)
    assert offscreen._offscreen_pool == {}
    off = offscreen.acquire_offscreen(8, 8)
    offscreen.release_offscreen(off, 8, 8)
    offscreen.release_offscreen(off, 8, 8)
    assert idle() == [off] and not freed(off)


@pytest.mark.parametrize("held, extra, pooled", [
    ([(4096, 4096)], (1, 1), False),          # exactly 256 MiB idle: nothing more fits
    ([(2048, 2048)] * 3, (2048, 2048), True),  # the fourth fills the budget exactly
    ([(2048, 2048)] * 4, (2048, 2048), False),  # a fifth is over it
    ([(2048, 2048)] * 3 + [(2048, 2047)], (1, 2048), True),  # one row short, one column fits
    ([(2048, 2048)] * 3 + [(2048, 2047)], (2, 2048), False),
    ([(1, 1)] * 31, (4, 4), True),            # the 32nd idle buffer is kept
    ([(1, 1)] * 32, (1, 1), False),           # the 33rd is freed, however small
])
def test_idle_limits_at_their_edges(held, extra, pooled):
    taken = [(offscreen.acquire_offscreen(w, h), w, h) for w, h in held]
    off = offscreen.acquire_offscreen(*extra)
    for other, w, h in taken:
        offscreen.release_offscreen(other, w, h)
    assert len(idle()) == len(held)
    offscreen.release_offscreen(off, *extra)
    assert (off in idle()) is pooled
    assert freed(off) is (not pooled)
    assert (id(off) in offscreen._owners) is pooled


def test_count_limit_spans_sizes_and_windows():
    other = bpy.testing.open_window()
    home = bpy.context.window
    for i in range(32):
        bpy.testing.set_window(other if i % 2 else home)
        offscreen.release_offscreen(offscreen.acquire_offscreen(1 + i, 1), 1 + i, 1)
    assert len(idle()) == 32
    off = offscreen.acquire_offscreen(64, 64)
    offscreen.release_offscreen(off, 64, 64)
    assert freed(off)


def test_buffer_returns_to_the_window_that_made_it():
    a, b = bpy.context.window, bpy.testing.open_window()
    off = offscreen.acquire_offscreen(16, 16)
    bpy.testing.set_window(b)
    offscreen.release_offscreen(off, 16, 16)
    assert idle(a.as_pointer()) == [off]
    assert offscreen.acquire_offscreen(16, 16) is not off  # b's bucket is empty
    bpy.testing.set_window(a)
    assert offscreen.acquire_offscreen(16, 16) is off


def test_buffer_of_a_closed_window_is_freed_on_hand_back():
    a, b = bpy.context.window, bpy.testing.open_window()
    off = offscreen.acquire_offscreen(16, 16)
    bpy.testing.set_window(b)
    bpy.testing.close_window(a)
    offscreen.release_offscreen(off, 16, 16)
    assert freed(off) and idle() == []


def test_unknown_buffer_is_filed_under_the_current_window():
    off = gpu.types.GPUOffScreen(8, 8, format="RGBA32F")
    offscreen.release_offscreen(off, 8, 8)
    assert idle(bpy.context.window.as_pointer()) == [off]


def test_without_a_window_owner_zero_survives_prune():
    bpy.testing.set_window(None)
    assert offscreen.owner_key() == 0
    off = offscreen.acquire_offscreen(8, 8)
    pair = offscreen.get_offscreens(8, 8)
    offscreen.release_offscreen(off, 8, 8)
    offscreen.prune_closed_windows()
    assert idle(0) == [off] and offscreen._offscreens[(0, 8, 8)] is pair
    offscreen.clear()
    assert freed(off) and all(freed(p) for p in pair)


def test_live_owners_are_open_windows_and_zero():
    a, b = bpy.context.window, bpy.testing.open_window()
    assert offscreen.live_owners() == {0, a.as_pointer(), b.as_pointer()}
    bpy.testing.close_window(b)
    assert offscreen.live_owners() == {0, a.as_pointer()}


def test_pairs_are_cached_and_evicted_least_recent_first():
    first = offscreen.get_offscreens(32, 32)
    assert offscreen.get_offscreens(32, 32) is first and len(first) == 2
    big = offscreen.get_offscreens(4096, 4096)  # 512 MiB alone stays
    assert freed(first[0]) and freed(first[1])
    assert list(offscreen._offscreens.values()) == [big]
    small = offscreen.get_offscreens(16, 16)
    assert freed(big[0]) and freed(big[1]) and not freed(small[0])
    assert list(offscreen._offscreens.values()) == [small]


def test_pair_byte_limit_is_inclusive():
    a = offscreen.get_offscreens(2048, 2048)
    b = offscreen.get_offscreens(1024, 4096)  # together exactly 256 MiB
    assert not freed(a[0]) and not freed(b[0])
    c = offscreen.get_offscreens(1, 1)
    assert freed(a[0]) and not freed(b[0]) and not freed(c[0])


def test_seventeenth_pair_evicts_the_least_recently_used():
    pairs = [offscreen.get_offscreens(8, 8 + i) for i in range(16)]
    offscreen.get_offscreens(8, 8)  # now the most recently used
    offscreen.get_offscreens(100, 1)
    assert freed(pairs[1][0]) and freed(pairs[1][1])
    assert not freed(pairs[0][0]) and len(offscreen._offscreens) == 16


def test_prune_frees_only_closed_windows():
    a, b = bpy.context.window, bpy.testing.open_window()
    bpy.testing.set_window(b)
    held = offscreen.acquire_offscreen(8, 8)
    mine = offscreen.acquire_offscreen(8, 8)
    offscreen.release_offscreen(mine, 8, 8)
    pair_b = offscreen.get_offscreens(8, 8)
    bpy.testing.set_window(a)
    kept = offscreen.acquire_offscreen(8, 8)
    offscreen.release_offscreen(kept, 8, 8)
    pair_a = offscreen.get_offscreens(8, 8)
    bpy.testing.close_window(b)
    offscreen.prune_closed_windows()
    assert freed(mine) and all(freed(p) for p in pair_b)
    assert idle() == [kept] and not freed(pair_a[0]) and not freed(held)
    assert list(offscreen._offscreens) == [(a.as_pointer(), 8, 8)]


def test_clear_frees_pool_and_pairs_and_leaves_held_buffers():
    held = offscreen.acquire_offscreen(8, 8)
    pooled = offscreen.acquire_offscreen(8, 8)
    offscreen.release_offscreen(pooled, 8, 8)
    pair = offscreen.get_offscreens(4, 4)
    tables = offscreen._owners, offscreen._offscreen_pool, offscreen._offscreens
    offscreen.clear()
    assert freed(pooled) and all(freed(p) for p in pair) and not freed(held)
    assert tables == (offscreen._owners, offscreen._offscreen_pool, offscreen._offscreens)
    assert all(t == {} for t in tables) and tables[0] is offscreen._owners


def test_dispose_ignores_a_second_free():
    off = offscreen.acquire_offscreen(4, 4)
    offscreen.dispose(off)
    offscreen.dispose(off)
    assert freed(off) and id(off) not in offscreen._owners


def test_a_size_the_host_refuses_leaves_the_pool_working():
    # The refused request leaves its (empty) bucket behind, keyed by the
    # size as given; the byte count of later hand-backs must still add up.
    with pytest.raises(TypeError):
        offscreen.acquire_offscreen(4.0, 4)
    off = offscreen.acquire_offscreen(4, 4)
    offscreen.release_offscreen(off, 4, 4)
    assert idle() == [off] and not freed(off)


NOT_ITS_SIZE = [(float("nan"), 8), (8, float("nan")), (-8, 8), (0, 8), (8, 0), (float("inf"), 8),
                (8.5, 8), (2 ** 64 + 8, 8), (8, -(2 ** 64) + 8), (16, 16), (4, 4), ("8", 8), (None, 8),
                (True, 8), (8, [8]), (np.float32(8), 8)]


@pytest.mark.parametrize("w, h", NOT_ITS_SIZE)
def test_buffer_handed_back_under_another_size_is_freed(w, h):
    off = offscreen.acquire_offscreen(8, 8)
    offscreen.release_offscreen(off, w, h)
    assert freed(off) and idle() == []
    again = offscreen.acquire_offscreen(8, 8)
    assert again is not off and (again.width, again.height) == (8, 8)
    # The byte cap still holds exactly: four 2048 x 2048 buffers fill it.
    big = [offscreen.acquire_offscreen(2048, 2048) for _ in range(5)]
    for off in big:
        offscreen.release_offscreen(off, 2048, 2048)
    assert [freed(off) for off in big] == [False] * 4 + [True]


@pytest.mark.parametrize("w, h", [(8.0, 8), (8, np.float64(8)), (np.int64(8), np.uint16(8))])
def test_buffer_handed_back_under_its_size_in_another_type_is_pooled(w, h):
    off = offscreen.acquire_offscreen(8, 8)
    offscreen.release_offscreen(off, w, h)
    assert idle() == [off]
    assert offscreen.acquire_offscreen(8, 8) is off


def test_second_hand_back_under_another_size_leaves_the_pooled_buffer():
    off = offscreen.acquire_offscreen(8, 8)
    offscreen.release_offscreen(off, 8, 8)
    offscreen.release_offscreen(off, 16, 16)
    offscreen.release_offscreen(off, float("nan"), 8)
    assert idle() == [off] and not freed(off)
    offscreen.dispose(off)
    offscreen.release_offscreen(off, 8, 8)         # a freed buffer tells no size: freed again, harmless
    assert freed(off)


@pytest.mark.parametrize("call", ["acquire_offscreen", "get_offscreens"])
@pytest.mark.parametrize("w, h, error", [
    (0, 8, ValueError), (8, -1, ValueError), (2 ** 64, 8, ValueError), (1048577, 1, ValueError),
    (8.0, 8, TypeError), (float("nan"), 8, TypeError), (None, 8, TypeError), (True, 8, TypeError),
    ("8", 8, TypeError),
])
def test_request_of_a_size_that_is_no_size_is_refused(call, w, h, error):
    with pytest.raises(error, match=call):
        getattr(offscreen, call)(w, h)
    assert offscreen._offscreen_pool == {} and offscreen._offscreens == {}


@pytest.mark.parametrize("call", ["read_offscreen", "read_premultiplied"])
@pytest.mark.parametrize("w, h, error", [
    (0, 4, ValueError), (4, -4, ValueError), (2 ** 63, 4, ValueError), (4.0, 4, TypeError),
    (float("inf"), 4, TypeError), (None, 4, TypeError),
])
def test_readback_of_a_size_that_is_no_size_is_refused(call, w, h, error):
    off = offscreen.acquire_offscreen(4, 4)
    buckets = dict(offscreen._offscreen_pool)
    with pytest.raises(error, match=call):
        getattr(offscreen, call)(off, w, h)
    assert offscreen._offscreen_pool == buckets        # nothing taken from the pool


# -- readback and publishing ----------------------------------------------------


def fill(off, pixels):
    """Draws a straight-alpha pixel array into an offscreen unchanged."""
    h, w = pixels.shape[:2]
    with off.bind():
        fb = gpu.state.active_framebuffer_get()
        fb.clear(color=(0, 0, 0, 0))
    # Opaque copy first (premultiplying alpha 1 changes nothing), then alpha.
    rgb = pixels.copy()
    rgb[..., 3] = 1
    tex = textures.texture_from_np(rgb)
    shader, batch = offscreen._publish_program()
    with off.bind():
        gpu.state.blend_set("NONE")
        shader.bind()
        shader.uniform_sampler("source", tex)
        shader.uniform_int("target_size", (w, h))       # texel for texel
        batch.draw(shader)
    # Alpha goes in through the colour mask.
    alpha = np.repeat(pixels[..., 3:], 4, axis=2)
    tex_a = textures.texture_from_np(alpha)
    with off.bind():
        gpu.state.color_mask_set(False, False, False, True)
        shader.bind()
        shader.uniform_sampler("source", tex_a)
        shader.uniform_int("target_size", (w, h))
        batch.draw(shader)
        gpu.state.color_mask_set(True, True, True, True)


PIXELS = np.array([[[1.0, 0.5, 0.25, 0.5], [0.3, 0.6, 0.9, 0.0]],
                   [[0.2, 0.4, 0.8, 1.0], [0.7, 0.1, 0.0, 0.25]]], np.float32)


def test_read_offscreen_keeps_values_and_row_order_without_copy(monkeypatch):
    off = offscreen.acquire_offscreen(2, 2)
    fill(off, PIXELS)
    buffers = []
    original = gpu.types.GPUFrameBuffer.read_color

    def spy(self, *args, **kw):
        buffers.append(original(self, *args, **kw))
        return buffers[-1]

    monkeypatch.setattr(gpu.types.GPUFrameBuffer, "read_color", spy)
    out = offscreen.read_offscreen(off, 2, 2)
    assert out.dtype == np.float32 and out.shape == (2, 2, 4)
    np.testing.assert_array_equal(out, PIXELS)  # row 0 is the bottom row
    assert np.shares_memory(out, np.asarray(buffers[0]))


PREMULTIPLIED = PIXELS.copy()
PREMULTIPLIED[..., :3] *= PIXELS[..., 3:]


def test_read_premultiplied_converts_and_returns_its_buffer():
    off = offscreen.acquire_offscreen(2, 2)
    fill(off, PIXELS)
    out = offscreen.read_premultiplied(off, 2, 2)
    np.testing.assert_allclose(out, PREMULTIPLIED, atol=1e-6)
    assert out[0, 1].tolist() == [0, 0, 0, 0]
    assert len(idle()) == 1  # its pooled target went back


def published(pixels, width, height):
    """The texture of a `width` x `height` image after publishing `pixels`."""
    image = bpy.data.images.new("composite", width, height, float_buffer=True)
    before = np.array(image.pixels[:])
    off = offscreen.acquire_offscreen(pixels.shape[1], pixels.shape[0])
    fill(off, pixels)
    offscreen.publish_texture(off, image)
    texture = gpu.texture.from_image(image)
    assert texture.format == "RGBA16F"      # a new float image's texture is half float
    np.testing.assert_array_equal(np.array(image.pixels[:]), before)
    return np.array(texture.read().to_list(), np.float32).reshape(height, width, 4)


@pytest.mark.parametrize("linear", [False, True])
def test_publish_stretches_premultiplied_over_the_image_texture(linear):
    """A stretch interpolates bilinearly between premultiplied texels, clamped
    to the edge, whatever filter the host gives textures."""
    gpu.testing.texture_filter(linear)
    expected = sref.sample_linear(PREMULTIPLIED, sref.pixel_uv(4, 4))
    # Two half-float roundings: the offscreen's texels and the image's.
    np.testing.assert_allclose(published(PIXELS, 4, 4), expected, rtol=2 ** -10, atol=1e-6)
    # A 2 x 1 preview over 4 x 1: a quarter of the way between the texels.
    ramp = np.array([[[0, 0, 0, 1], [1, 1, 1, 1]]], np.float32)
    np.testing.assert_array_equal(published(ramp, 4, 1)[0, :, 0], [0, 0.25, 0.75, 1])
    # Reduced, and at the same size (texel for texel).
    np.testing.assert_allclose(published(PIXELS, 1, 1)[0, 0], PREMULTIPLIED.mean(axis=(0, 1)), rtol=2 ** -10,
                               atol=1e-6)
    np.testing.assert_allclose(published(PIXELS, 2, 2), PREMULTIPLIED, rtol=2 ** -11, atol=1e-7)


def odd_state():
    gpu.state.blend_set("ALPHA")
    gpu.state.depth_test_set("LESS")
    gpu.state.viewport_set(1, 2, 30, 40)
    gpu.state.scissor_set(2, 3, 10, 11)
    return current_state()


def current_state():
    return (gpu.state.blend_get(), gpu.state.depth_test_get(),
            tuple(gpu.state.viewport_get()), tuple(gpu.state.scissor_get()))


def test_state_restored_after_publish_and_readback():
    image = bpy.data.images.new("composite", 4, 4, float_buffer=True)
    off = offscreen.acquire_offscreen(2, 2)
    saved = odd_state()
    offscreen.publish_texture(off, image)
    assert current_state() == saved
    offscreen.read_premultiplied(off, 2, 2)
    assert current_state() == saved


@pytest.mark.parametrize("call", ["publish", "readback"])
def test_state_restored_and_buffer_returned_after_a_failed_draw(monkeypatch, call):
    image = bpy.data.images.new("composite", 4, 4, float_buffer=True)
    off = offscreen.acquire_offscreen(2, 2)
    offscreen._publish_program()
    saved = odd_state()

    def broken_draw(self, *args):
        raise RuntimeError("draw failed")

    batch = offscreen._publish_batch
    monkeypatch.setattr(type(batch), "draw", broken_draw)
    with pytest.raises(RuntimeError, match="draw failed"):
        if call == "publish":
            offscreen.publish_texture(off, image)
        else:
            offscreen.read_premultiplied(off, 2, 2)
    assert current_state() == saved
    if call == "readback":
        target = idle()
        assert len(target) == 1 and offscreen.acquire_offscreen(2, 2) is target[0]


def test_publish_program_is_built_once_and_retried_after_a_failure(monkeypatch):
    monkeypatch.setattr(offscreen, "_publish_shader", None)
    monkeypatch.setattr(offscreen, "_publish_batch", None)
    gpu.testing.fail_batches(1)
    with pytest.raises(RuntimeError):
        offscreen._publish_program()
    assert offscreen._publish_shader is None and offscreen._publish_batch is None
    shader, batch = offscreen._publish_program()
    assert offscreen._publish_program() == (shader, batch)
    assert shader is offscreen._publish_shader and batch is offscreen._publish_batch
