"""Small colour configurations in memory for the display tests, and a `with`
block that makes one the colour library's current configuration."""
import contextlib

# Linear scene colour and an sRGB display whose view "Standard" applies the
# sRGB curve.
SRGB_STANDARD = """ocio_profile_version: 2
roles:
  scene_linear: linear
  default: linear
displays:
  sRGB:
    - !<View> {name: Standard, colorspace: srgb_display}
colorspaces:
  - !<ColorSpace>
    name: linear
  - !<ColorSpace>
    name: srgb_display
    from_scene_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055, direction: inverse}
"""


@contextlib.contextmanager
def current_config(text):
    """The configuration written in `text` is the current one inside the
    block; the one before it is current again after it."""
    import PyOpenColorIO as ocio

    previous = ocio.GetCurrentConfig()
    ocio.SetCurrentConfig(ocio.Config.CreateFromStream(text))
    try:
        yield
    finally:
        ocio.SetCurrentConfig(previous)


def _default_cpu_approximation():
    """How far the colour library's default CPU processor is from its exact
    one on the sRGB curve, both ways, over [0, 1]: 0 where it computes powers
    in full float precision (OpenColorIO 2.1), about 2e-5 where it uses its
    fast power approximations (2.5). CPU-path checks allow this much more."""
    import numpy as np
    try:
        import PyOpenColorIO as ocio
    except ImportError:
        return 0.0

    config = ocio.Config.CreateFromStream(SRGB_STANDARD)
    worst = 0.0
    for source, target in (("linear", "srgb_display"), ("srgb_display", "linear")):
        processor = config.getProcessor(source, target)
        values = np.repeat(np.linspace(0, 1, 4097, dtype=np.float32)[None, :, None], 3, axis=2)
        default, exact = values.copy(), values.copy()
        processor.getDefaultCPUProcessor().apply(ocio.PackedImageDesc(default, values.shape[1], 1, 3))
        processor.getOptimizedCPUProcessor(ocio.OPTIMIZATION_NONE).apply(
            ocio.PackedImageDesc(exact, values.shape[1], 1, 3))
        worst = max(worst, float(np.abs(default - exact).max()))
    return worst


CPU_APPROXIMATION = _default_cpu_approximation()
