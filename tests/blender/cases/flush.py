"""quillmere2.core.flush: a layer's GPU pixels written back into its image
(as they are, and premultiplied into an image marked "PREMUL"), the host
behaviour that rests on (alpha mode changes of generated and packed
images), the write-back timer registered with the real host, and the
write-back tests inside Blender."""
import numpy as np

from ._common import fill, left_out, remove, rgba, texture_pixels

W, H = 5, 3


def _resident(name, pixels):
    """A layer image whose live pixels wait in an override buffer."""
    from quillmere2.core import utils
    from quillmere2.gpu import offscreen, textures
    made = utils.new_image(name, pixels.shape[1], pixels.shape[0])
    made.use_half_precision = False
    off = offscreen.acquire_offscreen(pixels.shape[1], pixels.shape[0])
    fill(off, pixels)
    textures.set_override(made.name, off, pixels.shape[1], pixels.shape[0])
    return made


def _forget(*images):
    """Takes the images, their overrides and queued write-backs out again."""
    import bpy
    from quillmere2.core import flush, history
    from quillmere2.gpu import offscreen, textures
    for made in images:
        flush._dirty_layers.pop(made.name, None)
        textures.clear_override(made.name)
    while bpy.app.timers.is_registered(flush._flush_tick):
        bpy.app.timers.unregister(flush._flush_tick)
    flush._flush_timer_armed = False
    history.clear()
    remove(*images)
    offscreen.clear()


def written_back():
    """A committing mark and a flush: the pixels each wrote into its image,
    the second image marked "PREMUL"."""
    from quillmere2.core import flush, utils
    plain = _resident("qm job writeback", rgba(61, H, W))
    marked = _resident("qm job writeback premul", rgba(62, H, W))
    try:
        marked.alpha_mode = "PREMUL"
        flush.mark_layer_dirty(plain, W, H)
        flush.mark_layer_dirty(marked, W, H, completed_edit=False)
        assert flush.flush_dirty_layers() is True
        return utils.image_to_np(plain), utils.image_to_np(marked)
    finally:
        _forget(plain, marked)


DRAWS = {"a layer's GPU pixels written back into its image": written_back}


# -- host behaviour ----------------------------------------------------------------------


def alpha_mode_changes():
    """What a generated image and a packed one (float, with alpha) hold after
    alpha mode changes: the generated one keeps its unsaved pixels and its
    GPU texture through every mode; the packed one goes back to its packed
    pixels, read under the new mode as a file is: as stored under "PREMUL"
    and "CHANNEL_PACKED", premultiplied under "STRAIGHT", opaque under
    "NONE"."""
    import gpu
    from quillmere2.core import utils
    start, edit = rgba(63, 1, 2, alphas=(0.3, 0.75)), rgba(64, 1, 2)
    generated, packed = (utils.new_image(name, 2, 1) for name in ("qm fact alpha generated", "qm fact alpha packed"))

    def held(made):
        values = np.empty(8, np.float32)
        made.pixels.foreach_get(values)
        return values, bool(made.is_dirty)

    try:
        for made in (generated, packed):
            made.use_half_precision = False
            made.pixels.foreach_set(start.ravel())
        texture = gpu.texture.from_image(generated)
        packed.pack()
        seen = {}
        for mode in ("PREMUL", "CHANNEL_PACKED", "STRAIGHT", "NONE"):
            generated.alpha_mode = mode
            seen["generated " + mode] = held(generated)
        for mode in ("PREMUL", "CHANNEL_PACKED", "STRAIGHT", "NONE"):
            packed.pixels.foreach_set(edit.ravel())
            packed.alpha_mode = mode
            seen["packed " + mode] = held(packed)
        seen["texture kept"] = gpu.texture.from_image(generated) == texture
        seen["texels"] = texture_pixels(gpu.texture.from_image(generated))
        return seen
    finally:
        remove(generated, packed)


FACTS = {"alpha mode changes of generated and packed images": alpha_mode_changes}


def the_timer_registers_with_the_host():
    """A scheduling mark registers the compiled timer callback with the real
    host, once, and a mark after the host lost it registers it again."""
    import bpy
    from quillmere2.core import flush
    made = _resident("qm check timer", rgba(65, H, W))
    try:
        flush.mark_layer_dirty(made, W, H, completed_edit=False)
        assert bpy.app.timers.is_registered(flush._flush_tick) and flush._flush_timer_armed
        flush.mark_layer_dirty(made, W, H, completed_edit=False)
        bpy.app.timers.unregister(flush._flush_tick)
        assert not bpy.app.timers.is_registered(flush._flush_tick), "registered twice"
        flush.mark_layer_dirty(made, W, H, completed_edit=False)     # the flag is still set
        assert bpy.app.timers.is_registered(flush._flush_tick)
        assert flush._flush_tick() is None and flush._dirty_layers == {}
    finally:
        _forget(made)


CHECKS = {"the write-back timer registers with the host once": the_timer_registers_with_the_host}

TESTS = {
    "tests/core/test_flush.py": left_out(),
    "tests/core/test_flush_hostile.py": left_out(always=[
        # the child interpreter is Debian's python3 with the stand-in host
        "test_a_freed_override_buffer_is_retained_and_reported_in_a_child",
    ]),
    "tests/host/test_writeback_standins.py": left_out(),
}
