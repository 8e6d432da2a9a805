"""Stand-in for Blender's Python API, as far as QuillMere uses it.

Modules: `bpy.types`, `bpy.props`, `bpy.utils`, `bpy.app` (with
`bpy.app.timers`), `bpy.ops`, and the session objects `bpy.data` and
`bpy.context`.
`bpy.testing` holds the controls that tests use in place of a user
(windows, current context, render jobs, the timer clock, a fresh state).
"""
from . import _rna, props, types, utils  # noqa: F401
from . import app, ops  # noqa: F401
from ._context import context  # noqa: F401
from ._data import data  # noqa: F401
from . import testing  # noqa: F401
