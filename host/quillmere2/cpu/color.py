"""sRGB transfer functions, the same curves as the composite shader's
`qm_to_srgb` and `qm_to_linear`:

    to_srgb(c)   = 12.92 * c                            where c <= 0.0031308
                   1.055 * max(c, 0) ** (1 / 2.4) - 0.055  elsewhere
    to_linear(c) = c / 12.92                            where c <= 0.04045
                   max((c + 0.055) / 1.055, 0) ** 2.4      elsewhere

Negative values stay on the linear segment and values above 1 are not
clamped. An array gives a new array of the same shape and floating dtype
(float32 stays float32; other input is computed in float32); a list or tuple
gives a list of floats; a number gives a float.
"""
import numpy as np

_INV_GAMMA = np.float32(1.0 / 2.4)
_GAMMA = np.float32(2.4)


def _array(x):
    if isinstance(x, np.ndarray) and np.issubdtype(x.dtype, np.floating):
        return x
    return np.asarray(x, dtype=np.float32)


def _result(x, out):
    if isinstance(x, np.ndarray):
        return out
    if isinstance(x, (list, tuple)):
        return out.tolist()
    return float(out)


def to_srgb(x):
    c = _array(x)
    t = c.dtype.type
    curve = t(1.055) * np.power(np.maximum(c, t(0)), t(_INV_GAMMA)) - t(0.055)
    out = np.where(c <= t(0.0031308), c * t(12.92), curve).astype(c.dtype, copy=False)
    return _result(x, out)


def to_linear(x):
    c = _array(x)
    t = c.dtype.type
    curve = np.power(np.maximum((c + t(0.055)) / t(1.055), t(0)), t(_GAMMA))
    out = np.where(c <= t(0.04045), c / t(12.92), curve).astype(c.dtype, copy=False)
    return _result(x, out)
