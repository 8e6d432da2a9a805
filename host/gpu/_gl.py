"""Direct OpenGL entry points used beside moderngl.

moderngl owns the context, the programs, the vertex buffers and the vertex
arrays.  Textures (including 1D textures, which moderngl lacks), framebuffers,
fixed-function state and uniform writes go straight to the driver through the
GL dispatch library, using the OpenGL 4.5 direct-state-access calls so that no
binding of moderngl's is disturbed.  Every function is called on the thread
that owns the context, where the context is current.
"""

import ctypes

# -- enums -------------------------------------------------------------------
NO_ERROR = 0
OUT_OF_MEMORY = 0x0505

TEXTURE_1D = 0x0DE0
TEXTURE_2D = 0x0DE1
TEXTURE_3D = 0x806F
TEXTURE_2D_ARRAY = 0x8C1A

TEXTURE_MAG_FILTER = 0x2800
TEXTURE_MIN_FILTER = 0x2801
TEXTURE_WRAP_S = 0x2802
TEXTURE_WRAP_T = 0x2803
TEXTURE_WRAP_R = 0x8072
NEAREST = 0x2600
LINEAR = 0x2601
CLAMP_TO_EDGE = 0x812F

UNPACK_ALIGNMENT = 0x0CF5
PACK_ALIGNMENT = 0x0D05
PIXEL_PACK_BUFFER = 0x88EB
PIXEL_UNPACK_BUFFER = 0x88EC
UNIFORM_BUFFER = 0x8A11

BYTE = 0x1400
UNSIGNED_BYTE = 0x1401
UNSIGNED_SHORT = 0x1403
INT = 0x1404
UNSIGNED_INT = 0x1405
FLOAT = 0x1406
UNSIGNED_INT_24_8 = 0x84FA
UNSIGNED_INT_10F_11F_11F_REV = 0x8C3B

RED = 0x1903
RG = 0x8227
RGB = 0x1907
RGBA = 0x1908
RED_INTEGER = 0x8D94
RG_INTEGER = 0x8228
RGB_INTEGER = 0x8D98
RGBA_INTEGER = 0x8D99
DEPTH_COMPONENT = 0x1902
DEPTH_STENCIL = 0x84F9

FRAMEBUFFER = 0x8D40
READ_FRAMEBUFFER = 0x8CA8
DRAW_FRAMEBUFFER = 0x8CA9
FRAMEBUFFER_COMPLETE = 0x8CD5
COLOR_ATTACHMENT0 = 0x8CE0
DEPTH_ATTACHMENT = 0x8D00
DEPTH_STENCIL_ATTACHMENT = 0x821A

COLOR_BUFFER_BIT = 0x4000
DEPTH_BUFFER_BIT = 0x0100
STENCIL_BUFFER_BIT = 0x0400

BLEND = 0x0BE2
DEPTH_TEST = 0x0B71
SCISSOR_TEST = 0x0C11
CULL_FACE = 0x0B44
PROGRAM_POINT_SIZE = 0x8642
FRONT = 0x0404
BACK = 0x0405
CW = 0x0900
CCW = 0x0901

ZERO = 0
ONE = 1
SRC_COLOR = 0x0300
ONE_MINUS_SRC_COLOR = 0x0301
SRC_ALPHA = 0x0302
ONE_MINUS_SRC_ALPHA = 0x0303
DST_ALPHA = 0x0304
ONE_MINUS_DST_ALPHA = 0x0305
DST_COLOR = 0x0306
ONE_MINUS_DST_COLOR = 0x0307
FUNC_ADD = 0x8006
FUNC_REVERSE_SUBTRACT = 0x800B

NEVER = 0x0200
LESS = 0x0201
EQUAL = 0x0202
LEQUAL = 0x0203
GREATER = 0x0204
GEQUAL = 0x0206
ALWAYS = 0x0207

_u = ctypes.c_uint
_i = ctypes.c_int
_f = ctypes.c_float
_d = ctypes.c_double
_b = ctypes.c_ubyte
_p = ctypes.c_void_p

# name: (restype, argtypes)
_SIGNATURES = {
    "glGetError": (_u, ()),
    "glFinish": (None, ()),
    "glEnable": (None, (_u,)),
    "glDisable": (None, (_u,)),
    "glViewport": (None, (_i, _i, _i, _i)),
    "glScissor": (None, (_i, _i, _i, _i)),
    "glBlendFuncSeparate": (None, (_u, _u, _u, _u)),
    "glBlendEquationSeparate": (None, (_u, _u)),
    "glDepthFunc": (None, (_u,)),
    "glDepthMask": (None, (_b,)),
    "glColorMask": (None, (_b, _b, _b, _b)),
    "glStencilMask": (None, (_u,)),
    "glCullFace": (None, (_u,)),
    "glFrontFace": (None, (_u,)),
    "glLineWidth": (None, (_f,)),
    "glPointSize": (None, (_f,)),
    "glClearColor": (None, (_f, _f, _f, _f)),
    "glClearDepth": (None, (_d,)),
    "glClearStencil": (None, (_i,)),
    "glClear": (None, (_u,)),
    "glPixelStorei": (None, (_u, _i)),
    "glBindBuffer": (None, (_u, _u)),
    "glBindBufferBase": (None, (_u, _u, _u)),
    "glCreateTextures": (None, (_u, _i, _p)),
    "glDeleteTextures": (None, (_i, _p)),
    "glTextureStorage1D": (None, (_u, _i, _u, _i)),
    "glTextureStorage2D": (None, (_u, _i, _u, _i, _i)),
    "glTextureStorage3D": (None, (_u, _i, _u, _i, _i, _i)),
    "glTextureSubImage1D": (None, (_u, _i, _i, _i, _u, _u, _p)),
    "glTextureSubImage2D": (None, (_u, _i, _i, _i, _i, _i, _u, _u, _p)),
    "glTextureSubImage3D": (None, (_u, _i, _i, _i, _i, _i, _i, _i, _u, _u, _p)),
    "glGetTextureImage": (None, (_u, _i, _u, _u, _i, _p)),
    "glClearTexImage": (None, (_u, _i, _u, _u, _p)),
    "glTextureParameteri": (None, (_u, _u, _i)),
    "glBindTextureUnit": (None, (_u, _u)),
    "glCreateFramebuffers": (None, (_i, _p)),
    "glDeleteFramebuffers": (None, (_i, _p)),
    "glNamedFramebufferTexture": (None, (_u, _u, _u, _i)),
    "glNamedFramebufferTextureLayer": (None, (_u, _u, _u, _i, _i)),
    "glNamedFramebufferDrawBuffers": (None, (_u, _i, _p)),
    "glNamedFramebufferReadBuffer": (None, (_u, _u)),
    "glCheckNamedFramebufferStatus": (_u, (_u, _u)),
    "glBindFramebuffer": (None, (_u, _u)),
    "glReadPixels": (None, (_i, _i, _i, _i, _u, _u, _p)),
    "glIsTexture": (_b, (_u,)),
    "glIsFramebuffer": (_b, (_u,)),
}
for _n in (1, 2, 3, 4):
    _SIGNATURES["glProgramUniform%dfv" % _n] = (None, (_u, _i, _i, _p))
    _SIGNATURES["glProgramUniform%div" % _n] = (None, (_u, _i, _i, _p))
    _SIGNATURES["glProgramUniform%duiv" % _n] = (None, (_u, _i, _i, _p))
_SIGNATURES["glProgramUniformMatrix3fv"] = (None, (_u, _i, _i, _b, _p))
_SIGNATURES["glProgramUniformMatrix4fv"] = (None, (_u, _i, _i, _b, _p))


class GL:
    """The entry points above as attributes, without the ``gl`` prefix."""

    def __init__(self):
        lib = None
        errors = []
        for name in ("libOpenGL.so.0", "libOpenGL.so", "libGL.so.1", "libGL.so"):
            try:
                lib = ctypes.CDLL(name)
                break
            except OSError as exc:
                errors.append(str(exc))
        if lib is None:
            raise RuntimeError("cannot load the OpenGL library: " + "; ".join(errors))
        for name, (restype, argtypes) in _SIGNATURES.items():
            func = getattr(lib, name)
            func.restype = restype
            func.argtypes = argtypes
            setattr(self, name[2:], func)

    def gen(self, create, *args):
        """Call a glCreate* function that makes one object; return its name."""
        out = ctypes.c_uint(0)
        create(*args, 1, ctypes.byref(out)) if args else create(1, ctypes.byref(out))
        return out.value

    def delete(self, delete, name):
        """Call a glDelete* function for one object name."""
        value = ctypes.c_uint(name)
        delete(1, ctypes.byref(value))

    def prepare_transfer(self):
        """Tightly packed client memory for the next pixel transfer."""
        self.BindBuffer(PIXEL_UNPACK_BUFFER, 0)
        self.BindBuffer(PIXEL_PACK_BUFFER, 0)
        self.PixelStorei(UNPACK_ALIGNMENT, 1)
        self.PixelStorei(PACK_ALIGNMENT, 1)
