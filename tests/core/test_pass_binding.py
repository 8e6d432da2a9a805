"""Source bindings: building records, storing them on layers, resolving and
validating them against the host's scenes, compositor trees, Viewer nodes
and snapshot images."""
import json
import os
import pathlib
import re
import sys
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


def viewer(tree, name=None, uid=None, active=None):
    """A Viewer of `tree`; `active` sets its `is_active_output`, which only a
    test holding the `viewer_active_output` fixture gives it."""
    node = tree.nodes.new("CompositorNodeViewer")
    if name is not None:
        node.name = name
    if uid is not None:
        node["_qm_source_uid"] = uid
    if active is not None:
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


@pytest.fixture
def group_tree():
    """A compositor node group, which a layer's ID property holds on every
    host (a tree embedded in a scene it cannot hold)."""
    return bpy.data.node_groups.new("Compositor", "CompositorNodeTree")


def test_module_binds_its_imports_and_defines_the_operations_in_order():
    import os
    import pathlib
    import tempfile
    import uuid
    names = [n for n in vars(pb) if not n.startswith("__")]
    assert names == ["json", "tempfile", "os", "uuid4", "Path", "bpy", "np", "viewer_tree",
                     "viewer_image", "viewer_target", "make_binding", "binding_refs", "store_binding",
                     "viewer_ready", "render_file", "catalog", "decode_pass", "capture", "snapshot_viewer",
                     "activate_viewer", "restore_editor", "decode_preview"]
    assert (pb.json, pb.tempfile, pb.os, pb.uuid4, pb.Path, pb.bpy, pb.np) == (
        json, tempfile, os, uuid.uuid4, pathlib.Path, bpy, np)
    assert pb.__doc__ == "Render slots/passes and named Viewer snapshots share one source binding."
    # The 3.11 build carries no banner (tests/test_module_form.py).
    assert hasattr(pb, "__quillmere_publisher__") == (sys.version_info[:2] != (3, 11))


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
    other = tree.nodes.new("CompositorNodeRLayers")          # any node type counts here
    other["_qm_source_uid"] = "a" * 32
    with refused(DUPLICATE):
        pb.make_binding({"kind": "VIEWER"}, scene, tree, node)
    del other["_qm_source_uid"]
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, node)["node_uid"] == "a" * 32

    other_tree = bpy.data.node_groups.new("Other", "CompositorNodeTree")
    stray = viewer(other_tree)
    with refused(DUPLICATE):                                  # not a node of the given tree
        pb.make_binding({"kind": "VIEWER"}, scene, tree, stray)
    assert UID.match(stray["_qm_source_uid"])                 # the new identity stays


def render_layers(tree, scene, monkeypatch):
    """A Render Layers node with "Depth" and "Normal" outputs: the host makes
    an output for each pass the view layer renders."""
    layer = scene.view_layers[0]
    for flag in ("use_pass_z", "use_pass_normal"):
        monkeypatch.setattr(layer, flag, True)
    return tree.nodes.new("CompositorNodeRLayers")


@pytest.mark.parametrize("feed, expected", [
    (None, False),                      # unlinked first input
    ("Image", False),                   # colour socket
    ("Depth", True),                    # "VALUE"
    ("Normal", True),                   # "VECTOR"
])
def test_viewer_data_flag_follows_the_first_input_link(tree, scene, feed, expected, monkeypatch):
    node = viewer(tree)
    if feed is not None:
        source = render_layers(tree, scene, monkeypatch)
        tree.links.new(source.outputs[feed], node.inputs[0])
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, node)["data"] is expected


def test_viewer_data_flag_reads_the_first_link_of_the_first_input(tree, scene, monkeypatch):
    node = viewer(tree)
    source = render_layers(tree, scene, monkeypatch)
    tree.links.new(source.outputs["Image"], node.inputs[0])
    tree.links.new(source.outputs["Depth"], node.inputs[0], verify_limits=False)
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, node)["data"] is False
    # A node without inputs shows no data.
    assert pb.make_binding({"kind": "VIEWER"}, scene, tree, source)["data"] is False


def test_images_name_the_record_and_give_a_snapshot_its_roles(tree, scene, monkeypatch):
    node = viewer(tree)
    source = render_layers(tree, scene, monkeypatch)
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


def test_store_binding_writes_role_pointers_and_compact_text(scene, layer, group_tree):
    layer.source_tree = group_tree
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


EMBEDDED = "^This Blender keeps the compositor tree inside the scene, where a layer cannot be bound to its Viewer"


def test_a_viewer_of_a_tree_embedded_in_the_scene_cannot_be_bound(scene, layer):
    """Older hosts keep the compositor tree inside the scene; a layer's ID
    property cannot hold it, so binding refuses it before the node or the
    layer changes."""
    bpy.testing.set_profile("4.3")
    scene.use_nodes = True
    node = viewer(scene.node_tree)
    before = (layer.source_scene, layer.source_binding, layer.opaque_feed)
    with pytest.raises(RuntimeError, match=EMBEDDED):
        pb.make_binding({"kind": "VIEWER"}, scene, scene.node_tree, node)
    assert "_qm_source_uid" not in node.keys()
    record = {"kind": "VIEWER", "version": 2, "scene": scene.name, "viewer": node.name}
    with pytest.raises(RuntimeError, match=EMBEDDED):
        pb.store_binding(layer, record, (scene, scene.node_tree, node, None))
    assert (layer.source_scene, layer.source_binding, layer.opaque_feed) == before


# -- viewer_tree, viewer_image, viewer_target ------------------------------------------------


def test_viewer_tree_prefers_a_compositor_node_group(scene):
    import gpu
    bpy.testing.set_profile("4.3")      # a tree embedded in the scene, and a node group beside it
    gpu.testing.show(bpy.types.Scene, "compositing_node_group", True)
    scene.use_nodes = True
    tree = scene.node_tree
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


def test_viewer_target_current_and_named(scene, tree, viewer_active_output):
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
    tree.nodes.new("CompositorNodeRLayers").name = "Output"
    for name in ("Output", "Missing", ""):
        with refused(SELECT_VIEWER):
            pb.viewer_target(scene, name)


def test_viewer_target_without_active_output_attribute(scene, tree):
    """The host's Viewers have no `is_active_output`: the one Viewer is the
    current one, and of two none is."""
    only = tree.nodes.new("CompositorNodeViewer")
    assert not hasattr(only, "is_active_output")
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
def test_render_kinds_ignore_the_layers_tree(scene, layer, group_tree, kind):
    layer.source_scene = scene
    layer.source_tree = group_tree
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
    scene.compositing_node_group = tree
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
    tree.nodes.new("CompositorNodeRLayers")["_qm_source_uid"] = node["_qm_source_uid"]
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
    """A bound Viewer, the tree's only one, and the record and refs that
    resolve it."""
    node = viewer(tree)
    bind(layer, {"kind": "VIEWER"}, (scene, tree, node, None))
    return pb.binding_refs(json.loads(layer.source_binding), layer)


def test_viewer_ready_passes_for_the_active_bound_viewer(ready, viewer_active_output):
    record, refs = ready
    refs[2].is_active_output = True
    assert pb.viewer_ready(record, refs) is None
    assert pb.viewer_ready(record, list(refs)) is None


def test_viewer_ready_refusals_in_order(scene, tree, ready, viewer_active_output):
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


def test_viewer_ready_tolerates_a_node_without_active_output(ready):
    record, refs = ready
    assert not hasattr(refs[2], "is_active_output")          # as the host's Viewers
    assert pb.viewer_ready(record, refs) is None


@pytest.mark.parametrize("refs, message", [
    ((1, 2, 3), "not enough values to unpack"),
    ((1, 2, 3, 4, 5), "too many values to unpack"),
])
def test_viewer_ready_unpacks_exactly_four(ready, refs, message):
    with pytest.raises(ValueError, match=message):
        pb.viewer_ready(ready[0], refs)


# == Render-slot pass files, their catalog, decoding and capture ===========================

NO_RENDER_DATA = "The selected render slot has no saved render data"
PASS_TOO_LARGE = "Render pass exceeds the capture memory budget"
DISPLAY_TOO_LARGE = "Render display window exceeds capture budget"
RENDER_UNAVAILABLE = "Render Result is unavailable"
PASS_GONE = "This slot no longer contains the bound render pass"
NO_SNAPSHOT_PIXELS = "The bound Viewer snapshot has no pixel data"
EVALUATE_VIEWER = "Evaluate the bound Viewer through Update From Source before capturing it"
MISSING = "__qm_missing_alpha"
SLOT_FILE = re.compile(r"slot-(\d+)-[0-9a-f]{32}\.exr\Z")


def premultiplied(h, w, seed, channels=4):
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(-0.5, 2.0, (h, w, channels)).astype(np.float32)
    if channels == 4:
        pixels[..., 3] = rng.choice([0.0, 1e-9, 0.25, 0.5, 1.0], (h, w))
        pixels[..., :3] *= pixels[..., 3:]
    return pixels


def straight(pixels):
    """Straight colour of premultiplied pixels, as a NumPy user writes it."""
    out = pixels.copy()
    alpha = out[..., 3:]
    np.divide(out[..., :3], alpha, out=out[..., :3], where=alpha > 1e-8)
    out[..., :3][alpha[..., 0] <= 1e-8] = 0.0
    return out


def opaque(pixels):
    """A pass of fewer than four channels as decoded: its first channel
    three times for one channel, alpha 1."""
    out = np.ones(pixels.shape[:2] + (4,), np.float32)
    out[..., :3] = pixels[..., :3] if pixels.shape[2] >= 3 else pixels[..., :1]
    return out


class Reader:
    """A layered-file reader answering what a test gives it: `parts` as the
    catalog, `pixels` ((h, w, 4) top-down) or a whole `answer` for a pass."""

    def __init__(self):
        self.parts, self.pixels, self.answer = [], None, None
        self.calls = []

    def exr_catalog(self, path):
        self.calls.append(("exr_catalog", path))
        return json.dumps(self.parts)

    def exr_pass(self, path, part, channels, part_index):
        self.calls.append(("exr_pass", path, part, channels, part_index))
        if self.answer is not None:
            return self.answer
        h, w = self.pixels.shape[:2]
        return w, h, np.ascontiguousarray(self.pixels, np.float32).tobytes()


@pytest.fixture
def reader(monkeypatch):
    from quillmere2 import psd
    made = Reader()
    monkeypatch.setattr(psd, "native", lambda: made)
    return made


@pytest.fixture
def budget(monkeypatch):
    """The capture memory budget, counting how often it is asked."""
    from quillmere2.psd import worker
    asked = []

    def memory_budget():
        asked.append(worker.BUDGET)
        return worker.BUDGET

    monkeypatch.setattr(worker, "memory_budget", memory_budget)
    return asked


def part(channels, name="", width=4, height=3, **windows):
    return dict(name=name, width=width, height=height, channels=list(channels), **windows)


def names(prefix, components):
    return ["%s.%s" % (prefix, c) if prefix else c for c in components]


# -- render_file ----------------------------------------------------------------------------


@pytest.fixture
def rendered(scene):
    """A render result whose slot 1 holds a render of two view layers (one
    with a dot in its name) with data passes, and the compositor's output;
    slot 0 stays empty and active."""
    scene.view_layers.new("Other.Layer")
    passes = {
        "ViewLayer": {"Combined": premultiplied(6, 5, 1), "Depth": premultiplied(6, 5, 2, 1),
                      "Normal": premultiplied(6, 5, 3, 3), "Vector": premultiplied(6, 5, 4, 4),
                      "DiffCol": premultiplied(6, 5, 5, 3)},
        "Other.Layer": {"Combined": premultiplied(6, 5, 6)},
    }
    composite = premultiplied(6, 5, 7)
    image = bpy.testing.render_result(slots=3)
    bpy.testing.store_render(1, layers=passes, composite=composite)
    image.render_slots.active_index = 0
    return image, passes, composite


def test_render_file_writes_the_slot_as_a_multilayer_file_named_afresh(tmp_path, scene, rendered):
    image, passes, _ = rendered
    settings = scene.render.image_settings
    before = (settings.file_format, settings.color_depth, settings.exr_codec)
    first = pb.render_file(image, 1, str(tmp_path))
    second = pb.render_file(image, 1, tmp_path, scene.name)                # a path, a scene name
    assert isinstance(first, str) and isinstance(second, str) and first != second
    for path in (first, second):
        assert os.path.dirname(path) == str(tmp_path)
        assert SLOT_FILE.match(os.path.basename(path)).group(1) == "1"
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(p) for p in (first, second))
    # The whole slot went into the file, the settings and the active slot came back.
    channels = [c for p in json.loads(__import__("quillmere2.psd").psd.native().exr_catalog(first))
                for c in p["channels"]]
    assert "Composite.Combined.R" in channels and "Other.Layer.Combined.A" in channels
    assert {"ViewLayer.Depth.Z", "ViewLayer.Normal.X", "ViewLayer.Vector.W", "ViewLayer.DiffCol.B"} <= set(channels)
    assert image.render_slots.active_index == 0
    assert (settings.file_format, settings.color_depth, settings.exr_codec) == before


def test_render_file_slot_is_written_in_decimal_digits(tmp_path, rendered):
    class Slot(int):
        def __str__(self):
            return "../escape"

        __repr__ = __format__ = lambda self, *args: "../escape"

    for slot in (np.int64(1), Slot(1)):
        path = pb.render_file(rendered[0], slot, str(tmp_path))
        assert SLOT_FILE.match(os.path.basename(path)).group(1) == "1"
        assert os.path.dirname(path) == str(tmp_path)


@pytest.mark.parametrize("slot", ["../x", "1", 1.0, True, None, [1]])
def test_render_file_takes_only_a_whole_number_slot(tmp_path, rendered, slot, monkeypatch):
    from quillmere2.core import scene_grab
    monkeypatch.setattr(scene_grab, "save_result", lambda *a, **k: pytest.fail("nothing may be saved"))
    directory = tmp_path / "d"
    directory.mkdir()
    with pytest.raises(TypeError, match="render slot must be a whole number"):
        pb.render_file(rendered[0], slot, str(directory))
    assert os.listdir(tmp_path) == ["d"] and os.listdir(directory) == []


@pytest.mark.parametrize("host_refuses, message", [
    (False, NO_RENDER_DATA),                                        # the save wrote nothing
    (True, "Error: Image 'Render Result' does not have any image data\n"),   # the host's refusal, unchanged
])
def test_render_file_of_an_empty_slot(tmp_path, rendered, host_refuses, message):
    bpy.testing.refuse_empty_slot_saves(host_refuses)
    with refused(message):
        pb.render_file(rendered[0], 0, str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_render_file_calls_the_saver_as_given(tmp_path, rendered, monkeypatch):
    from quillmere2.core import scene_grab
    calls = []
    monkeypatch.setattr(scene_grab, "save_result", lambda *a, **k: calls.append((a, k)))
    with refused(NO_RENDER_DATA):                           # the saver wrote nothing
        pb.render_file(rendered[0], 2, tmp_path, "Scene")
    [(args, kwargs)] = calls
    assert args[0] == rendered[0] and args[2:] == ("Scene", 2) and kwargs == {"multilayer": True}
    assert isinstance(args[1], str) and SLOT_FILE.match(os.path.basename(args[1]))


@pytest.mark.parametrize("image, slot, scene_name, message", [
    (None, 0, None, "The source image is unavailable"),
    ("result", 3, None, "The selected render slot is unavailable"),
    ("result", -1, None, "The selected render slot is unavailable"),
    ("result", 1, "Nowhere", "The source scene is unavailable: Nowhere"),
    ("plain", 0, None, "Error: Did not write, no Multilayer Image"),
])
def test_render_file_passes_the_savers_refusals_through(tmp_path, rendered, image, slot, scene_name, message):
    image = {"result": rendered[0], "plain": bpy.testing.add_image("Plain", 2, 2)}.get(image)
    with pytest.raises(RuntimeError, match="^" + re.escape(message)):
        pb.render_file(image, slot, str(tmp_path), scene_name)
    assert os.listdir(tmp_path) == []


# -- catalog ----------------------------------------------------------------------------------


RGBA = "RGBA"


@pytest.mark.parametrize("parts, layers, views, expected", [
    # (view layer, pass, view, channels, data) of every spec
    ([part(names("ViewLayer.Combined", RGBA))], ["ViewLayer"], True,
     [("ViewLayer", "Combined", "Main", names("ViewLayer.Combined", RGBA), False)]),
    ([part(names("ViewLayer.Combined.left", RGBA))], ["ViewLayer"], True,
     [("ViewLayer", "Combined", "left", names("ViewLayer.Combined.left", RGBA), False)]),
    ([part(names("ViewLayer.Combined.left", RGBA))], None, None,
     [("Render", "ViewLayer.Combined.left", "Main", names("ViewLayer.Combined.left", RGBA), False)]),
    ([part(["A.B.Depth.Z"])], ["A", "A.B"], True,
     [("A.B", "Depth", "Main", ["A.B.Depth.Z"] * 3 + [MISSING], True)]),
    ([part(["A.Depth.Z"])], ["A", "A.B"], True,
     [("A", "Depth", "Main", ["A.Depth.Z"] * 3 + [MISSING], True)]),
    ([part(names("ViewLayer", RGBA))], ["ViewLayer"], True,
     [("ViewLayer", "Combined", "Main", names("ViewLayer", RGBA), False)]),
    ([part(names("Combined", RGBA), name="ViewLayer")], ["ViewLayer"], True,
     [("ViewLayer", "Combined", "Main", names("Combined", RGBA), False)]),
    ([part(names("Composite.Combined", RGBA))], ["ViewLayer"], True,
     [("Composite", "Combined", "Main", names("Composite.Combined", RGBA), False)]),
    ([part(list(RGBA))], ["ViewLayer"], True, [("Render", "Combined", "Main", list(RGBA), False)]),
    ([part(list("RGB"), name="Beauty")], ["ViewLayer"], True,
     [("Beauty", "Combined", "Main", list("RGB") + [MISSING], False)]),
    ([part(names("V.Normal", "XYZ"), name="")], ["V"], True,
     [("V", "Normal", "Main", names("V.Normal", "XYZ") + [MISSING], True)]),
    ([part(names("V.Vector", "XYZW"))], ["V"], True, [("V", "Vector", "Main", names("V.Vector", "XYZW"), True)]),
    ([part(names("V.UV", "UVA"))], ["V"], True, [("V", "UV", "Main", ["V.UV.U"] * 3 + [MISSING], True)]),
    ([part(names("V.CryptoObject00", RGBA))], ["V"], True,
     [("V", "CryptoObject00", "Main", names("V.CryptoObject00", RGBA), True)]),
    ([part(names("V.DiffCol", "RGB"))], ["V"], True, [("V", "DiffCol", "Main", names("V.DiffCol", "RGB") + [MISSING], False)]),
    ([part(names("V.mIsT", "RGB"))], ["V"], True, [("V", "mIsT", "Main", names("V.mIsT", "RGB") + [MISSING], True)]),
    ([part(["foo."])], ["V"], True, [("Render", "foo", "Main", ["foo."] * 3 + [MISSING], True)]),
    # every dot between the view layer's name and the pass goes
    ([part(["V...Depth.Z"])], ["V"], True, [("V", "Depth", "Main", ["V...Depth.Z"] * 3 + [MISSING], True)]),
    ([part(names("V..Combined", RGBA))], ["V"], True,
     [("V", "Combined", "Main", names("V..Combined", RGBA), False)]),
    ([part(["V.P.b", "V.P.R", "V.P.G", "V.P.B"])], ["V"], True,      # an exact key comes first
     [("V", "P", "Main", ["V.P.R", "V.P.G", "V.P.B", MISSING], False)]),
    # Colour components in any case, in the order R, G, B, A (the host names
    # Cryptomatte channels in lower case; a file lists them sorted).
    ([part(sorted(names("V.CryptoObject00.left", "rgba")))], ["V"], True,
     [("V", "CryptoObject00", "left", names("V.CryptoObject00.left", "rgba"), True)]),
    ([part(["V.P.a", "V.P.B", "V.P.g", "V.P.r"])], ["V"], True,
     [("V", "P", "Main", ["V.P.r", "V.P.g", "V.P.B", "V.P.a"], False)]),
    ([part(["V.P.x", "V.P.y", "V.P.z"])], ["V"], True,                # only colour keys ignore case
     [("V", "P", "Main", ["V.P.x"] * 3 + [MISSING], True)]),
    # Views: enabled ones only, the longest first; the first that ends the name wins.
    ([part(names("V.Combined.right", RGBA))], ["V"], ["left"],
     [("V", "Combined.right", "Main", names("V.Combined.right", RGBA), False)]),
    ([part(names("V.Combined.eft", RGBA)), part(names("V.Combined.x.left", RGBA), name="2")], ["V"],
     ["left", "x.left"],
     [("V", "Combined.eft", "Main", names("V.Combined.eft", RGBA), False),
      ("V", "Combined", "x.left", names("V.Combined.x.left", RGBA), False)]),
    # Groups in the order their prefix first appears; two parts may name the same pass.
    ([part(["L.B.R", "L.A.Z", "L.B.G", "L.B.B"]), part(["L.B.R", "L.B.G", "L.B.B"], name="x")], ["L"], True,
     [("L", "B", "Main", ["L.B.R", "L.B.G", "L.B.B", MISSING], False),
      ("L", "A", "Main", ["L.A.Z"] * 3 + [MISSING], True),
      ("L", "B", "Main", ["L.B.R", "L.B.G", "L.B.B", MISSING], False)]),
    ([part([])], ["V"], True, []),
    ([], ["V"], True, []),
])
def test_catalog_names_every_group(reader, parts, layers, views, expected):
    # The scene as the catalog reads it: its view layers' names, and its
    # render views ("left" and "right" on, as a new scene has them, unless
    # the case lists the ones that are on), with two views switched off.
    listed = views if isinstance(views, list) else []
    view_names = ["left", "right"] + [v for v in listed if v not in ("left", "right")]
    scene = types.SimpleNamespace(
        view_layers=[types.SimpleNamespace(name=n) for n in layers or ()],
        render=types.SimpleNamespace(views=[types.SimpleNamespace(name=n, use=views is True or n in listed)
                                            for n in view_names] + [types.SimpleNamespace(name="Combined", use=False)]))
    reader.parts = parts
    specs = pb.catalog("f.exr", None if layers is None else scene)
    assert reader.calls == [("exr_catalog", "f.exr")]
    assert [(s["view_layer"], s["pass"], s["view"], s["channels"], s["data"]) for s in specs] == expected


def test_catalog_spec_keys_windows_and_part_fields(scene, reader):
    reader.parts = [part(names("ViewLayer.Combined", RGBA), width=7, height=5),
                    part(names("ViewLayer.Depth", "Z"), name="second", width=3, height=2, origin=[-4, 9],
                         display_origin=[1, 2], display_size=[30, 20], extra="ignored")]
    first, second = pb.catalog("f.exr", scene)
    assert list(first.items()) == [
        ("part_index", 0), ("origin", [0, 0]), ("display_origin", [0, 0]), ("display_size", [7, 5]),
        ("part", ""), ("channels", names("ViewLayer.Combined", RGBA)), ("view_layer", "ViewLayer"),
        ("pass", "Combined"), ("view", "Main"), ("width", 7), ("height", 5), ("data", False)]
    assert (second["part_index"], second["part"], second["origin"], second["display_origin"],
            second["display_size"], second["width"], second["height"]) == (1, "second", [-4, 9], [1, 2], [30, 20], 3, 2)


def test_catalog_reads_json_bytes_and_reports_missing_fields(scene, reader, monkeypatch):
    monkeypatch.setattr(reader, "exr_catalog", lambda path: json.dumps([part(list(RGBA))]).encode())
    assert pb.catalog("f.exr")[0]["view_layer"] == "Render"
    for field in ("width", "height", "channels", "name"):
        record = part(list(RGBA))
        del record[field]
        monkeypatch.setattr(reader, "exr_catalog", lambda path, r=record: json.dumps([r]))
        with pytest.raises(KeyError, match=field):
            pb.catalog("f.exr")


@pytest.mark.parametrize("width, height, limit, refused_", [
    (16385, 1, 1 << 62, True),
    (1, 16385, 1 << 62, True),
    (16384, 16384, 16384 * 16384 * 64, False),
    (16384, 16384, 16384 * 16384 * 64 - 1, True),
    (100, 10, 100 * 10 * 64, False),
    (100, 10, 100 * 10 * 64 - 0.5, True),
])
def test_catalog_refuses_a_part_over_the_budget(reader, budget, monkeypatch, width, height, limit, refused_):
    from quillmere2.psd import worker
    monkeypatch.setattr(worker, "BUDGET", limit)
    reader.parts = [part(list(RGBA)), part(list(RGBA), width=width, height=height)]
    if refused_:
        with refused(PASS_TOO_LARGE):
            pb.catalog("f.exr")
    else:
        assert len(pb.catalog("f.exr")) == 2
    # The side is tested first: the budget is not asked for a part that is too long.
    assert len(budget) == (1 if max(width, height) > 16384 else 2)


def test_catalog_of_a_real_multilayer_file(tmp_path, scene, rendered):
    image = rendered[0]
    path = pb.render_file(image, 1, str(tmp_path))
    specs = pb.catalog(path, scene)
    found = {(s["view_layer"], s["pass"], s["view"]): s for s in specs}
    assert set(found) == {("Composite", "Combined", "Main"), ("Other.Layer", "Combined", "Main"),
                          ("ViewLayer", "Combined", "Main"), ("ViewLayer", "Depth", "Main"),
                          ("ViewLayer", "Normal", "Main"), ("ViewLayer", "Vector", "Main"),
                          ("ViewLayer", "DiffCol", "Main")}
    assert [found[k]["data"] for k in sorted(found)] == [False, False, False, True, False, True, True]
    assert found[("ViewLayer", "Vector", "Main")]["channels"] == names("ViewLayer.Vector", "XYZW")
    assert all((s["width"], s["height"], s["part"], s["part_index"]) == (5, 6, "", 0) for s in specs)
    # Without a scene, no view layer is known: every group is a pass of the one part.
    assert {s["view_layer"] for s in pb.catalog(path)} == {"Render", "Composite"}


def test_a_cryptomatte_pass_is_read_red_green_blue_alpha(tmp_path, scene):
    # The host writes Cryptomatte components in lower case; a file lists
    # them sorted ("a" first). Each of the four keeps its place.
    crypto = premultiplied(3, 4, 8)
    crypto[..., 3] = 0.25                             # an alpha apart from the colour
    bpy.testing.store_render(0, layers={"ViewLayer": {"Combined": premultiplied(3, 4, 9),
                                                      "CryptoObject00": crypto}})
    path = pb.render_file(bpy.testing.render_result(), 0, str(tmp_path))
    (spec,) = [s for s in pb.catalog(path, scene) if s["pass"] == "CryptoObject00"]
    assert spec["channels"] == names("ViewLayer.CryptoObject00", "rgba") and spec["data"] is True
    np.testing.assert_array_equal(pb.decode_pass(path, spec), crypto)


def test_catalog_of_a_real_stereo_file(tmp_path, scene):
    left, right = premultiplied(3, 4, 1), premultiplied(3, 4, 2)
    image = bpy.testing.store_render(0, {"left": left, "right": right}, views=("left", "right"))
    scene.render.use_multiview = True
    specs = pb.catalog(pb.render_file(image, 0, str(tmp_path)), scene)
    assert [(s["view_layer"], s["pass"], s["view"]) for s in specs] == [
        ("ViewLayer", "Combined", "left"), ("ViewLayer", "Combined", "right")]


# -- decode_pass --------------------------------------------------------------------------------


def spec_of(pass_name="DiffCol", channels=None, **extra):
    spec = {"part": "", "channels": channels or names("V.%s" % pass_name, RGBA), "pass": pass_name}
    spec.update(extra)
    return spec


def reference_decode(pixels, spec):
    """decode_pass in NumPy, step by step, from the top-down pixels read."""
    h, w = pixels.shape[:2]
    out = np.array(pixels, np.float32)
    if spec["channels"][3].startswith("__qm_"):
        out[..., 3] = 1.0
    dw, dh = spec.get("display_size", (w, h))
    ox, oy = spec.get("origin", (0, 0))
    dx, dy = spec.get("display_origin", (0, 0))
    if (dw, dh) != (w, h) or (ox, oy) != (dx, dy):
        canvas = np.zeros((dh, dw, 4), np.float32)
        x, y = ox - dx, oy - dy
        x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, dw), min(y + h, dh)
        if x1 > x0 and y1 > y0:
            canvas[y0:y1, x0:x1] = out[y0 - y:y1 - y, x0 - x:x1 - x]
        out = canvas
    out = out[::-1].copy()
    if spec["pass"].lower() in ("combined", "image") and not spec["channels"][3].startswith("__qm_"):
        alpha = out[..., 3:]
        with np.errstate(invalid="ignore", divide="ignore"):
            np.divide(out[..., :3], alpha, out=out[..., :3], where=alpha > 1e-8)
        out[..., :3][alpha[..., 0] <= 1e-8] = 0.0
    return out


def test_decode_pass_of_real_files_gives_straight_bottom_up_pixels(tmp_path, scene, rendered):
    image, passes, composite = rendered
    path = pb.render_file(image, 1, str(tmp_path))
    found = {(s["view_layer"], s["pass"]): s for s in pb.catalog(path, scene)}
    expected = {
        ("ViewLayer", "Combined"): straight(passes["ViewLayer"]["Combined"]),
        ("Other.Layer", "Combined"): straight(passes["Other.Layer"]["Combined"]),
        ("Composite", "Combined"): straight(composite),
        ("ViewLayer", "Vector"): passes["ViewLayer"]["Vector"],                  # data: as stored
        ("ViewLayer", "Depth"): opaque(passes["ViewLayer"]["Depth"]),            # no alpha: alpha 1
        ("ViewLayer", "Normal"): opaque(passes["ViewLayer"]["Normal"]),
        ("ViewLayer", "DiffCol"): opaque(passes["ViewLayer"]["DiffCol"]),
    }
    for key, pixels in expected.items():
        out = pb.decode_pass(path, found[key])
        assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable
        np.testing.assert_array_equal(out, pixels, err_msg=str(key))


@pytest.mark.parametrize("fill", [0.0, 7.0, float("nan")])
def test_decode_pass_gives_alpha_1_to_a_pass_without_alpha_whatever_the_reader_fills(
        tmp_path, scene, rendered, monkeypatch, fill):
    from quillmere2 import psd
    monkeypatch.setattr(psd, "MISSING_FILL", fill)
    path = pb.render_file(rendered[0], 1, str(tmp_path))
    depth = next(s for s in pb.catalog(path, scene) if s["pass"] == "Depth")
    out = pb.decode_pass(path, depth)
    assert np.all(out[..., 3] == 1.0)
    np.testing.assert_array_equal(out[..., 0], rendered[1]["ViewLayer"]["Depth"][..., 0])


@pytest.mark.parametrize("pass_name, alpha_channel, expected", [
    ("Combined", "V.Combined.A", [(1.0, 0.5, 0.2, 0.5), (0, 0, 0, 0), (0, 0, 0, 1e-8), (0, 0, 0, -0.5),
                                  (0.3, 0.2, 0.1, float("nan")), (2.0, 4.0, -2.0, 0.25)]),
    ("IMAGE", "V.IMAGE.A", [(1.0, 0.5, 0.2, 0.5), (0, 0, 0, 0), (0, 0, 0, 1e-8), (0, 0, 0, -0.5),
                            (0.3, 0.2, 0.1, float("nan")), (2.0, 4.0, -2.0, 0.25)]),
    ("Combined", MISSING, [(0.5, 0.25, 0.1, 1), (0.3, 0.2, 0.1, 1), (0.3, 0.2, 0.1, 1), (0.3, 0.2, 0.1, 1),
                           (0.3, 0.2, 0.1, 1), (0.5, 1.0, -0.5, 1)]),
    ("DiffCol", "V.DiffCol.A", [(0.5, 0.25, 0.1, 0.5), (0.3, 0.2, 0.1, 0), (0.3, 0.2, 0.1, 1e-8),
                                (0.3, 0.2, 0.1, -0.5), (0.3, 0.2, 0.1, float("nan")), (0.5, 1.0, -0.5, 0.25)]),
])
def test_decode_pass_straightens_main_colour_passes_only(reader, pass_name, alpha_channel, expected):
    reader.pixels = np.array([[(0.5, 0.25, 0.1, 0.5), (0.3, 0.2, 0.1, 0.0), (0.3, 0.2, 0.1, 1e-8),
                               (0.3, 0.2, 0.1, -0.5), (0.3, 0.2, 0.1, np.nan), (0.5, 1.0, -0.5, 0.25)]], np.float32)
    channels = names("V.%s" % pass_name, "RGB") + [alpha_channel]
    out = pb.decode_pass("f.exr", spec_of(pass_name, channels))
    np.testing.assert_allclose(out[0], np.array(expected, np.float32), rtol=1e-7)


def test_decode_pass_asks_the_reader_for_the_specs_part_and_channels(reader):
    reader.pixels = np.zeros((2, 3, 4), np.float32)
    pb.decode_pass("a.exr", spec_of("Combined", part="P"))                      # no part index: -1
    pb.decode_pass(pathlib.Path("b.exr"), spec_of("Combined", part_index=3))
    assert reader.calls == [("exr_pass", "a.exr", "P", names("V.Combined", RGBA), -1),
                            ("exr_pass", pathlib.Path("b.exr"), "", names("V.Combined", RGBA), 3)]


@pytest.mark.parametrize("windows, check", [
    # display 100 x 80 at (0, 0), data 40 x 30 at (10, 20): top-down rows 20..49, columns 10..49
    (dict(display_size=[100, 80], origin=[10, 20], display_origin=[0, 0]),
     lambda out, data: (out.shape == (80, 100, 4) and np.array_equal(out[30:60, 10:50], data[::-1])
                        and not out[:30].any() and not out[60:].any() and not out[:, :10].any()
                        and not out[:, 50:].any())),
    # data at (-5, 0), 20 wide, in a display 10 wide: its columns 5..14 land in 0..9
    (dict(display_size=[10, 30], origin=[-5, 0]),
     lambda out, data: out.shape == (30, 10, 4) and np.array_equal(out, data[::-1, 5:15])),
    # wholly outside the display window
    (dict(display_size=[10, 30], origin=[500, 0]), lambda out, data: out.shape == (30, 10, 4) and not out.any()),
    (dict(display_size=[40, 30], origin=[3, 4], display_origin=[3, 4]),         # the windows coincide
     lambda out, data: np.array_equal(out, data[::-1])),
    (dict(display_size=[40, 30], origin=[7, 7], display_origin=[9, 9]),         # same size, shifted
     lambda out, data: (np.array_equal(out[::-1][:28, :38], data[2:, 2:]) and not out[::-1][28:].any()
                        and not out[::-1][:, 38:].any())),
])
def test_decode_pass_places_the_data_window_in_the_display_window(reader, windows, check):
    data = premultiplied(30, 40 if windows["display_size"][0] != 10 else 20, 3)
    reader.pixels = data
    out = pb.decode_pass("f.exr", spec_of(**windows))
    assert check(out, data)
    np.testing.assert_array_equal(out, reference_decode(data, spec_of(**windows)))


def test_decode_pass_matches_the_numpy_rendition_for_random_windows(reader):
    rng = np.random.default_rng(11)
    for case in range(60):
        h, w = rng.integers(1, 12, 2)
        data = rng.uniform(-1, 2, (h, w, 4)).astype(np.float32)
        data[..., 3] = rng.choice([0.0, 1e-9, 0.5, 1.0, np.nan, -1.0], (h, w))
        spec = spec_of(rng.choice(["Combined", "image", "Depth"]),
                       display_size=[int(v) for v in rng.integers(1, 16, 2)],
                       origin=[int(v) for v in rng.integers(-15, 15, 2)],
                       display_origin=[int(v) for v in rng.integers(-5, 5, 2)])
        if case % 3 == 0:
            spec["channels"] = spec["channels"][:3] + [MISSING]
        reader.pixels = data
        np.testing.assert_array_equal(pb.decode_pass("f.exr", spec), reference_decode(data, spec),
                                      err_msg=repr(spec))


@pytest.mark.parametrize("windows, limit, refused_, asked", [
    (dict(display_size=[0, 10]), 1 << 40, True, 1),
    (dict(display_size=[10, -3]), 1 << 40, True, 1),
    (dict(display_size=[16385, 10]), 1 << 40, True, 1),            # the side first: no budget asked
    (dict(display_size=[100, 100]), 100 * 100 * 64 - 1, True, 2),
    (dict(display_size=[100, 100]), 100 * 100 * 64, False, 2),
    (dict(display_size=[4, 3]), 4 * 3 * 64, False, 1),              # the windows coincide: no placement
    (dict(display_size=[4, 3], origin=[1, 0]), 4 * 3 * 64, False, 2),
])
def test_decode_pass_refuses_a_display_window_over_the_budget(reader, budget, monkeypatch, windows, limit,
                                                                 refused_, asked):
    from quillmere2.psd import worker
    monkeypatch.setattr(worker, "BUDGET", limit)
    reader.pixels = np.ones((3, 4, 4), np.float32)
    if refused_:
        with refused(DISPLAY_TOO_LARGE):
            pb.decode_pass("f.exr", spec_of(**windows))
    else:
        pb.decode_pass("f.exr", spec_of(**windows))
    assert len(budget) == asked                      # the data window's check, then the display window's


def test_decode_pass_result_owns_its_memory(reader):
    raw = np.arange(2 * 3 * 4, dtype=np.float32)
    reader.answer = (3, 2, raw)                      # any bytes-like buffer
    out = pb.decode_pass("f.exr", spec_of())
    assert not np.shares_memory(out, raw) and out.base is None
    out[...] = -1
    assert raw[0] == 0 and pb.decode_pass("f.exr", spec_of())[1, 0, 0] == 0


def test_decode_pass_of_a_placed_real_file(tmp_path, scene):
    import OpenImageIO as oiio
    rng = np.random.default_rng(5)
    data = rng.uniform(0, 1, (3, 4)).astype(np.float32)
    path = str(tmp_path / "p.exr")
    specs = []
    for name, channels, origin in [("ViewLayer", ("Depth.Z",), (2, 1)), ("Other", tuple("RGB"), (0, 0))]:
        spec = oiio.ImageSpec(4, 3, len(channels), oiio.FLOAT)
        spec.channelnames = channels
        spec.x, spec.y = origin
        spec.full_x, spec.full_y, spec.full_width, spec.full_height = 0, 0, 7, 5
        spec.attribute("oiio:subimagename", name)
        specs.append(spec)
    out = oiio.ImageOutput.create("openexr")
    assert out.open(path, tuple(specs)), out.geterror()
    for index, spec in enumerate(specs):
        assert index == 0 or out.open(path, spec, "AppendSubimage")
        out.write_image(np.repeat(data[..., None], spec.nchannels, axis=-1))
    out.close()
    depth, other = pb.catalog(path, scene)                   # a new scene has the view layer "ViewLayer"
    assert (depth["view_layer"], depth["pass"], depth["origin"], depth["display_size"]) == (
        "ViewLayer", "Depth", [2, 1], [7, 5])
    assert (other["view_layer"], other["pass"], other["part_index"]) == ("Other", "Combined", 1)
    out = pb.decode_pass(path, depth)
    expected = np.zeros((5, 7, 4), np.float32)
    expected[1:4, 2:6, :3] = data[..., None]
    expected[1:4, 2:6, 3] = 1.0
    np.testing.assert_array_equal(out, expected[::-1])


# -- decode_preview ------------------------------------------------------------------------------


@pytest.mark.parametrize("size, limit, shape", [
    ((1920, 1080), 512, (270, 480)),
    ((512, 512), 512, (512, 512)),
    ((513, 10), 512, (5, 257)),
    ((7, 5), 2, (2, 2)),
    ((7, 5), 2.5, (2, 3)),
    ((7, 5), float("inf"), (5, 7)),
    ((7, 5), 1, (1, 1)),
])
def test_decode_preview_takes_every_step_th_pixel(reader, size, limit, shape):
    w, h = size
    reader.pixels = np.arange(h * w * 4, dtype=np.float32).reshape(h, w, 4)
    full = pb.decode_pass("f.exr", spec_of())
    out = pb.decode_preview("f.exr", spec_of(), limit)
    step = max(1, int(np.ceil(max(h, w) / limit)))
    assert out.shape == shape + (4,) and out.dtype == np.float32 and out.base is None
    np.testing.assert_array_equal(out, full[::step, ::step])


def test_decode_preview_default_limit_and_placement(reader):
    rng = np.random.default_rng(8)
    for _ in range(20):
        h, w = (int(v) for v in rng.integers(1, 1200, 2))
        data = rng.uniform(-1, 2, (h, w, 4)).astype(np.float32)
        spec = spec_of("Combined", display_size=[int(v) for v in rng.integers(1, 1500, 2)],
                       origin=[int(v) for v in rng.integers(-100, 100, 2)])
        reader.pixels = data
        step = max(1, int(np.ceil(max(spec["display_size"]) / 512)))
        np.testing.assert_array_equal(pb.decode_preview("f.exr", spec), reference_decode(data, spec)[::step, ::step])


@pytest.mark.parametrize("pass_name, data, mode", [
    ("DiffCol", False, None), ("Combined", None, None),
    ("Depth", True, "DEPTH"), ("Z", True, "DEPTH"), ("mist", True, "DEPTH"), ("NORMAL", True, "NORMAL"),
    ("Vector", True, "RAW"), ("Position", True, "RAW"), ("UV", True, "RAW"), ("IndexOB", True, "RAW"),
    ("CryptoObject00", True, "RAW"), ("Depth", False, None), ("Depth", 0, None), ("Depth", "yes", "DEPTH"),
])
def test_decode_preview_shows_data_passes_through_the_source_previews(reader, pass_name, data, mode):
    from quillmere2.core import feed_semantics
    rng = np.random.default_rng(2)
    reader.pixels = rng.uniform(-3, 40, (40, 30, 4)).astype(np.float32)
    spec = spec_of(pass_name, names("V." + pass_name, "XYZ") + [MISSING])
    if data is not None:
        spec["data"] = data
    small = pb.decode_pass("f.exr", spec)[::3, ::3]
    out = pb.decode_preview("f.exr", spec, 14)
    expected = small if mode is None else feed_semantics.preview_pixels(small, mode)
    np.testing.assert_array_equal(out, expected)


# -- capture ------------------------------------------------------------------------------------


def bound(layer, binding, scene=None, image=None):
    """A binding made and stored on the layer as the add-on does it."""
    record = pb.make_binding(binding, scene, None, None, image)
    pb.store_binding(layer, record, (scene, None, None, image))
    return record


def test_capture_of_a_render_pass(scene, layer, rendered, private_tempdir):
    image, passes, composite = rendered
    for view_layer, pass_name, expected in [
            ("Other.Layer", "Combined", straight(passes["Other.Layer"]["Combined"])),
            ("ViewLayer", "Normal", opaque(passes["ViewLayer"]["Normal"])),
            ("Composite", "Combined", straight(composite))]:
        record = bound(layer, {"kind": "RENDER", "slot": 1, "view_layer": view_layer, "pass": pass_name,
                               "channels": ["whatever.R"]}, scene)       # channels are not read
        np.testing.assert_array_equal(pb.capture(record, None, layer), expected)
        assert os.listdir(private_tempdir) == []
    assert image.render_slots.active_index == 0


def test_capture_makes_and_removes_its_own_directory(scene, layer, rendered, private_tempdir, monkeypatch):
    seen = []
    real_render_file = pb.render_file

    def render_file(image, slot, directory, owner):
        seen.append((os.path.basename(directory), sorted(os.listdir(directory)), owner))
        return real_render_file(image, slot, directory, owner)

    monkeypatch.setattr(pb, "render_file", render_file)
    record = bound(layer, {"kind": "RENDER", "slot": 1, "view_layer": "ViewLayer", "pass": "Depth"}, scene)
    pb.capture(record, layer=layer)
    pb.capture(record, layer=layer)
    assert [s[0].startswith("quillmere-passes-") for s in seen] == [True, True] and seen[0][0] != seen[1][0]
    assert [s[1:] for s in seen] == [([], scene)] * 2 and os.listdir(private_tempdir) == []


@pytest.mark.parametrize("change, binding", [
    ("rename", {"view_layer": "Other.Layer", "pass": "Combined"}),    # the view layer has another name now
    (None, {"view_layer": "Other.Layer", "pass": "Depth"}),          # a pass it does not render
    (None, {"view_layer": "ViewLayer", "pass": "Combined", "view": "left"}),
    (None, {"view_layer": "ViewLayer", "pass": "combined"}),         # names compare exactly
    (None, {"view_layer": "ViewLayer", "pass": "Combined", "view": ""}),
])
def test_capture_refuses_a_pass_the_slot_no_longer_holds(scene, layer, rendered, private_tempdir, change, binding):
    if change == "rename":
        scene.view_layers["Other.Layer"].name = "Renamed"
    record = bound(layer, dict({"kind": "RENDER", "slot": 1}, **binding), scene)
    with refused(PASS_GONE):
        pb.capture(record, layer=layer)
    assert os.listdir(private_tempdir) == []


def test_capture_of_a_view_needs_the_view_and_no_view_means_main(scene, layer, private_tempdir):
    left, right = premultiplied(3, 4, 1), premultiplied(3, 4, 2)
    bpy.testing.store_render(0, {"left": left, "right": right}, views=("left", "right"))
    scene.render.use_multiview = True
    record = bound(layer, {"kind": "RENDER", "slot": 0, "view_layer": "ViewLayer", "pass": "Combined",
                           "view": "right"}, scene)
    np.testing.assert_array_equal(pb.capture(record, layer=layer), straight(right))
    del record["view"]
    with refused(PASS_GONE):
        pb.capture(record, layer=layer)


def test_capture_decodes_the_first_matching_spec(scene, layer, rendered, private_tempdir, monkeypatch):
    specs = [{"view_layer": "V", "pass": "P", "view": "Main", "n": n} for n in range(2)]
    monkeypatch.setattr(pb, "catalog", lambda path, owner: [{"view_layer": "V", "pass": "Q", "view": "Main"}] + specs)
    monkeypatch.setattr(pb, "decode_pass", lambda path, spec: spec)
    record = bound(layer, {"kind": "RENDER", "slot": 1, "view_layer": "V", "pass": "P"}, scene)
    assert pb.capture(record, layer=layer) == specs[0]


@pytest.mark.parametrize("stage", ["render_file", "catalog", "decode_pass"])
def test_capture_removes_its_directory_when_a_step_fails(scene, layer, rendered, private_tempdir, monkeypatch,
                                                         stage):
    class Stop(Exception):
        pass

    def fail(*args):
        raise Stop(stage)

    monkeypatch.setattr(pb, stage, fail)
    record = bound(layer, {"kind": "RENDER", "slot": 1, "view_layer": "ViewLayer", "pass": "Combined"}, scene)
    with pytest.raises(Stop):
        pb.capture(record, layer=layer)
    assert os.listdir(private_tempdir) == []


@pytest.mark.parametrize("missing", ["slot", "view_layer", "pass"])
def test_capture_of_a_render_record_without_its_names(scene, layer, rendered, private_tempdir, missing):
    binding = {"kind": "RENDER", "slot": 1, "view_layer": "ViewLayer", "pass": "Combined"}
    del binding[missing]
    record = bound(layer, binding, scene)
    with pytest.raises(KeyError, match=missing):
        pb.capture(record, layer=layer)
    assert os.listdir(private_tempdir) == []


@pytest.mark.parametrize("host_refuses, message", [
    (False, NO_RENDER_DATA), (True, "Error: Image 'Render Result' does not have any image data\n")])
def test_capture_of_a_render_slot_that_is_empty(scene, layer, rendered, private_tempdir, host_refuses, message):
    bpy.testing.refuse_empty_slot_saves(host_refuses)
    record = bound(layer, {"kind": "RENDER", "slot": 0, "view_layer": "ViewLayer", "pass": "Combined"}, scene)
    with refused(message):
        pb.capture(record, layer=layer)
    assert os.listdir(private_tempdir) == []


def test_capture_of_a_render_result(scene, layer, rendered):
    from quillmere2.core import output_grab
    image, _, composite = rendered
    record = bound(layer, {"kind": "RESULT", "slot": 1}, scene)
    out = pb.capture(record, None, layer)
    np.testing.assert_array_equal(out, output_grab.capture_pixels(image, 1, scene))
    np.testing.assert_allclose(out, straight(composite), rtol=1e-6)


@pytest.mark.parametrize("kind", ["RESULT", "RENDER"])
@pytest.mark.parametrize("host", [None, "image"])
def test_capture_needs_the_render_result_image(scene, layer, kind, host):
    if host == "image":
        bpy.testing.add_image("Render Result", 2, 2)
    record = bound(layer, {"kind": kind, "slot": 99, "view_layer": "V", "pass": "P"}, scene)
    with refused(RENDER_UNAVAILABLE):
        pb.capture(record, layer=layer)


def test_capture_of_a_legacy_render_record(scene, rendered, private_tempdir):
    out = pb.capture({"kind": "RENDER", "scene": "Scene", "slot": 1, "view_layer": "Other.Layer",
                      "pass": "Combined"})
    np.testing.assert_array_equal(out, straight(rendered[1]["Other.Layer"]["Combined"]))


def test_capture_of_a_snapshot_is_a_copy_of_its_own(scene, layer):
    pixels = premultiplied(3, 5, 4)
    image = bpy.testing.add_image("Shot", 5, 3, pixels=pixels)
    record = bound(layer, {"kind": "SNAPSHOT"}, None, image)
    out = pb.capture(record, layer=layer)
    np.testing.assert_array_equal(out, pixels)
    out[...] = 9.0
    np.testing.assert_array_equal(pb.capture(record, layer=layer), pixels)


@pytest.mark.parametrize("binding, alpha_mode, exact", [
    (None, "PREMUL", False),                                            # colour
    ({"kind": "VIEWER", "data": True}, "PREMUL", False),                # data, alpha as coverage
    ({"kind": "VIEWER", "data": True, "alpha_is_data": True}, "CHANNEL_PACKED", True),
])
def test_a_viewer_snapshot_gives_back_its_pixels_after_a_reload(scene, layer, binding, alpha_mode, exact):
    # The host reads packed float pixels back under the image's alpha mode
    # (a "STRAIGHT" image gets its colour multiplied by alpha).
    pixels = np.tile(np.array([0.8, 0.4, 0.2, 0.5], np.float32), (4, 5, 1))
    pixels[0, 0] = (-0.5, 3.0, 1e4, 0.25)                               # HDR and negative colour
    pixels[0, 1] = (0.3, 0.6, 0.9, 1.0)
    image = pb.snapshot_viewer("Shot", pixels, "Viewer", binding)
    assert image.alpha_mode == alpha_mode and image.packed_file is not None
    record = bound(layer, {"kind": "SNAPSHOT"}, None, image)
    before = pb.capture(record, layer=layer)
    for _ in range(2):
        image.reload()                                                  # as reopening the file does
        after = pb.capture(record, layer=layer)
        if exact:
            np.testing.assert_array_equal(after, pixels)
        else:
            np.testing.assert_allclose(after, pixels, rtol=1e-6, atol=0)
        np.testing.assert_array_equal(after, before)


def test_capture_of_a_snapshot_without_pixels(scene, layer):
    image = bpy.testing.add_image("Empty")
    record = bound(layer, {"kind": "SNAPSHOT"}, None, image)
    with refused(NO_SNAPSHOT_PIXELS):
        pb.capture(record, layer=layer)


def test_capture_of_a_viewer(scene, tree, layer):
    node = viewer(tree)
    record = pb.make_binding({"kind": "VIEWER"}, scene, tree, node)
    pb.store_binding(layer, record, (scene, tree, node, None))
    with refused(EVALUATE_VIEWER):
        pb.capture(record, None, layer)
    tree.nodes.remove(node)
    with refused(VIEWER_GONE):
        pb.capture(record, None, layer)
    with refused(UNSUPPORTED):
        pb.capture(dict(record, kind="PAINTING"), None, layer)


@pytest.mark.parametrize("context", [None, object(), "context", bpy.context])
def test_capture_does_not_consult_the_context(scene, layer, context):
    image = bpy.testing.add_image("Shot", 2, 2, pixels=premultiplied(2, 2, 1))
    record = bound(layer, {"kind": "SNAPSHOT"}, None, image)
    np.testing.assert_array_equal(pb.capture(record, context, layer), premultiplied(2, 2, 1))
