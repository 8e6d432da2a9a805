"""gpu.types.GPUFrameBuffer and gpu.types.GPUOffScreen.

Every framebuffer keeps its own viewport, scissor box and scissor test; they
start out covering the attachments and are applied whenever something draws
into it.  Binding is a stack: a bind block remembers the framebuffer that was
active and makes it active again on leaving, also after an exception, which
brings back that framebuffer's viewport and scissor.  When no framebuffer is
bound, the stand-in's window framebuffer (256 x 256, RGBA8) is active.

Offscreen storage is allocated on first bind or first use of its texture.
"""

import ctypes

import numpy as np

from . import _context, _gl
from ._buffer import FORMATS as BUFFER_FORMATS, Buffer, parse_format
from ._texture import GPUTexture, is_depth

MAX_COLOR_SLOTS = 8
_READ_TYPES = {"FLOAT": _gl.FLOAT, "UBYTE": _gl.UNSIGNED_BYTE, "INT": _gl.INT, "UINT": _gl.UNSIGNED_INT}
_BASE = {1: _gl.RED, 2: _gl.RG, 3: _gl.RGB, 4: _gl.RGBA}
_BASE_INTEGER = {1: _gl.RED_INTEGER, 2: _gl.RG_INTEGER, 3: _gl.RGB_INTEGER, 4: _gl.RGBA_INTEGER}


def _int(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    return int(value)


def _rect(x, y, xsize, ysize, what):
    x, y = _int(x, what + ": x"), _int(y, what + ": y")
    w, h = _int(xsize, what + ": xsize"), _int(ysize, what + ": ysize")
    if w < 0 or h < 0:
        raise ValueError("%s: negative size (%d, %d)" % (what, w, h))
    return (x, y, w, h)


def _slot(value, what):
    """(texture, layer) from a texture or a {"texture", "layer", "mip"} dict."""
    layer, mip = -1, 0
    if isinstance(value, dict):
        if "texture" not in value:
            raise ValueError("%s: a slot dict needs a 'texture' key" % what)
        unknown = set(value) - {"texture", "layer", "mip"}
        if unknown:
            raise ValueError("%s: unknown slot keys %s" % (what, sorted(unknown)))
        layer = _int(value.get("layer", -1), what + ": layer")
        mip = _int(value.get("mip", 0), what + ": mip")
        value = value["texture"]
    if not isinstance(value, GPUTexture):
        raise TypeError("%s: expected a GPUTexture, not %s" % (what, type(value).__name__))
    value._check()
    if mip != 0:
        raise ValueError("%s: only mip level 0 can be attached on this host" % what)
    if value._kind == "1D":
        raise ValueError("%s: a 1D texture cannot be attached" % what)
    if value._kind == "2D":
        if layer not in (-1, 0):
            raise ValueError("%s: a 2D texture has no layer %d" % (what, layer))
        layer = -1
    elif not 0 <= layer < value._dims[2]:
        raise ValueError("%s: a layered texture needs a layer in [0, %d), got %d"
                         % (what, value._dims[2], layer))
    return (value, layer)


class GPUFrameBufferStackContext:
    """What ``bind()`` returns: a context manager that restores the previously
    bound framebuffer on exit.

    As in the host, ``GPUOffScreen.bind()`` binds at once and
    ``GPUFrameBuffer.bind()`` on entering, and the type is one the host hands
    out before it was readied: reading any
    attribute of an instance (``ctx.__exit__``) raises AttributeError until a
    ``with`` statement (or another lookup on the type) has used the type in
    this process.  Enter and exit such objects as ``with`` does, through the
    type.  ``gpu.testing.reset()`` makes the type fresh again.  Exiting twice
    raises RuntimeError (some hosts crash on it).

    Leaving a ``GPUFrameBuffer.bind()`` block while another framebuffer is
    bound (making an offscreen inside the block binds the window's) raises
    RuntimeError "Framebuffer is not bound", as the host does, and like the
    host leaves the framebuffer stack as it is: the saved framebuffer stays
    on it (an offscreen's ``unbind(restore=True)`` takes it off again).
    Leaving an offscreen's block brings back the saved framebuffer whatever
    is bound.
    """

    __slots__ = ("_s_fb", "_s_full_view", "_s_level", "_s_what", "_s_used")
    _s_readied = False

    def __init__(self, fb, full_view, what):
        self._s_fb = fb
        self._s_full_view = full_view
        self._s_level = None
        self._s_what = what
        self._s_used = False

    def __getattribute__(self, name):
        if not name.startswith("_s_") and not type(self)._s_readied:
            raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, name))
        return object.__getattribute__(self, name)

    def _s_bind(self):
        fb = self._s_fb
        fb._check()
        ctx = _context.get(self._s_what)
        fb._ensure(ctx)
        if self._s_full_view:
            fb._reset_view()
        self._s_level = _context.push_and_bind(fb, self._s_what)

    def __enter__(self):
        type(self)._s_readied = True
        if self._s_level is None and not self._s_used:
            self._s_bind()
        return None

    def __exit__(self, exc_type, exc, tb):
        type(self)._s_readied = True
        if self._s_level is None:
            raise RuntimeError("%s.__exit__: not in use" % type(self).__name__)
        if not self._s_full_view and _context.active() is not self._s_fb:
            raise RuntimeError("Framebuffer is not bound")
        _context.restore_to(self._s_level)
        self._s_level = None
        self._s_used = True
        return None


class GPUFrameBuffer(_context.Owner):
    """GPUFrameBuffer(depth_slot=None, color_slots=None)

    :arg depth_slot: a depth texture, or a dict {"texture": t, "layer": i, "mip": 0}.
    :arg color_slots: a texture, such a dict, or a sequence of them (up to 8).
    """

    def __init__(self, depth_slot=None, color_slots=None):
        _context.get("GPUFrameBuffer")
        if color_slots is None:
            colors = []
        elif isinstance(color_slots, (list, tuple)):
            colors = [_slot(v, "GPUFrameBuffer: color_slots") for v in color_slots]
        else:
            colors = [_slot(color_slots, "GPUFrameBuffer: color_slots")]
        depth = None if depth_slot is None else _slot(depth_slot, "GPUFrameBuffer: depth_slot")
        self._setup(colors, depth, counted=True)

    @classmethod
    def _make(cls, color, depth=None, counted=False):
        fb = cls.__new__(cls)
        fb._setup([(t, -1) if isinstance(t, GPUTexture) else t for t in color],
                  None if depth is None else (depth if isinstance(depth, tuple) else (depth, -1)),
                  counted)
        return fb

    def _setup(self, colors, depth, counted):
        if len(colors) > MAX_COLOR_SLOTS:
            raise ValueError("GPUFrameBuffer: at most %d color slots" % MAX_COLOR_SLOTS)
        for tex, _ in colors:
            if is_depth(tex._info[2]):
                raise ValueError("GPUFrameBuffer: depth format %s in a color slot" % tex._format)
        if depth is not None and not is_depth(depth[0]._info[2]):
            raise ValueError("GPUFrameBuffer: color format %s in the depth slot" % depth[0]._format)
        attached = [t for t, _ in colors] + ([depth[0]] if depth else [])
        if attached:
            self._size = (min(t._dims[0] for t in attached), min(t._dims[1] for t in attached))
        else:
            self._size = (0, 0)
        self._colors = colors
        self._depth = depth
        self._name = 0
        self._is_window = False
        self._reset_view()
        self._own(counted)

    def _reset_view(self):
        self._viewport = (0, 0) + self._size
        self._scissor = (0, 0) + self._size
        self._scissor_test = False

    def _attachments(self):
        return [t for t, _ in self._colors] + ([self._depth[0]] if self._depth else [])

    def _ensure(self, ctx):
        """The GL framebuffer name, made on first use."""
        self._check()
        for tex in self._attachments():
            if tex._freed:
                raise ReferenceError("GPUFrameBuffer: an attached texture has been freed")
        if self._name:
            return self._name
        if not self._colors and self._depth is None:
            raise RuntimeError("GPUFrameBuffer: nothing is attached")
        gl = ctx.gl
        for tex in self._attachments():
            tex._ensure(ctx)
        name = gl.gen(gl.CreateFramebuffers)
        self._handles.framebuffers.append(name)
        for i, (tex, layer) in enumerate(self._colors):
            self._attach(gl, name, _gl.COLOR_ATTACHMENT0 + i, tex, layer)
        if self._depth is not None:
            tex, layer = self._depth
            point = (_gl.DEPTH_STENCIL_ATTACHMENT if tex._info[2] == "depth_stencil"
                     else _gl.DEPTH_ATTACHMENT)
            self._attach(gl, name, point, tex, layer)
        buffers = (ctypes.c_uint * max(1, len(self._colors)))(
            *[_gl.COLOR_ATTACHMENT0 + i for i in range(len(self._colors))] or [0])
        gl.NamedFramebufferDrawBuffers(name, len(self._colors), buffers)
        status = gl.CheckNamedFramebufferStatus(name, _gl.FRAMEBUFFER)
        if status != _gl.FRAMEBUFFER_COMPLETE:
            raise RuntimeError("GPUFrameBuffer: framebuffer incomplete (status 0x%04x)" % status)
        self._name = name
        return name

    @staticmethod
    def _attach(gl, name, point, tex, layer):
        if layer < 0:
            gl.NamedFramebufferTexture(name, point, tex._name, 0)
        else:
            gl.NamedFramebufferTextureLayer(name, point, tex._name, 0, layer)

    # -- API ------------------------------------------------------------------
    def bind(self):
        """Context manager: bind this framebuffer, then rebind the previous one."""
        self._check()
        return GPUFrameBufferStackContext(self, False, "GPUFrameBuffer.bind")

    @property
    def is_bound(self):
        """True when this framebuffer is the active one."""
        self._check()
        return _context.active() is self

    def clear(self, color=None, depth=None, stencil=None):
        """Fill the attachments (within the scissor box when the scissor test is on).

        The framebuffer must be bound.  ``color`` is 3 or 4 floats (alpha 1.0
        when 3 are given), ``depth`` a float, ``stencil`` an int.
        """
        self._check()
        ctx = _context.get("GPUFrameBuffer.clear")
        if not self.is_bound:
            raise RuntimeError("GPUFrameBuffer.clear: the framebuffer must be bound")
        bits = 0
        gl = ctx.gl
        if color is not None:
            try:
                rgba = [float(c) for c in color]
            except (TypeError, ValueError):
                raise TypeError("GPUFrameBuffer.clear: color must be 3 or 4 floats") from None
            if len(rgba) == 3:
                rgba.append(1.0)
            if len(rgba) != 4:
                raise ValueError("GPUFrameBuffer.clear: color must be 3 or 4 floats")
            bits |= _gl.COLOR_BUFFER_BIT
        if depth is not None:
            depth = float(depth)
            bits |= _gl.DEPTH_BUFFER_BIT
        if stencil is not None:
            stencil = _int(stencil, "GPUFrameBuffer.clear: stencil")
            bits |= _gl.STENCIL_BUFFER_BIT
        if not bits:
            return
        _context.apply(ctx, self, clearing=True)
        if color is not None:
            gl.ClearColor(*rgba)
        if depth is not None:
            gl.ClearDepth(depth)
        if stencil is not None:
            gl.ClearStencil(stencil)
        gl.Clear(bits)

    def _read(self, x, y, xsize, ysize, what):
        rect = _rect(x, y, xsize, ysize, what)
        w, h = self._size
        if rect[0] < 0 or rect[1] < 0 or rect[0] + rect[2] > w or rect[1] + rect[3] > h:
            raise ValueError("%s: area %r lies outside the framebuffer (%d x %d)" % (what, rect, w, h))
        return rect

    @staticmethod
    def _target(fmt, shape, data, what):
        count = int(np.prod(shape))
        if data is None:
            return Buffer._wrap(fmt, np.empty(shape, BUFFER_FORMATS[fmt]))
        if not isinstance(data, Buffer):
            raise TypeError("%s: data must be a gpu.types.Buffer" % what)
        if data._format != fmt:
            raise ValueError("%s: the buffer's format %s differs from %s" % (what, data._format, fmt))
        if data._array.size < count:
            raise ValueError("%s: the buffer holds %d values, %d are needed" % (what, data._array.size, count))
        return data

    def read_color(self, x, y, xsize, ysize, channels, slot, format, data=None):
        """Read a block of pixels of colour slot ``slot``.

        Returns a Buffer of dimensions (ysize, xsize, channels) (or ``data``,
        filled from its start); row 0 is the bottom row, as GL stores it.
        """
        self._check()
        what = "GPUFrameBuffer.read_color"
        ctx = _context.get(what)
        x, y, w, h = self._read(x, y, xsize, ysize, what)
        channels = _int(channels, what + ": channels")
        if not 1 <= channels <= 4:
            raise ValueError("%s: channels must be 1 to 4, not %d" % (what, channels))
        slot = _int(slot, what + ": slot")
        if not 0 <= slot < len(self._colors):
            raise ValueError("%s: there is no colour slot %d" % (what, slot))
        fmt = parse_format(format, what)
        if fmt not in _READ_TYPES:
            raise ValueError("%s: format must be one of %s" % (what, ", ".join(_READ_TYPES)))
        integer = self._colors[slot][0]._info[2] in ("int", "uint")
        if integer != (fmt in ("INT", "UINT")):
            raise ValueError("%s: %s cannot be read from a %s attachment"
                             % (what, fmt, self._colors[slot][0]._format))
        buf = self._target(fmt, (h, w, channels), data, what)
        name = self._ensure(ctx)
        if w and h:
            gl = ctx.gl
            gl.prepare_transfer()
            gl.BindFramebuffer(_gl.READ_FRAMEBUFFER, name)
            gl.NamedFramebufferReadBuffer(name, _gl.COLOR_ATTACHMENT0 + slot)
            base = (_BASE_INTEGER if integer else _BASE)[channels]
            gl.ReadPixels(x, y, w, h, base, _READ_TYPES[fmt], ctypes.c_void_p(buf._array.ctypes.data))
        return buf

    def read_depth(self, x, y, xsize, ysize, data=None):
        """Read a block of depth values: a FLOAT Buffer of dimensions (ysize, xsize)."""
        self._check()
        what = "GPUFrameBuffer.read_depth"
        ctx = _context.get(what)
        x, y, w, h = self._read(x, y, xsize, ysize, what)
        if self._depth is None:
            raise ValueError("%s: the framebuffer has no depth attachment" % what)
        buf = self._target("FLOAT", (h, w), data, what)
        name = self._ensure(ctx)
        if w and h:
            gl = ctx.gl
            gl.prepare_transfer()
            gl.BindFramebuffer(_gl.READ_FRAMEBUFFER, name)
            gl.ReadPixels(x, y, w, h, _gl.DEPTH_COMPONENT, _gl.FLOAT,
                          ctypes.c_void_p(buf._array.ctypes.data))
        return buf

    def viewport_get(self):
        """The viewport (x, y, xsize, ysize) of this framebuffer."""
        self._check()
        return self._viewport

    def viewport_set(self, x, y, xsize, ysize):
        """Set the viewport of this framebuffer; it applies whenever it is drawn to."""
        self._check()
        self._viewport = _rect(x, y, xsize, ysize, "GPUFrameBuffer.viewport_set")

    def free(self):
        """Free the framebuffer; it can no longer be used."""
        if self._is_window and not self._freed:
            raise RuntimeError("GPUFrameBuffer.free: the window framebuffer cannot be freed")
        self._release()
        self._name = 0
        self._colors = []
        self._depth = None
        if _context.state.active is self:
            _context.bind(None)

    def __repr__(self):
        if self._freed:
            return "<GPUFrameBuffer freed>"
        return "<GPUFrameBuffer %s%dx%d>" % ("window " if self._is_window else "", *self._size)


OFFSCREEN_FORMATS = ("RGBA8", "RGBA16", "RGBA16F", "RGBA32F")


class GPUOffScreen(_context.Owner):
    """GPUOffScreen(width, height, *, format='RGBA8')

    An offscreen target: a colour texture of ``format`` ("RGBA8", "RGBA16",
    "RGBA16F" or "RGBA32F") plus a depth-stencil texture, and the framebuffer
    over both.  GL storage is allocated on first bind or first use of
    ``texture_color``.  Making one binds the window's framebuffer, as the
    host does: code that makes an offscreen while drawing into another
    framebuffer must bind that one again.
    """

    def __init__(self, width, height, *, format="RGBA8"):
        ctx = _context.get("GPUOffScreen")
        _context.offscreen_failure("GPUOffScreen")
        if not isinstance(format, str) or format not in OFFSCREEN_FORMATS:
            raise ValueError("GPUOffScreen: format must be one of %s, not %r"
                             % (", ".join(OFFSCREEN_FORMATS), format))
        w = _int(width, "GPUOffScreen: width")
        h = _int(height, "GPUOffScreen: height")
        if not (1 <= w <= ctx.max_texture_size and 1 <= h <= ctx.max_texture_size):
            raise RuntimeError("GPUOffScreen: failed to create offscreen (size %d x %d)" % (w, h))
        self._width, self._height = w, h
        self._color = GPUTexture._make((w, h), format)
        self._depth = GPUTexture._make((w, h), "DEPTH24_STENCIL8")
        self._fb = GPUFrameBuffer._make([self._color], self._depth)
        self._own(counted=True)
        # The host binds its window's framebuffer once it has made an
        # offscreen, whatever was bound before (which stays on the stack).
        _context.bind(None)

    @property
    def width(self):
        """Width of the texture."""
        self._check()
        return self._width

    @property
    def height(self):
        """Height of the texture."""
        self._check()
        return self._height

    @property
    def texture_color(self):
        """The colour texture (the same object on every access)."""
        self._check()
        return self._color

    def bind(self):
        """Bind the offscreen with a viewport covering it; use as a context manager.

        The binding happens at once; leaving the ``with`` block (or calling
        ``unbind()``) makes the previously active framebuffer active again.
        """
        self._check()
        binding = GPUFrameBufferStackContext(self._fb, True, "GPUOffScreen.bind")
        try:
            binding._s_bind()
        except RuntimeError as exc:
            if "GPU context" in str(exc):
                raise
            raise RuntimeError("GPUOffScreen: failed to create offscreen: %s" % exc) from exc
        return binding

    def unbind(self, restore=True):
        """Unbind the offscreen: back to the previously bound framebuffer when
        ``restore`` is true (and one was saved), else to the window."""
        self._check()
        if restore and _context.state.stack:
            _context.restore_to(len(_context.state.stack) - 1)
        else:
            _context.bind(None)

    def free(self):
        """Free the offscreen's framebuffer and depth buffer and let go of its
        colour texture (which lives on while someone still holds it)."""
        self._release()
        fb, depth = self._fb, self._depth
        self._fb = self._depth = self._color = None
        fb.free()
        depth.free()

    def __repr__(self):
        if self._freed:
            return "<GPUOffScreen freed>"
        return "<GPUOffScreen %dx%d %s>" % (self._width, self._height, self._color._format)
