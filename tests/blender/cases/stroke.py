"""quillmere2.gpu.stroke: the GPU stroke buffer stamping a small stroke (two
chunks, several profiles and deposits, a selection), its GPU state and pool
use, and its tests, inside Blender."""
import numpy as np

from ._common import left_out

W, H = 24, 16
COLOR = (0.2, 0.5, 0.9, 0.8)


def _dabs(seed, count):
    rng = np.random.default_rng(seed)
    return [(float(x), float(y), float(r), float(f), float(d))
            for (x, y), r, f, d in zip(rng.uniform(-3, 27, (count, 2)), rng.uniform(0, 6, count),
                                       rng.uniform(0.1, 1.1, count), rng.choice([1.0, 2.0, 0.5], count))]


def _selection():
    from quillmere2.gpu.marquee_field import Surface
    weights = np.random.default_rng(3).choice([0.0, 0.5, 1.0], (H, W)).astype(np.float32)
    surface = Surface(W, H, weights)
    surface.texture.filter_mode(False)
    return surface, (surface.texture, (1.0 / W, 0.0, 0.0), (0.0, 1.0 / H, 0.0))


def stamp(selected):
    def run():
        from quillmere2.gpu import offscreen
        from quillmere2.gpu.stroke import StrokeBuffer
        buf = StrokeBuffer(W, H)
        try:
            if selected:
                surface, buf.selection = _selection()
            buf.dabs(_dabs(1, 70), COLOR, 0.4, "SOFT", True)
            buf.dabs(_dabs(2, 20), COLOR, 1.0, "SMOOTH", False)
            buf.dab(12.0, 8.0, 5.0, COLOR, 0.3, 0.6, "SPHERE", False, 2.0)
            return (offscreen.read_offscreen(buf.front, W, H).copy(),
                    offscreen.read_offscreen(buf.back, W, H).copy())
        finally:
            buf.free()
            offscreen.clear()
    return run


DRAWS = {
    "stamp (two chunks, three calls)": stamp(False),
    "stamp under a selection": stamp(True),
}


def _fresh():
    from quillmere2.gpu import offscreen
    from quillmere2.gpu.stroke import StrokeBuffer
    buf = StrokeBuffer(W, H)
    try:
        buf.dab(8.0, 8.0, 4.0, COLOR, 0.5, 1.0)
        buf.clear()
    finally:
        buf.free()
        offscreen.clear()


FRESH = {
    "construct, stamp, clear": _fresh,
}


# -- real host only -------------------------------------------------------------


def _state():
    import gpu
    return gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get())


def state_restored_and_buffers_returned():
    import gpu
    from quillmere2.gpu import offscreen
    from quillmere2.gpu.stroke import StrokeBuffer
    buf = StrokeBuffer(W, H)
    offscreens = (buf.front, buf.back)
    try:
        gpu.state.blend_set("ALPHA")
        gpu.state.depth_test_set("LESS")
        before = _state()
        buf.dabs(_dabs(4, 70), COLOR, 0.5)
        assert _state() == before, (_state(), before)
        buf.selection = ("not a texture", (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
        try:
            buf.dabs(_dabs(5, 3), COLOR, 0.5)
        except TypeError:
            pass
        else:
            raise AssertionError("a selection without a texture was drawn")
        assert _state() == before, (_state(), before)
        buf.free()
        idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
        assert all(any(off is i for i in idle) for off in offscreens), "offscreens not back in the pool"
        again = StrokeBuffer(W, H)
        assert {id(again.front), id(again.back)} == {id(o) for o in offscreens}
        assert not offscreen.read_offscreen(again.front, W, H).any()
        again.free()
    finally:
        gpu.state.blend_set("NONE")
        gpu.state.depth_test_set("NONE")
        buf.free()
        offscreen.clear()


CHECKS = {
    "GPU state restored and pooled buffers returned": state_restored_and_buffers_returned,
}

TESTS = {
    "tests/gpu/test_stroke.py": left_out(always=[
        "test_nothing_to_draw_asks_nothing_of_the_gpu",   # patches gpu.state
        "test_failed_first_clear_hands_both_back",        # patches the host's framebuffer type
    ]),
}
