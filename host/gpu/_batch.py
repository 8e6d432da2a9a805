"""Vertex formats, vertex and index buffers, and gpu.types.GPUBatch.

A batch uploads its vertex data once; the vertex array that feeds a program
is made per shader on its first draw, matching attributes by name (inputs a
shader does not use are skipped).  Drawing uses the active framebuffer with
its viewport and scissor, and the current gpu.state.
"""

import builtins
import weakref

import numpy as np

from . import _context

PRIMITIVES = {
    "POINTS": 0, "LINES": 1, "LINE_LOOP": 2, "LINE_STRIP": 3, "TRIS": 4, "TRI_STRIP": 5,
    "TRI_FAN": 6, "LINES_ADJ": 10, "LINE_STRIP_ADJ": 11, "TRIS_ADJ": 12,
}
_INDEX_PRIMITIVES = {"POINTS": 1, "LINES": 2, "TRIS": 3, "LINES_ADJ": 4}
# comp_type: (NumPy type, moderngl format letter)
_COMP_TYPES = {"F32": (np.float32, "f"), "I32": (np.int32, "i"), "U32": (np.uint32, "u")}
_FETCH = {"F32": "FLOAT", "I32": "INT", "U32": "INT"}


def comp_type_of(type_name):
    """(comp_type, fetch_mode) for vertex input type ``type_name``."""
    if type_name.startswith("I"):
        return "I32", "INT"
    if type_name.startswith("U"):
        return "U32", "INT"
    return "F32", "FLOAT"


def _check_primitive(value, allowed, what):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError("%s: type must be one of %s, not %r" % (what, ", ".join(allowed), value))
    return value


class GPUVertFormat:
    """GPUVertFormat()

    The layout of a vertex buffer: named attributes with component type and length.
    """

    def __init__(self):
        self._attrs = {}  # name: (comp_type, length)

    def attr_add(self, id, comp_type, len, fetch_mode):
        """Add attribute ``id`` of ``len`` components of ``comp_type`` ("F32",
        "I32" or "U32"; fetch mode "FLOAT" for F32, "INT" for the others)."""
        what = "GPUVertFormat.attr_add"
        if not isinstance(id, str) or not id:
            raise ValueError("%s: id must be a non-empty str" % what)
        if comp_type not in _COMP_TYPES:
            raise ValueError("%s: comp_type must be one of %s on this host, not %r"
                             % (what, ", ".join(_COMP_TYPES), comp_type))
        if fetch_mode != _FETCH[comp_type]:
            raise ValueError("%s: fetch_mode %r does not go with %s on this host (use %r)"
                             % (what, fetch_mode, comp_type, _FETCH[comp_type]))
        if isinstance(len, bool) or not isinstance(len, int) or not 1 <= len <= 4:
            raise ValueError("%s: len must be 1 to 4, not %r" % (what, len))
        if id in self._attrs:
            raise ValueError("%s: attribute %r added twice" % (what, id))
        self._attrs[id] = (comp_type, len)
        return builtins.len(self._attrs) - 1


class GPUVertBuf:
    """GPUVertBuf(format, len)

    Vertex data of ``len`` vertices in ``format``; fill it with attr_fill.
    """

    def __init__(self, format, len):
        if not isinstance(format, GPUVertFormat):
            raise TypeError("GPUVertBuf: format must be a GPUVertFormat")
        if isinstance(len, bool) or not isinstance(len, int) or len < 0:
            raise ValueError("GPUVertBuf: len must be an int >= 0, not %r" % (len,))
        self._len = len
        self._attrs = dict(format._attrs)
        self._data = {name: np.zeros((len, n), _COMP_TYPES[ct][0])
                      for name, (ct, n) in self._attrs.items()}

    def attr_fill(self, id, data):
        """Fill attribute ``id`` (name or index) from a sequence or array of one
        value or tuple per vertex."""
        names = list(self._attrs)
        if isinstance(id, int) and not isinstance(id, bool):
            if not 0 <= id < len(names):
                raise ValueError("GPUVertBuf.attr_fill: no attribute %d" % id)
            id = names[id]
        if id not in self._attrs:
            raise ValueError("Unknown attribute '%s'" % (id,))
        comp_type, n = self._attrs[id]
        try:
            arr = np.asarray(data, dtype=_COMP_TYPES[comp_type][0])
        except (TypeError, ValueError) as exc:
            raise ValueError("GPUVertBuf.attr_fill: attribute '%s' needs %d numbers per vertex (%s)"
                             % (id, n, exc)) from None
        if n == 1 and arr.ndim == 1:
            arr = arr.reshape(-1, 1)
        if arr.shape != (self._len, n):
            raise ValueError("GPUVertBuf.attr_fill: attribute '%s' needs shape (%d, %d), got %r"
                             % (id, self._len, n, arr.shape))
        self._data[id] = np.ascontiguousarray(arr)


class GPUIndexBuf:
    """GPUIndexBuf(type, seq)

    Vertex indices: ``type`` "POINTS", "LINES", "TRIS" or "LINES_ADJ"; ``seq``
    a flat sequence or one tuple per primitive.
    """

    def __init__(self, type, seq):
        self._type = _check_primitive(type, _INDEX_PRIMITIVES, "GPUIndexBuf")
        try:
            arr = np.asarray(seq)
        except (TypeError, ValueError):
            arr = None
        if arr is None or (arr.size and arr.dtype.kind not in "iu"):
            raise TypeError("GPUIndexBuf: seq must hold ints")
        per = _INDEX_PRIMITIVES[self._type]
        if arr.ndim == 2 and arr.shape[1] != per:
            raise ValueError("GPUIndexBuf: %s takes %d indices per primitive" % (self._type, per))
        if arr.ndim > 2 or arr.size % per:
            raise ValueError("GPUIndexBuf: %d indices do not make whole %s" % (arr.size, self._type))
        if arr.size and arr.min() < 0:
            raise ValueError("GPUIndexBuf: negative index")
        self._indices = np.ascontiguousarray(arr.reshape(-1), np.uint32)


class GPUBatch(_context.Owner):
    """GPUBatch(type, buf, elem=None)

    :arg type: primitive: POINTS, LINES, LINE_STRIP, LINE_LOOP, TRIS,
       TRI_STRIP, TRI_FAN, LINES_ADJ, TRIS_ADJ or LINE_STRIP_ADJ.
    :arg buf: the GPUVertBuf.
    :arg elem: an optional GPUIndexBuf.
    """

    def __init__(self, type, buf, elem=None):
        ctx = _context.get("GPUBatch")
        if _context.fail_batches > 0:
            _context.fail_batches -= 1
            raise RuntimeError("GPUBatch: failed to create the batch (simulated by gpu.testing)")
        self._mode = PRIMITIVES[_check_primitive(type, PRIMITIVES, "GPUBatch")]
        if not isinstance(buf, GPUVertBuf):
            raise TypeError("GPUBatch: buf must be a GPUVertBuf")
        if elem is not None and not isinstance(elem, GPUIndexBuf):
            raise TypeError("GPUBatch: elem must be a GPUIndexBuf or None")
        if elem is not None and elem._indices.size and int(elem._indices.max()) >= buf._len:
            raise ValueError("GPUBatch: index %d is out of range for %d vertices"
                             % (int(elem._indices.max()), buf._len))
        self._own(counted=True)
        self._program = None
        self._vaos = {}  # id(shader): (weakref to shader, vertex array)
        self._buffers = []  # (name, moderngl buffer, format)
        self._index = None
        self._count = buf._len if elem is None else int(elem._indices.size)
        if self._count:
            for name, (comp_type, n) in buf._attrs.items():
                mglbuf = ctx.mgl.buffer(buf._data[name])
                self._handles.mgl.append(mglbuf)
                self._buffers.append((name, mglbuf, "%d%s" % (n, _COMP_TYPES[comp_type][1])))
            if elem is not None:
                self._index = ctx.mgl.buffer(elem._indices)
                self._handles.mgl.append(self._index)

    def program_set(self, program):
        """Assign the shader used by draw() without argument."""
        from ._shader import GPUShader
        self._check()
        if not isinstance(program, GPUShader):
            raise TypeError("GPUBatch.program_set: expected a GPUShader, not %s" % type(program).__name__)
        program._check()
        self._program = program

    def _vertex_array(self, ctx, shader):
        for key, (ref, vao) in list(self._vaos.items()):
            if ref() is None or ref()._freed:
                del self._vaos[key]
                self._handles.mgl.remove(vao)
                vao.release()
        entry = self._vaos.get(id(shader))
        if entry is not None:
            return entry[1]
        content = [(b, fmt, name) for name, b, fmt in self._buffers if name in shader._members]
        kwargs = {}
        if self._index is not None:
            kwargs = {"index_buffer": self._index, "index_element_size": 4}
        vao = ctx.mgl.vertex_array(shader._program, content, skip_errors=True, **kwargs)
        self._handles.mgl.append(vao)
        self._vaos[id(shader)] = (weakref.ref(shader), vao)
        return vao

    def draw(self, shader=None):
        """Draw with ``shader`` (which becomes the batch's program) or with the
        program set before, into the active framebuffer."""
        self._check()
        ctx = _context.get("GPUBatch.draw")
        if shader is not None:
            self.program_set(shader)
        shader = self._program
        if shader is None:
            raise RuntimeError("GPUBatch.draw: batch does not have any program assigned to it")
        shader._check()
        fb = _context.active()
        fb._ensure(ctx)
        shader._prepare(ctx)
        if not self._count:
            return
        vao = self._vertex_array(ctx, shader)
        _context.apply(ctx, fb)
        vao.render(self._mode, vertices=self._count)

    def __repr__(self):
        return "<GPUBatch %s>" % ("freed" if self._freed else "%d vertices" % self._count)
