"""Preferences: add-ons, view and system settings."""
from .._rna import bpy_struct
from ..props import FloatProperty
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


class Preferences(bpy_struct):
    _s_builtin = True

    def __init__(self):
        super().__init__()
        d = self.__dict__
        d["addons"] = StructList()
        d["view"] = PreferencesView()
        d["system"] = PreferencesSystem()
