"""Colour records of shapes and layer styles.

`color(rgba)` turns a linear RGBA colour (four numbers, as a colour property
gives them) into a colour record: `c` holds red, green and blue in display
encoding (the sRGB transfer of `cpu.color.to_srgb`), `alpha` the fourth
number unencoded. `cpu.color.to_linear` of `c` gives the colour back.
"""
from quillmere2.cpu.color import to_srgb


def color(rgba):
    r, g, b, a = (float(v) for v in rgba)
    return {"c": to_srgb([r, g, b]), "alpha": a}
