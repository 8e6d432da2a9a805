"""Passes that copy texels read them directly, so their results do not
depend on the filter the host gives new textures (Blender 3.4 filters them
linearly, newer versions do not)."""
import os
import sys

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.gpu import display_transform as dt
from quillmere2.gpu import offscreen, opaque_feed, textures
from colour_config import SRGB_STANDARD, current_config

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import shader_refs as sref  # noqa: E402

pytest.importorskip("PyOpenColorIO")


@pytest.fixture(autouse=True)
def clean_tables():
    with current_config(SRGB_STANDARD):
        yield
        opaque_feed.clear()
        dt.clear()


def pixels(width, height, seed=3):
    rng = np.random.default_rng(seed)
    out = rng.uniform(0.0, 1.0, (height, width, 4)).astype(np.float32)
    out[0, 0, 3] = 0.0
    return out


def image(width, height, values):
    made = bpy.data.images.new("filtered", width, height, float_buffer=True)
    made.use_half_precision = False
    made.pixels.foreach_set(values.ravel())
    return made


def opaque_copy(values):
    """The cached opaque offscreen copy of an image of `values`."""
    height, width = values.shape[:2]
    opaque_feed.clear()
    opaque_feed.opaque_resource(image(width, height, values))
    (off,) = opaque_feed._cache.values()
    return off


def publish(values, width, height):
    """An opaque copy of `values` published into a `width` x `height` image."""
    target = image(width, height, np.zeros((height, width, 4), np.float32))
    offscreen.publish_texture(opaque_copy(values), target)
    return np.array(gpu.texture.from_image(target).read().to_list(), np.float32).reshape(height, width, 4)


RUNS = {
    "opaque copy": lambda v: offscreen.read_offscreen(opaque_copy(v), 5, 3).copy(),
    "preview": lambda v: opaque_feed.preview_pixels(image(5, 3, v), 2),
    "publish one to one": lambda v: publish(v, 5, 3),
    "publish stretched": lambda v: publish(v, 10, 6),
    "display conversion": lambda v: dt.convert(v, "Standard")[0],
}


@pytest.mark.parametrize("run", RUNS)
def test_copies_do_not_depend_on_the_texture_filter(run):
    values = pixels(5, 3)
    results = []
    for linear in (False, True):
        gpu.testing.texture_filter(linear)
        results.append(RUNS[run](values))
        for module in (offscreen, opaque_feed, dt):
            module.clear()
        textures.invalidate()
        for made in list(bpy.data.images):
            bpy.data.images.remove(made)
    np.testing.assert_array_equal(results[0], results[1])


def test_one_to_one_copies_keep_every_texel():
    values = pixels(5, 3)
    gpu.testing.texture_filter(True)
    expected = values.copy()
    expected[..., 3] = 1.0
    np.testing.assert_array_equal(RUNS["opaque copy"](values), expected)
    np.testing.assert_array_equal(RUNS["publish one to one"](values), expected)  # alpha 1


@pytest.mark.parametrize("linear", [False, True])
def test_stretched_publishing_interpolates_whatever_the_filter(linear):
    """A stretch is not a copy: it is smoothed bilinearly (premultiplied,
    clamped to the edge) in the program itself, on every filter setting."""
    values = pixels(5, 3)
    gpu.testing.texture_filter(linear)
    opaque = values.copy()
    opaque[..., 3] = 1.0
    want = sref.sample_linear(opaque, sref.pixel_uv(10, 6))
    np.testing.assert_allclose(RUNS["publish stretched"](values), want, atol=1e-6)
