"""Node trees, nodes and materials."""
from .. import _rna
from .._rna import bpy_struct
from ..props import BoolProperty, FloatVectorProperty, PointerProperty, StringProperty
from ._base import ID, StructList
from .image import Image
from .scene import _NodeTreeOwner

# -- node trees and materials --------------------------------------------------

_TREE_TYPES = {"CompositorNodeTree": "COMPOSITING", "ShaderNodeTree": "SHADER",
               "TextureNodeTree": "TEXTURE", "GeometryNodeTree": "GEOMETRY"}


def _node_type(bl_idname):
    import re
    for prefix in ("CompositorNode", "ShaderNode", "TextureNode", "GeometryNode", "Node"):
        if bl_idname.startswith(prefix):
            bl_idname = bl_idname[len(prefix):]
            break
    words = re.findall(r"[A-Z][a-z0-9]*", bl_idname) or [bl_idname]
    return "_".join(w.upper() for w in words)


class Node(bpy_struct):
    """A node: `name` unique in its tree, `label`, `type`, `bl_idname`,
    `image`, `is_active_output`, ID properties."""

    _s_builtin = True
    _s_idprops_supported = True

    label: StringProperty(default="")
    image: PointerProperty(type=Image)
    mute: BoolProperty(default=False)
    is_active_output: BoolProperty(default=False)
    location: FloatVectorProperty(size=2, default=(0.0, 0.0))

    def __init__(self, tree, bl_idname, name):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = tree
        d["_s_attr"] = "nodes"
        d["_s_bl_idname"] = bl_idname
        d["_s_name"] = name

    @property
    def name(self):
        return self._s_name

    @name.setter
    def name(self, value):
        tree = self._s_owner
        self.__dict__["_s_name"] = tree.nodes._s_unique(value, exclude=self)

    @property
    def bl_idname(self):
        return self._s_bl_idname

    @property
    def type(self):
        return _node_type(self._s_bl_idname)


class Nodes(StructList):
    def __init__(self, tree):
        super().__init__()
        self._s_tree = tree
        self._s_active = None

    @property
    def active(self):
        return None if self._s_active is None else _rna.wrap(self._s_active)

    @active.setter
    def active(self, node):
        self._s_active = node

    def _s_unique(self, name, exclude=None):
        taken = {n.name for n in self._s_items if not _rna.same(n, exclude)}
        name = _rna.utf8_truncate(name, _rna.MAX_NAME_BYTES)
        if name not in taken:
            return name
        from .._data import unique_name
        return unique_name(name, taken, "Node")

    def new(self, type):
        if not isinstance(type, str) or not type:
            raise TypeError("Nodes.new(): expected a node type identifier")
        words = _node_type(type).replace("_", " ").title()
        node = Node(self._s_tree, type, self._s_unique(words))
        self._s_items.append(node)
        return _rna.wrap(node)

    def remove(self, node):
        if node not in self._s_items:
            raise RuntimeError("Nodes.remove(): node is not in this tree")
        self._s_items.remove(node)
        if _rna.same(self._s_active, node):
            self._s_active = None
        node._s_invalidate()

    def clear(self):
        for node in list(self._s_items):
            self.remove(node)


class NodeTree(ID):
    _s_builtin = True
    _s_default_name = "NodeTree"
    _s_data_attr = "node_groups"

    def __init__(self, name="", bl_idname="CompositorNodeTree"):
        if bl_idname not in _TREE_TYPES:
            raise TypeError("NodeTree: unknown tree type \"%s\"" % bl_idname)
        super().__init__(name)
        d = self.__dict__
        d["_s_bl_idname"] = bl_idname
        d["nodes"] = Nodes(self)
        d["_s_editable"] = True

    @property
    def bl_idname(self):
        return self._s_bl_idname

    @property
    def type(self):
        return _TREE_TYPES[self._s_bl_idname]

    @property
    def is_editable(self):
        return self._s_editable

    def _s_subtree(self):
        return list(self.nodes)

    def _s_invalidate(self):
        for node in self.nodes._s_items:
            node._s_invalidate()
        super()._s_invalidate()


class Material(_NodeTreeOwner, ID):
    _s_builtin = True
    _s_default_name = "Material"
    _s_data_attr = "materials"
    _s_tree_name = "Shader Nodetree"
    _s_tree_type = "ShaderNodeTree"

    def __init__(self, name=""):
        super().__init__(name)
        self.__dict__["_s_node_tree"] = None
        self.__dict__["_s_use_nodes"] = False
