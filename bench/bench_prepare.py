"""Layer preparation against a Python rendition of the same steps, in one
run, checking that both bake the same pixels: a rotated, scaled 1024 x 768
layer with a mask of half its resolution, baked on the GPU (two pooled
buffers, one layer record composited, the result installed as the new
image's override and committed) and on the CPU (the array transform, the
pixels written into the new image). Both sides make the same outside calls;
the rendition is what the add-on would run in Python.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_prepare.py
"""
import math
import os
import time
import types

import numpy as np

import _common  # noqa: F401  (first: it puts the build and the host stand-in on sys.path)
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")

import bpy  # noqa: E402
import gpu  # noqa: E402

from quillmere2.core import flush, gpu_lockout, history, utils  # noqa: E402
from quillmere2.core.bounds import local_to_canvas  # noqa: E402
from quillmere2.cpu.transform import transform_to_canvas  # noqa: E402
from quillmere2.gpu import offscreen, textures  # noqa: E402
from quillmere2.paint import prepare  # noqa: E402

CANVAS = (1280, 960)
SIZE = (1024, 768)
TRANSFORM = dict(rotation=0.35, scale=(1.25, 0.9), offset=(120.0, -64.0), flip_horizontal=True)


def new_layer(seed=1):
    rng = np.random.default_rng(seed)
    group = bpy.context.scene.quillmere
    dc = group.documents.add()
    dc.uid = "bench %d" % len(group.documents)
    dc.width, dc.height = CANVAS
    layer = dc.layers.add()
    for slot, (w, h) in (("image", SIZE), ("mask", (SIZE[0] // 2, SIZE[1] // 2))):
        image = utils.new_image("Paint " + slot, w, h)
        utils.np_to_image(image, rng.uniform(0, 1, (h, w, 4)).astype(np.float32))
        setattr(layer, slot, image)
    for name, value in TRANSFORM.items():
        setattr(layer, name, value)
    return dc, layer


def rendition(context, dc, layer):
    """The same steps in Python, without the refusals (the layer is baked)."""
    from quillmere2.gpu.draw import LayerDraw, composite_gpu
    from quillmere2.gpu.offscreen import acquire_offscreen, release_offscreen
    from quillmere2.gpu.transform import inverse_uv_rows
    from quillmere2.gpu.upload_cache import texture_for_image

    w, h = layer.image.size
    corners = [local_to_canvas(dc, layer, w, h, p) for p in ((0, 0), (w, 0), (w, h), (0, h))]
    x0 = math.floor(min(0, *(c[0] for c in corners)))
    y0 = math.floor(min(0, *(c[1] for c in corners)))
    x1 = math.ceil(max(dc.width, *(c[0] for c in corners)))
    y1 = math.ceil(max(dc.height, *(c[1] for c in corners)))
    nw, nh = x1 - x0, y1 - y0
    offset = (dc.width * 0.5 + layer.offset[0] - x0 - nw * 0.5, dc.height * 0.5 + layer.offset[1] - y0 - nh * 0.5)
    bakes = []
    for slot in ("image", "mask"):
        image = getattr(layer, slot)
        iw, ih = image.size
        record = types.SimpleNamespace(offset=offset, rotation=layer.rotation,
                                       scale=(layer.scale[0] * w / iw, layer.scale[1] * h / ih),
                                       flip_horizontal=layer.flip_horizontal, flip_vertical=layer.flip_vertical)
        if gpu_lockout.gpu_allowed():
            first, second = acquire_offscreen(nw, nh), acquire_offscreen(nw, nh)
            draw = LayerDraw(texture_for_image(image), rows=inverse_uv_rows(record, nw, nh, iw, ih))
            result = composite_gpu(nw, nh, [draw], buffers=(first, second))
            release_offscreen(second if result is first else first, nw, nh)
            bakes.append((slot, image.name, result, True))
        else:
            flush.flush_dirty_layers()
            bakes.append((slot, image.name, transform_to_canvas(utils.image_to_np(image), record, nw, nh), False))
    group = context.scene.quillmere
    auto = group.auto_composite
    group.auto_composite = False
    try:
        made = []
        for slot, name, result, on_gpu in bakes:
            new = utils.new_image(name + " Applied", nw, nh)
            if on_gpu:
                textures.set_override(new.name, result, nw, nh)
                flush.mark_layer_dirty(new, nw, nh)
            else:
                utils.np_to_image(new, result)
            made.append((slot, new))
        for slot, new in made:
            setattr(layer, slot, new)
        layer.offset = ((x0 + x1) * 0.5 - dc.width * 0.5, (y0 + y1) * 0.5 - dc.height * 0.5)
        layer.rotation, layer.scale = 0.0, (1.0, 1.0)
        layer.flip_horizontal = layer.flip_vertical = False
        layer.bbox_valid = False
    finally:
        group.auto_composite = auto


def measure(bake, on_gpu, repeat=3):
    times, baked = [], None
    for _ in range(repeat):
        bpy.testing.reset()
        gpu.testing.reset()
        offscreen.clear()
        history.clear()
        gpu_lockout.set_rendering(not on_gpu)
        dc, layer = new_layer()
        start = time.perf_counter()
        bake(bpy.context, dc, layer)
        times.append(time.perf_counter() - start)
        baked = (utils.image_to_np(layer.image), utils.image_to_np(layer.mask), tuple(layer.offset))
    gpu_lockout.set_rendering(False)
    return min(times), baked


def main():
    for on_gpu in (True, False):
        for bake in (prepare.prepare_layer_for_paint, rendition):     # programs built, caches warm
            measure(bake, on_gpu, repeat=1)
        module, ours = measure(prepare.prepare_layer_for_paint, on_gpu)
        python, theirs = measure(rendition, on_gpu)
        assert ours[2] == theirs[2]
        np.testing.assert_array_equal(ours[0], theirs[0])
        np.testing.assert_array_equal(ours[1], theirs[1])
        print("prepare_layer_for_paint on the %s, %d x %d layer and mask: module %.1f ms, Python %.1f ms, ratio %.2f"
              % ("GPU" if on_gpu else "CPU", SIZE[0], SIZE[1], module * 1e3, python * 1e3, python / module))


if __name__ == "__main__":
    main()
