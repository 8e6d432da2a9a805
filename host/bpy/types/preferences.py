"""Preferences: add-ons, view and system settings, themes."""
from .._rna import bpy_struct
from ..props import FloatProperty, FloatVectorProperty, IntProperty
from ._base import StructList

# -- preferences ------------------------------------------------------------------


class Addon(bpy_struct):
    _s_builtin = True

    def __init__(self, module):
        super().__init__()
        self.__dict__["module"] = module
        self.__dict__["preferences"] = None


class PreferencesView(bpy_struct):
    _s_builtin = True
    ui_scale: FloatProperty(default=1.0, min=0.25, max=4.0)


class PreferencesSystem(bpy_struct):
    _s_builtin = True

    @property
    def pixel_size(self):
        return 1.0

    @property
    def dpi(self):
        return 72


class ThemeUserInterface(bpy_struct):
    """Theme settings of the interface, with the host's default theme's
    values (the transparency checkerboard: 0x333333 and 0x262626 squares of
    8 pixels)."""

    _s_builtin = True
    transparent_checker_primary: FloatVectorProperty(size=3, default=(0.2, 0.2, 0.2), min=0.0,
                                                     max=1.0, subtype="COLOR_GAMMA")
    transparent_checker_secondary: FloatVectorProperty(size=3, default=(0.14901961,) * 3, min=0.0,
                                                       max=1.0, subtype="COLOR_GAMMA")
    transparent_checker_size: IntProperty(default=8, min=2, max=100)


class Theme(bpy_struct):
    _s_builtin = True

    def __init__(self, name="Default"):
        super().__init__()
        self.__dict__["name"] = name
        self.__dict__["user_interface"] = ThemeUserInterface()


class Preferences(bpy_struct):
    """The user preferences: add-ons, view and system settings, and the
    themes (`themes[0]` is the theme in use)."""

    _s_builtin = True

    def __init__(self):
        super().__init__()
        d = self.__dict__
        d["addons"] = StructList()
        d["view"] = PreferencesView()
        d["system"] = PreferencesSystem()
        d["themes"] = StructList([Theme()])
