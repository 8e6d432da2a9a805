"""gpu.testing: switches for tests of code that uses the GPU.

Not part of the host's API; tests use it to reach failure paths and to
check for leaks.

``fail_context(True)``
    Act like a host without a GPU context: every GPU object constructor
    (GPUTexture, GPUFrameBuffer, GPUOffScreen, GPUUniformBuf, GPUBatch),
    gpu.shader.create_from_info / from_builtin, gpu.texture.from_image,
    gpu.capabilities and all GL work on existing objects (bind, draw, read,
    clear) raise RuntimeError.  gpu.types.Buffer, gpu.state and gpu.matrix
    keep working (they are plain memory and bookkeeping).
``fail_shader_builds(n)`` / ``fail_shader_builds(predicate)``
    The next ``n`` calls of create_from_info raise the Exception of a
    failed compilation; a callable ``predicate(info)`` makes every build fail
    for which it returns true, until reset.  ``None`` or 0 switches it off.
``fail_batches(n)``
    The next ``n`` GPUBatch creations (and so batch_for_shader calls) raise
    RuntimeError.
``fail_textures_after(n)``
    The next ``n`` GPUTexture creations succeed and every later one raises
    RuntimeError, until switched off with ``None`` (a failure in the middle
    of a series of textures).  Only textures made through the GPUTexture
    constructor count.
``fail_offscreen(n)``
    The ``n``-th GPUOffScreen creation from now (1 = the next) raises
    RuntimeError; the ones before and after it succeed.  ``None`` switches it
    off.  ``fail_offscreen(2)`` fails the second of two buffers made in a row.
``nan_textures(True)``
    The storage of float textures made from now on (GPUTexture, and the
    colour texture of a GPUOffScreen) starts as NaN instead of zeros, as
    the host does not clear new storage: code that reads a new texture
    before it wrote every texel shows NaN.  ``False`` switches it off.
``texture_filter(linear)``
    The filter every texture made from now on samples with until it is set
    with ``filter_mode``: linear (True, the initial setting, as every host
    version the profiles describe does) or nearest (False).  Passes that copy
    texels one to one must not depend on it, and tests whose reference
    assumes one filter set it.  Applies to GPUTexture, offscreen and image
    textures.
``column_major_buffers(flag)``
    Buffers of more than one axis reach NumPy (``np.asarray``) with
    column-major strides over their row-major memory, so the array reads
    them transposed, as Blender 3.4 does; ``False`` (the initial setting)
    gives row-major views, as newer versions do. Code that reads a buffer
    through NumPy sets its ``dimensions`` to one axis first.
``profile(name)``
    Behave as the gpu module of one host version: "5.2" (the initial
    setting, the host API the modules are written for), "4.3" or "3.4". A
    profile sets the filter of new textures and the buffer order as above,
    which calls exist: `GPUTexture.filter_mode` (not before 5), and
    `gpu.state.scissor_get` / `scissor_set` (not in 3.4), and whether
    `GPUTexture(data=None)` makes an unfilled texture (5) or is refused. A missing call is
    missing as on that host (AttributeError, `hasattr` false);
    `hidden_call(name)` answers the stand-in's own one, for a layer that
    supplies it (the real-host job's compatibility layer).
    `bpy.testing.set_profile` sets this together with the bpy differences.
``freed_while_bound()``
    Number of shaders freed while they were bound (by `bind` or, as the
    host's setters do, by `uniform_*`) since the last reset. The host keeps
    using such a shader: Blender 5 crashes at the next shader bind. Code that
    drops a shader it may have bound calls `gpu.shader.unbind()` first.
``live_objects(kind=None)``
    Number of GPU objects made by callers and not yet freed or dropped:
    GPUTexture, GPUFrameBuffer, GPUOffScreen (including its own texture and
    framebuffer), GPUShader, GPUBatch, GPUUniformBuf; ``kind`` is one of
    these class names, None counts all.  Objects the host owns (image
    textures, built-in shaders, the window) are not counted.
``reset()``
    Switch every failure off, the profile back to "5.2" (new textures
    filter linearly, buffers row-major, every call there), and return to the initial drawing state:
    gpu.state defaults, the window framebuffer bound with its full viewport,
    an empty bind stack, identity matrices, and the type of the bind objects
    not yet readied, as in a fresh process (see
    ``gpu._framebuffer.GPUFrameBufferStackContext``).  Live objects stay as
    they are.
"""

import gc

from . import _context, _framebuffer, _texture, matrix, state

# What differs between the host versions the stand-in can behave as:
# (new textures filter linearly, buffers reach NumPy column-major,
#  GPUTexture.filter_mode exists, gpu.state.scissor_get / scissor_set exist,
#  GPUTexture(data=None) is taken as no data instead of refused).
PROFILES = {
    "3.4": (True, True, False, False, False),
    "4.3": (True, True, False, True, False),
    "5.2": (True, False, True, True, True),
}

# (owner, attribute) -> the stand-in's own object, kept while a profile hides it.
_hidden = {}


def show(owner, attribute, present):
    """Makes `owner.attribute` (a type or a module) present as the stand-in
    has it, or missing as on a host without it. Types keep a missing
    attribute missing for inherited ones too."""
    key = (owner, attribute)
    if key not in _hidden:
        _hidden[key] = (owner.__dict__.get(attribute, _INHERITED), getattr(owner, attribute))
    own, _ = _hidden[key]
    if present:
        if own is _INHERITED:
            if attribute in owner.__dict__:
                type.__delattr__(owner, attribute)
        elif owner.__dict__.get(attribute) is not own:
            _set(owner, attribute, own)
    elif isinstance(owner, type):
        if not isinstance(owner.__dict__.get(attribute), _Missing):
            _set(owner, attribute, _Missing(attribute))
    elif attribute in owner.__dict__:
        delattr(owner, attribute)


def hidden(owner, attribute):
    """The stand-in's own `owner.attribute`, whether shown or not."""
    key = (owner, attribute)
    return _hidden[key][1] if key in _hidden else getattr(owner, attribute)


def _set(owner, attribute, value):
    (type.__setattr__ if isinstance(owner, type) else setattr)(owner, attribute, value)


class _Inherited:
    pass


_INHERITED = _Inherited()


class _Missing:
    """Stands in a type for an attribute its host version does not have:
    reading or writing it raises AttributeError as for a missing one (so
    `hasattr` is false), on the type and on its instances."""

    def __init__(self, attribute):
        self.attribute = attribute

    def __get__(self, obj, owner=None):
        if obj is None:
            raise AttributeError("type object '%s' has no attribute '%s'" % (owner.__name__, self.attribute))
        raise AttributeError("'%s' object has no attribute '%s'" % (type(obj).__name__, self.attribute))

    def __set__(self, obj, value):
        raise AttributeError('bpy_struct: attribute "%s" from "%s" is read-only or does not exist'
                             % (self.attribute, type(obj).__name__))


_CALLS = {"GPUTexture.filter_mode": (_texture.GPUTexture, "filter_mode"),
          "gpu.state.scissor_get": (state, "scissor_get"),
          "gpu.state.scissor_set": (state, "scissor_set")}


def profile(name):
    """Behave as the gpu module of host version `name` ("3.4", "4.3", "5.2")."""
    if name not in PROFILES:
        raise ValueError("profile(): name must be one of %s, not %r" % (sorted(PROFILES), name))
    linear, column_major, filter_mode, scissor, none_data = PROFILES[name]
    _context.none_texture_data = none_data
    texture_filter(linear)
    column_major_buffers(column_major)
    show(_texture.GPUTexture, "filter_mode", filter_mode)
    show(state, "scissor_get", scissor)
    show(state, "scissor_set", scissor)


def hidden_call(name):
    """The stand-in's own call `name` ("GPUTexture.filter_mode",
    "gpu.state.scissor_get", ...) whether a profile hides it or not; None
    for a name this module does not keep."""
    return hidden(*_CALLS[name]) if name in _CALLS else None


def fail_context(flag=True):
    """Make the GPU unavailable (True) or available again (False)."""
    _context.fail_context = bool(flag)


def fail_shader_builds(count_or_predicate):
    """Make shader builds fail: the next ``n`` ones, or those ``predicate(info)`` picks."""
    value = count_or_predicate
    if value is None or value == 0:
        _context.fail_shader = None
    elif callable(value):
        _context.fail_shader = value
    elif isinstance(value, int) and not isinstance(value, bool) and value > 0:
        _context.fail_shader = value
    else:
        raise ValueError("fail_shader_builds: expected a count >= 0, a callable or None, not %r" % (value,))


def fail_batches(count):
    """Make the next ``count`` batch creations fail."""
    if isinstance(count, bool) or not isinstance(count, int) or count < 0:
        raise ValueError("fail_batches: expected a count >= 0, not %r" % (count,))
    _context.fail_batches = count


def fail_textures_after(count):
    """Let ``count`` more textures be made, then make every creation fail (None: off)."""
    if count is not None and (isinstance(count, bool) or not isinstance(count, int) or count < 0):
        raise ValueError("fail_textures_after: expected a count >= 0 or None, not %r" % (count,))
    _context.textures_left = count


def fail_offscreen(nth):
    """Make the ``nth`` coming GPUOffScreen creation fail (None: off)."""
    if nth is not None and (isinstance(nth, bool) or not isinstance(nth, int) or nth < 1):
        raise ValueError("fail_offscreen: expected a count >= 1 or None, not %r" % (nth,))
    _context.offscreens_to_failure = nth


def nan_textures(flag=True):
    """Fill the storage of new float textures with NaN (True) or zeros (False)."""
    _context.nan_textures = bool(flag)
def texture_filter(linear):
    """New textures sample linearly (True) or nearest (False)."""
    _context.linear_by_default = bool(linear)


def column_major_buffers(flag=True):
    """Multi-axis buffers reach NumPy column-major (True) or row-major (False)."""
    _context.column_major_buffers = bool(flag)


def freed_while_bound():
    """Number of shaders freed while bound since the last reset."""
    gc.collect()
    return _context.freed_while_bound


def live_objects(kind=None):
    """Number of live caller-made GPU objects (of class name ``kind``, or all).

    Runs the garbage collector first, so objects only kept by reference
    cycles do not count.
    """
    gc.collect()
    if kind is None:
        return sum(_context.live.values())
    return _context.live.get(kind, 0)


def reset():
    """Switch every simulated failure off; initial drawing state and matrices."""
    _context.fail_context = False
    _context.fail_shader = None
    _context.fail_batches = 0
    _context.textures_left = None
    _context.offscreens_to_failure = None
    _context.nan_textures = False
    profile("5.2")
    _context.freed_while_bound = 0
    _context.reset_state()
    matrix.reset()
    _framebuffer.GPUFrameBufferStackContext._s_readied = False
