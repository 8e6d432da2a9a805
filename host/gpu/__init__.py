"""Stand-in for the host's ``gpu`` module, on OpenGL 4.3+ through moderngl.

Submodules: types, state, shader, texture, matrix, capabilities, platform,
and testing (switches for tests; not part of the host's API).  The GPU
context is made on first use; see ``gpu._context``.
"""

from . import capabilities, matrix, platform, shader, state, testing, texture, types

__all__ = ("capabilities", "matrix", "platform", "shader", "state", "testing", "texture", "types")
