"""quillmere2.core.picking: single texels read by the one-texel GPU pass (on
texel boundaries, from a flat colour and from a layer's override buffer) and
the layers picked over a small document of groups, masks and clipping,
compared with the stand-in; inside Blender, the CPU path's answers equal the
GPU path's; and the tests, inside Blender."""
import numpy as np

from ._common import fill, image, left_out, remove

W, H = 7, 5


def _half(values):
    """Values that a half-precision surface holds exactly."""
    return np.asarray(values, np.float32).astype(np.float16).astype(np.float32)


def _pixels(seed, height, width):
    pixels = _half(np.random.default_rng(seed).uniform(0, 1, (height, width, 4)))
    pixels[0, 0] = (0.0, 0.5, 1.0, 0.25)
    return pixels


# Positions on texel boundaries, at texel centres, at the edges and beyond.
_UVS = ([(k / W, j / H) for k in range(W + 1) for j in (0, 2, H)]
        + [((k + 0.5) / W, 0.5) for k in range(W)]
        + [(-0.25, 0.5), (1.5, 2.0), (0.999999, 0.999999)])


class _Scene:
    """Images, offscreens and a document made for one entry, removed after it."""

    def __enter__(self):
        self.images, self.documents = [], 0
        return self

    def image(self, name, pixels):
        made = image(name, pixels)
        self.images.append(made)
        return made

    def document(self, width, height):
        import bpy
        self.documents += 1
        dc = bpy.context.scene.quillmere.documents.add()
        dc.width, dc.height = width, height
        return dc

    def __exit__(self, *exc):
        import bpy
        from quillmere2.gpu import offscreen, textures
        for made in self.images:
            textures.invalidate(made.name)
        textures.clear_all_overrides()
        offscreen.clear()
        documents = bpy.context.scene.quillmere.documents
        for _ in range(self.documents):
            documents.remove(len(documents) - 1)
        remove(*self.images)
        return False


def _samples(scene):
    """Every channel at every position of a plain image, a flat image and an
    image whose override buffer holds other pixels."""
    from quillmere2.core import picking
    from quillmere2.gpu import offscreen, textures
    plain = scene.image("qm job picking plain", _pixels(1, H, W))
    flat = scene.image("qm job picking flat", _pixels(2, H, W))
    textures.set_solid(flat.name, np.array([0.125, 0.25, 0.375, 0.5]))
    painted = scene.image("qm job picking painted", np.zeros((H, W, 4), np.float32))
    off = offscreen.acquire_offscreen(W, H)
    fill(off, _pixels(3, H, W))
    textures.set_override(painted.name, off, W, H)
    return np.array([[[picking._sample(img, uv, c) for c in range(4)] for uv in _UVS]
                     for img in (plain, flat, painted)], np.float64)


LEFT = np.zeros((H, W), np.float32)
LEFT[:, :3] = 1.0


def _alpha(alpha, width=W, height=H):
    pixels = np.ones((height, width, 4), np.float32)
    pixels[..., 3] = alpha
    return pixels


def _picks(scene):
    """The index picked at every pixel centre and pixel corner of a document:
    a layer below everything, a half-opaque group with a mask holding a
    member and a clipped member, a layer locked over all, a hidden one and an
    adjustment layer."""
    from quillmere2.core import picking
    dc = scene.document(W, H)
    ramp = np.broadcast_to(_half(np.arange(W) / (W - 1)), (H, W))

    def add(uid, pixels=None, **fields):
        layer = dc.layers.add()
        layer.uid = layer.name = uid
        for name, value in fields.items():
            setattr(layer, name, value)
        if pixels is not None:
            layer.image = scene.image("qm job picking " + uid, pixels)
        return layer

    add("bottom", _alpha(ramp))
    group = add("group", layer_type="GROUP", opacity=0.5, use_mask=True)
    mask = np.zeros((H, W, 4), np.float32)
    mask[1:, :, 0] = 1.0
    group.mask = scene.image("qm job picking group mask", mask)
    add("base", _alpha(LEFT), parent_uid="group")
    add("clipped", _alpha(1.0), parent_uid="group", clip_to_below=True, offset=(1.0, 0.0))
    add("adjust", _alpha(1.0), layer_type="ADJUST")
    add("hidden", _alpha(1.0), visible=False)
    add("locked", _alpha(1.0), locked=True)
    points = [(x + dx, y + dy) for y in range(H) for x in range(W) for dx, dy in ((0.5, 0.5), (0.0, 0.0))]
    return np.array([-1 if i is None else i for i in (picking.pick_layer(dc, p) for p in points)], np.int64)


def samples():
    with _Scene() as scene:
        return _samples(scene)


def picks():
    with _Scene() as scene:
        return _picks(scene)


DRAWS = {
    "single texels of a plain, a flat and an overridden image": samples,
    "layers picked over a document of groups, masks and clipping": picks,
}
TOLERANCE = 0.0


# -- real host only -------------------------------------------------------------


def _without_gpu(function):
    """`function()` with the one-texel pass raising RuntimeError, as a host
    that refuses the GPU makes it."""
    from quillmere2.gpu import marquee_field

    def refuse(*args, **kwargs):
        raise RuntimeError("the GPU is not available")

    real = marquee_field.render
    marquee_field.render = refuse
    try:
        return function()
    finally:
        marquee_field.render = real


def cpu_path_answers_as_the_gpu():
    with _Scene() as scene:
        on_gpu = _samples(scene)
        on_cpu = _without_gpu(lambda: _samples(scene))
        np.testing.assert_array_equal(on_cpu, on_gpu)
    with _Scene() as scene:
        on_gpu = _picks(scene)
        on_cpu = _without_gpu(lambda: _picks(scene))
        np.testing.assert_array_equal(on_cpu, on_gpu)
        assert len(set(on_gpu.tolist())) > 2, on_gpu


def gpu_state_is_put_back():
    import gpu
    from quillmere2.core import picking
    with _Scene() as scene:
        img = scene.image("qm job picking state", _pixels(4, H, W))
        gpu.state.blend_set("ALPHA")
        gpu.state.depth_test_set("LESS")
        try:
            before = (gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
                      tuple(gpu.state.scissor_get()))
            value = picking._sample(img, (0.5, 0.5), 3)
            after = (gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
                     tuple(gpu.state.scissor_get()))
        finally:
            gpu.state.blend_set("NONE")
            gpu.state.depth_test_set("NONE")
        assert after == before, (after, before)
        assert value == _pixels(4, H, W)[2, 3, 3]


CHECKS = {
    "the CPU path answers as the GPU path": cpu_path_answers_as_the_gpu,
    "a sample puts the GPU state back": gpu_state_is_put_back,
}

TESTS = {
    "tests/core/test_picking.py": left_out(),
    "tests/core/test_picking_hostile.py": left_out(always=[
        "test_trees_without_end_are_refused_with_a_recursion_error",   # a child interpreter on the stand-in
    ]),
}
