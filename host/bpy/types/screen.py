"""Windows, screens, areas, regions, editor spaces and the window manager."""
from .._rna import bpy_struct, wrap
from ..props import BoolProperty, EnumProperty, PointerProperty
from ._base import ID, StructList, _items
from .image import Image
from .scene import Scene, ViewLayer

# -- windows and editors --------------------------------------------------------

_REGIONS = {"IMAGE_EDITOR": ("HEADER", "TOOL_HEADER", "TOOLS", "UI", "WINDOW")}
_SPACE_TYPES = ("EMPTY", "VIEW_3D", "IMAGE_EDITOR", "NODE_EDITOR", "SEQUENCE_EDITOR", "CLIP_EDITOR",
                "DOPESHEET_EDITOR", "GRAPH_EDITOR", "NLA_EDITOR", "TEXT_EDITOR", "CONSOLE", "INFO",
                "TOPBAR", "STATUSBAR", "OUTLINER", "PROPERTIES", "FILE_BROWSER", "SPREADSHEET",
                "PREFERENCES")


class View2D(bpy_struct):
    """Maps region pixels to view coordinates. For an Image Editor the view
    coordinates are the shown image's normalised coordinates; the visible view
    rectangle `_s_cur` (xmin, ymin, xmax, ymax) spans the whole region and is
    (0, 0, 1, 1) until a test changes it."""

    _s_builtin = True

    def __init__(self, region):
        super().__init__()
        self.__dict__["_s_region"] = region
        self.__dict__["_s_cur"] = (0.0, 0.0, 1.0, 1.0)

    def region_to_view(self, x, y):
        x0, y0, x1, y1 = self._s_cur
        region = self._s_region
        return (x0 + (x1 - x0) * float(x) / region.width,
                y0 + (y1 - y0) * float(y) / region.height)

    def view_to_region(self, x, y, clip=True):
        x0, y0, x1, y1 = self._s_cur
        region = self._s_region
        rx = (float(x) - x0) / (x1 - x0) * region.width
        ry = (float(y) - y0) / (y1 - y0) * region.height
        if clip and not (0 <= rx <= region.width and 0 <= ry <= region.height):
            return (12000, 12000)
        return (int(round(rx)), int(round(ry)))


class Region(bpy_struct):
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


class Space(bpy_struct):
    _s_builtin = True

    def __init__(self, type):
        super().__init__()
        self.__dict__["_s_type"] = type

    @property
    def type(self):
        return self._s_type


class SpaceImageEditor(Space):
    _s_builtin = True

    image: PointerProperty(type=Image)
    show_region_toolbar: BoolProperty(default=False)
    show_region_tool_header: BoolProperty(default=False)
    show_region_ui: BoolProperty(default=False)
    show_region_header: BoolProperty(default=True)
    use_image_pin: BoolProperty(default=False)
    mode: EnumProperty(items=_items("VIEW", "PAINT", "MASK"), default="VIEW")

    def __init__(self):
        super().__init__("IMAGE_EDITOR")

    @property
    def ui_mode(self):
        return self.mode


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
            spaces.insert(0, SpaceImageEditor() if value == "IMAGE_EDITOR" else Space(value))
        self.__dict__["_s_type"] = value
        names = _REGIONS.get(value, ("HEADER", "WINDOW"))
        self.regions._s_items[:] = [
            Region(name, self.x, self.y, self.width if name != "TOOLS" else 40,
                   self.height if name in ("WINDOW", "TOOLS", "UI") else 26)
            for name in names]

    @property
    def ui_type(self):
        return self._s_type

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
        d["workspace"] = None
        d["parent"] = None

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
