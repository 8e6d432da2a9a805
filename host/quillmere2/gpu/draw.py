"""Draw records: one composition step each, bottom record first.

Texture fields hold GPU textures on the GPU path and pixel arrays on the CPU
path, or None where the feature is absent. Fields of every record (keyword
only): `opacity`, `blend_mode`, `is_data`, `mask_tex`, `invert_mask`,
`clip_tex`, `clip_rows`, `clip_opacity`, `clip_mask_tex`, `clip_invert_mask`.
Defaults: full opacity, "NORMAL", colour (not data), no mask, no clip
(identity clip rows, clip opacity 1).

- `LayerDraw(tex, rows=IDENTITY_ROWS, ...)`: a layer's pixels through its
  affine rows, optionally sampled as a vector layer, with a live stroke
  (`stroke_tex`, premultiplied) painted, erased or painted into the mask.
- `GroupDraw(draws)`: nested records composited on their own canvas, then
  blended as one layer.
- `AdjustDraw(mode, params, hsv, lut_tex, cube_tex)`: an adjustment.
- `EffectDraw(definition)`: a layer effect from its definition text.
- `StyleDraw(draws, definition, effect_opacity, effect_mask_tex,
  effect_invert_mask)`: nested records and the style applied to them.
"""
from dataclasses import dataclass, field

from quillmere2.gpu.transform import IDENTITY_ROWS


@dataclass(eq=False, kw_only=True)
class _Record:
    opacity: float = 1.0
    blend_mode: str = "NORMAL"
    is_data: bool = False
    mask_tex: object = None
    invert_mask: bool = False
    clip_tex: object = None
    clip_rows: tuple = IDENTITY_ROWS
    clip_opacity: float = 1.0
    clip_mask_tex: object = None
    clip_invert_mask: bool = False


@dataclass(eq=False)
class LayerDraw(_Record):
    tex: object
    rows: tuple = IDENTITY_ROWS
    is_vector: bool = False
    stroke_tex: object = None
    stroke_opacity: float = 1.0
    stroke_on_mask: bool = False
    stroke_erase: bool = False


@dataclass(eq=False)
class GroupDraw(_Record):
    draws: list = field(default_factory=list)


@dataclass(eq=False)
class AdjustDraw(_Record):
    mode: str
    params: tuple = (0.0, 0.0, 0.0, 0.0)
    hsv: tuple = (0.0, 1.0, 1.0)
    lut_tex: object = None
    cube_tex: object = None


@dataclass(eq=False)
class EffectDraw(_Record):
    definition: str = ""


@dataclass(eq=False)
class StyleDraw(_Record):
    draws: list = field(default_factory=list)
    definition: str = ""
    effect_opacity: float = 1.0
    effect_mask_tex: object = None
    effect_invert_mask: bool = False


# The GPU runner: executes these records with the composite and adjustment
# programs (record-to-constant mapping in its module docstring).
from ._runner import composite_gpu  # noqa: E402,F401
