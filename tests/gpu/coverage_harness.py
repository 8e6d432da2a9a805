"""Inputs and readback for the style coverage passes on the stand-in GPU:
textures from arrays (row 0 the bottom row), plain input views, surface
readback, and a recorder of the passes run through the pass runner."""
import numpy as np

import gpu
from quillmere2.gpu import effects

CHANNELS = {"R32F": 1, "RG32F": 2, "RGBA32F": 4}


def texture(values, format=None):
    """A float texture holding `values`: (h, w) as R32F, (h, w, c) with c of 2 or 4."""
    arr = np.ascontiguousarray(values, dtype=np.float32)
    if format is None:
        format = "R32F" if arr.ndim == 2 else {2: "RG32F", 4: "RGBA32F"}[arr.shape[2]]
    data = gpu.types.Buffer("FLOAT", arr.size, arr.ravel())
    return gpu.types.GPUTexture((arr.shape[1], arr.shape[0]), format=format, data=data)


class View:
    """An input that is only a texture (and its size)."""

    def __init__(self, values, format=None):
        self.texture_color = texture(values, format)
        self.width = self.texture_color.width
        self.height = self.texture_color.height


def read(target):
    """The texels of a surface or texture: (h, w) for one channel, else (h, w, c)."""
    return texels(getattr(target, "texture_color", target).read())


def texels(buffer):
    """A host buffer as an array of its dimensions. The buffer is made flat
    first: some hosts (Blender 3.4) hand multi-axis buffers to NumPy with
    column-major strides, which would transpose the rows."""
    shape = tuple(buffer.dimensions)
    buffer.dimensions = int(np.prod(shape))
    return np.array(buffer, dtype=np.float32).reshape(shape)


class PassLog:
    """Records (name, target, samplers, uniform kinds, uniform values) of every pass,
    then runs it."""

    def __init__(self, monkeypatch):
        self.calls = []
        real = effects.pass_draw

        def record(name, target, source, samplers, kinds, values):
            self.calls.append((name, target, dict(samplers), dict(kinds), dict(values)))
            return real(name, target, source, samplers, kinds, values)

        monkeypatch.setattr(effects, "pass_draw", record)

    @property
    def names(self):
        return [call[0] for call in self.calls]

    def values(self, name, uniform):
        return [call[4][uniform] for call in self.calls if call[0] == name]


def square(h, w, rows, cols, value=1.0):
    """A (h, w) coverage with `value` in rows x cols (slices) and 0 elsewhere."""
    a = np.zeros((h, w), np.float32)
    a[rows, cols] = value
    return a
