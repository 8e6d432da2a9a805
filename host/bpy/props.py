"""bpy.props: property definitions for property groups and host types.

Each function returns a definition that becomes a working property when its
class is registered (`bpy.utils.register_class`) or when it is assigned to a
host type (`bpy.types.Scene.x = bpy.props.PointerProperty(type=...)`).
All arguments are keywords, as in the host. `update(self, context)` runs after
every assignment through the attribute (not after `item["key"] = value`); an
error it raises is printed and does not reach the assignment.
"""
from ._rna import _PropertyDeferred


def _deferred(function):
    def define(**keywords):
        return _PropertyDeferred(define, keywords)

    define.__name__ = function.__name__
    define.__qualname__ = function.__name__
    define.__doc__ = function.__doc__
    return define


@_deferred
def BoolProperty():
    """A boolean: True/False or 0/1."""


@_deferred
def IntProperty():
    """A 32-bit int, clamped to `min`/`max`."""


@_deferred
def FloatProperty():
    """A single-precision float, clamped to `min`/`max`."""


@_deferred
def StringProperty():
    """Text; `maxlen` counts bytes with the terminator, as in the host."""


@_deferred
def EnumProperty():
    """One identifier of `items`; another text raises TypeError."""


@_deferred
def FloatVectorProperty():
    """`size` single-precision floats, read as an indexable array."""


@_deferred
def PointerProperty():
    """A pointer to an ID type (settable) or to a property group (read-only)."""


@_deferred
def CollectionProperty():
    """A collection of property-group items."""
