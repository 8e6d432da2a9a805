"""quillmere2.gpu.offscreen: readback, the premultiplying publish program
and publishing into an image's texture."""
import numpy as np

from ._common import fill, image, left_out, remove, rgba, texture_pixels

W, H = 5, 3
PIXELS = rgba(11, H, W)


def _filled():
    from quillmere2.gpu import offscreen
    off = offscreen.acquire_offscreen(W, H)
    fill(off, PIXELS)
    return off


def _release(off):
    from quillmere2.gpu import offscreen
    offscreen.release_offscreen(off, W, H)
    offscreen.clear()


def read_offscreen():
    from quillmere2.gpu import offscreen
    off = _filled()
    try:
        return offscreen.read_offscreen(off, W, H).copy()
    finally:
        _release(off)


def read_premultiplied():
    from quillmere2.gpu import offscreen
    off = _filled()
    try:
        return offscreen.read_premultiplied(off, W, H).copy()
    finally:
        _release(off)


def publish_texture(width=W, height=H):
    import gpu
    from quillmere2.gpu import offscreen
    off = _filled()
    target = image("qm job publish", np.zeros((height, width, 4), np.float32))
    try:
        offscreen.publish_texture(off, target)
        return texture_pixels(gpu.texture.from_image(target))
    finally:
        _release(off)
        remove(target)


DRAWS = {
    "read_offscreen": read_offscreen,
    "read_premultiplied (publish program)": read_premultiplied,
    "publish_texture": publish_texture,
    "publish_texture stretched": lambda: publish_texture(2 * W, 2 * H),
}


# -- first use in a fresh process: nothing may use a bind object before -------


def _fresh(call):
    def run():
        from quillmere2.gpu import offscreen
        off = offscreen.acquire_offscreen(W, H)
        target = image("qm job fresh", np.zeros((H, W, 4), np.float32))
        try:
            call(offscreen, off, target)
        finally:
            _release(off)
            remove(target)
    return run


FRESH = {
    "read_offscreen": _fresh(lambda m, off, target: m.read_offscreen(off, W, H)),
    "read_premultiplied": _fresh(lambda m, off, target: m.read_premultiplied(off, W, H)),
    "publish_texture": _fresh(lambda m, off, target: m.publish_texture(off, target)),
}


# -- real host only -------------------------------------------------------------


def _state():
    import gpu
    return (gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
            tuple(gpu.state.scissor_get()))


def state_is_restored():
    import gpu
    from quillmere2.gpu import offscreen
    off = _filled()
    target = image("qm job state", np.zeros((H, W, 4), np.float32))
    try:
        gpu.state.blend_set("ALPHA")
        gpu.state.depth_test_set("LESS")
        gpu.state.viewport_set(1, 2, 30, 40)
        gpu.state.scissor_set(2, 3, 10, 11)
        before = _state()
        offscreen.publish_texture(off, target)
        assert _state() == before, (_state(), before)
        offscreen.read_premultiplied(off, W, H)
        assert _state() == before, (_state(), before)
    finally:
        gpu.state.blend_set("NONE")
        gpu.state.depth_test_set("NONE")
        _release(off)
        remove(target)


def failing_draws_leave_nothing_bound():
    import gpu
    from quillmere2.gpu import offscreen
    gone = gpu.types.GPUOffScreen(W, H, format="RGBA32F")
    gone.free()                           # using it inside the block raises
    target = image("qm job failing", np.zeros((H, W, 4), np.float32))
    try:
        viewport = tuple(gpu.state.viewport_get())
        for call in (lambda: offscreen.publish_texture(gone, target),
                     lambda: offscreen.read_premultiplied(gone, W, H)):
            try:
                call()
            except Exception:      # the host's error for a freed offscreen
                pass
            else:
                raise AssertionError("a freed offscreen was drawn")
            assert tuple(gpu.state.viewport_get()) == viewport
    finally:
        offscreen.clear()
        remove(target)


CHECKS = {
    "GPU state restored after publishing and readback": state_is_restored,
    "a failing draw leaves nothing bound": failing_draws_leave_nothing_bound,
}

TESTS = {
    "tests/gpu/test_offscreen.py": left_out(always=[
        "test_read_offscreen_keeps_values_and_row_order_without_copy",
        "test_state_restored_and_buffer_returned_after_a_failed_draw",
    ]),
}
