"""Node trees, nodes, their sockets and links, and materials."""
import warnings

from .. import _rna
from .._rna import bpy_struct
from ..props import BoolProperty, FloatVectorProperty, PointerProperty, StringProperty
from ._base import ID, StructList
from .image import Image
from .scene import _NodeTreeOwner

# -- node kinds ------------------------------------------------------------------

_TREE_TYPES = {"CompositorNodeTree": "COMPOSITING", "ShaderNodeTree": "SHADER",
               "TextureNodeTree": "TEXTURE", "GeometryNodeTree": "GEOMETRY"}

# Nodes the stand-in knows in full: bl_idname -> (type, default name, input
# sockets, output sockets), a socket being (name, socket type). Other node
# types are made with a type and name derived from their bl_idname and no
# sockets.
_VALUE, _VECTOR, _RGBA = "VALUE", "VECTOR", "RGBA"
_NODE_KINDS = {
    "CompositorNodeViewer": ("VIEWER", "Viewer", [("Image", _RGBA)], []),
    "CompositorNodeComposite": ("COMPOSITE", "Composite", [("Image", _RGBA)], []),
    "CompositorNodeRLayers": ("R_LAYERS", "Render Layers", [], [
        ("Image", _RGBA), ("Alpha", _VALUE), ("Depth", _VALUE), ("Normal", _VECTOR), ("UV", _VECTOR),
        ("Vector", _VECTOR), ("Position", _VECTOR), ("Mist", _VALUE), ("IndexOB", _VALUE),
        ("IndexMA", _VALUE), ("DiffCol", _RGBA), ("Emit", _RGBA), ("AO", _RGBA)]),
    "CompositorNodeImage": ("IMAGE", "Image", [], [("Image", _RGBA), ("Alpha", _VALUE)]),
    "CompositorNodeValue": ("VALUE", "Value", [], [("Value", _VALUE)]),
    "CompositorNodeRGB": ("RGB", "RGB", [], [("RGBA", _RGBA)]),
    "CompositorNodeMath": ("MATH", "Math", [("Value", _VALUE)] * 3, [("Value", _VALUE)]),
    "CompositorNodeMixRGB": ("MIX_RGB", "Mix", [("Fac", _VALUE), ("Image", _RGBA), ("Image", _RGBA)],
                             [("Image", _RGBA)]),
    "CompositorNodeCombineXYZ": ("COMBINE_XYZ", "Combine XYZ", [("X", _VALUE), ("Y", _VALUE), ("Z", _VALUE)],
                                 [("Vector", _VECTOR)]),
    "CompositorNodeSeparateXYZ": ("SEPARATE_XYZ", "Separate XYZ", [("Vector", _VECTOR)],
                                  [("X", _VALUE), ("Y", _VALUE), ("Z", _VALUE)]),
    "CompositorNodeNormalize": ("NORMALIZE", "Normalize", [("Value", _VALUE)], [("Value", _VALUE)]),
}


def _node_type(bl_idname):
    kind = _NODE_KINDS.get(bl_idname)
    if kind is not None:
        return kind[0]
    import re
    for prefix in ("CompositorNode", "ShaderNode", "TextureNode", "GeometryNode", "Node"):
        if bl_idname.startswith(prefix):
            bl_idname = bl_idname[len(prefix):]
            break
    words = re.findall(r"[A-Z][a-z0-9]*", bl_idname) or [bl_idname]
    return "_".join(w.upper() for w in words)


# Node types that carry `is_active_output` on the host: the output nodes of
# shader trees and group outputs. No compositor node has it (a Viewer
# neither: which Viewer is active the host keeps to itself).
_ACTIVE_OUTPUT_KINDS = frozenset(("NodeGroupOutput", "ShaderNodeOutputMaterial", "ShaderNodeOutputWorld",
                                  "ShaderNodeOutputLight", "ShaderNodeOutputLineStyle"))
_ACTIVE_OUTPUT = _rna.make_property("is_active_output", BoolProperty(default=False), builtin=True)


def _default_name(bl_idname):
    kind = _NODE_KINDS.get(bl_idname)
    return kind[1] if kind is not None else _node_type(bl_idname).replace("_", " ").title()


# -- sockets and links ---------------------------------------------------------------


class NodeSocket(bpy_struct):
    """An input or output of a node: `name`, `identifier` (the name, with
    "_001", ... for a repeated name on the same side), `type` ("VALUE",
    "VECTOR", "RGBA", ...), `is_output`, `node`, `enabled`, `hide`, and, as
    the host computes them from the tree's links, `links` (a tuple, in the
    tree's link order) and `is_linked`."""

    _s_builtin = True

    enabled: BoolProperty(default=True)
    hide: BoolProperty(default=False)

    def __init__(self, node, name, identifier, type, is_output):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = node
        d["_s_attr"] = "outputs" if is_output else "inputs"
        d["_s_name"] = name
        d["_s_identifier"] = identifier
        d["_s_type"] = type
        d["_s_is_output"] = is_output

    @property
    def name(self):
        return self._s_name

    @property
    def identifier(self):
        return self._s_identifier

    @property
    def type(self):
        return self._s_type

    @property
    def is_output(self):
        return self._s_is_output

    @property
    def node(self):
        return self._s_owner

    @property
    def id_data(self):
        return self._s_owner.id_data

    @property
    def links(self):
        tree = self._s_owner._s_owner
        return tuple(link for link in tree.links
                     if link.from_socket == self or link.to_socket == self)

    @property
    def is_linked(self):
        return len(self.links) > 0


def _sockets(node, specs, is_output):
    sockets = []
    seen = {}
    for name, type_ in specs:
        count = seen.get(name, 0)
        seen[name] = count + 1
        identifier = name if count == 0 else "%s_%03d" % (name, count)
        sockets.append(NodeSocket(node, name, identifier, type_, is_output))
    return StructList(sockets)


class NodeLink(bpy_struct):
    """A link from an output socket to an input socket of the same tree."""

    _s_builtin = True

    is_muted: BoolProperty(default=False)

    def __init__(self, tree, from_socket, to_socket):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = tree
        d["_s_attr"] = "links"
        d["_s_from"] = from_socket
        d["_s_to"] = to_socket

    @property
    def from_socket(self):
        return self._s_from

    @property
    def to_socket(self):
        return self._s_to

    @property
    def from_node(self):
        return self._s_from.node

    @property
    def to_node(self):
        return self._s_to.node

    @property
    def is_valid(self):
        return True

    @property
    def is_hidden(self):
        return False

    @property
    def id_data(self):
        return self._s_owner


class NodeLinks(StructList):
    """`tree.links`: `new(input, output, verify_limits=True)` links two
    sockets of the tree (given in either order, as the host swaps them; an
    input socket takes one link, so with `verify_limits` a new link replaces
    the input's old one), `remove(link)`, `clear()`."""

    def __init__(self, tree):
        super().__init__()
        self._s_tree = tree

    def _s_owns(self, socket):
        node = socket.node
        return any(n == node for n in self._s_tree.nodes._s_items)

    def new(self, input, output, verify_limits=True, handle_dynamic_sockets=False):
        for socket, what in ((input, "input"), (output, "output")):
            if not isinstance(socket, NodeSocket):
                raise TypeError("NodeLinks.new(): error with argument \"%s\" - expected a NodeSocket,"
                                " not %s" % (what, type(socket).__name__))
        if not (self._s_owns(input) and self._s_owns(output)):
            raise RuntimeError("Error: Unable to locate sockets in node tree")
        if input.is_output == output.is_output:
            raise RuntimeError("Error: Same input/output direction of sockets")
        from_socket, to_socket = (input, output) if input.is_output else (output, input)
        if verify_limits:
            for link in [l for l in self._s_items if l.to_socket == to_socket]:
                self.remove(link)
        link = NodeLink(self._s_tree, from_socket, to_socket)
        self._s_items.append(link)
        return _rna.wrap(link)

    def remove(self, link):
        if not isinstance(link, NodeLink):
            raise TypeError("NodeLinks.remove(): expected a NodeLink, not %s" % type(link).__name__)
        index = next((i for i, item in enumerate(self._s_items) if item == link), None)
        if index is None:
            raise RuntimeError("Error: Unable to locate link in node tree")
        self._s_items.pop(index)._s_invalidate()

    def clear(self):
        for link in self._s_items:
            link._s_invalidate()
        self._s_items.clear()

    def _s_drop_node(self, node):
        kept = []
        for link in self._s_items:
            if link.from_node == node or link.to_node == node:
                link._s_invalidate()
            else:
                kept.append(link)
        self._s_items[:] = kept


# -- nodes -------------------------------------------------------------------------------


class Node(bpy_struct):
    """A node: `name` unique in its tree, `label`, `type`, `bl_idname`,
    `select` (on for a new node, as the host makes it), `inputs` and
    `outputs` (the sockets of its kind), `image`, ID properties.

    `is_active_output` (False until assigned; the stand-in does not pick an
    active output itself) exists only on the node types that have it on the
    host, group outputs and shader output nodes: reading or assigning it on
    any other node, a compositor Viewer included, raises AttributeError, and
    `hasattr(node, "is_active_output")` is False there, as on the host."""

    _s_builtin = True
    _s_idprops_supported = True

    label: StringProperty(default="")
    image: PointerProperty(type=Image)
    mute: BoolProperty(default=False)
    select: BoolProperty(default=True)
    location: FloatVectorProperty(size=2, default=(0.0, 0.0))

    def __init__(self, tree, bl_idname, name):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = tree
        d["_s_attr"] = "nodes"
        d["_s_bl_idname"] = bl_idname
        d["_s_name"] = name
        kind = _NODE_KINDS.get(bl_idname)
        inputs, outputs = (kind[2], kind[3]) if kind is not None else ((), ())
        d["inputs"] = _sockets(self, inputs, False)
        d["outputs"] = _sockets(self, outputs, True)

    def __getattr__(self, name):
        # Reached only for what the type does not have: the flag of the node
        # types that carry it.
        bl_idname = object.__getattribute__(self, "__dict__").get("_s_bl_idname")
        if name == "is_active_output" and bl_idname in _ACTIVE_OUTPUT_KINDS:
            return _ACTIVE_OUTPUT.__get__(self, type(self))
        raise AttributeError("'%s' object has no attribute '%s'" % (bl_idname or type(self).__name__, name))

    def __setattr__(self, name, value):
        if (name == "is_active_output" and self.__dict__.get("_s_bl_idname") in _ACTIVE_OUTPUT_KINDS
                and not hasattr(type(self), name)):
            _ACTIVE_OUTPUT.__set__(self, value)
            return
        super().__setattr__(name, value)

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

    @property
    def id_data(self):
        return self._s_owner

    def _s_invalidate(self):
        d = self.__dict__
        if not d["_s_removed"]:
            for socket in d["inputs"]._s_items + d["outputs"]._s_items:
                socket._s_invalidate()
        super()._s_invalidate()


class Nodes(StructList):
    """`tree.nodes`: `new(type)`, `remove(node)` (its links go with it),
    `clear()`, and `active`, the tree's active node: assigning a node of
    another tree clears it, as the host does."""

    def __init__(self, tree):
        super().__init__()
        self._s_tree = tree

    def _s_unique(self, name, exclude=None):
        taken = {n.name for n in self._s_items if not n == exclude}
        name = _rna.utf8_truncate(name, _rna.MAX_NAME_BYTES)
        if name not in taken:
            return name
        from .._data import unique_name
        return unique_name(name, taken, "Node")

    @property
    def active(self):
        node = self._s_tree.__dict__["_s_active_node"]
        return _rna.wrap(node) if node is not None and any(n == node for n in self._s_items) else None

    @active.setter
    def active(self, node):
        if node is not None and not isinstance(node, Node):
            raise TypeError("bpy_struct: item.attr = val: Nodes.active expected a Node type, not %s"
                            % type(node).__name__)
        owned = node is not None and any(n == node for n in self._s_items)
        self._s_tree.__dict__["_s_active_node"] = node if owned else None

    def new(self, type):
        if not isinstance(type, str) or not type:
            raise TypeError("Nodes.new(): expected a node type identifier")
        node = Node(self._s_tree, type, self._s_unique(_default_name(type)))
        self._s_items.append(node)
        return _rna.wrap(node)

    def remove(self, node):
        index = next((i for i, item in enumerate(self._s_items) if item == node), None)
        if index is None:
            raise RuntimeError("Nodes.remove(): node is not in this tree")
        self._s_tree.links._s_drop_node(node)
        del self._s_items[index]
        if self._s_tree.__dict__["_s_active_node"] == node:
            self._s_tree.__dict__["_s_active_node"] = None
        node._s_invalidate()

    def clear(self):
        for node in list(self._s_items):
            self.remove(node)


# -- node trees and materials ------------------------------------------------------


class NodeTree(ID):
    """A node tree: `nodes`, `links`, `type`, `bl_idname`, `is_editable`;
    `update_tag()` asks the host to re-evaluate the tree (counted in
    `_s_update_tags`)."""

    _s_builtin = True
    _s_default_name = "NodeTree"
    _s_data_attr = "node_groups"

    def __init__(self, name="", bl_idname="CompositorNodeTree"):
        if bl_idname not in _TREE_TYPES:
            raise TypeError("NodeTree: unknown tree type \"%s\"" % bl_idname)
        super().__init__(name)
        d = self.__dict__
        d["_s_bl_idname"] = bl_idname
        d["_s_active_node"] = None
        d["_s_update_tags"] = 0
        d["_s_editable"] = True
        d["nodes"] = Nodes(self)
        d["links"] = NodeLinks(self)

    @property
    def bl_idname(self):
        return self._s_bl_idname

    @property
    def type(self):
        return _TREE_TYPES[self._s_bl_idname]

    @property
    def id_data(self):
        return self

    def update_tag(self):
        self.__dict__["_s_update_tags"] += 1

    def _s_subtree(self):
        return list(self.nodes) + list(self.links)

    def _s_invalidate(self):
        for link in self.links._s_items:
            link._s_invalidate()
        for node in self.nodes._s_items:
            node._s_invalidate()
        super()._s_invalidate()


class Material(_NodeTreeOwner, ID):
    """A material. With `_s_made_with_nodes` (Blender 5, see
    `bpy.testing.set_profile`) a new material has its node tree and
    `use_nodes` on, and reading or assigning `use_nodes` warns
    (DeprecationWarning) as there; the real host leaves the warning's error pending when warnings
    are errors, so that the next call into it fails too."""
    _s_builtin = True
    _s_default_name = "Material"
    _s_data_attr = "materials"
    _s_tree_name = "Shader Nodetree"
    _s_tree_type = "ShaderNodeTree"
    _s_made_with_nodes = True

    def __init__(self, name=""):
        super().__init__(name)
        self.__dict__["_s_node_tree"] = None
        self.__dict__["_s_use_nodes"] = False
        if Material._s_made_with_nodes:
            _NodeTreeOwner.use_nodes.fset(self, True)

    @property
    def use_nodes(self):
        if Material._s_made_with_nodes:
            warnings.warn("'Material.use_nodes' is expected to be removed in Blender 6.0", DeprecationWarning,
                          stacklevel=2)
        return _NodeTreeOwner.use_nodes.fget(self)

    @use_nodes.setter
    def use_nodes(self, value):
        if Material._s_made_with_nodes:
            warnings.warn("'Material.use_nodes' is expected to be removed in Blender 6.0", DeprecationWarning,
                          stacklevel=2)
        _NodeTreeOwner.use_nodes.fset(self, value)
