"""Stand-in for the host's ``mathutils``: small Matrix and Vector types.

``Matrix`` is a square 2x2 to 4x4 matrix indexed by rows (``m[row][col]``);
``m @ v`` transforms a vector, ``a @ b`` multiplies matrices.  A 4x4 matrix
applied to a 3D vector treats it as a point (w = 1) and returns 3D.
Values are held as float64.
"""

import math

import numpy as np

__all__ = ("Matrix", "Vector")


def _copied_array(values, dtype, copy):
    """`__array__` of both types: always a copy of the values (NumPy 2 asks
    with `copy`; False, a view, is refused as NumPy's protocol says)."""
    if copy is False:
        raise ValueError("mathutils values are copied into an array, never viewed")
    return np.array(values, dtype=dtype)


class Vector:
    """Vector(seq=(0.0, 0.0, 0.0)): 2D to 4D vector."""

    __slots__ = ("_v",)

    def __init__(self, seq=(0.0, 0.0, 0.0)):
        try:
            v = np.array([float(x) for x in seq], dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError("Vector(): expected a sequence of numbers") from None
        if not 2 <= v.size <= 4:
            raise ValueError("Vector(): 2 to 4 components, not %d" % v.size)
        self._v = v

    @classmethod
    def _from_array(cls, arr):
        vec = cls.__new__(cls)
        vec._v = arr  # may be a row view of a Matrix: writes go through
        return vec

    def __len__(self):
        return self._v.size

    def __iter__(self):
        return iter(self._v.tolist())

    def __getitem__(self, index):
        if isinstance(index, slice):
            return tuple(self._v[index].tolist())
        return float(self._v[index])

    def __setitem__(self, index, value):
        self._v[index] = value

    def __array__(self, dtype=None, copy=None):
        return _copied_array(self._v, dtype, copy)

    def _axis(i):
        def get(self):
            return float(self._v[i])

        def put(self, value):
            self._v[i] = value
        return property(get, put)

    x, y, z, w = _axis(0), _axis(1), _axis(2), _axis(3)
    del _axis

    def _other(self, other):
        if isinstance(other, Vector):
            o = other._v
        else:
            o = np.asarray(other, dtype=np.float64)
        if o.shape != self._v.shape:
            raise ValueError("Vector: sizes %d and %d differ" % (self._v.size, o.size))
        return o

    def __add__(self, other):
        return Vector._from_array(self._v + self._other(other))

    def __sub__(self, other):
        return Vector._from_array(self._v - self._other(other))

    def __mul__(self, scalar):
        if isinstance(scalar, (Vector, Matrix)):
            return NotImplemented
        return Vector._from_array(self._v * float(scalar))

    __rmul__ = __mul__

    def __truediv__(self, scalar):
        return Vector._from_array(self._v / float(scalar))

    def __neg__(self):
        return Vector._from_array(-self._v)

    def __matmul__(self, other):
        if isinstance(other, Matrix):
            return NotImplemented
        return float(self._v @ self._other(other))

    def __eq__(self, other):
        # As in the host, a vector equals only a vector, never a tuple or list.
        if not isinstance(other, Vector):
            return NotImplemented
        return bool(np.array_equal(self._v, other._v))

    __hash__ = None

    def dot(self, other):
        return float(self._v @ self._other(other))

    @property
    def length(self):
        return float(math.sqrt(self._v @ self._v))

    def normalized(self):
        n = self.length
        return Vector._from_array(self._v / n if n else self._v.copy())

    def copy(self):
        return Vector._from_array(self._v.copy())

    def to_tuple(self, precision=-1):
        values = self._v.tolist()
        return tuple(round(v, precision) for v in values) if precision >= 0 else tuple(values)

    def __repr__(self):
        return "Vector((%s))" % ", ".join("%.4f" % v for v in self._v)


class Matrix:
    """Matrix(rows=identity 4x4): square matrix given by its rows."""

    __slots__ = ("_m",)

    def __init__(self, rows=None):
        if rows is None:
            self._m = np.identity(4)
            return
        try:
            m = np.array([[float(x) for x in row] for row in rows], dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError("Matrix(): expected rows of numbers") from None
        if m.ndim != 2 or m.shape[0] != m.shape[1] or not 2 <= m.shape[0] <= 4:
            raise ValueError("Matrix(): expected a square 2x2 to 4x4 matrix, got %r" % (m.shape,))
        self._m = m

    @classmethod
    def _from_array(cls, arr):
        mat = cls.__new__(cls)
        mat._m = np.asarray(arr, dtype=np.float64)
        return mat

    @classmethod
    def Identity(cls, size):
        """The identity matrix of ``size`` (2 to 4)."""
        if size not in (2, 3, 4):
            raise ValueError("Matrix.Identity(): size must be 2, 3 or 4")
        return cls._from_array(np.identity(size))

    @classmethod
    def Translation(cls, vector):
        """A 4x4 translation by a 2D or 3D vector."""
        v = [float(x) for x in vector]
        if len(v) not in (2, 3, 4):
            raise ValueError("Matrix.Translation(): expected a 2D or 3D vector")
        m = np.identity(4)
        m[:3, 3] = (v + [0.0, 0.0])[:3]
        return cls._from_array(m)

    @classmethod
    def Scale(cls, factor, size, axis=None):
        """A ``size`` x ``size`` scale by ``factor``, uniform or along ``axis``."""
        if size not in (2, 3, 4):
            raise ValueError("Matrix.Scale(): size must be 2, 3 or 4")
        m = np.identity(size)
        n = min(size, 3)
        if axis is None:
            m[:n, :n] *= float(factor)
        else:
            a = np.array([float(x) for x in axis], dtype=np.float64)
            if a.size != n or not np.any(a):
                raise ValueError("Matrix.Scale(): axis must be a non-zero %dD vector" % n)
            a = a / np.linalg.norm(a)
            m[:n, :n] += (float(factor) - 1.0) * np.outer(a, a)
        return cls._from_array(m)

    def __len__(self):
        return self._m.shape[0]

    def __iter__(self):
        for i in range(self._m.shape[0]):
            yield Vector._from_array(self._m[i])

    def __getitem__(self, row):
        if isinstance(row, slice):
            return tuple(Vector._from_array(self._m[i]) for i in range(*row.indices(len(self))))
        return Vector._from_array(self._m[row])

    def __setitem__(self, row, value):
        self._m[row] = np.asarray(value, dtype=np.float64)

    def __array__(self, dtype=None, copy=None):
        return _copied_array(self._m, dtype, copy)

    def __matmul__(self, other):
        if isinstance(other, Matrix):
            if other._m.shape != self._m.shape:
                raise ValueError("Matrix @ Matrix: sizes differ")
            return Matrix._from_array(self._m @ other._m)
        v = other._v if isinstance(other, Vector) else np.asarray(other, dtype=np.float64)
        n = self._m.shape[0]
        if v.shape == (n,):
            return Vector._from_array(self._m @ v)
        if v.shape == (n - 1,):
            return Vector._from_array((self._m @ np.append(v, 1.0))[:n - 1])
        raise ValueError("Matrix @ Vector: a %dx%d matrix cannot transform a %dD vector" % (n, n, v.size))

    def __mul__(self, scalar):
        if not isinstance(scalar, (int, float, np.integer, np.floating)):
            return NotImplemented
        return Matrix._from_array(self._m * float(scalar))

    __rmul__ = __mul__

    def __eq__(self, other):
        if not isinstance(other, Matrix):
            return NotImplemented
        return bool(np.array_equal(self._m, other._m))

    __hash__ = None

    @property
    def translation(self):
        """The translation part of a 4x4 matrix (a 3D Vector)."""
        return Vector._from_array(self._m[:3, 3].copy())

    @translation.setter
    def translation(self, value):
        self._m[:3, 3] = [float(x) for x in value][:3]

    def copy(self):
        return Matrix._from_array(self._m.copy())

    def transposed(self):
        return Matrix._from_array(self._m.T.copy())

    def transpose(self):
        self._m = self._m.T.copy()

    def inverted(self, fallback=None):
        """The inverse; ``fallback`` (if given) when the matrix is singular."""
        try:
            return Matrix._from_array(np.linalg.inv(self._m))
        except np.linalg.LinAlgError:
            if fallback is not None:
                return fallback
            raise ValueError("Matrix.inverted(): matrix does not have an inverse") from None

    def invert(self):
        self._m = self.inverted()._m

    def to_3x3(self):
        m = np.identity(3)
        n = min(3, len(self))
        m[:n, :n] = self._m[:n, :n]
        return Matrix._from_array(m)

    def to_4x4(self):
        m = np.identity(4)
        n = len(self)
        m[:n, :n] = self._m
        return Matrix._from_array(m)

    def __repr__(self):
        rows = ",\n        ".join("(%s)" % ", ".join("%.4f" % v for v in row) for row in self._m)
        return "Matrix((%s))" % rows
