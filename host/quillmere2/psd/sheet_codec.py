"""Blend-name table of the layered-file format.

`REVERSE` maps each of the host's eleven layer blend names to the blend name
that the native style renderer and layered files use.
"""

REVERSE = {
    "NORMAL": "Normal",
    "MULTIPLY": "Multiply",
    "SCREEN": "Screen",
    "OVERLAY": "Overlay",
    "SOFT_LIGHT": "SoftLight",
    "HARD_LIGHT": "HardLight",
    "ADD": "LinearDodge",
    "SUBTRACT": "Subtract",
    "DIFFERENCE": "Difference",
    "DARKEN": "Darken",
    "LIGHTEN": "Lighten",
}
