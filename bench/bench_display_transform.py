"""CPU display conversion of a 4096 x 4096 image: the module's path against a
bare OpenColorIO CPU processor pair applied to the same pixels in the same run.

The bare path is what the conversion cannot avoid: the forward processor and
the inverse "Standard" processor applied in place to a packed RGB float32
buffer that is already laid out (its preparation is not timed). The module's
path is `_cpu` (and `convert` inside a CPU-only block when the host stand-in
is importable): result copy, RGB working buffer, both processors, clamp,
snapping and write-back. Reports the best of several runs.

    QM_BUILD_DIR=build/<dir>/out/cp311 /usr/bin/python3 bench/bench_display_transform.py
"""
import os
import tempfile

import numpy as np

from _common import best_of  # first: it puts the build and the host stand-in on sys.path

import PyOpenColorIO as ocio  # noqa: E402

from quillmere2.gpu import display_transform as dt  # noqa: E402

SIZE = 4096
RUNS = 7


def make_config(folder):
    n = 4096
    with open(os.path.join(folder, "curve.spi1d"), "w") as f:
        f.write("Version 1\nFrom 0.0 1.0\nLength %d\nComponents 1\n{\n" % n)
        f.writelines("  %.7f\n" % ((i / (n - 1)) ** 0.6) for i in range(n))
        f.write("}\n")
    text = f"""ocio_profile_version: 2
search_path: "{folder}"
roles:
  scene_linear: linear
  default: linear
displays:
  sRGB:
    - !<View> {{name: Standard, colorspace: srgb_display}}
    - !<View> {{name: Curve, colorspace: curve_display}}
colorspaces:
  - !<ColorSpace>
    name: linear
  - !<ColorSpace>
    name: srgb_display
    from_scene_reference: !<ExponentWithLinearTransform> {{gamma: 2.4, offset: 0.055, direction: inverse}}
  - !<ColorSpace>
    name: curve_display
    from_scene_reference: !<GroupTransform>
      children:
        - !<ExponentWithLinearTransform> {{gamma: 2.4, offset: 0.055, direction: inverse}}
        - !<FileTransform> {{src: curve.spi1d, interpolation: linear}}
"""
    config = ocio.Config.CreateFromStream(text)
    ocio.SetCurrentConfig(config)


def main():
    with tempfile.TemporaryDirectory(prefix="qm_bench_dt_") as folder:
        make_config(folder)
        run()


def run():
    rng = np.random.default_rng(7)
    pixels = rng.uniform(-0.1, 1.6, (SIZE, SIZE, 4)).astype(np.float32)
    rgb = np.ascontiguousarray(pixels[..., :3])
    cpu_only = None
    try:
        from quillmere2.core.gpu_lockout import cpu_only
    except ImportError:
        pass
    print(f"{SIZE} x {SIZE} RGBA float32, best of {RUNS} runs")
    for view in ("Standard", "Curve"):
        _, _, _, forward, inverse = dt._processors(view, "")
        fwd_cpu = forward.getDefaultCPUProcessor()
        inv_cpu = inverse.getDefaultCPUProcessor()

        work = np.empty_like(rgb)

        def bare():
            desc = ocio.PackedImageDesc(work, SIZE, SIZE, 3)
            fwd_cpu.apply(desc)
            inv_cpu.apply(desc)

        candidates = [("bare", bare, lambda: np.copyto(work, rgb)),
                      ("_cpu", lambda: dt._cpu(pixels, forward, inverse), None)]
        if cpu_only is not None:
            def converted():
                with cpu_only():
                    dt.convert(pixels, view)
            candidates.append(("convert", converted, None))
        t, _ = best_of(candidates, RUNS)
        line = (f"view {view:9s} bare OCIO pair {t['bare']:6.3f} s   "
                f"_cpu {t['_cpu']:6.3f} s ({t['_cpu'] / t['bare']:4.2f}x)")
        if "convert" in t:
            line += f"   convert on CPU {t['convert']:6.3f} s ({t['convert'] / t['bare']:4.2f}x)"
        print(line)


if __name__ == "__main__":
    main()
