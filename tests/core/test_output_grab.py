"""quillmere2.core.output_grab, capture: which images are render output, the
source of a document, the pixels of a render result or Viewer image through
a temporary OpenEXR file, the image's own buffer or a GPU readback (straight
alpha on every path), the render-slot switch, the capture budget, and the
render-slot choices."""
import os
import sys
import tempfile
import threading
import types

import numpy as np
import pytest

import bpy
import gpu
from hostile.harness import in_child
from quillmere2.core import gpu_lockout
from quillmere2.core import output_grab as og
from quillmere2.core import scene_grab
from quillmere2.gpu import offscreen
from quillmere2.psd import worker

EMPTY = "^Selected render slot/result is empty; finish a render or evaluate the Viewer first$"
TOO_LARGE = "^Result is too large for the current capture memory budget$"
SLOT = "^The selected render slot is unavailable$"


def premultiplied(h, w, seed=1):
    """Render-like pixels: premultiplied colour, HDR and negative values,
    some alpha 0 and some alpha at the straightening threshold."""
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(-0.5, 3.0, (h, w, 4)).astype(np.float32)
    pixels[..., 3] = rng.uniform(0.0, 1.0, (h, w))
    pixels[0, 0, 3] = 0.0
    pixels[0, 1, 3] = np.float32(1e-8)
    pixels[0, 2, 3] = np.float32(1e-9)
    pixels[..., :3] *= pixels[..., 3:]
    return pixels


def straight(pixels):
    """The capture's rule in NumPy: colour divided by alpha above 1e-8,
    0 at or below it, alpha kept."""
    out = pixels.copy()
    alpha = pixels[..., 3:]
    keep = alpha > np.float32(1e-8)
    np.divide(pixels[..., :3], alpha, out=out[..., :3], where=keep)
    out[..., :3][~keep[..., 0]] = 0.0
    return out


pytestmark = pytest.mark.usefixtures("private_tempdir")


def image_names():
    return sorted(image.name for image in bpy.data.images)


# -- module form ----------------------------------------------------------------------


def test_module_state_and_order():
    from quillmere2.core import feed_semantics
    assert og.initial_hdr is feed_semantics.initial_hdr
    assert og._TRANSIENT == {"RENDER_RESULT", "COMPOSITING"}
    assert isinstance(og._slot_cache, dict)
    assert og.bpy is bpy and og.np is np and og.tempfile is tempfile and og.os is os
    order = ["is_result", "result_source", "slot_items", "slot_get", "slot_set", "_gpu_pixels", "_exr_pixels",
             "capture_pixels", "snapshot", "binding_for_result", "open_result"]
    assert [n for n in vars(og) if n in order] == order


@pytest.mark.parametrize("first, second", [("pass_binding", "output_grab"), ("output_grab", "pass_binding")])
def test_output_grab_and_pass_binding_import_in_either_order(first, second):
    assert in_child("""
        import importlib
        importlib.import_module("quillmere2.core.%s")
        importlib.import_module("quillmere2.core.%s")
        print("ok")
    """ % (first, second)) == "ok\n"


# -- is_result and result_source --------------------------------------------------------


@pytest.mark.parametrize("type_, source, expected", [
    ("RENDER_RESULT", "FILE", True), ("COMPOSITING", "GENERATED", True), ("IMAGE", "VIEWER", True),
    ("IMAGE", "FILE", False), ("MULTILAYER", "FILE", False), ("UV_TEST", "GENERATED", False),
])
def test_is_result(type_, source, expected):
    assert og.is_result(types.SimpleNamespace(type=type_, source=source)) is expected


def test_is_result_of_none_and_host_images():
    assert og.is_result(None) is False
    assert og.is_result(bpy.testing.render_result()) is True
    assert og.is_result(bpy.testing.viewer_image()) is True
    assert og.is_result(bpy.data.images.new("Plain", 2, 2)) is False


def test_result_source_prefers_the_pointer_then_the_name():
    result = bpy.testing.render_result()
    other = bpy.data.images.new("Other", 2, 2)
    dc = types.SimpleNamespace(render_source=other, render_source_name="Render Result")
    assert og.result_source(dc) == other
    dc.render_source = None
    assert og.result_source(dc) == result
    dc.render_source_name = "Missing"
    assert og.result_source(dc) is None
    dc.render_source_name = "Bad \udcff name"                   # names no host image
    assert og.result_source(dc) is None


# -- the render slot and the budget --------------------------------------------------------


@pytest.fixture
def result():
    """A render result of four slots, each holding a render, slot 2 active."""
    image = bpy.testing.render_result(slots=4)
    renders = [premultiplied(5, 6, seed) for seed in range(4)]
    for slot, pixels in enumerate(renders):
        bpy.testing.store_render(slot, pixels)
    image.render_slots.active_index = 2
    return image, renders


def test_capture_of_none_is_refused():
    with pytest.raises(RuntimeError, match="^Render/Viewer result is unavailable; render or evaluate the "
                                           "compositor first$"):
        og.capture_pixels(None)


@pytest.mark.parametrize("slot", [4, -1, 2 ** 80])
def test_a_slot_outside_the_render_slots_is_refused(result, slot):
    image, _ = result
    with pytest.raises(RuntimeError, match=SLOT):
        og.capture_pixels(image, slot)
    assert image.render_slots.active_index == 2


def test_the_render_result_is_captured_from_the_chosen_slot_and_the_active_slot_comes_back(
        result, private_tempdir):
    image, renders = result
    before = image_names()
    pixels = og.capture_pixels(image)                           # slot 0 by default
    np.testing.assert_allclose(pixels, straight(renders[0]), rtol=1e-6, atol=0)
    assert image.render_slots.active_index == 2
    pixels = og.capture_pixels(image, 3, bpy.context.scene)
    np.testing.assert_allclose(pixels, straight(renders[3]), rtol=1e-6, atol=0)
    assert pixels.dtype == np.float32 and pixels.shape == (5, 6, 4) and pixels.flags.c_contiguous
    assert image_names() == before and os.listdir(private_tempdir) == []


def test_the_active_slot_comes_back_when_the_capture_fails(result, monkeypatch):
    image, _ = result
    seen = []

    def failing(image_, scene=None):
        seen.append(image_.render_slots.active_index)
        raise OSError("disk full")

    monkeypatch.setattr(og, "_exr_pixels", failing)
    with pytest.raises(OSError, match="disk full"):
        og.capture_pixels(image, 1)
    assert seen == [1] and image.render_slots.active_index == 2


def test_a_viewer_ignores_the_slot():
    pixels = premultiplied(4, 4)
    viewer = bpy.testing.viewer_image(pixels)
    np.testing.assert_allclose(og.capture_pixels(viewer, 5), straight(pixels), rtol=1e-6)
    np.testing.assert_allclose(og.capture_pixels(viewer, "any"), straight(pixels), rtol=1e-6)


class Declared:
    """An image that declares a size and has no buffer; reading anything
    else is an error."""

    type = "COMPOSITING"
    alpha_mode = "STRAIGHT"
    pixels = ()

    def __init__(self, width, height):
        self.size = (width, height)


@pytest.fixture
def paths(monkeypatch):
    """The GPU and OpenEXR paths replaced by recorders that return `shape`."""
    calls = []
    state = types.SimpleNamespace(calls=calls, shape=(4, 4))

    def gpu_path(image):
        calls.append("gpu")
        return np.zeros(state.shape + (4,), np.float32)

    def exr_path(image, scene=None):
        calls.append("exr")
        return np.zeros(state.shape + (4,), np.float32)

    monkeypatch.setattr(og, "_gpu_pixels", gpu_path)
    monkeypatch.setattr(og, "_exr_pixels", exr_path)
    return state


@pytest.mark.parametrize("width, height, budget, refused", [
    (16385, 1, None, True),                                 # a side over the limit, budget not asked
    (1, 16385, None, True),
    (16384, 16384, 16384 * 16384 * 64, False),              # a product equal to the budget passes
    (16384, 16384, 16384 * 16384 * 64 - 1, True),
    (100, 100, 100 * 100 * 64.0, False),
    (100, 100, float("inf"), False),
])
def test_the_declared_size_is_checked_before_any_capture(monkeypatch, paths, width, height, budget, refused):
    asked = []

    def memory_budget():
        asked.append(True)
        return budget

    monkeypatch.setattr(worker, "memory_budget", memory_budget)
    if refused:
        with pytest.raises(RuntimeError, match=TOO_LARGE):
            og.capture_pixels(Declared(width, height))
        assert paths.calls == [] and asked == ([] if budget is None else [True])
    else:
        assert og.capture_pixels(Declared(width, height)).shape == (4, 4, 4)
        assert paths.calls == ["gpu"] and len(asked) == 2     # before and after


@pytest.mark.parametrize("shape, message", [
    ((3, 500), EMPTY), ((500, 3), EMPTY), ((0, 0), EMPTY), ((4, 4), None), ((9, 9), TOO_LARGE),
])
def test_the_captured_array_is_checked_again(monkeypatch, paths, shape, message):
    monkeypatch.setattr(worker, "BUDGET", 8 * 8 * 64)
    paths.shape = shape
    if message:
        with pytest.raises(RuntimeError, match=message):
            og.capture_pixels(Declared(0, 0))
    else:
        assert og.capture_pixels(Declared(0, 0)).shape == shape + (4,)


# -- the image's own buffer ---------------------------------------------------------------


def test_a_viewer_buffer_is_straightened_by_the_threshold_rule():
    pixels = np.zeros((4, 4, 4), np.float32)
    pixels[0, 0] = (0.2, 0.4, 0.1, 0.5)
    pixels[0, 1] = (0.3, 0.3, 0.3, 1e-9)
    pixels[0, 2] = (0.3, 0.3, 0.3, np.float32(1e-8))
    pixels[0, 3] = (0.3, 0.3, 0.3, 2e-8)
    viewer = bpy.testing.viewer_image(pixels)
    before = np.empty(64, np.float32)
    viewer.pixels.foreach_get(before)
    captured = og.capture_pixels(viewer)
    np.testing.assert_allclose(captured[0, 0], (0.4, 0.8, 0.2, 0.5), rtol=1e-7)
    np.testing.assert_array_equal(captured[0, 1], (0, 0, 0, np.float32(1e-9)))
    np.testing.assert_array_equal(captured[0, 2], (0, 0, 0, np.float32(1e-8)))
    np.testing.assert_allclose(captured[0, 3, :3], 0.3 / np.float32(2e-8), rtol=1e-6)
    after = np.empty(64, np.float32)
    viewer.pixels.foreach_get(after)
    np.testing.assert_array_equal(after, before)              # the host's buffer is untouched


@pytest.mark.parametrize("held", ["kept", "view of kept", "read-only"])
def test_pixels_someone_else_holds_are_copied_not_straightened_in_place(monkeypatch, held):
    # The capture straightens in place only an array that `image_to_np` made
    # for it alone; an array the add-on also keeps (or one it may not write)
    # stays as it was.
    import quillmere2.core.utils as utils
    pixels = premultiplied(4, 5)
    viewer = bpy.testing.viewer_image(pixels)
    kept = pixels.copy()
    if held == "kept":
        answer = kept
    elif held == "view of kept":
        answer = kept.reshape(-1).reshape(kept.shape)
    else:
        answer = pixels.copy()
        answer.flags.writeable = False
    monkeypatch.setattr(utils, "image_to_np", lambda image: answer)
    captured = og.capture_pixels(viewer)
    np.testing.assert_allclose(captured, straight(pixels), rtol=1e-6)
    np.testing.assert_array_equal(kept, pixels)
    np.testing.assert_array_equal(answer, pixels)
    assert not np.shares_memory(captured, answer)


@pytest.mark.parametrize("alpha_mode, straightened", [("STRAIGHT", False), ("CHANNEL_PACKED", False),
                                                      ("PREMUL", True)])
def test_other_images_are_straightened_only_when_declared_premultiplied(alpha_mode, straightened):
    pixels = premultiplied(4, 5)
    image = bpy.testing.add_image("Plain", 5, 4, pixels=pixels)
    image.alpha_mode = alpha_mode
    expected = straight(pixels) if straightened else pixels
    np.testing.assert_allclose(og.capture_pixels(image), expected, rtol=1e-6)


def test_a_premultiplied_viewer_gives_the_same_pixels_loaded_unloaded_and_through_a_file():
    pixels = premultiplied(6, 5)
    captures = []
    for alpha_mode in ("STRAIGHT", "PREMUL"):
        viewer = bpy.testing.viewer_image(pixels)
        viewer.__dict__["_s_alpha_mode"] = alpha_mode          # without the reload a change makes
        viewer.use_half_precision = False
        captures.append(og.capture_pixels(viewer))              # own buffer
        bpy.testing.viewer_image(pixels, loaded=False, size=(0, 0))
        captures.append(og.capture_pixels(viewer))              # the placeholder texture: the file
        with gpu_lockout.cpu_only():
            captures.append(og.capture_pixels(viewer))          # refused the GPU: the file
    for captured in captures:
        np.testing.assert_allclose(captured, straight(pixels), rtol=1e-6, atol=0)


# -- the OpenEXR route ----------------------------------------------------------------------------


def test_a_render_result_equals_the_straight_decode_of_its_combined_pass(private_tempdir):
    combined = premultiplied(7, 9, 5)
    composite = premultiplied(7, 9, 6)
    image = bpy.testing.store_render(0, combined)
    np.testing.assert_allclose(og.capture_pixels(image), straight(combined), rtol=1e-6, atol=0)
    bpy.testing.store_render(0, combined, composite=composite)      # the compositor's output wins
    np.testing.assert_allclose(og.capture_pixels(image), straight(composite), rtol=1e-6, atol=0)
    assert os.listdir(private_tempdir) == [] and image_names() == ["Render Result"]


def test_the_file_route_uses_a_fresh_quillmere_result_directory(monkeypatch, private_tempdir):
    made = []
    real = tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):
        made.append(real(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    loads = []
    real_load = bpy.data.images.load
    monkeypatch.setattr(bpy.data.images, "load",
                        lambda path, check_existing=False: loads.append((path, check_existing))
                        or real_load(path, check_existing=check_existing))
    image = bpy.testing.store_render(0, premultiplied(4, 4))
    og.capture_pixels(image)
    og.capture_pixels(image)
    assert len(made) == 2 and made[0] != made[1]
    assert all(os.path.basename(d).startswith("quillmere-result-") for d in made)
    assert loads == [(os.path.join(made[0], "result.exr"), False), (os.path.join(made[1], "result.exr"), False)]
    assert os.listdir(private_tempdir) == []


@pytest.mark.parametrize("host_refuses, message", [(True, "does not have any image data"), (False, EMPTY)])
def test_an_empty_slot_is_refused_and_leaves_nothing(private_tempdir, host_refuses, message):
    bpy.testing.refuse_empty_slot_saves(host_refuses)
    image = bpy.testing.render_result()
    with pytest.raises(RuntimeError, match=message):
        og.capture_pixels(image)
    assert os.listdir(private_tempdir) == [] and image_names() == ["Render Result"]


def test_a_failed_save_removes_the_directory_and_keeps_its_error(monkeypatch, private_tempdir):
    def failing(image, path, scene=None):
        open(path, "w").close()
        raise RuntimeError("the host could not write")

    monkeypatch.setattr(scene_grab, "save_result", failing)
    with pytest.raises(RuntimeError, match="^the host could not write$"):
        og.capture_pixels(bpy.testing.store_render(0, premultiplied(4, 4)))
    assert os.listdir(private_tempdir) == []


def test_a_loaded_file_without_pixels_is_refused(monkeypatch, private_tempdir):
    monkeypatch.setattr(scene_grab, "save_result", lambda image, path, scene=None: open(path, "w").close())
    with pytest.raises(RuntimeError, match="^The selected result has no pixel data$"):
        og.capture_pixels(bpy.testing.store_render(0, premultiplied(4, 4)))
    assert os.listdir(private_tempdir) == [] and image_names() == ["Render Result"]


def test_clean_up_removes_the_image_first_and_reports_failures_without_raising(monkeypatch, capsys,
                                                                              private_tempdir):
    import shutil
    order = []
    real_remove = bpy.data.images.remove

    def remove(image):
        order.append(("image", image.name))
        real_remove(image)
        raise ReferenceError("already gone")

    def rmtree(path):
        order.append(("directory", os.path.basename(path)))
        raise PermissionError("in use")

    monkeypatch.setattr(bpy.data.images, "remove", remove)
    monkeypatch.setattr(shutil, "rmtree", rmtree)
    pixels = premultiplied(4, 4)
    captured = og.capture_pixels(bpy.testing.store_render(0, pixels))
    np.testing.assert_allclose(captured, straight(pixels), rtol=1e-6)      # the capture stands
    assert [kind for kind, _ in order] == ["image", "directory"]
    assert order[0][1] == "result.exr" and order[1][1].startswith("quillmere-result-")
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["QuillMere: could not remove the temporary result image: already gone",
                     "QuillMere: could not remove the temporary directory: in use"]


@pytest.fixture
def stereo(scene):
    left, right = premultiplied(4, 6, 1), premultiplied(4, 6, 2)
    image = bpy.testing.store_render(0, {"left": left, "right": right}, views=("left", "right"))
    scene.render.use_multiview = True
    return image, left, right


@pytest.mark.parametrize("views_format", ["INDIVIDUAL", "STEREO_3D"])
def test_a_stereo_render_is_captured_from_its_first_view_file(scene, stereo, private_tempdir, views_format):
    # Saved view by view: the host writes the view files, then raises; it
    # loads a view file without pixels, so the file is read as a file.
    image, left, _ = stereo
    settings = scene.render.image_settings
    settings.views_format = views_format                    # the user's output setting
    np.testing.assert_allclose(og.capture_pixels(image), straight(left), rtol=1e-6, atol=0)
    assert settings.views_format == views_format and settings.file_format == "PNG"
    scene.render.views["left"].use = False                  # enabled views are looked at first
    np.testing.assert_allclose(og.capture_pixels(image), straight(stereo[2]), rtol=1e-6, atol=0)
    assert os.listdir(private_tempdir) == []


def test_view_files_the_scene_cannot_name_leave_the_hosts_refusal(scene, private_tempdir):
    bpy.testing.store_render(0, {"a": premultiplied(4, 4), "b": premultiplied(4, 4)}, views=("a", "b"))
    scene.render.use_multiview = True
    with pytest.raises(RuntimeError, match="^Error: Image 'Render Result' could not be saved to '.*result.exr'$"):
        og.capture_pixels(bpy.testing.render_result())
    assert os.listdir(private_tempdir) == [] and image_names() == ["Render Result"]


# -- the GPU readback ------------------------------------------------------------------------------


@pytest.fixture
def unloaded(monkeypatch):
    """A Viewer without a loaded buffer whose GPU texture holds its output.
    The host gives none (a Viewer's texture is its 1 x 1 placeholder), so its
    texture is that of a plain image holding the pixels: the checks are of
    the readback pass and its routing, not the host."""
    real = gpu.texture.from_image
    holders = {}
    monkeypatch.setattr(gpu.texture, "from_image", lambda image: real(holders.get(image.name, image)))

    def make(pixels, **kwargs):
        image = bpy.testing.viewer_image(pixels, loaded=False, size=(0, 0), **kwargs)
        holder = bpy.testing.add_image("Texture of " + image.name, pixels.shape[1], pixels.shape[0], pixels=pixels)
        holder.use_half_precision = False    # exact texels
        holders[image.name] = holder
        return image
    return make


@pytest.mark.parametrize("result", ["render result", "loaded Viewer", "unloaded Viewer"])
def test_results_give_the_placeholder_texture_and_are_captured_through_a_file(result, monkeypatch,
                                                                              private_tempdir):
    # The host uploads neither the render result's nor the Viewer's buffer:
    # their texture is its 1 x 1 placeholder, which the readback refuses.
    pixels = premultiplied(5, 6)
    if result == "render result":
        image = bpy.testing.store_render(0, pixels)
    else:
        image = bpy.testing.viewer_image(pixels, loaded=result == "loaded Viewer")
    texture = gpu.texture.from_image(image)
    assert (texture.width, texture.height) == (1, 1)
    with pytest.raises(RuntimeError, match="^Blender returned an empty GPU result texture$"):
        og._gpu_pixels(image)
    files = []
    real = og._exr_pixels
    monkeypatch.setattr(og, "_exr_pixels", lambda image, scene=None: files.append(1) or real(image, scene))
    np.testing.assert_allclose(og.capture_pixels(image), straight(pixels), rtol=1e-6, atol=0)
    assert files == ([] if result == "loaded Viewer" else [1])      # a loaded Viewer gives its own buffer
    assert os.listdir(private_tempdir) == []


@pytest.mark.parametrize("type_, alpha_mode, straightened", [
    ("COMPOSITING", "STRAIGHT", True), ("COMPOSITING", "NONE", True),
    ("IMAGE", "PREMUL", True), ("IMAGE", "STRAIGHT", False), ("IMAGE", "CHANNEL_PACKED", False),
])
def test_the_readback_straightens_exactly_the_premultiplied_images(unloaded, type_, alpha_mode, straightened):
    pixels = premultiplied(5, 6)
    pixels[1, 1] = (0.25, 0.25, 0.25, 0.5)
    pixels[1, 2] = (-2.0, 7.5, 0.125, 1.0)                  # no clamping on a float target
    if type_ == "COMPOSITING":
        image = unloaded(pixels)
    else:
        image = bpy.testing.add_image("Img", 6, 5, type=type_, pixels=pixels)
        image.use_half_precision = False     # exact texels: the check is of the pass
    image.__dict__["_s_alpha_mode"] = alpha_mode
    read = og._gpu_pixels(image)
    assert read.dtype == np.float32 and read.shape == (5, 6, 4)
    expected = straight(pixels) if straightened else pixels
    np.testing.assert_allclose(read, expected, rtol=1e-6, atol=0)   # row 0 is the texture's first row
    if straightened:
        np.testing.assert_array_equal(read[1, 1], (0.5, 0.5, 0.5, 0.5))


@pytest.mark.parametrize("size, refused", [((3, 1000), True), ((1000, 3), True), ((4, 4), False)])
def test_textures_under_four_pixels_a_side_are_empty(unloaded, size, refused):
    image = unloaded(premultiplied(size[1], size[0]))
    if refused:
        with pytest.raises(RuntimeError, match="^Blender returned an empty GPU result texture$"):
            og._gpu_pixels(image)
    else:
        assert og._gpu_pixels(image).shape == (4, 4, 4)


@pytest.mark.parametrize("refusal", ["render job", "cpu only", "thread"])
def test_the_readback_is_refused_when_the_gpu_may_not_be_used(unloaded, monkeypatch, refusal):
    image = unloaded(premultiplied(4, 4))
    monkeypatch.setattr(gpu.texture, "from_image", lambda image: pytest.fail("texture touched"))
    message = "^GPU result capture is unavailable during rendering$"
    if refusal == "render job":
        bpy.testing.set_job_running("RENDER")
        with pytest.raises(RuntimeError, match=message):
            og._gpu_pixels(image)
    elif refusal == "cpu only":
        with gpu_lockout.cpu_only(), pytest.raises(RuntimeError, match=message):
            og._gpu_pixels(image)
    else:
        errors = []

        def run():
            try:
                og._gpu_pixels(image)
            except RuntimeError as error:
                errors.append(str(error))

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        assert errors == ["GPU result capture is unavailable during rendering"]


def test_a_refused_readback_falls_back_to_the_file(unloaded, monkeypatch, private_tempdir):
    pixels = premultiplied(5, 4)
    image = unloaded(pixels)
    calls = []
    real = og._exr_pixels
    monkeypatch.setattr(og, "_exr_pixels", lambda image, scene=None: calls.append(1) or real(image, scene))
    bpy.testing.set_job_running("RENDER")
    np.testing.assert_allclose(og.capture_pixels(image), straight(pixels), rtol=1e-6)
    assert calls == [1] and os.listdir(private_tempdir) == []


@pytest.mark.parametrize("error, falls_back", [(RuntimeError("x"), True), (ValueError("x"), True),
                                               (TypeError("x"), False), (KeyError("x"), False)])
def test_only_runtime_and_value_errors_of_the_readback_fall_back(unloaded, monkeypatch, error, falls_back):
    image = unloaded(premultiplied(4, 4))

    def failing(image):
        raise error

    monkeypatch.setattr(og, "_gpu_pixels", failing)
    if falls_back:
        assert og.capture_pixels(image).shape == (4, 4, 4)
    else:
        with pytest.raises(type(error)):
            og.capture_pixels(image)


def test_a_texture_over_the_budget_is_refused_before_any_buffer_and_not_saved_instead(
        unloaded, monkeypatch):
    image = unloaded(premultiplied(8, 8))
    monkeypatch.setattr(worker, "BUDGET", 8 * 8 * 64 - 1)
    monkeypatch.setattr(offscreen, "acquire_offscreen", lambda w, h: pytest.fail("buffer acquired"))
    monkeypatch.setattr(og, "_exr_pixels", lambda image, scene=None: pytest.fail("saved instead"))
    with pytest.raises(RuntimeError, match=TOO_LARGE):
        og._gpu_pixels(image)
    with pytest.raises(RuntimeError, match=TOO_LARGE):
        og.capture_pixels(image)


@pytest.fixture
def drawing_state():
    """A drawing state that no capture pass may leave changed."""
    state = gpu.state
    state.blend_set("ALPHA")
    state.depth_test_set("LESS")
    state.viewport_set(3, 2, 17, 9)
    state.scissor_set(1, 1, 2, 2)
    state.scissor_test_set(True)

    def current():
        return (state.blend_get(), state.depth_test_get(), tuple(state.viewport_get()),
                tuple(state.scissor_get()))

    before = current()
    yield current, before


def test_the_pass_draws_whatever_the_drawing_state_and_restores_it(unloaded, drawing_state):
    current, before = drawing_state
    pixels = premultiplied(6, 7)
    image = unloaded(pixels)
    # The pooled buffer the pass gets was left by its last user with old
    # colour and a near depth: under the caller's depth test the quad would
    # not replace any of it.
    stale = offscreen.acquire_offscreen(7, 6)
    with stale.bind():
        gpu.state.active_framebuffer_get().clear(color=(9.0, 9.0, 9.0, 9.0), depth=0.0)
    offscreen.release_offscreen(stale, 7, 6)
    np.testing.assert_allclose(og._gpu_pixels(image), straight(pixels), rtol=1e-6, atol=0)
    assert current() == before


def test_a_failed_draw_restores_the_state_and_returns_the_buffer(unloaded, drawing_state, monkeypatch):
    current, before = drawing_state
    image = unloaded(premultiplied(4, 4))
    og._gpu_pixels(image)                                   # program built
    released = []
    real_release = offscreen.release_offscreen
    monkeypatch.setattr(offscreen, "release_offscreen",
                        lambda off, w, h: released.append((w, h)) or real_release(off, w, h))

    class Broken:
        def draw(self, shader):
            raise RuntimeError("draw failed")

    monkeypatch.setattr(og, "_batch", Broken())
    with pytest.raises(RuntimeError, match="draw failed"):
        og._gpu_pixels(image)
    assert released == [(4, 4)] and current() == before


def test_the_program_is_built_once_and_a_failed_batch_is_built_again(unloaded, monkeypatch):
    image = unloaded(premultiplied(4, 4))
    monkeypatch.setattr(og, "_shader", None)
    monkeypatch.setattr(og, "_batch", None)
    builds = []
    real = gpu.shader.create_from_info
    monkeypatch.setattr(gpu.shader, "create_from_info", lambda info: builds.append(1) or real(info))
    gpu.testing.fail_batches(1)
    with pytest.raises(RuntimeError):
        og._gpu_pixels(image)
    assert og._shader is not None and og._batch is None and builds == [1]
    og._gpu_pixels(image)
    shader, batch = og._shader, og._batch
    og._gpu_pixels(image)
    assert builds == [1] and og._shader is shader and og._batch is batch


def test_a_failed_shader_build_is_tried_again(unloaded, monkeypatch):
    image = unloaded(premultiplied(4, 4))
    monkeypatch.setattr(og, "_shader", None)
    monkeypatch.setattr(og, "_batch", None)
    gpu.testing.fail_shader_builds(1)
    with pytest.raises(Exception):
        og._gpu_pixels(image)
    assert og._shader is None
    assert og._gpu_pixels(image).shape == (4, 4, 4)


# -- render-slot choices ---------------------------------------------------------------------------------


def document(name="Render Result", slot=0, source=None):
    return types.SimpleNamespace(render_source=source, render_source_name=name, render_slot=slot)


def test_slot_items_name_the_slots_of_the_source_result():
    image = bpy.testing.render_result(slots=3)
    for slot in image.render_slots:
        slot.name = ""
    image.render_slots[1].name = "Beauty"
    items = og.slot_items(document(), None)
    assert items == [("0", "Slot 1", "", "NONE", 0), ("1", "Beauty", "", "NONE", 1), ("2", "Slot 3", "", "NONE", 2)]
    assert og.slot_items(document(), bpy.context) is items      # the same list while nothing changed
    image.render_slots[1].name = "Renamed"
    renamed = og.slot_items(document(), None)
    assert renamed is not items and renamed[1][1] == "Renamed"
    assert og._slot_cache[("Render Result", ("", "Beauty", ""))] is items   # the old list is kept


@pytest.mark.parametrize("name", ["Viewer Node", "Gone"])
def test_a_viewer_or_missing_source_offers_the_current_result(name):
    bpy.testing.viewer_image(premultiplied(4, 4))
    assert og.slot_items(document(name), None) == [("0", "Current Result", "", "NONE", 0)]


def test_a_result_without_slots_offers_nothing():
    bpy.testing.render_result(slots=0)
    assert og.slot_items(document(), None) == []
    assert og.slot_get(document(slot=5)) == 0


@pytest.mark.parametrize("stored, slots, expected", [
    (7, 3, 2), (1, 3, 1), (0, 3, 0), (-4, 3, 0), (5, 1, 0), (-1, 1, 0),
])
def test_slot_get_keeps_the_stored_choice_within_the_items(stored, slots, expected):
    bpy.testing.render_result(slots=slots)
    dc = document(slot=stored)
    assert og.slot_get(dc) == expected and dc.render_slot == stored


def test_slot_set_stores_the_number_unchecked():
    dc = document()
    og.slot_set(dc, 2)
    og.slot_set(dc, value=9)
    assert dc.render_slot == 9
