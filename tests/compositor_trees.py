"""The scene's compositor tree, made as the host at hand keeps it: a
compositor node group assigned to the scene where the host has
`Scene.compositing_node_group` (Blender 5), else the tree embedded in the
scene (`use_nodes`, Blender 4 and older). For tests on either host and for
the real-host job's case files; and a material's node tree."""


def scene_compositor_tree(scene):
    """Gives `scene` a compositor tree (a new node group, or its embedded
    tree turned on) and answers it."""
    import bpy
    if hasattr(scene, "compositing_node_group"):
        scene.compositing_node_group = bpy.data.node_groups.new("Compositor", "CompositorNodeTree")
        return scene.compositing_node_group
    scene.use_nodes = True
    return scene.node_tree


def material_tree(material):
    """The node tree of `material`, turned on where the host makes materials
    without one (Blender 4 and older). Blender 5 makes every material with
    its tree and deprecates `use_nodes`, read or assigned (a warning whose
    error the host leaves pending when warnings are errors)."""
    if material.node_tree is None:
        material.use_nodes = True
    return material.node_tree


class compositor_tree:
    """The current scene's compositor tree inside a `with` block
    (`scene_compositor_tree`); afterwards the scene has the tree it had
    before, and a node group made for the block is removed."""

    def __enter__(self):
        import bpy
        self.scene = bpy.context.scene
        self.group = getattr(self.scene, "compositing_node_group", None)
        self.use_nodes = self.scene.use_nodes
        self.tree = scene_compositor_tree(self.scene)
        return self.tree

    def __exit__(self, *exc):
        import bpy
        if hasattr(self.scene, "compositing_node_group"):
            self.scene.compositing_node_group = self.group
            bpy.data.node_groups.remove(self.tree)
        self.scene.use_nodes = self.use_nodes
        return False
