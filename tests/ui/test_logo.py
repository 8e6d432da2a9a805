"""The header logo: the mark baked at four-times supersampling and resolved by
a 4 x 4 box average (checked against NumPy and hand-computed coverage), its
size cache, the GPU state it puts back, and the maker credit drawn from
raster levels through a per-window texture table of at most 8 entries.

Tests use artwork archives of their own, in a folder that stands where the
module looks for its "assets" (its `__file__` points into a temporary
folder); the shipped archives are checked against the archive contract."""
import importlib.util
import math
import os
import sys
from pathlib import Path

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.ui import logo

ROOT = Path(__file__).resolve().parents[2]
C = (0.8, 0.4, 0.2, 1.0)


pytestmark = pytest.mark.usefixtures("fresh_logo")


class Artwork:
    def __init__(self, root):
        self.folder = root / "assets"
        self.folder.mkdir()

    def mark(self, triangles):
        """Archive of [(three points, colour), ...] in the mark's unit square."""
        positions = [p for points, _ in triangles for p in points]
        colors = [colour for points, colour in triangles for _ in points]
        np.savez(self.folder / "quillmere-fusion-arc.npz", positions=np.array(positions, np.float32),
                 colors=np.array(colors, np.float32))

    def credit(self, **levels):
        np.savez(self.folder / "ostrevan-studio-credit.npz", **levels)


@pytest.fixture
def artwork(tmp_path, monkeypatch):
    (tmp_path / "ui").mkdir()
    monkeypatch.setattr(logo, "__file__", str(tmp_path / "ui" / "logo.so"))
    return Artwork(tmp_path)


def rect(x0, y0, x1, y1, colour=C):
    return [(((x0, y0), (x1, y0), (x1, y1)), colour), (((x0, y0), (x1, y1), (x0, y1)), colour)]


def texels(texture):
    return np.asarray(texture.read(), np.float64) / 255.0


@pytest.fixture
def offscreens(monkeypatch):
    """Sizes of every GPUOffScreen made, in order."""
    made = []
    real = gpu.types.GPUOffScreen

    def make(width, height, *, format="RGBA8"):
        made.append((width, height))
        return real(width, height, format=format)

    monkeypatch.setattr(gpu.types, "GPUOffScreen", make)
    return made


@pytest.fixture
def loads(monkeypatch):
    """Paths that NumPy's `load` opened for the module."""
    opened = []

    class Numpy:
        def __getattr__(self, name):
            return getattr(np, name)

        def load(self, file, **options):
            opened.append(Path(getattr(file, "name", file)).name)
            return np.load(file, **options)

    monkeypatch.setattr(logo, "np", Numpy())
    return opened


# -- module ---------------------------------------------------------------------------


def test_module_names_and_texts():
    names = [n for n in vars(logo) if not n.startswith("__")]
    assert names == ["Path", "gpu", "np", "batch_for_shader", "Matrix", "ASPECT", "_shader", "_batch",
                     "_resolve_shader", "_resolve_batch", "_display_shader", "_offscreen", "_size",
                     "STUDIO_ASPECT", "_studio_levels", "_studio_textures", "_texture", "draw", "draw_studio"]
    assert logo.ASPECT == 5.03922080994 and logo.STUDIO_ASPECT == 3.7066326530612246
    assert logo.__doc__ == "Colored vector header logo, baked directly from the supplied SVG."
    assert logo.draw_studio.__doc__ == "Approved SVG mark/wordmark, baked mip sizes; no document Image data."
    for function in (logo.draw, logo.draw_studio):
        with pytest.raises(TypeError):
            function(0, 0, 1)
        with pytest.raises(TypeError):
            function(0, 0, 1, 1, 1)


# -- the mark's bake ---------------------------------------------------------------------


@pytest.mark.parametrize("size, expected", [((0.4, 0.2), (1, 1)), ((2.5, 3.5), (2, 4)), ((-3, 7), (1, 7)),
                                            ((True, 6.5), (1, 6))])
def test_sizes_round_half_to_even_and_at_least_one(size, expected, artwork):
    artwork.mark(rect(0, 0, 1, 1))
    texture = logo._texture(*size)
    assert (texture.width, texture.height) == expected and logo._size == expected


def test_one_bake_per_rounded_size(artwork, offscreens, loads):
    artwork.mark(rect(0, 0, 1, 1))
    first = logo._texture(100.0, 20)
    assert logo._texture(width=100, height=20.4) is first
    assert offscreens == [(400, 80), (100, 20)] and loads == ["quillmere-fusion-arc.npz"]
    old = logo._offscreen
    second = logo._texture(50, 20)
    with pytest.raises(ReferenceError):
        old.texture_color                         # the previous offscreen was freed
    assert second is not first and logo._size == (50, 20)
    logo._texture(100, 20)
    assert offscreens[-2:] == [(400, 80), (100, 20)] and loads == ["quillmere-fusion-arc.npz"]


def test_coverage_of_samples(artwork):
    """Target 4 x 2, samples on a 16 x 8 grid: a pixel inside the colour,
    one with 8 and one with 5 covered samples, one untouched."""
    artwork.mark(rect(0, 0, 4 / 16, 1)                        # pixel column 0, all 16 samples
                 + rect(5 / 16, 0, 7 / 16, 4 / 8)              # pixel (1, 0): 2 x 4 samples
                 + rect(8 / 16, 0, 9 / 16, 4 / 8)              # pixel (2, 0): 1 x 4 samples ...
                 + rect(9 / 16, 0, 10 / 16, 1 / 8))            # ... and one more
    out = texels(logo._texture(4, 2))
    c = np.array(C)
    expected = np.zeros((2, 4, 4))
    expected[:, 0] = c
    expected[0, 1] = c * 8 / 16
    expected[0, 2] = c * 5 / 16
    np.testing.assert_allclose(out, expected, atol=0.5 / 255 + 1e-6)


@pytest.mark.parametrize("size", [(3, 5), (8, 2), (13, 4)])
def test_unit_square_spans_the_texture(size, artwork):
    artwork.mark([(((0, 0), (1, 0), (1, 1)), C)])
    out = texels(logo._texture(*size))
    w, h = size
    np.testing.assert_allclose(out[0, w - 1], C, atol=1e-6)           # bottom-right: inside
    np.testing.assert_allclose(out[h - 1, 0], 0, atol=1e-6)           # top-left: outside
    # Every texel's alpha is its share of samples below the diagonal.
    ys, xs = np.mgrid[0:4 * h, 0:4 * w] + 0.5
    covered = (ys / (4 * h) < xs / (4 * w)).reshape(h, 4, w, 4).mean(axis=(1, 3))
    np.testing.assert_allclose(out[..., 3], covered, atol=2 / 16 + 1e-6)   # diagonal samples may go either way


def test_resolve_is_the_box_average_of_the_supersampled_drawing(artwork):
    rng = np.random.default_rng(11)
    triangles = [(tuple(map(tuple, rng.uniform(-0.2, 1.2, (3, 2)))), tuple(rng.uniform(0, 1, 3)) + (1.0,))
                 for _ in range(12)]
    positions = [p for points, _ in triangles for p in points]
    colors = [tuple(rng.uniform(0, 1, 3)) + (1.0,) for _ in positions]            # smooth per vertex
    np.savez(artwork.folder / "quillmere-fusion-arc.npz", positions=np.array(positions, np.float32),
             colors=np.array(colors, np.float32))
    w, h = 9, 6
    baked = texels(logo._texture(w, h))
    # The same drawing at four times the size, averaged over 4 x 4 blocks in NumPy.
    high = gpu.types.GPUOffScreen(4 * w, 4 * h, format="RGBA8")
    try:
        with high.bind(), gpu.matrix.push_pop(), gpu.matrix.push_pop_projection():
            gpu.matrix.load_identity()
            gpu.matrix.load_projection_matrix(logo.Matrix(((2, 0, 0, -1), (0, 2, 0, -1), (0, 0, 1, 0),
                                                           (0, 0, 0, 1))))
            gpu.state.active_framebuffer_get().clear(color=(0, 0, 0, 0))
            logo._shader.bind()
            logo._batch.draw(logo._shader)
        samples = texels(high.texture_color)
    finally:
        high.free()
    reference = samples.reshape(h, 4, w, 4, 4).mean(axis=(1, 3))
    assert samples[..., 3].min() == 0 and samples[..., 3].max() == 1
    np.testing.assert_allclose(baked, reference, atol=0.5 / 255 + 1e-6)


def state_now():
    fb = gpu.state.active_framebuffer_get()
    return (gpu.state.blend_get(), gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
            tuple(gpu.state.scissor_get()), fb, np.array(gpu.matrix.get_model_view_matrix()),
            np.array(gpu.matrix.get_projection_matrix()))


def same_state(a, b):
    return a[:4] == b[:4] and a[4] is b[4] and np.array_equal(a[5], b[5]) and np.array_equal(a[6], b[6])


@pytest.fixture
def odd_state():
    gpu.state.blend_set("ADDITIVE")
    gpu.state.depth_test_set("LESS")
    gpu.state.viewport_set(1, 2, 30, 40)
    gpu.state.scissor_set(3, 4, 20, 10)
    gpu.matrix.translate((5, 6))
    gpu.matrix.load_projection_matrix(np.diag([0.5, 0.25, 1.0, 1.0]))
    return state_now()


def test_bake_puts_the_gpu_state_back(artwork, odd_state):
    artwork.mark(rect(0, 0, 1, 1))
    before = gpu.testing.live_objects("GPUOffScreen")
    logo._texture(6, 3)
    assert same_state(state_now(), odd_state)
    assert gpu.testing.live_objects("GPUOffScreen") == before + 1          # the cached target only


def test_failed_bake_keeps_the_previous_texture(artwork, odd_state, monkeypatch, offscreens):
    artwork.mark(rect(0, 0, 1, 1))
    previous = logo._texture(6, 3)
    live = gpu.testing.live_objects("GPUOffScreen")

    def broken(rows):
        raise RuntimeError("no matrix")

    monkeypatch.setattr(logo, "Matrix", broken)
    with pytest.raises(RuntimeError, match="no matrix"):
        logo._texture(7, 3)
    assert same_state(state_now(), odd_state)
    assert gpu.testing.live_objects("GPUOffScreen") == live
    assert logo._size == (6, 3)
    made = len(offscreens)
    assert logo._texture(6, 3) is previous and len(offscreens) == made


@pytest.fixture
def host_offscreens(monkeypatch):
    """Offscreens made as the host makes them: making one binds the host
    window's framebuffer, whatever was bound before."""
    real = gpu.types.GPUOffScreen

    def make(width, height, *, format="RGBA8"):
        made = real(width, height, format=format)
        gpu._context.bind(None)
        return made

    monkeypatch.setattr(gpu.types, "GPUOffScreen", make)


def stack_depth():
    return len(gpu._context.state.stack)


def test_bake_inside_a_region_leaves_the_regions_framebuffer_bound(artwork, host_offscreens):
    artwork.mark(rect(0, 0, 1, 1, (0.2, 0.4, 0.6, 1.0)))
    area = bpy.testing.image_editor()
    header = next(r for r in area.regions if r.type == "HEADER")
    bpy.testing.set_region(header, width=24, height=10)
    seen = {}

    def paint():
        before = gpu.state.active_framebuffer_get(), stack_depth(), gpu.state.viewport_get()
        logo.draw(2, 1, 16, 8)
        seen["kept"] = (gpu.state.active_framebuffer_get(), stack_depth(), gpu.state.viewport_get()) == before

    pixels = bpy.testing.draw_region(header, paint)
    assert seen["kept"]
    np.testing.assert_allclose(pixels[4, 5], (0.2, 0.4, 0.6, 1.0), atol=3e-3)


def test_failed_offscreen_leaves_the_callers_framebuffer_bound(artwork, monkeypatch):
    artwork.mark(rect(0, 0, 1, 1))

    def refuse(width, height, *, format="RGBA8"):
        raise RuntimeError("GPUOffScreen: failed to create offscreen")

    off = gpu.types.GPUOffScreen(8, 8)
    monkeypatch.setattr(gpu.types, "GPUOffScreen", refuse)
    with off.bind():
        before = gpu.state.active_framebuffer_get(), stack_depth()
        with pytest.raises(RuntimeError, match="failed to create"):
            logo._texture(5, 5)
        assert (gpu.state.active_framebuffer_get(), stack_depth()) == before
    off.free()


def test_missing_mark_archive_raises_every_time(artwork):
    before = gpu.testing.live_objects()
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            logo._texture(10, 4)
    assert logo._batch is None and logo._offscreen is None and logo._size is None
    assert gpu.testing.live_objects() == before


def test_resolve_shader_and_batch_are_kept_together(artwork):
    artwork.mark(rect(0, 0, 1, 1))
    logo._texture(4, 4)
    logo._resolve_shader = logo._resolve_batch = None
    gpu.testing.fail_batches(1)              # the resolve's batch is the next one made
    with pytest.raises(RuntimeError):
        logo._texture(5, 4)
    assert logo._resolve_shader is None and logo._resolve_batch is None
    texture = logo._texture(5, 4)
    assert logo._resolve_shader is not None and logo._resolve_batch is not None
    assert (texture.width, texture.height) == (5, 4)


def test_size_beyond_the_gpu_limit_is_clamped(artwork, offscreens):
    artwork.mark(rect(0, 0, 1, 1))
    limit = gpu.capabilities.max_texture_size_get() // 4
    texture = logo._texture(limit * 3 + 0.7, 2)
    assert (texture.width, texture.height) == (limit, 2) and logo._size == (limit, 2)
    assert logo._texture(10 ** 30, 2.2) is texture and logo._texture(limit + 1, 2) is texture
    assert offscreens == [(4 * limit, 8), (limit, 2)]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_sizes_that_are_not_finite_count_as_not_positive(value, artwork, monkeypatch):
    artwork.mark(rect(0, 0, 1, 1))
    texture = logo._texture(value, 3)
    assert (texture.width, texture.height) == (1, 3)
    called = []
    monkeypatch.setattr(logo, "_texture", lambda *args: called.append(args))
    gpu.testing.fail_context(True)
    assert logo.draw(0, 0, value, 10) is None and logo.draw(0, 0, 10, value) is None
    assert logo.draw_studio(0, 0, value, 10) is None and logo.draw_studio(0, 0, 10, value) is None
    assert called == []


# -- drawing the mark -----------------------------------------------------------------------


@pytest.mark.parametrize("width, height", [(0, 5), (5, 0), (-1, 5), (5, -1), (0.0, 0.0)])
def test_empty_rectangles_draw_nothing(width, height, artwork):
    gpu.testing.fail_context(True)          # any GPU call would raise
    assert logo.draw(1, 2, width, height) is None
    assert logo.draw_studio(1, 2, width, height) is None
    assert logo._studio_levels is None


def test_draw_stretches_the_texture_over_the_unrounded_rectangle(artwork, monkeypatch):
    artwork.mark(rect(0, 0, 1, 1))
    asked, quads = [], []
    real_texture, real_batch = logo._texture, logo.batch_for_shader

    def texture(width, height):
        asked.append((width, height))
        return real_texture(width, height)

    def batch(shader, kind, content):
        quads.append((kind, content))
        return real_batch(shader, kind, content)

    monkeypatch.setattr(logo, "_texture", texture)
    monkeypatch.setattr(logo, "batch_for_shader", batch)
    logo.draw(10.25, 2, 100.4, 20)
    assert asked == [(100.4, 20)]
    kind, content = quads[-1]
    assert kind == "TRI_STRIP"
    assert [tuple(p) for p in content["pos"]] == [(10.25, 2), (10.25 + 100.4, 2), (10.25, 22),
                                                  (10.25 + 100.4, 22)]
    assert [tuple(t) for t in content["texCoord"]] == [(0, 0), (1, 0), (0, 1), (1, 1)]
    assert logo._display_shader is gpu.shader.from_builtin("IMAGE")


def test_mark_pixels_premultiplied(artwork):
    artwork.mark(rect(0, 0, 0.5, 1, (0.2, 0.4, 0.6, 1.0)))
    area = bpy.testing.image_editor()
    header = next(r for r in area.regions if r.type == "HEADER")
    bpy.testing.set_region(header, width=24, height=10)
    seen = {}

    def paint():
        gpu.state.blend_set("MULTIPLY")
        logo.draw(2, 1, 16, 8)
        seen["blend"] = gpu.state.blend_get()

    pixels = bpy.testing.draw_region(header, paint, clear=(1.0, 1.0, 1.0, 1.0))
    assert seen["blend"] == "MULTIPLY"
    np.testing.assert_allclose(pixels[4, 5], (0.2, 0.4, 0.6, 1.0), atol=3e-3)      # the mark, opaque
    np.testing.assert_allclose(pixels[4, 14], (1, 1, 1, 1), atol=3e-3)             # its empty half
    np.testing.assert_allclose(pixels[0, 5], (1, 1, 1, 1), atol=3e-3)              # below the rectangle


def test_draw_puts_the_blend_mode_back_when_it_fails(artwork, monkeypatch):
    monkeypatch.setattr(logo, "_texture", lambda width, height: "not a texture")
    gpu.state.blend_set("SUBTRACT")
    with pytest.raises(TypeError):
        logo.draw(0, 0, 10, 10)
    assert gpu.state.blend_get() == "SUBTRACT"


# -- the credit --------------------------------------------------------------------------------


def level(rows, value=(200, 100, 50, 128), columns=None):
    out = np.empty((rows, columns or 2 * rows, 4), np.uint8)
    out[:] = value
    return out


def chosen_rows():
    return [rows for _, rows in logo._studio_textures]


@pytest.mark.parametrize("height, rows", [(0.5, 16), (16, 16), (17, 32), (31.5, 32), (64, 64), (100, 64)])
def test_smallest_level_at_least_as_tall(height, rows, artwork):
    artwork.credit(small=level(16), large=level(64), middle=level(32))
    logo.draw_studio(0, 0, 10, height)
    assert chosen_rows() == [rows]
    assert [lv.shape[0] for lv in logo._studio_levels] == [16, 32, 64]


def test_levels_are_copies_sorted_stably(artwork, loads):
    artwork.credit(b=level(16, (1, 1, 1, 1)), a=level(16, (2, 2, 2, 2)), c=level(8))
    logo.draw_studio(0, 0, 10, 12)
    logo.draw_studio(0, 0, 10, 12)
    levels = logo._studio_levels
    assert [int(lv[0, 0, 0]) for lv in levels] == [200, 1, 2] and loads == ["ostrevan-studio-credit.npz"]
    assert all(lv.flags.owndata for lv in levels)


def test_credit_texture_holds_the_level_bottom_row_first(artwork):
    rng = np.random.default_rng(2)
    data = rng.integers(0, 256, (16, 40, 4), dtype=np.uint8)
    artwork.credit(only=data)
    logo.draw_studio(0, 0, 40, 16)
    (key, texture), = logo._studio_textures.items()
    assert key == (bpy.context.window.as_pointer(), 16)
    assert texture.format == "RGBA8" and (texture.width, texture.height) == (40, 16)
    np.testing.assert_array_equal(np.asarray(texture.read()), data[::-1])
    assert texture._filter is True                  # linear filtering (the stand-in's record of it)


def test_credit_pixels_straight_alpha(artwork):
    artwork.credit(only=level(8, (200, 100, 50, 128)))
    area = bpy.testing.image_editor()
    header = next(r for r in area.regions if r.type == "HEADER")
    bpy.testing.set_region(header, width=30, height=12)
    seen = {}

    def paint():
        gpu.state.blend_set("INVERT")
        logo.draw_studio(2, 2, 20, 8)
        seen["blend"] = gpu.state.blend_get()

    pixels = bpy.testing.draw_region(header, paint)
    a = 128 / 255
    np.testing.assert_allclose(pixels[5, 10], (200 / 255 * a, 100 / 255 * a, 50 / 255 * a, a), atol=3e-3)
    assert not pixels[0].any() and seen["blend"] == "INVERT"


def test_one_texture_per_window_and_level(artwork, monkeypatch):
    artwork.credit(small=level(16), large=level(32))
    made = []
    real = gpu.types.GPUTexture

    def texture(*args, **kwargs):
        made.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(gpu.types, "GPUTexture", texture)
    logo.draw_studio(0, 0, 10, 12)
    first = dict(logo._studio_textures)
    logo.draw_studio(5, 5, 30, 12)
    assert len(made) == 1 and logo._studio_textures == first
    bpy.testing.set_window(None)                      # a context without a window: owner 0
    logo.draw_studio(0, 0, 10, 12)
    assert list(logo._studio_textures) == list(first) + [(0, 16)]


def test_closed_windows_lose_their_textures(artwork):
    artwork.credit(small=level(16))
    first = bpy.context.window
    logo.draw_studio(0, 0, 10, 12)
    second = bpy.testing.open_window(make_current=True)
    logo.draw_studio(0, 0, 10, 12)
    keys = list(logo._studio_textures)
    assert [owner for owner, _ in keys] == [first.as_pointer(), second.as_pointer()]
    bpy.testing.set_window(None)
    logo.draw_studio(0, 0, 10, 12)
    bpy.testing.close_window(second)
    bpy.testing.set_window(first)
    logo.draw_studio(0, 0, 10, 12)
    assert list(logo._studio_textures) == [keys[0], (0, 16)]


def test_host_data_without_window_managers(artwork):
    artwork.credit(small=level(8, (255, 255, 255, 255)))
    area = bpy.testing.image_editor()
    header = next(r for r in area.regions if r.type == "HEADER")
    bpy.testing.set_region(header, width=20, height=10)

    def without_managers(draw):
        managers = bpy.data.window_managers
        del bpy.data.window_managers
        try:
            draw()
        finally:
            bpy.data.window_managers = managers

    pixels = bpy.testing.draw_region(header, without_managers, (lambda: logo.draw_studio(0, 0, 16, 8),))
    assert logo._studio_textures == {}               # made, drawn and dropped in the one call
    np.testing.assert_allclose(pixels[4, 4], (1, 1, 1, 1), atol=3e-3)
    bpy.testing.set_window(None)
    without_managers(lambda: logo.draw_studio(0, 0, 16, 8))
    assert list(logo._studio_textures) == [(0, 8)]


def test_at_most_eight_textures_oldest_inserted_first(artwork):
    artwork.credit(**{"l%d" % rows: level(rows, columns=4) for rows in range(1, 10)})
    owner = bpy.context.window.as_pointer()
    for rows in range(1, 10):
        logo.draw_studio(0, 0, 4, rows)
    assert chosen_rows() == list(range(2, 10))
    logo._studio_textures.clear()
    for rows in range(1, 9):                          # A to H
        logo.draw_studio(0, 0, 4, rows)
    logo.draw_studio(0, 0, 4, 1)                      # A again keeps its place
    logo.draw_studio(0, 0, 4, 9)                      # I
    assert list(logo._studio_textures) == [(owner, rows) for rows in range(2, 10)]


def test_credit_archive_faults(artwork, loads):
    gpu.testing.fail_context(True)
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            logo.draw_studio(0, 0, 10, 10)
    assert logo._studio_levels is None and loads == []
    gpu.testing.fail_context(False)
    np.savez(artwork.folder / "ostrevan-studio-credit.npz", bad=np.array([object()]))
    with pytest.raises(ValueError):
        logo.draw_studio(0, 0, 10, 10)
    assert logo._studio_levels is None
    artwork.credit()
    for _ in range(2):
        with pytest.raises(IndexError):
            logo.draw_studio(0, 0, 10, 10)
    assert logo._studio_levels == []


def test_credit_puts_the_blend_mode_back_when_it_fails(artwork, monkeypatch):
    artwork.credit(small=level(4))

    class Batch:
        def draw(self, shader):
            raise RuntimeError("lost")

    monkeypatch.setattr(logo, "batch_for_shader", lambda shader, kind, content: Batch())
    gpu.state.blend_set("MULTIPLY")
    with pytest.raises(RuntimeError, match="lost"):
        logo.draw_studio(0, 0, 10, 4)
    assert gpu.state.blend_get() == "MULTIPLY"


# -- the shipped artwork ------------------------------------------------------------------------


def test_shipped_archives_meet_the_contract_and_can_be_rebuilt(tmp_path):
    assets = Path(logo.__file__).resolve().parents[1] / "assets"
    with np.load(assets / "quillmere-fusion-arc.npz", allow_pickle=False) as mark:
        positions, colors = mark["positions"], mark["colors"]
    assert positions.ndim == 2 and positions.shape[1] == 2 and len(positions) % 3 == 0 and len(positions) >= 3
    assert colors.shape == (len(positions), 4)
    assert positions.min() >= 0 and positions.max() <= 1 and colors.min() >= 0 and colors.max() <= 1
    with np.load(assets / "ostrevan-studio-credit.npz", allow_pickle=False) as credit:
        levels = [credit[name] for name in credit.files]
    assert len(levels) >= 2
    for lv in levels:
        assert lv.ndim == 3 and lv.shape[2] == 4 and lv.dtype == np.uint8
        assert abs(lv.shape[1] - lv.shape[0] * logo.STUDIO_ASPECT) <= 0.5
        assert lv[..., 3].max() == 255 or lv.shape[0] < 16
    spec = importlib.util.spec_from_file_location("make_artwork", ROOT / "scripts" / "make_artwork.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    script.main(str(tmp_path))
    for name in ("quillmere-fusion-arc.npz", "ostrevan-studio-credit.npz"):
        with np.load(tmp_path / name) as rebuilt, np.load(assets / name) as shipped:
            assert rebuilt.files == shipped.files
            for key in rebuilt.files:
                np.testing.assert_array_equal(rebuilt[key], shipped[key])


def test_shipped_mark_and_credit_draw(monkeypatch):
    area = bpy.testing.image_editor()
    header = next(r for r in area.regions if r.type == "HEADER")
    bpy.testing.set_region(header, width=240, height=26)

    def paint():
        logo.draw(2, 2, 22 * logo.ASPECT, 22)
        logo.draw_studio(120, 2, 22 * logo.STUDIO_ASPECT, 22)

    pixels = bpy.testing.draw_region(header, paint)
    assert pixels[:, :115, 3].mean() > 0.1 and pixels[:, 120:, 3].mean() > 0.05
    assert logo._size == (111, 22) and chosen_rows() == [24]
