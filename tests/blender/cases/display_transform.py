"""quillmere2.gpu.display_transform: the cached view program of a display
view with no table, a 1D table and a 3D table, against the same colour
configuration on both hosts."""
import numpy as np

from ._common import left_out, ocio_config


def _grid():
    values = np.array([-0.5, 0.0, 0.002, 0.18, 0.5, 0.8, 1.0, 1.5], np.float32)
    r, g, b = np.meshgrid(values, values[::3], values[1::2], indexing="ij")
    rgb = np.stack([r.ravel(), g.ravel(), b.ravel()], -1)
    alpha = np.resize(np.array([0.0, 0.25, 1.0, 1.5], np.float32), len(rgb))
    return np.concatenate([rgb, alpha[:, None]], -1).reshape(8, -1, 4)


def _convert(view):
    def run():
        from quillmere2.gpu import display_transform as dt
        with ocio_config():
            try:
                out, display, backend = dt.convert(_grid(), view)
            finally:
                dt.clear()
        return out, display, backend
    return run


DRAWS = {
    "Standard (no table)": _convert("Standard"),
    "Curve (1D table)": _convert("Curve"),
    "Cube (3D table)": _convert("Cube"),
}


def a_dropped_program_is_not_left_bound():
    """A program drawn with and then dropped by `clear` is not left bound:
    Blender 5 crashes at the next image texture or shader bind after a bound
    shader was freed."""
    import bpy
    import gpu
    from quillmere2.gpu import display_transform as dt
    for view in ("Standard", "Cube"):
        with ocio_config():
            try:
                dt.convert(_grid(), view)
            finally:
                dt.clear()
        made = bpy.data.images.new("qm check after a drop", 3, 2, float_buffer=True)
        try:
            assert gpu.texture.from_image(made).width == 3
        finally:
            bpy.data.images.remove(made)


CHECKS = {"a dropped program is not left bound": a_dropped_program_is_not_left_bound}


def _fresh_gpu_conversion():
    out, display, backend = _convert("Standard")()
    assert backend == "GPU", backend


FRESH = {"GPU conversion": _fresh_gpu_conversion}

TESTS = {
    "tests/gpu/test_display_transform.py": left_out(always=[
        "test_program_is_kept_per_key_and_a_hit_builds_nothing",
        "test_programs_are_an_lru_of_eight",
        "test_programs_of_other_windows_and_configurations_are_separate",
        "test_program_declares_one_sampler_per_table",
        "test_texture_layout",
        "test_texture_filter_follows_the_table",
        "test_dynamic_uniforms_refuse_the_gpu_and_cache_nothing",
    ], before_5=[
        "test_program_tables_hold_the_library_values",   # a 1D texture reads back empty on 3.4 and 4.3
    ]),
}
