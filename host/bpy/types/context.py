"""The current context and its temporary overrides."""
import contextlib

from .._rna import bpy_struct, wrap
from .preferences import Preferences

# -- context ----------------------------------------------------------------------

# Members that follow from a parent member overridden at the same level: a
# window brings its screen; a new window or screen clears area and region.
_PARENT = {"screen": "window", "area": "screen", "region": "area"}


class Context(bpy_struct):
    """The current context. The base state (current window, area, region,
    scene) is set by `bpy.testing`; `temp_override(**members)` layers
    overrides on top for the duration of a `with` block. Timers run with a
    window and its screen but no area or region, as in the host."""

    _s_builtin = True

    def __init__(self):
        super().__init__()
        self.__dict__["_s_state"] = {"window": None, "area": None, "region": None, "scene": None}
        self.__dict__["_s_layers"] = []
        self.__dict__["_s_preferences"] = Preferences()

    def _s_chain(self):
        """Override layers, innermost first, then the base state."""
        return list(reversed(self._s_layers)) + [self._s_state]

    def _s_member(self, name):
        for layer in self._s_chain():
            if name in layer:
                return layer[name]
            parent = _PARENT.get(name)
            while parent is not None:
                if parent in layer:
                    if name == "screen":
                        window = layer.get("window")
                        return window.screen if window is not None else None
                    return None
                parent = _PARENT.get(parent)
        return None

    @property
    def window(self):
        return self._s_member("window")

    @property
    def screen(self):
        return self._s_member("screen")

    @property
    def area(self):
        return self._s_member("area")

    @property
    def region(self):
        return self._s_member("region")

    @property
    def space_data(self):
        for layer in reversed(self._s_layers):
            if "space_data" in layer:
                return layer["space_data"]
            if "area" in layer or "screen" in layer or "window" in layer:
                break
        area = self.area
        return area.spaces.active if area is not None else None

    @property
    def scene(self):
        for layer in self._s_chain():
            if "scene" in layer:
                return layer["scene"]
            if layer.get("window") is not None:
                return layer["window"].scene
        return None

    @property
    def view_layer(self):
        for layer in reversed(self._s_layers):
            if "view_layer" in layer:
                return layer["view_layer"]
        scene = self.scene
        if scene is None:
            return None
        window = self.window
        if window is not None and window.scene == scene:
            return window.view_layer
        return scene.view_layers[0]

    @property
    def window_manager(self):
        for layer in reversed(self._s_layers):
            if "window_manager" in layer:
                return layer["window_manager"]
        from .. import _data
        managers = _data.data.window_managers
        return managers[0] if len(managers) else None

    @property
    def workspace(self):
        for layer in reversed(self._s_layers):
            if "workspace" in layer:
                return layer["workspace"]
        window = self.window
        return window.workspace if window is not None else None

    @property
    def preferences(self):
        return self._s_preferences

    @property
    def blend_data(self):
        from .. import _data
        return _data.data

    @property
    def region_data(self):
        return None

    def __getattr__(self, name):
        # Any other member given to temp_override (for example
        # `quillmere_render_cpu_only`) reads back inside the block.
        for layer in reversed(object.__getattribute__(self, "__dict__")["_s_layers"]):
            if name in layer:
                value = layer[name]
                return wrap(value) if isinstance(value, bpy_struct) else value
        raise AttributeError("'Context' object has no attribute '%s'" % name)

    @contextlib.contextmanager
    def temp_override(self, **members):
        layer = dict(members)
        self._s_layers.append(layer)
        try:
            yield None
        finally:
            self._s_drop_layer(layer)

    def _s_drop_layer(self, layer):
        """Takes `layer` off the override stack: its last entry, found by
        identity (nested blocks and timers may end out of order)."""
        layers = self._s_layers
        for index in range(len(layers) - 1, -1, -1):
            if layers[index] is layer:
                del layers[index]
                break

    def copy(self):
        names = ("window", "screen", "area", "region", "space_data", "scene", "view_layer",
                 "window_manager", "workspace", "preferences", "blend_data")
        out = {name: getattr(self, name) for name in names}
        for layer in self._s_layers:
            out.update(layer)
        return out
