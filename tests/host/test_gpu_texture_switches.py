"""The stand-in's texture switches: a creation that fails after a number of
successes, and new float storage that starts as NaN."""
import numpy as np
import pytest

import gpu
from gpu.types import Buffer, GPUOffScreen, GPUTexture


def test_texture_creation_fails_after_the_given_successes():
    gpu.testing.fail_textures_after(2)
    GPUTexture((2, 2))
    GPUTexture((2, 2), format="R32F")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="texture creation failed"):
            GPUTexture((2, 2))
    gpu.testing.fail_textures_after(None)
    GPUTexture((2, 2))
    gpu.testing.fail_textures_after(0)
    with pytest.raises(RuntimeError):
        GPUTexture((1, 1))
    gpu.testing.reset()
    GPUTexture((1, 1))
    with pytest.raises(ValueError):
        gpu.testing.fail_textures_after(-1)


def test_new_float_storage_can_start_as_nan():
    gpu.testing.nan_textures(True)
    made = GPUTexture((3, 2), format="RG32F")
    assert np.isnan(np.asarray(made.read())).all()
    off = GPUOffScreen(2, 2, format="RGBA32F")
    assert np.isnan(np.asarray(off.texture_color.read())).all()
    data = np.arange(4, dtype=np.float32)
    given = GPUTexture((2, 2), format="R32F", data=Buffer("FLOAT", 4, data))
    np.testing.assert_array_equal(np.asarray(given.read()).ravel(), data)   # uploads still fill it
    assert (np.asarray(GPUTexture((2, 2), format="RGBA8").read()) == 0).all()  # float formats only
    gpu.testing.nan_textures(False)
    assert (np.asarray(GPUTexture((2, 2), format="R32F").read()) == 0).all()
    assert np.isnan(np.asarray(made.read())).all()
