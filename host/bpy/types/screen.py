"""Windows, screens, areas, regions, editor spaces and the window manager."""
from .._rna import bpy_struct, wrap
from ..props import BoolProperty, EnumProperty, PointerProperty
from ._base import ID, StructList, _items
from .image import Image
from .node import NodeTree
from .scene import Scene, ViewLayer

# -- windows and editors --------------------------------------------------------

# Regions of an editor, in the host's order; the Image Editor's control
# regions lie over or beside its main "WINDOW" region.
_REGIONS = {"IMAGE_EDITOR": ("HEADER", "TOOL_HEADER", "UI", "TOOLS", "HUD", "WINDOW"),
            "NODE_EDITOR": ("HEADER", "TOOLS", "UI", "WINDOW")}
REGION_TYPES = ("WINDOW", "HEADER", "CHANNELS", "TEMPORARY", "UI", "TOOLS", "TOOL_PROPS", "PREVIEW",
                "HUD", "NAVIGATION_BAR", "EXECUTE", "FOOTER", "TOOL_HEADER", "XR")
_SPACE_TYPES = ("EMPTY", "VIEW_3D", "IMAGE_EDITOR", "NODE_EDITOR", "SEQUENCE_EDITOR", "CLIP_EDITOR",
                "DOPESHEET_EDITOR", "GRAPH_EDITOR", "NLA_EDITOR", "TEXT_EDITOR", "CONSOLE", "INFO",
                "TOPBAR", "STATUSBAR", "OUTLINER", "PROPERTIES", "FILE_BROWSER", "SPREADSHEET",
                "PREFERENCES")
IMAGE_MODES = ("VIEW", "UV", "PAINT", "MASK")
NODE_TREE_TYPES = ("CompositorNodeTree", "TextureNodeTree", "GeometryNodeTree", "ShaderNodeTree")
# An area's `ui_type`, in the host's order: the editor kind, or for editors
# that show several views the view itself (a node editor's tree type, the
# Image Editor's UV editing, ...). Each names the space type it opens.
UI_TYPES = ("VIEW_3D", "IMAGE_EDITOR", "UV") + NODE_TREE_TYPES + (
    "SEQUENCE_EDITOR", "CLIP_EDITOR", "DOPESHEET", "TIMELINE", "FCURVES", "DRIVERS", "NLA_EDITOR",
    "TEXT_EDITOR", "CONSOLE", "INFO", "OUTLINER", "PROPERTIES", "FILES", "ASSETS", "SPREADSHEET",
    "PREFERENCES")
_UI_SPACE = dict({tree: "NODE_EDITOR" for tree in NODE_TREE_TYPES}, UV="IMAGE_EDITOR",
                 DOPESHEET="DOPESHEET_EDITOR", TIMELINE="DOPESHEET_EDITOR", FCURVES="GRAPH_EDITOR",
                 DRIVERS="GRAPH_EDITOR", FILES="FILE_BROWSER", ASSETS="FILE_BROWSER")
HEADER_HEIGHT = 26
TOOLBAR_WIDTH = 40
SIDEBAR_WIDTH = 200

_INT_MIN = -2 ** 31
_INT_MAX = 2 ** 31 - 1


def _region_layout(kind, x, y, width, height):
    """The default rectangle (x, y, width, height) of a region of an area at
    (x, y) of width x height window pixels: the header along the top, the tool
    header under it, the toolbar and the sidebar at the sides of the main
    region, which lies under both headers and reaches the area's bottom; the
    HUD is hidden (one pixel)."""
    below = max(height - 2 * HEADER_HEIGHT, 1)
    return {
        "HEADER": (x, y + height - HEADER_HEIGHT, width, HEADER_HEIGHT),
        "TOOL_HEADER": (x, y + height - 2 * HEADER_HEIGHT, width, HEADER_HEIGHT),
        "TOOLS": (x, y, TOOLBAR_WIDTH, below),
        "UI": (x + width - SIDEBAR_WIDTH, y, SIDEBAR_WIDTH, below),
        "HUD": (x, y, 1, 1),
        "WINDOW": (x, y, width, max(height - HEADER_HEIGHT, 1)),
    }.get(kind, (x, y, width, height))


def _to_int(value):
    """A window coordinate as the host turns a float into an int: truncated,
    and clamped to the 32-bit range (NaN gives the lowest int)."""
    if value != value or value < _INT_MIN:
        return _INT_MIN
    if value > _INT_MAX:
        return _INT_MAX
    return int(value)


class View2D(bpy_struct):
    """Maps region pixels to view coordinates and back. In an Image Editor
    the view coordinates are the shown image's normalised coordinates: the
    image spans 0 to 1 on both axes.

    The view is linear: region position = pan + view position x zoom, with
    `zoom` in region pixels per view unit on each axis and `pan` the region
    position of the view point (0, 0). Until a test sets it
    (`bpy.testing.set_view`) the view fits the image to the region: zoom is
    the region's size and pan (0, 0).

    `view_to_region` answers ints as the host does (truncated toward zero,
    clamped to 32 bits); with `clip` (the default) a point outside the region
    answers (12000, 12000). `region_to_view` answers floats."""

    _s_builtin = True
    CLIPPED = 12000

    def __init__(self, region):
        super().__init__()
        self.__dict__["_s_region"] = region
        self.__dict__["_s_view"] = None     # None (fit) or (zoom x, zoom y, pan x, pan y)

    def _s_mapping(self):
        view = self._s_view
        if view is not None:
            return view
        region = self._s_region
        return (float(max(region.width, 1)), float(max(region.height, 1)), 0.0, 0.0)

    def region_to_view(self, x, y):
        zx, zy, px, py = self._s_mapping()
        return ((float(x) - px) / zx, (float(y) - py) / zy)

    def view_to_region(self, x, y, clip=True):
        zx, zy, px, py = self._s_mapping()
        rx = px + float(x) * zx
        ry = py + float(y) * zy
        if clip:
            region = self._s_region
            if not (0.0 <= rx <= region.width and 0.0 <= ry <= region.height):
                return (self.CLIPPED, self.CLIPPED)
        return (_to_int(rx), _to_int(ry))


class Region(bpy_struct):
    """A region of an editor area: its `type`, its rectangle in window pixels
    (`x`, `y`, `width`, `height`; read-only as in the host, set by tests with
    `bpy.testing.set_region`) and its `view2d`."""

    _s_builtin = True

    def __init__(self, type, x, y, width, height):
        super().__init__()
        d = self.__dict__
        d["_s_type"] = type
        d["x"], d["y"], d["width"], d["height"] = x, y, width, height
        d["view2d"] = View2D(self)
        d["_s_redraws"] = 0

    @property
    def type(self):
        return self._s_type

    def tag_redraw(self):
        self.__dict__["_s_redraws"] += 1


# Draw callbacks registered with `Space*.draw_handler_add`, per space class:
# {class name: [handle, ...]} in registration order.
DRAW_TYPES = ("POST_PIXEL", "POST_VIEW", "PRE_VIEW", "BACKDROP")
_draw_handlers = {}


class DrawHandle:
    """What `draw_handler_add` answers: pass it to `draw_handler_remove`."""

    __slots__ = ("callback", "args", "region_type", "draw_type", "removed")

    def __init__(self, callback, args, region_type, draw_type):
        self.callback = callback
        self.args = args
        self.region_type = region_type
        self.draw_type = draw_type
        self.removed = False

    def __repr__(self):
        return "<capsule object \"RNA_HANDLE\">" if not self.removed else "<capsule object \"RNA_HANDLE_REMOVED\">"


def draw_handlers(space_class_name, region_type, draw_type):
    """The callbacks registered for a space class, region type and draw type,
    in registration order (for the drawing harness of `bpy.testing`)."""
    return [h for h in _draw_handlers.get(space_class_name, ())
            if h.region_type == region_type and h.draw_type == draw_type]


def _clear_draw_handlers():
    for handles in _draw_handlers.values():
        for handle in handles:
            handle.removed = True
    _draw_handlers.clear()


class Space(bpy_struct):
    """An editor space. Its class registers draw callbacks for the regions of
    the editors of that kind, as the host's `Space*` types do."""

    _s_builtin = True

    def __init__(self, type):
        super().__init__()
        self.__dict__["_s_type"] = type

    @property
    def type(self):
        return self._s_type

    @classmethod
    def draw_handler_add(cls, callback, args, region_type, draw_type):
        """Registers `callback(*args)` to run whenever a region of type
        `region_type` of an editor of this kind is drawn, at the stage
        `draw_type` ("POST_PIXEL": in region pixels; "POST_VIEW",
        "PRE_VIEW": in view coordinates; "BACKDROP"). Answers the handle."""
        if not callable(callback):
            raise TypeError("first argument isn't callable")
        if not isinstance(args, tuple):
            raise TypeError("draw_handler_add() argument 2 must be tuple, not %s" % type(args).__name__)
        if region_type not in REGION_TYPES:
            raise ValueError("enum identifier: '%s' not found in (%s)"
                             % (region_type, ", ".join("'%s'" % t for t in REGION_TYPES)))
        if draw_type not in DRAW_TYPES:
            raise ValueError("enum identifier: '%s' not found in (%s)"
                             % (draw_type, ", ".join("'%s'" % t for t in DRAW_TYPES)))
        handle = DrawHandle(callback, args, region_type, draw_type)
        _draw_handlers.setdefault(cls.__name__, []).append(handle)
        return handle

    @classmethod
    def draw_handler_remove(cls, handler, region_type):
        """Removes a callback that `draw_handler_add` of this class registered."""
        handles = _draw_handlers.get(cls.__name__, [])
        if not isinstance(handler, DrawHandle) or handler.removed or handler not in handles:
            raise ValueError("callback_remove(handler): NULL handler given, invalid or already removed")
        if region_type != handler.region_type:
            raise ValueError('draw_handler_remove(): region_type="%s" is not the handler\'s' % (region_type,))
        handles.remove(handler)
        handler.removed = True


class SpaceImageEditor(Space):
    _s_builtin = True

    image: PointerProperty(type=Image)
    show_region_toolbar: BoolProperty(default=False)
    show_region_tool_header: BoolProperty(default=False)
    show_region_ui: BoolProperty(default=False)
    show_region_header: BoolProperty(default=True)
    use_image_pin: BoolProperty(default=False)
    mode: EnumProperty(items=_items(*IMAGE_MODES), default="VIEW")

    def __init__(self):
        super().__init__("IMAGE_EDITOR")

    @property
    def ui_mode(self):
        return self.mode


class NodeTreePath(bpy_struct):
    """One entry of a node editor's breadcrumb path: the `node_tree` shown at
    that level."""

    _s_builtin = True

    def __init__(self, tree):
        super().__init__()
        self.__dict__["_s_tree"] = tree

    @property
    def node_tree(self):
        tree = self._s_tree
        return None if tree is None or tree.__dict__["_s_removed"] else tree


class SpaceNodeEditorPath(StructList):
    """`space.path`: the trees a node editor shows, root first. `start(tree)`
    makes `tree` the root of a new path (and the editor's tree type that of
    the tree, as the host does); `append(tree, node=None)` enters a nested
    tree; `pop()` leaves the innermost one; `clear()` empties the path."""

    def __init__(self, space):
        super().__init__()
        self._s_space = space

    @staticmethod
    def _s_tree(tree, what):
        if not isinstance(tree, NodeTree):
            raise TypeError('SpaceNodeEditorPath.%s(): error with argument 1, "node_tree" - expected a'
                            ' NodeTree type, not %s' % (what, type(tree).__name__))
        tree.as_pointer()  # a removed tree raises ReferenceError
        return tree

    def clear(self):
        self._s_items.clear()

    def start(self, node_tree):
        tree = self._s_tree(node_tree, "start")
        self._s_items[:] = [NodeTreePath(tree)]
        self._s_space.__dict__["_s_values"]["tree_type"] = tree.bl_idname

    def append(self, node_tree, node=None):
        tree = self._s_tree(node_tree, "append")
        self._s_items.append(NodeTreePath(tree))

    def pop(self):
        if len(self._s_items) > 1:
            self._s_items.pop()


class SpaceNodeEditor(Space):
    """A node editor: the kind of tree it edits (`tree_type`), the trees it
    shows (`path`, root first; `node_tree` the root, `edit_tree` the
    innermost), `pin` (the editor keeps its tree whatever the context) and
    `show_backdrop` (the compositor's Viewer output behind the nodes)."""

    _s_builtin = True

    tree_type: EnumProperty(items=_items(*NODE_TREE_TYPES), default="ShaderNodeTree")
    pin: BoolProperty(default=False)
    show_backdrop: BoolProperty(default=False)

    def __init__(self):
        super().__init__("NODE_EDITOR")
        self.__dict__["path"] = SpaceNodeEditorPath(self)

    @property
    def node_tree(self):
        entries = self.path._s_items
        return entries[0].node_tree if entries else None

    @node_tree.setter
    def node_tree(self, value):
        if value is None:
            self.path.clear()
        else:
            self.path.start(value)

    @property
    def edit_tree(self):
        entries = self.path._s_items
        return entries[-1].node_tree if entries else None


def _new_space(kind):
    if kind == "IMAGE_EDITOR":
        return SpaceImageEditor()
    if kind == "NODE_EDITOR":
        return SpaceNodeEditor()
    return Space(kind)


class AreaSpaces(StructList):
    @property
    def active(self):
        return wrap(self._s_items[0]) if self._s_items else None


class Area(bpy_struct):
    """An editor area. Assigning `type` switches the active space (made on
    first use, kept for later switches back) and its regions."""

    _s_builtin = True

    def __init__(self, type="IMAGE_EDITOR", x=0, y=0, width=1000, height=800):
        super().__init__()
        d = self.__dict__
        d["x"], d["y"], d["width"], d["height"] = x, y, width, height
        d["spaces"] = AreaSpaces()
        d["regions"] = StructList()
        d["_s_redraws"] = 0
        d["_s_type"] = None
        self.type = type

    @property
    def type(self):
        return self._s_type

    @type.setter
    def type(self, value):
        if value not in _SPACE_TYPES:
            raise TypeError("bpy_struct: item.attr = val: enum \"%s\" not found in (%s)"
                            % (value, ", ".join("'%s'" % t for t in _SPACE_TYPES)))
        spaces = self.spaces._s_items
        for index, space in enumerate(spaces):
            if space.type == value:
                spaces.insert(0, spaces.pop(index))
                break
        else:
            spaces.insert(0, _new_space(value))
        self.__dict__["_s_type"] = value
        names = _REGIONS.get(value, ("HEADER", "WINDOW"))
        self.regions._s_items[:] = [
            Region(name, *_region_layout(name, self.x, self.y, self.width, self.height))
            for name in names]

    @property
    def ui_type(self):
        """The editor kind, or the view of editors that show several: a node
        editor answers its tree type, an Image Editor in UV mode "UV"."""
        kind = self._s_type
        space = self.spaces.active
        if kind == "NODE_EDITOR":
            return space.tree_type
        if kind == "IMAGE_EDITOR":
            return "UV" if space.mode == "UV" else "IMAGE_EDITOR"
        return space.__dict__.get("_s_ui") or next(
            (ui for ui in UI_TYPES if _UI_SPACE.get(ui, ui) == kind), kind)

    @ui_type.setter
    def ui_type(self, value):
        if value not in UI_TYPES:
            raise TypeError("bpy_struct: item.attr = val: enum \"%s\" not found in (%s)"
                            % (value, ", ".join("'%s'" % t for t in UI_TYPES)))
        kind = _UI_SPACE.get(value, value)
        if self._s_type != kind:
            self.type = kind
        space = self.spaces.active
        if kind == "NODE_EDITOR":
            space.tree_type = value
        elif kind == "IMAGE_EDITOR":
            if value == "UV":
                space.mode = "UV"
            elif space.mode == "UV":
                space.mode = "VIEW"
        else:
            space.__dict__["_s_ui"] = value

    def tag_redraw(self):
        self.__dict__["_s_redraws"] += 1
        for region in self.regions:
            region.tag_redraw()


class Screen(ID):
    _s_builtin = True
    _s_default_name = "Screen"

    def __init__(self, name="Layout", areas=("IMAGE_EDITOR",)):
        super().__init__(name)
        width = 1920 // max(len(areas), 1)
        self.__dict__["areas"] = StructList(
            Area(kind, x=i * width, y=0, width=width, height=1080) for i, kind in enumerate(areas))

    def _s_subtree(self):
        out = []
        for area in self.areas:
            out.append(area)
            out.extend(area.spaces)
        return out


class Window(bpy_struct):
    """A host window; closed windows raise ReferenceError when used."""

    _s_builtin = True

    def __init__(self, screen, scene):
        super().__init__()
        d = self.__dict__
        d["screen"] = screen
        d["_s_scene"] = scene
        d["_s_view_layer_name"] = ""
        d["x"], d["y"], d["width"], d["height"] = 0, 0, 1920, 1080
        d["_s_workspace"] = None
        d["parent"] = None

    @property
    def workspace(self):
        workspace = self._s_workspace
        if workspace is None or workspace.__dict__["_s_removed"]:
            return None
        return wrap(workspace)

    @workspace.setter
    def workspace(self, value):
        if not isinstance(value, WorkSpace):
            raise TypeError("bpy_struct: item.attr = val: Window.workspace expected a WorkSpace type,"
                            " not %s" % type(value).__name__)
        value.as_pointer()
        self.__dict__["_s_workspace"] = value

    @property
    def scene(self):
        return self._s_scene

    @scene.setter
    def scene(self, value):
        if not isinstance(value, Scene):
            raise TypeError("Window.scene: expected a Scene, not %s" % type(value).__name__)
        self.__dict__["_s_scene"] = value

    @property
    def view_layer(self):
        """The view layer the window shows. As in the host, the window keeps
        the layer's name: a scene without a layer of that name shows its
        first layer."""
        layers = self._s_scene.view_layers
        return layers.get(self._s_view_layer_name) or layers[0]

    @view_layer.setter
    def view_layer(self, value):
        if not isinstance(value, ViewLayer):
            raise TypeError("bpy_struct: item.attr = val: Window.view_layer expected a ViewLayer type,"
                            " not %s" % type(value).__name__)
        self.__dict__["_s_view_layer_name"] = value.name


class WorkSpaceTool(bpy_struct):
    """The tool a workspace keeps for one editor kind and mode."""

    _s_builtin = True

    def __init__(self, space_type, mode, idname=""):
        super().__init__()
        d = self.__dict__
        d["_s_space_type"] = space_type
        d["_s_mode"] = mode
        d["_s_idname"] = idname

    @property
    def idname(self):
        return self._s_idname

    @property
    def space_type(self):
        return self._s_space_type

    @property
    def mode(self):
        return self._s_mode


class WorkSpaceTools(StructList):
    """`workspace.tools`: the workspace's tools, one per editor kind and mode."""

    def _s_find(self, space_type, mode):
        for tool in self._s_items:
            if tool._s_space_type == space_type and tool._s_mode == mode:
                return tool
        return None

    def _s_set(self, space_type, mode, idname):
        """Makes `idname` the tool of (space_type, mode); None removes it."""
        tool = self._s_find(space_type, mode)
        if idname is None:
            if tool is not None:
                self._s_items.remove(tool)
                tool._s_invalidate()
            return None
        if tool is None:
            tool = WorkSpaceTool(space_type, mode)
            self._s_items.append(tool)
        tool.__dict__["_s_idname"] = idname
        return wrap(tool)

    def from_space_image_mode(self, mode, create=False):
        """The tool of the Image Editor in `mode` ("VIEW", "UV", "PAINT",
        "MASK"): None when there is none, unless `create` makes one."""
        if mode not in IMAGE_MODES:
            raise TypeError('wmTools.from_space_image_mode(): error with argument 1, "mode" -  '
                            'enum "%s" not found in (%s)' % (mode, ", ".join("'%s'" % m for m in IMAGE_MODES)))
        tool = self._s_find("IMAGE_EDITOR", mode)
        if tool is not None:
            return wrap(tool)
        return self._s_set("IMAGE_EDITOR", mode, "") if create else None


class WorkSpace(ID):
    """A workspace: the tools it keeps per editor kind and mode (`tools`)."""

    _s_builtin = True
    _s_default_name = "Layout"
    _s_data_attr = "workspaces"

    def __init__(self, name="Layout"):
        super().__init__(name)
        self.__dict__["tools"] = WorkSpaceTools()

    def _s_subtree(self):
        return list(self.tools._s_items)


class WindowManager(ID):
    _s_builtin = True
    _s_default_name = "WinMan"
    _s_data_attr = "window_managers"

    def __init__(self, name="WinMan"):
        super().__init__(name)
        self.__dict__["windows"] = StructList()

    def _s_subtree(self):
        out = []
        for window in self.windows:
            out.append(window)
            out.extend(window.screen._s_subtree())
        return out
