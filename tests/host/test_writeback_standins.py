"""Stand-ins that the write-back of GPU-held layers and layer preparation rely
on: timer registration that fails on request, a file load that drops the
timers not marked persistent, text layers waiting to be written, and the
array transform that stands for the GPU composite of one layer."""
import math
import os
import sys
import types

import bpy
import numpy as np
import pytest

from quillmere2.core import utils
from quillmere2.cpu.transform import transform_to_canvas
from quillmere2.gpu.draw import LayerDraw, composite_gpu
from quillmere2.gpu.transform import inverse_uv_rows
from quillmere2.typeset import render

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gpu"))
import shader_harness as gh  # noqa: E402


def ticks():
    return None


def other():
    return None


# -- timers -----------------------------------------------------------------------


def test_refused_registration_raises_and_registers_nothing_until_reset():
    bpy.testing.refuse_timer_registration()
    with pytest.raises(RuntimeError):
        bpy.app.timers.register(ticks, first_interval=0.1)
    assert not bpy.app.timers.is_registered(ticks)
    bpy.testing.refuse_timer_registration(False)
    bpy.app.timers.register(ticks, first_interval=0.1)
    assert bpy.app.timers.is_registered(ticks)
    bpy.testing.refuse_timer_registration()
    bpy.testing.reset()
    bpy.app.timers.register(ticks)
    assert bpy.app.timers.is_registered(ticks)


def test_a_file_load_drops_timers_not_marked_persistent_and_the_images():
    bpy.app.timers.register(ticks, first_interval=1.0)
    bpy.app.timers.register(other, first_interval=1.0, persistent=True)
    image = utils.new_image("Before", 2, 2)
    scene = bpy.context.scene
    bpy.testing.load_file()
    assert not bpy.app.timers.is_registered(ticks) and bpy.app.timers.is_registered(other)
    with pytest.raises(ReferenceError):
        image.name
    assert len(bpy.data.images) == 0 and bpy.context.scene == scene


# -- text layers --------------------------------------------------------------------


def test_waiting_text_renders_are_written_by_the_flush():
    image = utils.new_image("Title", 2, 1)
    first = np.full((1, 2, 4), 0.25, np.float32)
    latest = np.full((1, 2, 4), 0.5, np.float32)
    render.queue(image, first)
    render.queue(image, latest)                 # the newer render replaces the waiting one
    assert render.flush_text_layers() == 1
    np.testing.assert_array_equal(utils.image_to_np(image), latest)
    assert render.flush_text_layers() == 0 and render._flushes == 2
    render.queue(image, first)
    bpy.testing.reset()
    assert render._pending == {} and render._flushes == 0


# -- the array transform -----------------------------------------------------------------


def placement(offset=(0.0, 0.0), rotation=0.0, scale=(1.0, 1.0), flip_horizontal=False, flip_vertical=False):
    return types.SimpleNamespace(offset=offset, rotation=rotation, scale=scale,
                                 flip_horizontal=flip_horizontal, flip_vertical=flip_vertical)


def pixels(seed, height, width):
    rng = np.random.default_rng(seed)
    out = rng.uniform(0.0, 1.2, (height, width, 4)).astype(np.float32)
    out[..., 3] = rng.choice([0.0, 0.4, 1.0], (height, width))
    return out


@pytest.fixture(scope="module")
def bilinear():
    """The tolerance of reads between texel centres on this GPU."""
    return gh.bilinear_tolerance()


PLACEMENTS = {
    "centred": placement(),
    "moved by whole pixels": placement(offset=(2.0, -1.0)),
    "moved by part of a pixel": placement(offset=(0.3, 0.45)),
    "rotated": placement(offset=(1.0, 0.5), rotation=0.7),
    "scaled and flipped": placement(scale=(1.7, 0.6), flip_horizontal=True, flip_vertical=True),
    "turned upside down and shrunk": placement(rotation=math.pi, scale=(0.5, 0.6)),
}


@pytest.mark.parametrize("name", sorted(PLACEMENTS))
def test_the_transform_resamples_as_the_gpu_composite_does(name, bilinear):
    layer = PLACEMENTS[name]
    # The image's edges fall between canvas pixel centres: a centre on an
    # edge is read as inside or outside by a rounding of either side.
    source = pixels(3, 6, 7)
    width, height = 13, 10
    cpu = transform_to_canvas(source, layer, width, height)
    draw = LayerDraw(gh.texture(source), rows=inverse_uv_rows(layer, width, height, 7, 6))
    gpu = gh.read(composite_gpu(width, height, [draw]))
    assert cpu.dtype == np.float32 and cpu.shape == (height, width, 4)
    # Colour where nothing covers is 0 on both; compare premultiplied, as it shows.
    np.testing.assert_allclose(cpu[..., 3], gpu[..., 3], atol=bilinear)
    np.testing.assert_allclose(cpu[..., :3] * cpu[..., 3:], gpu[..., :3] * gpu[..., 3:], atol=bilinear * 2)


def test_hand_computed_edges_and_a_read_between_texels():
    source = np.zeros((1, 2, 4), np.float32)
    source[0, 0] = (1.0, 0.0, 0.0, 1.0)
    source[0, 1] = (0.0, 0.0, 1.0, 0.5)
    out = transform_to_canvas(source, placement(), 3, 1)
    # The image spans canvas x 0.5 to 2.5: the outer pixel centres lie on its
    # edges (inside, reading the edge texels), the middle one halfway between
    # the texel centres (straight colour and alpha mixed half and half).
    np.testing.assert_allclose(out[0], [(1, 0, 0, 1), (0.5, 0, 0.5, 0.75), (0, 0, 1, 0.5)], atol=1e-6)
    moved = transform_to_canvas(source, placement(offset=(1.0, 0.0)), 3, 1)
    np.testing.assert_allclose(moved[0], [(0, 0, 0, 0), (1, 0, 0, 1), (0.5, 0, 0.5, 0.75)], atol=1e-6)


@pytest.mark.parametrize("source, width, height", [
    (np.zeros((2, 2, 3), np.float32), 2, 2), (np.zeros((0, 2, 4), np.float32), 2, 2),
    (np.zeros((2, 2, 4), np.float32), 0, 2), (np.zeros((2, 2, 4), np.float32), 2, 2.5),
    (np.zeros((2, 2, 4), np.float32), True, 2),
])
def test_the_transform_refuses_what_it_cannot_place(source, width, height):
    with pytest.raises(ValueError):
        transform_to_canvas(source, placement(), width, height)
