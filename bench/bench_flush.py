"""Write-back of GPU-held layers against a Python rendition of the same steps,
in one run, checking that both write the same pixels:

- `flush_dirty_layers` over eight queued 1024 x 768 layers (half of their
  images marked "PREMUL", every layer with a valid content box) against a
  Python function that takes the same steps with the same outside calls
  (read each override back at its own size, premultiply with NumPy where the
  image is marked, write, find the layer, store its box, redraw once);
- a committing `mark_layer_dirty` of one 2048 x 2048 layer marked "PREMUL"
  against the same steps in Python.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_flush.py
"""
import os

import numpy as np

from _common import best, tests_path  # first: it puts the build and the host stand-in on sys.path

tests_path("gpu")
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")

import bpy  # noqa: E402
import gpu  # noqa: E402

import shader_harness as gh  # noqa: E402
from quillmere2.compositor import interactive  # noqa: E402
from quillmere2.core import bounds, flush, history, utils  # noqa: E402
from quillmere2.gpu import offscreen, textures  # noqa: E402
from quillmere2.typeset import render  # noqa: E402

RUNS = 5


def layers(count, width, height):
    group = bpy.context.scene.quillmere
    dc = group.documents.add()
    dc.uid = "bench"
    images = []
    rng = np.random.default_rng(1)
    for i in range(count):
        image = utils.new_image("Layer %d" % i, width, height)
        if i % 2:
            image.alpha_mode = "PREMUL"
        live = rng.uniform(0, 1, (height, width, 4)).astype(np.float32)
        off = offscreen.acquire_offscreen(width, height)
        gh.fill(off, live)
        textures.set_override(image.name, off, width, height)
        layer = dc.layers.add()
        layer.uid = layer.name = image.name
        layer.image = image
        images.append((image, layer))
    return images


def queue(images):
    def run():
        history.clear()
        for image, layer in images:
            layer.bbox_valid = True
            flush.mark_layer_dirty(image, *image.size, schedule=False)
    return run


def layer_for_image(name):
    group = getattr(bpy.context.scene, "quillmere", None)
    if group is None:
        return None
    for dc in group.documents:
        for layer in dc.layers:
            if layer.image is not None and layer.image.name == name:
                return layer
    return None


def write(image, arr):
    if image.alpha_mode == "PREMUL":
        arr = arr.copy()
        arr[..., :3] *= arr[..., 3:]
    utils.np_to_image(image, arr, keep_gpu=True)


def flush_rendition():
    interactive.flush()
    render.flush_text_layers()
    table = flush._dirty_layers
    for name, (image, width, height) in list(table.items()):
        try:
            image.name
            off = textures._layer_override.get(name)
            arr = textures.read_override(name, off.width, off.height) if off is not None else None
            if arr is not None:
                write(image, arr)
                layer = layer_for_image(name)
                if layer is not None:
                    if layer.bbox_valid:
                        bounds.store_bbox(layer, arr)
                    else:
                        layer.bbox_valid = False
            table.pop(name, None)
        except (RuntimeError, ReferenceError) as error:
            print("QuillMere: retained GPU pixels after writeback failure:", error)
    utils.tag_image_editors()
    return not table


def commit_rendition(image):
    off = textures._layer_override[image.name]
    flush._dirty_layers[image.name] = (image, off.width, off.height)
    pixels = textures.read_override(image.name, off.width, off.height)
    write(image, pixels)
    history.record_image(image, pixels)
    flush._dirty_layers.pop(image.name, None)


def main():
    bpy.testing.reset()
    gpu.testing.reset()
    images = layers(8, 1024, 768)

    module = best(flush.flush_dirty_layers, RUNS, setup=queue(images))[0]
    written = [utils.image_to_np(image) for image, _ in images]
    rendition = best(flush_rendition, RUNS, setup=queue(images))[0]
    for (image, _), pixels in zip(images, written):
        np.testing.assert_array_equal(utils.image_to_np(image), pixels)
    print("flush_dirty_layers, 8 layers of 1024 x 768: module %.1f ms, Python %.1f ms, ratio %.2f"
          % (module * 1e3, rendition * 1e3, rendition / module))

    big = layers(1, 2048, 2048)[0][0]
    big.alpha_mode = "PREMUL"
    clear = history.clear
    module = best(lambda: flush.mark_layer_dirty(big, 2048, 2048, schedule=False, completed_edit=True), RUNS,
                  setup=clear)[0]
    committed = utils.image_to_np(big)
    rendition = best(lambda: commit_rendition(big), RUNS, setup=clear)[0]
    np.testing.assert_array_equal(utils.image_to_np(big), committed)
    print("committing mark, 2048 x 2048 under PREMUL: module %.1f ms, Python %.1f ms, ratio %.2f"
          % (module * 1e3, rendition * 1e3, rendition / module))


if __name__ == "__main__":
    main()
