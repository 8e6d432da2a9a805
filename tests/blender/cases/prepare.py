"""quillmere2.paint.prepare: a transformed layer with a mask of another
resolution baked on the GPU (compared with the stand-in) and on the CPU
(compared with the GPU bake inside Blender), and the preparation tests
inside Blender."""
import numpy as np

from ._common import left_out, rgba

CANVAS = (12, 9)


class _Layer:
    """A document of the current scene with one rotated, scaled layer and a
    mask of half its resolution; taken out again on leaving."""

    def __enter__(self):
        import bpy
        from quillmere2.core import utils
        group = bpy.context.scene.quillmere
        self.dc = dc = group.documents.add()
        dc.uid = "qm job prepare"
        dc.width, dc.height = CANVAS
        layer = dc.layers.add()
        layer.uid = layer.name = "qm job prepare layer"
        for slot, size, seed in (("image", (8, 6), 71), ("mask", (4, 3), 72)):
            made = utils.new_image("qm job prepare " + slot, *size)
            made.use_half_precision = False
            utils.np_to_image(made, rgba(seed, size[1], size[0]))
            setattr(layer, slot, made)
        layer.rotation = 0.45
        layer.scale = (1.3, 0.85)
        layer.offset = (2.25, -1.5)
        layer.flip_vertical = True
        self.before = [layer.image, layer.mask]
        return dc, layer

    def __exit__(self, *exc):
        import bpy
        from quillmere2.core import flush, history, utils
        from quillmere2.gpu import offscreen
        group = bpy.context.scene.quillmere
        layer = self.dc.layers[0]
        for made in [layer.image, layer.mask] + self.before:
            if made is not None and made.name in bpy.data.images:
                flush._dirty_layers.pop(made.name, None)
                utils.free_image(made)
        group.documents.remove(len(group.documents) - 1)
        while bpy.app.timers.is_registered(flush._flush_tick):
            bpy.app.timers.unregister(flush._flush_tick)
        flush._flush_timer_armed = False
        history.clear()
        offscreen.clear()
        return False


def _bake(on_gpu):
    import bpy
    from quillmere2.core import gpu_lockout, utils
    from quillmere2.gpu import textures
    from quillmere2.paint import prepare
    with _Layer() as (dc, layer):
        gpu_lockout.set_rendering(not on_gpu)
        try:
            prepare.prepare_layer_for_paint(bpy.context, dc, layer)
        finally:
            gpu_lockout.set_rendering(False)
        image, mask = layer.image, layer.mask
        resident = textures.read_override(image.name, *image.size) if on_gpu else None
        return (utils.image_to_np(image), utils.image_to_np(mask), np.float32(tuple(layer.offset)),
                resident if resident is not None else np.zeros(0, np.float32))


DRAWS = {"a transformed layer and its mask baked on the GPU": lambda: _bake(True)}
TOLERANCE = 2e-5


def gpu_and_cpu_bakes_agree():
    gpu, cpu = _bake(True), _bake(False)
    np.testing.assert_array_equal(gpu[2], cpu[2])
    np.testing.assert_array_equal(gpu[0], gpu[3])          # the datablock holds the resident pixels
    for baked_gpu, baked_cpu in zip(gpu[:2], cpu[:2]):
        np.testing.assert_allclose(baked_gpu, baked_cpu, atol=1 / 256)


CHECKS = {"the GPU and CPU bakes stand for one another": gpu_and_cpu_bakes_agree}

TESTS = {
    "tests/paint/test_prepare.py": left_out(),
    "tests/paint/test_prepare_hostile.py": left_out(),
}
