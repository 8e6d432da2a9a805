"""bpy.types: the host's data types as far as the add-on uses them, one
domain a module, re-exported here as the host exposes them.

IDs: Image, Scene, NodeTree, Material, WindowManager, Screen, WorkSpace.
Structs: Window, Area, Region, View2D, Space, SpaceImageEditor (with the
draw-handler registration of editor spaces), WorkSpaceTool, Node, the
render, colour-management and image-format settings, render slots and
render views, PropertyGroup, Preferences (with themes) and Context.
"""
from ._base import ID, StructList  # noqa: F401
from .image import *  # noqa: F401,F403
from .image import (DATA_COLORSPACES, DEFAULT_COLORSPACES,  # noqa: F401
                    DEFAULT_DATA_COLORSPACES, colorspace_names)
from .scene import *  # noqa: F401,F403
from .render import *  # noqa: F401,F403
from .node import *  # noqa: F401,F403
from .screen import *  # noqa: F401,F403
from .property_group import *  # noqa: F401,F403
from .preferences import *  # noqa: F401,F403
from .context import *  # noqa: F401,F403
