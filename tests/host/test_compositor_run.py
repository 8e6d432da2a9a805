"""The stand-in GPU compositor runner: its call forms, previews at a scale,
exact composites now or deferred, the per-document state and its
offscreens."""
import types

import bpy
import numpy as np
import pytest

from quillmere2.compositor import interactive, run
from quillmere2.core import gpu_lockout, utils
from quillmere2.cpu.compositor import evaluate_draws
from quillmere2.gpu import offscreen
from quillmere2.gpu.draw import LayerDraw
from quillmere2.psd import compat

W, H = 8, 6


@pytest.fixture(autouse=True)
def fresh():
    gpu_lockout.set_rendering(False)
    yield
    run.free()
    gpu_lockout.set_rendering(False)


def pixels(height=H, width=W, seed=3):
    rng = np.random.default_rng(seed)
    px = rng.uniform(0.0, 1.0, (height, width, 4)).astype(np.float32)
    px[..., 3] = rng.choice([0.0, 0.5, 1.0], (height, width))
    return px


@pytest.fixture
def dc():
    doc = bpy.context.scene.quillmere.documents.add()
    doc.uid = "doc"
    doc.width, doc.height = W, H
    doc.composite = utils.new_image("Doc composite", W, H)
    doc.composite.use_half_precision = False
    layer = doc.layers.add()
    layer.uid = layer.name = "Paint"
    layer.image = utils.new_image("Paint", W, H)
    utils.np_to_image(layer.image, pixels())
    return doc


def read(off):
    return np.array(offscreen.read_offscreen(off, off.width, off.height), np.float32)


def cpu_reference(dc, width, height):
    return evaluate_draws(run._build_draw_list(dc, width, height, None, cpu=True), width, height)


def premultiplied(px):
    out = px.copy()
    out[..., :3] *= out[..., 3:]
    return out


def test_state_per_scene_and_document(dc):
    key, state = run._state(bpy.context.scene, dc)
    assert key == run._key(bpy.context.scene, dc) == (bpy.context.scene.as_pointer(), "doc")
    assert run._state(bpy.context.scene, dc)[1] is state is run._states.get(key)
    assert (state["off"], state["live_stroke"], state["lut_pending"]) == (None, False, False)


@pytest.mark.parametrize("scale, size", [(1.0, (W, H)), (0.5, (4, 3)), (0.3, (2, 2)), (0.01, (1, 1))])
def test_a_preview_is_composed_at_its_scale(dc, scale, size):
    off = run.gpu_composite(scene=bpy.context.scene, document=dc, interactive=True, preview_scale=scale)
    assert (off.width, off.height) == size
    np.testing.assert_allclose(read(off), cpu_reference(dc, *size), atol=2e-5)
    assert run._state(bpy.context.scene, dc)[1]["off"] is off
    assert utils.image_to_np(dc.composite).max() == 0.0       # nothing written


def test_a_preview_list_is_scaled_once(dc, monkeypatch):
    scaled = []
    monkeypatch.setattr(interactive, "scale_draws", lambda draws, scale: scaled.append((list(draws), scale)))
    run.gpu_composite(scene=bpy.context.scene, document=dc, interactive=True, preview_scale=0.5)
    assert len(scaled) == 1 and scaled[0][1] == 0.5
    assert [type(d) for d in scaled[0][0]] == [LayerDraw]


@pytest.mark.parametrize("scale", [0, -1, float("nan"), float("inf"), True, "0.5", None])
def test_a_preview_scale_must_be_a_positive_number(dc, scale):
    with pytest.raises(ValueError, match="preview scale"):
        run.gpu_composite(scene=bpy.context.scene, document=dc, interactive=True, preview_scale=scale)


def test_the_state_tells_whether_a_table_was_a_preview(dc, monkeypatch):
    build = run._build_draw_list

    def building(*args, **kwargs):
        compat.note_lut("Table")
        return build(*args, **kwargs)

    monkeypatch.setattr(run, "_build_draw_list", building)
    compat.start_lut("Table")
    run.gpu_composite(scene=bpy.context.scene, document=dc, interactive=True, preview_scale=1.0)
    assert run._state(bpy.context.scene, dc)[1]["lut_pending"] is True
    compat.finish_lut("Table")
    run.gpu_composite(scene=bpy.context.scene, document=dc, interactive=True, preview_scale=1.0)
    assert run._state(bpy.context.scene, dc)[1]["lut_pending"] is False


def test_the_exact_composite_is_written_premultiplied_and_marked(dc):
    before = utils._redraw_requests
    off = run.gpu_composite(bpy.context, document=dc, force_sync=True)       # the call form of result opening
    expected = cpu_reference(dc, W, H)
    np.testing.assert_allclose(read(off), expected, atol=2e-5)
    assert dc.composite.alpha_mode == "PREMUL"
    np.testing.assert_allclose(utils.image_to_np(dc.composite), premultiplied(expected), atol=2e-5)
    assert utils._redraw_requests == before + 1 and run._states[run._key(bpy.context.scene, dc)]["off"] is off


def test_with_the_gpu_refused_previews_give_nothing_and_exact_composites_run_on_the_cpu(dc):
    gpu_lockout.set_rendering(True)
    assert run.gpu_composite(scene=bpy.context.scene, document=dc, interactive=True, preview_scale=1.0) is None
    assert run.gpu_composite(scene=bpy.context.scene, document=dc, force_sync=True) is None
    np.testing.assert_allclose(utils.image_to_np(dc.composite), cpu_reference(dc, W, H), atol=1e-6)
    assert dc.composite.alpha_mode == "STRAIGHT"


def test_no_document_or_no_composite_is_nothing_to_do(dc):
    assert run.gpu_composite(scene=bpy.context.scene, document=None, force_sync=True) is None
    dc.composite = None
    assert run.gpu_composite(scene=bpy.context.scene, document=dc, force_sync=True) is None


def test_with_a_window_an_unforced_composite_is_deferred(dc):
    key = (bpy.context.scene.as_pointer(), "doc", bpy.context.window.as_pointer())
    assert run.gpu_composite(bpy.context, scene=bpy.context.scene, document=dc) is None
    assert list(run._pending) == [key] and utils.image_to_np(dc.composite).max() == 0.0
    run.gpu_composite(bpy.context, scene=bpy.context.scene, document=dc)       # the same key, once
    assert len(run._pending) == 1
    assert bpy.testing.advance_timers(0.0) == 1
    assert run._pending == {} and bpy.testing.registered_timers() == []
    np.testing.assert_allclose(utils.image_to_np(dc.composite), premultiplied(cpu_reference(dc, W, H)), atol=2e-5)


def test_taking_the_key_out_cancels_a_deferred_composite(dc):
    run.gpu_composite(bpy.context, scene=bpy.context.scene, document=dc)
    interactive.request(bpy.context, bpy.context.scene, dc)        # a preview request supersedes it
    assert run._pending == {}
    interactive.clear()
    bpy.testing.advance_timers(0.0)
    assert utils.image_to_np(dc.composite).max() == 0.0


def test_a_deferred_composite_waits_while_the_gpu_is_refused_and_skips_removed_documents(dc):
    run.gpu_composite(bpy.context, scene=bpy.context.scene, document=dc)
    gpu_lockout.set_rendering(True)
    bpy.testing.advance_timers(0.2)
    assert len(run._pending) == 1
    bpy.context.scene.quillmere.documents.remove(0)
    gpu_lockout.set_rendering(False)
    bpy.testing.advance_timers(0.05)
    assert run._pending == {} and bpy.testing.registered_timers() == []


def test_without_a_window_the_composite_is_made_at_once(dc):
    bpy.testing.set_window(None)
    off = run.gpu_composite(types.SimpleNamespace(window=None, scene=bpy.context.scene), document=dc)
    assert off is not None and run._pending == {}
    assert dc.composite.alpha_mode == "PREMUL"


def test_offscreens_are_kept_per_size_and_handed_back(dc):
    scene = bpy.context.scene
    full = run.gpu_composite(scene=scene, document=dc, force_sync=True)
    half = run.gpu_composite(scene=scene, document=dc, interactive=True, preview_scale=0.5)
    pairs = run._state(scene, dc)[1]["pairs"]
    assert sorted(pairs) == [(4, 3), (W, H)] and half in pairs[(4, 3)] and full in pairs[(W, H)]
    again = run.gpu_composite(scene=scene, document=dc, interactive=True, preview_scale=0.5)
    assert again in pairs[(4, 3)]
    run.gpu_composite(scene=scene, document=dc, interactive=True, preview_scale=0.25)
    assert sorted(pairs) == [(2, 2), (W, H)]
    assert half in offscreen._offscreen_pool[(offscreen.owner_key(), 4, 3)]      # handed back
    run.gpu_composite(scene=scene, document=dc, force_sync=True)
    assert sorted(pairs) == [(W, H)]
    run.free(scene, dc)
    assert run._states == {}
    assert full in offscreen._offscreen_pool[(offscreen.owner_key(), W, H)]
