"""The few calls the targeted Blender versions have and Blender 3.4 lacks,
supplied for the real-host job when it runs on 3.4 (Debian's `blender`), so
that the same checks and tests run unchanged on a newer Blender. Nothing is
installed on any other version. Not part of the add-on.

- `gpu.state.scissor_get()` / `scissor_set(x, y, xsize, ysize)`: the scissor
  box of the active framebuffer.
- `bpy.types.ID.session_uid`: the ID's session-wide unique number.
- `bpy.types.ID.is_editable`: False for linked data.
- `gpu.types.GPUTexture.filter_mode(use_filter)`: linear (True) or nearest
  (False) sampling.

Blender 3.4 keeps these values in its C structs without a Python accessor,
so the scissor box, the session number and the sampler state are read and
written in memory, at the offsets of Blender 3.4.1's x86-64 build. Every
access first checks neighbouring fields against values Python can see (the
viewport against `gpu.state.viewport_get()`, the texture size against
`width`/`height`, the ID name against `name`) and raises RuntimeError when
they disagree, so a different build is refused instead of written into.
"""
import ctypes
import gc

# Offsets in Blender 3.4.1 (x86-64).
_PYOBJECT_POINTER = 16          # the C pointer after PyObject_HEAD of a gpu.types object
_FB_VIEWPORT = 196              # int viewport_[4] of blender::gpu::FrameBuffer
_FB_SCISSOR = 212               # int scissor_[4]
_FB_DIRTY_STATE = 229           # bool dirty_state_
_TEX_SAMPLER_STATE = 8          # eGPUSamplerState sampler_state of blender::gpu::Texture
_TEX_SIZE = 32                  # int w_, h_
_SAMPLER_FILTER = 1             # GPU_SAMPLER_FILTER
_ID_NAME = 40                   # char name[66] of struct ID (two code letters first)
_ID_SESSION_UUID = 132          # unsigned int session_uuid


def _c_pointer(obj):
    return ctypes.c_void_p.from_address(id(obj) + _PYOBJECT_POINTER).value


def _ints(address, count):
    return tuple((ctypes.c_int * count).from_address(address))


def _active_framebuffer():
    import gpu
    address = _c_pointer(gpu.state.active_framebuffer_get())
    if not address or _ints(address + _FB_VIEWPORT, 4) != tuple(gpu.state.viewport_get()):
        raise RuntimeError("compat34: unknown framebuffer layout; this layer fits Blender 3.4 only")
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


def filter_mode(self, use_filter):
    """Set the sampling filter: True for linear, False for nearest."""
    address = _c_pointer(self)
    if not address or _ints(address + _TEX_SIZE, 2) != (self.width, self.height):
        raise RuntimeError("compat34: unknown texture layout; this layer fits Blender 3.4 only")
    state = ctypes.c_int.from_address(address + _TEX_SAMPLER_STATE)
    state.value = (state.value | _SAMPLER_FILTER) if use_filter else (state.value & ~_SAMPLER_FILTER)


def _session_uid(self):
    address = self.as_pointer()
    code_and_name = ctypes.string_at(address + _ID_NAME, 66).split(b"\0", 1)[0]
    if code_and_name[2:].decode("utf-8", "replace") != self.name:
        raise RuntimeError("compat34: unknown ID layout; this layer fits Blender 3.4 only")
    return ctypes.c_uint.from_address(address + _ID_SESSION_UUID).value


def _is_editable(self):
    override = self.override_library
    return self.library is None and not (override is not None and override.is_system_override)


def _add_method(cls, name, function):
    """Adds a method to a built-in type that does not take new attributes."""
    gc.get_referents(cls.__dict__)[0][name] = function
    ctypes.pythonapi.PyType_Modified(ctypes.py_object(cls))


def install():
    """Supplies the missing calls on Blender 3.4; returns their names."""
    import bpy
    import gpu
    if tuple(bpy.app.version[:2]) != (3, 4):
        return []
    gpu.state.scissor_get = scissor_get
    gpu.state.scissor_set = scissor_set
    _add_method(gpu.types.GPUTexture, "filter_mode", filter_mode)
    bpy.types.ID.session_uid = property(_session_uid)
    bpy.types.ID.is_editable = property(_is_editable)
    return ["gpu.state.scissor_get", "gpu.state.scissor_set", "GPUTexture.filter_mode",
            "ID.session_uid", "ID.is_editable"]
