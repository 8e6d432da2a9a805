"""gpu.matrix: the model-view and projection matrix stacks.

Both start as identity.  Each stack holds up to 32 matrices; push beyond
that or pop below the first raises RuntimeError.  Getters return copies as
mathutils.Matrix.  Shaders that declare the host's matrix push constants
(e.g. "ModelViewProjectionMatrix") get them from here.
"""

import contextlib

import numpy as np

STACK_DEPTH = 32

_model_view = [np.identity(4)]
_projection = [np.identity(4)]
_version = 0  # changes with every modification, so shaders know to reload


def _changed():
    global _version
    _version += 1


def _as_matrix(value, size, what):
    from mathutils import Matrix
    if isinstance(value, Matrix):
        arr = value._m
    else:
        try:
            arr = np.asarray(value, dtype=np.float64)
        except (TypeError, ValueError):
            arr = None
    if arr is None or arr.shape != (size, size):
        raise TypeError("%s: expected a %dx%d matrix" % (what, size, size))
    return np.array(arr, dtype=np.float64)


def _vector(value, what):
    try:
        v = [float(x) for x in value]
    except (TypeError, ValueError):
        raise TypeError("%s: expected 2 or 3 floats" % what) from None
    if len(v) not in (2, 3):
        raise TypeError("%s: expected 2 or 3 floats, got %d" % (what, len(v)))
    return v + [0.0] * (3 - len(v))


def _wrap(arr):
    from mathutils import Matrix
    return Matrix._from_array(arr.copy())


def get_model_view_matrix():
    """A copy of the current model-view matrix."""
    return _wrap(_model_view[-1])


def get_projection_matrix():
    """A copy of the current projection matrix."""
    return _wrap(_projection[-1])


def get_normal_matrix():
    """The 3x3 normal matrix: inverse transpose of the model-view's upper 3x3."""
    m = _model_view[-1][:3, :3]
    try:
        return _wrap(np.linalg.inv(m).T)
    except np.linalg.LinAlgError:
        return _wrap(np.identity(3))


def load_matrix(matrix):
    """Replace the current model-view matrix."""
    _model_view[-1] = _as_matrix(matrix, 4, "gpu.matrix.load_matrix")
    _changed()


def load_projection_matrix(matrix):
    """Replace the current projection matrix."""
    _projection[-1] = _as_matrix(matrix, 4, "gpu.matrix.load_projection_matrix")
    _changed()


def load_identity():
    """Make the current model-view matrix the identity."""
    _model_view[-1] = np.identity(4)
    _changed()


def reset():
    """Empty both stacks and make both matrices the identity."""
    del _model_view[1:]
    del _projection[1:]
    _model_view[0] = np.identity(4)
    _projection[0] = np.identity(4)
    _changed()


def multiply_matrix(matrix):
    """Multiply the current model-view matrix by ``matrix`` (on the right)."""
    _model_view[-1] = _model_view[-1] @ _as_matrix(matrix, 4, "gpu.matrix.multiply_matrix")
    _changed()


def translate(offset):
    """Translate the current model-view matrix by 2 or 3 floats."""
    t = np.identity(4)
    t[:3, 3] = _vector(offset, "gpu.matrix.translate")
    _model_view[-1] = _model_view[-1] @ t
    _changed()


def scale(scale):
    """Scale the current model-view matrix by 2 or 3 floats."""
    s = np.identity(4)
    values = _vector(scale, "gpu.matrix.scale")
    if len(list(scale)) == 2:
        values[2] = 1.0
    s[0, 0], s[1, 1], s[2, 2] = values
    _model_view[-1] = _model_view[-1] @ s
    _changed()


def scale_uniform(scale):
    """Scale the current model-view matrix by one float on every axis."""
    s = np.identity(4)
    s[0, 0] = s[1, 1] = s[2, 2] = float(scale)
    _model_view[-1] = _model_view[-1] @ s
    _changed()


def _push(stack, name):
    if len(stack) >= STACK_DEPTH:
        raise RuntimeError("Maximum %s stack depth %d reached" % (name, STACK_DEPTH))
    stack.append(stack[-1].copy())


def _pop(stack, name):
    if len(stack) <= 1:
        raise RuntimeError("Minimum %s stack depth reached" % name)
    stack.pop()
    _changed()


def push():
    """Push a copy of the current model-view matrix."""
    _push(_model_view, "model-view")


def pop():
    """Return to the model-view matrix pushed last."""
    _pop(_model_view, "model-view")


def push_projection():
    """Push a copy of the current projection matrix."""
    _push(_projection, "projection")


def pop_projection():
    """Return to the projection matrix pushed last."""
    _pop(_projection, "projection")


@contextlib.contextmanager
def push_pop():
    """Context manager: push the model-view matrix, pop it on leaving."""
    push()
    try:
        yield
    finally:
        pop()


@contextlib.contextmanager
def push_pop_projection():
    """Context manager: push the projection matrix, pop it on leaving."""
    push_projection()
    try:
        yield
    finally:
        pop_projection()


def _builtin_values():
    """Values of the matrix push constants the host fills in."""
    mv, p = _model_view[-1], _projection[-1]

    def inverse(m):
        try:
            return np.linalg.inv(m)
        except np.linalg.LinAlgError:
            return np.identity(len(m))

    # Column-major, as GL reads them.
    return {
        "ModelViewProjectionMatrix": (p @ mv).T.reshape(-1),
        "ModelViewMatrix": mv.T.reshape(-1),
        "ProjectionMatrix": p.T.reshape(-1),
        "ModelViewMatrixInverse": inverse(mv).T.reshape(-1),
        "ProjectionMatrixInverse": inverse(p).T.reshape(-1),
        "NormalMatrix": inverse(mv[:3, :3]).reshape(-1),
    }
