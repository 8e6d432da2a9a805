"""The one `bpy.context` object of the session."""
from .types import Context

context = Context()
