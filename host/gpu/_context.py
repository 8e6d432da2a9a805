"""The stand-in's single GPU context and the drawing state it keeps.

One moderngl standalone context (EGL, software rasteriser) is made on the
first call that needs the GPU and lives for the rest of the process.  All GL
work happens on the thread that made it.

Objects that own GL names keep them in a ``Handles`` record that a
``weakref.finalize`` releases when the owner is freed or dropped.  A release
requested on another thread is queued and carried out by the next GPU call on
the owning thread; at interpreter shutdown nothing is released (the process
takes the context with it).

The fixed-function state of ``gpu.state`` lives here as plain Python values
and is written to GL right before each draw or clear (``apply``), together
with the viewport, scissor box and scissor test of the framebuffer drawn to,
which every framebuffer keeps for itself.
"""

import collections
import os
import sys
import threading
import weakref

from . import _gl

_ctx = None

# Test switches (see gpu.testing).
fail_context = False
fail_shader = None          # None, a count of builds still to fail, or a predicate
fail_batches = 0
textures_left = None        # None, or how many more GPUTexture creations succeed
nan_textures = False        # new float texture storage starts as NaN instead of zeros
linear_by_default = True    # the filter new textures sample with (see gpu.testing)
column_major_buffers = False  # multi-axis buffers reach NumPy column-major (see gpu.testing)
offscreens_to_failure = None  # None, or which coming GPUOffScreen creation fails (1 = the next)
none_texture_data = True    # GPUTexture(data=None) counts as no data (see gpu.testing.profile)
freed_while_bound = 0       # shaders freed while bound (see gpu.testing.freed_while_bound)

# Live objects made by callers, by kind (see gpu.testing.live_objects).
live = collections.Counter()


class Context:
    """The moderngl context, the direct GL entry points and their owner thread."""

    def __init__(self):
        # A stand-in should not write shader caches into the user's home.
        os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")
        import moderngl

        self.moderngl = moderngl
        self.mgl = moderngl.create_standalone_context(backend="egl", require=430)
        self.gl = _gl.GL()
        self.thread = threading.get_ident()
        self.pending = []
        self.info = dict(self.mgl.info)
        self.max_texture_size = int(self.info.get("GL_MAX_TEXTURE_SIZE", 16384))
        self.max_texture_layers = int(self.info.get("GL_MAX_ARRAY_TEXTURE_LAYERS", 2048))
        self.max_textures = int(self.info.get("GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS", 32))

    def flush_pending(self):
        while self.pending:
            handles = self.pending.pop()
            handles.release_now(self)


def get(what="GPU"):
    """Return the context, making it on first use.

    Raises RuntimeError when the GPU is switched off by gpu.testing, when the
    context cannot be made, or when called from a thread other than the one
    that owns the context.
    """
    global _ctx
    if fail_context:
        raise RuntimeError("%s: GPU context is not available" % what)
    if _ctx is None:
        try:
            _ctx = Context()
        except Exception as exc:
            raise RuntimeError("%s: GPU context could not be created: %s" % (what, exc)) from exc
    if threading.get_ident() != _ctx.thread:
        raise RuntimeError("%s: the GPU may only be used on the thread that owns its context" % what)
    if _ctx.pending:
        _ctx.flush_pending()
    return _ctx


# -- GL object ownership -------------------------------------------------------

class Handles:
    """GL objects owned by one wrapper: moderngl objects and raw GL names."""

    __slots__ = ("kind", "counted", "mgl", "textures", "framebuffers")

    def __init__(self, kind, counted):
        self.kind = kind
        self.counted = counted
        self.mgl = []
        self.textures = []
        self.framebuffers = []
        if counted:
            live[kind] += 1

    def release(self):
        """Finaliser body: give the GL objects back (now or on the GL thread)."""
        if self.counted:
            live[self.kind] -= 1
            if live[self.kind] <= 0:
                del live[self.kind]
            self.counted = False
        if sys.is_finalizing() or _ctx is None:
            return
        if threading.get_ident() != _ctx.thread:
            _ctx.pending.append(self)
            return
        self.release_now(_ctx)

    def release_now(self, ctx):
        gl = ctx.gl
        for name in self.framebuffers:
            try:
                gl.delete(gl.DeleteFramebuffers, name)
            except Exception:
                pass
        for name in self.textures:
            try:
                gl.delete(gl.DeleteTextures, name)
            except Exception:
                pass
        for obj in self.mgl:
            try:
                obj.release()
            except Exception:
                pass
        self.framebuffers = []
        self.textures = []
        self.mgl = []


class Owner:
    """Base of wrappers that own GL objects: free(), freed checks, finaliser."""

    def _own(self, counted=True):
        self._handles = Handles(type(self).__name__, counted)
        self._finalizer = weakref.finalize(self, Handles.release, self._handles)
        self._finalizer.atexit = False

    @property
    def _freed(self):
        return not self._finalizer.alive

    def _check(self):
        if not self._finalizer.alive:
            raise ReferenceError("%s has been freed, no further access is valid" % type(self).__name__)

    def _release(self):
        """Free the GL objects; raise ReferenceError when already freed."""
        self._check()
        self._finalizer()


# -- drawing state -------------------------------------------------------------

BLEND_MODES = ("NONE", "ALPHA", "ALPHA_PREMULT", "ADDITIVE", "ADDITIVE_PREMULT",
               "MULTIPLY", "SUBTRACT", "INVERT")
DEPTH_TESTS = ("NONE", "ALWAYS", "LESS", "LESS_EQUAL", "EQUAL", "GREATER", "GREATER_EQUAL")
CULLING = ("NONE", "FRONT", "BACK")

# (src rgb, dst rgb, src alpha, dst alpha, equation); result = src*S (op) dst*D.
_BLEND_GL = {
    "ALPHA": (_gl.SRC_ALPHA, _gl.ONE_MINUS_SRC_ALPHA, _gl.ONE, _gl.ONE_MINUS_SRC_ALPHA, _gl.FUNC_ADD),
    "ALPHA_PREMULT": (_gl.ONE, _gl.ONE_MINUS_SRC_ALPHA, _gl.ONE, _gl.ONE_MINUS_SRC_ALPHA, _gl.FUNC_ADD),
    # Colour premultiplied by the source alpha is added; alpha does not accumulate.
    "ADDITIVE": (_gl.SRC_ALPHA, _gl.ONE, _gl.ZERO, _gl.ONE, _gl.FUNC_ADD),
    "ADDITIVE_PREMULT": (_gl.ONE, _gl.ONE, _gl.ONE, _gl.ONE, _gl.FUNC_ADD),
    "MULTIPLY": (_gl.DST_COLOR, _gl.ZERO, _gl.DST_ALPHA, _gl.ZERO, _gl.FUNC_ADD),
    # destination minus source
    "SUBTRACT": (_gl.ONE, _gl.ONE, _gl.ONE, _gl.ONE, _gl.FUNC_REVERSE_SUBTRACT),
    # colour becomes its complement, alpha is kept
    "INVERT": (_gl.ONE_MINUS_DST_COLOR, _gl.ZERO, _gl.ZERO, _gl.ONE, _gl.FUNC_ADD),
}

_DEPTH_GL = {
    "ALWAYS": _gl.ALWAYS, "LESS": _gl.LESS, "LESS_EQUAL": _gl.LEQUAL, "EQUAL": _gl.EQUAL,
    "GREATER": _gl.GREATER, "GREATER_EQUAL": _gl.GEQUAL,
}


class State:
    """Context-wide fixed-function state (defaults as after context creation)."""

    def __init__(self):
        self.blend = "NONE"
        self.depth_test = "NONE"
        self.depth_mask = True
        self.color_mask = (True, True, True, True)
        self.culling = "NONE"
        self.front_facing_invert = False
        self.line_width = 1.0
        self.point_size = 1.0
        self.program_point_size = False
        self.active = None           # bound GPUFrameBuffer, None = the window
        self.stack = []              # framebuffers to return to, innermost last
        self.shader = None           # shader bound last (weak reference)


state = State()
_window = None
FRAMEBUFFER_STACK_DEPTH = 16
WINDOW_SIZE = (256, 256)


def window():
    """The stand-in's window framebuffer, used when no other one is bound."""
    global _window
    if _window is None:
        from .types import GPUFrameBuffer, GPUTexture
        tex = GPUTexture._make(WINDOW_SIZE, "RGBA8", counted=False)
        _window = GPUFrameBuffer._make(color=[tex], counted=False)
        _window._is_window = True
    return _window


def active():
    fb = state.active
    if fb is None or fb._freed:
        state.active = None
        return window()
    return fb


def bind(fb):
    """Make ``fb`` the active framebuffer (its own viewport and scissor apply)."""
    state.active = None if fb is None or fb is _window else fb


def push_and_bind(fb, what):
    if len(state.stack) >= FRAMEBUFFER_STACK_DEPTH:
        raise RuntimeError("%s: maximum framebuffer stack depth %d reached"
                           % (what, FRAMEBUFFER_STACK_DEPTH))
    state.stack.append(active())
    bind(fb)
    return len(state.stack) - 1


def restore_to(level):
    """Return to the framebuffer saved at stack ``level`` and drop it and all above."""
    if level < len(state.stack):
        previous = state.stack[level]
        del state.stack[level:]
        bind(None if previous._freed else previous)


def offscreen_failure(what):
    """Counts one GPUOffScreen creation; raises for the one chosen by gpu.testing."""
    global offscreens_to_failure
    if offscreens_to_failure is None:
        return
    offscreens_to_failure -= 1
    if offscreens_to_failure <= 0:
        offscreens_to_failure = None
        raise RuntimeError("%s: failed to create offscreen (simulated by gpu.testing)" % what)


def apply(ctx, fb, clearing=False):
    """Bind ``fb`` and write the whole drawing state to GL."""
    gl = ctx.gl
    fbo = fb._ensure(ctx)
    gl.BindFramebuffer(_gl.FRAMEBUFFER, fbo)
    gl.Viewport(*fb._viewport)
    gl.Scissor(*fb._scissor)
    (gl.Enable if fb._scissor_test else gl.Disable)(_gl.SCISSOR_TEST)
    if clearing:
        # Clearing writes every channel whatever the masks; nothing blends.
        gl.ColorMask(1, 1, 1, 1)
        gl.DepthMask(1)
        gl.StencilMask(0xFFFFFFFF)
        return
    if state.blend == "NONE":
        gl.Disable(_gl.BLEND)
    else:
        sr, dr, sa, da, eq = _BLEND_GL[state.blend]
        gl.Enable(_gl.BLEND)
        gl.BlendFuncSeparate(sr, dr, sa, da)
        gl.BlendEquationSeparate(eq, eq)
    if state.depth_test == "NONE":
        gl.Disable(_gl.DEPTH_TEST)
    else:
        gl.Enable(_gl.DEPTH_TEST)
        gl.DepthFunc(_DEPTH_GL[state.depth_test])
    gl.DepthMask(1 if state.depth_mask else 0)
    gl.ColorMask(*(1 if c else 0 for c in state.color_mask))
    if state.culling == "NONE":
        gl.Disable(_gl.CULL_FACE)
    else:
        gl.Enable(_gl.CULL_FACE)
        gl.CullFace(_gl.FRONT if state.culling == "FRONT" else _gl.BACK)
    gl.FrontFace(_gl.CW if state.front_facing_invert else _gl.CCW)
    gl.LineWidth(state.line_width)
    gl.PointSize(state.point_size)
    (gl.Enable if state.program_point_size else gl.Disable)(_gl.PROGRAM_POINT_SIZE)


def reset_state():
    """Default drawing state, window bound, empty framebuffer stack."""
    state.__init__()
    if _window is not None and not _window._freed:
        _window.viewport_set(0, 0, *WINDOW_SIZE)
        _window._scissor = (0, 0) + WINDOW_SIZE
        _window._scissor_test = False
