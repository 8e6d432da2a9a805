"""The shader module: its texts, declarations, cache, and the display and merge
programs against NumPy references."""
import os
import sys

import numpy as np
import pytest

import gpu
from gpu_extras.batch import batch_for_shader
from quillmere2.gpu import filters, shaders

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import shader_harness as gh  # noqa: E402
import shader_refs as ref  # noqa: E402

CACHE = ("_composite_shader", "_dab_shader", "_quad_batch", "_display_shader",
         "_adjust_shader", "_adjust_batch", "_merge_shader", "_merge_batch")


# --- texts --------------------------------------------------------------------

def test_texts_are_joined_from_their_parts():
    assert shaders._FRAG_COMPOSITE.startswith(shaders._COLOR_SPACE)
    assert shaders._FRAG_DISPLAY.startswith(shaders._COLOR_SPACE)
    assert shaders._FRAG_MERGE.startswith(shaders._COLOR_SPACE)
    assert shaders._FRAG_ADJUST.startswith(filters.BLUR_FUNCTION)
    assert "qm_to_srgb" not in shaders._FRAG_DAB
    for name in ("qm_to_srgb", "qm_to_linear", "qm_paint_over"):
        assert name in shaders._COLOR_SPACE


@pytest.mark.parametrize("setup,code", [
    ("pass", 0),
    ("sys.modules['quillmere2.gpu.filters'] = None", 3),
    ("import quillmere2.gpu.filters as f; del f.BLUR_FUNCTION", 3),
    ("sys.modules['gpu_extras.batch'] = None", 3),
], ids=["everything there", "no filters module", "no BLUR_FUNCTION", "no batch module"])
def test_import_fails_without_what_the_module_imports(setup, code):
    # The module may be initialised once per process, so each import runs apart.
    import subprocess

    build = os.path.dirname(os.path.dirname(os.path.dirname(shaders.__file__)))
    host = os.path.dirname(os.path.dirname(gpu.__file__))
    script = ("import sys; sys.path[:0] = %r; %s\n"
              "try:\n    import quillmere2.gpu.shaders\n"
              "except ImportError:\n    sys.exit(3)\n" % ([build, host], setup))
    assert subprocess.run([sys.executable, "-c", script]).returncode == code


# --- cache ----------------------------------------------------------------------

@pytest.fixture
def empty_cache(monkeypatch):
    for name in CACHE:
        monkeypatch.setattr(shaders, name, None)


@pytest.fixture
def builds(monkeypatch):
    """Counts program builds; `builds.fail` holds the numbers (1-based) of the
    builds that raise."""
    real = gpu.shader.create_from_info

    class Builds:
        count = 0
        fail = ()
        error = RuntimeError("shader build failed")

    def create_from_info(info):
        Builds.count += 1
        if Builds.count in Builds.fail:
            raise Builds.error
        return real(info)

    monkeypatch.setattr(gpu.shader, "create_from_info", create_from_info)
    return Builds


def cached():
    return {name: getattr(shaders, name) for name in CACHE}


def test_first_get_shaders_builds_and_keeps_four_programs(empty_cache, builds):
    first = shaders.get_shaders()
    assert builds.count == 4
    state = cached()
    assert state["_display_shader"] is None
    assert all(value is not None for name, value in state.items() if name != "_display_shader")
    assert first == (state["_composite_shader"], state["_dab_shader"], state["_quad_batch"])
    again = shaders.get_shaders()
    assert all(a is b for a, b in zip(first, again))
    adjust, merge = shaders.get_adjust_shader(), shaders.get_merge_shader()
    assert adjust[0] is state["_adjust_shader"] and adjust[1] is state["_adjust_batch"]
    assert merge[0] is state["_merge_shader"] and merge[1] is state["_merge_batch"]
    assert builds.count == 4


def test_display_shader_alone(empty_cache, builds):
    shader = shaders.get_display_shader()
    assert shaders.get_display_shader() is shader
    assert builds.count == 1
    assert all(value is None for name, value in cached().items() if name != "_display_shader")


def test_builders_make_new_programs_and_touch_no_global(empty_cache, builds):
    for make in (shaders._make_composite_shader, shaders._make_dab_shader,
                 shaders._make_adjust_shader):
        assert make() is not make()
    assert builds.count == 6
    assert all(value is None for value in cached().values())


@pytest.mark.parametrize("failing", [1, 2], ids=["composite", "dab"])
def test_failed_build_stores_nothing_and_is_retried(empty_cache, builds, failing):
    builds.fail = (failing,)
    with pytest.raises(RuntimeError) as raised:
        shaders.get_shaders()
    assert raised.value is builds.error
    assert all(value is None for value in cached().values())
    composite, dab, batch = shaders.get_shaders()
    assert None not in (composite, dab, batch)
    assert all(value is not None for name, value in cached().items() if name != "_display_shader")


@pytest.mark.parametrize("failing,getter,pair", [
    (3, "get_adjust_shader", ("_adjust_shader", "_adjust_batch")),
    (4, "get_merge_shader", ("_merge_shader", "_merge_batch")),
], ids=["adjust", "merge"])
def test_failed_warm_up_is_retried_by_its_own_getter(empty_cache, builds, failing, getter, pair):
    builds.fail = (failing,)
    with pytest.raises(RuntimeError):
        shaders.get_shaders()
    trio = (shaders._composite_shader, shaders._dab_shader, shaders._quad_batch)
    assert None not in trio
    assert getattr(shaders, pair[0]) is None and getattr(shaders, pair[1]) is None
    assert shaders.get_shaders() == trio  # kept, nothing rebuilt
    program, batch = getattr(shaders, getter)()
    assert program is not None and batch is not None
    assert (getattr(shaders, pair[0]), getattr(shaders, pair[1])) == (program, batch)


@pytest.mark.parametrize("getter,names", [
    ("get_shaders", ("_composite_shader", "_dab_shader", "_quad_batch")),
    ("get_adjust_shader", ("_adjust_shader", "_adjust_batch")),
    ("get_merge_shader", ("_merge_shader", "_merge_batch")),
])
def test_failed_batch_leaves_no_program_behind(empty_cache, getter, names):
    gpu.testing.fail_batches(1)
    with pytest.raises(RuntimeError):
        getattr(shaders, getter)()
    assert all(getattr(shaders, name) is None for name in names)
    result = getattr(shaders, getter)()
    assert None not in result
    assert all(getattr(shaders, name) is not None for name in names)


def test_failed_display_build_is_retried(empty_cache, builds):
    builds.fail = (1,)
    with pytest.raises(RuntimeError):
        shaders.get_display_shader()
    assert shaders._display_shader is None
    assert shaders.get_display_shader() is not None


# --- declarations -------------------------------------------------------------

# std430 size and alignment of push-constant types, as a Vulkan host lays them out.
LAYOUT = {"FLOAT": (4, 4), "INT": (4, 4), "VEC2": (8, 8), "VEC3": (12, 16), "VEC4": (16, 16),
          "MAT4": (64, 16)}


def push_constant_bytes(declared):
    end = 0
    for kind, _name in declared:
        size, align = LAYOUT[kind]
        end = (end + align - 1) // align * align + size
    return end


@pytest.fixture
def declared(monkeypatch):
    """Push constants declared by each create-info made while the test runs."""
    infos = []

    class Recording(gpu.types.GPUShaderCreateInfo):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.push_constants = []
            infos.append(self)

        def push_constant(self, kind, name, *args, **kwargs):
            self.push_constants.append((kind, name))
            return super().push_constant(kind, name, *args, **kwargs)

    monkeypatch.setattr(gpu.types, "GPUShaderCreateInfo", Recording)
    return infos


@pytest.mark.parametrize("build,size", [
    (lambda: shaders._make_composite_shader(), 104),
    (lambda: shaders._make_dab_shader(), 92),
    (lambda: shaders._make_adjust_shader(), 96),
    (lambda: shaders.get_merge_shader(), 12),
    (lambda: shaders.get_display_shader(), 96),
], ids=["composite", "dab", "adjust", "merge", "display"])
def test_push_constants_fit_128_bytes(empty_cache, declared, build, size):
    build()
    (info,) = declared
    assert push_constant_bytes(info.push_constants) == size <= 128


def test_composite_push_constant_layout(declared):
    shaders._make_composite_shader()
    assert declared[0].push_constants == [
        ("VEC4", "xform0"), ("VEC4", "xform1"), ("FLOAT", "opacity"),
        ("FLOAT", "stroke_opacity"), ("INT", "blend_mode"), ("INT", "data_mode"),
        ("INT", "vector_mode"), ("VEC4", "clip0"), ("VEC4", "clip1"),
        ("FLOAT", "clip_opacity"), ("INT", "qm_flags")]


# --- display --------------------------------------------------------------------

@pytest.mark.parametrize("size,primary,secondary", [
    (8.0, (0.8, 0.8, 0.8), (0.4, 0.4, 0.4)),
    (5.0, (1.0, 0.5, 0.0), (0.0, 0.2, 0.9)),
])
def test_display_blit_over_checkerboard(size, primary, secondary):
    # Alpha 0, within (0, 1), above 1 and below 0, colours above 1.
    image = np.zeros((4, 4, 4), np.float32)
    image[..., :3] = np.random.default_rng(1).uniform(0, 1.5, (4, 4, 3))
    image[..., 3] = np.array([0.0, 0.5, 1.0, 1.7, -0.3, 0.25, 1.0, 0.0] * 2).reshape(4, 4)
    w, h = 20, 16
    shader = shaders.get_display_shader()
    batch = batch_for_shader(shader, "TRI_STRIP", {
        "pos": [(0, 0), (w, 0), (0, h), (w, h)],
        "texco": [(0, 0), (1, 0), (0, 1), (1, 1)]})
    # Pixel coordinates to clip space, column by column.
    mvp = [2 / w, 0, 0, 0, 0, 2 / h, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1]
    got = gh.run(shader, batch, w, h, samplers={"image": gh.texture(image)},
                 floats={"checker_primary": primary, "checker_secondary": secondary,
                         "checker_size": size, "ModelViewProjectionMatrix": mvp})
    np.testing.assert_allclose(got, ref.display(image, w, h, primary, secondary, size),
                               atol=1e-5, rtol=0)


# --- merge -----------------------------------------------------------------------

def layer_and_stroke():
    rng = np.random.default_rng(4)
    layer = rng.uniform(0, 1, (6, 8, 4))
    layer[..., 3] = rng.choice([0.0, 0.5, 1.0], (6, 8))
    stroke = rng.uniform(0, 1, (6, 8, 4))
    stroke[..., 3] = rng.choice([0.0, 0.3, 0.9, 1.0], (6, 8))
    stroke[..., :3] *= stroke[..., 3:4]
    return layer.astype(np.float32), stroke.astype(np.float32)


@pytest.mark.parametrize("opacity", [1.0, 0.6])
@pytest.mark.parametrize("erase,on_mask", [(0, 0), (1, 0), (0, 1), (1, 1)],
                         ids=["paint", "erase", "mask", "erase wins over mask"])
def test_merge(erase, on_mask, opacity):
    layer, stroke = layer_and_stroke()
    shader, batch = shaders.get_merge_shader()
    got = gh.run(shader, batch, 8, 6,
                 samplers={"layer_tex": gh.texture(layer), "stroke_tex": gh.texture(stroke)},
                 floats={"stroke_opacity": opacity},
                 ints={"stroke_erase": erase, "stroke_on_mask": on_mask})
    np.testing.assert_allclose(got, ref.merge(layer, stroke, opacity, erase, on_mask),
                               atol=1e-4, rtol=0)
    if not erase and not on_mask:
        untouched = stroke[..., 3] == 0
        np.testing.assert_array_equal(got[untouched], layer[untouched])
