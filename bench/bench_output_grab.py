"""Own-buffer capture of a 7680 x 4320 Viewer image (a transient image whose
buffer is loaded): `capture_pixels` against a faithful NumPy rendition of the
same steps in the same run, and against one plain copy of the same bytes.

Both captures do what the own-buffer path does: read the declared size,
check it against the side limit and the memory budget, compare the buffer
length, take the pixels with `image_to_np` of the document utilities, copy
them and turn premultiplied colour into straight colour (colour / alpha
above 1e-8, 0 at or below), then check the captured size again. The NumPy
rendition straightens the new array `image_to_np` gives in place, with one
division of the colour channels by an alpha plane that holds inf where alpha
is at or below the threshold (colour / inf is that 0).
Reports the best of several runs and checks that both give the same pixels.
Also times, in the same run, OpenImageIO's `unpremult` (a new straightened
buffer) and `unpremult` + `flip` on all threads over the same premultiplied
pixels already in an ImageBuf, the module's work apart from `image_to_np`
(the whole call less the time `image_to_np` takes alone), and then
`capture_pixels` at 1, 2, 4, 8 and all threads (child processes).

    QM_BUILD_DIR=build/<dir>/out/cp311 /usr/bin/python3 bench/bench_output_grab.py
"""
import os
import sys

import numpy as np

from _common import best_of, print_thread_times, thread_case, thread_times  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402
from quillmere2.core import output_grab as og  # noqa: E402
from quillmere2.core.utils import image_to_np  # noqa: E402
from quillmere2.psd.worker import memory_budget  # noqa: E402

WIDTH, HEIGHT = 7680, 4320
RUNS = 5
SIDE_LIMIT = 16384


def numpy_capture(image):
    width, height = image.size
    if width > SIDE_LIMIT or height > SIDE_LIMIT or width * height * 64 > memory_budget():
        raise RuntimeError("Result is too large for the current capture memory budget")
    if not (width > 0 and height > 0 and len(image.pixels) == width * height * 4):
        raise RuntimeError("not an own-buffer capture")
    pixels = image_to_np(image)        # a new array: straightened in place
    if image.type in og._TRANSIENT or image.alpha_mode == "PREMUL":
        alpha = pixels[..., 3:]
        # One division by an alpha plane that holds inf at or below the
        # floor: colour / inf is the 0 the rule asks for there.
        np.divide(pixels[..., :3], np.where(alpha > np.float32(1e-8), alpha, np.float32(np.inf)),
                  out=pixels[..., :3])
    rows, columns = pixels.shape[:2]
    if min(rows, columns) < 4:
        raise RuntimeError("empty")
    if max(rows, columns) > SIDE_LIMIT or rows * columns * 64 > memory_budget():
        raise RuntimeError("Result is too large for the current capture memory budget")
    return pixels


def premultiplied():
    rng = np.random.default_rng(7)
    pixels = rng.uniform(0.0, 2.0, (HEIGHT, WIDTH, 4)).astype(np.float32)
    pixels[..., 3] = rng.uniform(0.0, 1.0, (HEIGHT, WIDTH))
    pixels[::97, :, 3] = 0.0
    pixels[..., :3] *= pixels[..., 3:]
    return pixels


def oiio_buffer(pixels):
    import OpenImageIO as oiio
    oiio.attribute("threads", 0)
    buf = oiio.ImageBuf(oiio.ImageSpec(WIDTH, HEIGHT, 4, oiio.FLOAT))
    buf.set_pixels(oiio.ROI(), pixels)
    return oiio, buf


def main():
    bpy.testing.reset()
    pixels = premultiplied()
    image = bpy.testing.viewer_image(pixels)
    if thread_case() == "capture":
        del pixels
        print(best_of([("capture", lambda: og.capture_pixels(image))], RUNS)[0]["capture"])
        return
    oiio, source = oiio_buffer(pixels)
    del pixels
    buffer = image._s_pixel_array()

    ours = og.capture_pixels(image)
    reference = numpy_capture(image)
    error = float(np.max(np.abs(ours - reference)))
    scale = float(np.max(np.abs(reference)))
    assert np.allclose(ours, reference, rtol=1e-6, atol=0), error
    del ours, reference

    t, _ = best_of([("capture_pixels", lambda: og.capture_pixels(image)),
                    ("numpy", lambda: numpy_capture(image)),
                    ("image_to_np", lambda: image_to_np(image)),
                    ("oiio", lambda: oiio.ImageBufAlgo.unpremult(source)),
                    ("oiio+flip", lambda: oiio.ImageBufAlgo.flip(oiio.ImageBufAlgo.unpremult(source))),
                    ("copy", lambda: buffer.copy())], RUNS)
    megabytes = WIDTH * HEIGHT * 16 / 1e6
    print(f"{WIDTH} x {HEIGHT} RGBA float32 ({megabytes:.0f} MB), best of {RUNS} runs;"
          f" max difference {error:.3g} (values up to {scale:.3g})")
    print(f"capture_pixels {t['capture_pixels']:6.3f} s   NumPy rendition {t['numpy']:6.3f} s"
          f"   ratio {t['numpy'] / t['capture_pixels']:4.2f}x")
    print(f"one copy of the bytes {t['copy']:6.3f} s   capture_pixels / copy {t['capture_pixels'] / t['copy']:4.2f}")
    own = t["capture_pixels"] - t["image_to_np"]
    print(f"OpenImageIO unpremult {t['oiio']:6.3f} s, unpremult + flip {t['oiio+flip']:6.3f} s (all threads)"
          f"   capture_pixels / unpremult {t['capture_pixels'] / t['oiio']:4.2f}"
          f"   / unpremult + flip {t['capture_pixels'] / t['oiio+flip']:4.2f}")
    print(f"image_to_np alone {t['image_to_np']:6.3f} s   capture's own work {own:6.3f} s"
          f"   own work / unpremult {own / t['oiio']:4.2f}")
    del source, buffer, image, t
    bpy.testing.reset()                  # the children need the memory
    print_thread_times("capture_pixels by threads", thread_times(os.path.abspath(sys.argv[0]), "capture"))


if __name__ == "__main__":
    main()
