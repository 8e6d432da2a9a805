"""The main job: load every built module on the stand-in host and run a short
GPU round trip through the offscreen pool, the texture tables and the publish
pass, printing what was done."""
import importlib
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
