"""Layer picking over a document of 24 layers (groups, masks, a clipped run,
hidden and locked layers) at 200 canvas points, the module against a
pure-Python rendition of the same steps in one run, on the GPU path (one-texel
passes) and on the CPU path (the pass raising RuntimeError, pixels read from
the image). Checks that both give the same indexes; reports the best of a few
runs and the ratio.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_picking.py
"""
import math
import os

import numpy as np

from _common import best  # first: it puts the build and the host stand-in on sys.path
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")

import bpy  # noqa: E402

bpy.testing.reset()

from quillmere2.core import bounds, layers, picking, utils  # noqa: E402
from quillmere2.gpu import marquee_field, textures, upload_cache  # noqa: E402

W, H = 256, 192
POINTS = 200
RUNS = 3

BODY = """
void main(){
    ivec2 size=textureSize(source,0);
    ivec2 p=clamp(ivec2(column,row),ivec2(0),size-ivec2(1));
    result=vec4(texelFetch(source,p,0)[channel]);
}
"""


# -- the rendition ---------------------------------------------------------------


def _texel(at, frame, size):
    scaled = at if frame == size else at * size / frame
    if not scaled >= 0.0:
        return 0
    return size - 1 if scaled >= size else min(int(scaled), size - 1)


def _sample(image, at, channel):
    x, y, fw, fh = at
    if not (math.isfinite(x) and math.isfinite(y)):
        return 0.0
    colour = textures._solid_colors.get(image.name)
    if colour is not None:
        return float(colour[channel])
    try:
        texture = upload_cache.texture_for_image(image)
        if texture is None:
            return 0.0
        parameters = [("INT", "column", _texel(x, fw, texture.width)), ("INT", "row", _texel(y, fh, texture.height)),
                      ("INT", "channel", channel)]
        return float(marquee_field.render(1, 1, BODY, [("source", texture)], parameters).read()[0, 0])
    except RuntimeError:
        pass
    off = textures._layer_override.get(image.name)
    pixels = (textures.read_override(image.name, off.width, off.height) if off is not None
              else utils.image_to_np(image))
    if pixels is None:
        return 0.0
    h, w = pixels.shape[:2]
    return float(pixels[_texel(y, fh, h), _texel(x, fw, w), channel])


def _mask(layer, at):
    if not layer.use_mask or layer.mask is None:
        return 1.0
    value = _sample(layer.mask, at, 0)
    return 1.0 - value if layer.invert_mask else value


def _coverage(dc, layer, point):
    if not layer.visible or layer.image is None:
        return 0.0
    w, h = layer.image.size
    if w <= 0 or h <= 0:
        return 0.0
    x, y = bounds.canvas_to_local(dc, layer, w, h, point)
    if not (0 <= x < w and 0 <= y < h):
        return 0.0
    at = (x, y, w, h)
    return layer.opacity * _sample(layer.image, at, 3) * _mask(layer, at)


def _pick_nodes(dc, nodes, point, inherited=1.0):
    entries, base = [], None
    for layer, children in nodes:
        entries.append((layer, children, base))
        if children is not None or not layer.clip_to_below:
            base = layer
    for layer, children, base in reversed(entries):
        if layer.locked or not layer.visible:
            continue
        if layer.opacity * inherited <= bounds.ALPHA_EPS:
            continue
        coverage = inherited
        if layer.clip_to_below and base is not None and base.image is not None:
            coverage *= _coverage(dc, base, point)
        if children is not None:
            at = (point[0], point[1], dc.width, dc.height)
            coverage *= layer.opacity * _mask(layer, at)
            if coverage > bounds.ALPHA_EPS:
                picked = _pick_nodes(dc, children, point, coverage)
                if picked is not None:
                    return picked
            continue
        if layer.layer_type != "ADJUST" and coverage * _coverage(dc, layer, point) > bounds.ALPHA_EPS:
            return layer
    return None


def pick_layer(dc, point):
    x, y = point
    if not (0 <= x < dc.width and 0 <= y < dc.height):
        return None
    layer = _pick_nodes(dc, layers.layer_tree(dc.layers), point)
    if layer is None:
        return None
    return next((i for i, item in enumerate(dc.layers) if item.uid == layer.uid), None)


# -- the document ----------------------------------------------------------------


def document():
    rng = np.random.default_rng(7)
    dc = bpy.context.scene.quillmere.documents.add()
    dc.width, dc.height = W, H

    def add(uid, **fields):
        layer = dc.layers.add()
        layer.uid = layer.name = uid
        for name, value in fields.items():
            setattr(layer, name, value)
        if layer.layer_type != "GROUP":
            pixels = np.ones((H // 2, W // 2, 4), np.float32)
            pixels[..., 3] = rng.uniform(0, 1, (H // 2, W // 2)) < 0.08       # sparse dots
            layer.image = utils.new_image(uid, W // 2, H // 2)
            utils.np_to_image(layer.image, pixels)
            layer.offset = tuple(rng.uniform(-W / 3, W / 3, 2))
        return layer

    for i in range(6):
        add("plain %d" % i)
    group = add("group", layer_type="GROUP", use_mask=True, opacity=0.8)
    mask = np.zeros((H, W, 4), np.float32)
    mask[:, : W // 2, 0] = 1.0
    group.mask = utils.new_image("group mask", W, H)
    utils.np_to_image(group.mask, mask)
    for i in range(6):
        add("member %d" % i, parent_uid="group")
    add("base")
    for i in range(4):
        add("clipped %d" % i, clip_to_below=True)
    for i in range(3):
        add("hidden %d" % i, visible=False)
    for i in range(3):
        add("locked %d" % i, locked=True)
    return dc


def main():
    dc = document()
    rng = np.random.default_rng(3)
    points = [(float(x), float(y)) for x, y in zip(rng.uniform(0, W, POINTS), rng.uniform(0, H, POINTS))]
    for label, patched in (("GPU path", False), ("CPU path", True)):
        real = marquee_field.render
        if patched:
            def refuse(*args, **kwargs):
                raise RuntimeError("no GPU")
            marquee_field.render = refuse
        try:
            t_module, got = best(lambda: [picking.pick_layer(dc, p) for p in points], RUNS)
            t_rendition, want = best(lambda: [pick_layer(dc, p) for p in points], RUNS)
        finally:
            marquee_field.render = real
        assert got == want, "the module and the rendition pick differently"
        print("%-8s %d points, %d picked  module %8.1f ms  rendition %8.1f ms  ratio %5.2fx"
              % (label, POINTS, sum(i is not None for i in got), t_module * 1e3, t_rendition * 1e3,
                 t_rendition / t_module))


if __name__ == "__main__":
    main()
