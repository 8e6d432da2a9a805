"""The host calls the modules use that an older Blender lacks, supplied for
the real-host job on the hosts that lack them, so that the same checks and
tests run unchanged on every tested Blender. Each call is supplied only where
the host has none (looked up by name, whatever the version); nothing is
installed where all of them are there. Not part of the add-on.

- `gpu.state.scissor_get()` / `scissor_set(x, y, xsize, ysize)`: the scissor
  box of the active framebuffer (missing in 3.4).
- `bpy.types.ID.session_uid`: the ID's session-wide unique number (3.4).
- `bpy.types.ID.is_editable`: False for linked data (3.4).
- `gpu.types.GPUTexture.filter_mode(use_filter)`: linear (True) or nearest
  (False) sampling (3.4 and 4.3).

Blender keeps these values in its C structs without a Python accessor there,
so the scissor box, the session number and the sampler state are read and
written in memory. Every access first checks neighbouring fields against
values Python can see (the viewport against `gpu.state.viewport_get()`, the
texture size against `width`/`height`, the ID name against `name`) and
raises RuntimeError when they disagree, so an unknown layout is refused
instead of written into. The sampler's filter bit differs between versions
and is found once by drawing: the bit whose change switches a texture
between nearest and linear sampling.

Some of what newer hosts have cannot be supplied (`Scene.compositing_node_group`
of Blender 5); the modules refuse what needs it with a clear error there.

On the stand-in host, a profile of an older version hides these calls
(`bpy.testing.set_profile`), and `install(supply=bpy.testing.hidden_call)`
puts the stand-in's own ones back through the same lookups.
"""
import ctypes
import gc

# Layouts shared by Blender 3.4 and 4.3 (x86-64).
_PYOBJECT_POINTER = 16          # the C pointer after PyObject_HEAD of a gpu.types object
_FB_VIEWPORT = 196              # int viewport_[4] of blender::gpu::FrameBuffer (3.4)
_FB_SCISSOR = 212               # int scissor_[4]
_FB_DIRTY_STATE = 229           # bool dirty_state_
_TEX_SAMPLER_STATE = 8          # the sampler state of blender::gpu::Texture; its filter flags in the first byte
_TEX_SIZE = 32                  # int w_, h_
_ID_NAME = 40                   # char name[66] of struct ID (two code letters first)
_ID_SESSION_UUID = 132          # unsigned int session_uuid (3.4)

# What the host had before the layer was installed: feature name -> bool.
_FOUND = {}


def _c_pointer(obj):
    return ctypes.c_void_p.from_address(id(obj) + _PYOBJECT_POINTER).value


def _ints(address, count):
    return tuple((ctypes.c_int * count).from_address(address))


def _active_framebuffer():
    import gpu
    address = _c_pointer(gpu.state.active_framebuffer_get())
    if not address or _ints(address + _FB_VIEWPORT, 4) != tuple(gpu.state.viewport_get()):
        raise RuntimeError("compat: unknown framebuffer layout; the scissor box cannot be reached here")
    return address


def scissor_get():
    """The scissor box (x, y, xsize, ysize) of the active framebuffer."""
    return _ints(_active_framebuffer() + _FB_SCISSOR, 4)


def scissor_set(x, y, xsize, ysize):
    """Set the scissor box of the active framebuffer."""
    box = [int(v) for v in (x, y, xsize, ysize)]
    address = _active_framebuffer()
    (ctypes.c_int * 4).from_address(address + _FB_SCISSOR)[:] = box
    ctypes.c_bool.from_address(address + _FB_DIRTY_STATE).value = True


def _sampler_flags(texture):
    """The byte of the texture's sampler state that holds its filter flags."""
    address = _c_pointer(texture)
    if not address or _ints(address + _TEX_SIZE, 2) != (texture.width, texture.height):
        raise RuntimeError("compat: unknown texture layout; the sampling filter cannot be set here")
    return ctypes.c_ubyte.from_address(address + _TEX_SAMPLER_STATE)


_FILTER_BIT = []


def two_texels():
    """A 1D texture of two texels, 0.2 and 1.0."""
    import gpu
    return gpu.types.GPUTexture(2, format="RGBA32F", data=gpu.types.Buffer("FLOAT", 8, [0.2] * 4 + [1.0] * 4))


def sampled_between_texels(texture):
    """What a draw samples from `two_texels()` a quarter of the way between
    their centres: 0.4 when linear, 0.2 when nearest."""
    import gpu
    from cases._common import quad_program
    shader, batch = quad_program(("FLOAT_1D", "table"), "void main() { result = texture(table, 0.375); }")
    off = gpu.types.GPUOffScreen(1, 1, format="RGBA32F")
    try:
        with off.bind():
            shader.bind()
            shader.uniform_sampler("table", texture)
            batch.draw(shader)
            return gpu.state.active_framebuffer_get().read_color(0, 0, 1, 1, 4, 0, "FLOAT").to_list()[0][0][0]
    finally:
        gpu.shader.unbind()     # the shader is dropped now: none is left bound
        off.free()


def _filter_bit():
    """The bit of the filter flags that switches linear sampling, found once
    by drawing with each candidate flipped."""
    if not _FILTER_BIT:
        table = two_texels()
        flags = _sampler_flags(table)
        original = flags.value
        linear = abs(sampled_between_texels(table) - 0.4) < 0.02
        for bit in (1, 2):
            flags.value = original ^ bit
            flipped = sampled_between_texels(table)
            flags.value = original
            if abs(flipped - (0.2 if linear else 0.4)) < 0.02:
                _FILTER_BIT.append(bit)
                break
        else:
            raise RuntimeError("compat: no sampler flag switches linear sampling on this host")
    return _FILTER_BIT[0]


def filter_mode(self, use_filter):
    """Set the sampling filter: True for linear, False for nearest."""
    flags = _sampler_flags(self)
    bit = _filter_bit()
    flags.value = (flags.value | bit) if use_filter else (flags.value & ~bit)


def _session_uid(self):
    address = self.as_pointer()
    code_and_name = ctypes.string_at(address + _ID_NAME, 66).split(b"\0", 1)[0]
    if code_and_name[2:].decode("utf-8", "replace") != self.name:
        raise RuntimeError("compat: unknown ID layout; the session number cannot be read here")
    return ctypes.c_uint.from_address(address + _ID_SESSION_UUID).value


def _is_editable(self):
    override = self.override_library
    return self.library is None and not (override is not None and override.is_system_override)


def _set_on_type(cls, name, value):
    """Sets an attribute of a type, also of a built-in type that does not take new ones."""
    try:
        setattr(cls, name, value)
    except TypeError:
        gc.get_referents(cls.__dict__)[0][name] = value
        ctypes.pythonapi.PyType_Modified(ctypes.py_object(cls))


def _has(owner, name):
    """Whether a type (or module) has `name`, as an attribute or a property of its RNA."""
    if hasattr(owner, name):
        return True
    properties = getattr(getattr(owner, "bl_rna", None), "properties", None)
    try:
        return properties is not None and name in properties
    except TypeError:
        return False


def _features():
    """feature name -> (owner, attribute, Blender's supply or None)."""
    import bpy
    import gpu
    return {
        "gpu.state.scissor_get": (gpu.state, "scissor_get", scissor_get),
        "gpu.state.scissor_set": (gpu.state, "scissor_set", scissor_set),
        "GPUTexture.filter_mode": (gpu.types.GPUTexture, "filter_mode", filter_mode),
        "ID.session_uid": (bpy.types.ID, "session_uid", property(_session_uid)),
        "ID.is_editable": (bpy.types.ID, "is_editable", property(_is_editable)),
        "Scene.node_tree": (bpy.types.Scene, "node_tree", None),
        "Scene.compositing_node_group": (bpy.types.Scene, "compositing_node_group", None),
    }


def found():
    """feature name -> whether the host had it before `install` (the host's
    own calls, not the ones supplied here)."""
    return dict(_FOUND)


def install(supply=None):
    """Supplies each missing call that can be supplied; returns their names.
    `supply(name)`, when given, answers the object to install for a feature
    in place of the layer's own."""
    supplied = []
    _FOUND.clear()
    for name, (owner, attribute, own) in _features().items():
        present = _has(owner, attribute)
        _FOUND[name] = present
        value = own if supply is None else supply(name)
        if present or value is None:
            continue
        if isinstance(owner, type):
            _set_on_type(owner, attribute, value)
        else:
            setattr(owner, attribute, value)
        supplied.append(name)
    return supplied
