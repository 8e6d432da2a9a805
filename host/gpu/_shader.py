"""Shader create-info, its translation to GLSL, and gpu.types.GPUShader.

``create_from_info`` writes one GLSL 4.30 text per stage:

    #version 430 core
    #define NAME VALUE                         (define)
    <typedef source>
    uniform vec4 color;                        (push constants, both stages)
    uniform float weights[4];
    layout(binding = 0) uniform sampler2D image;          (samplers, both stages)
    layout(std140, binding = 0) uniform stamps_block { BrushStamps stamps; };
    layout(location = 0) in vec2 pos;          (vertex stage: vertex inputs)
    out iface { smooth vec2 uv; };             (vertex: out, fragment: in)
    layout(location = 0) out vec4 result;      (fragment stage: outputs)
    #line 1
    <stage source>

so a stage text uses every declared name directly (``uv``, ``stamps.values[i]``)
and compiler messages count lines from the start of the given source.

Push constants laid out as std430 in declaration order should fit in 128
bytes, the least a host guarantees; as in the host, a larger set only prints
a warning when declared.

A failed compilation or link prints the compiler log to stderr and raises a
plain Exception("Shader Compile Error, see console for more details"), as
the host does.
"""

import sys

import ctypes
import weakref

import numpy as np

from . import _context, _gl

PUSH_CONSTANT_LIMIT = 128
COMPILE_ERROR = "Shader Compile Error, see console for more details"

# name: (GLSL type, value kind, components, std430 size, std430 alignment)
TYPES = {
    "FLOAT": ("float", "f", 1, 4, 4),
    "VEC2": ("vec2", "f", 2, 8, 8),
    "VEC3": ("vec3", "f", 3, 12, 16),
    "VEC4": ("vec4", "f", 4, 16, 16),
    "MAT3": ("mat3", "f", 9, 48, 16),
    "MAT4": ("mat4", "f", 16, 64, 16),
    "INT": ("int", "i", 1, 4, 4),
    "IVEC2": ("ivec2", "i", 2, 8, 8),
    "IVEC3": ("ivec3", "i", 3, 12, 16),
    "IVEC4": ("ivec4", "i", 4, 16, 16),
    "UINT": ("uint", "u", 1, 4, 4),
    "UVEC2": ("uvec2", "u", 2, 8, 8),
    "UVEC3": ("uvec3", "u", 3, 12, 16),
    "UVEC4": ("uvec4", "u", 4, 16, 16),
    "BOOL": ("bool", "b", 1, 4, 4),
}
_ATTRIBUTE_TYPES = tuple(t for t in TYPES if t not in ("MAT3", "MAT4", "BOOL"))

SAMPLER_TYPES = {
    "FLOAT_1D": "sampler1D", "FLOAT_2D": "sampler2D", "FLOAT_3D": "sampler3D",
    "FLOAT_1D_ARRAY": "sampler1DArray", "FLOAT_2D_ARRAY": "sampler2DArray",
    "INT_1D": "isampler1D", "INT_2D": "isampler2D", "INT_3D": "isampler3D",
    "INT_2D_ARRAY": "isampler2DArray",
    "UINT_1D": "usampler1D", "UINT_2D": "usampler2D", "UINT_3D": "usampler3D",
    "UINT_2D_ARRAY": "usampler2DArray",
    "DEPTH_2D": "sampler2D",
}

_INTERPOLATION = {"smooth": "smooth", "flat": "flat", "no_perspective": "noperspective"}


def _check_type(value, allowed, what):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError("%s: type must be one of %s, not %r" % (what, ", ".join(allowed), value))
    return value


def _check_name(value, what):
    if not isinstance(value, str) or not value.isidentifier():
        raise ValueError("%s: name must be an identifier, not %r" % (what, value))
    return value


def _check_slot(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError("%s: slot must be an int >= 0, not %r" % (what, value))
    return int(value)


def _check_source(value, what):
    if not isinstance(value, str):
        raise TypeError("%s: source must be a str, not %s" % (what, type(value).__name__))
    return value


class GPUStageInterfaceInfo:
    """GPUStageInterfaceInfo(name)

    A named interface block between the vertex and the fragment stage; its
    members are used by their bare names in both stages.
    """

    def __init__(self, name):
        self._name = _check_name(name, "GPUStageInterfaceInfo")
        self._members = []  # (interpolation, type, name)

    @property
    def name(self):
        """Name of the interface block."""
        return self._name

    def _add(self, interpolation, type, name):
        what = "GPUStageInterfaceInfo.%s" % interpolation
        self._members.append((_INTERPOLATION[interpolation],
                              _check_type(type, _ATTRIBUTE_TYPES, what), _check_name(name, what)))

    def smooth(self, type, name):
        """Add a member interpolated with perspective correction."""
        self._add("smooth", type, name)

    def flat(self, type, name):
        """Add a member that is not interpolated."""
        self._add("flat", type, name)

    def no_perspective(self, type, name):
        """Add a member interpolated linearly in screen space."""
        self._add("no_perspective", type, name)


class GPUShaderCreateInfo:
    """GPUShaderCreateInfo()

    Declarations of a shader's resources and its stage sources, for
    ``gpu.shader.create_from_info``.
    """

    def __init__(self):
        self._vertex_in = []       # (slot, type, name)
        self._interfaces = []      # GPUStageInterfaceInfo
        self._fragment_out = []    # (slot, type, name, blend)
        self._samplers = []        # (slot, type, name)
        self._uniform_bufs = []    # (slot, type name, name)
        self._push_constants = []  # (type, name, size)
        self._defines = []         # (name, value)
        self._typedef = ""
        self._vertex_source = None
        self._fragment_source = None

    def vertex_in(self, slot, type, name):
        """Add a vertex shader input at attribute location ``slot``."""
        what = "GPUShaderCreateInfo.vertex_in"
        self._vertex_in.append((_check_slot(slot, what), _check_type(type, _ATTRIBUTE_TYPES, what),
                                _check_name(name, what)))

    def vertex_out(self, interface):
        """Add an interface block from the vertex to the fragment stage."""
        if not isinstance(interface, GPUStageInterfaceInfo):
            raise TypeError("GPUShaderCreateInfo.vertex_out: expected a GPUStageInterfaceInfo, not %s"
                            % type(interface).__name__)
        self._interfaces.append(interface)

    def fragment_out(self, slot, type, name, blend="NONE"):
        """Add a fragment output at location ``slot``; ``blend`` "SRC_0"/"SRC_1"
        selects the dual-source blending index."""
        what = "GPUShaderCreateInfo.fragment_out"
        if blend not in ("NONE", "SRC_0", "SRC_1"):
            raise ValueError("%s: blend must be NONE, SRC_0 or SRC_1, not %r" % (what, blend))
        self._fragment_out.append((_check_slot(slot, what), _check_type(type, _ATTRIBUTE_TYPES, what),
                                   _check_name(name, what), blend))

    def sampler(self, slot, type, name):
        """Add a texture sampler bound to texture unit ``slot``."""
        what = "GPUShaderCreateInfo.sampler"
        self._samplers.append((_check_slot(slot, what), _check_type(type, tuple(SAMPLER_TYPES), what),
                               _check_name(name, what)))

    def uniform_buf(self, slot, type_name, name):
        """Add a uniform buffer at binding ``slot`` holding one ``type_name`` named ``name``."""
        what = "GPUShaderCreateInfo.uniform_buf"
        self._uniform_bufs.append((_check_slot(slot, what), _check_name(type_name, what),
                                   _check_name(name, what)))

    def push_constant(self, type, name, size=0):
        """Add a push constant (a small per-draw value); ``size`` > 0 makes an array."""
        what = "GPUShaderCreateInfo.push_constant"
        if isinstance(size, bool) or not isinstance(size, (int, np.integer)) or size < 0:
            raise ValueError("%s: size must be an int >= 0, not %r" % (what, size))
        self._push_constants.append((_check_type(type, tuple(TYPES), what), _check_name(name, what),
                                     int(size)))
        nbytes = push_constant_bytes(self._push_constants)
        if nbytes > PUSH_CONSTANT_LIMIT:
            print("Push constants have a minimum supported size of %d bytes, however the constants "
                  "added so far already reach %d bytes. Consider using UBO."
                  % (PUSH_CONSTANT_LIMIT, nbytes), file=sys.stderr)

    def typedef_source(self, source):
        """Source placed before the resource declarations (structs of uniform buffers)."""
        self._typedef = _check_source(source, "GPUShaderCreateInfo.typedef_source")

    def vertex_source(self, source):
        """The vertex stage's source, with its ``void main()``."""
        self._vertex_source = _check_source(source, "GPUShaderCreateInfo.vertex_source")

    def fragment_source(self, source):
        """The fragment stage's source, with its ``void main()``."""
        self._fragment_source = _check_source(source, "GPUShaderCreateInfo.fragment_source")

    def define(self, name, value=""):
        """Add a preprocessor ``#define name value`` ahead of all sources."""
        what = "GPUShaderCreateInfo.define"
        if not isinstance(value, str):
            raise TypeError("%s: value must be a str" % what)
        self._defines.append((_check_name(name, what), value))


def push_constant_bytes(push_constants):
    """Size in bytes of the push constants laid out as std430, in order."""
    offset = 0
    for type_name, _, size in push_constants:
        _, _, _, nbytes, align = TYPES[type_name]
        offset = -(-offset // align) * align
        if size:
            stride = -(-nbytes // align) * align
            offset += stride * size
        else:
            offset += nbytes
    return offset


def _declarations(info, stage):
    lines = ["#version 430 core"]
    for name, value in info._defines:
        lines.append(("#define %s %s" % (name, value)).rstrip())
    if info._typedef:
        lines.append(info._typedef)
    for type_name, name, size in info._push_constants:
        lines.append("uniform %s %s%s;" % (TYPES[type_name][0], name, "[%d]" % size if size else ""))
    for slot, type_name, name in info._samplers:
        lines.append("layout(binding = %d) uniform %s %s;" % (slot, SAMPLER_TYPES[type_name], name))
    for slot, type_name, name in info._uniform_bufs:
        lines.append("layout(std140, binding = %d) uniform %s_block { %s %s; };"
                     % (slot, name, type_name, name))
    if stage == "vertex":
        for slot, type_name, name in info._vertex_in:
            lines.append("layout(location = %d) in %s %s;" % (slot, TYPES[type_name][0], name))
    direction = "out" if stage == "vertex" else "in"
    for iface in info._interfaces:
        members = " ".join("%s %s %s;" % (interp, TYPES[t][0], n) for interp, t, n in iface._members)
        lines.append("%s %s { %s };" % (direction, iface._name, members))
    if stage == "fragment":
        for slot, type_name, name, blend in info._fragment_out:
            index = "" if blend == "NONE" else ", index = %s" % blend[-1]
            lines.append("layout(location = %d%s) out %s %s;" % (slot, index, TYPES[type_name][0], name))
    lines.append("#line 1")
    return "\n".join(lines) + "\n"


def glsl_sources(info):
    """The (vertex, fragment) GLSL texts the host compiles for ``info``."""
    return (_declarations(info, "vertex") + info._vertex_source,
            _declarations(info, "fragment") + info._fragment_source)


def _should_fail_build(info):
    hook = _context.fail_shader
    if hook is None:
        return False
    if callable(hook):
        return bool(hook(info))
    if hook > 0:
        _context.fail_shader = hook - 1 if hook > 1 else None
        return True
    return False


def build(info, counted=True, name="pyGPUShader"):
    """Compile and link ``info`` into a GPUShader (see gpu.shader.create_from_info)."""
    what = "gpu.shader.create_from_info"
    if not isinstance(info, GPUShaderCreateInfo):
        raise TypeError("%s: expected a GPUShaderCreateInfo, not %s" % (what, type(info).__name__))
    ctx = _context.get(what)
    if info._vertex_source is None or info._fragment_source is None:
        raise ValueError("%s: both vertex_source and fragment_source are required" % what)
    if counted and _should_fail_build(info):
        print("ERROR (gpu.shader): shader build failed (simulated by gpu.testing)", file=sys.stderr)
        raise Exception(COMPILE_ERROR)
    vertex, fragment = glsl_sources(info)
    try:
        program = ctx.mgl.program(vertex_shader=vertex, fragment_shader=fragment)
    except ctx.moderngl.Error as exc:
        print("ERROR (gpu.shader): pyGPU_Shader:\n%s" % exc, file=sys.stderr)
        raise Exception(COMPILE_ERROR) from None
    return GPUShader._from_program(program, info, counted, name)


# Matrix uniforms the host fills from gpu.matrix when declared as push constants.
BUILTIN_MATRICES = {
    "ModelViewProjectionMatrix": "MAT4", "ModelViewMatrix": "MAT4", "ProjectionMatrix": "MAT4",
    "ModelViewMatrixInverse": "MAT4", "ProjectionMatrixInverse": "MAT4", "NormalMatrix": "MAT3",
}


def _freed_while_bound(ref):
    if _context.state.shader is ref:
        _context.freed_while_bound += 1


class GPUShader(_context.Owner):
    """A compiled GPU program, made by gpu.shader.create_from_info or from_builtin.

    Values set through the ``uniform_*`` methods stay with the shader and are
    used whenever a batch draws with it.  As in the host, a push constant
    must be both declared in the create-info and used by the GLSL: one the
    compiler removed as unused raises ValueError "uniform <name> not found"
    like an undeclared name (samplers and uniform blocks the compiler removed
    are accepted).  Matrix push constants named like the
    host's built-in matrices (e.g. "ModelViewProjectionMatrix") are filled
    from gpu.matrix on bind() and before a draw when the matrices changed.
    """

    def __init__(self, *args, **kwargs):
        raise TypeError("GPUShader cannot be made directly; use gpu.shader.create_from_info")

    @classmethod
    def _from_program(cls, program, info, counted, name):
        shader = cls.__new__(cls)
        shader._program = program
        shader._name = name
        shader._push = {n: (t, s) for t, n, s in info._push_constants}
        shader._samplers = {n: (slot, t) for slot, t, n in info._samplers}
        shader._blocks = {n: (slot, t) for slot, t, n in info._uniform_bufs}
        shader._inputs = {n: (slot, t) for slot, t, n in info._vertex_in}
        shader._members = {n: program[n] for n in program}
        shader._by_location = {}
        for n, (t, _) in shader._push.items():
            member = shader._members.get(n)
            if member is not None:
                shader._by_location[member.location] = n
        shader._textures = {}   # slot: weakref to GPUTexture
        shader._ubos = {}       # slot: weakref to GPUUniformBuf
        shader._builtins = [n for n, t in BUILTIN_MATRICES.items()
                            if n in shader._push and shader._push[n] == (t, 0) and n in shader._members]
        shader._matrix_version = None
        shader._own(counted)
        shader._handles.mgl.append(program)
        return shader

    @property
    def name(self):
        """Name of the shader."""
        return self._name

    @property
    def program(self):
        """The GL program name."""
        self._check()
        return self._program.glo

    def bind(self):
        """Bind the shader (fills the built-in matrices from gpu.matrix)."""
        self._check()
        _context.get("GPUShader.bind")
        self._make_current()

    # -- values ---------------------------------------------------------------
    def _declared(self, name, what):
        """The (type, size) of push constant ``name``, which the program uses."""
        if not isinstance(name, str):
            raise TypeError("%s: name must be a str" % what)
        if name not in self._push or name not in self._members:
            raise ValueError("%s: uniform %s not found" % (what, name))
        return self._push[name]

    def _write(self, name, values, what):
        """Write flat ``values`` into push constant ``name`` (checked against its type)."""
        type_name, size = self._push[name]
        _, kind, comps, _, _ = TYPES[type_name]
        count, rest = divmod(values.size, comps)
        if rest or not 1 <= count <= max(1, size):
            expected = "%d" % comps if not size else "a multiple of %d, up to %d," % (comps, comps * size)
            raise ValueError('%s: uniform "%s" (%s%s) takes %s values, got %d'
                             % (what, name, type_name, "[%d]" % size if size else "", expected, values.size))
        member = self._members[name]
        ctx = _context.get(what)
        count = min(count, member.array_length)
        gl = ctx.gl
        if kind == "f":
            data = np.ascontiguousarray(values, np.float32)
            if comps == 9:
                func = lambda p, l, c, d: gl.ProgramUniformMatrix3fv(p, l, c, 0, d)
            elif comps == 16:
                func = lambda p, l, c, d: gl.ProgramUniformMatrix4fv(p, l, c, 0, d)
            else:
                func = getattr(gl, "ProgramUniform%dfv" % comps)
        elif kind == "u":
            data = np.ascontiguousarray(values, np.uint32)
            func = getattr(gl, "ProgramUniform%duiv" % comps)
        else:
            data = np.ascontiguousarray(values, np.int32)
            func = getattr(gl, "ProgramUniform%div" % comps)
        func(self._program.glo, member.location, count, ctypes.c_void_p(data.ctypes.data))
        if what != "GPUShader":
            self._bind_only()       # the host's uniform setters bind the shader

    @staticmethod
    def _floats(value, type_name, what, name):
        from mathutils import Matrix
        if isinstance(value, (int, float, np.integer, np.floating)):
            return np.array([value], np.float32)
        if isinstance(value, Matrix):
            # Column-major, so GLSL's M * v equals the Matrix's M @ v.
            return np.asarray(value._m, np.float32).T.reshape(-1)
        try:
            arr = np.asarray(value, dtype=np.float32)
        except (TypeError, ValueError):
            raise TypeError('%s: uniform "%s" needs a number, a sequence of numbers or a Matrix, not %r'
                            % (what, name, value)) from None
        n = {"MAT3": 3, "MAT4": 4}.get(type_name)
        if n and arr.ndim >= 2 and arr.shape[-2:] == (n, n):
            # Nested sequences and 2D arrays are rows, as in Matrix(rows).
            arr = np.swapaxes(arr, -1, -2)
        return arr.reshape(-1)

    def uniform_float(self, name, value):
        """Set a float push constant: a number, 2/3/4/9/16 numbers (a flat matrix
        is column-major), a Matrix, rows of a matrix, or a NumPy array."""
        what = "GPUShader.uniform_float"
        self._check()
        type_name, _ = self._declared(name, what)
        if TYPES[type_name][1] != "f":
            raise ValueError('%s: uniform "%s" is %s, use uniform_int or uniform_bool' % (what, name, type_name))
        self._write(name, self._floats(value, type_name, what, name), what)

    @staticmethod
    def _integers(value, what, name):
        if isinstance(value, (bool, int, np.integer, np.bool_)):
            return np.array([int(value)], np.int64)
        try:
            arr = np.asarray(value)
        except (TypeError, ValueError):
            arr = None
        if arr is None or arr.dtype.kind not in "iub" or arr.size == 0:
            raise TypeError('%s: uniform "%s" needs an int or a sequence of ints, not %r'
                            % (what, name, value))
        return arr.astype(np.int64).reshape(-1)

    def uniform_int(self, name, value):
        """Set an INT, UINT (vector) or BOOL push constant from an int or ints."""
        what = "GPUShader.uniform_int"
        self._check()
        type_name, _ = self._declared(name, what)
        if TYPES[type_name][1] == "f":
            raise ValueError('%s: uniform "%s" is %s, use uniform_float' % (what, name, type_name))
        self._write(name, self._integers(value, what, name), what)

    def uniform_bool(self, name, value):
        """Set a BOOL (or INT) push constant from a bool or a sequence of bools."""
        what = "GPUShader.uniform_bool"
        self._check()
        type_name, _ = self._declared(name, what)
        if TYPES[type_name][1] not in "bi":
            raise ValueError('%s: uniform "%s" is %s, not BOOL' % (what, name, type_name))
        self._write(name, self._integers(value, what, name) != 0, what)

    def uniform_sampler(self, name, texture):
        """Use ``texture`` for sampler ``name`` (on the sampler's declared slot)."""
        from ._texture import GPUTexture
        what = "GPUShader.uniform_sampler"
        self._check()
        if name not in self._samplers:
            raise ValueError('%s: sampler "%s" not found' % (what, name))
        if not isinstance(texture, GPUTexture):
            raise TypeError("%s: expected a GPUTexture, not %s" % (what, type(texture).__name__))
        texture._check()
        self._textures[self._samplers[name][0]] = weakref.ref(texture)
        self._bind_only()

    def uniform_block(self, name, ubo):
        """Use uniform buffer ``ubo`` for the block ``name``."""
        from ._uniformbuf import GPUUniformBuf
        what = "GPUShader.uniform_block"
        self._check()
        if name not in self._blocks:
            raise ValueError('%s: uniform block "%s" not found' % (what, name))
        if not isinstance(ubo, GPUUniformBuf):
            raise TypeError("%s: expected a GPUUniformBuf, not %s" % (what, type(ubo).__name__))
        ubo._check()
        self._ubos[self._blocks[name][0]] = weakref.ref(ubo)

    def uniform_from_name(self, name):
        """Location of push constant ``name``, which the program must use."""
        self._check()
        self._declared(name, "GPUShader.get_uniform")
        return self._members[name].location

    def _vector(self, location, buffer, length, size, kind, what):
        self._check()
        if location == -1:
            return
        name = self._by_location.get(location)
        if name is None:
            raise ValueError("%s: no uniform at location %r" % (what, location))
        comps = TYPES[self._push[name][0]][2]
        if length != comps:
            raise ValueError('%s: uniform "%s" has %d components, not %r' % (what, name, comps, length))
        values = np.asarray(getattr(buffer, "_array", buffer), np.float32 if kind == "f" else np.int64).reshape(-1)
        if values.size < length * size:
            raise ValueError("%s: %d values given, %d needed" % (what, values.size, length * size))
        self._write(name, values[:length * size], what)

    def uniform_vector_float(self, location, buffer, length, size):
        """Set ``size`` elements of ``length`` floats at ``location`` from ``buffer``."""
        self._vector(location, buffer, length, size, "f", "GPUShader.uniform_vector_float")

    def uniform_vector_int(self, location, buffer, length, size):
        """Set ``size`` elements of ``length`` ints at ``location`` from ``buffer``."""
        self._vector(location, buffer, length, size, "i", "GPUShader.uniform_vector_int")

    # -- vertex inputs --------------------------------------------------------
    def attr_from_name(self, name):
        """Attribute location of vertex input ``name``."""
        self._check()
        if name not in self._inputs:
            raise ValueError('GPUShader.attr_from_name: attribute "%s" not found' % name)
        return self._inputs[name][0]

    def attrs_info_get(self):
        """The vertex inputs as (name, type) pairs, in slot order."""
        self._check()
        return [(n, t) for n, (s, t) in sorted(self._inputs.items(), key=lambda item: item[1][0])]

    def format_calc(self):
        """A GPUVertFormat with one attribute per vertex input."""
        from ._batch import GPUVertFormat, comp_type_of
        fmt = GPUVertFormat()
        for name, type_name in self.attrs_info_get():
            comp_type, fetch = comp_type_of(type_name)
            fmt.attr_add(id=name, comp_type=comp_type, len=TYPES[type_name][2], fetch_mode=fetch)
        return fmt

    # -- drawing --------------------------------------------------------------
    def _make_current(self):
        self._bind_only()
        self._load_matrices()

    def _bind_only(self):
        """Makes this the bound shader (as `bind` and the host's uniform
        setters do). A shader freed while bound is counted (see
        `gpu.testing.freed_while_bound`): the host keeps using it then."""
        current = _context.state.shader
        if current is None or current() is not self:
            _context.state.shader = weakref.ref(self, _freed_while_bound)
            self._matrix_version = None

    def _load_matrices(self):
        if not self._builtins:
            return
        from . import matrix
        if self._matrix_version == matrix._version:
            return
        values = matrix._builtin_values()
        for name in self._builtins:
            self._write(name, values[name], "GPUShader")
        self._matrix_version = matrix._version

    def _prepare(self, ctx):
        """Bind this shader's textures and uniform buffers for a draw."""
        self._make_current()
        gl = ctx.gl
        for slot, _ in self._samplers.values():
            ref = self._textures.get(slot)
            tex = ref() if ref is not None else None
            gl.BindTextureUnit(slot, 0 if tex is None or tex._freed else tex._ensure(ctx))
        for name, (slot, _) in self._blocks.items():
            ref = self._ubos.get(slot)
            ubo = ref() if ref is not None else None
            if ubo is None or ubo._freed:
                gl.BindBufferBase(_gl.UNIFORM_BUFFER, slot, 0)
                continue
            block = self._members.get(name + "_block")
            if block is not None and ubo._size < block.size:
                raise ValueError('GPUBatch.draw: uniform buffer for "%s" holds %d bytes, the block needs %d'
                                 % (name, ubo._size, block.size))
            gl.BindBufferBase(_gl.UNIFORM_BUFFER, slot, ubo._buffer.glo)

    def __repr__(self):
        return "<GPUShader %s%s>" % (self._name, " freed" if self._freed else "")
