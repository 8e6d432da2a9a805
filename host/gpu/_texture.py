"""gpu.types.GPUTexture on raw GL texture objects.

1D, 2D, 3D and 2D array textures are all made the same way, with immutable
storage through the direct-state-access calls, so a 1D texture is a real
GL_TEXTURE_1D that a ``sampler1D`` reads.  Storage is allocated on first use
(upload, sampling, attachment, read or clear) and starts out zeroed (NaN
under ``gpu.testing.nan_textures``); sampling
clamps to the edge and filters as ``gpu.testing.texture_filter`` set it when
the texture was made (linearly, as the hosts do, unless switched).

Texel layout of uploads and reads: texel (x, y, z) is element
((z * height) + y) * width + x, rows bottom-up as GL stores them.
"""

import ctypes

import numpy as np

from . import _context, _gl
from ._buffer import FORMATS as BUFFER_FORMATS, Buffer, parse_format

# format: (internal format, channels, kind)
# kind: "unorm8", "unorm16", "float", "int", "uint", "depth", "depth_stencil", "packed"
TEXTURE_FORMATS = {
    "RGBA8": (0x8058, 4, "unorm8"),
    "RGBA16": (0x805B, 4, "unorm16"),
    "RGBA16F": (0x881A, 4, "float"),
    "RGBA32F": (0x8814, 4, "float"),
    "RGBA32I": (0x8D82, 4, "int"),
    "RGBA32UI": (0x8D70, 4, "uint"),
    "SRGB8_A8": (0x8C43, 4, "unorm8"),
    "RGB16F": (0x881B, 3, "float"),
    "RGB32F": (0x8815, 3, "float"),
    "R11F_G11F_B10F": (0x8C3A, 3, "packed"),
    "RG8": (0x822B, 2, "unorm8"),
    "RG16": (0x822C, 2, "unorm16"),
    "RG16F": (0x822F, 2, "float"),
    "RG32F": (0x8230, 2, "float"),
    "R8": (0x8229, 1, "unorm8"),
    "R16": (0x822A, 1, "unorm16"),
    "R16F": (0x822D, 1, "float"),
    "R32F": (0x822E, 1, "float"),
    "R32I": (0x8235, 1, "int"),
    "R32UI": (0x8236, 1, "uint"),
    "DEPTH_COMPONENT24": (0x81A6, 1, "depth"),
    "DEPTH_COMPONENT32F": (0x8CAC, 1, "depth"),
    "DEPTH24_STENCIL8": (0x88F0, 1, "depth_stencil"),
}

_TARGETS = {"1D": _gl.TEXTURE_1D, "2D": _gl.TEXTURE_2D, "3D": _gl.TEXTURE_3D,
            "2D_ARRAY": _gl.TEXTURE_2D_ARRAY}
_BASE = {1: _gl.RED, 2: _gl.RG, 3: _gl.RGB, 4: _gl.RGBA}
_BASE_INTEGER = {1: _gl.RED_INTEGER, 2: _gl.RG_INTEGER, 3: _gl.RGB_INTEGER, 4: _gl.RGBA_INTEGER}
_GL_TYPE = {"FLOAT": _gl.FLOAT, "INT": _gl.INT, "UINT": _gl.UNSIGNED_INT, "UBYTE": _gl.UNSIGNED_BYTE,
            "UINT_24_8": _gl.UNSIGNED_INT_24_8, "10_11_11_REV": _gl.UNSIGNED_INT_10F_11F_11F_REV}
# data formats each kind of texture accepts for transfers
_ACCEPTS = {
    "unorm8": ("FLOAT", "UBYTE"), "unorm16": ("FLOAT", "UBYTE"), "float": ("FLOAT", "UBYTE"),
    "packed": ("FLOAT", "10_11_11_REV"), "int": ("INT",), "uint": ("UINT",),
    "depth": ("FLOAT", "UINT"), "depth_stencil": ("FLOAT", "UINT_24_8"),
}
# data format read() returns for each kind
_READ_FORMAT = {"unorm8": "UBYTE", "unorm16": "FLOAT", "float": "FLOAT", "packed": "FLOAT",
                "int": "INT", "uint": "UINT", "depth": "FLOAT", "depth_stencil": "UINT_24_8"}


def is_depth(kind):
    return kind in ("depth", "depth_stencil")


def transfer(fmt, info, data_format, what):
    """(GL pixel format, GL type, elements per texel) for moving ``data_format`` data."""
    _, channels, kind = info
    if data_format not in _ACCEPTS[kind]:
        raise ValueError("%s: %s data does not fit a texture of format %s (accepted: %s)"
                         % (what, data_format, fmt, ", ".join(_ACCEPTS[kind])))
    if data_format == "UINT_24_8":
        return _gl.DEPTH_STENCIL, _gl.UNSIGNED_INT_24_8, 1
    if data_format == "10_11_11_REV":
        return _gl.RGB, _gl.UNSIGNED_INT_10F_11F_11F_REV, 1
    if is_depth(kind):
        return _gl.DEPTH_COMPONENT, _GL_TYPE[data_format], 1
    base = _BASE_INTEGER if kind in ("int", "uint") else _BASE
    return base[channels], _GL_TYPE[data_format], channels


def _parse_size(size):
    if isinstance(size, (int, np.integer)) and not isinstance(size, bool):
        dims = (int(size),)
    else:
        try:
            dims = tuple(size)
        except TypeError:
            raise TypeError("GPUTexture: size must be an int or a sequence of 2 or 3 ints") from None
        if not 1 <= len(dims) <= 3 or any(isinstance(d, bool) or not isinstance(d, (int, np.integer))
                                          for d in dims):
            raise TypeError("GPUTexture: size must be an int or a sequence of 2 or 3 ints, not %r"
                            % (size,))
        dims = tuple(int(d) for d in dims)
    if any(d < 1 for d in dims):
        raise ValueError("GPUTexture: size must be positive, got %r" % (dims,))
    return dims


_NO_DATA = object()     # `data` left out


class GPUTexture(_context.Owner):
    """GPUTexture(size, *, layers=0, is_cubemap=False, format='RGBA8', data=None)

    Everything after the size is given by keyword, as in the host.

    :arg size: an int (1D texture), (width, height) (2D) or (width, height, depth) (3D).
    :arg layers: number of layers of a 2D array texture (0: no array).
    :arg is_cubemap: cube maps are not provided by this host (ValueError).
    :arg format: internal format, e.g. "RGBA8", "RGBA16F", "RGBA32F", "R32F".
    :arg data: a "FLOAT" Buffer with at least width * height * depth * channels
       values; texel (x, y, z) is element ((z * height) + y) * width + x.
       Left out, the texture is not filled; given, it must be a Buffer. An
       explicit None counts as left out on newer hosts (Blender 5); older
       ones refuse it (TypeError; `gpu.testing.profile`).
    """

    def __init__(self, size, *, layers=0, is_cubemap=False, format="RGBA8", data=_NO_DATA):
        if data is None and _context.none_texture_data:
            data = _NO_DATA
        if data is not _NO_DATA and not isinstance(data, Buffer):
            raise TypeError("GPUTexture.__new__() argument 5 must be Buffer, not %s"
                            % ("None" if data is None else type(data).__name__))
        ctx = _context.get("GPUTexture")
        dims = _parse_size(size)
        if is_cubemap:
            raise ValueError("GPUTexture: cube map textures are not provided by this host")
        if isinstance(layers, bool) or not isinstance(layers, (int, np.integer)) or layers < 0:
            raise ValueError("GPUTexture: layers must be an int >= 0, not %r" % (layers,))
        if layers:
            if len(dims) != 2:
                raise ValueError("GPUTexture: layers need a 2D size (width, height)")
            dims = dims + (int(layers),)
            kind = "2D_ARRAY"
        else:
            kind = ("1D", "2D", "3D")[len(dims) - 1]
        if _context.textures_left is not None:
            if _context.textures_left <= 0:
                raise RuntimeError("GPUTexture: texture creation failed (simulated by gpu.testing)")
            _context.textures_left -= 1
        self._setup(ctx, dims, kind, format, counted=True)
        if data is not _NO_DATA:
            self._upload(ctx, data)

    @classmethod
    def _make(cls, size, format, counted=False):
        """A 2D texture made by the host itself (no context needed until use)."""
        tex = cls.__new__(cls)
        tex._setup(None, tuple(size), "2D", format, counted)
        return tex

    def _setup(self, ctx, dims, kind, fmt, counted):
        if not isinstance(fmt, str) or fmt not in TEXTURE_FORMATS:
            raise ValueError("GPUTexture: format must be one of %s, not %r"
                             % (", ".join(TEXTURE_FORMATS), fmt))
        limit = ctx.max_texture_size if ctx is not None else None
        if limit is not None and max(dims[:2] if kind == "2D_ARRAY" else dims) > limit:
            raise RuntimeError("GPUTexture: size %r exceeds the maximum texture size %d"
                               % (dims, limit))
        self._format = fmt
        self._info = TEXTURE_FORMATS[fmt]
        self._kind = kind
        self._dims = dims
        self._name = 0
        self._filter = _context.linear_by_default
        # gpu.testing: storage of float textures made now starts as NaN.
        self._nan_fill = _context.nan_textures and self._info[2] == "float"
        self._own(counted)

    # -- storage --------------------------------------------------------------
    def _ensure(self, ctx):
        """The GL texture name, allocating the storage on first use."""
        self._check()
        if self._name:
            return self._name
        gl = ctx.gl
        for _ in range(16):   # drop errors left by earlier calls
            if not gl.GetError():
                break
        name = gl.gen(gl.CreateTextures, _TARGETS[self._kind])
        self._handles.textures.append(name)
        internal = self._info[0]
        d = self._dims
        if self._kind == "1D":
            gl.TextureStorage1D(name, 1, internal, d[0])
        elif self._kind == "2D":
            gl.TextureStorage2D(name, 1, internal, d[0], d[1])
        else:
            gl.TextureStorage3D(name, 1, internal, d[0], d[1], d[2])
        err = gl.GetError()
        if err:
            self._handles.textures.remove(name)
            gl.delete(gl.DeleteTextures, name)
            raise RuntimeError("GPUTexture: cannot allocate a %s %s texture of size %r (GL error 0x%04x)"
                               % (self._kind, self._format, d, err))
        for wrap in (_gl.TEXTURE_WRAP_S, _gl.TEXTURE_WRAP_T, _gl.TEXTURE_WRAP_R):
            gl.TextureParameteri(name, wrap, _gl.CLAMP_TO_EDGE)
        self._name = name
        self._apply_filter(gl)
        kind = self._info[2]
        zero_format = "UINT_24_8" if kind == "depth_stencil" else _ACCEPTS[kind][0]
        fmt, typ, _ = transfer(self._format, self._info, zero_format, "GPUTexture")
        fill = None
        if self._nan_fill:
            nan = np.full(4, np.nan, np.float32)
            fill = ctypes.c_void_p(nan.ctypes.data)
        gl.ClearTexImage(name, 0, fmt, typ, fill)
        return name

    def _apply_filter(self, gl):
        mode = _gl.LINEAR if self._filter else _gl.NEAREST
        gl.TextureParameteri(self._name, _gl.TEXTURE_MIN_FILTER, mode)
        gl.TextureParameteri(self._name, _gl.TEXTURE_MAG_FILTER, mode)

    def _texel_count(self):
        n = 1
        for d in self._dims:
            n *= d
        return n

    def _upload(self, ctx, data):
        if not isinstance(data, Buffer):
            raise TypeError("GPUTexture: data must be a gpu.types.Buffer, not %s" % type(data).__name__)
        if data._format != "FLOAT":
            raise ValueError("GPUTexture: only Buffer of format `FLOAT` is supported as data")
        fmt, typ, per_texel = transfer(self._format, self._info, "FLOAT", "GPUTexture")
        if self._info[2] in ("int", "uint"):
            raise ValueError("GPUTexture: FLOAT data cannot fill integer format %s" % self._format)
        needed = self._texel_count() * per_texel
        flat = data._array.reshape(-1)
        if flat.size < needed:
            raise ValueError("GPUTexture: Buffer size (%d) is smaller than the requested size (%d)"
                             % (flat.size, needed))
        flat = np.ascontiguousarray(flat[:needed])
        name = self._ensure(ctx)
        gl = ctx.gl
        gl.prepare_transfer()
        ptr = ctypes.c_void_p(flat.ctypes.data)
        d = self._dims
        if self._kind == "1D":
            gl.TextureSubImage1D(name, 0, 0, d[0], fmt, typ, ptr)
        elif self._kind == "2D":
            gl.TextureSubImage2D(name, 0, 0, 0, d[0], d[1], fmt, typ, ptr)
        else:
            gl.TextureSubImage3D(name, 0, 0, 0, 0, d[0], d[1], d[2], fmt, typ, ptr)

    # -- API ------------------------------------------------------------------
    @property
    def width(self):
        """Width of the texture."""
        self._check()
        return self._dims[0]

    @property
    def height(self):
        """Height of the texture (1 for a 1D texture)."""
        self._check()
        return self._dims[1] if len(self._dims) > 1 else 1

    @property
    def depth(self):
        """Depth of a 3D texture or layer count of an array texture; 0 otherwise."""
        self._check()
        return self._dims[2] if len(self._dims) > 2 else 0

    @property
    def format(self):
        """Internal format of the texture."""
        self._check()
        return self._format

    def filter_mode(self, use_filter):
        """Set the sampling filter: True for linear, False for nearest."""
        self._check()
        self._filter = bool(use_filter)
        if self._name:
            ctx = _context.get("GPUTexture.filter_mode")
            self._apply_filter(ctx.gl)

    def read(self):
        """Read all texels into a Buffer.

        Dimensions (height, width, channels), with (depth, ...) in front for 3D
        and array textures; a single-channel texture has no channel dimension.
        UBYTE for 8-bit normalised formats, INT/UINT for integer formats,
        UINT_24_8 for depth-stencil, FLOAT otherwise.
        """
        self._check()
        ctx = _context.get("GPUTexture.read")
        data_format = _READ_FORMAT[self._info[2]]
        fmt, typ, per_texel = transfer(self._format, self._info, data_format, "GPUTexture.read")
        shape = (self.height, self.width)
        if len(self._dims) > 2:
            shape = (self._dims[2],) + shape
        if per_texel > 1:
            shape = shape + (per_texel,)
        array = np.empty(shape, BUFFER_FORMATS[data_format])
        name = self._ensure(ctx)
        gl = ctx.gl
        gl.prepare_transfer()
        gl.GetTextureImage(name, 0, fmt, typ, array.nbytes, ctypes.c_void_p(array.ctypes.data))
        return Buffer._wrap(data_format, array)

    def clear(self, format="FLOAT", value=(0.0, 0.0, 0.0, 1.0)):
        """Fill every texel with ``value`` (1 to 4 numbers of data ``format``)."""
        self._check()
        ctx = _context.get("GPUTexture.clear")
        data_format = parse_format(format, "GPUTexture.clear")
        try:
            values = list(value)
        except TypeError:
            raise TypeError("GPUTexture.clear: value must be a sequence of 1 to 4 numbers") from None
        if not 1 <= len(values) <= 4:
            raise ValueError("GPUTexture.clear: value must have 1 to 4 items, not %d" % len(values))
        if data_format in ("UINT_24_8", "10_11_11_REV") and len(values) != 1:
            raise ValueError("GPUTexture.clear: %s takes a single value" % data_format)
        fmt, typ, _ = transfer(self._format, self._info, data_format, "GPUTexture.clear")
        try:
            packed = np.zeros(4, BUFFER_FORMATS[data_format])
            packed[:len(values)] = values
        except (TypeError, ValueError, OverflowError) as exc:
            raise TypeError("GPUTexture.clear: invalid value %r: %s" % (value, exc)) from None
        name = self._ensure(ctx)
        ctx.gl.ClearTexImage(name, 0, fmt, typ, ctypes.c_void_p(packed.ctypes.data))

    def free(self):
        """Free the texture; it can no longer be used."""
        self._release()
        self._name = 0

    def __repr__(self):
        state = "freed" if self._freed else "%s %s" % (self._format, "x".join(map(str, self._dims)))
        return "<GPUTexture %s>" % state
