"""Stand-ins that live previews rely on: the monotonic clock that follows the
timer clock, the text-layer edit session, lookup tables made in the
background, and image textures refreshed after pixel writes."""
import time

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.compositor.build import _build_draw_list
from quillmere2.core import utils
from quillmere2.gpu import offscreen
from quillmere2.psd import compat
from quillmere2.typeset import edit


def test_the_monotonic_clock_follows_the_timer_clock_until_reset():
    real = time.monotonic
    assert bpy.testing.monotonic() == bpy.testing.MONOTONIC_START
    bpy.testing.follow_timer_clock()
    assert time.monotonic() == time.monotonic() == 1000.0
    bpy.testing.advance_timers(0.25)
    assert time.monotonic() == 1000.25
    bpy.testing.reset()
    assert time.monotonic is real and bpy.testing.monotonic() == 1000.0


def test_the_edit_session_names_scene_and_document_until_ended_or_reset():
    scene = bpy.context.scene
    dc = scene.quillmere.documents.add()
    assert edit._session is None
    session = edit.begin(scene, dc, "layer")
    assert edit._session is session and (session._scene, session._dc, session._layer) == (scene, dc, "layer")
    edit.end()
    assert edit._session is None
    edit.begin(scene, dc, None)
    bpy.testing.reset()
    assert edit._session is None


def test_tables_in_the_making_read_as_previews_inside_a_block():
    assert compat.poll_luts() is False
    compat.start_lut("Curves")
    compat.note_lut("Curves")                      # outside a block: nobody to tell
    with compat.preview_luts() as outer:
        compat.note_lut("Other")
        assert outer.pending is False
        with compat.preview_luts() as inner:
            compat.note_lut("Curves")
        assert inner.pending is outer.pending is True
    assert compat._lut_blocks == []
    compat.finish_lut("Curves")
    assert compat.poll_luts() is True and compat.poll_luts() is False
    compat.finish_lut("Curves")                    # finished once only
    assert compat.poll_luts() is False
    with compat.preview_luts() as block:
        compat.note_lut("Curves")
    assert block.pending is False


def test_the_builder_reports_every_table_it_reads():
    dc = bpy.context.scene.quillmere.documents.add()
    dc.width, dc.height = 4, 4
    layer = dc.layers.add()
    layer.uid = layer.name = "Curves"
    layer.layer_type = "ADJUST"
    layer.adjust_type = "CURVES"
    layer.image = utils.new_image("Curves table", 256, 1)
    hidden = dc.layers.add()
    hidden.uid = hidden.name = "Hidden"
    hidden.layer_type = "ADJUST"
    hidden.adjust_type = "PSD_LUT"
    hidden.image = utils.new_image("Hidden table", 16, 1)
    hidden.visible = False
    compat.start_lut("Curves table")
    compat.start_lut("Hidden table")
    with compat.preview_luts() as block:
        _build_draw_list(dc, 4, 4, None, cpu=True)
    assert block.pending is True
    compat.finish_lut("Curves table")
    with compat.preview_luts() as block:
        _build_draw_list(dc, 4, 4, None)
    assert block.pending is False                  # a hidden layer's table is not read


def test_a_pixel_write_replaces_what_was_drawn_into_the_image_texture():
    image = utils.new_image("Shown", 3, 2)
    image.use_half_precision = False
    off = offscreen.acquire_offscreen(3, 2)
    try:
        with off.bind():
            gpu.state.active_framebuffer_get().clear(color=(0.5, 0.5, 0.5, 0.5))
        offscreen.publish_texture(off, image)
        drawn = np.array(gpu.texture.from_image(image).read().to_list(), np.float32).reshape(2, 3, 4)
        np.testing.assert_allclose(drawn, np.full((2, 3, 4), (0.25, 0.25, 0.25, 0.5)), atol=1e-6)
        pixels = np.full((2, 3, 4), 0.75, np.float32)
        utils.np_to_image(image, pixels)
        again = gpu.texture.from_image(image)
        np.testing.assert_allclose(np.array(again.read().to_list(), np.float32).reshape(2, 3, 4), pixels)
    finally:
        offscreen.release_offscreen(off, 3, 2)
        offscreen.clear()
