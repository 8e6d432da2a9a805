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
