"""The stand-in's editor areas (assignable `type` and `ui_type`), node editor
spaces with their breadcrumb path, the window's scene and view layer, the
nodes that carry `is_active_output`, `bpy.ops` with the Viewer-activation
operator, and the outside display transform module."""
import numpy as np
import pytest

import bpy
from quillmere2.core import display_transform, history, utils


def area_of(kind):
    window = bpy.testing.open_window((kind,), make_current=True)
    return window, window.screen.areas[0]


def compositor_tree():
    scene = bpy.context.scene
    scene.compositing_node_group = bpy.data.node_groups.new("Compositor", "CompositorNodeTree")
    return scene.compositing_node_group


# -- areas, ui types and node editors ---------------------------------------------------


@pytest.mark.parametrize("ui, kind", [
    ("CompositorNodeTree", "NODE_EDITOR"), ("ShaderNodeTree", "NODE_EDITOR"), ("UV", "IMAGE_EDITOR"),
    ("IMAGE_EDITOR", "IMAGE_EDITOR"), ("OUTLINER", "OUTLINER"), ("TIMELINE", "DOPESHEET_EDITOR"),
    ("FCURVES", "GRAPH_EDITOR"), ("FILES", "FILE_BROWSER"), ("VIEW_3D", "VIEW_3D"),
])
def test_ui_type_names_the_editor_and_its_view(ui, kind):
    _, area = area_of("OUTLINER")
    area.ui_type = ui
    assert (area.type, area.ui_type) == (kind, ui)


def test_ui_type_refuses_a_space_type_that_is_no_view():
    _, area = area_of("OUTLINER")
    with pytest.raises(TypeError, match="enum \"NODE_EDITOR\" not found"):
        area.ui_type = "NODE_EDITOR"
    assert area.type == "OUTLINER"


def test_a_node_editor_keeps_its_space_across_type_switches():
    tree = compositor_tree()
    _, area = area_of("OUTLINER")
    area.type = "NODE_EDITOR"
    space = area.spaces.active
    assert (space.type, space.tree_type, space.pin, space.show_backdrop, len(space.path)) == \
        ("NODE_EDITOR", "ShaderNodeTree", False, False, 0)
    assert [r.type for r in area.regions] == ["HEADER", "TOOLS", "UI", "WINDOW"]
    space.path.start(tree)
    space.pin = True
    assert area.ui_type == "CompositorNodeTree"          # starting a path takes the tree's type
    assert space.node_tree == tree and space.edit_tree == tree
    area.type = "OUTLINER"
    area.type = "NODE_EDITOR"
    again = area.spaces.active
    assert again == space and again.pin and [p.node_tree for p in again.path] == [tree]


def test_node_editor_path_start_append_pop_clear():
    tree = compositor_tree()
    group = bpy.data.node_groups.new("Group", "ShaderNodeTree")
    inner = bpy.data.node_groups.new("Inner", "ShaderNodeTree")
    _, area = area_of("NODE_EDITOR")
    path = area.spaces.active.path
    path.start(group)
    path.append(inner)
    assert [p.node_tree for p in path] == [group, inner]
    assert area.spaces.active.edit_tree == inner and area.ui_type == "ShaderNodeTree"
    path.pop()
    assert [p.node_tree for p in path] == [group]
    path.start(tree)
    assert [p.node_tree for p in path] == [tree]
    path.clear()
    assert len(path) == 0 and area.spaces.active.node_tree is None
    with pytest.raises(TypeError, match="expected a NodeTree"):
        path.start("Group")


def test_window_scene_and_view_layer_are_assignable():
    window = bpy.context.window
    other = bpy.data.scenes.new("Other")
    layer = other.view_layers.new("Second")
    window.scene = other
    window.view_layer = layer
    assert window.scene == other and window.view_layer == layer
    with pytest.raises(TypeError):
        window.view_layer = "Second"


# -- bpy.ops ------------------------------------------------------------------------------


def compositor_editor(tree):
    window, area = area_of("NODE_EDITOR")
    space = area.spaces.active
    space.tree_type = "CompositorNodeTree"
    space.path.start(tree)
    region = next(r for r in area.regions if r.type == "WINDOW")
    return window, area, region


@pytest.mark.parametrize("profile", ["3.4", "4.3", "5.2"])
def test_only_group_and_shader_outputs_carry_is_active_output(profile):
    """As on every host: a compositor Viewer (nor any compositor node) has no
    `is_active_output`; group outputs and shader outputs have the flag."""
    bpy.testing.set_profile(profile)
    compositor = bpy.data.node_groups.new("Group", "CompositorNodeTree")
    shader = bpy.data.node_groups.new("Shader", "ShaderNodeTree")
    viewer = compositor.nodes.new("CompositorNodeViewer")
    without = [viewer, compositor.nodes.new("CompositorNodeRLayers"), compositor.nodes.new("CompositorNodeMixRGB")]
    group_output = compositor.nodes.new("NodeGroupOutput")
    outputs = [group_output, shader.nodes.new("ShaderNodeOutputMaterial"), shader.nodes.new("ShaderNodeOutputWorld")]
    assert not hasattr(bpy.types.Node, "is_active_output")
    assert [hasattr(n, "is_active_output") for n in without] == [False] * 3
    assert [n.is_active_output for n in outputs] == [False] * 3
    with pytest.raises(AttributeError, match="'CompositorNodeViewer' object has no attribute 'is_active_output'"):
        viewer.is_active_output
    with pytest.raises(AttributeError, match="is_active_output"):
        viewer.is_active_output = True
    assert not hasattr(compositor.nodes[viewer.name], "is_active_output")
    group_output.is_active_output = True
    assert compositor.nodes[group_output.name].is_active_output is True     # kept by the node, not the wrapper
    assert outputs[1].is_active_output is False
    with pytest.raises(TypeError, match="is_active_output expected True/False or 0/1, not str"):
        group_output.is_active_output = "yes"
    compositor.nodes.remove(group_output)
    with pytest.raises(ReferenceError):
        group_output.is_active_output


def test_activate_viewer_polls_for_a_compositor_editor():
    tree = compositor_tree()
    with pytest.raises(RuntimeError, match=r"^Operator bpy.ops.node.activate_viewer.poll\(\) failed, "
                                           r"context is incorrect$"):
        bpy.ops.node.activate_viewer()
    assert bpy.ops.node.activate_viewer.poll() is False
    window, area, region = compositor_editor(tree)
    with bpy.context.temp_override(window=window, area=area, region=region):
        assert bpy.ops.node.activate_viewer.poll() is True
    area.spaces.active.tree_type = "ShaderNodeTree"
    with bpy.context.temp_override(window=window, area=area, region=region):
        assert bpy.ops.node.activate_viewer.poll() is False
    assert bpy.testing.operator_calls() == []


def test_activate_viewer_makes_the_active_viewer_the_output_and_evaluates_it():
    tree = compositor_tree()
    first, second = tree.nodes.new("CompositorNodeViewer"), tree.nodes.new("CompositorNodeViewer")
    composite = tree.nodes.new("CompositorNodeComposite")
    output = np.random.default_rng(1).uniform(0, 1, (5, 7, 4)).astype(np.float32)
    bpy.testing.viewer_output(second, output)
    window, area, region = compositor_editor(tree)
    with bpy.context.temp_override(window=window, area=area, region=region):
        tree.nodes.active = composite
        assert bpy.ops.node.activate_viewer() == {"CANCELLED"}
        tree.nodes.active = second
        assert bpy.ops.node.activate_viewer() == {"FINISHED"}
    assert not any(hasattr(v, "is_active_output") for v in (first, second))    # the host marks no Viewer
    viewer = bpy.data.images["Viewer Node"]
    np.testing.assert_array_equal(utils.image_to_np(viewer), output)
    calls = bpy.testing.operator_calls()
    assert [c.idname for c in calls] == ["node.activate_viewer"] * 2
    assert calls[1].area == area and calls[1].region == region and calls[1].window == window
    assert calls[1].path == (tree,) and calls[1].active == second


def test_operator_result_switch_and_unknown_operators():
    tree = compositor_tree()
    viewer = tree.nodes.new("CompositorNodeViewer")
    bpy.testing.viewer_output(viewer, np.ones((2, 3, 4), np.float32))
    window, area, region = compositor_editor(tree)
    bpy.testing.operator_result("node.activate_viewer", {"CANCELLED"})
    with bpy.context.temp_override(window=window, area=area, region=region):
        tree.nodes.active = viewer
        assert bpy.ops.node.activate_viewer() == {"CANCELLED"}
        assert "Viewer Node" not in bpy.data.images             # nothing was evaluated
        with pytest.raises(TypeError, match="keyword \"name\" unrecognized"):
            bpy.ops.node.activate_viewer(name="Viewer")
    with pytest.raises(AttributeError, match="bpy.ops.node.no_such_operator\" error, could not be found"):
        bpy.ops.node.no_such_operator()
    with pytest.raises(ValueError):
        bpy.testing.operator_result("node.no_such_operator", {"CANCELLED"})
    bpy.testing.reset()
    assert bpy.testing.operator_calls() == []


# -- outside modules: display transform and history ----------------------------------------


def editable_image(pixels):
    image = utils.new_image("Result Source", pixels.shape[1], pixels.shape[0])
    utils.np_to_image(image, pixels)
    return image


def test_display_transform_carries_the_scene_view():
    scene = bpy.context.scene
    pixels = np.full((3, 4, 4), 0.5, np.float32)
    editable = editable_image(pixels)
    assert display_transform.prepare_scene(editable, scene, {"kind": "RESULT"}) is None
    scene.view_settings.view_transform = "Filmic"
    scene.view_settings.exposure = 1.0
    assert display_transform.prepare_scene(editable, scene, {"kind": "VIEWER", "data": True}) is None
    settings, (same, preview) = display_transform.prepare_scene(editable, scene, {"kind": "RESULT"})
    assert same == editable and preview.name == "Result Source Display"
    assert settings == {"view_transform": "Filmic", "look": "None", "exposure": 1.0, "gamma": 1.0}
    np.testing.assert_allclose(utils.image_to_np(preview)[..., :3], 1.0)
    layer = scene.quillmere.documents.add().layers.add()
    layer.image = editable
    display_transform.assign(layer, settings, (editable, preview))
    assert editable["display_view_transform"] == "Filmic" and preview["display_preview_of"] == editable.name
    assert [c[0] for c in display_transform.calls] == ["prepare_scene"] * 3 + ["assign"]


def test_history_drops_the_records_of_an_image():
    a, b = utils.new_image("A", 2, 2), utils.new_image("B", 2, 2)
    history.record_image(a, np.zeros((2, 2, 4), np.float32))
    history.record_image(b)
    history.record_image(a, None)
    assert history.drop_image(a) == 2 and history.drop_image(None) == 0
    assert [r.name for r in history.records] == ["B"]


# -- property callbacks and the document's render-slot choice ---------------------------------


@pytest.mark.parametrize("keyword, callback, message", [
    ("get", lambda: 0, "get keyword: expected a function taking 1 arguments, not 0"),
    ("set", lambda self: None, "set keyword: expected a function taking 2 arguments, not 1"),
    ("update", lambda *args: None, "update keyword: expected a function taking 2 arguments, not 0"),
    ("items", lambda self: [], "items keyword: expected a function taking 2 arguments, not 1"),
    ("get", len, "get keyword: expected a function type, not a builtin_function_or_method"),
])
def test_property_callbacks_are_functions_of_the_hosts_argument_counts(keyword, callback, message):
    keywords = {"items": [("A", "A", "")], keyword: callback}
    with pytest.raises(TypeError, match="^%s$" % message):
        bpy.types.Scene.qm_probe = bpy.props.EnumProperty(**keywords)


def test_render_slot_choice_offers_the_source_slots():
    image = bpy.testing.render_result(slots=3)
    image.render_slots[1].name = "Beauty"
    dc = bpy.context.scene.quillmere.documents.add()
    dc.render_source = image
    dc.render_slot = 7
    assert dc.render_slot_choice == "2"                     # read within the choices
    dc.render_slot_choice = "1"
    assert dc.render_slot == 1 and dc.render_slot_choice == "1"
    enum = type(dc).__dict__["render_slot_choice"]
    assert [item[1] for item in enum._items(dc)] == ["Slot 1", "Beauty", "Slot 3"]
