"""The add-on's lookup-texture cache step in Python, shared by the renditions
of the benchmarks whose module ends in it (coverage_fields, parent_composer).
Import it after `_common`, which makes the host stand-in importable."""
import bpy
import gpu
import numpy as np

LUTS = {}


def lut_texture(key, make):
    """The texture of a 4096-entry table, per window and key, least recently
    used out beyond 48. `make()` gives the table, and is called only when the
    cache has no texture for the key. A table of fewer than four columns (or
    one column given as a flat array) is padded to RGBA with ones."""
    window = bpy.context.window
    cache_key = (window.as_pointer() if window else 0, key)
    texture = LUTS.pop(cache_key, None)
    if texture is None:
        table = np.asarray(make(), dtype=np.float32)
        if table.ndim == 1:
            table = table[:, None]
        if table.shape[1] != 4:
            rgba = np.ones((table.shape[0], 4), np.float32)
            rgba[:, :table.shape[1]] = table
            table = rgba
        buffer = gpu.types.Buffer("FLOAT", table.size, table.ravel())
        texture = gpu.types.GPUTexture((table.shape[0], 1), format="RGBA32F", data=buffer)
    LUTS[cache_key] = texture
    while len(LUTS) > 48:
        del LUTS[next(iter(LUTS))]
    return texture
