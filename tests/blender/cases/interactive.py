"""quillmere2.compositor.interactive: previews composed by the runner and
published into a composite image's own GPU texture, a CPU composite into the
same image afterwards, and the host behaviour the composite's alpha rule
rests on; the live-preview tests inside Blender."""
import numpy as np

from ._common import left_out, remove, rgba, texture_pixels

W, H = 6, 4


def image(name, pixels):
    """A new float image with alpha, as the add-on makes them, holding
    `pixels`; its texture full float."""
    from quillmere2.core import utils
    made = utils.new_image(name, pixels.shape[1], pixels.shape[0])
    made.use_half_precision = False
    made.pixels.foreach_set(np.ascontiguousarray(pixels, np.float32).ravel())
    return made


class _Document:
    """A document of the current scene with one layer of `pixels`; taken out
    of the scene again, with its images and runner state, on leaving."""

    def __init__(self, pixels, size=None):
        self.pixels = pixels
        self.size = size or (pixels.shape[1], pixels.shape[0])

    def __enter__(self):
        import bpy
        group = bpy.context.scene.quillmere
        self.dc = dc = group.documents.add()
        dc.uid = "qm job live"
        dc.width, dc.height = self.size
        dc.composite = image("qm job live composite", np.zeros((self.size[1], self.size[0], 4), np.float32))
        layer = dc.layers.add()
        layer.uid = layer.name = "qm job live layer"
        layer.image = image("qm job live layer", self.pixels)
        self.images = [dc.composite, layer.image]
        return dc

    def __exit__(self, *exc):
        import bpy
        from quillmere2.compositor import run
        from quillmere2.gpu import offscreen
        run.free(bpy.context.scene, self.dc)
        group = bpy.context.scene.quillmere
        group.documents.remove(len(group.documents) - 1)
        remove(*self.images)
        offscreen.clear()
        return False


def _preview(dc):
    import bpy
    from quillmere2.compositor import interactive
    return interactive._preview(bpy.context.scene, dc, bpy.context.window)


def preview_published():
    """A half-transparent layer previewed: the composite's texels, and the
    pixels the image then holds."""
    import gpu
    from quillmere2.core import utils
    with _Document(rgba(41, H, W)) as dc:
        waiting = _preview(dc)
        return (texture_pixels(gpu.texture.from_image(dc.composite)), utils.image_to_np(dc.composite),
                dc.composite.alpha_mode, waiting)


def preview_stretched():
    """A document too wide for a full-size preview: composed at 0.75 and
    stretched over the image's texture."""
    import gpu
    pixels = np.zeros((2, 2048, 4), np.float32)
    pixels[..., 0] = np.linspace(0.0, 1.0, 2048)[None, :]
    pixels[..., 1] = 0.5
    pixels[..., 3] = np.where(np.arange(2048) % 3 == 0, 0.5, 1.0)[None, :]
    with _Document(pixels) as dc:
        _preview(dc)
        return texture_pixels(gpu.texture.from_image(dc.composite))


def cpu_composite_after_a_preview():
    """The composite's texels after a preview and then a CPU composite, and
    the pixels the CPU composite returned."""
    import gpu
    from quillmere2.cpu import compositor
    with _Document(rgba(43, H, W)) as dc:
        _preview(dc)
        returned = compositor.composite(document=dc)
        return texture_pixels(gpu.texture.from_image(dc.composite)), returned


DRAWS = {
    "a preview published into the composite's texture": preview_published,
    "a reduced preview stretched over the composite's texture": preview_stretched,
    "a CPU composite after a preview": cpu_composite_after_a_preview,
}
TOLERANCE = 2e-5


# -- host behaviour -------------------------------------------------------------------


def pixel_writes_refresh_the_texture():
    """Texels of an image after something was drawn into its texture and its
    pixels were then written."""
    import gpu
    pixels = rgba(45, 2, 3)
    made = image("qm fact refresh", np.zeros((2, 3, 4), np.float32))
    try:
        texture = gpu.texture.from_image(made)
        framebuffer = gpu.types.GPUFrameBuffer(color_slots=texture)
        with framebuffer.bind():
            framebuffer.clear(color=(0.1, 0.2, 0.3, 0.4))
        drawn = texture_pixels(gpu.texture.from_image(made))
        made.pixels.foreach_set(pixels.ravel())
        return {"drawn": drawn, "after the write": texture_pixels(gpu.texture.from_image(made))}
    finally:
        remove(made)


FACTS = {"a pixel write replaces what was drawn into an image's texture": pixel_writes_refresh_the_texture}


def premultiplied_floats_keep_their_pixels_through_packing():
    """Why the composite holds premultiplied colour under "PREMUL": the host
    packs a float image as it holds it and reads it back unchanged under
    "PREMUL", while under "STRAIGHT" it premultiplies what it reads back."""
    pixels = rgba(47, 2, 3, alphas=(0.5,))
    made = image("qm check packing", pixels)
    try:
        made.alpha_mode = "PREMUL"
        made.pack()
        made.reload()
        held = np.empty(pixels.size, np.float32)
        made.pixels.foreach_get(held)
        np.testing.assert_allclose(held.reshape(pixels.shape), pixels, atol=1e-6)
        made.alpha_mode = "STRAIGHT"
        made.reload()
        made.pixels.foreach_get(held)
        expected = pixels.copy()
        expected[..., :3] *= expected[..., 3:]
        np.testing.assert_allclose(held.reshape(pixels.shape), expected, atol=1e-6)
    finally:
        remove(made)


def records_resolve_to_the_real_window():
    import bpy
    from quillmere2.compositor import interactive
    with _Document(rgba(49, H, W)) as dc:
        window = bpy.context.window
        entry = {"scene": bpy.context.scene, "uid": dc.uid, "window": window}
        scene, found, same_window, area, region = interactive._resolve(entry)
        assert (scene, found, same_window) == (bpy.context.scene, dc, window)
        assert area == window.screen.areas[0]
        assert region is None or region.type == "WINDOW"
        with interactive._override(window, area, region):
            assert bpy.context.window == window and bpy.context.area == area


CHECKS = {
    "a float image marked PREMUL keeps its pixels through packing": premultiplied_floats_keep_their_pixels_through_packing,
    "a record resolves to the real window and its override": records_resolve_to_the_real_window,
}

TESTS = {
    "tests/compositor/test_interactive.py": left_out(always=[
        # they read or patch the stand-in's own objects (redraw counts, the Image type)
        "test_without_a_result_nothing_is_published_or_redrawn",
        "test_the_alpha_mode_is_assigned_only_when_it_changes",
    ]),
    "tests/compositor/test_interactive_hostile.py": left_out(always=[
        # the child interpreter is Debian's python3 with the stand-in host
        "test_groups_nested_without_end_raise_recursion_error",
    ]),
    "tests/host/test_compositor_run.py": left_out(),
    "tests/host/test_live_standins.py": left_out(),
}
