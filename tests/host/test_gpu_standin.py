"""The stand-in `gpu` host: create-info to GLSL, drawing, texel layouts,
framebuffer binding, blend state, object lifetime and the test switches.
Results are compared with NumPy references; float targets (RGBA32F) are
exact unless a tolerance is stated."""
import threading

import numpy as np
import pytest

import gpu
from gpu.types import (Buffer, GPUFrameBuffer, GPUOffScreen, GPUShaderCreateInfo,
                       GPUStageInterfaceInfo, GPUTexture, GPUUniformBuf)
from gpu_extras.batch import batch_for_shader
from mathutils import Matrix

QUAD = [(-1, -1), (1, -1), (-1, 1), (1, 1)]
VERT_UV = "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }"


def make_shader(fragment, *, vertex=VERT_UV, push=(), samplers=(), typedef=None, ubos=()):
    iface = GPUStageInterfaceInfo("test_iface")
    iface.smooth("VEC2", "uv")
    info = GPUShaderCreateInfo()
    info.vertex_in(0, "VEC2", "pos")
    info.vertex_out(iface)
    info.fragment_out(0, "VEC4", "result")
    for args in push:
        info.push_constant(*args)
    for slot, kind, name in samplers:
        info.sampler(slot, kind, name)
    if typedef:
        info.typedef_source(typedef)
    for slot, type_name, name in ubos:
        info.uniform_buf(slot, type_name, name)
    info.vertex_source(vertex)
    info.fragment_source(fragment)
    return gpu.shader.create_from_info(info)


def read(off):
    with off.bind():
        buf = gpu.state.active_framebuffer_get().read_color(0, 0, off.width, off.height, 4, 0, "FLOAT")
    return np.asarray(buf, dtype=np.float32)


def float_texture(pixels, linear=False):
    arr = np.ascontiguousarray(pixels, dtype=np.float32)
    size = arr.shape[0] if arr.ndim == 2 else tuple(reversed(arr.shape[:-1]))
    tex = GPUTexture(size, format="RGBA32F", data=Buffer("FLOAT", arr.size, arr.ravel()))
    tex.filter_mode(linear)
    return tex


def test_uv_quad_reads_back_bottom_row_first():
    shader = make_shader("void main() { result = vec4(uv, 0.25, 1.0); }")
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    off = GPUOffScreen(5, 3, format="RGBA32F")
    with off.bind():
        batch.draw(shader)
        buf = gpu.state.active_framebuffer_get().read_color(0, 0, 5, 3, 4, 0, "FLOAT")
    assert buf.dimensions == [3, 5, 4]
    buf.dimensions = 5 * 3 * 4
    flat = np.asarray(buf, dtype=np.float32)
    out = flat.reshape(3, 5, 4)
    ys, xs = np.mgrid[0:3, 0:5]
    expected = np.stack([(xs + 0.5) / 5, (ys + 0.5) / 3, np.full(xs.shape, 0.25), np.ones(xs.shape)], -1)
    np.testing.assert_allclose(out, expected, atol=1e-6)
    flat[0] = 42.0  # the array is a view of the buffer, not a copy
    assert buf[0] == 42.0


def test_push_constant_in_both_stages_sampler_slot_and_typed_uniform_buffer():
    shader = make_shader(
        "void main() { result = vec4(texture(image, uv).rgb * stamps.values[2].xyz, scale); }",
        vertex="void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos * scale, 0.0, 1.0); }",
        push=[("FLOAT", "scale")], samplers=[(3, "FLOAT_2D", "image")],
        typedef="struct Stamps { vec4 values[4]; };", ubos=[(1, "Stamps", "stamps")])
    values = np.zeros((4, 4), np.float32)
    values[2] = (2.0, 4.0, 0.5, 0.0)
    ubo = GPUUniformBuf(Buffer("FLOAT", 16, values.ravel()))
    image = float_texture([[[0.5, 0.25, 1.0, 1.0]]])
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    off = GPUOffScreen(8, 8, format="RGBA32F")
    with off.bind():
        shader.bind()
        shader.uniform_float("scale", 0.5)
        shader.uniform_sampler("image", image)
        shader.uniform_block("stamps", ubo)
        batch.draw(shader)
    out = read(off)
    expected = np.zeros((8, 8, 4), np.float32)
    expected[2:6, 2:6] = (1.0, 1.0, 0.5, 0.5)   # quad scaled to NDC [-0.5, 0.5]
    np.testing.assert_array_equal(out, expected)


LAYOUT_CASES = {  # sampler, fetch, data shape, (width, height, depth)
    "1D": ("FLOAT_1D", "texelFetch(src, int(gl_FragCoord.x), 0)", (6, 4), (6, 1, 0)),
    "2D": ("FLOAT_2D", "texelFetch(src, ivec2(gl_FragCoord.xy), 0)", (3, 5, 4), (5, 3, 0)),
    "3D": ("FLOAT_3D", "texelFetch(src, ivec3(ivec2(gl_FragCoord.xy), layer), 0)", (3, 2, 4, 4),
           (4, 2, 3)),
}


@pytest.mark.parametrize("case", LAYOUT_CASES)
def test_upload_texel_layout(case):
    """Texel (x, y, z) of an upload is element ((z * h) + y) * w + x of the data."""
    sampler, fetch, shape, (w, h, d) = LAYOUT_CASES[case]
    pixels = np.arange(np.prod(shape), dtype=np.float32).reshape(shape) / 100.0
    shader = make_shader("void main() { result = %s; }" % fetch,
                         push=[("INT", "layer")], samplers=[(0, sampler, "src")])
    tex = float_texture(pixels)
    assert (tex.width, tex.height, tex.depth) == (w, h, d)
    off = GPUOffScreen(w, h, format="RGBA32F")
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    for layer in range(max(d, 1)):
        with off.bind():
            shader.uniform_sampler("src", tex)
            if d:
                shader.uniform_int("layer", layer)   # only the 3D case uses it
            batch.draw(shader)
        expected = pixels[layer] if d else pixels.reshape(h, w, 4)
        np.testing.assert_array_equal(read(off), expected)


def test_1d_texture_filters_through_float_coordinate():
    """sampler1D read with texture(s, float): nearest or linear as switched."""
    lut = np.array([[0, 0, 0, 1], [1, 2, 3, 1], [4, 4, 4, 1], [8, 0, 2, 1]], np.float32)
    tex = float_texture(lut)
    shader = make_shader("void main() { result = texture(lut, (gl_FragCoord.x + 0.5) / 4.0); }",
                         samplers=[(2, "FLOAT_1D", "lut")])
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    off = GPUOffScreen(3, 1, format="RGBA32F")   # samples at the borders 1/4, 2/4, 3/4
    results = []
    for linear in (False, True):
        tex.filter_mode(linear)
        with off.bind():
            shader.uniform_sampler("lut", tex)
            batch.draw(shader)
        results.append(read(off)[0])
    np.testing.assert_array_equal(results[0], lut[1:])
    np.testing.assert_allclose(results[1], (lut[:-1] + lut[1:]) / 2, atol=1e-2)


def test_texture_data_is_a_buffer_or_left_out():
    assert np.all(np.asarray(GPUTexture((2, 1), format="R32F").read().to_list()) == 0)
    assert np.all(np.asarray(GPUTexture((2, 1), format="R32F", data=None).read().to_list()) == 0)
    for data in ([0.0, 0.0], np.zeros(2, np.float32)):
        with pytest.raises(TypeError, match="argument 5 must be Buffer, not (list|ndarray)"):
            GPUTexture((2, 1), format="R32F", data=data)
    gpu.testing.profile("4.3")                          # older hosts refuse an explicit None
    with pytest.raises(TypeError, match="argument 5 must be Buffer, not None"):
        GPUTexture((2, 1), format="R32F", data=None)
    with pytest.raises(TypeError):
        GPUTexture((2, 1), 0, False, "R32F")           # all but the size by keyword


def test_new_textures_take_the_default_filter_of_the_host():
    lut = np.array([[0, 0, 0, 1], [1, 1, 1, 1]], np.float32)
    shader = make_shader("void main() { result = texture(lut, 0.5); }", samplers=[(0, "FLOAT_1D", "lut")])
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    off = GPUOffScreen(1, 1, format="RGBA32F")

    def sample(texture):
        with off.bind():
            shader.uniform_sampler("lut", texture)
            batch.draw(shader)
        return read(off)[0, 0, 0]

    def made():
        return GPUTexture(2, format="RGBA32F", data=Buffer("FLOAT", 8, lut.ravel()))

    assert sample(made()) == pytest.approx(0.5, abs=1e-2)   # linear, as the hosts make them
    gpu.testing.texture_filter(False)
    nearest = made()
    assert sample(nearest) == 1.0                   # the texel right of the point between the two
    nearest.filter_mode(True)
    assert sample(nearest) == pytest.approx(0.5, abs=1e-2)
    gpu.testing.reset()
    assert sample(made()) == pytest.approx(0.5, abs=1e-2)
    for version in ("3.4", "4.3", "5.2"):
        gpu.testing.profile(version)
        assert sample(made()) == pytest.approx(0.5, abs=1e-2)


@pytest.mark.parametrize("push, fits", [
    ([("VEC4", "a")] * 2 + [("FLOAT", "o"), ("FLOAT", "s")] + [("INT", "i")] * 3
     + [("VEC4", "c")] * 2 + [("FLOAT", "co"), ("INT", "flags")], True),          # 104 bytes
    ([("VEC4", "a")] * 2 + [("FLOAT", "o"), ("FLOAT", "s")] + [("INT", "i")] * 3
     + [("VEC4", "c")] * 2 + [("FLOAT", "co")] + [("INT", "f")] * 8, False),      # 132 bytes
    ([("MAT4", "m")] * 2, True),                                                  # exactly 128
    ([("VEC4", "v")] * 7 + [("FLOAT", "f"), ("VEC3", "n")], False),              # vec3 aligns to 128
    ([("VEC3", "v", 8)], True),                                                    # stride 16
    ([("VEC3", "v", 8), ("FLOAT", "f")], False),
    ([("FLOAT", "f", 32)], True),
    ([("VEC2", "a", 15), ("FLOAT", "f"), ("VEC2", "b")], False),                  # 120 + 4 -> 128 + 8
])
def test_push_constant_limit_follows_std430(push, fits, capsys):
    names = iter("p%d" % i for i in range(100))
    push = [(t, next(names)) + tuple(rest) for t, _, *rest in push]
    info = GPUShaderCreateInfo()
    info.vertex_in(0, "VEC2", "pos")
    info.fragment_out(0, "VEC4", "result")
    for args in push:
        info.push_constant(*args)
    info.vertex_source("void main() { gl_Position = vec4(pos, 0.0, 1.0); }")
    info.fragment_source("void main() { result = vec4(1.0); }")
    gpu.shader.create_from_info(info)       # over the budget the host only warns
    warned = "Consider using UBO" in capsys.readouterr().err
    assert warned is not fits


def test_compile_error_is_a_plain_exception_and_the_log_goes_to_the_console(capsys):
    with pytest.raises(Exception) as raised:
        make_shader("void main() { result = undeclared_thing; }")
    assert type(raised.value) is Exception
    assert str(raised.value) == "Shader Compile Error, see console for more details"
    assert "undeclared_thing" in capsys.readouterr().err


def test_optimised_out_push_constants_are_refused_like_undeclared_ones():
    shader = make_shader("void main() { result = vec4(used); }",
                         push=[("FLOAT", "used"), ("FLOAT", "unused"), ("MAT4", "unused_m"),
                               ("INT", "unused_i")],
                         samplers=[(0, "FLOAT_2D", "unused_tex")],
                         typedef="struct S { vec4 v; };", ubos=[(0, "S", "unused_block")])
    tex = GPUTexture((1, 1), format="RGBA32F")
    ubo = GPUUniformBuf(bytes(16))
    shader.uniform_sampler("unused_tex", tex)       # samplers and blocks are accepted
    shader.uniform_block("unused_block", ubo)
    for call in (lambda: shader.uniform_float("unused", 1.0),
                 lambda: shader.uniform_float("unused_m", Matrix.Identity(4)),
                 lambda: shader.uniform_int("unused_i", 3), lambda: shader.uniform_bool("unused_i", True),
                 lambda: shader.uniform_from_name("unused")):
        with pytest.raises(ValueError, match="uniform unused(_m|_i)? not found"):
            call()
    assert shader.uniform_from_name("used") >= 0
    for call in (lambda: shader.uniform_float("nope", 1.0), lambda: shader.uniform_int("nope", 1),
                 lambda: shader.uniform_sampler("nope", tex), lambda: shader.uniform_block("nope", ubo),
                 lambda: shader.uniform_from_name("nope"), lambda: shader.attr_from_name("nope")):
        with pytest.raises(ValueError, match="nope"):
            call()
    with pytest.raises(ValueError):
        shader.uniform_float("used", (1.0, 2.0))   # FLOAT takes one value
    off = GPUOffScreen(1, 1, format="RGBA32F")
    with off.bind():
        shader.uniform_float("used", 0.75)
        batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD}).draw(shader)
    np.testing.assert_array_equal(read(off), [[[0.75] * 4]])


def test_binding_restores_framebuffer_viewport_and_scissor_also_after_an_error():
    window = gpu.state.active_framebuffer_get()
    gpu.state.viewport_set(1, 2, 30, 40)
    gpu.state.scissor_set(3, 4, 5, 6)
    outer, inner = GPUOffScreen(16, 8), GPUOffScreen(4, 4)
    with outer.bind():
        outer_fb = gpu.state.active_framebuffer_get()
        assert outer_fb is not window and outer_fb.is_bound
        assert gpu.state.viewport_get() == (0, 0, 16, 8)
        gpu.state.viewport_set(1, 1, 5, 5)
        gpu.state.scissor_set(2, 2, 3, 3)
        with pytest.raises(ZeroDivisionError):
            with inner.bind():
                assert gpu.state.viewport_get() == (0, 0, 4, 4)
                assert gpu.state.scissor_get() == (0, 0, 4, 4)
                1 / 0
        assert gpu.state.active_framebuffer_get() is outer_fb
        assert gpu.state.viewport_get() == (1, 1, 5, 5)
        assert gpu.state.scissor_get() == (2, 2, 3, 3)
    assert gpu.state.active_framebuffer_get() is window
    assert gpu.state.viewport_get() == (1, 2, 30, 40)
    assert gpu.state.scissor_get() == (3, 4, 5, 6)
    with outer.bind():  # an offscreen is bound with a viewport covering it
        assert gpu.state.viewport_get() == (0, 0, 16, 8)
    fb = GPUFrameBuffer(color_slots=GPUTexture((6, 2), format="RGBA8"))
    with fb.bind():
        assert gpu.state.viewport_get() == (0, 0, 6, 2)
        gpu.state.viewport_set(0, 0, 3, 1)
    assert not fb.is_bound
    with fb.bind():  # a framebuffer keeps its own viewport
        assert gpu.state.viewport_get() == (0, 0, 3, 1)


def test_making_an_offscreen_binds_the_window_as_the_host_does():
    window = gpu.state.active_framebuffer_get()
    outer = GPUOffScreen(8, 8)
    with outer.bind():
        outer_fb = gpu.state.active_framebuffer_get()
        made = GPUOffScreen(2, 2)
        # The window is drawn into now; the outer block still ends as usual.
        assert not outer_fb.is_bound and window.is_bound
        assert gpu.state.viewport_get() == window.viewport_get()
        made.free()
    assert window.is_bound and len(gpu._context.state.stack) == 0

    # A framebuffer's block refuses to end on another framebuffer and keeps
    # what it saved on the stack, until an offscreen's unbind takes it off.
    target = GPUFrameBuffer(color_slots=GPUTexture((3, 3), format="RGBA8"))
    block = target.bind()
    with pytest.raises(RuntimeError, match="^Framebuffer is not bound$"):
        with block:
            made = GPUOffScreen(2, 2)
    assert len(gpu._context.state.stack) == 1 and window.is_bound
    made.unbind(restore=True)
    assert len(gpu._context.state.stack) == 0 and window.is_bound
    made.free()

    # Saved on the stack before the offscreen is made and taken off after, it
    # is bound again and its block ends as usual (what drawing code does).
    with target.bind():
        saved = target.bind()
        type(saved).__enter__(saved)
        made = GPUOffScreen(2, 2)
        made.unbind(restore=True)
        assert target.is_bound
    assert window.is_bound and len(gpu._context.state.stack) == 0
    made.free()


def test_a_failed_offscreen_binds_nothing():
    outer = GPUOffScreen(4, 4)
    with outer.bind():
        fb = gpu.state.active_framebuffer_get()
        with pytest.raises(RuntimeError):
            GPUOffScreen(0, 4)
        assert fb.is_bound
    outer.free()


def test_draw_honours_viewport_and_scissor_and_clear_the_scissor():
    shader = make_shader("void main() { result = vec4(1.0); }")
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    off = GPUOffScreen(6, 4, format="RGBA32F")
    with off.bind():
        fb = gpu.state.active_framebuffer_get()
        fb.clear(color=(0.0, 0.0, 0.0, 0.0))
        gpu.state.viewport_set(0, 0, 4, 4)
        gpu.state.scissor_set(1, 1, 5, 2)
        gpu.state.scissor_test_set(True)
        batch.draw(shader)
        gpu.state.scissor_set(5, 3, 1, 1)
        fb.clear(color=(0.5, 0.5, 0.5, 0.5))
    expected = np.zeros((4, 6, 4), np.float32)
    expected[1:3, 1:4] = 1.0     # viewport columns 0-3 cut by scissor rows 1-2, columns 1-5
    expected[3, 5] = 0.5
    np.testing.assert_array_equal(read(off), expected)


SRC = np.array([1.0, 0.5, 0.0, 0.25], np.float32)
DST = np.array([0.2, 0.4, 0.6, 0.5], np.float32)
BLEND_CASES = {
    "NONE": SRC,
    "ALPHA": np.append(SRC[:3] * SRC[3] + DST[:3] * (1 - SRC[3]), SRC[3] + DST[3] * (1 - SRC[3])),
    "ALPHA_PREMULT": SRC + DST * (1 - SRC[3]),
    "ADDITIVE": np.append(SRC[:3] * SRC[3] + DST[:3], DST[3]),
    "ADDITIVE_PREMULT": SRC + DST,
    "MULTIPLY": SRC * DST,
    "SUBTRACT": DST - SRC,
    "INVERT": np.append((1 - DST[:3]) * SRC[:3], DST[3]),
}


@pytest.mark.parametrize("mode", BLEND_CASES)
def test_blend_modes_on_a_known_pixel(mode):
    shader = make_shader("void main() { result = color; }", push=[("VEC4", "color")])
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    off = GPUOffScreen(2, 2, format="RGBA32F")
    with off.bind():
        gpu.state.active_framebuffer_get().clear(color=tuple(DST))
        gpu.state.blend_set(mode)
        shader.uniform_float("color", SRC)
        batch.draw(shader)
    gpu.state.blend_set("NONE")
    np.testing.assert_allclose(read(off), np.broadcast_to(BLEND_CASES[mode], (2, 2, 4)), atol=1e-6)


def test_free_and_drop_release_gl_objects():
    gl = gpu._context.get().gl
    before, textures_before = gpu.testing.live_objects(), gpu.testing.live_objects("GPUTexture")
    tex = GPUTexture((4, 4), format="RGBA32F")
    tex.clear(value=(1.0, 2.0, 3.0, 4.0))
    name = tex._name
    assert gl.IsTexture(name) and gpu.testing.live_objects("GPUTexture") == textures_before + 1
    tex.free()
    assert not gl.IsTexture(name) and gpu.testing.live_objects() == before
    for call in (tex.free, tex.read, lambda: tex.width, lambda: tex.filter_mode(True)):
        with pytest.raises(ReferenceError):
            call()

    off = GPUOffScreen(8, 8)
    with off.bind():
        pass
    fb_name, tex_name = off._fb._name, off.texture_color._name
    assert off.texture_color is off.texture_color
    assert gl.IsFramebuffer(fb_name) and gl.IsTexture(tex_name)
    del off   # dropped, never freed
    assert not gl.IsFramebuffer(fb_name) and not gl.IsTexture(tex_name)

    off = GPUOffScreen(8, 8)
    kept = off.texture_color
    off.free()
    with pytest.raises(ReferenceError):
        off.free()
    with pytest.raises(ReferenceError):
        off.bind()
    kept.clear(value=(0.5, 0.5, 0.5, 0.5))   # a texture still held outlives its offscreen
    assert kept.read().to_list()[0][0] == [128, 128, 128, 128]
    kept_name = kept._name
    del kept
    assert not gl.IsTexture(kept_name)

    shader = make_shader("void main() { result = vec4(1.0); }")
    batch = batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    ubo = GPUUniformBuf(bytes(16))
    assert gpu.testing.live_objects() == before + 3
    del shader, batch, ubo
    assert gpu.testing.live_objects() == before


def test_lazy_offscreens_cost_nothing_until_bound():
    before = gpu.testing.live_objects("GPUOffScreen")
    offs = [GPUOffScreen(4096, 4096, format="RGBA32F") for _ in range(64)]   # 16 GiB if allocated
    assert all(off.texture_color._name == 0 for off in offs)
    assert gpu.testing.live_objects("GPUOffScreen") == before + 64
    with pytest.raises(RuntimeError, match="failed to create offscreen"):
        GPUOffScreen(0, 16)


def test_buffer_shares_memory_and_reshapes_in_place():
    arr = np.arange(24, dtype=np.float32)
    buf = Buffer("FLOAT", 24, arr)
    view = np.asarray(buf, dtype=np.float32)
    assert np.shares_memory(view, arr)
    buf.dimensions = (2, 3, 4)
    assert buf.dimensions == [2, 3, 4] and len(buf) == 2
    assert buf[1][2][3] == 23.0 and buf[1].to_list()[0] == [12.0, 13.0, 14.0, 15.0]
    buf[0][0][0] = -1.0
    assert arr[0] == -1.0
    with pytest.raises(ValueError):
        buf.dimensions = 25
    for bad in (np.arange(24, dtype=np.float64), np.zeros((4, 6), np.float32), np.zeros(23, np.float32)):
        with pytest.raises(TypeError):
            Buffer("FLOAT", 24, bad)
    assert Buffer("INT", (2, 2), [[1, 2], [3, 4]]).to_list() == [[1, 2], [3, 4]]


def test_column_major_buffers_reach_numpy_transposed_as_on_blender_34():
    buf = Buffer("FLOAT", (2, 3), [[0, 1, 2], [3, 4, 5]])
    assert np.asarray(buf).tolist() == [[0, 1, 2], [3, 4, 5]]
    gpu.testing.column_major_buffers(True)
    view = np.asarray(buf)
    assert view.shape == (2, 3) and view.tolist() == [[0, 2, 4], [1, 3, 5]]
    assert np.shares_memory(view, np.asarray(buf._array))
    assert buf.to_list() == [[0, 1, 2], [3, 4, 5]] and buf[1][0] == 3    # items stay row-major
    buf.dimensions = 6                                                   # one axis reads in order
    assert np.asarray(buf).tolist() == [0, 1, 2, 3, 4, 5]
    texture = gpu.types.GPUTexture((3, 2), format="R32F", data=Buffer("FLOAT", (2, 3), [[0, 1, 2], [3, 4, 5]]))
    read = texture.read()
    assert read.to_list() == [[0, 1, 2], [3, 4, 5]]                      # uploads read row-major
    assert np.asarray(read).tolist() == [[0, 2, 4], [1, 3, 5]]
    gpu.testing.reset()
    assert np.asarray(read).tolist() == [[0, 1, 2], [3, 4, 5]]


def test_image_texture_is_persistent_and_separate_from_the_pixels():
    class Pixels:
        def __init__(self, values):
            self.values = values

        def foreach_get(self, out):
            out[:] = self.values

    class Image:
        size = (3, 2)
        pixels = Pixels(np.arange(24, dtype=np.float32) / 24)

    image = Image()
    tex = gpu.texture.from_image(image)
    assert gpu.texture.from_image(image) is tex and (tex.width, tex.height) == (3, 2)
    np.testing.assert_array_equal(np.asarray(tex.read()).ravel(), image.pixels.values)
    fb = GPUFrameBuffer(color_slots=tex)
    with fb.bind():
        fb.clear(color=(1.0, 0.0, 0.0, 1.0))
    np.testing.assert_array_equal(np.asarray(gpu.texture.from_image(image).read())[0, 0], (1, 0, 0, 1))
    assert image.pixels.values[0] == 0.0
    gpu.texture._forget(image)
    fresh = gpu.texture.from_image(image)
    assert fresh is not tex
    np.testing.assert_array_equal(np.asarray(fresh.read()).ravel(), image.pixels.values)
    gpu.texture._forget(image)


def test_image_texture_format_follows_the_host():
    import bpy

    values = [0.8, 0.4, 0.2, 0.5, 1.0, 1.0, 1.0, 0.0]
    made = {}
    for name, float_buffer, colorspace in [("half", True, None), ("full", True, None),
                                           ("srgb", False, None), ("data", False, "Non-Color")]:
        image = bpy.data.images.new(name, 2, 1, float_buffer=float_buffer)
        if colorspace:
            image.colorspace_settings.name = colorspace
        image.pixels[:] = values
        made[name] = image
    half = gpu.texture.from_image(made["half"])
    assert half.format == "RGBA16F"                 # use_half_precision is on for new images
    np.testing.assert_allclose(np.asarray(half.read()).ravel(), values, rtol=2 ** -11)
    made["full"].use_half_precision = False
    full = gpu.texture.from_image(made["full"])
    assert full.format == "RGBA32F"
    np.testing.assert_array_equal(np.asarray(full.read()).ravel(), np.float32(values))
    srgb, data = gpu.texture.from_image(made["srgb"]), gpu.texture.from_image(made["data"])
    assert (srgb.format, data.format) == ("SRGB8_A8", "RGBA8")
    for texture in (srgb, data):                    # the stored bytes, rounded halves up
        assert np.asarray(texture.read()).ravel().tolist() == [204, 102, 51, 128, 255, 255, 255, 0]
    made["half"].use_half_precision = False         # a new setting drops the old texture
    assert gpu.texture.from_image(made["half"]).format == "RGBA32F"


SHIFT = Matrix.Translation((0.5, 0.0, 0.0))   # moves the left half of NDC to the right half


@pytest.mark.parametrize("value", [
    SHIFT,
    [list(row) for row in SHIFT],                         # rows, as Matrix(rows)
    np.array(SHIFT, dtype=np.float32),                    # rows
    np.array(SHIFT, dtype=np.float32).T.ravel().tolist(),  # 16 floats, column-major
], ids=["Matrix", "rows", "ndarray", "flat"])
def test_matrix_push_constant_forms(value):
    shader = make_shader("void main() { result = vec4(1.0); }",
                         vertex="void main() { uv = pos; gl_Position = xf * vec4(pos, 0.0, 1.0); }",
                         push=[("MAT4", "xf")])
    half = [(-1, -1), (0, -1), (-1, 1), (0, 1)]
    off = GPUOffScreen(4, 1, format="RGBA32F")
    with off.bind():
        shader.uniform_float("xf", value)
        batch_for_shader(shader, "TRI_STRIP", {"pos": half}).draw(shader)
    np.testing.assert_array_equal(read(off)[0, :, 0], [0, 1, 1, 0])


def test_builtin_shader_uses_the_matrix_stack():
    shader = gpu.shader.from_builtin("UNIFORM_COLOR")
    # two triangles over x in [0, 0.5], y in [0, 1] of the unit square
    batch = batch_for_shader(shader, "TRIS", {"pos": [(0, 0), (0.5, 0), (0, 1), (0.5, 0), (0.5, 1), (0, 1)]})
    off = GPUOffScreen(4, 2, format="RGBA32F")
    with off.bind(), gpu.matrix.push_pop_projection():
        gpu.matrix.load_projection_matrix(Matrix(((2, 0, 0, -1), (0, 2, 0, -1), (0, 0, 1, 0), (0, 0, 0, 1))))
        shader.bind()
        shader.uniform_float("color", (0.0, 1.0, 0.0, 1.0))
        batch.draw(shader)
    assert gpu.matrix.get_projection_matrix() == Matrix.Identity(4)
    out = read(off)
    np.testing.assert_array_equal(out[:, :2], np.broadcast_to((0, 1, 0, 1), (2, 2, 4)))
    np.testing.assert_array_equal(out[:, 2:], 0.0)


def test_failure_switches():
    info_args = dict(fragment="void main() { result = vec4(1.0); }")
    gpu.testing.fail_context(True)
    for make in (lambda: GPUTexture((2, 2)), lambda: GPUOffScreen(2, 2), lambda: GPUFrameBuffer(),
                 lambda: GPUUniformBuf(bytes(16)), lambda: make_shader(**info_args),
                 lambda: gpu.shader.from_builtin("IMAGE")):
        with pytest.raises(RuntimeError):
            make()
    Buffer("FLOAT", 4)                       # plain memory and state keep working
    gpu.state.blend_set("ALPHA")
    gpu.testing.reset()
    assert gpu.state.blend_get() == "NONE"

    gpu.testing.fail_shader_builds(2)
    for _ in range(2):
        with pytest.raises(Exception, match="Shader Compile Error"):
            make_shader(**info_args)
    shader = make_shader(**info_args)
    gpu.testing.fail_shader_builds(lambda info: any(n == "doomed" for _, n, _ in info._push_constants))
    with pytest.raises(Exception, match="Shader Compile Error"):
        make_shader("void main() { result = vec4(doomed); }", push=[("FLOAT", "doomed")])
    make_shader(**info_args)

    gpu.testing.fail_batches(1)
    with pytest.raises(RuntimeError):
        batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})
    batch_for_shader(shader, "TRI_STRIP", {"pos": QUAD})


def test_fail_offscreen_fails_the_chosen_creation_only():
    gpu.testing.fail_offscreen(2)
    first = GPUOffScreen(2, 2)
    with pytest.raises(RuntimeError, match="failed to create offscreen"):
        GPUOffScreen(2, 2)
    third = GPUOffScreen(2, 2)
    GPUTexture((2, 2))                       # other objects do not count
    gpu.testing.fail_offscreen(1)
    gpu.testing.fail_offscreen(None)
    GPUOffScreen(2, 2).free()
    gpu.testing.fail_offscreen(1)
    gpu.testing.reset()
    GPUOffScreen(2, 2).free()
    for bad in (0, -1, True, 1.0):
        with pytest.raises(ValueError):
            gpu.testing.fail_offscreen(bad)
    first.free()
    third.free()


def test_gpu_refuses_other_threads():
    gpu.capabilities.max_texture_size_get()   # the context belongs to this thread
    errors = []
    worker = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, GPUTexture, (2, 2))))
    worker.start()
    worker.join()
    assert "thread" in str(errors[0].value)
