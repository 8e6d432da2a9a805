"""Document labels, owned image names and their marks, the re-keying of the
image-name tables, the deferred label sync and the label-change handler."""
import sys
import types

import bpy
import pytest

from compositor_trees import material_tree, scene_compositor_tree
from quillmere2.core import doc_labels as dl
from quillmere2.core import gpu_lockout, utils
from quillmere2.gpu import textures
from quillmere2.props.model import QuillmereSettings

DOT = "\u00b7"
PREFIX, SUFFIX, INTERNAL = dl.COMPOSITE_PREFIX, dl.COMPOSITE_SUFFIX, dl.INTERNAL_PREFIX


@pytest.fixture(autouse=True)
def idle():
    dl.stop()
    gpu_lockout.set_rendering(False)
    yield
    dl.stop()
    gpu_lockout.set_rendering(False)
    for table in (utils._stroke_cache, textures._layer_override, textures._solid_colors,
                  textures._tex_cache):
        table.clear()


@pytest.fixture
def group():
    return bpy.context.scene.quillmere


def add_doc(group, label, uid="", composite=True):
    """A document as stored; the label is written before the uid, so the
    label handler leaves it alone."""
    dc = group.documents.add()
    dc.name = label
    if composite:
        dc.composite = utils.new_image("old composite", 2, 2)
    dc.uid = uid
    return dc


def owned(name, **marks):
    image = utils.new_image(name, 2, 2)
    image["_qm_owned_buffer"] = True
    for key, value in marks.items():
        image["_qm_" + key] = value
    return image


def add_layer(dc, name, image=None, mask=None):
    layer = dc.layers.add()
    layer.name, layer.image, layer.mask = name, image, mask
    return layer


def test_constants():
    assert PREFIX == "QuillMere \u00b7 "
    assert SUFFIX == " \u00b7 QM Composite"
    assert INTERNAL == "QM Internal \u00b7 "
    assert [n for n in vars(dl) if not n.startswith("__")] == [
        "bpy", "COMPOSITE_PREFIX", "COMPOSITE_SUFFIX", "INTERNAL_PREFIX", "_pending",
        "_renaming_document", "friendly_name", "composite_name", "unique_document_name",
        "owned_buffer", "rename_buffer", "sync_document", "_sync_pending", "request_sync", "stop",
        "document_name_changed"]


# -- labels -----------------------------------------------------------------------


@pytest.mark.parametrize("value, label", [
    (PREFIX + "Poster" + SUFFIX, "Poster"),
    ("Poster" + SUFFIX + SUFFIX, "Poster" + SUFFIX),
    (PREFIX + PREFIX + "Poster", PREFIX + "Poster"),
    (" " + PREFIX + "Poster", " " + PREFIX + "Poster"),
    ("Poster" + SUFFIX + " ", "Poster" + SUFFIX + " "),
    (PREFIX, ""),
    (SUFFIX, ""),
    ("poster", "poster"),
    ("", ""),
])
def test_friendly_name(value, label):
    assert dl.friendly_name(value) == label
    assert dl.composite_name(value) == label + SUFFIX


@pytest.mark.parametrize("others, label, expected", [
    ([], "   ", "Document"),
    (["Document"], "   ", "Document 2"),
    (["Poster", "Poster 3"], "Poster", "Poster 2"),
    (["Poster", "Poster 2"], "Poster", "Poster 3"),
    (["Poster", "Poster 2", "Poster 4"], "Poster", "Poster 3"),
    ([], " Poster" + SUFFIX, "Poster"),
    ([], " " + PREFIX + "Poster" + SUFFIX + " ", "Poster"),
    (["poster"], "Poster", "Poster"),                  # case matters
    ([PREFIX + "Poster"], "Poster", "Poster"),         # others' names are taken as stored
    (["Poster"], PREFIX + SUFFIX, "Document"),
])
def test_unique_document_name(group, others, label, expected):
    for name in others:
        add_doc(group, name, composite=False)
    assert dl.unique_document_name(bpy.context.scene, label) == expected


def test_unique_name_leaves_out_the_excluded_uid(group):
    add_doc(group, "Poster", uid="u" * 32, composite=False)
    scene = bpy.context.scene
    assert dl.unique_document_name(scene, "Poster", "u" * 32) == "Poster"
    assert dl.unique_document_name(scene, "Poster", "v" * 32) == "Poster 2"
    assert dl.unique_document_name(scene, "Poster", exclude=None) == "Poster 2"


def test_owned_buffer():
    file_image = bpy.testing.add_image("Scan", 2, 2)
    generated = utils.new_image("Plain", 2, 2)
    assert dl.owned_buffer(None) is False
    assert dl.owned_buffer(generated) is False
    assert dl.owned_buffer(file_image) is False
    file_image["_qm_history_identity"] = "h1"
    assert dl.owned_buffer(file_image) is False          # history marks count on generated images
    generated["_qm_history_identity"] = "h1"
    assert dl.owned_buffer(generated) is True
    file_image["_qm_owned_buffer"] = 1
    assert dl.owned_buffer(file_image) is True


# -- renaming and the image-name tables --------------------------------------------


class Log(dict):
    """An image-name table that records the operations made on it."""

    def __init__(self, table, log):
        super().__init__()
        self.table, self.log = table, log

    def __contains__(self, key):
        self.log.append((self.table, "in", key))
        return super().__contains__(key)

    def pop(self, key, *default):
        self.log.append((self.table, "pop", key))
        return super().pop(key, *default)

    def __setitem__(self, key, value):
        self.log.append((self.table, "set", key))
        super().__setitem__(key, value)


TABLES = ("_stroke_cache", "_dirty_layers", "_layer_override", "_solid_colors", "_tex_cache")


@pytest.fixture
def flush(monkeypatch):
    """The write-back module with its dirty-layer table."""
    module = types.ModuleType("quillmere2.core.flush")
    module._dirty_layers = {}
    monkeypatch.setitem(sys.modules, "quillmere2.core.flush", module)
    return module


def tables(flush):
    return {"_stroke_cache": utils._stroke_cache, "_dirty_layers": flush._dirty_layers,
            "_layer_override": textures._layer_override, "_solid_colors": textures._solid_colors,
            "_tex_cache": textures._tex_cache}


@pytest.mark.parametrize("rule, stored, other_stored", [
    ("NUMBER_RENAMED", "Taken.001", "Taken"),     # newer hosts number the renamed image
    ("RENAME_OTHER", "Taken", "Taken.001"),       # Blender 3.4 renames the image that bore it
])
def test_every_table_follows_the_names_the_host_stored(flush, rule, stored, other_stored):
    bpy.testing.set_rename_rule(rule)
    other = utils.new_image("Taken", 2, 2)
    image = utils.new_image("Old", 2, 2)
    for name, table in tables(flush).items():
        table["Old"] = name + " value"
        table["Taken"] = name + " of the other"
        table["Other"] = "untouched"
    dl.rename_buffer(image, "Taken")
    assert (image.name, other.name) == (stored, other_stored)
    for name, table in tables(flush).items():     # nothing of a live image is dropped
        assert table == {stored: name + " value", other_stored: name + " of the other",
                         "Other": "untouched"}


def test_tables_are_rekeyed_in_order(monkeypatch, flush):
    log = []
    monkeypatch.setattr(utils, "_stroke_cache", Log("_stroke_cache", log))
    monkeypatch.setattr(flush, "_dirty_layers", Log("_dirty_layers", log))
    for name in TABLES[2:]:
        monkeypatch.setattr(textures, name, Log(name, log))
    image = utils.new_image("Old", 2, 2)
    utils._stroke_cache["Old"] = 1
    log.clear()
    dl.rename_buffer(image, "New")
    assert [table for table, op, key in log if op == "in"] == list(TABLES)
    assert ("_stroke_cache", "set", "New") in log


def test_stale_entry_under_the_new_name_is_dropped(flush):
    # A removed image left entries under "Layer"; the renamed image has none
    # of its own in some tables and one in others.
    image = utils.new_image("Draft", 2, 2)
    for table in tables(flush).values():
        table["Layer"] = "stale"
    textures._solid_colors["Draft"] = (1.0, 0.0, 0.0, 1.0)
    dl.rename_buffer(image, "Layer")
    assert image.name == "Layer"
    for name, table in tables(flush).items():
        expected = {"Layer": (1.0, 0.0, 0.0, 1.0)} if name == "_solid_colors" else {}
        assert table == expected


def test_same_name_changes_nothing(flush):
    image = utils.new_image("Same", 2, 2)
    for table in tables(flush).values():
        table["Same"] = "mine"
    dl.rename_buffer(image, "Same")
    dl.rename_buffer(None, "Any")
    # The host stores its default name for an empty one: here the name it had.
    image.name = "Image"
    for table in tables(flush).values():
        table.clear()
        table["Image"] = "mine"
    dl.rename_buffer(image, "")
    assert image.name == "Image"
    for table in tables(flush).values():
        assert table == {"Image": "mine"}


def test_missing_write_back_module_is_skipped(monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmere2.core.flush", None)   # not importable
    image = utils.new_image("Old", 2, 2)
    textures._tex_cache["Old"] = "texture"
    dl.rename_buffer(image, "New")
    assert image.name == "New" and textures._tex_cache == {"New": "texture"}


def test_failed_import_leaves_the_name(monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.textures", None)
    image = utils.new_image("Old", 2, 2)
    utils._stroke_cache["Old"] = "cache"
    with pytest.raises(ImportError):
        dl.rename_buffer(image, "New")
    assert image.name == "Old" and utils._stroke_cache == {"Old": "cache"}


# -- one document ------------------------------------------------------------------


def test_sync_names_every_owned_image(group):
    dc = add_doc(group, PREFIX + "Poster")
    dc.render_original = owned("render")
    shared = owned("shared")
    plain = utils.new_image("plain", 2, 2)
    snapshot = owned("snap", viewer_snapshot=True)
    add_layer(dc, "Paint", owned("p"), owned("m"))
    add_layer(dc, "Group")
    add_layer(dc, "Ink", shared, plain)
    add_layer(dc, "Again", shared)
    add_layer(dc, "Viewer", snapshot)

    assert dl.sync_document(dc) is None
    assert dc.name == "Poster"
    names = {layer.name: (getattr(layer.image, "name", None), getattr(layer.mask, "name", None))
             for layer in dc.layers}
    assert names == {
        "Paint": ("Paint %s QM Layer" % DOT, "Paint %s QM Mask" % DOT),
        "Group": (None, None),
        "Ink": ("Ink %s QM Layer" % DOT, "plain"),
        "Again": ("Ink %s QM Layer" % DOT, None),
        "Viewer": ("snap", None),
    }
    assert dc.composite.name == "Poster" + SUFFIX
    assert dc.render_original.name == INTERNAL + "Poster %s Original" % DOT
    roles = {i.name: i.get("_qm_buffer_role") for i in bpy.data.images}
    assert roles["Poster" + SUFFIX] == "COMPOSITE"
    assert roles[INTERNAL + "Poster %s Original" % DOT] is None
    assert roles["Paint %s QM Layer" % DOT] == "Layer" and roles["Paint %s QM Mask" % DOT] == "Mask"
    assert roles["plain"] is None and roles["snap"] is None
    assert dc.get("_qm_names_version") == 3 and dc.get("_qm_name_label") == "Poster"


def test_unowned_original_and_empty_label(group):
    dc = add_doc(group, PREFIX + SUFFIX, composite=False)
    dc.render_original = utils.new_image("Render Result", 2, 2)
    add_layer(dc, "Paint", owned("p"))
    dl.sync_document(dc)
    assert dc.name == "Document" and dc.render_original.name == "Render Result"
    assert dc.layers[0].image.name == "Paint %s QM Layer" % DOT
    assert dc.get("_qm_names_version") == 3 and dc.get("_qm_name_label") == "Document"


def test_seen_set_spans_documents(group):
    shared = owned("shared")
    first = add_doc(group, "First")
    second = add_doc(group, "Second")
    add_layer(first, "Base", shared)
    add_layer(second, "Copy", shared)
    seen = set()
    dl.sync_document(first, seen)
    dl.sync_document(second, seen)
    assert shared.name == "Base %s QM Layer" % DOT
    assert {first.composite.as_pointer(), second.composite.as_pointer(), shared.as_pointer()} == seen


def test_marks_are_written_last(group, monkeypatch):
    dc = add_doc(group, "Poster")
    monkeypatch.setitem(sys.modules, "quillmere2.gpu.textures", None)
    with pytest.raises(ImportError):
        dl.sync_document(dc)
    assert dc.get("_qm_names_version") is None and dc.get("_qm_name_label") is None
    assert dc.composite.name == "old composite"


# -- deferred pass -------------------------------------------------------------------


def stale_docs(group):
    """Two scenes, each with a document whose composite is not named yet; an
    owned image shared by both."""
    other = bpy.data.scenes.new("Other")
    shared = owned("shared")
    docs = [add_doc(group, "Here"), add_doc(other.quillmere, "There")]
    add_layer(docs[1], "Late", shared)      # the later scene
    add_layer(docs[0], "Early", shared)
    return docs, shared


def synced(docs):
    return [d.composite.name == d.name + SUFFIX for d in docs]


def test_requests_coalesce_into_one_pass(group):
    docs, shared = stale_docs(group)
    dl.request_sync()
    dl.request_sync()
    assert dl._pending is True
    assert bpy.testing.registered_timers() == [dl._sync_pending]
    assert bpy.testing.registered_timers()[0] is dl._sync_pending
    assert bpy.testing.advance_timers(0.05) == 0
    assert synced(docs) == [False, False]
    assert bpy.testing.advance_timers(0.05) == 1
    assert synced(docs) == [True, True] and dl._pending is False
    assert shared.name == "Early %s QM Layer" % DOT   # scene order, then document order
    assert not bpy.app.timers.is_registered(dl._sync_pending)
    assert bpy.testing.advance_timers(5.0) == 0


def test_stop_cancels_the_pass(group):
    docs, _ = stale_docs(group)
    dl.request_sync()
    dl.stop()
    dl.stop()
    assert dl._pending is False and bpy.testing.registered_timers() == []
    bpy.testing.advance_timers(1.0)
    assert synced(docs) == [False, False]


def refuse_render():
    bpy.testing.set_job_running("RENDER")
    return lambda: bpy.testing.set_job_running("RENDER", False)


def refuse_flag():
    gpu_lockout.set_rendering(True)
    return lambda: gpu_lockout.set_rendering(False)


@pytest.mark.parametrize("refuse", [refuse_render, refuse_flag])
def test_pass_waits_while_the_gpu_is_refused(group, refuse):
    docs, _ = stale_docs(group)
    allow = refuse()
    dl.request_sync()
    assert bpy.testing.advance_timers(1.0) == 4       # at 0.1, 0.35, 0.6 and 0.85
    assert synced(docs) == [False, False] and dl._pending is True
    assert dl._sync_pending() == 0.25
    allow()
    assert bpy.testing.advance_timers(0.25) == 1
    assert synced(docs) == [True, True] and dl._pending is False
    assert bpy.testing.registered_timers() == []


def test_cpu_only_block_refuses_a_direct_pass(group):
    docs, _ = stale_docs(group)
    with gpu_lockout.cpu_only():
        assert dl._sync_pending() == 0.25
    assert synced(docs) == [False, False]
    assert dl._sync_pending() is None and synced(docs) == [True, True]


# -- label changes ---------------------------------------------------------------------


@pytest.fixture
def redraws(monkeypatch):
    calls = []
    monkeypatch.setattr(utils, "tag_image_editors", lambda: calls.append(1))
    return calls


def image_node(tree, image, label):
    node = tree.nodes.new("CompositorNodeImage")
    node.image, node.label = image, label
    return node


def test_taken_label_gets_the_lowest_free_number(group, redraws):
    add_doc(group, "Poster", uid="a" * 32)
    add_doc(group, "Poster 3", uid="c" * 32)
    dc = add_doc(group, "Flyer", uid="b" * 32)
    dc.name = "Poster"                      # the host runs the handler
    assert dc.name == "Poster 2" and dc.composite.name == "Poster 2" + SUFFIX
    assert dc.get("_qm_name_label") == "Poster 2"
    assert redraws == [1]                   # its own assignment did not run it again
    assert dl._renaming_document is False


@pytest.mark.parametrize("profile", [None, "4.3"])   # the host as it is; a tree embedded in the scene
def test_nodes_showing_the_composite_follow_the_label(group, redraws, profile):
    if profile:
        bpy.testing.set_profile(profile)
    scene = bpy.context.scene
    dc = add_doc(group, "Poster", uid="a" * 32)
    dl.sync_document(dc)
    other_image = utils.new_image("other", 2, 2)
    node_group = bpy.data.node_groups.new("Group", "CompositorNodeTree")
    material = bpy.data.materials.new("Material")
    material_tree(material)
    scene_tree = scene_compositor_tree(scene)
    linked = bpy.data.node_groups.new("Linked", "CompositorNodeTree")
    bpy.testing.set_linked(linked)
    follow = [image_node(tree, dc.composite, "Poster")
              for tree in (node_group, material.node_tree, scene_tree)]
    keep = [image_node(node_group, dc.composite, "Other"), image_node(node_group, dc.composite, ""),
            image_node(scene_tree, other_image, "Poster"), image_node(linked, dc.composite, "Poster"),
            image_node(node_group, None, "Poster")]

    dc.name = "Flyer"
    assert [n.label for n in follow] == ["Flyer"] * 3
    assert [n.label for n in keep] == ["Other", "", "Poster", "Poster", "Poster"]


def test_compositing_node_group_replaces_the_scene_tree(group, redraws, monkeypatch):
    bpy.testing.set_profile("4.3")      # a host with the embedded tree, given a node group below
    scene = bpy.context.scene
    dc = add_doc(group, "Poster", uid="a" * 32)
    dl.sync_document(dc)
    scene.use_nodes = True
    legacy = image_node(scene.node_tree, dc.composite, "Poster")
    current = bpy.data.node_groups.new("Compositor", "CompositorNodeTree")
    node = image_node(current, dc.composite, "Poster")
    monkeypatch.setattr(bpy.data, "node_groups", [], raising=True)
    monkeypatch.setattr(type(scene), "compositing_node_group", property(lambda s: current), raising=False)
    dc.name = "Flyer"
    assert node.label == "Flyer" and legacy.label == "Poster"


def test_never_synced_document_takes_the_label_from_its_composite(group, redraws):
    dc = add_doc(group, "Poster", uid="a" * 32, composite=False)
    dc.composite = utils.new_image("Poster" + SUFFIX, 2, 2)
    tree = bpy.data.node_groups.new("Group", "CompositorNodeTree")
    node = image_node(tree, dc.composite, "Poster")
    assert dc.get("_qm_name_label") is None
    dc.name = "Flyer"
    assert node.label == "Flyer" and dc.composite.name == "Flyer" + SUFFIX


def test_nodes_without_image_keep_their_label_when_there_is_no_composite(group, redraws):
    dc = add_doc(group, "Poster", uid="a" * 32, composite=False)
    dl.sync_document(dc)
    tree = bpy.data.node_groups.new("Group", "CompositorNodeTree")
    frame = image_node(tree, None, "Poster")
    dc.name = "Flyer"
    assert dc.name == "Flyer" and frame.label == "Poster" and redraws == [1]


def test_handler_ignores_items_it_cannot_place(group, redraws, monkeypatch):
    unnamed = add_doc(group, "Poster")
    add_doc(group, "Taken", uid="t" * 32)
    unnamed.name = "Taken"                   # no uid: left alone
    assert unnamed.name == "Taken"
    monkeypatch.setattr(bpy.types.Material, "qm_settings", bpy.props.PointerProperty(type=QuillmereSettings),
                        raising=False)
    material = bpy.data.materials.new("Holder")
    elsewhere = add_doc(material.qm_settings, "A", uid="m" * 32)
    composite = elsewhere.composite.name
    elsewhere.name = "B"
    assert elsewhere.get("_qm_name_label") is None and elsewhere.composite.name == composite
    assert redraws == []


def test_flag_is_cleared_when_the_handler_fails(group, monkeypatch, capsys):
    def broken():
        raise RuntimeError("no editors")

    monkeypatch.setattr(utils, "tag_image_editors", broken)
    dc = add_doc(group, "Poster", uid="a" * 32)
    dc.name = "Flyer"      # the host prints the handler's error; the assignment stands
    assert "RuntimeError: no editors" in capsys.readouterr().err
    assert dc.name == "Flyer"
    assert dl._renaming_document is False
    assert dc.composite.name == "Flyer" + SUFFIX     # what was done before the error stays
