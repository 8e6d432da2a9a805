"""The render side of the host stand-in: view layers and their passes, the
compositor trees of a scene, nodes with sockets and links, and the
compositor's Viewer image, as Blender's Python API has them."""
import numpy as np
import pytest

import bpy


@pytest.fixture
def scene():
    return bpy.context.scene


# -- view layers ----------------------------------------------------------------


def test_view_layers_new_names_uniquely_and_remove_frees(scene):
    layers = scene.view_layers
    first = layers[0]
    assert [l.name for l in layers] == ["ViewLayer"]
    a = layers.new("Background")
    b = layers.new("Background")
    c = layers.new("ViewLayer")
    assert [l.name for l in layers] == ["ViewLayer", "Background", "Background.001", "ViewLayer.001"]
    assert layers.get("Background.001") == b and layers["ViewLayer"] == first
    with pytest.raises(TypeError):
        a in layers                                 # membership by name only, as in the host
    assert "Background" in layers

    b.name = "Background"                           # onto a taken name: numbered
    assert b.name == "Background.001"
    layers.remove(a)
    assert [l.name for l in layers] == ["ViewLayer", "Background.001", "ViewLayer.001"]
    with pytest.raises(ReferenceError):
        a.name
    with pytest.raises(RuntimeError, match="not found"):
        layers.remove(bpy.data.scenes.new("Other").view_layers[0])
    layers.remove(b)
    layers.remove(c)
    with pytest.raises(RuntimeError, match="could not be removed"):
        layers.remove(first)                        # never the last one
    with pytest.raises(TypeError):
        layers.new(7)


def test_view_layer_passes_follow_the_flags_in_host_order(scene):
    layer = scene.view_layers[0]
    assert layer._s_passes() == [("Combined", "RGBA"), ("Depth", "Z")]
    layer.use_pass_z = False
    layer.use_pass_normal = True
    layer.use_pass_vector = True
    layer.use_pass_diffuse_color = True
    layer.use_pass_cryptomatte_object = True
    layer.pass_cryptomatte_depth = 3
    assert layer._s_passes() == [("Combined", "RGBA"), ("Normal", "XYZ"), ("Vector", "XYZW"),
                                 ("DiffCol", "RGB"), ("CryptoObject00", "rgba"),
                                 ("CryptoObject01", "rgba")]


def test_window_keeps_its_view_layer_by_name(scene):
    window = bpy.context.window
    second = scene.view_layers.new("Second")
    assert window.view_layer == scene.view_layers[0] and bpy.context.view_layer == scene.view_layers[0]
    window.view_layer = second
    assert window.view_layer == second and bpy.context.view_layer == second
    second.name = "Renamed"                         # the window follows a rename
    assert window.view_layer == second
    other = bpy.data.scenes.new("Other")
    window.scene = other                            # a scene without that layer shows its first
    assert window.view_layer == other.view_layers[0]
    window.scene = scene
    assert window.view_layer == second
    scene.view_layers.remove(second)
    assert window.view_layer == scene.view_layers[0]
    with pytest.raises(TypeError):
        window.view_layer = "Second"


# -- compositor trees of a scene -------------------------------------------------


def test_compositing_node_group_is_an_assignable_compositor_tree(scene):
    assert scene.compositing_node_group is None and not hasattr(scene, "node_tree")
    group = bpy.data.node_groups.new("Compositor", "CompositorNodeTree")
    scene.compositing_node_group = group
    assert scene.compositing_node_group == group and group.users == 1
    with pytest.raises(TypeError):
        scene.compositing_node_group = bpy.data.node_groups.new("Shader", "ShaderNodeTree")
    with pytest.raises(TypeError):
        scene.compositing_node_group = bpy.data.images.new("I", 1, 1)
    bpy.data.node_groups.remove(group)
    assert scene.compositing_node_group is None
    scene.compositing_node_group = None


def test_older_hosts_embed_the_compositor_tree_in_the_scene(scene):
    bpy.testing.set_profile("4.3")
    assert scene.node_tree is None and not hasattr(scene, "compositing_node_group")
    scene.use_nodes = True
    embedded = scene.node_tree
    assert embedded.bl_idname == "CompositorNodeTree" and scene.node_tree == embedded
    with pytest.raises(AttributeError):
        scene.compositing_node_group = bpy.data.node_groups.new("Compositor", "CompositorNodeTree")


# -- nodes, sockets and links ----------------------------------------------------


@pytest.fixture
def tree():
    return bpy.data.node_groups.new("Compositor", "CompositorNodeTree")


def test_compositor_nodes_have_the_host_types_names_and_sockets(tree):
    viewer = tree.nodes.new("CompositorNodeViewer")
    second = tree.nodes.new("CompositorNodeViewer")
    layers = tree.nodes.new("CompositorNodeRLayers")
    mix = tree.nodes.new("CompositorNodeMixRGB")
    assert (viewer.type, viewer.name, second.name) == ("VIEWER", "Viewer", "Viewer.001")
    assert (layers.type, layers.name, mix.type) == ("R_LAYERS", "Render Layers", "MIX_RGB")
    assert [(s.name, s.type, s.is_output) for s in viewer.inputs] == [("Image", "RGBA", False)]
    assert len(viewer.outputs) == 0
    assert [s.identifier for s in mix.inputs] == ["Fac", "Image", "Image_001"]
    assert layers.outputs["Depth"].type == "VALUE" and layers.outputs["Normal"].type == "VECTOR"
    assert viewer.inputs[0].node == viewer and viewer.id_data == tree
    assert viewer.select is True and tree.nodes.new("ShaderNodeFoo").type == "FOO"


def test_links_connect_outputs_to_inputs_one_link_per_input(tree):
    layers = tree.nodes.new("CompositorNodeRLayers")
    viewer = tree.nodes.new("CompositorNodeViewer")
    image_in = viewer.inputs[0]
    link = tree.links.new(layers.outputs["Image"], image_in)
    assert (link.from_node, link.from_socket, link.to_node, link.to_socket) == (
        layers, layers.outputs["Image"], viewer, image_in)
    assert image_in.links == (link,) and image_in.is_linked and layers.outputs["Image"].links == (link,)

    swapped = tree.links.new(image_in, layers.outputs["Depth"])     # given in reverse order
    assert swapped.from_socket == layers.outputs["Depth"] and swapped.to_socket == image_in
    assert image_in.links == (swapped,) and len(tree.links) == 1      # the old link was replaced
    with pytest.raises(ReferenceError):
        link.from_node
    kept = tree.links.new(layers.outputs["Image"], image_in, verify_limits=False)
    assert image_in.links == (swapped, kept)

    with pytest.raises(RuntimeError, match="direction"):
        tree.links.new(layers.outputs["Image"], layers.outputs["Alpha"])
    other = bpy.data.node_groups.new("Other", "CompositorNodeTree").nodes.new("CompositorNodeViewer")
    with pytest.raises(RuntimeError, match="locate"):
        tree.links.new(layers.outputs["Image"], other.inputs[0])
    with pytest.raises(TypeError):
        tree.links.new(layers, viewer)

    tree.links.remove(kept)
    assert image_in.links == (swapped,)
    tree.nodes.remove(layers)                       # a removed node takes its links along
    assert len(tree.links) == 0 and image_in.links == () and not image_in.is_linked


def test_active_node_and_update_tag(tree):
    a = tree.nodes.new("CompositorNodeViewer")
    b = tree.nodes.new("CompositorNodeViewer")
    assert tree.nodes.active is None
    tree.nodes.active = b
    assert tree.nodes.active == b
    tree.nodes.active = bpy.data.node_groups.new("Other", "CompositorNodeTree").nodes.new(
        "CompositorNodeViewer")                     # a node of another tree clears it
    assert tree.nodes.active is None
    tree.nodes.active = a
    tree.nodes.remove(a)
    assert tree.nodes.active is None
    with pytest.raises(TypeError):
        tree.nodes.active = "Viewer"
    tree.update_tag()
    tree.update_tag()
    assert tree._s_update_tags == 2


def test_nodes_carry_id_properties_and_die_with_their_tree(tree):
    node = tree.nodes.new("CompositorNodeViewer")
    node["_qm_source_uid"] = "a" * 32
    assert node.get("_qm_source_uid") == "a" * 32 and node.get("missing") is None
    socket = node.inputs[0]
    bpy.data.node_groups.remove(tree)
    for read in (lambda: node.name, lambda: socket.type):
        with pytest.raises(ReferenceError):
            read()


# -- the Viewer image --------------------------------------------------------------


def test_viewer_image_is_found_by_type_or_made(scene):
    assert all(i.type != "COMPOSITING" for i in bpy.data.images)
    bpy.testing.add_image("Viewer Node", 2, 2)      # a user's image holds the name
    viewer = bpy.testing.viewer_image()
    assert (viewer.name, viewer.type, viewer.source, tuple(viewer.size)) == (
        "Viewer Node.001", "COMPOSITING", "VIEWER", (0, 0))
    pixels = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4) / 24
    assert bpy.testing.viewer_image(pixels) == viewer
    assert tuple(viewer.size) == (3, 2) and np.allclose(np.array(viewer.pixels[:]), pixels.ravel())
    with pytest.raises(TypeError):
        bpy.types.Image("x", 1, 1, type="VIEWER")


def test_render_structs_come_as_new_wrappers_of_one_data(scene, tree):
    node = tree.nodes.new("CompositorNodeViewer")
    source = tree.nodes.new("CompositorNodeRLayers")
    link = tree.links.new(source.outputs[0], node.inputs[0])
    scene.compositing_node_group = tree
    layer = scene.view_layers.new("Second")
    tree.nodes.active = node
    for read in (lambda: tree.nodes[0], lambda: tree.nodes.active, lambda: node.inputs[0],
                 lambda: node.inputs[0].links[0], lambda: tree.links[0], lambda: link.to_node,
                 lambda: scene.compositing_node_group, lambda: scene.view_layers["Second"]):
        first, second = read(), read()
        assert first == second and first is not second and hash(first) == hash(second)
    assert tree.links[0] == link and scene.view_layers[1] == layer
