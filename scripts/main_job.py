"""The main job: load every built module on the stand-in host, run a short
GPU round trip through the offscreen pool, the texture tables and the publish
pass, then build a sample document (pixel, group and adjustment layers,
masks, clipping, a layer style, a brush stroke), composite it on the GPU and
on the CPU, write both composites to PNG files under build/main_job/, and
print the GPU self test's table of GPU-versus-CPU differences with the
sample document's own rows, printing what was done."""
import importlib
import math
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
HOST = os.path.join(ROOT, "host")


def modules():
    with open(os.path.join(ROOT, "src", "modules.cmake")) as f:
        return ["quillmere2.%s.%s" % m for m in re.findall(r"^qm_add_module\((\w+) (\w+)\)", f.read(), re.M)]


def interpreters():
    """Tag and interpreter of each package tree the build made."""
    with open(os.path.join(BUILD, "interpreters.txt")) as f:
        return dict(line.split(" ", 1) for line in f.read().splitlines() if line)


def load_all():
    loaded = []
    for name in modules():
        importlib.import_module(name)
        loaded.append(name)
    return loaded


def gpu_round_trip():
    import numpy as np
    import bpy
    from quillmere2.gpu import offscreen, textures, upload_cache

    w, h = 8, 4
    image = bpy.data.images.new("round trip", w, h, float_buffer=True)
    pixels = np.zeros((h, w, 4), np.float32)
    pixels[..., 0] = np.linspace(0, 1, w)[None, :]
    pixels[..., 1] = np.linspace(0, 1, h)[:, None]
    pixels[..., 3] = 0.5
    image.pixels.foreach_set(pixels.ravel())

    texture = upload_cache.texture_for_image(image)
    off = offscreen.acquire_offscreen(w, h)
    shader, batch = offscreen._publish_program()
    import gpu
    with off.bind():
        gpu.state.blend_set("NONE")
        shader.bind()
        shader.uniform_sampler("source", texture)
        batch.draw(shader)
    premultiplied = offscreen.read_offscreen(off, w, h).copy()
    offscreen.release_offscreen(off, w, h)
    expected = pixels.copy()
    expected[..., :3] *= pixels[..., 3:]
    error = float(np.abs(premultiplied - expected).max())
    textures.invalidate()
    return error


# -- the sample document ----------------------------------------------------------

SAMPLE_SIZE = (160, 120)
SAMPLE_DIR = os.path.join(BUILD, "main_job")


def _gradient(width, height, bottom, top):
    import numpy as np
    t = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None, None]
    row = np.asarray(bottom, np.float32) * (1 - t) + np.asarray(top, np.float32) * t
    return np.broadcast_to(row, (height, width, 4)).copy()


def _disc(size, colour, softness=3.0):
    import numpy as np
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32) + 0.5
    distance = np.hypot(xx - size / 2, yy - size / 2)
    pixels = np.zeros((size, size, 4), np.float32)
    pixels[..., :3] = colour
    pixels[..., 3] = np.clip((size / 2 - distance) / softness, 0.0, 1.0)
    return pixels


def _stripes(width, height):
    import numpy as np
    xx = np.arange(width, dtype=np.float32)[None, :]
    pixels = np.zeros((height, width, 4), np.float32)
    band = (np.floor(xx / 6) % 2).astype(np.float32)
    pixels[..., 0] = 0.9 - 0.5 * band
    pixels[..., 1] = 0.35 + 0.4 * band
    pixels[..., 2] = 0.2
    pixels[..., 3] = 1.0
    return pixels


def _mask(width, height):
    """A mask that fades from left to right (white keeps, black hides)."""
    import numpy as np
    fade = np.linspace(0.15, 1.0, width, dtype=np.float32)[None, :]
    pixels = np.ones((height, width, 4), np.float32)
    pixels[..., :3] = fade[..., None]
    return pixels


def _image(name, pixels):
    from quillmere2.core import utils
    image = utils.new_image(name, pixels.shape[1], pixels.shape[0])
    utils.np_to_image(image, pixels)
    return image


def _layer(dc, name, kind="PIXEL", pixels=None, **props):
    layer = dc.layers.add()
    layer.name = name
    layer.uid = "sample-" + name.lower().replace(" ", "-")
    layer.layer_type = kind
    if pixels is not None:
        layer.image = _image("Sample " + name, pixels)
    for key, value in props.items():
        setattr(layer, key, value)
    return layer


def build_sample_document():
    """The sample document, bottom layer first: a sky; a group (masked) of a
    turned disc with striped paint clipped to it; a hue, saturation and value
    adjustment (masked); a group of a badge and the stroke style that covers
    it; and an empty paint layer for the brush stroke. Returns (document,
    paint layer, style layer)."""
    import bpy
    import numpy as np
    from quillmere2.core import document

    width, height = SAMPLE_SIZE
    dc = document.new_document(bpy.context, "Sample", width, height)
    _layer(dc, "Sky", pixels=_gradient(width, height, (0.05, 0.12, 0.35, 1.0), (0.55, 0.75, 0.95, 1.0)))
    group = _layer(dc, "Group", "GROUP", opacity=0.9, use_mask=True)
    group.mask = _image("Sample Group mask", _mask(width, height))
    _layer(dc, "Disc", pixels=_disc(64, (0.95, 0.8, 0.25)), parent_uid=group.uid, offset=(-22.3, 8.6),
           rotation=0.35, scale=(1.2, 0.9))
    _layer(dc, "Stripes", pixels=_stripes(70, 60), parent_uid=group.uid, clip_to_below=True,
           blend_mode="MULTIPLY", opacity=0.8, offset=(-18.2, 5.4))
    warm = _layer(dc, "Warm", "ADJUST", adjust_type="HSV", adjust_hsv=(0.04, 1.25, 1.05), opacity=0.85,
                  use_mask=True)
    warm.mask = _image("Sample Warm mask", _mask(width, height)[:, ::-1].copy())
    badge = _layer(dc, "Badge group", "GROUP")
    _layer(dc, "Badge", pixels=_disc(36, (0.2, 0.75, 0.45), softness=1.0), parent_uid=badge.uid,
           offset=(42.6, -18.3))
    style = _layer(dc, "Badge style", "ADJUST", adjust_type="STROKE", effect_size=2.0,
                   effect_color=(0.9, 0.1, 0.3, 1.0), effect_opacity=1.0, parent_uid=badge.uid)
    paint = _layer(dc, "Paint", pixels=np.zeros((height, width, 4), np.float32))
    return dc, paint, style


def _stroke_dabs():
    """A wavy brush stroke across the canvas: (x, y, radius, flow, density)."""
    width, height = SAMPLE_SIZE
    return [(12.0 + 1.5 * i, height * 0.5 + 22.0 * math.sin(i / 11.0), 6.0, 0.6, 1.0) for i in range(91)]


class _LiveStroke:
    """What the draw-list builder reads of a stroke being painted."""

    def __init__(self, layer, buffer):
        self.layer = layer
        self.buffer = buffer
        self.opacity = 1.0
        self.erase = False
        self.on_mask = False


def composite_both(dc, paint):
    """The document composited on the GPU (the draw list run by the GPU
    runner) and on the CPU (the CPU compositor), each with the same brush
    stroke stamped into its own stroke buffer; straight alpha, rows bottom-up."""
    import numpy as np
    from quillmere2.compositor.build import _build_draw_list
    from quillmere2.cpu.compositor import render_document
    from quillmere2.gpu.draw import composite_gpu
    from quillmere2.gpu.offscreen import read_offscreen, release_offscreen
    from quillmere2.gpu.stroke import StrokeBuffer
    from quillmere2.paint.brush_fallback import CPUStrokeBuffer

    width, height = SAMPLE_SIZE
    colour, hardness = (0.15, 0.3, 0.95, 0.85), 0.3
    gpu_buffer = StrokeBuffer(width, height)
    cpu_buffer = CPUStrokeBuffer(width, height)
    try:
        gpu_buffer.dabs(_stroke_dabs(), colour, hardness)
        cpu_buffer.dabs(_stroke_dabs(), colour, hardness)
        off = composite_gpu(width, height, _build_draw_list(dc, width, height, _LiveStroke(paint, gpu_buffer)))
        try:
            on_gpu = np.array(read_offscreen(off, width, height), np.float32)
        finally:
            release_offscreen(off, width, height)
        on_cpu = np.asarray(render_document(dc, _LiveStroke(paint, cpu_buffer)), np.float32)
    finally:
        gpu_buffer.free()
        cpu_buffer.free()
    return on_gpu, on_cpu


def premultiplied_difference(a, b):
    """Largest difference of two composites as premultiplied colour and
    alpha (the colour of a pixel without alpha is no colour)."""
    import numpy as np

    def premultiply(pixels):
        return np.concatenate([pixels[..., :3] * pixels[..., 3:], pixels[..., 3:]], axis=-1)

    return float(np.abs(premultiply(a) - premultiply(b)).max())


def write_png(path, pixels):
    """Straight-alpha linear pixels (rows bottom-up) as an 8-bit sRGB PNG."""
    import numpy as np
    import OpenImageIO as oiio
    from quillmere2.cpu.color import to_srgb

    out = np.empty_like(pixels)
    out[..., :3] = to_srgb(np.clip(pixels[..., :3], 0.0, None))
    out[..., 3] = pixels[..., 3]
    encoded = (np.clip(out[::-1], 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)
    spec = oiio.ImageSpec(encoded.shape[1], encoded.shape[0], 4, oiio.UINT8)
    writer = oiio.ImageOutput.create(path)
    if writer is None or not writer.open(path, spec):
        raise RuntimeError("could not write %s: %s" % (path, oiio.geterror()))
    writer.write_image(encoded)
    writer.close()


# The self test's entries that are no GPU-versus-CPU difference but a probe
# of the GPU result.
_PROBES = ("dab_at_half_radius", "flank_at_half_radius", "stroke_alpha_max", "stroke_core_flat",
           "stroke_at_50pct_rgb", "expected_50pct_rgb")


def print_table(table, rows):
    """The self test's table, then the sample document's rows."""
    print("GPU versus CPU: largest absolute difference (self test on 64 x 64 images, gpu_probe.self_test)")
    for key, value in table.items():
        if key in _PROBES:
            print("  %-24s %-26s probe of the GPU result" % (key, value))
        else:
            print(("  %-24s %-26.5f" % (key, value)).rstrip())
    print("GPU versus CPU: sample document %d x %d (premultiplied RGBA)" % SAMPLE_SIZE)
    for label, value, note in rows:
        print("  %-24s %-26.5f %s" % (label, value, note))


def sample_document():
    import bpy
    from quillmere2.gpu import gpu_probe

    bpy.testing.reset()
    dc, paint, style = build_sample_document()
    on_gpu, on_cpu = composite_both(dc, paint)
    os.makedirs(SAMPLE_DIR, exist_ok=True)
    paths = (os.path.join(SAMPLE_DIR, "sample_gpu.png"), os.path.join(SAMPLE_DIR, "sample_cpu.png"))
    write_png(paths[0], on_gpu)
    write_png(paths[1], on_cpu)
    print("cp311: sample document composited on the GPU: %s" % paths[0])
    print("cp311: sample document composited on the CPU: %s" % paths[1])

    style.visible = False
    plain_gpu, plain_cpu = composite_both(dc, paint)
    rows = [
        ("without the layer style", premultiplied_difference(plain_gpu, plain_cpu),
         "same draw records on both paths"),
        ("with the layer style", premultiplied_difference(on_gpu, on_cpu),
         "differs by design: the CPU draws the style through the outside renderer (psd), the GPU through"
         " the style passes"),
    ]
    print_table(gpu_probe.self_test(), rows)
    if not rows[0][1] <= 1e-2:
        sys.exit("the GPU and CPU composites of the sample document differ beyond their sampling")


def main():
    tags = interpreters()
    for tag in tags:
        count = len([f for _, _, fs in os.walk(os.path.join(BUILD, tag)) for f in fs if f.endswith(".so")])
        print("built %d modules for %s" % (count, tag))

    sys.path[:0] = [os.path.join(BUILD, "cp311"), HOST]
    os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")
    loaded = load_all()
    print("cp311: loaded %d modules on the stand-in host: %s" % (len(loaded), ", ".join(loaded)))
    error = gpu_round_trip()
    print("cp311: GPU round trip (upload, premultiply pass, readback): max error %.2g" % error)
    if error > 1e-6:
        sys.exit("GPU round trip failed")
    sample_document()

    for tag, python in tags.items():
        if tag == "cp311":
            continue
        # There is no NumPy for this interpreter here, and the stand-in host
        # needs it: a module counts as loaded when the interpreter loads its
        # binary and runs its initialisation up to the first host import.
        probe = ("import sys, importlib\n"
                 "sys.path[:0] = [%r, %r]\n"
                 "ok = 0\n"
                 "for n in %r:\n"
                 "    try:\n"
                 "        importlib.import_module(n); ok += 1\n"
                 "    except ModuleNotFoundError as e:\n"
                 "        ok += e.name in ('numpy', 'moderngl')\n"
                 "print(ok)\n") % (os.path.join(BUILD, tag), HOST, modules())
        out = subprocess.run([python, "-c", probe], capture_output=True, text=True)
        count = out.stdout.strip() or "0"
        print("%s: %s of %d modules load and initialise up to the stand-in host on %s"
              % (tag, count, len(modules()), python))


if __name__ == "__main__":
    main()
