"""Hostile input at the entry points of ui.logo and in its artwork archives:
a clear exception or the stated fallback, never a crash."""
import math
import zipfile

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.ui import logo

SURROGATE = "\ud800"


pytestmark = pytest.mark.usefixtures("fresh_logo")


@pytest.fixture
def assets(tmp_path, monkeypatch):
    (tmp_path / "ui").mkdir()
    (tmp_path / "assets").mkdir()
    monkeypatch.setattr(logo, "__file__", str(tmp_path / "ui" / "logo.so"))
    return tmp_path / "assets"


class Raises:
    def _raise(self, *args):
        raise RuntimeError("hostile object")

    __float__ = __index__ = __bool__ = __gt__ = __lt__ = __ge__ = __le__ = __add__ = __radd__ = _raise

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError("hostile attribute " + name)


@pytest.mark.parametrize("size, error", [
    ("10", TypeError),
    (None, TypeError),
    (1 + 2j, TypeError),
    (SURROGATE, TypeError),
    ([10], TypeError),
    (Raises(), RuntimeError),
    (np.array([3.0, 4.0]), TypeError),
])
@pytest.mark.parametrize("function", ["draw", "draw_studio", "_texture"])
def test_sizes_that_are_not_numbers(size, error, function):
    call = getattr(logo, function)
    args = (size, 10) if function == "_texture" else (0, 0, size, 10)
    with pytest.raises(error):
        call(*args)
    args = (10, size) if function == "_texture" else (0, 0, 10, size)
    with pytest.raises(error):
        call(*args)


@pytest.mark.parametrize("size", [math.nan, math.inf, -math.inf, -10 ** 400, 0, -0.0, np.float64("nan"),
                                  False])
def test_sizes_that_draw_nothing(size):
    gpu.testing.fail_context(True)
    for function in (logo.draw, logo.draw_studio):
        assert function(0, 0, size, 10) is None and function(0, 0, 10, size) is None
    assert logo._studio_levels is None


@pytest.mark.parametrize("size", [10 ** 400, 1e300, np.int64(2 ** 62), np.float32(5.5), True])
def test_huge_and_odd_sizes_bake_within_the_limit(size):
    texture = logo._texture(size, 3)
    limit = gpu.capabilities.max_texture_size_get() // 4
    assert 1 <= texture.width <= limit and texture.height == 3


@pytest.mark.parametrize("x, error", [("x", TypeError), (None, TypeError), (Raises(), RuntimeError),
                                      (SURROGATE, TypeError)])
def test_positions_that_are_not_numbers(x, error):
    gpu.state.blend_set("SUBTRACT")
    for function in (logo.draw, logo.draw_studio):
        with pytest.raises(error):
            function(x, 0, 10, 10)
        with pytest.raises(error):
            function(0, x, 10, 10)
    assert gpu.state.blend_get() == "SUBTRACT"


def drawn(*calls):
    """The pixels of an Image Editor region after `calls` (function, args)
    drew into it, and whether the GPU state the region's drawing found was
    the same after them."""
    area = bpy.testing.image_editor()
    region = next(r for r in area.regions if r.type == "WINDOW")
    bpy.testing.set_region(region, width=40, height=30)
    kept = []

    def paint():
        before = (gpu.state.active_framebuffer_get(), gpu.state.blend_get(), gpu.state.depth_test_get(),
                  tuple(gpu.state.viewport_get()), tuple(gpu.state.scissor_get()))
        for function, args in calls:
            assert function(*args) is None
        kept.append(before == (gpu.state.active_framebuffer_get(), gpu.state.blend_get(),
                               gpu.state.depth_test_get(), tuple(gpu.state.viewport_get()),
                               tuple(gpu.state.scissor_get())))

    return bpy.testing.draw_region(region, paint), kept == [True]


@pytest.mark.parametrize("x", [math.nan, math.inf, -math.inf, -1e30, 10 ** 30, 1e300])
def test_positions_far_away_draw_nothing_harmful(x):
    """A mark placed at a position that is not finite, or far off the region,
    leaves every pixel of the region as it was (and every number in it
    finite), and the GPU state as the region's drawing had it."""
    seen, kept = drawn((logo.draw, (5, 5, 10, 10)), (logo.draw_studio, (20, 5, 10, 10)))
    assert kept and seen[5:15, 5:15, 3].max() > 0 and seen[5:15, 20:30, 3].max() > 0   # drawn where placed
    pixels, kept = drawn((logo.draw, (x, 0, 10, 10)), (logo.draw_studio, (0, x, 10, 10)),
                         (logo.draw, (0, x, 10, 10)), (logo.draw_studio, (x, 0, 10, 10)))
    assert kept
    np.testing.assert_array_equal(pixels, np.zeros_like(pixels))


def save(path, **arrays):
    np.savez(path, **arrays)


@pytest.mark.parametrize("arrays, error", [
    (dict(positions=np.zeros((3, 3), np.float32), colors=np.ones((3, 4), np.float32)), ValueError),
    (dict(positions=np.zeros((3, 2), np.float32), colors=np.ones((3, 3), np.float32)), ValueError),
    (dict(positions=np.zeros((6, 2), np.float32), colors=np.ones((3, 4), np.float32)), ValueError),
    (dict(positions=np.zeros(6, np.float32), colors=np.ones((3, 4), np.float32)), ValueError),
    (dict(positions=np.zeros((3, 2), np.complex64), colors=np.ones((3, 4), np.float32)), ValueError),
    (dict(positions=np.zeros((3, 2), "U2"), colors=np.ones((3, 4), np.float32)), ValueError),
    (dict(positions=np.array([object()] * 6).reshape(3, 2), colors=np.ones((3, 4))), ValueError),
    (dict(positions=np.zeros((3, 2), np.float32)), KeyError),
    (dict(colors=np.ones((3, 4), np.float32)), KeyError),
])
def test_mark_archives_that_break_the_contract(arrays, error, assets):
    save(assets / "quillmere-fusion-arc.npz", **arrays)
    before = gpu.testing.live_objects()
    for _ in range(2):
        with pytest.raises(error):
            logo._texture(8, 4)
    assert logo._batch is None and logo._offscreen is None
    assert gpu.testing.live_objects() == before


@pytest.mark.parametrize("content", [b"", b"not a zip archive", b"PK\x03\x04broken"])
def test_archives_that_are_not_archives(content, assets):
    (assets / "quillmere-fusion-arc.npz").write_bytes(content)
    (assets / "ostrevan-studio-credit.npz").write_bytes(content)
    with pytest.raises(Exception) as caught:
        logo._texture(8, 4)
    assert not isinstance(caught.value, (SystemError, MemoryError))
    with pytest.raises(Exception):
        logo.draw_studio(0, 0, 8, 4)
    assert logo._studio_levels is None


def test_array_file_in_place_of_an_archive(assets):
    np.save(assets / "x.npy", np.zeros((3, 2)))
    (assets / "x.npy").rename(assets / "quillmere-fusion-arc.npz")
    with pytest.raises((AttributeError, TypeError, ValueError)):
        logo._texture(8, 4)


@pytest.mark.parametrize("levels", [
    dict(a=np.zeros((4, 4), np.uint8)),
    dict(a=np.zeros((4, 4, 3), np.uint8)),
    dict(a=np.zeros((0, 4, 4), np.uint8)),
    dict(a=np.zeros((4, 0, 4), np.uint8)),
    dict(a=np.zeros((16385, 1, 4), np.uint8)),
    dict(a=np.zeros((2, 2, 4), np.complex64)),
    dict(a=np.zeros((2, 2, 4), "U1")),
    dict(a=np.zeros((2, 2, 4), np.uint8), b=np.zeros((2, 2), np.uint8)),
    dict(a=np.array([object()])),
])
def test_credit_archives_that_break_the_contract(levels, assets):
    save(assets / "ostrevan-studio-credit.npz", **levels)
    for _ in range(2):
        with pytest.raises(ValueError):
            logo.draw_studio(0, 0, 10, 2)
    assert logo._studio_levels is None and logo._studio_textures == {}


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint16, np.int64, np.float16, np.float64, ">f4", "<u2",
                                   np.longdouble])
def test_credit_levels_of_every_real_type(dtype, assets):
    values = (np.arange(2 * 3 * 4).reshape(2, 3, 4) % 2).astype(dtype)
    save(assets / "ostrevan-studio-credit.npz", only=values)
    logo.draw_studio(0, 0, 6, 2)
    (texture,) = logo._studio_textures.values()
    expected = np.clip(np.rint(values.astype(np.float64)[::-1] / 255.0 * 255.0), 0, 255)
    np.testing.assert_array_equal(np.asarray(texture.read()), expected)


@pytest.mark.parametrize("levels, error", [
    (5, TypeError),
    ([None], AttributeError),
    ([np.zeros((2, 2), np.uint8)], ValueError),
    (["text"], AttributeError),
    ([Raises()], RuntimeError),
])
def test_level_lists_replaced_by_junk(levels, error):
    logo._studio_levels = levels
    with pytest.raises(error):
        logo.draw_studio(0, 0, 10, 2)


@pytest.mark.parametrize("table", [None, [], "table", Raises()])
def test_texture_tables_replaced_by_junk(table):
    logo._studio_levels = [np.zeros((2, 4, 4), np.uint8)]
    logo._studio_textures = table
    with pytest.raises(TypeError):
        logo.draw_studio(0, 0, 10, 2)


def test_table_with_foreign_keys():
    logo._studio_levels = [np.zeros((2, 4, 4), np.uint8)]
    logo._studio_textures = {"foreign": None}          # its owner "f" is no window: pruned
    logo.draw_studio(0, 0, 10, 2)
    assert "foreign" not in logo._studio_textures
    logo._studio_textures = {5: None}
    with pytest.raises(TypeError):
        logo.draw_studio(0, 0, 10, 2)


def test_windows_that_fail(monkeypatch):
    logo._studio_levels = [np.zeros((2, 4, 4), np.uint8)]

    class BrokenWindow:
        def as_pointer(self):
            raise ReferenceError("StructRNA of type Window has been removed")

    with bpy.context.temp_override(window=BrokenWindow()):
        with pytest.raises(ReferenceError):
            logo.draw_studio(0, 0, 10, 2)
