"""quillmere2.core.pass_binding, Viewer activation and snapshots: a named
Viewer evaluated by the host's Viewer-activation operator in a Compositor
node editor of the screen (borrowed from another editor when there is none),
the record that puts the editor back, and Viewer snapshot images."""
import json

import numpy as np
import pytest

import bpy
from quillmere2.core import feed_semantics, history, utils
from quillmere2.core import pass_binding as pb

TREE_GONE = "^The bound compositor tree is unavailable$"
VIEWER_GONE = "^The selected Viewer node is unavailable$"
NO_EDITOR = "^Open a Compositor editor to evaluate the bound Viewer$"
NOT_EVALUATED = "^Blender could not evaluate the bound Viewer$"


@pytest.fixture
def nodes(tree):
    """A render-layer node (selected and active), two Viewers, a Composite."""
    source = tree.nodes.new("CompositorNodeRLayers")
    first = tree.nodes.new("CompositorNodeViewer")
    second = tree.nodes.new("CompositorNodeViewer")
    composite = tree.nodes.new("CompositorNodeComposite")
    for node in (first, second, composite):
        node.select = False
    tree.nodes.active = source
    return source, first, second, composite


def screen(*kinds, current=0):
    """A current window whose screen holds areas of these kinds, the one at
    `current` the context's area (None: no area)."""
    window = bpy.testing.open_window(kinds, make_current=True)
    areas = list(window.screen.areas)
    if current is not None:
        bpy.testing.set_area(areas[current])
    return window, areas


def node_editor(area, tree_type="CompositorNodeTree", path=(), pin=False, backdrop=False):
    area.ui_type = tree_type
    space = area.spaces.active
    for index, node_tree in enumerate(path):
        (space.path.start if index == 0 else space.path.append)(node_tree)
    space.pin = pin
    space.show_backdrop = backdrop
    return space


def editor_state(area):
    space = area.spaces.active
    state = (area.type, area.ui_type)
    if area.type == "NODE_EDITOR":
        state += (space.pin, space.show_backdrop, tuple(p.node_tree for p in space.path))
    return state


def selection(tree):
    return [n.name for n in tree.nodes if n.select], tree.nodes.active


# -- activate_viewer: which area ---------------------------------------------------------


def test_the_own_compositor_editor_is_used_and_restored_exactly(tree, nodes):
    _, (area,) = screen("NODE_EDITOR")
    group = bpy.data.node_groups.new("Group", "CompositorNodeTree")
    node_editor(area, path=(tree, group), pin=False, backdrop=False)
    borrowed = pb.activate_viewer(bpy.context, nodes[2].name)
    assert isinstance(borrowed, tuple) and len(borrowed) == 7
    window = bpy.context.window
    assert borrowed == (area, "NODE_EDITOR", "CompositorNodeTree", (False, (tree, group), False), window,
                        bpy.context.scene, window.view_layer)
    assert editor_state(area) == ("NODE_EDITOR", "CompositorNodeTree", True, True, (tree,))
    pb.restore_editor(borrowed)
    assert editor_state(area) == ("NODE_EDITOR", "CompositorNodeTree", False, False, (tree, group))


def test_a_compositor_editor_is_used_even_when_it_is_not_first(tree, nodes):
    _, areas = screen("IMAGE_EDITOR", "OUTLINER", "NODE_EDITOR", "NODE_EDITOR")
    node_editor(areas[2], "ShaderNodeTree")
    node_editor(areas[3])
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name)
    assert borrowed[0] == areas[3]
    assert [a.type for a in areas] == ["IMAGE_EDITOR", "OUTLINER", "NODE_EDITOR", "NODE_EDITOR"]
    assert areas[2].ui_type == "ShaderNodeTree"


def test_an_outliner_is_borrowed_and_given_back(tree, nodes):
    window, areas = screen("IMAGE_EDITOR", "VIEW_3D", "OUTLINER")
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name)
    outliner = areas[2]
    assert borrowed[:4] == (outliner, "OUTLINER", "OUTLINER", None)
    assert editor_state(outliner) == ("NODE_EDITOR", "CompositorNodeTree", True, True, (tree,))
    assert [a.type for a in areas[:2]] == ["IMAGE_EDITOR", "VIEW_3D"]
    pb.restore_editor(borrowed)
    assert editor_state(outliner) == ("OUTLINER", "OUTLINER")


@pytest.mark.parametrize("kinds, current", [
    (("IMAGE_EDITOR", "VIEW_3D", "IMAGE_EDITOR"), 0),
    (("OUTLINER",), 0),                                   # the context's own area is never borrowed
    (("NODE_EDITOR", "VIEW_3D"), 0),                      # a shader editor of its own
])
def test_no_editor_to_borrow_is_refused_and_nothing_changes(scene, tree, nodes, kinds, current):
    other = bpy.data.scenes.new("Other")
    window, areas = screen(*kinds, current=current)
    if areas[0].type == "NODE_EDITOR":
        node_editor(areas[0], "ShaderNodeTree")
    before = [editor_state(a) for a in areas], selection(tree)
    window.scene = other
    with pytest.raises(RuntimeError, match=NO_EDITOR):
        pb.activate_viewer(bpy.context, nodes[1].name, scene=scene)
    assert ([editor_state(a) for a in areas], selection(tree)) == before
    assert window.scene == other and bpy.testing.operator_calls() == []


def test_a_borrowed_shader_editor_gets_its_whole_path_back(tree, nodes):
    root = bpy.data.node_groups.new("Material", "ShaderNodeTree")
    nested = bpy.data.node_groups.new("Nested", "ShaderNodeTree")
    deeper = bpy.data.node_groups.new("Deeper", "ShaderNodeTree")
    _, areas = screen("IMAGE_EDITOR", "NODE_EDITOR")
    node_editor(areas[1], "ShaderNodeTree", path=(root, nested, deeper), pin=True, backdrop=False)
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name)
    assert borrowed[1:4] == ("NODE_EDITOR", "ShaderNodeTree", (True, (root, nested, deeper), False))
    pb.restore_editor(borrowed)
    assert editor_state(areas[1]) == ("NODE_EDITOR", "ShaderNodeTree", True, False, (root, nested, deeper))


def test_an_empty_path_comes_back_empty(tree, nodes):
    _, areas = screen("IMAGE_EDITOR", "NODE_EDITOR")
    node_editor(areas[1], "TextureNodeTree", backdrop=True)
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name)
    assert borrowed[3] == (False, (), True)
    pb.restore_editor(borrowed)
    assert editor_state(areas[1]) == ("NODE_EDITOR", "TextureNodeTree", False, True, ())


# -- activate_viewer: the evaluation -----------------------------------------------------------


def test_the_viewer_is_evaluated_alone_selected_and_the_selection_comes_back(tree, nodes):
    source, first, second, composite = nodes
    first.select = True
    output = np.random.default_rng(2).uniform(0, 1, (3, 5, 4)).astype(np.float32)
    bpy.testing.viewer_output(second, output)
    window, areas = screen("IMAGE_EDITOR", "OUTLINER")
    before = selection(tree)
    pb.activate_viewer(bpy.context, second.name)
    (call,) = bpy.testing.operator_calls()
    region = next(r for r in areas[1].regions if r.type == "WINDOW")
    assert (call.window, call.area, call.region) == (window, areas[1], region)
    assert (call.tree_type, call.pin, call.show_backdrop, call.path) == ("CompositorNodeTree", True, True, (tree,))
    assert [n.name for n in call.selected] == [second.name] and call.active == second
    assert tree.__dict__["_s_update_tags"] >= 1
    assert selection(tree) == before                      # the Viewer is selected only as it was before
    assert not any(hasattr(n, "is_active_output") for n in (first, second))   # as on the host
    np.testing.assert_array_equal(utils.image_to_np(pb.viewer_image()), output)
    assert areas[1].__dict__["_s_redraws"] >= 1


def test_another_scene_is_shown_while_borrowed_and_given_back(tree, nodes):
    scene = bpy.context.scene
    other = bpy.data.scenes.new("Other")
    second_layer = other.view_layers.new("Second")
    window, areas = screen("IMAGE_EDITOR", "OUTLINER")
    window.scene = other
    window.view_layer = second_layer
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name, scene=scene, tree=tree)
    assert borrowed[4:] == (window, other, second_layer)
    assert window.scene == scene
    pb.restore_editor(borrowed)
    assert window.scene == other and window.view_layer == second_layer


def test_the_operator_without_finished_restores_everything(tree, nodes):
    bpy.testing.operator_result("node.activate_viewer", {"CANCELLED"})
    other = bpy.data.scenes.new("Other")
    window, areas = screen("IMAGE_EDITOR", "OUTLINER")
    window.scene = other
    before = selection(tree)
    with pytest.raises(RuntimeError, match=NOT_EVALUATED):
        pb.activate_viewer(bpy.context, nodes[1].name, scene=bpy.context.scene)
    assert window.scene == other and editor_state(areas[1]) == ("OUTLINER", "OUTLINER")
    assert selection(tree) == before


@pytest.mark.parametrize("failure", ["update_tag", "poll"])
def test_other_failures_propagate_after_the_same_restoration(tree, nodes, monkeypatch, failure):
    _, areas = screen("IMAGE_EDITOR", "OUTLINER")
    before = selection(tree)
    if failure == "update_tag":
        def refuse(self):
            raise ValueError("tree refused")

        monkeypatch.setattr(bpy.types.NodeTree, "update_tag", refuse)
        expected = (ValueError, "^tree refused$")
    else:
        # A tree of another kind in the editor's path: the operator's poll fails.
        monkeypatch.setattr(bpy.types.SpaceNodeEditorPath, "start",
                            lambda self, node_tree: self._s_items.clear())
        expected = (RuntimeError, r"poll\(\) failed, context is incorrect")
    with pytest.raises(expected[0], match=expected[1]):
        pb.activate_viewer(bpy.context, nodes[1].name)
    assert editor_state(areas[1]) == ("OUTLINER", "OUTLINER") and selection(tree) == before


def test_an_interrupt_keeps_the_editor_borrowed_but_puts_the_selection_back(tree, nodes, monkeypatch):
    _, areas = screen("IMAGE_EDITOR", "OUTLINER")

    def interrupt(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(bpy.types.NodeTree, "update_tag", interrupt)
    before = selection(tree)
    with pytest.raises(KeyboardInterrupt):
        pb.activate_viewer(bpy.context, nodes[1].name)
    assert areas[1].type == "NODE_EDITOR" and selection(tree) == before


# -- activate_viewer: refusals ---------------------------------------------------------------


def test_a_tree_that_is_not_the_scenes_is_refused(scene, tree, nodes):
    screen("IMAGE_EDITOR", "OUTLINER")
    bare = bpy.data.scenes.new("Bare")
    foreign = bpy.data.node_groups.new("Foreign", "CompositorNodeTree")
    for kwargs in ({"scene": bare}, {"tree": foreign}, {"scene": bare, "tree": tree}):
        with pytest.raises(RuntimeError, match=TREE_GONE):
            pb.activate_viewer(bpy.context, nodes[1].name, **kwargs)
    assert bpy.testing.operator_calls() == []


@pytest.mark.parametrize("name", ["Missing", "Render Layers", "Composite", "", "\udcff"])
def test_a_name_that_is_no_viewer_is_refused(tree, nodes, name):
    _, areas = screen("IMAGE_EDITOR", "OUTLINER")
    with pytest.raises(RuntimeError, match=VIEWER_GONE):
        pb.activate_viewer(bpy.context, name)
    assert areas[1].type == "OUTLINER"


# -- restore_editor ---------------------------------------------------------------------------


@pytest.mark.parametrize("borrowed", [None, (), [], ""])
def test_restore_of_nothing_does_nothing(borrowed):
    assert pb.restore_editor(borrowed) is None


@pytest.mark.parametrize("length", [6, 8])
def test_restore_of_another_length_fails_before_changing_anything(tree, nodes, length):
    _, areas = screen("IMAGE_EDITOR", "OUTLINER")
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name)
    record = (borrowed + (None,))[:length]
    with pytest.raises(ValueError, match="values to unpack"):
        pb.restore_editor(record)
    assert areas[1].type == "NODE_EDITOR"


def test_restore_after_the_scene_or_only_its_view_layer_went(tree, nodes):
    scene = bpy.context.scene
    other = bpy.data.scenes.new("Other")
    layer = other.view_layers.new("Second")
    window, areas = screen("IMAGE_EDITOR", "OUTLINER")
    window.scene, window.view_layer = other, layer
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name, scene=scene)
    other.view_layers.remove(layer)
    pb.restore_editor(borrowed)
    assert window.scene == other and window.view_layer.name == "ViewLayer"
    assert areas[1].type == "OUTLINER"

    window.view_layer = other.view_layers[0]
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name, scene=scene)
    bpy.data.scenes.remove(other)
    pb.restore_editor(borrowed)
    assert window.scene == scene and areas[1].type == "OUTLINER"


def test_restore_after_the_window_closed_is_quiet(tree, nodes):
    window, _ = screen("IMAGE_EDITOR", "OUTLINER")
    borrowed = pb.activate_viewer(bpy.context, nodes[1].name)
    bpy.testing.close_window(window)
    assert pb.restore_editor(borrowed) is None


# -- snapshot_viewer --------------------------------------------------------------------------


def test_a_snapshot_without_node_name_or_binding():
    pixels = np.random.default_rng(4).uniform(-1, 3, (4, 6, 4)).astype(np.float32)
    image = pb.snapshot_viewer("Viewer Snapshot", pixels)
    assert image.name == "Viewer Snapshot" and image.use_fake_user and image.packed_file is not None
    # Blender 3.4 keeps a boolean ID property as the int 1.
    assert image["_qm_viewer_snapshot"] == 1 and bool(image["_qm_viewer_snapshot"]) is True
    assert image["_qm_viewer_node"] == ""
    made = utils.new_image("Plain", 2, 2)
    assert image.colorspace_settings.name == made.colorspace_settings.name
    # Held premultiplied under "PREMUL", which the host reloads as stored.
    assert image.alpha_mode == "PREMUL" and image.get("_qm_alpha_data") is None
    expected = pixels.copy()
    expected[..., :3] *= expected[..., 3:]
    np.testing.assert_array_equal(utils.image_to_np(image), expected)


def test_a_snapshot_of_packed_data_carries_its_role_into_a_snapshot_binding():
    binding = {"kind": "VIEWER", "data": True, "alpha_is_data": True}
    image = pb.snapshot_viewer("Normals", np.zeros((2, 2, 4), np.float32), node_name="Viewer.001",
                               binding=binding)
    assert (image.colorspace_settings.name, image.alpha_mode, image["_qm_alpha_data"]) == \
        ("Non-Color", "CHANNEL_PACKED", True)
    assert image["_qm_viewer_node"] == "Viewer.001"
    record = pb.make_binding({"kind": "SNAPSHOT"}, None, None, None, image)
    assert (record["data"], record["alpha_is_data"]) == (True, True)
    colour = pb.snapshot_viewer("Colour", np.zeros((2, 2, 4), np.float32), binding={"kind": "VIEWER"})
    assert colour.colorspace_settings.name != "Non-Color"


@pytest.mark.parametrize("failing", ["pack", "configure_image", "role"])
def test_a_failed_snapshot_leaves_no_image_and_no_record(monkeypatch, failing):
    images, records = len(bpy.data.images), len(history.records)

    def refuse(*args, **kwargs):
        raise RuntimeError("refused")

    if failing == "pack":
        monkeypatch.setattr(bpy.types.Image, "pack", refuse)
    else:
        monkeypatch.setattr(feed_semantics, failing, refuse)
    with pytest.raises(RuntimeError, match="^refused$"):
        pb.snapshot_viewer("Viewer Snapshot", np.zeros((2, 2, 4), np.float32), binding={"kind": "VIEWER"})
    assert len(bpy.data.images) == images and len(history.records) == records


def test_a_stored_snapshot_binding_captures_the_snapshot(scene):
    pixels = np.random.default_rng(5).uniform(0, 1, (3, 3, 4)).astype(np.float32)
    image = pb.snapshot_viewer("Viewer Snapshot", pixels, "Viewer")
    layer = scene.quillmere.documents.add().layers.add()
    record = pb.make_binding({"kind": "SNAPSHOT"}, None, None, None, image)
    pb.store_binding(layer, record, (None, None, None, image))
    assert json.loads(layer.source_binding)["image"] == "Viewer Snapshot"
    np.testing.assert_allclose(pb.capture(record, None, layer), pixels, rtol=1e-6, atol=0)
