"""gpu.shader: making shaders."""

from . import _context
from ._shader import GPUShaderCreateInfo, GPUStageInterfaceInfo, build


def create_from_info(shader_info):
    """Compile and link a GPUShader from a GPUShaderCreateInfo.

    When a stage does not compile or the program does not link, prints the
    compiler log to stderr and raises a plain Exception("Shader Compile
    Error, see console for more details"), as the host does.  Push constants
    over 128 bytes (std430 layout) only print a warning when declared.
    """
    return build(shader_info)


def unbind():
    """Unbind the bound shader, so that none is bound."""
    _context.state.shader = None


_BUILTIN_SOURCES = {
    "UNIFORM_COLOR": (
        (("VEC3", "pos"),), None, (("VEC4", "color"),), (),
        "void main() { gl_Position = ModelViewProjectionMatrix * vec4(pos, 1.0); }",
        "void main() { fragColor = color; }"),
    "SMOOTH_COLOR": (
        (("VEC3", "pos"), ("VEC4", "color")), (("VEC4", "finalColor"),), (), (),
        "void main() { gl_Position = ModelViewProjectionMatrix * vec4(pos, 1.0); finalColor = color; }",
        "void main() { fragColor = finalColor; }"),
    "IMAGE": (
        (("VEC3", "pos"), ("VEC2", "texCoord")), (("VEC2", "texCoord_interp"),), (), ("image",),
        "void main() { gl_Position = ModelViewProjectionMatrix * vec4(pos, 1.0);"
        " texCoord_interp = texCoord; }",
        "void main() { fragColor = texture(image, texCoord_interp); }"),
    "IMAGE_COLOR": (
        (("VEC3", "pos"), ("VEC2", "texCoord")), (("VEC2", "texCoord_interp"),), (("VEC4", "color"),),
        ("image",),
        "void main() { gl_Position = ModelViewProjectionMatrix * vec4(pos, 1.0);"
        " texCoord_interp = texCoord; }",
        "void main() { fragColor = texture(image, texCoord_interp) * color; }"),
}
_builtins = {}


def from_builtin(shader_name, *, config="DEFAULT"):
    """One of the host's built-in shaders, shared by all callers.

    "UNIFORM_COLOR" (pos; color), "SMOOTH_COLOR" (pos, color), "IMAGE" (pos,
    texCoord; sampler image) and "IMAGE_COLOR" (as IMAGE, times color).
    ``pos`` takes 2 or 3 components; ModelViewProjectionMatrix comes from
    gpu.matrix.
    """
    if shader_name not in _BUILTIN_SOURCES:
        raise ValueError("gpu.shader.from_builtin: shader must be one of %s, not %r"
                         % (", ".join(_BUILTIN_SOURCES), shader_name))
    if config != "DEFAULT":
        raise ValueError("gpu.shader.from_builtin: config must be 'DEFAULT' on this host")
    _context.get("gpu.shader.from_builtin")
    shader = _builtins.get(shader_name)
    if shader is not None:
        return shader
    inputs, varyings, constants, samplers, vertex, fragment = _BUILTIN_SOURCES[shader_name]
    info = GPUShaderCreateInfo()
    for slot, (type_name, name) in enumerate(inputs):
        info.vertex_in(slot, type_name, name)
    if varyings:
        iface = GPUStageInterfaceInfo("builtin_iface")
        for type_name, name in varyings:
            iface.smooth(type_name, name)
        info.vertex_out(iface)
    info.push_constant("MAT4", "ModelViewProjectionMatrix")
    for type_name, name in constants:
        info.push_constant(type_name, name)
    for slot, name in enumerate(samplers):
        info.sampler(slot, "FLOAT_2D", name)
    info.fragment_out(0, "VEC4", "fragColor")
    info.vertex_source(vertex)
    info.fragment_source(fragment)
    shader = build(info, counted=False, name=shader_name)
    _builtins[shader_name] = shader
    return shader
