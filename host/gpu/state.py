"""gpu.state: fixed-function drawing state.

Blend mode, depth test and masks, line width, point size and face culling
are context-wide.  Viewport, scissor box and scissor test belong to the
active framebuffer (see ``active_framebuffer_get``) and come back with it
when it is bound again.  Everything is applied at the next draw.
"""

import numpy as np

from . import _context


def _choice(value, allowed, what):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError("%s: expected one of %s, not %r" % (what, ", ".join(allowed), value))
    return value


def _box(x, y, xsize, ysize, what):
    values = []
    for v in (x, y, xsize, ysize):
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
            raise TypeError("%s: expected 4 ints, got %r" % (what, (x, y, xsize, ysize)))
        values.append(int(v))
    if values[2] < 0 or values[3] < 0:
        raise ValueError("%s: negative size %r" % (what, tuple(values[2:])))
    return tuple(values)


def blend_set(mode):
    """Set the blending equation: NONE, ALPHA, ALPHA_PREMULT, ADDITIVE,
    ADDITIVE_PREMULT, MULTIPLY, SUBTRACT or INVERT.

    With s the fragment colour and d the framebuffer colour:
    ALPHA: rgb = s.rgb*s.a + d.rgb*(1-s.a), a = s.a + d.a*(1-s.a);
    ALPHA_PREMULT: s + d*(1-s.a); ADDITIVE: rgb = s.rgb*s.a + d.rgb, a = d.a;
    ADDITIVE_PREMULT: s + d; MULTIPLY: s*d; SUBTRACT: d - s;
    INVERT: rgb = (1-d.rgb)*s.rgb, a = d.a.
    """
    _context.state.blend = _choice(mode, _context.BLEND_MODES, "gpu.state.blend_set")


def blend_get():
    """The current blending equation."""
    return _context.state.blend


def depth_test_set(mode):
    """Set the depth test: NONE, ALWAYS, LESS, LESS_EQUAL, EQUAL, GREATER or GREATER_EQUAL."""
    _context.state.depth_test = _choice(mode, _context.DEPTH_TESTS, "gpu.state.depth_test_set")


def depth_test_get():
    """The current depth test."""
    return _context.state.depth_test


def depth_mask_set(value):
    """Write depth values (True) or not (False)."""
    _context.state.depth_mask = bool(value)


def depth_mask_get():
    """Whether depth values are written."""
    return _context.state.depth_mask


def color_mask_set(r, g, b, a):
    """Enable or disable writing of each colour channel."""
    _context.state.color_mask = (bool(r), bool(g), bool(b), bool(a))


def face_culling_set(culling):
    """Cull NONE, FRONT or BACK faces."""
    _context.state.culling = _choice(culling, _context.CULLING, "gpu.state.face_culling_set")


def front_facing_set(invert):
    """Take clockwise (True) instead of counter-clockwise faces as front faces."""
    _context.state.front_facing_invert = bool(invert)


def line_width_set(width):
    """Set the width of rasterised lines."""
    _context.state.line_width = float(width)


def line_width_get():
    """The width of rasterised lines."""
    return _context.state.line_width


def point_size_set(size):
    """Set the size of rasterised points."""
    _context.state.point_size = float(size)


def program_point_size_set(enable):
    """Let the vertex shader set gl_PointSize (True) or use point_size_set (False)."""
    _context.state.program_point_size = bool(enable)


def viewport_set(x, y, xsize, ysize):
    """Set the viewport of the active framebuffer."""
    _context.active()._viewport = _box(x, y, xsize, ysize, "gpu.state.viewport_set")


def viewport_get():
    """The viewport (x, y, xsize, ysize) of the active framebuffer."""
    return _context.active()._viewport


def scissor_set(x, y, xsize, ysize):
    """Set the scissor box of the active framebuffer."""
    _context.active()._scissor = _box(x, y, xsize, ysize, "gpu.state.scissor_set")


def scissor_get():
    """The scissor box (x, y, xsize, ysize) of the active framebuffer."""
    return _context.active()._scissor


def scissor_test_set(enable):
    """Discard fragments outside the scissor box of the active framebuffer."""
    _context.active()._scissor_test = bool(enable)


def active_framebuffer_get():
    """The framebuffer drawn to: the one bound last, or the window framebuffer."""
    return _context.active()
