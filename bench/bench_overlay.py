"""The overlay canvas path over a 1920 x 1080 Image Editor region, against a
faithful NumPy rendition of the same steps, in one run.

Drawn: a 2048 x 1024 composite (straight alpha) shown at 0.75 with its
corner at (-100, 60). Both sides map the region's corners to view points,
place the image's rectangle in region pixels, and for every region pixel
under it take the composite's texel under the pixel's centre (no filter),
the theme's checker square of the framebuffer position (sRGB colours
linearised), and write the checker mixed toward the texel by its alpha, as
opaque colour; pixels outside keep what was there.

Timed paths, the best of several rounds taken in turns:
- module: `draw_composite_overlay` as the draw callback of a redraw of the
  region (the stand-in's drawing harness binds an RGBA32F framebuffer and
  sets the host's pixel-space matrices; the harness's own share, a redraw
  with an empty callback, is taken off; both read the region back, which
  waits for the drawing on Mesa's software rasteriser);
- NumPy: the region's pixels computed with float32 arrays.
The results are compared over the whole region (tolerance 1e-5). Then the
cost of a redraw of an editor that shows another image, for each of the
three callbacks: the module against a Python rendition of the same guards.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_overlay.py
"""
import numpy as np

from _common import best, tests_path  # first: it puts the build and the host stand-in on sys.path

tests_path()

import bpy  # noqa: E402
import gpu  # noqa: E402

bpy.testing.reset()

from blender.cases._common import fill  # noqa: E402
from quillmere2.compositor import overlay, run  # noqa: E402
from quillmere2.core import utils  # noqa: E402
from quillmere2.gpu import offscreen  # noqa: E402

REGION = (1920, 1080)
CANVAS = (2048, 1024)
ZOOM, PAN = 0.75, (-100, 60)
RUNS = 7


def setup():
    group = bpy.context.scene.quillmere
    dc = group.documents.add()
    dc.uid = "bench"
    dc.width, dc.height = CANVAS
    dc.composite = utils.new_image("Bench composite", *CANVAS)
    area = bpy.testing.image_editor()
    area.spaces.active.image = dc.composite
    region = next(r for r in area.regions if r.type == "WINDOW")
    bpy.testing.set_region(region, width=REGION[0], height=REGION[1])
    bpy.testing.set_view(region, zoom=(CANVAS[0] * ZOOM, CANVAS[1] * ZOOM), pan=PAN)
    rng = np.random.default_rng(9)
    pixels = rng.uniform(0, 1, (CANVAS[1], CANVAS[0], 4)).astype(np.float32)
    pixels[..., 3] = rng.choice((0.0, 0.4, 1.0), (CANVAS[1], CANVAS[0]))
    off = offscreen.acquire_offscreen(*CANVAS)
    fill(off, pixels)
    run._state(bpy.context.scene, dc)[1]["off"] = off
    return dc, area, region, pixels


def to_linear(c):
    c = np.asarray(c, np.float32)
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4).astype(np.float32)


def numpy_overlay(region, pixels, theme, clear):
    """The region's pixels, bottom row first."""
    u0, v0 = region.view2d.region_to_view(0, 0)
    u1, v1 = region.view2d.region_to_view(region.width, region.height)
    sx, sy = region.width / (u1 - u0), region.height / (v1 - v0)
    x0, y0, x1, y1 = -u0 * sx, -v0 * sy, (1 - u0) * sx, (1 - v0) * sy
    # Pixel centres in region pixels (the host's pixel space lies 0.01 off).
    x = np.arange(region.width, dtype=np.float32) + np.float32(0.49)
    y = np.arange(region.height, dtype=np.float32) + np.float32(0.49)
    h, w = pixels.shape[:2]
    cols = np.clip(np.floor((x - x0) / (x1 - x0) * w), 0, w - 1).astype(np.int64)
    rows = np.clip(np.floor((y - y0) / (y1 - y0) * h), 0, h - 1).astype(np.int64)
    c = pixels[rows[:, None], cols[None, :]]
    primary, secondary, size = theme
    square = (np.floor((x + np.float32(0.01))[None, :] / size) + np.floor((y + np.float32(0.01))[:, None] / size)) % 2
    checker = np.where(square[..., None] == 0, to_linear(primary), to_linear(secondary))
    a = np.clip(c[..., 3:4], 0, 1)
    out = np.empty((region.height, region.width, 4), np.float32)
    out[..., :3] = checker * (1 - a) + c[..., :3] * a
    out[..., 3] = 1.0
    covered = ((x >= x0) & (x < x1))[None, :] & ((y >= y0) & (y < y1))[:, None]
    out[~covered] = clear
    return out


def main():
    dc, area, region, pixels = setup()
    ui = bpy.context.preferences.themes[0].user_interface
    theme = (tuple(ui.transparent_checker_primary), tuple(ui.transparent_checker_secondary),
             np.float32(max(1.0, float(ui.transparent_checker_size))))
    clear = (0.0, 0.0, 0.0, 0.0)

    def redraw(callback):
        return bpy.testing.draw_region(region, callback, clear=clear, format="RGBA32F")
    drawn = redraw(overlay.draw_composite_overlay)
    expected = numpy_overlay(region, pixels, theme, clear)
    gap = float(np.abs(drawn - expected).max())
    assert gap <= 1e-5, "the two renditions differ by %g" % gap
    assert not overlay._failed
    t_module, t_empty, t_numpy = [], [], []
    for _ in range(3):              # in turns, so that all meet the same machine load
        t_module.append(best(lambda: redraw(overlay.draw_composite_overlay), RUNS)[0])
        t_empty.append(best(lambda: redraw(lambda: None), RUNS)[0])
        t_numpy.append(best(lambda: numpy_overlay(region, pixels, theme, clear), RUNS)[0])
    tm, tn = min(t_module) - min(t_empty), min(t_numpy)
    print("composite over a %d x %d region: module %.2f ms (redraw %.2f ms less the harness's %.2f ms), "
          "NumPy %.2f ms, ratio NumPy/module %.1f (largest difference %.1g)"
          % (REGION[0], REGION[1], tm * 1e3, min(t_module) * 1e3, min(t_empty) * 1e3, tn * 1e3, tn / tm, gap))

    # An editor that shows another image: every callback stops at its guards.
    area.spaces.active.image = utils.new_image("Another", 4, 4)
    from quillmere2.core.document import qm_doc
    from quillmere2.core.gpu_lockout import gpu_allowed

    def python_guards():
        # The same steps as the callbacks' Python rendition, up to the image test.
        if not gpu_allowed():
            return
        context = bpy.context
        if context.area is None or context.area.type != "IMAGE_EDITOR":
            return
        region = context.region
        if region is None or region.type != "WINDOW" or overlay._failed:
            return
        dc = qm_doc(context)
        if dc is None or dc.render_compare:
            return
        image = getattr(context.space_data, "image", None)
        if image is None or image != dc.composite:
            return
        raise AssertionError("the editor shows the document")

    with bpy.context.temp_override(window=bpy.context.window, area=area, region=region):
        t_py = min(best(lambda: [python_guards() for _ in range(1000)], RUNS)[0] for _ in range(3))
        for callback in (overlay.publish_native_canvas, overlay.draw_composite_overlay, overlay.draw_mask_inspection):
            t_mod = min(best(lambda: [callback() for _ in range(1000)], RUNS)[0] for _ in range(3))
            print("%s in an editor showing another image: module %.2f us, Python %.2f us, ratio Python/module %.2f"
                  % (callback.__name__, t_mod * 1e3, t_py * 1e3, t_py / t_mod))


if __name__ == "__main__":
    main()
