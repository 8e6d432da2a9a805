"""Source bindings: building records, storing them on layers, resolving and
validating them against the host's scenes, compositor trees, Viewer nodes
and snapshot images."""
import json
import re
import types

import numpy as np
import pytest

import bpy
from quillmere2.core import pass_binding as pb

UID = re.compile(r"[0-9a-f]{32}\Z")

NO_REFERENCES = "The persistent source references are unavailable"
SCENE_GONE = "The bound source scene was removed or its legacy name cannot be resolved"
TREE_GONE = "The bound compositor tree was removed or replaced"
VIEWER_GONE = "The bound Viewer was removed or its identity is duplicated"
LEGACY_VIEWER = "This legacy binding does not identify a Viewer; import a named Viewer again"
SELECT_VIEWER = "Select an available named Viewer in the source scene"
SNAPSHOT_GONE = "The bound Viewer snapshot was removed"
UNSUPPORTED = "Unsupported source binding"
DUPLICATE = "The Viewer source identity is duplicated; remove the duplicate identity before rebinding"
TREE_REPLACED = "The bound compositor tree was replaced"
ACTIVE_CHANGED = "The active Viewer changed during source capture"


def refused(message):
    return pytest.raises(RuntimeError, match="^%s$" % re.escape(message))


@pytest.fixture
def scene():
    return bpy.context.scene


@pytest.fixture
def tree(scene):
    scene.use_nodes = True
    return scene.node_tree


@pytest.fixture
def layer(scene):
    return scene.quillmere.documents.add().layers.add()


def viewer(tree, name=None, uid=None, active=False):
    node = tree.nodes.new("CompositorNodeViewer")
    if name is not None:
        node.name = name
    if uid is not None:
        node["_qm_source_uid"] = uid
    node.is_active_output = active
    return node


def snapshot_image(name="Snapshot", colorspace=None):
    return bpy.testing.add_image(name, 2, 2, colorspace=colorspace)


def bind(layer, binding, refs):
    """What the add-on's operators do: build, then store."""
    scene, tree, node, image = refs
    record = pb.make_binding(binding, scene, tree, node, image)
    pb.store_binding(layer, record, refs)
    return record


# -- module ------------------------------------------------------------------------


def test_module_binds_its_imports_and_defines_the_operations_in_order():
    import os
    import pathlib
    import tempfile
    import uuid
    names = [n for n in vars(pb) if not n.startswith("__")]
    assert names == ["json", "tempfile", "os", "uuid4", "Path", "bpy", "np", "viewer_tree",
                     "viewer_image", "viewer_target", "make_binding", "binding_refs", "store_binding",
                     "viewer_ready"]
    assert (pb.json, pb.tempfile, pb.os, pb.uuid4, pb.Path, pb.bpy, pb.np) == (
        json, tempfile, os, uuid.uuid4, pathlib.Path, bpy, np)
    assert pb.__doc__ == "Render slots/passes and named Viewer snapshots share one source binding."
    assert not hasattr(pb, "__quillmere_publisher__")       # the 3.11 build carries no banner


# -- make_binding -----------------------------------------------------------------


@pytest.mark.parametrize("binding, with_scene, expected", [
    ({"kind": "RESULT", "slot": 0}, True, [("kind", "RESULT"), ("slot", 0), ("version", 2), ("scene", "Scene")]),
    ({"kind": "RESULT", "slot": 0}, False, [("kind", "RESULT"), ("slot", 0), ("version", 2), ("scene", "")]),
    ({"kind": "RENDER", "version": 1, "scene": "Old", "pass": "Depth"}, True,
     [("kind", "RENDER"), ("version", 2), ("scene", "Scene"), ("pass", "Depth")]),
    ({"scene": "Old", "kind": "RESULT"}, True, [("scene", "Scene"), ("kind", "RESULT"), ("version", 2)]),
    ({}, True, [("version", 2), ("scene", "Scene")]),
])
def test_make_binding_keeps_the_builders_order(scene, binding, with_scene, expected):
    given = dict(binding)
    record = pb.make_binding(binding, scene if with_scene else None)
    assert list(record.items()) == expected
    assert binding == given and record is not binding


def test_viewer_identity_is_made_once_and_kept(tree, scene, monkeypatch):
    node = viewer(tree)
    empty = viewer(tree, uid="")
    record = pb.make_binding({"kind": "VIEWER"}, scene, tree, node)
    uid = node["_qm_source_uid"]
    assert UID.match(uid) and record["node_uid"] == uid
    assert list(record) == ["kind", "version", "scene", "tree", "viewer", "node_uid", "data"]
    assert (record["tree"], record["viewer"], record["data"]) == (tree.name, node.name, False)
    for _ in range(3):
        assert pb.make_binding({"kind": "VIEWER"}, scene, tree, node)["node_uid"] == uid
    # The generator bound at import is the one used, when the operation runs.
    monkeypatch.setattr(pb, "uuid4", lambda: types.SimpleNamespace(hex="e" * 32))
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, empty)["node_uid"] == "e" * 32
    assert empty["_qm_source_uid"] == "e" * 32 and node["_qm_source_uid"] == uid


def test_duplicate_or_foreign_identity_is_refused(tree, scene):
    node = viewer(tree, uid="a" * 32)
    composite = tree.nodes.new("CompositorNodeComposite")    # any node type counts here
    composite["_qm_source_uid"] = "a" * 32
    with refused(DUPLICATE):
        pb.make_binding({"kind": "VIEWER"}, scene, tree, node)
    del composite["_qm_source_uid"]
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, node)["node_uid"] == "a" * 32

    other_tree = bpy.data.node_groups.new("Other", "CompositorNodeTree")
    stray = viewer(other_tree)
    with refused(DUPLICATE):                                  # not a node of the given tree
        pb.make_binding({"kind": "VIEWER"}, scene, tree, stray)
    assert UID.match(stray["_qm_source_uid"])                 # the new identity stays


@pytest.mark.parametrize("feed, expected", [
    (None, False),                      # unlinked first input
    ("Image", False),                   # colour socket
    ("Depth", True),                    # "VALUE"
    ("Normal", True),                   # "VECTOR"
])
def test_viewer_data_flag_follows_the_first_input_link(tree, scene, feed, expected):
    node = viewer(tree)
    if feed is not None:
        source = tree.nodes.new("CompositorNodeRLayers")
        tree.links.new(source.outputs[feed], node.inputs[0])
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, node)["data"] is expected


def test_viewer_data_flag_reads_the_first_link_of_the_first_input(tree, scene):
    node = viewer(tree)
    source = tree.nodes.new("CompositorNodeRLayers")
    tree.links.new(source.outputs["Image"], node.inputs[0])
    tree.links.new(source.outputs["Depth"], node.inputs[0], verify_limits=False)
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, node)["data"] is False
    # A node without inputs shows no data.
    value = tree.nodes.new("CompositorNodeValue")
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, value)["data"] is False


def test_images_name_the_record_and_give_a_snapshot_its_roles(tree, scene):
    node = viewer(tree)
    source = tree.nodes.new("CompositorNodeRLayers")
    tree.links.new(source.outputs["Depth"], node.inputs[0])
    image = snapshot_image(colorspace="Non-Color")
    record = pb.make_binding({"kind": "VIEWER"}, scene, tree, node, image)
    assert list(record)[-2:] == ["data", "image"] and record["image"] == "Snapshot"
    assert record["data"] is True and "alpha_is_data" not in record

    record = pb.make_binding({"kind": "SNAPSHOT"}, None, None, None, image)
    assert record == {"kind": "SNAPSHOT", "version": 2, "scene": "", "image": "Snapshot", "data": True,
                      "alpha_is_data": False}
    image["_qm_alpha_data"] = 1
    colour = snapshot_image("Colour")
    assert pb.make_binding({"kind": "SNAPSHOT", "data": True}, None, None, None, colour)["data"] is False
    assert pb.make_binding({"kind": "SNAPSHOT"}, None, None, None, image)["alpha_is_data"] is True

    kept = {"kind": "SNAPSHOT", "image": "Gone", "data": True, "alpha_is_data": True}
    assert pb.make_binding(kept, None) == dict(kept, version=2, scene="")


def test_node_without_tree_is_a_host_error(scene, tree):
    with pytest.raises(AttributeError):
        pb.make_binding({"kind": "VIEWER"}, scene, None, viewer(tree))


# -- store_binding -----------------------------------------------------------------


def test_store_binding_writes_role_pointers_and_compact_text(scene, layer, tree):
    layer.source_tree = tree
    layer.source_snapshot = snapshot_image()
    layer.image = bpy.testing.add_image("Layer", 2, 2, pixels=np.full((2, 2, 4), 0.25, np.float32))
    layer.bbox_valid = True
    record = {"kind": "RENDER", "slot": 1, "view_layer": "Vue \u00e9t\u00e9", "pass": "Normal",
              "channels": ["L.Normal.X", "L.Normal.Y", "L.Normal.Z"], "version": 2, "scene": "Scene"}
    pb.store_binding(layer, record, (scene, None, None, None))
    assert layer.source_scene == scene and layer.source_tree is None and layer.source_snapshot is None
    assert layer.source_binding == (
        '{"kind":"RENDER","slot":1,"view_layer":"Vue \\u00e9t\\u00e9","pass":"Normal",'
        '"channels":["L.Normal.X","L.Normal.Y","L.Normal.Z"],"version":2,"scene":"Scene"}')
    assert json.loads(layer.source_binding) == record
    # The role rule: a Normal pass is data, its image now a data image with its values kept.
    assert (layer.opaque_feed, layer.source_alpha_is_data, layer.bbox_valid) == (True, False, False)
    assert layer.image.colorspace_settings.name == "Non-Color"
    assert np.allclose(np.array(layer.image.pixels[:]), 0.25)


def test_store_binding_of_a_viewer_stores_tree_and_booleans(scene, layer, tree):
    node = viewer(tree)
    image = snapshot_image()
    record = bind(layer, {"kind": "VIEWER"}, (scene, tree, node, image))
    assert (layer.source_scene, layer.source_tree, layer.source_snapshot) == (scene, tree, image)
    assert layer.source_binding == json.dumps(record, separators=(",", ":"))
    assert layer.source_binding.endswith('"data":false,"image":"Snapshot"}')


def test_store_binding_changes_nothing_when_it_cannot_finish(scene, layer, monkeypatch):
    import quillmere2.core.feed_semantics as fs
    before = (layer.source_scene, layer.source_binding, layer.opaque_feed, layer.bbox_valid)
    record = {"kind": "RESULT", "slot": 0, "data": True}
    with pytest.raises(ValueError, match="not enough values to unpack"):
        pb.store_binding(layer, record, (scene, None, None))
    with pytest.raises(TypeError):                  # a record that is not JSON
        pb.store_binding(layer, dict(record, extra=object()), (scene, None, None, None))
    assert (layer.source_scene, layer.source_binding, layer.opaque_feed, layer.bbox_valid) == before

    def failing(layer, binding):
        raise RuntimeError("role failed")
    monkeypatch.setattr(fs, "store_role", failing)
    with pytest.raises(RuntimeError, match="role failed"):
        pb.store_binding(layer, record, (scene, None, None, None))
    assert (layer.source_scene, layer.source_binding) == before[:2]


# -- viewer_tree, viewer_image, viewer_target ------------------------------------------------


def test_viewer_tree_prefers_a_compositor_node_group(scene, tree):
    assert pb.viewer_tree(scene) == tree
    group = bpy.data.node_groups.new("Compositor", "CompositorNodeTree")
    scene.compositing_node_group = group
    assert pb.viewer_tree(scene) == group
    scene.compositing_node_group = None
    assert pb.viewer_tree(scene) == tree
    assert pb.viewer_tree(None) is None
    assert pb.viewer_tree(bpy.data.scenes.new("Bare")) is None
    marker = object()
    assert pb.viewer_tree(types.SimpleNamespace(node_tree=marker)) is marker
    assert pb.viewer_tree(types.SimpleNamespace(compositing_node_group=0, node_tree=marker)) is marker
    assert pb.viewer_tree(types.SimpleNamespace()) is None


def test_viewer_image_is_the_first_compositing_or_viewer_node_image():
    assert pb.viewer_image() is None
    bpy.testing.add_image("Plain", 1, 1)
    named = bpy.testing.add_image("Viewer Node", 1, 1)          # not of type COMPOSITING
    bpy.testing.add_image("Other Viewer", 1, 1, type="COMPOSITING", source="VIEWER")
    assert pb.viewer_image() == named
    bpy.data.images.remove(named)
    assert pb.viewer_image().name == "Other Viewer"


def test_viewer_target_current_and_named(scene, tree):
    with refused(SELECT_VIEWER):
        pb.viewer_target(scene, "CURRENT")                       # no Viewer at all
    with refused(SELECT_VIEWER):
        pb.viewer_target(bpy.data.scenes.new("Bare"), "CURRENT")  # no compositor tree
    first = viewer(tree)
    assert pb.viewer_target(scene, "CURRENT") == (tree, first)   # the one Viewer, though inactive
    second = viewer(tree)
    with refused(SELECT_VIEWER):
        pb.viewer_target(scene, "CURRENT")                       # two Viewers, none active
    second.is_active_output = True
    assert pb.viewer_target(scene, "CURRENT") == (tree, second)
    first.is_active_output = True
    with refused(SELECT_VIEWER):
        pb.viewer_target(scene, "CURRENT")                       # two active ones
    assert pb.viewer_target(scene, "Viewer.001") == (tree, second)
    tree.nodes.new("CompositorNodeComposite").name = "Output"
    for name in ("Output", "Missing", ""):
        with refused(SELECT_VIEWER):
            pb.viewer_target(scene, name)


def test_viewer_target_without_active_output_attribute(scene, tree, monkeypatch):
    monkeypatch.delattr(bpy.types.Node, "is_active_output")
    only = tree.nodes.new("CompositorNodeViewer")
    assert pb.viewer_target(scene, "CURRENT") == (tree, only)
    tree.nodes.new("CompositorNodeViewer")
    with refused(SELECT_VIEWER):
        pb.viewer_target(scene, "CURRENT")


# -- binding_refs ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["RENDER", "RESULT", "VIEWER", "SNAPSHOT", "OTHER"])
@pytest.mark.parametrize("version", [2, 3])
def test_current_binding_needs_a_layer(kind, version):
    with refused(NO_REFERENCES):
        pb.binding_refs({"kind": kind, "version": version, "scene": "No such scene"})


@pytest.mark.parametrize("version", [None, 0, 1, -5])
def test_legacy_binding_is_resolved_by_names_even_with_a_layer(scene, layer, version):
    other = bpy.data.scenes.new("Other")
    layer.source_scene = other
    binding = {"kind": "RESULT", "slot": 2, "scene": "Scene"}
    if version is not None:
        binding["version"] = version
    record, refs = pb.binding_refs(binding, layer)
    assert refs == (scene, None, None, None)
    assert record == {"kind": "RESULT", "slot": 2, "scene": "Scene", "version": 2}


def test_current_binding_is_resolved_through_the_layer(scene, layer):
    other = bpy.data.scenes.new("Other")
    layer.source_scene = other
    image = snapshot_image()
    layer.source_snapshot = image
    binding = {"kind": "RENDER", "version": 3, "scene": "Scene", "slot": 0, "view_layer": "ViewLayer",
               "pass": "Combined"}
    record, refs = pb.binding_refs(binding, layer)
    assert refs == (other, None, None, image)
    assert record["scene"] == "Other" and record["version"] == 2 and record["image"] == "Snapshot"
    assert binding["scene"] == "Scene" and binding["version"] == 3     # the given mapping is unchanged


@pytest.mark.parametrize("kind", ["RENDER", "RESULT", "VIEWER", "OTHER"])
def test_scene_must_still_be_a_host_scene(scene, kind):
    with refused(SCENE_GONE):
        pb.binding_refs({"kind": kind, "scene": "Gone"})
    with refused(SCENE_GONE):
        pb.binding_refs({"kind": kind})                      # no name: the empty name
    loose = bpy.types.Scene("Loose")                          # a scene the host does not list
    with refused(SCENE_GONE):
        pb.binding_refs({"kind": kind, "version": 2},
                        types.SimpleNamespace(source_scene=loose, source_tree=None, source_snapshot=None))


def test_removed_scene_of_a_current_binding(layer):
    other = bpy.data.scenes.new("Other")
    layer.source_scene = other
    bpy.data.scenes.remove(other)
    with refused(SCENE_GONE):
        pb.binding_refs({"kind": "RESULT", "version": 2, "slot": 0}, layer)


def test_snapshot_binding_needs_no_scene(layer):
    image = snapshot_image("Shot", colorspace="Non-Color")
    record, refs = pb.binding_refs({"kind": "SNAPSHOT", "scene": "Gone", "image": "Shot"})
    assert refs == (None, None, None, image)
    assert record == {"kind": "SNAPSHOT", "scene": "", "image": "Shot", "version": 2, "data": True,
                      "alpha_is_data": False}
    layer.source_snapshot = image
    assert pb.binding_refs({"kind": "SNAPSHOT", "version": 2}, layer)[1] == (None, None, None, image)


def test_snapshot_binding_refuses_a_missing_image(layer):
    with refused(SNAPSHOT_GONE):
        pb.binding_refs({"kind": "SNAPSHOT", "image": "Gone"})
    with refused(SNAPSHOT_GONE):
        pb.binding_refs({"kind": "SNAPSHOT", "version": 2}, layer)
    image = snapshot_image()
    layer.source_snapshot = image
    bpy.data.images.remove(image)
    with refused(SNAPSHOT_GONE):
        pb.binding_refs({"kind": "SNAPSHOT", "version": 2, "image": "Snapshot"}, layer)


@pytest.mark.parametrize("kind", ["RENDER", "RESULT"])
def test_render_kinds_ignore_the_layers_tree(scene, layer, tree, kind):
    layer.source_scene = scene
    layer.source_tree = tree
    record, refs = pb.binding_refs({"kind": kind, "version": 2, "slot": 0}, layer)
    assert refs == (scene, None, None, None) and "tree" not in record


def test_unsupported_kind_and_missing_kind(scene, layer):
    layer.source_scene = scene
    for binding in ({"kind": "render", "scene": "Scene"}, {"kind": "", "version": 2}):
        with refused(UNSUPPORTED):
            pb.binding_refs(binding, layer)
    with pytest.raises(KeyError):
        pb.binding_refs({"scene": "Scene"}, layer)


def bound_viewer(scene, tree, layer, **kw):
    node = viewer(tree, **kw)
    bind(layer, {"kind": "VIEWER"}, (scene, tree, node, None))
    return node, json.loads(layer.source_binding)


def test_current_viewer_binding_resolves_and_refreshes_names(scene, tree, layer):
    node, stored = bound_viewer(scene, tree, layer)
    node.name = "Renamed"
    tree.name = "New Tree"
    record, refs = pb.binding_refs(stored, layer)
    assert refs == (scene, tree, node, None)
    assert (record["tree"], record["viewer"], record["node_uid"]) == ("New Tree", "Renamed", stored["node_uid"])
    assert list(record) == list(stored)


def test_viewer_binding_whose_scene_got_a_new_tree(scene, tree, layer):
    _, stored = bound_viewer(scene, tree, layer)
    group = bpy.data.node_groups.new("New", "CompositorNodeTree")
    scene.compositing_node_group = group
    with refused(TREE_GONE):
        pb.binding_refs(stored, layer)
    scene.compositing_node_group = None
    assert pb.binding_refs(stored, layer)[1][1] == tree
    layer.source_tree = None
    with refused(TREE_GONE):
        pb.binding_refs(stored, layer)


def test_viewer_identity_must_be_carried_by_exactly_one_viewer(scene, tree, layer):
    node, stored = bound_viewer(scene, tree, layer)
    twin = viewer(tree, uid=node["_qm_source_uid"])          # a duplicated Viewer copies the property
    with refused(VIEWER_GONE):
        pb.binding_refs(stored, layer)
    tree.nodes.remove(twin)
    tree.nodes.remove(node)
    with refused(VIEWER_GONE):
        pb.binding_refs(stored, layer)


def test_empty_identity_never_matches(scene, tree, layer):
    viewer(tree, uid="")
    layer.source_scene, layer.source_tree = scene, tree
    for binding in ({"kind": "VIEWER", "version": 2, "node_uid": ""}, {"kind": "VIEWER", "version": 2}):
        with refused(VIEWER_GONE):
            pb.binding_refs(binding, layer)


def test_non_viewer_carrier_passes_resolution_but_not_the_rebuild(scene, tree, layer):
    node, stored = bound_viewer(scene, tree, layer)
    tree.nodes.new("CompositorNodeComposite")["_qm_source_uid"] = node["_qm_source_uid"]
    with refused(DUPLICATE):
        pb.binding_refs(stored, layer)


@pytest.mark.parametrize("name", [None, "", "CURRENT"])
def test_legacy_viewer_binding_without_a_name(scene, tree, name):
    viewer(tree, name="CURRENT")
    binding = {"kind": "VIEWER", "scene": "Scene"}
    if name is not None:
        binding["viewer"] = name
    with refused(LEGACY_VIEWER):
        pb.binding_refs(binding)


def test_legacy_viewer_binding_is_upgraded(scene, tree):
    node = viewer(tree, name="Depth View")
    record, refs = pb.binding_refs({"kind": "VIEWER", "scene": "Scene", "viewer": "Depth View"})
    assert refs == (scene, tree, node, None)
    assert UID.match(node["_qm_source_uid"]) and record["node_uid"] == node["_qm_source_uid"]
    assert record["version"] == 2 and record["viewer"] == "Depth View"
    with refused(SELECT_VIEWER):
        pb.binding_refs({"kind": "VIEWER", "scene": "Scene", "viewer": "Missing"})
    bpy.data.scenes.new("Bare")                           # a scene without a compositor tree
    with refused(TREE_GONE):
        pb.binding_refs({"kind": "VIEWER", "scene": "Bare", "viewer": "Depth View"})


def test_membership_of_scenes_is_tested_by_equality(scene, monkeypatch):
    # The host's `in` takes names only; a scene given where a name is expected raises.
    with pytest.raises(TypeError):
        scene in bpy.data.scenes
    assert pb.binding_refs({"kind": "RESULT", "slot": 0, "scene": "Scene"})[1][0] == scene


# -- viewer_ready -------------------------------------------------------------------------


@pytest.fixture
def ready(scene, tree, layer):
    node = viewer(tree, active=True)
    bind(layer, {"kind": "VIEWER"}, (scene, tree, node, None))
    return pb.binding_refs(json.loads(layer.source_binding), layer)


def test_viewer_ready_passes_for_the_active_bound_viewer(ready):
    record, refs = ready
    assert pb.viewer_ready(record, refs) is None
    assert pb.viewer_ready(record, list(refs)) is None


def test_viewer_ready_refusals_in_order(scene, tree, ready):
    record, (s, t, node, image) = ready
    node.is_active_output = False
    with refused(ACTIVE_CHANGED):
        pb.viewer_ready(record, (s, t, node, image))
    twin = viewer(tree, uid=record["node_uid"], active=True)
    with refused(VIEWER_GONE):
        pb.viewer_ready(record, (s, t, node, image))
    tree.nodes.remove(twin)
    other = viewer(tree, active=True)
    with refused(VIEWER_GONE):                            # refs name another node
        pb.viewer_ready(record, (s, t, other, image))
    with refused(VIEWER_GONE):
        pb.viewer_ready(dict(record, node_uid=""), (s, t, node, image))
    scene.compositing_node_group = bpy.data.node_groups.new("New", "CompositorNodeTree")
    with refused(TREE_REPLACED):
        pb.viewer_ready(record, (s, t, node, image))
    with refused(TREE_REPLACED):
        pb.viewer_ready(record, (bpy.data.scenes.new("Bare"), None, node, image))


def test_viewer_ready_tolerates_a_node_without_active_output(ready, monkeypatch):
    record, refs = ready
    monkeypatch.delattr(bpy.types.Node, "is_active_output")
    assert pb.viewer_ready(record, refs) is None


@pytest.mark.parametrize("refs, message", [
    ((1, 2, 3), "not enough values to unpack"),
    ((1, 2, 3, 4, 5), "too many values to unpack"),
])
def test_viewer_ready_unpacks_exactly_four(ready, refs, message):
    with pytest.raises(ValueError, match=message):
        pb.viewer_ready(ready[0], refs)
