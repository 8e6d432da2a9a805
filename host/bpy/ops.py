"""bpy.ops: the host's operators, called as `bpy.ops.<category>.<name>()`.

A call runs the operator in the current context, overrides of
`context.temp_override` included. An optional first positional argument is
the execution context ("EXEC_DEFAULT", "INVOKE_DEFAULT", ...); operator
properties come as keywords. The call answers the set of the operator's
outcome ({"FINISHED"}, {"CANCELLED"}, ...). When the operator's poll fails
in that context it raises RuntimeError "Operator bpy.ops.<category>.<name>
.poll() failed, context is incorrect"; an operator the host does not have
raises AttributeError 'Calling operator "bpy.ops.<category>.<name>" error,
could not be found' (its `poll()` likewise raises AttributeError).
`bpy.ops.<category>.<name>.poll()` answers whether the operator can run.

Operators of the stand-in:

- `node.activate_viewer`: makes the active node of the edited compositor
  tree the tree's active output when it is a Viewer and has the compositor
  evaluate it. Poll: the context's space is a node editor of tree type
  "CompositorNodeTree" that edits a tree. Without an active Viewer it does
  nothing and answers {"CANCELLED"}. Otherwise, when a test gave the Viewer
  an output (`bpy.testing.viewer_output`), that output is written into the
  host's Viewer image ("Viewer Node"), as an evaluation does; it answers
  {"FINISHED"}. Which Viewer is active shows nowhere on the nodes: a
  Viewer has no `is_active_output` on the host, and the operator sets none.

Test controls (`bpy.testing`): `operator_result(idname, result)` makes an
operator answer `result` after its poll, doing nothing; `operator_calls()`
lists what each call saw (`Call`).
"""
from dataclasses import dataclass, field

# Calls of the stand-in's operators, in order (emptied at every host reset).
calls = []
# idname ("node.activate_viewer") -> the outcome a test made it answer.
_forced = {}

_CONTEXTS = ("INVOKE_DEFAULT", "INVOKE_REGION_WIN", "INVOKE_REGION_CHANNELS", "INVOKE_REGION_PREVIEW",
             "INVOKE_AREA", "INVOKE_SCREEN", "EXEC_DEFAULT", "EXEC_REGION_WIN", "EXEC_REGION_CHANNELS",
             "EXEC_REGION_PREVIEW", "EXEC_AREA", "EXEC_SCREEN")


@dataclass
class Call:
    """One operator call: its idname, its keywords, and what the context
    held then (window, area, region, the space's type and, for a node
    editor, its tree type, pin, backdrop and the trees of its path)."""
    idname: str
    keywords: dict
    window: object = None
    area: object = None
    region: object = None
    space_type: str = ""
    tree_type: str = ""
    pin: bool = False
    show_backdrop: bool = False
    path: tuple = ()
    selected: list = field(default_factory=list)
    active: object = None


def _reset():
    calls.clear()
    _forced.clear()


def _record(idname, keywords, context):
    space = context.space_data
    call = Call(idname, dict(keywords), context.window, context.area, context.region,
                getattr(space, "type", ""))
    if call.space_type == "NODE_EDITOR":
        call.tree_type = space.tree_type
        call.pin = space.pin
        call.show_backdrop = space.show_backdrop
        call.path = tuple(entry.node_tree for entry in space.path)
        tree = space.edit_tree
        if tree is not None:
            call.selected = [node for node in tree.nodes if node.select]
            call.active = tree.nodes.active
    calls.append(call)
    return call


# -- node operators ----------------------------------------------------------------


def _compositor_tree(context):
    space = context.space_data
    if space is None or space.type != "NODE_EDITOR" or space.tree_type != "CompositorNodeTree":
        return None
    tree = space.edit_tree
    return tree if tree is not None and tree.bl_idname == "CompositorNodeTree" else None


def _activate_viewer_poll(context):
    return _compositor_tree(context) is not None


def _activate_viewer(context):
    tree = _compositor_tree(context)
    node = tree.nodes.active
    if node is None or node.type != "VIEWER":
        return {"CANCELLED"}
    output = node.__dict__.get("_s_viewer_output")
    if output is not None:
        from . import testing
        testing.viewer_image(output)
    return {"FINISHED"}


# idname -> (poll(context), run(context, **properties), names of its properties)
_OPERATORS = {
    "node.activate_viewer": (_activate_viewer_poll, _activate_viewer, ()),
}


# -- the operator namespace ------------------------------------------------------------


class _Operator:
    """`bpy.ops.<category>.<name>`."""

    __slots__ = ("_category", "_name")

    def __init__(self, category, name):
        self._category = category
        self._name = name

    def idname(self):
        return "%s_OT_%s" % (self._category.upper(), self._name)

    def idname_py(self):
        return "%s.%s" % (self._category, self._name)

    def _definition(self, verb):
        found = _OPERATORS.get(self.idname_py())
        if found is None:
            raise AttributeError('%s operator "bpy.ops.%s" error, could not be found'
                                 % (verb, self.idname_py()))
        return found

    @staticmethod
    def _context(args):
        if len(args) > 2 or any(not isinstance(a, (str, bool)) for a in args):
            raise ValueError("1-2 args execution context is supported")
        if args and isinstance(args[0], str) and args[0] not in _CONTEXTS:
            raise TypeError("Calling operator: expected an execution context, not %r" % (args[0],))

    def poll(self, *args):
        self._context(args)
        poll = self._definition("Polling")[0]
        from ._context import context
        return bool(poll(context))

    def __call__(self, *args, **keywords):
        self._context(args)
        poll, run, properties = self._definition("Calling")
        for name in keywords:
            if name not in properties:
                raise TypeError('Converting py args to operator properties: : keyword "%s" unrecognized' % name)
        from ._context import context
        if not poll(context):
            raise RuntimeError("Operator bpy.ops.%s.poll() failed, context is incorrect" % self.idname_py())
        _record(self.idname_py(), keywords, context)
        forced = _forced.get(self.idname_py())
        if forced is not None:
            return set(forced)
        return run(context, **keywords)

    def __repr__(self):
        return "# bpy.ops.%s()" % self.idname_py()


class _Category:
    """`bpy.ops.<category>`: any name gives an operator object, as in the host;
    one the host does not have fails when it is called."""

    __slots__ = ("_category",)

    def __init__(self, category):
        self._category = category

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _Operator(self._category, name)

    def __dir__(self):
        prefix = self._category + "."
        return sorted(n[len(prefix):] for n in _OPERATORS if n.startswith(prefix))


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    return _Category(name)


def __dir__():
    return sorted({n.split(".")[0] for n in _OPERATORS} | set(globals()))
