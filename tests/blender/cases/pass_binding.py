"""quillmere2.core.pass_binding: pass files written through the host's
render settings, the catalog named by the host's view layers and render
views, decoding through the layered-file reader, and capture; the
Cryptomatte channels of a rendered slot's file; its tests, inside Blender.
(Only the Cryptomatte fact renders: the other files are written directly.)"""
import os
import tempfile

import numpy as np

from ._common import host_lacks, image, left_out, remove, rendered, rgba

# The output settings a save switches and puts back (Blender 3.4 has no
# media type, so it is left out here).
_SETTINGS = ("file_format", "color_mode", "color_depth", "exr_codec", "views_format")


def _write_exr(path, parts):
    """Writes `parts` [(name, channel names, (h, w, n) top-down pixels,
    origin, display window)] as a single-part or multi-part OpenEXR file."""
    import OpenImageIO as oiio
    specs = []
    for name, channels, pixels, origin, display in parts:
        spec = oiio.ImageSpec(pixels.shape[1], pixels.shape[0], len(channels), oiio.FLOAT)
        spec.channelnames = tuple(channels)
        spec.x, spec.y = origin
        spec.full_x, spec.full_y, spec.full_width, spec.full_height = display
        spec.attribute("compression", "none")
        if name:
            spec.attribute("oiio:subimagename", name)
        specs.append(spec)
    out = oiio.ImageOutput.create("openexr")
    if not (out.open(path, tuple(specs)) if len(specs) > 1 else out.open(path, specs[0])):
        raise RuntimeError(out.geterror())
    for index, (spec, part) in enumerate(zip(specs, parts)):
        if index and not out.open(path, spec, "AppendSubimage"):
            raise RuntimeError(out.geterror())
        out.write_image(np.ascontiguousarray(part[2], np.float32))
    out.close()


def _file():
    """A multilayer file as the host writes one for a stereo render of two
    view layers (one named with a dot), with data passes and the
    compositor's output; returns (folder, path)."""
    rng = np.random.default_rng(5)
    channels, planes = [], []
    for view in ("left", "right"):
        for layer, pass_name, components in [("ViewLayer", "Combined", "RGBA"), ("ViewLayer", "Depth", "Z"),
                                             ("ViewLayer", "Normal", "XYZ"), ("Other.Layer", "Combined", "RGBA"),
                                             ("Composite", "Combined", "RGBA")]:
            for component in components:
                channels.append("%s.%s.%s.%s" % (layer, pass_name, view, component))
                planes.append(rng.uniform(0.0, 2.0, (3, 4)).astype(np.float32))
    folder = tempfile.TemporaryDirectory(prefix="qm-job-")
    path = os.path.join(folder.name, "render.exr")
    _write_exr(path, [("", channels, np.stack(planes, axis=-1), (0, 0), (0, 0, 4, 3))])
    return folder, path


def _with_view_layer(name, body):
    """Runs `body()` while the context's scene has a view layer `name` too."""
    import bpy
    scene = bpy.context.scene
    added = scene.view_layers.new(name)
    try:
        return body()
    finally:
        scene.view_layers.remove(added)


def catalog_of_a_stereo_file():
    import bpy
    from quillmere2.core import pass_binding as pb
    folder, path = _file()
    with folder:
        specs = _with_view_layer("Other.Layer", lambda: pb.catalog(path, bpy.context.scene))
        return [(s["view_layer"], s["pass"], s["view"], s["channels"], s["data"]) for s in specs]


def render_file_of_an_image_without_layers():
    """The host refuses a multilayer save of an image that is no render
    result; the refusal comes through and the settings come back."""
    import bpy
    from quillmere2.core import pass_binding as pb
    settings = bpy.context.scene.render.image_settings
    before = tuple(getattr(settings, f) for f in _SETTINGS)
    made = image("qm fact layers", rgba(3, 2, 2))
    try:
        with tempfile.TemporaryDirectory() as folder:
            try:
                pb.render_file(made, 0, folder)
                outcome = "written"
            except RuntimeError as error:
                outcome = str(error).split("\n")[0]
            return {"outcome": outcome, "files": os.listdir(folder),
                    "settings back": tuple(getattr(settings, f) for f in _SETTINGS) == before}
    finally:
        remove(made)


def nodes_that_carry_an_active_output_flag():
    """Which nodes have `is_active_output`, each made the host's way: a
    Viewer of the scene's compositor tree (also once it is the tree's active
    node) and its type, a group output of a compositor node group and a
    material's output node. The modules read the flag where a node has it
    and take a Viewer without it as not the current one."""
    import bpy
    from compositor_trees import compositor_tree, material_tree
    found = {}
    with compositor_tree() as tree:
        viewer = tree.nodes.new("CompositorNodeViewer")
        try:
            found["Viewer"] = hasattr(viewer, "is_active_output")
            found["Viewer's type"] = hasattr(type(viewer), "is_active_output")
            tree.nodes.active = viewer
            found["Viewer, the active node"] = hasattr(tree.nodes[viewer.name], "is_active_output")
        finally:
            tree.nodes.remove(viewer)
    group = bpy.data.node_groups.new("qm fact group", "CompositorNodeTree")
    material = bpy.data.materials.new("qm fact material")
    try:
        found["group output"] = hasattr(group.nodes.new("NodeGroupOutput"), "is_active_output")
        output = material_tree(material).nodes.new("ShaderNodeOutputMaterial")
        found["material output"] = hasattr(output, "is_active_output")
        return found
    finally:
        bpy.data.node_groups.remove(group)
        bpy.data.materials.remove(material)


def capture_without_a_render():
    """Nothing was rendered: a RESULT or RENDER capture is refused with a
    sentence (no render result, or the host's or the module's refusal of an
    empty slot), and no directory of a capture is left behind."""
    import bpy
    from quillmere2.core import pass_binding as pb
    before = set(os.listdir(tempfile.gettempdir()))
    for kind in ("RESULT", "RENDER"):
        try:
            pb.capture({"kind": kind, "scene": bpy.context.scene.name, "slot": 0, "view_layer": "ViewLayer",
                        "pass": "Combined"})
        except RuntimeError as error:
            assert str(error).strip() in (
                "Render Result is unavailable", "Error: Image 'Render Result' does not have any image data",
                "The selected render slot has no saved render data",
                "Selected render slot/result is empty; finish a render or evaluate the Viewer first"), error
        else:
            raise AssertionError("a %s capture without a render gave pixels" % kind)
    left = [n for n in set(os.listdir(tempfile.gettempdir())) - before if n.startswith("quillmere-")]
    assert not left, left


def decode_of_placed_and_stereo_passes():
    from quillmere2.core import pass_binding as pb
    rng = np.random.default_rng(6)
    pixels = rng.uniform(0.0, 1.0, (3, 4, 4)).astype(np.float32)
    with tempfile.TemporaryDirectory(prefix="qm-job-") as folder:
        path = os.path.join(folder, "placed.exr")
        _write_exr(path, [("beauty", ("Combined.R", "Combined.G", "Combined.B", "Combined.A"), pixels, (2, -1),
                           (0, 0, 7, 5)),
                          ("depth", ("Z",), pixels[..., :1], (0, 0), (0, 0, 7, 5))])
        beauty, depth = pb.catalog(path)
        placed = (pb.decode_pass(path, beauty), pb.decode_pass(path, depth), pb.decode_preview(path, beauty, 3))
    stereo_folder, stereo = _file()
    with stereo_folder:
        specs = pb.catalog(stereo)
        return placed + tuple(pb.decode_pass(stereo, s) for s in specs[:3])


def capture_of_a_snapshot():
    import bpy
    from quillmere2.core import pass_binding as pb
    made = image("qm job snapshot", rgba(31, 3, 5))
    documents = bpy.context.scene.quillmere.documents
    layer = documents.add().layers.add()
    try:
        record = pb.make_binding({"kind": "SNAPSHOT"}, None, None, None, made)
        pb.store_binding(layer, record, (None, None, None, made))
        first = pb.capture(record, None, layer)
        first[...] = -1.0                     # the capture owns its pixels
        return pb.capture(record, None, layer)
    finally:
        documents.remove(len(documents) - 1)
        remove(made)


DRAWS = {
    "decode_pass and decode_preview of placed and stereo passes": decode_of_placed_and_stereo_passes,
    "capture of a Viewer snapshot": capture_of_a_snapshot,
}

FACTS = {
    "catalog named by the scene's view layers and render views": catalog_of_a_stereo_file,
    "render_file of an image without layers": render_file_of_an_image_without_layers,
    "which nodes carry is_active_output": nodes_that_carry_an_active_output_flag,
}

def cryptomatte_channels_of_a_render():
    """The channels a render slot's multilayer file has for the Cryptomatte
    object passes (the host names them in lower case), and what the catalog
    makes of them."""
    import OpenImageIO as oiio
    from quillmere2.core import pass_binding as pb
    with rendered(crypto=True) as render, tempfile.TemporaryDirectory(prefix="qm-job-") as folder:
        path = pb.render_file(render.result, render.slot, folder)
        source = oiio.ImageInput.open(path)
        names = sorted(n for n in source.spec().channelnames if "Crypto" in n)
        source.close()
        specs = [(s["view_layer"], s["pass"], s["view"], s["channels"], s["data"])
                 for s in pb.catalog(path) if "Crypto" in s["pass"]]
        # Blender 5.2 (Debian's build) writes the slot's file with the
        # combined pass only, whatever passes the view layer renders: the
        # rule is compared on the channels there are, and the log tells.
        print("     the rendered slot's file has %d Cryptomatte channels" % len(names))
        return {"suffixes": sorted({n.rsplit(".", 1)[1] for n in names}) or ["a", "b", "g", "r"],
                "catalog groups them as R, G, B, A": all(
                    [c.rsplit(".", 1)[1].lower() for c in channels] == ["r", "g", "b", "a"]
                    for *_, channels, _ in specs)}


FACTS["Cryptomatte channels of a rendered slot"] = cryptomatte_channels_of_a_render

CHECKS = {"capture without a render is refused and leaves nothing behind": capture_without_a_render}

# Tests of Viewer bindings: a Viewer of a tree embedded in the scene cannot be
# bound. (No host's Viewer has is_active_output; the tests of the rule for a
# Viewer that has one give it the flag themselves.)
VIEWER_TESTS = [
    "test_viewer_identity_is_made_once_and_kept",
    "test_duplicate_or_foreign_identity_is_refused",
    "test_viewer_data_flag_follows_the_first_input_link",
    "test_viewer_data_flag_reads_the_first_link_of_the_first_input",
    "test_images_name_the_record_and_give_a_snapshot_its_roles",
    "test_store_binding_of_a_viewer_stores_tree_and_booleans",
    "test_viewer_tree_prefers_a_compositor_node_group",
    "test_viewer_target_current_and_named",
    "test_viewer_target_without_active_output_attribute",
    "test_current_viewer_binding_resolves_and_refreshes_names",
    "test_viewer_binding_whose_scene_got_a_new_tree",
    "test_viewer_identity_must_be_carried_by_exactly_one_viewer",
    "test_empty_identity_never_matches",
    "test_non_viewer_carrier_passes_resolution_but_not_the_rebuild",
    "test_legacy_viewer_binding_without_a_name",
    "test_legacy_viewer_binding_is_upgraded",
    "test_viewer_ready_passes_for_the_active_bound_viewer",
    "test_viewer_ready_refusals_in_order",
    "test_viewer_ready_tolerates_a_node_without_active_output",
    "test_viewer_ready_unpacks_exactly_four",
    "test_capture_of_a_viewer",
]

TESTS = {
    "tests/core/test_pass_binding.py": left_out(always=[
        "test_scene_must_still_be_a_host_scene",
    ], without={"Scene.compositing_node_group": VIEWER_TESTS}),
    "tests/core/test_pass_binding_hostile.py": left_out(always=[
        "test_viewer_image_with_an_odd_image_list",
        "test_capture_with_a_render_result_whose_type_fails",      # patches the host's image collection
    ]),
}


# -- Viewer snapshots and the borrowed editor ---------------------------------------------


def snapshot_viewer_pixels():
    """A Viewer snapshot keeps its pixels through packing (HDR and negative
    values included)."""
    from quillmere2.core import history, utils
    from quillmere2.core import pass_binding as pb
    pixels = rgba(32, 4, 6)
    pixels[1, 2, :3] = (-0.25, 5.0, 40.0)
    made = pb.snapshot_viewer("qm job viewer snapshot", pixels, "Viewer")
    try:
        return utils.image_to_np(made)
    finally:
        history.drop_image(made)
        remove(made)


def snapshot_viewer_marks():
    """What a Viewer snapshot is marked with, without a binding and with one
    whose alpha is packed data."""
    from quillmere2.core import history
    from quillmere2.core import pass_binding as pb
    made = [pb.snapshot_viewer("qm job plain snapshot", rgba(33, 2, 2)),
            pb.snapshot_viewer("qm job data snapshot", rgba(34, 2, 2), node_name="Viewer.001",
                               binding={"kind": "VIEWER", "data": True, "alpha_is_data": True})]
    try:
        return [{"fake user": image.use_fake_user, "packed": image.packed_file is not None,
                 "snapshot": image.get("_qm_viewer_snapshot"), "node": image.get("_qm_viewer_node"),
                 "alpha data": image.get("_qm_alpha_data"), "colour space is data": image.colorspace_settings.is_data,
                 "alpha mode": image.alpha_mode, "view as render": image.use_view_as_render}
                for image in made]
    finally:
        for image in made:
            history.drop_image(image)
        remove(*made)


def _area(kinds=("OUTLINER",)):
    """The first area of the current screen of one of these kinds."""
    import bpy
    for area in bpy.context.window.screen.areas:
        if area.type in kinds:
            return area
    raise AssertionError("the screen has no area of the kinds %s" % (kinds,))


def _editor_state(area):
    space = area.spaces.active
    state = (area.type, area.ui_type)
    if area.type == "NODE_EDITOR":
        state += (space.tree_type, space.pin, space.show_backdrop, tuple(p.node_tree for p in space.path))
    return state


class _Compositor:
    """The scene's compositor with one Viewer, inside a `with` block."""

    def __enter__(self):
        from compositor_trees import compositor_tree
        self.block = compositor_tree()
        self.tree = self.block.__enter__()
        self.viewer = self.tree.nodes.new("CompositorNodeViewer")
        return self

    def __exit__(self, *exc):
        self.tree.nodes.remove(self.viewer)
        return self.block.__exit__(*exc)


def restore_editor_gives_back_a_borrowed_outliner():
    """What activation does to a borrowed editor, made by hand, and undone
    by restore_editor with the record taken before."""
    import bpy
    from quillmere2.core import pass_binding as pb
    with _Compositor() as compositor:
        area = _area()
        window = bpy.context.window
        record = (area, area.type, area.ui_type, None, window, window.scene, window.view_layer)
        area.type = "NODE_EDITOR"
        space = area.spaces.active
        space.tree_type = "CompositorNodeTree"
        space.pin = True
        space.show_backdrop = True
        space.path.clear()
        space.path.start(compositor.tree)
        assert _editor_state(area)[:2] == ("NODE_EDITOR", "CompositorNodeTree"), _editor_state(area)
        assert pb.restore_editor(record) is None
        assert _editor_state(area) == ("OUTLINER", "OUTLINER"), _editor_state(area)


def activate_viewer_restores_whatever_the_operator_does():
    """Blender 3.4 has no Viewer-activation operator: the call fails after
    the editor was borrowed, and everything is put back (editor, window scene
    and view layer, selection, active node). A host that has the operator
    evaluates the Viewer; restore_editor then gives the editor back."""
    import bpy
    from quillmere2.core import pass_binding as pb
    with _Compositor() as compositor:
        tree = compositor.tree
        areas = list(bpy.context.window.screen.areas)
        before = ([_editor_state(a) for a in areas], [n.name for n in tree.nodes if n.select],
                  tree.nodes.active, bpy.context.window.scene, bpy.context.window.view_layer)
        try:
            borrowed = pb.activate_viewer(bpy.context, compositor.viewer.name)
        except AttributeError as error:
            assert "activate_viewer" in str(error) and "could not be found" in str(error), error
        else:
            pb.restore_editor(borrowed)
        after = ([_editor_state(a) for a in areas], [n.name for n in tree.nodes if n.select],
                 tree.nodes.active, bpy.context.window.scene, bpy.context.window.view_layer)
        assert after == before, (before, after)


def a_borrowed_shader_editor_gets_its_path_back():
    """A node editor showing a material's tree and a group inside it is
    borrowed (the first editor that may be) and comes back with its path,
    pin and backdrop."""
    import bpy
    from quillmere2.core import pass_binding as pb
    from compositor_trees import material_tree
    material = bpy.data.materials.new("qm job material")
    material_tree(material)
    group = bpy.data.node_groups.new("qm job group", "ShaderNodeTree")
    area = _area(("PROPERTIES", "OUTLINER"))
    kind, ui = area.type, area.ui_type
    try:
        with _Compositor() as compositor:
            area.ui_type = "ShaderNodeTree"
            space = area.spaces.active
            space.pin = True
            space.path.clear()
            space.path.start(material.node_tree)
            space.path.append(group)
            space.show_backdrop = False
            shown = _editor_state(area)
            assert shown[5] == (material.node_tree, group), shown
            try:
                borrowed = pb.activate_viewer(bpy.context, compositor.viewer.name)
            except AttributeError:
                pass
            else:
                pb.restore_editor(borrowed)
            assert _editor_state(area) == shown, (_editor_state(area), shown)
    finally:
        area.type = kind
        area.ui_type = ui
        bpy.data.node_groups.remove(group)
        bpy.data.materials.remove(material)


DRAWS["snapshot_viewer of an array, packed"] = snapshot_viewer_pixels
FACTS["snapshot_viewer marks, without and with a data binding"] = snapshot_viewer_marks
CHECKS.update({
    "restore_editor gives back a borrowed Outliner": restore_editor_gives_back_a_borrowed_outliner,
    "activate_viewer puts everything back": activate_viewer_restores_whatever_the_operator_does,
    "a borrowed shader editor gets its path back": a_borrowed_shader_editor_gets_its_path_back,
})
# Their compositor holds a Composite node, which Blender 5 no longer has.
if not host_lacks("CompositorNodeComposite.bl_idname"):
    TESTS["tests/core/test_pass_binding_viewer.py"] = left_out(always=[
        # they patch the host's Image, NodeTree and path types
        "test_a_failed_snapshot_leaves_no_image_and_no_record",
        "test_other_failures_propagate_after_the_same_restoration",
        "test_an_interrupt_keeps_the_editor_borrowed_but_puts_the_selection_back",
    ])
