"""Write-back of layers whose live pixels are held on the GPU: marks and their
commits, the write-back timer and the stroke counter, `flush_dirty_layers`
with its per-layer failures, images marked "PREMUL", and the re-keying of
the table when an owned image is renamed."""
import os
import sys

import bpy
import numpy as np
import pytest

from quillmere2.compositor import interactive
from quillmere2.core import doc_labels, flush, gpu_lockout, history, utils
from quillmere2.gpu import offscreen, textures
from quillmere2.typeset import render

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gpu"))
import shader_harness as gh  # noqa: E402

W, H = 5, 3
RETAINED = "QuillMere: retained GPU pixels after writeback failure:"


def forget_timer():
    while bpy.app.timers.is_registered(flush._flush_tick):
        bpy.app.timers.unregister(flush._flush_tick)


pytestmark = pytest.mark.usefixtures("idle_writeback")


@pytest.fixture(autouse=True)
def no_pending_renders():
    render._pending.clear()
    yield
    render._pending.clear()


def pixels(seed, height=H, width=W):
    rng = np.random.default_rng(seed)
    out = rng.uniform(0.0, 1.0, (height, width, 4)).astype(np.float32)
    out[..., 3] = rng.choice([0.0, 0.25, 0.5, 1.0], (height, width))
    return out


def resident(name="Paint", seed=1, size=(W, H)):
    """A layer image whose live pixels (different from its own) are held in
    an override; answers (image, the override's pixels)."""
    image = utils.new_image(name, *size)
    live = pixels(seed, size[1], size[0])
    off = offscreen.acquire_offscreen(*size)
    gh.fill(off, live)
    textures.set_override(image.name, off, *size)
    return image, live


def held(image):
    return utils.image_to_np(image)


def armed():
    return flush._flush_timer_armed and bpy.app.timers.is_registered(flush._flush_tick)


@pytest.fixture
def registrations(monkeypatch):
    """The keyword arguments of every timer registration."""
    made = []
    register = bpy.app.timers.register

    def recording(function, **kwargs):
        made.append(kwargs)
        return register(function, **kwargs)

    monkeypatch.setattr(bpy.app.timers, "register", recording)
    return made


@pytest.fixture
def calls(monkeypatch):
    """The order in which a flush calls the preview and text-layer flushes and
    writes images back."""
    log = []
    monkeypatch.setattr(interactive, "flush", lambda: log.append("previews"))
    text_flush = render.flush_text_layers
    monkeypatch.setattr(render, "flush_text_layers", lambda: (log.append("text"), text_flush())[1])
    write = flush.np_to_image

    def writing(image, arr, **kwargs):
        log.append(("write", image.name, kwargs))
        return write(image, arr, **kwargs)

    monkeypatch.setattr(flush, "np_to_image", writing)
    return log


# -- marks ---------------------------------------------------------------------------


def test_a_default_mark_commits_at_once_and_arms_the_timer(registrations, calls):
    image, live = resident()
    before = held(image)
    assert flush.mark_layer_dirty(image, W, H) is None
    np.testing.assert_array_equal(held(image), live)
    assert not np.array_equal(before, live)
    assert [(r.image == image, r.has_pixels) for r in history.records] == [(True, True)]
    np.testing.assert_array_equal(history.records[0].pixels, live)
    assert flush._dirty_layers == {} and textures.has_override(image.name)
    assert registrations == [{"first_interval": 0.35}] and armed()
    assert calls == [("write", "Paint", {"keep_gpu": True})]
    # Its later pass still flushes previews and text layers, with no layer queued.
    bpy.testing.advance_timers(0.34)
    assert calls[1:] == []
    bpy.testing.advance_timers(0.01)
    assert calls[1:] == ["previews", "text"]
    assert not flush._flush_timer_armed and not bpy.app.timers.is_registered(flush._flush_tick)


MARKS = [
    # keywords, GPU allowed, raises, queued after, armed after, history (None: none; "pixels"; "none")
    ({}, False, "Finish the render before committing QuillMere edits", True, True, None),
    ({"completed_edit": False}, True, None, True, True, "none"),
    ({"completed_edit": False}, False, None, True, True, None),
    ({"schedule": False}, True, None, True, False, "none"),
    ({"schedule": False}, False, None, True, False, None),
    ({"schedule": False, "completed_edit": True}, True, None, False, False, "pixels"),
    ({"schedule": 0, "completed_edit": 1}, True, None, False, False, "pixels"),
]


@pytest.mark.parametrize("keywords, allowed, raises, queued, armed_after, recorded", MARKS)
def test_marks_queue_commit_and_arm_as_their_flags_say(monkeypatch, keywords, allowed, raises, queued,
                                                      armed_after, recorded):
    image, live = resident()
    before = held(image)
    reads = []
    read = flush.read_override
    monkeypatch.setattr(flush, "read_override", lambda *args: (reads.append(args), read(*args))[1])
    gpu_lockout.set_rendering(not allowed)
    if raises:
        with pytest.raises(RuntimeError, match=raises):
            flush.mark_layer_dirty(image, W, H, **keywords)
    else:
        flush.mark_layer_dirty(image, W, H, **keywords)
    assert (image.name in flush._dirty_layers) == queued
    if queued:
        entry = flush._dirty_layers[image.name]
        assert entry[0] == image and entry[1:] == (W, H)
    assert armed() == armed_after
    shapes = [("pixels" if r.pixels is not None else "none") if r.has_pixels else "alone" for r in history.records]
    assert shapes == ([] if recorded is None else [recorded])
    if recorded == "pixels":
        np.testing.assert_array_equal(held(image), live)
    else:
        np.testing.assert_array_equal(held(image), before)
        assert reads == []              # nothing was read back


def test_a_committing_mark_without_an_override_records_the_image_alone():
    image = utils.new_image("Plain", W, H)
    with pytest.raises(RuntimeError, match="^The completed edit has no GPU snapshot$"):
        flush.mark_layer_dirty(image, W, H)
    assert [r.has_pixels for r in history.records] == [False]
    assert list(flush._dirty_layers) == ["Plain"] and armed()


@pytest.mark.parametrize("failing", ["read_override", "np_to_image"])
def test_a_failed_commit_records_the_image_alone_and_keeps_the_entry(monkeypatch, failing):
    image, live = resident()

    def fail(*args, **kwargs):
        raise RuntimeError("the GPU went away")

    monkeypatch.setattr(flush, failing, fail)
    with pytest.raises(RuntimeError, match="the GPU went away"):
        flush.mark_layer_dirty(image, W, H)
    assert [r.has_pixels for r in history.records] == [False]
    assert list(flush._dirty_layers) == ["Paint"]


def test_a_failed_history_record_keeps_the_written_entry(monkeypatch):
    image, live = resident()

    def record(*args):
        raise RuntimeError("history full")

    monkeypatch.setattr(history, "record_image", record)
    with pytest.raises(RuntimeError, match="history full"):
        flush.mark_layer_dirty(image, W, H)
    np.testing.assert_array_equal(held(image), live)
    assert list(flush._dirty_layers) == ["Paint"]      # written again by the next flush


def test_two_marks_keep_one_entry_with_the_latest_size_and_register_once(registrations):
    image, _ = resident()
    other, _ = resident("Other", seed=2)
    flush.mark_layer_dirty(image, 2, 2, completed_edit=False)
    flush.mark_layer_dirty(other, W, H, completed_edit=False)
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    assert list(flush._dirty_layers) == ["Paint", "Other"]
    assert flush._dirty_layers["Paint"][1:] == (W, H)
    assert len(registrations) == 1


def test_a_commit_refuses_a_size_other_than_the_overrides():
    image, live = resident()
    before = held(image)
    with pytest.raises(ValueError, match=r'"Paint" are 5 x 3 pixels, not 4 x 3'):
        flush.mark_layer_dirty(image, 4, H)
    np.testing.assert_array_equal(held(image), before)
    assert [r.has_pixels for r in history.records] == [False]


def test_a_flush_reads_the_override_at_its_own_size(monkeypatch):
    image, live = resident()
    flush.mark_layer_dirty(image, 9, 9, completed_edit=False)   # a caller's size that is not the buffer's
    reads = []
    read = flush.read_override
    monkeypatch.setattr(flush, "read_override", lambda *args: (reads.append(args), read(*args))[1])
    assert flush.flush_dirty_layers() is True
    assert reads == [("Paint", W, H)]
    np.testing.assert_array_equal(held(image), live)


# -- images that hold premultiplied colour ------------------------------------------------


def test_an_image_marked_premul_gets_premultiplied_pixels():
    image, live = resident()
    image.alpha_mode = "PREMUL"
    layer = add_layer(image, bbox_valid=True)
    premultiplied = live.copy()
    premultiplied[..., :3] *= premultiplied[..., 3:]
    flush.mark_layer_dirty(image, W, H)
    np.testing.assert_allclose(held(image), premultiplied, atol=1e-7)
    np.testing.assert_array_equal(history.records[0].pixels, live)      # the pixels, straight
    utils.np_to_image(image, np.zeros((H, W, 4), np.float32), keep_gpu=True)
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    flush.flush_dirty_layers()
    np.testing.assert_allclose(held(image), premultiplied, atol=1e-7)
    assert tuple(layer.bbox) == tuple(float(v) for v in utils_box(live))


def utils_box(arr):
    from quillmere2.core.bounds import content_box
    return content_box(arr)


# -- flush --------------------------------------------------------------------------------


def add_layer(image, scene=None, bbox_valid=False):
    dc = (scene or bpy.context.scene).quillmere.documents.add()
    dc.uid = "doc " + image.name
    layer = dc.layers.add()
    layer.uid = layer.name = image.name
    layer.image = image
    layer.bbox_valid = bbox_valid
    return layer


@pytest.mark.parametrize("entries", [True, False])
def test_a_refused_gpu_flushes_nothing_and_says_whether_layers_wait(calls, entries):
    if entries:
        image, _ = resident()
        flush.mark_layer_dirty(image, W, H, completed_edit=False)
    gpu_lockout.set_rendering(True)
    requests = utils._redraw_requests
    assert flush.flush_dirty_layers() is (not entries)
    assert calls == [] and utils._redraw_requests == requests
    assert list(flush._dirty_layers) == (["Paint"] if entries else [])


def test_an_empty_table_still_flushes_previews_and_text_layers(calls):
    title = utils.new_image("Title", 2, 1)
    render.queue(title, np.ones((1, 2, 4), np.float32))
    requests = utils._redraw_requests
    assert flush.flush_dirty_layers() is True
    assert calls == ["previews", "text"] and render._pending == {}
    assert utils._redraw_requests == requests


def test_every_queued_layer_is_written_once_with_its_bounds(calls):
    valid, valid_live = resident("Valid", seed=1)
    stale, _ = resident("Stale", seed=2)
    elsewhere, _ = resident("Elsewhere", seed=3)
    gone, _ = resident("No override", seed=4)
    textures.clear_override(gone.name)
    valid_layer = add_layer(valid, bbox_valid=True)
    stale_layer = add_layer(stale, bbox_valid=False)
    other_scene = bpy.data.scenes.new("Other")
    other_layer = add_layer(elsewhere, scene=other_scene, bbox_valid=True)
    for image in (valid, stale, elsewhere, gone):
        flush.mark_layer_dirty(image, W, H, completed_edit=False)
        flush.mark_layer_dirty(image, W, H, completed_edit=False)
    requests = utils._redraw_requests
    gone_before = held(gone)
    assert flush.flush_dirty_layers() is True
    assert calls == ["previews", "text"] + [("write", n, {"keep_gpu": True}) for n in ("Valid", "Stale", "Elsewhere")]
    assert flush._dirty_layers == {} and utils._redraw_requests == requests + 1
    np.testing.assert_array_equal(held(valid), valid_live)
    np.testing.assert_array_equal(held(gone), gone_before)       # dropped unwritten
    assert valid_layer.bbox_valid and tuple(valid_layer.bbox) == utils_box(valid_live)
    assert not stale_layer.bbox_valid
    assert other_layer.bbox_valid and tuple(other_layer.bbox) == (0.0, 0.0, 0.0, 0.0)   # not this scene's


def test_a_failing_layer_is_retained_and_the_others_are_written(monkeypatch, capsys):
    images = [resident(name, seed=i)[0] for i, name in enumerate(("First", "Second", "Third"))]
    for image in images:
        flush.mark_layer_dirty(image, W, H, completed_edit=False)
    write = flush.np_to_image

    def writing(image, arr, **kwargs):
        if image.name == "First":
            raise RuntimeError("no memory for First")
        return write(image, arr, **kwargs)

    monkeypatch.setattr(flush, "np_to_image", writing)
    requests = utils._redraw_requests
    assert flush.flush_dirty_layers() is False
    assert capsys.readouterr().out == RETAINED + " no memory for First\n"
    assert list(flush._dirty_layers) == ["First"] and utils._redraw_requests == requests + 1
    assert textures.has_override("First")
    monkeypatch.setattr(flush, "np_to_image", write)
    assert flush.flush_dirty_layers() is True and flush._dirty_layers == {}


def test_other_errors_leave_the_flush(monkeypatch):
    images = [resident(name, seed=i)[0] for i, name in enumerate(("First", "Second"))]
    for image in images:
        flush.mark_layer_dirty(image, W, H, completed_edit=False)

    def writing(image, arr, **kwargs):
        raise KeyError("broken")

    monkeypatch.setattr(flush, "np_to_image", writing)
    requests = utils._redraw_requests
    with pytest.raises(KeyError):
        flush.flush_dirty_layers()
    assert list(flush._dirty_layers) == ["First", "Second"] and utils._redraw_requests == requests


def test_a_removed_image_is_dropped_once_with_its_override(capsys):
    image, _ = resident()
    kept, _ = resident("Kept", seed=2)
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    flush.mark_layer_dirty(kept, W, H, completed_edit=False)
    off = textures._layer_override["Paint"]
    bpy.data.images.remove(image)
    assert flush.flush_dirty_layers() is True
    out = capsys.readouterr().out
    assert out.startswith("QuillMere: dropped GPU pixels of a removed image: ") and out.count("\n") == 1
    assert not textures.has_override("Paint") and flush._dirty_layers == {}
    assert any(o is off for o in offscreen._offscreen_pool.get((offscreen.owner_key(), W, H), []))
    flush.flush_dirty_layers()
    assert capsys.readouterr().out == ""


def test_a_removed_image_leaves_the_override_of_an_image_now_bearing_its_name():
    image, _ = resident()
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    bpy.data.images.remove(image)
    successor, live = resident("Paint", seed=5)        # painted since, queued no more
    assert successor.name == "Paint"
    assert flush.flush_dirty_layers() is True
    assert textures.has_override("Paint") and flush._dirty_layers == {}


def test_layer_lookup_searches_the_current_scenes_documents():
    image = utils.new_image("Paint", W, H)
    assert flush._layer_for_image("Paint") is None
    first = add_layer(image)
    add_layer(image)
    assert flush._layer_for_image("Paint") == first
    assert flush._layer_for_image("Other") is None


# -- the write-back timer and strokes ---------------------------------------------------------


def test_a_stroke_in_progress_defers_without_asking_the_policy(monkeypatch, calls):
    asked = []
    monkeypatch.setattr(gpu_lockout, "gpu_allowed", lambda: asked.append(1) or True)
    image, _ = resident()
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    asked.clear()
    flush.begin_paint()
    flush.begin_paint()
    flush.end_paint()
    assert flush._active_strokes == 1
    assert flush._flush_tick() == 0.35
    assert asked == [] and calls == [] and armed()
    flush.end_paint()
    flush.end_paint()
    assert flush._active_strokes == 0
    assert flush._flush_tick() is None
    assert asked and calls[:2] == ["previews", "text"] and flush._dirty_layers == {}
    assert not flush._flush_timer_armed


def test_the_timer_waits_while_the_gpu_is_refused():
    image, live = resident()
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    gpu_lockout.set_rendering(True)
    bpy.testing.advance_timers(0.35 * 3)
    assert armed() and list(flush._dirty_layers) == ["Paint"]
    gpu_lockout.set_rendering(False)
    bpy.testing.advance_timers(0.35)
    assert not armed() and flush._dirty_layers == {}
    np.testing.assert_array_equal(held(image), live)


def test_the_delay_is_read_at_each_use(monkeypatch, registrations):
    monkeypatch.setattr(flush, "FLUSH_DELAY", 0.5)
    image, _ = resident()
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    flush.begin_paint()
    assert registrations == [{"first_interval": 0.5}] and flush._flush_tick() == 0.5


def test_a_failed_flush_in_the_timer_is_printed_and_ends_it(monkeypatch, capsys):
    image, _ = resident()
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    monkeypatch.setattr(interactive, "flush", lambda: 1 / 0)
    assert flush._flush_tick() is None
    assert capsys.readouterr().out == "QuillMere: deferred flush failed: division by zero\n"
    assert not flush._flush_timer_armed and list(flush._dirty_layers) == ["Paint"]


# Each of these leaves a queued layer without a registered timer; the next
# scheduling mark must register it again.
def refused_registration(image):
    bpy.testing.refuse_timer_registration()
    with pytest.raises(RuntimeError):
        flush.mark_layer_dirty(image, W, H, completed_edit=False)
    bpy.testing.refuse_timer_registration(False)


def failing_timer_pass(image, monkeypatch):
    flush.mark_layer_dirty(image, W, H, completed_edit=False)

    def broken():
        raise RuntimeError("policy unavailable")

    monkeypatch.setattr(gpu_lockout, "gpu_allowed", broken)
    bpy.testing.advance_timers(0.35)         # the host prints the error and ends the timer
    monkeypatch.undo()


def file_load(image, monkeypatch):
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    bpy.testing.load_file()


@pytest.mark.parametrize("lose_the_timer", [refused_registration, failing_timer_pass, file_load])
def test_a_lost_timer_is_registered_again_by_the_next_mark(monkeypatch, capsys, lose_the_timer):
    image, _ = resident()
    if lose_the_timer is refused_registration:
        lose_the_timer(image)
    else:
        lose_the_timer(image, monkeypatch)
    capsys.readouterr()
    assert not bpy.app.timers.is_registered(flush._flush_tick)
    # A file load leaves the flag set (nothing runs then), the others clear it.
    assert flush._flush_timer_armed == (lose_the_timer is file_load)
    later, live = resident("Later", seed=7)
    flush.mark_layer_dirty(later, W, H, completed_edit=False)
    assert armed()
    bpy.testing.advance_timers(0.35)
    assert "Later" not in flush._dirty_layers
    np.testing.assert_array_equal(held(later), live)


def test_a_mark_during_the_timers_own_flush_registers_it_again(monkeypatch):
    image, _ = resident()
    late, _ = resident("Late", seed=3)
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    monkeypatch.setattr(render, "flush_text_layers",
                        lambda: flush.mark_layer_dirty(late, W, H, completed_edit=False))
    bpy.testing.advance_timers(0.35)
    assert "Paint" not in flush._dirty_layers
    assert armed()          # "Late" waits for the next pass, which writes it
    bpy.testing.advance_timers(0.35)
    assert flush._dirty_layers == {}


# -- renamed images ----------------------------------------------------------------------------


def test_an_image_renamed_between_mark_and_flush_is_written_under_its_new_name():
    image, live = resident()
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    doc_labels.rename_buffer(image, "Layer")
    assert list(flush._dirty_layers) == ["Layer"] and textures.has_override("Layer")
    layer = add_layer(image, bbox_valid=True)
    assert flush.flush_dirty_layers() is True
    np.testing.assert_array_equal(held(image), live)
    assert tuple(layer.bbox) == utils_box(live)


def test_a_pending_write_back_follows_its_image_off_a_name_taken_over():
    # The image queued as "Layer" was renamed without the tables (by hand):
    # another image taking the name over must not cost it its pixels.
    first, live = resident("Layer", seed=1)
    flush.mark_layer_dirty(first, W, H, completed_edit=False)
    first.name = "By hand"
    second = utils.new_image("Draft", W, H)
    doc_labels.rename_buffer(second, "Layer")
    assert second.name == "Layer"
    assert list(flush._dirty_layers) == ["By hand"] and flush._dirty_layers["By hand"][0] == first
    assert textures.has_override("By hand") and not textures.has_override("Layer")
    assert flush.flush_dirty_layers() is True
    np.testing.assert_array_equal(held(first), live)


def test_a_pending_write_back_stays_when_its_image_takes_its_name_back():
    image, live = resident("Layer", seed=1)
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    image.name = "By hand"
    doc_labels.rename_buffer(image, "Layer")
    assert list(flush._dirty_layers) == ["Layer"] and textures.has_override("Layer")
    assert flush.flush_dirty_layers() is True
    np.testing.assert_array_equal(held(image), live)


def test_newer_entries_under_the_images_present_name_win():
    image, old_live = resident("Layer", seed=1)
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    image.name = "By hand"
    # Painted again under its present name: a newer override and entry.
    newer = offscreen.acquire_offscreen(W, H)
    new_live = pixels(9)
    gh.fill(newer, new_live)
    textures.set_override("By hand", newer, W, H)
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    other = utils.new_image("Draft", W, H)
    doc_labels.rename_buffer(other, "Layer")
    assert list(flush._dirty_layers) == ["By hand"] and not textures.has_override("Layer")
    assert flush.flush_dirty_layers() is True
    np.testing.assert_array_equal(held(image), new_live)


def test_an_entry_of_a_removed_image_under_a_name_taken_over_goes():
    image, _ = resident("Layer")
    flush.mark_layer_dirty(image, W, H, completed_edit=False)
    bpy.data.images.remove(image)
    other = utils.new_image("Draft", W, H)
    doc_labels.rename_buffer(other, "Layer")
    assert flush._dirty_layers == {} and not textures.has_override("Layer")
