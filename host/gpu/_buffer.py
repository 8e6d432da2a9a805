"""gpu.types.Buffer: a typed, shaped block of memory backed by a NumPy array.

A Python class cannot export the C buffer protocol, so the buffer hands its
memory to NumPy through ``__array_interface__``: ``np.asarray(buf)`` is a view
of the buffer's memory, not a copy. The memory is row-major; Blender 3.4 hands
a buffer of several axes to NumPy with column-major strides over that same
row-major memory (so the view reads it transposed), which
``gpu.testing.column_major_buffers(True)`` reproduces. Item access,
``to_list`` and every host call that takes a buffer read it row-major on
every version.  A buffer made from a C-contiguous NumPy
array of the format's element type shares that array's memory (no copy), as
the host does for objects that export their memory.
"""

import numpy as np

# format: element type
FORMATS = {
    "FLOAT": np.dtype(np.float32),
    "INT": np.dtype(np.int32),
    "UINT": np.dtype(np.uint32),
    "UBYTE": np.dtype(np.uint8),
    "UINT_24_8": np.dtype(np.uint32),      # packed depth 24 + stencil 8
    "10_11_11_REV": np.dtype(np.uint32),   # packed R11F_G11F_B10F
}


def parse_format(fmt, what="Buffer"):
    if not isinstance(fmt, str) or fmt not in FORMATS:
        raise ValueError("%s: format must be one of %s, not %r" % (what, ", ".join(FORMATS), fmt))
    return fmt


def _parse_dimensions(dimensions):
    if isinstance(dimensions, (int, np.integer)) and not isinstance(dimensions, bool):
        shape = (int(dimensions),)
    else:
        try:
            shape = tuple(int(d) for d in dimensions)
        except TypeError:
            raise TypeError("Buffer: dimensions must be an int or a sequence of ints") from None
        if any(isinstance(d, bool) or not isinstance(d, (int, np.integer)) for d in dimensions):
            raise TypeError("Buffer: dimensions must be an int or a sequence of ints")
    if not shape or any(d < 1 for d in shape):
        raise ValueError("Buffer: dimensions must be positive, got %r" % (shape,))
    return shape


def _exported_array(data):
    """NumPy view of an object that exports its memory, or None for plain sequences."""
    if isinstance(data, Buffer):
        return data._array
    if isinstance(data, np.ndarray):
        return data
    if isinstance(data, (bytes, bytearray, memoryview)):
        return np.asarray(memoryview(data))
    if hasattr(data, "__array_interface__") or hasattr(data, "__array_struct__"):
        return np.asarray(data)
    return None


class Buffer:
    """Buffer(format, dimensions, data=None)

    For OpenGL / GPU data transfers.

    :arg format: "FLOAT", "INT", "UINT", "UBYTE", "UINT_24_8" or "10_11_11_REV".
    :arg dimensions: an int (flat length) or a sequence of ints (the shape).
    :arg data: optional values: a nested sequence of that shape, or an object
       exporting its memory (NumPy array, Buffer, bytes) with as many
       dimensions and elements of the format's type.  A contiguous NumPy array
       of the right type is shared, not copied.
    """

    __slots__ = ("_format", "_array", "__weakref__")

    def __init__(self, format, dimensions, data=None):
        self._format = parse_format(format)
        dtype = FORMATS[self._format]
        shape = _parse_dimensions(dimensions)
        if data is None:
            self._array = np.zeros(shape, dtype)
            return
        exported = _exported_array(data)
        if exported is not None:
            if exported.dtype != dtype:
                raise TypeError("Buffer: %s data must have elements of type %s, not %s"
                                % (self._format, dtype, exported.dtype))
            if exported.ndim != len(shape) or exported.size != int(np.prod(shape)):
                raise TypeError("Buffer: array size does not match: dimensions %r, data shape %r"
                                % (shape, exported.shape))
            if exported.flags.c_contiguous and exported.flags.writeable:
                self._array = exported.reshape(shape)
            else:
                self._array = np.array(exported, dtype=dtype, order="C").reshape(shape)
            return
        try:
            values = np.array(data, dtype=dtype)
        except (TypeError, ValueError) as exc:
            raise TypeError("Buffer: data must be a sequence of numbers of shape %r (%s)"
                            % (shape, exc)) from None
        if values.shape != shape:
            raise ValueError("Buffer: sequence of shape %r does not match dimensions %r"
                             % (values.shape, shape))
        self._array = values

    @classmethod
    def _wrap(cls, fmt, array):
        """Buffer over an existing C-contiguous array (no copy)."""
        buf = cls.__new__(cls)
        buf._format = fmt
        buf._array = array
        return buf

    # -- NumPy interop --------------------------------------------------------
    @property
    def __array_interface__(self):
        from . import _context
        interface = self._array.__array_interface__
        if _context.column_major_buffers and self._array.ndim > 1:
            strides, step = [], self._array.itemsize
            for side in self._array.shape:
                strides.append(step)
                step *= side
            interface = dict(interface, strides=tuple(strides))
        return interface

    # -- shape ----------------------------------------------------------------
    @property
    def dimensions(self):
        """The shape; assigning another shape of the same total length reshapes in place."""
        return list(self._array.shape)

    @dimensions.setter
    def dimensions(self, value):
        shape = _parse_dimensions(value)
        if int(np.prod(shape)) != self._array.size:
            raise ValueError("Buffer.dimensions: total length must stay %d, got %r"
                             % (self._array.size, shape))
        self._array = self._array.reshape(shape)

    def __len__(self):
        return self._array.shape[0]

    # -- items ----------------------------------------------------------------
    def __getitem__(self, key):
        if isinstance(key, slice):
            return self._array[key].tolist()
        if self._array.ndim > 1:
            return Buffer._wrap(self._format, self._array[self._index(key)])
        return self._array[self._index(key)].item()

    def __setitem__(self, key, value):
        if not isinstance(key, slice):
            key = self._index(key)
        try:
            self._array[key] = value
        except (TypeError, ValueError) as exc:
            raise ValueError("Buffer: cannot assign %r: %s" % (value, exc)) from None

    def _index(self, key):
        if not isinstance(key, (int, np.integer)) or isinstance(key, bool):
            raise TypeError("Buffer indices must be integers or slices")
        n = self._array.shape[0]
        if not -n <= key < n:
            raise IndexError("Buffer index %d out of range (length %d)" % (key, n))
        return int(key)

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]

    def to_list(self):
        """The content as (nested) Python lists."""
        return self._array.tolist()

    def __repr__(self):
        return "<Buffer %s dimensions=%r>" % (self._format, tuple(self._array.shape))
