"""The stand-in pass runner `gpu.effects.pass_draw`: declarations, the
effect library ahead of every source, uniforms the compiler removed, targets
of one, two and four channels, and the drawing state it leaves."""
import numpy as np
import pytest

import gpu
from gpu.types import Buffer, GPUFrameBuffer, GPUTexture
from quillmere2.gpu import effects


class Target:
    """A render target around a texture of its own."""

    def __init__(self, w, h, format):
        self.width, self.height = w, h
        self.texture_color = GPUTexture((w, h), format=format)
        self.framebuffer = GPUFrameBuffer(color_slots=self.texture_color)

    def bind(self):
        return self.framebuffer.bind()


@pytest.mark.parametrize("format, channels", [("R32F", 1), ("RG32F", 2), ("RGBA32F", 4)])
def test_targets_keep_their_first_components_unclamped(format, channels):
    target = Target(3, 2, format)
    effects.pass_draw("test_channels", target, "void main() { FragColor = vec4(-2.0, 5.0, 0.25, 9.0); }",
                      {}, {}, {})
    out = np.asarray(target.texture_color.read()).reshape(2, 3, channels)
    np.testing.assert_array_equal(out, np.broadcast_to([-2.0, 5.0, 0.25, 9.0][:channels], out.shape))


def test_library_functions_are_available():
    target = Target(1, 1, "RGBA32F")
    effects.pass_draw("test_library", target, "void main() { FragColor = vec4(fx_lum(vec3(1.0)), 0, 0, 1); }",
                      {}, {}, {})
    assert np.asarray(target.texture_color.read())[0, 0, 0] == pytest.approx(1.0)


def test_uniforms_the_compiler_removed_are_not_set(monkeypatch):
    set_names = []
    real_int = gpu.types.GPUShader.uniform_int

    def strict_int(shader, name, value):
        # the host refuses names it cannot find
        if shader.uniform_from_name(name) == -1:
            raise ValueError('GPUShader.uniform_int: uniform "%s" not found' % name)
        set_names.append(name)
        return real_int(shader, name, value)

    monkeypatch.setattr(gpu.types.GPUShader, "uniform_int", strict_int)
    target = Target(2, 1, "R32F")
    effects.pass_draw("test_unused", target, "void main() { FragColor = vec4(float(used)); }", {},
                      {"used": "INT", "unused": "INT"}, {"used": 3, "unused": 4})
    assert set_names == ["used"]
    assert (np.asarray(target.texture_color.read()) == 3).all()
    with pytest.raises(KeyError):   # a value is still needed for every declared uniform
        effects.pass_draw("test_unused", target, "void main() { FragColor = vec4(float(used)); }", {},
                          {"used": "INT", "unused": "INT"}, {"used": 3})


@pytest.mark.parametrize("fail", [False, True])
def test_state_is_left_as_found(monkeypatch, fail):
    target = Target(4, 4, "RGBA32F")
    with target.bind():
        gpu.state.viewport_set(1, 1, 2, 2)
        gpu.state.scissor_set(0, 1, 3, 1)
    gpu.state.blend_set("ALPHA")
    gpu.state.depth_test_set("LESS")
    source = "void main() { FragColor = vec4(tint); }"
    kinds, values = {"tint": "FLOAT"}, {"tint": 0.5}
    if fail:
        def broken(self, shader):
            raise RuntimeError("draw failed")
        monkeypatch.setattr(gpu.types.GPUBatch, "draw", broken)
        with pytest.raises(RuntimeError, match="draw failed"):
            effects.pass_draw("test_state", target, source, {}, kinds, values)
    else:
        effects.pass_draw("test_state", target, source, {}, kinds, values)
        assert (np.asarray(target.texture_color.read()) == 0.5).all()   # every texel, no blending
    assert (gpu.state.blend_get(), gpu.state.depth_test_get()) == ("ALPHA", "LESS")
    assert gpu.state.active_framebuffer_get() is not target.framebuffer
    with target.bind():
        assert tuple(gpu.state.viewport_get()) == (1, 1, 2, 2)
        assert tuple(gpu.state.scissor_get()) == (0, 1, 3, 1)
