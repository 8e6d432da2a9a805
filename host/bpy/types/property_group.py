"""Property groups defined by add-ons."""
from .._rna import bpy_struct
from ..props import StringProperty

# -- property groups --------------------------------------------------------------


class PropertyGroup(bpy_struct):
    """Base of the add-on's property groups. Items are made by the host (a
    collection's `add()`, a group pointer's first access), never directly."""

    _s_idprops_supported = True

    @classmethod
    def _s_create(cls, owner, attr):
        inst = cls.__new__(cls)
        bpy_struct.__init__(inst)
        inst.__dict__["_s_owner"] = owner
        inst.__dict__["_s_attr"] = attr
        return inst

    def __repr__(self):
        d = object.__getattribute__(self, "__dict__")
        if d.get("_s_removed"):
            return "<bpy_struct, %s invalid>" % type(self).__name__
        try:
            return "bpy.data.%s[%r].%s" % (self.id_data._s_data_attr, self.id_data.name,
                                          self.path_from_id())
        except (ValueError, AttributeError):
            return "bpy.types.%s(%#x)" % (type(self).__name__, d["_s_address"])


PropertyGroup.name = StringProperty(default="")
