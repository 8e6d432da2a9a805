"""The mask inspection over a 1920 x 1080 editor region, against a faithful
NumPy rendition of the same steps, in one run.

Drawn: a 2048 x 2048 mask of a 2048 x 1536 pixel layer, moved, scaled and
turned on a 3000 x 2000 canvas shown at 0.5 with its corner at (200, 90).
Both sides take the canvas UV of every region pixel through the region's
view, discard pixels off the canvas, take the layer's UV through its affine
rows (`gpu.transform.inverse_uv_rows`) and write the Rec. 709 luminance
times alpha of the mask texel there (nearest texel, the stand-in's filter),
clamped, as opaque grey; 0 outside the layer's image.

Timed paths, the best of several rounds taken in turns:
- module: `matte_inspector.draw` into a bound RGBA32F offscreen of the
  region's size, finished by reading one pixel back (the GPU is Mesa's
  software rasteriser here);
- NumPy: the grey image of the region computed with float32 arrays.
The results are compared over the whole region (tolerance 1e-5, pixels
whose sample lies within 1e-2 texel of a texel edge left out). Then the
cost of a redraw of an editor without an inspection: `draw` against a
Python rendition (`draw` asking `resolve`, one table look-up).

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_matte_inspector.py
"""
import types

import numpy as np

from _common import best  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402
import gpu  # noqa: E402

bpy.testing.reset()

from quillmere2.core import utils  # noqa: E402
from quillmere2.gpu import transform  # noqa: E402
from quillmere2.ui import matte_inspector as mi  # noqa: E402

REGION = (1920, 1080)
CANVAS = (3000, 2000)
LAYER = (2048, 1536)
MASK = (2048, 2048)
ZOOM, PAN = 0.5, (200.0, 90.0)
RUNS = 7
LUMA = np.array([0.2126, 0.7152, 0.0722], np.float32)


class Space:
    def as_pointer(self):
        return 1


class View2D:
    def region_to_view(self, x, y):
        return ((x - PAN[0]) / (CANVAS[0] * ZOOM), (y - PAN[1]) / (CANVAS[1] * ZOOM))


def setup():
    rng = np.random.default_rng(7)
    mask = utils.new_image("Bench mask", *MASK)
    utils.np_to_image(mask, rng.uniform(0, 1, (MASK[1], MASK[0], 4)).astype(np.float32))
    pixels = utils.new_image("Bench pixels", *LAYER)
    layer = types.SimpleNamespace(uid="l", layer_type="PIXEL", image=pixels, mask=mask, offset=(120.0, -80.0),
                                  rotation=0.3, scale=(1.1, 0.9), flip_horizontal=False, flip_vertical=False)
    dc = types.SimpleNamespace(uid="d", layers=[layer], width=CANVAS[0], height=CANVAS[1])
    region = types.SimpleNamespace(width=REGION[0], height=REGION[1], view2d=View2D())
    return dc, layer, region, utils.image_to_np(mask)


def numpy_inspection(region, dc, layer, mask_pixels):
    """The grey image and the drawn pixels, bottom row first."""
    rows = transform.inverse_uv_rows(layer, dc.width, dc.height, *layer.image.size)
    lo = region.view2d.region_to_view(0, 0)
    hi = region.view2d.region_to_view(region.width, region.height)
    u = (lo[0] + (np.arange(region.width, dtype=np.float32) + 0.5) / region.width * (hi[0] - lo[0])).astype(np.float32)
    v = (lo[1] + (np.arange(region.height, dtype=np.float32) + 0.5) / region.height * (hi[1] - lo[1])).astype(np.float32)
    U, V = u[None, :], v[:, None]
    drawn = (U >= 0) & (U < 1) & (V >= 0) & (V < 1)
    (a, b, c), (d, e, f) = (np.float32(x) for x in rows[0][:3]), (np.float32(x) for x in rows[1][:3])
    s, t = a * U + b * V + c, d * U + e * V + f
    inside = (s >= 0) & (s < 1) & (t >= 0) & (t < 1)
    mh, mw = mask_pixels.shape[:2]
    texel = mask_pixels[np.clip((t * mh).astype(np.int64), 0, mh - 1), np.clip((s * mw).astype(np.int64), 0, mw - 1)]
    grey = np.where(inside, np.clip(texel[..., :3] @ LUMA * texel[..., 3], 0, 1), 0).astype(np.float32)
    edge = (np.abs(s * mw - np.round(s * mw)) < 1e-2) | (np.abs(t * mh - np.round(t * mh)) < 1e-2)
    return grey, drawn, edge


def main():
    dc, layer, region, mask_pixels = setup()
    context = types.SimpleNamespace(space_data=Space())
    mi.show(context.space_data, dc, layer)
    target = gpu.types.GPUOffScreen(*REGION, format="RGBA32F")
    with target.bind():
        framebuffer = gpu.state.active_framebuffer_get()
        framebuffer.clear(color=(-1.0, -1.0, -1.0, -1.0))

        def module():
            mi.draw(context, region, dc)
            framebuffer.read_color(0, 0, 1, 1, 4, 0, "FLOAT")        # waits for the drawing
        module()
        drawn_gpu = np.asarray(framebuffer.read_color(0, 0, REGION[0], REGION[1], 4, 0, "FLOAT"),
                               np.float32).reshape(REGION[1], REGION[0], 4)
        grey, drawn, edge = numpy_inspection(region, dc, layer, mask_pixels)
        expected = np.where(drawn[..., None], np.stack([grey, grey, grey, np.ones_like(grey)], -1), -1.0)
        sure = ~edge
        gap = float(np.abs(drawn_gpu[sure] - expected[sure]).max())
        assert gap <= 1e-5, "the two renditions differ by %g" % gap
        t_module, t_numpy = [], []
        for _ in range(3):          # in turns, so that both meet the same machine load
            t_module.append(best(module, RUNS)[0])
            t_numpy.append(best(lambda: numpy_inspection(region, dc, layer, mask_pixels), RUNS)[0])
    target.free()
    tm, tn = min(t_module), min(t_numpy)
    print("inspection of a %d x %d region: module %.2f ms, NumPy %.2f ms, ratio NumPy/module %.1f (largest "
          "difference %.1g, %d of %d pixels compared)" % (REGION[0], REGION[1], tm * 1e3, tn * 1e3, tn / tm, gap,
                                                         int(sure.sum()), sure.size))

    mi.clear()
    views = {}
    space = Space()
    editor = types.SimpleNamespace(space_data=space)

    # The same steps as module-level Python functions: draw asks resolve,
    # which looks the editor up.
    def resolve(space, dc):
        entry = views.get(space.as_pointer())
        if entry is None:
            return None
        raise AssertionError("no inspection was shown")

    def python_draw(context, region, dc):
        layer = resolve(context.space_data, dc)
        if layer is None:
            return False
    t_py = min(best(lambda: [python_draw(editor, region, dc) for _ in range(1000)], RUNS)[0] for _ in range(3))
    t_mod = min(best(lambda: [mi.draw(editor, region, dc) for _ in range(1000)], RUNS)[0] for _ in range(3))
    print("an editor without an inspection, per redraw: module %.2f us, Python %.2f us, ratio Python/module %.2f"
          % (t_mod * 1e3, t_py * 1e3, t_py / t_mod))


if __name__ == "__main__":
    main()
