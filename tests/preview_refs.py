"""NumPy renditions of the pass previews, the references of the preview tests."""
import numpy as np


def depth_preview(pixels):
    """The DEPTH preview as NumPy computes it: 1st and 99th percentiles of the
    valid depths, normalised in double precision."""
    result = pixels.astype(np.float32)
    values = result[..., 0]
    valid = values[np.isfinite(values) & (np.abs(values) < 1e10)]
    if valid.size:
        lo, hi = np.percentile(valid, [1, 99])
        grey = np.clip((values.astype(np.float64) - lo) / max(hi - lo, 1e-8), 0, 1)
        result[..., :3] = grey[..., None]
    else:
        result[..., :3] = 0
    result[..., 3] = 1
    return result
