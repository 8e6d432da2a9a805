"""gpu.types.GPUUniformBuf: a uniform buffer for a shader's uniform block."""

import numpy as np

from . import _context
from ._buffer import Buffer


def _memory(data, what):
    """A contiguous byte view of an object that exports its memory."""
    if isinstance(data, Buffer):
        data = data._array
    if isinstance(data, (bytes, bytearray, memoryview)):
        view = memoryview(data)
    elif isinstance(data, np.ndarray) or hasattr(data, "__array_interface__"):
        view = memoryview(np.ascontiguousarray(np.asarray(data)))
    else:
        raise TypeError("%s: data must be bytes-like, a Buffer or a NumPy array, not %s"
                        % (what, type(data).__name__))
    if not view.c_contiguous:
        view = memoryview(bytes(view))
    return view.cast("B")


class GPUUniformBuf(_context.Owner):
    """GPUUniformBuf(data)

    :arg data: the buffer's content: bytes-like, a Buffer or a NumPy array,
       laid out as the block declares (std140).
    """

    def __init__(self, data):
        ctx = _context.get("GPUUniformBuf")
        raw = _memory(data, "GPUUniformBuf")
        if not raw.nbytes:
            raise ValueError("GPUUniformBuf: data is empty")
        self._own(counted=True)
        self._size = raw.nbytes
        self._buffer = ctx.mgl.buffer(raw)
        self._handles.mgl.append(self._buffer)

    def update(self, data):
        """Replace the content with ``data`` of the same size."""
        self._check()
        _context.get("GPUUniformBuf.update")
        raw = _memory(data, "GPUUniformBuf.update")
        if raw.nbytes != self._size:
            raise ValueError("GPUUniformBuf.update: %d bytes given, the buffer holds %d"
                             % (raw.nbytes, self._size))
        self._buffer.write(raw)

    def free(self):
        """Free the buffer; it can no longer be used."""
        self._release()

    def __repr__(self):
        return "<GPUUniformBuf %s>" % ("freed" if self._freed else "%d bytes" % self._size)
