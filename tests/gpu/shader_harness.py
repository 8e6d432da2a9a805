"""Running one drawing program on the stand-in GPU: textures from arrays,
one pass into a fresh RGBA32F offscreen, the result read back as an array."""
import numpy as np

import gpu


def texture(pixels, linear=False):
    """A float texture holding `pixels`: (h, w, 4) for 2D, (d, h, w, 4) for 3D."""
    arr = np.ascontiguousarray(pixels, dtype=np.float32)
    size = tuple(reversed(arr.shape[:-1]))  # (w, h) or (w, h, d)
    data = gpu.types.Buffer("FLOAT", arr.size, arr.ravel())
    tex = gpu.types.GPUTexture(size, format="RGBA32F", data=data)
    tex.filter_mode(linear)
    return tex


def uniform_block(values):
    arr = np.ascontiguousarray(values, dtype=np.float32).ravel()
    return gpu.types.GPUUniformBuf(gpu.types.Buffer("FLOAT", arr.size, arr))


def stamp_block(dabs):
    """The `stamps` block: record i at vec4 2i = (cx, cy, radius, flow) and
    2i + 1 = (density, 0, 0, 0)."""
    block = np.zeros((64, 8), np.float32)
    for i, (cx, cy, radius, flow, density) in enumerate(dabs):
        block[i, :5] = (cx, cy, radius, flow, density)
    return uniform_block(block)


def read(off):
    with off.bind():
        buf = gpu.state.active_framebuffer_get().read_color(
            0, 0, off.width, off.height, 4, 0, "FLOAT")
    buf.dimensions = off.width * off.height * 4
    return np.array(buf, dtype=np.float32).reshape(off.height, off.width, 4)


def run(shader, batch, width, height, samplers=(), floats=(), ints=(), blocks=(),
        fill=(0.0, 0.0, 0.0, 0.0)):
    """Draw `batch` with `shader` into a width x height offscreen cleared to
    `fill` and return its pixels (h, w, 4), bottom row first."""
    off = gpu.types.GPUOffScreen(width, height, format="RGBA32F")
    try:
        with off.bind():
            gpu.state.active_framebuffer_get().clear(color=tuple(fill))
            gpu.state.blend_set("NONE")
            shader.bind()
            for name, tex in dict(samplers).items():
                shader.uniform_sampler(name, tex)
            for name, value in dict(floats).items():
                shader.uniform_float(name, value)
            for name, value in dict(ints).items():
                shader.uniform_int(name, value)
            for name, ubo in dict(blocks).items():
                shader.uniform_block(name, ubo)
            batch.draw(shader)
        return read(off)
    finally:
        off.free()


# `fill` writes an (h, w, 4) array into an offscreen of its size, texel for
# texel; `quad_batch` is the batch of a quad over the whole target.
from blender.cases._common import fill, quad_batch  # noqa: E402,F401


def bilinear_tolerance(centres=1e-5):
    """The tolerance of reads between texel centres on this GPU: `centres`
    where the texture unit weighs texels in full precision (alpha 0.2 and 1.0
    read at texel position 0.3 give 0.44), 1/256 where its weights are
    coarser."""
    from quillmere2.gpu.draw import LayerDraw, composite_gpu

    probe = LayerDraw(texture(np.float32([[[1, 1, 1, 0.2], [1, 1, 1, 1.0]]]), linear=True),
                      rows=((0, 0, 0.4), (0, 0, 0.5)))
    alpha = read(composite_gpu(1, 1, [probe]))[0, 0, 3]
    return centres if abs(alpha - 0.44) < 1e-6 else 1 / 256
