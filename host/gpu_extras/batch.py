"""gpu_extras.batch: building a batch for a shader from attribute data."""

__all__ = ("batch_for_shader",)

_LENGTHS = {"FLOAT": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "INT": 1, "IVEC2": 2, "IVEC3": 3,
            "IVEC4": 4, "UINT": 1, "UVEC2": 2, "UVEC3": 3, "UVEC4": 4}


def _length(data, default):
    """Components per vertex, from the first item of ``data``."""
    try:
        first = data[0]
    except (TypeError, IndexError, KeyError):
        return default
    try:
        return len(first)
    except TypeError:
        return 1


def batch_for_shader(shader, type, content, *, indices=None):
    """Return a GPUBatch drawing ``content`` with ``shader``.

    :arg shader: the GPUShader the vertex format is derived from.
    :arg type: primitive: POINTS, LINES, LINE_STRIP, LINE_LOOP, TRIS,
       TRI_STRIP or TRI_FAN.
    :arg content: maps vertex input names to sequences (or arrays) with one
       value or tuple per vertex; all the same length.  An input takes as many
       components as the data has (e.g. 2D positions for a VEC3 ``pos``).
    :arg indices: optional vertex indices, one tuple per primitive; only for
       POINTS, LINES and TRIS.
    """
    from gpu._batch import comp_type_of
    from gpu.types import GPUBatch, GPUIndexBuf, GPUVertBuf, GPUVertFormat

    for data in content.values():
        vbo_len = len(data)
        break
    else:
        raise ValueError("Empty 'content'")

    vbo_format = GPUVertFormat()
    for name, attr_type in shader.attrs_info_get():
        comp_type, fetch_mode = comp_type_of(attr_type)
        attr_len = _LENGTHS[attr_type]
        if name in content:
            attr_len = _length(content[name], attr_len)
        vbo_format.attr_add(id=name, comp_type=comp_type, len=attr_len, fetch_mode=fetch_mode)

    vbo = GPUVertBuf(vbo_format, vbo_len)
    for name, data in content.items():
        if len(data) != vbo_len:
            raise ValueError("Length mismatch for 'content' values")
        vbo.attr_fill(name, data)

    if indices is None:
        return GPUBatch(type=type, buf=vbo)
    ibo = GPUIndexBuf(type=type, seq=indices)
    return GPUBatch(type=type, buf=vbo, elem=ibo)
