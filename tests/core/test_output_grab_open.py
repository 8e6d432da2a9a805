"""quillmere2.core.output_grab, opening a result: `snapshot`,
`binding_for_result` and `open_result` (two copies of one capture, a new
document with one layer bound back to the render result or the current
Viewer, automatic compositing held off during the build and one composite
at the end, and everything the opening made taken back when it fails)."""
import json
import sys
import types

import numpy as np
import pytest

import bpy
from compositor_trees import scene_compositor_tree
from quillmere2.core import display_transform, feed_semantics, history, layers, utils
from quillmere2.core import output_grab as og
from quillmere2.core import pass_binding as pb

DOT = "\u00b7"


def premultiplied(h, w, seed=1):
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(0.0, 2.0, (h, w, 4)).astype(np.float32)
    pixels[..., 3] = rng.uniform(0.2, 1.0, (h, w))
    pixels[..., :3] *= pixels[..., 3:]
    return pixels


def straight(pixels):
    out = pixels.copy()
    np.divide(pixels[..., :3], pixels[..., 3:], out=out[..., :3], where=pixels[..., 3:] > 1e-8)
    return out


pytestmark = pytest.mark.usefixtures("private_tempdir")


@pytest.fixture
def runner(monkeypatch):
    """A recording compositor driver in place of `compositor.run`: each call
    notes its arguments and what automatic compositing was then."""
    module = types.ModuleType("quillmere2.compositor.run")
    module.calls = []

    def gpu_composite(context=None, **keywords):
        module.calls.append((context, keywords, bpy.context.scene.quillmere.auto_composite))

    module.gpu_composite = gpu_composite
    monkeypatch.setitem(sys.modules, "quillmere2.compositor.run", module)
    return module


@pytest.fixture
def props():
    return bpy.context.scene.quillmere


@pytest.fixture
def during_build(monkeypatch, props):
    """What automatic compositing was while the display view was prepared."""
    seen = []
    prepare = display_transform.prepare_scene

    def watching(editable, scene, binding):
        seen.append(props.auto_composite)
        return prepare(editable, scene, binding)

    monkeypatch.setattr(display_transform, "prepare_scene", watching)
    return seen


def render_result(slot=0, names=None, pixels=None, slots=4):
    image = bpy.testing.render_result(slots=slots)
    for index, name in enumerate(names or ()):
        image.render_slots[index].name = name
    image.render_slots.active_index = slot
    bpy.testing.store_render(slot, premultiplied(6, 8) if pixels is None else pixels)
    return image


def viewer(data=False, pixels=None):
    """The scene's compositor with one Viewer, the current one as the only
    Viewer (fed with a vector when `data`), and the Viewer image holding
    `pixels`."""
    image = bpy.testing.viewer_image(premultiplied(5, 7, seed=2) if pixels is None else pixels)
    scene = bpy.context.scene
    tree = scene_compositor_tree(scene)
    node = tree.nodes.new("CompositorNodeViewer")
    if data:
        source = tree.nodes.new("CompositorNodeRLayers")
        tree.links.new(source.outputs["Normal"], node.inputs[0])
    return image, tree, node


def names():
    return sorted(image.name for image in bpy.data.images)


# -- snapshot ---------------------------------------------------------------------------


def test_snapshot_holds_the_array_and_is_recorded():
    pixels = np.random.default_rng(3).uniform(-1.0, 4.0, (64, 128, 4)).astype(np.float32)
    image = og.snapshot("Shot", pixels)
    assert image.name == "Shot" and tuple(image.size) == (128, 64)
    assert image.use_view_as_render is False
    np.testing.assert_array_equal(utils.image_to_np(image), pixels)
    record = history.records[-1]
    assert record.image == image and record.has_pixels
    np.testing.assert_array_equal(record.pixels, pixels)


@pytest.mark.parametrize("failing", ["np_to_image", "record_image"])
def test_a_failed_snapshot_leaves_no_image(monkeypatch, failing):
    def refuse(*args, **kwargs):
        raise RuntimeError("refused")

    monkeypatch.setattr(utils if failing == "np_to_image" else history, failing, refuse)
    before, records = names(), len(history.records)
    with pytest.raises(RuntimeError, match="^refused$"):
        og.snapshot("Shot", np.zeros((4, 4, 4), np.float32))
    assert names() == before and len(history.records) == records


def test_snapshot_writes_with_the_gpu_copy_kept(monkeypatch):
    seen = []
    write = utils.np_to_image
    monkeypatch.setattr(utils, "np_to_image", lambda *a, **k: (seen.append(k), write(*a, **k)))
    og.snapshot("Shot", np.zeros((4, 4, 4), np.float32))
    assert seen == [{"keep_gpu": True}]


# -- opening a render result ----------------------------------------------------------------


def test_open_an_unnamed_render_slot(runner, props, during_build):
    image = render_result(slot=2)
    pixels = straight(premultiplied(6, 8))
    dc = og.open_result(bpy.context, image)

    title = "Render Result Slot 3"
    assert names() == sorted(["Render Result", title + " Original", title + " Source",
                              "%s %s QM Composite" % (title, DOT)])
    assert dc == props.documents[-1] and props.active_doc == len(props.documents) - 1
    assert (dc.name, dc.width, dc.height) == (title, 8, 6)
    assert (dc.render_scene_name, dc.render_source, dc.render_source_name, dc.render_slot) == \
        ("Scene", image, "Render Result", 2)
    assert dc.render_original == bpy.data.images[title + " Original"]
    assert dc.composite.use_view_as_render is False
    assert dc.active_index == 0 and len(dc.layers) == 1
    layer = dc.layers[0]
    assert (layer.layer_type, layer.name, layer.auto_name, layer.select) == ("PIXEL", title, False, True)
    assert layer.image == bpy.data.images[title + " Source"] and dc.render_source_uid == layer.uid != ""
    for copy in (layer.image, dc.render_original):
        np.testing.assert_allclose(utils.image_to_np(copy), pixels, rtol=1e-6)
        assert copy.use_view_as_render is False
    assert json.loads(layer.source_binding) == {"kind": "RESULT", "slot": 2, "version": 2, "scene": "Scene"}
    assert (layer.source_scene, layer.source_tree, layer.source_snapshot) == (bpy.context.scene, None, None)
    assert dc.hdr_working is True and dc.is_property_set("hdr_working")
    # Held off while building, back on for the one synchronous composite.
    assert during_build == [False] and props.auto_composite is True
    assert runner.calls == [(bpy.context, {"document": dc, "force_sync": True}, True)]
    assert bpy.testing.image_editor().spaces.active.image == dc.composite


def test_a_named_slot_names_the_copies(runner):
    image = render_result(slot=1, names=("", "Beauty"))
    dc = og.open_result(context=bpy.context, image=image)
    assert dc.name == "Render Result Beauty" and dc.layers[0].name == "Render Result Beauty"
    assert "Render Result Beauty Original" in names() and "Render Result Beauty Source" in names()


def test_a_second_opening_gets_a_unique_label_but_the_layer_keeps_the_name(runner):
    image = render_result(slot=0)
    first = og.open_result(bpy.context, image)
    second = og.open_result(bpy.context, image)
    assert first.name == "Render Result Slot 1" and second.name == "Render Result Slot 1 2"
    assert second.layers[0].name == "Render Result Slot 1"
    assert second.render_original != first.render_original


def test_automatic_compositing_off_stays_off_and_still_composites_once(runner, props, during_build):
    props.auto_composite = False
    dc = og.open_result(bpy.context, render_result())
    assert during_build == [False] and props.auto_composite is False
    assert runner.calls == [(bpy.context, {"document": dc, "force_sync": True}, False)]


def test_hdr_working_that_was_set_is_kept(runner, monkeypatch):
    made = []
    new_document = __import__("quillmere2.core.document", fromlist=["x"]).new_document

    def presetting(*args):
        dc = new_document(*args)
        dc.hdr_working = False
        made.append(dc)
        return dc

    monkeypatch.setattr("quillmere2.core.document.new_document", presetting)
    dc = og.open_result(bpy.context, render_result())
    assert dc == made[0] and dc.hdr_working is False


def test_binding_for_result_is_what_the_layer_stores(runner):
    image = render_result(slot=3)
    binding, refs = og.binding_for_result(image, bpy.context.scene)
    assert binding == {"kind": "RESULT", "slot": 3, "version": 2, "scene": "Scene"}
    assert refs == (bpy.context.scene, None, None, None)
    dc = og.open_result(bpy.context, image)
    assert json.loads(dc.layers[0].source_binding) == binding


# -- opening the Viewer ---------------------------------------------------------------------


def test_open_the_current_viewer(runner):
    image, tree, node = viewer()
    dc = og.open_result(bpy.context, image)
    layer = dc.layers[0]
    assert dc.name == "Viewer Node Viewer" and dc.render_slot == 0
    assert (dc.width, dc.height) == (7, 5)
    binding = json.loads(layer.source_binding)
    assert binding["kind"] == "VIEWER" and binding["viewer"] == node.name and binding["data"] is False
    assert binding["node_uid"] == node["_qm_source_uid"]
    assert (layer.source_scene, layer.source_tree) == (bpy.context.scene, tree)
    assert dc.hdr_working is True
    assert og.binding_for_result(image, bpy.context.scene) == (binding, (bpy.context.scene, tree, node, None))
    np.testing.assert_allclose(utils.image_to_np(layer.image), straight(premultiplied(5, 7, seed=2)), rtol=1e-6)


def test_a_viewer_of_data_keeps_hdr_and_configures_both_copies_as_data(runner):
    image, _, _ = viewer(data=True)
    dc = og.open_result(bpy.context, image)
    assert not dc.is_property_set("hdr_working")
    for copy in (dc.layers[0].image, dc.render_original):
        assert copy.colorspace_settings.name == "Non-Color" and copy.alpha_mode == "STRAIGHT"
    assert dc.layers[0].opaque_feed is True


def test_a_viewer_without_a_current_viewer_is_refused_before_anything_is_made(runner, props):
    image, tree, node = viewer()
    tree.nodes.new("CompositorNodeViewer")              # two Viewers, and none is marked current
    before = names()
    with pytest.raises(RuntimeError, match="^Select an available named Viewer in the source scene$"):
        og.open_result(bpy.context, image)
    assert names() == before and len(props.documents) == 0 and runner.calls == []


@pytest.mark.parametrize("profile", ["4.3", "3.4"])
def test_a_viewer_in_a_tree_embedded_in_the_scene_is_refused_before_anything_is_made(runner, props, profile):
    """Older hosts keep the compositor tree inside the scene, and a layer's
    ID property cannot hold it: the opening says so and makes nothing (no
    copies, no document, no identity on the node)."""
    bpy.testing.set_profile(profile)
    image, tree, node = viewer()
    assert tree.is_embedded_data
    before = names()
    with pytest.raises(RuntimeError, match="^This Blender keeps the compositor tree inside the scene"):
        og.open_result(bpy.context, image)
    assert names() == before and len(props.documents) == 0 and runner.calls == []
    assert "_qm_source_uid" not in node.keys() and len(history.records) == 0


def test_a_viewer_target_of_another_length_is_an_error(runner, monkeypatch):
    image, tree, node = viewer()
    monkeypatch.setattr(pb, "viewer_target", lambda scene, choice: (tree, node, None))
    with pytest.raises(ValueError, match="too many values to unpack"):
        og.open_result(bpy.context, image)


# -- failures ---------------------------------------------------------------------------------


def test_a_failed_capture_makes_nothing_and_keeps_auto_composite(runner, props):
    image = bpy.testing.render_result()          # nothing rendered
    props.auto_composite = True
    before = names()
    with pytest.raises(RuntimeError, match="does not have any image data"):
        og.open_result(bpy.context, image)
    assert names() == before and len(props.documents) == 0 and props.auto_composite is True
    assert runner.calls == [] and history.records == []


def fail_at(monkeypatch, where):
    """Makes one step after the document was made raise RuntimeError."""
    def refuse(*args, **kwargs):
        raise RuntimeError("refused at " + where)

    if where == "fresh_uid":
        monkeypatch.setattr(layers, "fresh_uid", refuse)
    elif where == "assign":
        monkeypatch.setattr(display_transform, "assign", refuse)
    elif where == "configure_image":
        monkeypatch.setattr(feed_semantics, "configure_image", refuse)
    elif where == "store_binding":
        monkeypatch.setattr(pb, "store_binding", refuse)


@pytest.mark.parametrize("automatic", [True, False])
@pytest.mark.parametrize("where, prepared", [("fresh_uid", False), ("store_binding", False),
                                             ("assign", True), ("configure_image", True)])
def test_a_failed_build_takes_back_everything_it_made(runner, props, monkeypatch, where, prepared, automatic):
    kept = props.documents.add()
    kept.uid = "k" * 32
    props.active_doc = 0
    props.auto_composite = automatic
    if prepared:
        bpy.context.scene.view_settings.view_transform = "Filmic"
    image = render_result()
    fail_at(monkeypatch, where)
    before = names()
    with pytest.raises(RuntimeError, match="^refused at %s$" % where):
        og.open_result(bpy.context, image)
    assert names() == before                           # copies, display image and composite freed
    assert [d.uid for d in props.documents] == ["k" * 32] and props.active_doc == 0
    assert props.auto_composite is automatic
    assert history.records == []                       # no record of a freed image stays
    assert runner.calls == []
    assert [c[0] for c in display_transform.calls][:1] == ["prepare_scene"]


def test_an_interrupt_only_restores_auto_composite(runner, props, monkeypatch):
    def interrupt(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(layers, "fresh_uid", interrupt)
    with pytest.raises(KeyboardInterrupt):
        og.open_result(bpy.context, render_result())
    assert props.auto_composite is True
    assert len(props.documents) == 1 and "Render Result Slot 1 Source" in names()


def test_a_failing_clean_up_replaces_the_first_error(runner, props, monkeypatch):
    fail_at(monkeypatch, "fresh_uid")

    def no_free(image):
        raise ValueError("cannot free")

    monkeypatch.setattr(utils, "free_image", no_free)
    props.auto_composite = True
    with pytest.raises(ValueError, match="^cannot free$"):
        og.open_result(bpy.context, render_result())
    assert props.auto_composite is True


@pytest.mark.parametrize("where", ["show_composite", "gpu_composite"])
def test_errors_after_the_build_keep_the_document(runner, props, monkeypatch, where):
    def refuse(*args, **kwargs):
        raise RuntimeError("no editor")

    if where == "show_composite":
        monkeypatch.setattr("quillmere2.core.document.show_composite", refuse)
    else:
        runner.gpu_composite = refuse
    with pytest.raises(RuntimeError, match="^no editor$"):
        og.open_result(bpy.context, render_result())
    assert len(props.documents) == 1 and props.auto_composite is True


def test_the_compositor_driver_composites_the_new_document():
    dc = og.open_result(bpy.context, render_result(pixels=premultiplied(6, 8, seed=7)))
    shown = og.capture_pixels(dc.composite)
    np.testing.assert_allclose(shown, utils.image_to_np(dc.layers[0].image), atol=2e-6)


def test_prepared_view_is_assigned_with_its_members(runner, monkeypatch):
    bpy.context.scene.view_settings.view_transform = "Filmic"
    dc = og.open_result(bpy.context, render_result())
    calls = display_transform.calls
    assert [c[0] for c in calls] == ["prepare_scene", "assign"]
    editable = dc.layers[0].image
    assert calls[0][1][0] == editable and calls[1][1][0] == dc.layers[0]
    assert calls[1][1][2][1].name == editable.name + " Display"
    assert editable["display_view_transform"] == "Filmic"


def test_the_compositor_driver_is_needed_before_anything_runs(props, monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmere2.compositor.run", None)
    image = render_result()
    before = names()
    with pytest.raises(ImportError):
        og.open_result(bpy.context, image)
    assert names() == before and len(props.documents) == 0
