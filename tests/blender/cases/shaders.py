"""quillmere2.gpu.shaders: the composite, dab, adjust, merge and display
programs, each drawn once or twice on small inputs with most of its features
switched on."""
import numpy as np

from ._common import left_out, rgba

W, H = 8, 6
IDENTITY = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0))
OFFSET_ROWS = ((2.0, 0.0, -0.5, 0.0), (0.0, 1.5, -0.25, 0.0))


def _harness():
    import shader_harness
    return shader_harness


def _premultiplied(seed):
    pixels = rgba(seed, H, W, alphas=(0.0, 0.2, 0.6, 1.0))
    pixels[..., :3] *= pixels[..., 3:4]
    return pixels


def composite(blend_mode, flags, vector):
    def run():
        from quillmere2.gpu import shaders
        gh = _harness()
        shader, _dab, batch = shaders.get_shaders()
        tex = gh.texture
        return gh.run(
            shader, batch, W, H,
            samplers={"backdrop": tex(rgba(1, H, W)), "layer_tex": tex(rgba(2, 4, 4)),
                      "mask_tex": tex(rgba(3, H, W)), "stroke_tex": tex(_premultiplied(4)),
                      "clip_tex": tex(rgba(5, H, W)), "clip_mask_tex": tex(rgba(6, H, W))},
            floats={"xform0": OFFSET_ROWS[0], "xform1": OFFSET_ROWS[1], "opacity": 0.8,
                    "stroke_opacity": 0.7, "clip0": IDENTITY[0], "clip1": IDENTITY[1],
                    "clip_opacity": 0.9},
            ints={"blend_mode": blend_mode, "data_mode": 0, "vector_mode": int(vector),
                  "qm_flags": flags})
    return run


def dab():
    from quillmere2.gpu import shaders
    gh = _harness()
    shader = shaders.get_shaders()[1]
    size = 16
    dabs = [(8.3, 7.6, 5.2, 1.0, 1.0), (4.0, 11.0, 3.5, 0.6, 2.0)]
    previous = rgba(7, size, size, alphas=(0.0, 0.1, 0.4, 0.95))
    previous[..., :3] *= previous[..., 3:4]
    return gh.run(
        shader, gh.quad_batch(shader), size, size, fill=(7.0, 7.0, 7.0, 7.0),
        samplers={"prev_tex": gh.texture(previous), "selection_tex": gh.texture(rgba(8, size, size))},
        floats={"brush_color": (0.2, 0.5, 0.9, 0.9), "rect": (-1.0, -1.0, 1.0, 1.0), "hardness": 0.5,
                "selection_row0": (1.0, 0.0, 0.0), "selection_row1": (0.0, 1.0, 0.0)},
        ints={"falloff": 1, "buildup": 1, "copy_only": 0, "count": len(dabs), "selection_enabled": 1},
        blocks={"stamps": gh.stamp_block(dabs)})


def adjust(mode, params, hsv=(0.0, 1.0, 1.0, 0.0)):
    def run():
        from quillmere2.gpu import shaders
        gh = _harness()
        shader, batch = shaders.get_adjust_shader()
        tex = gh.texture
        curve = np.stack([np.linspace(0, 1, 256) ** g for g in (0.5, 1.8, 1.0)] + [np.ones(256)], -1)
        cube = np.concatenate([np.random.default_rng(9).uniform(0, 1, (4, 4, 4, 3)),
                               np.ones((4, 4, 4, 1))], -1)
        return gh.run(
            shader, batch, W, H,
            samplers={"backdrop": tex(rgba(1, H, W)), "lut_tex": tex(curve[None], linear=True),
                      "mask_tex": tex(rgba(3, H, W)), "clip_tex": tex(rgba(5, H, W)),
                      "clip_mask_tex": tex(rgba(6, H, W)), "effect_tex": tex(rgba(10, H, W)),
                      "psd_cube": tex(cube, linear=True)},
            floats={"adjust_params": params, "hsv_shift": hsv, "clip0": IDENTITY[0],
                    "clip1": IDENTITY[1], "opacity": 0.85, "clip_opacity": 0.9},
            ints={"adjust_mode": mode, "use_mask": 1, "invert_mask": 0, "use_clip": 1,
                  "clip_use_mask": 1, "clip_invert_mask": 1})
    return run


def merge():
    from quillmere2.gpu import shaders
    gh = _harness()
    shader, batch = shaders.get_merge_shader()
    return gh.run(shader, batch, W, H,
                  samplers={"layer_tex": gh.texture(rgba(1, H, W)),
                            "stroke_tex": gh.texture(_premultiplied(4))},
                  floats={"stroke_opacity": 0.6}, ints={"stroke_erase": 0, "stroke_on_mask": 0})


def display():
    from gpu_extras.batch import batch_for_shader
    from quillmere2.gpu import shaders
    gh = _harness()
    w, h = 20, 16
    shader = shaders.get_display_shader()
    batch = batch_for_shader(shader, "TRI_STRIP", {
        "pos": [(0, 0), (w, 0), (0, h), (w, h)], "texco": [(0, 0), (1, 0), (0, 1), (1, 1)]})
    image = rgba(1, 4, 4, alphas=(0.0, 0.5, 1.0, 1.7))
    mvp = [2 / w, 0, 0, 0, 0, 2 / h, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1]
    return gh.run(shader, batch, w, h, samplers={"image": gh.texture(image)},
                  floats={"checker_primary": (0.8, 0.8, 0.8), "checker_secondary": (0.4, 0.4, 0.4),
                          "checker_size": 5.0, "ModelViewProjectionMatrix": mvp})


DRAWS = {
    "composite: overlay, mask, stroke, clip": composite(3, 1 | 4 | 32 | 64 | 128, False),
    "composite: soft light, vector layer, erased stroke on the mask": composite(4, 1 | 2 | 4 | 8 | 16, True),
    "dab": dab,
    "adjust: curves": adjust(0, (0.0, 0.0, 0.0, 0.0)),
    "adjust: hsv": adjust(1, (0.0, 0.0, 0.0, 0.0), (0.1, 0.8, 1.1, 0.0)),
    "adjust: 3D table": adjust(7, (4.0, 0.0, float(H), 0.0)),
    "adjust: blur": adjust(4, (2.0, 1.0, 1.0, 0.0)),
    "merge": merge,
    "display": display,
}

TESTS = {
    "tests/gpu/test_shaders.py": left_out(always=[
        "test_import_fails_without_what_the_module_imports",   # runs the stand-in's gpu in a child
        "test_push_constants_fit_128_bytes",
        "test_composite_push_constant_layout",
    ]),
    "tests/gpu/test_shaders_composite.py": [],
    "tests/gpu/test_shaders_dab.py": [],
    "tests/gpu/test_shaders_adjust.py": [],
    "tests/gpu/test_shaders_runner.py": [],
}
