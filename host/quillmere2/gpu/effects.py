"""GPU pass runner: `pass_draw` runs one full-screen fragment pass into a
render target.

A pass is GLSL made of helper functions and `main` that uses its inputs
without declaring them. The runner declares them through the host's shader
create-info:

- one `sampler2D` per sampler name (slots in the order given);
- one push constant per entry of the uniform types, of kind "INT", "FLOAT",
  "VEC2", "VEC4", "IVEC2" or "IVEC4";
- the input `uv`, the fragment's position in the target normalised to
  [0, 1] (texel centres), and the output `FragColor` (vec4).

The effect GLSL library (`GLSL` of `quillmere2.gpu.mode_mixer`) goes ahead of
every source, so style passes may call its functions; where that module is
not installed the source runs on its own.

The pass draws every texel of the target exactly once and replaces what was
there: blending and depth test are off, the viewport and scissor box cover
the whole target. Blend mode, depth test and the target's viewport and
scissor box are put back afterwards, also on an error. Programs are built on
first use and kept for the life of the process, one per pass name, source,
sampler names and uniform types.

Uniforms the GLSL compiler removed (declared but unused) are not set: the
host refuses to set a uniform it cannot find. A value is still required for
every declared uniform.
"""
import gpu
from gpu_extras.batch import batch_for_shader

_VERTEX = """
void main()
{
  uv = pos * 0.5 + 0.5;
  gl_Position = vec4(pos, 0.0, 1.0);
}
"""

_QUAD = ((-1.0, -1.0), (1.0, -1.0), (-1.0, 1.0), (1.0, 1.0))

_FLOAT_KINDS = frozenset(("FLOAT", "VEC2", "VEC4"))
_INT_KINDS = frozenset(("INT", "IVEC2", "IVEC4"))

# (name, source, sampler names, uniform types) -> (shader, batch, uniforms in use)
_programs = {}


def _library():
    """The effect GLSL library, or "" where its module is not installed."""
    try:
        from quillmere2.gpu.mode_mixer import GLSL
    except ModuleNotFoundError as error:
        if error.name not in ("quillmere2.gpu.mode_mixer", "quillmere2.gpu", "quillmere2"):
            raise
        return ""
    return GLSL


def _program(name, fragment_source, sampler_names, uniform_types):
    key = (name, fragment_source, sampler_names, uniform_types)
    program = _programs.get(key)
    if program is not None:
        return program
    iface = gpu.types.GPUStageInterfaceInfo("qm_pass_uv")
    iface.smooth("VEC2", "uv")
    info = gpu.types.GPUShaderCreateInfo()
    info.vertex_in(0, "VEC2", "pos")
    info.vertex_out(iface)
    info.fragment_out(0, "VEC4", "FragColor")
    for slot, sampler in enumerate(sampler_names):
        info.sampler(slot, "FLOAT_2D", sampler)
    for uniform, kind in uniform_types:
        if kind not in _FLOAT_KINDS and kind not in _INT_KINDS:
            raise ValueError("Pass %r: uniform %r has unknown type %r" % (name, uniform, kind))
        info.push_constant(kind, uniform)
    info.vertex_source(_VERTEX)
    info.fragment_source(_library() + "\n" + fragment_source)
    shader = gpu.shader.create_from_info(info)
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": _QUAD})
    used = frozenset(uniform for uniform, _ in uniform_types if _in_use(shader, uniform))
    program = (shader, batch, used)
    _programs[key] = program
    return program


def _in_use(shader, uniform):
    """Whether the compiled program kept `uniform` (the compiler drops unused ones)."""
    try:
        return shader.uniform_from_name(uniform) != -1
    except ValueError:
        return False


def pass_draw(name, target, fragment_source, samplers, uniform_types, uniform_values):
    """Run `fragment_source` once over every texel of `target` (anything with
    `width`, `height` and a `bind()` context manager), samplers bound by name
    and uniforms declared with their types and set to their values."""
    shader, batch, used = _program(name, fragment_source, tuple(samplers),
                                   tuple(uniform_types.items()))
    values = [(uniform, kind, uniform_values[uniform]) for uniform, kind in uniform_types.items()]
    blend = gpu.state.blend_get()
    depth_test = gpu.state.depth_test_get()
    try:
        gpu.state.blend_set("NONE")
        gpu.state.depth_test_set("NONE")
        with target.bind():
            viewport = gpu.state.viewport_get()
            scissor = gpu.state.scissor_get()
            try:
                gpu.state.viewport_set(0, 0, target.width, target.height)
                gpu.state.scissor_set(0, 0, target.width, target.height)
                shader.bind()
                for sampler, texture in samplers.items():
                    shader.uniform_sampler(sampler, texture)
                for uniform, kind, value in values:
                    if uniform not in used:
                        continue
                    if kind in _INT_KINDS:
                        shader.uniform_int(uniform, value)
                    else:
                        shader.uniform_float(uniform, value)
                batch.draw(shader)
            finally:
                gpu.state.viewport_set(*viewport)
                gpu.state.scissor_set(*scissor)
    finally:
        gpu.state.blend_set(blend)
        gpu.state.depth_test_set(depth_test)
