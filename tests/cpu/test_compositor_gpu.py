"""The CPU and GPU paths agree: the same draw records, holding pixel arrays for
`evaluate_draws` and textures of the same pixels for the stand-in's
`composite_gpu`, give the same canvas. Layer, mask and clip textures are
sampled bilinearly on both paths. Where the GPU's bilinear weights have 8
bits (llvmpipe on some hosts) a sample may differ by up to 1/512 of the step
between two texels, and cases that read textures between texel centres
allow 1/256; where its weights are exact (probed once), they allow 1e-5, as
do cases that read textures at texel centres only. Canvases are compared as premultiplied colour and alpha: the
colour of a pixel whose alpha is a rounding residue (1e-6) is no pixel the
two paths must share."""
import os
import sys

import numpy as np
import pytest

from quillmere2.cpu.compositor import evaluate_draws
from quillmere2.gpu.draw import AdjustDraw, GroupDraw, LayerDraw, composite_gpu

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gpu"))
import shader_harness as gh  # noqa: E402

W, H = 24, 18
CENTRES = 1e-5


def rgba(seed, h=H, w=W):
    rng = np.random.default_rng(seed)
    px = rng.uniform(0, 1, (h, w, 4)).astype(np.float32)
    px[..., 3] = rng.choice([0.0, 0.4, 1.0, 1.0], (h, w)) * rng.uniform(0.5, 1, (h, w))
    return px


def smooth(seed, h=H, w=W):
    """Pixels that change slowly, so that bilinear weights matter little."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    px = np.empty((h, w, 4), np.float32)
    for ch in range(4):
        px[..., ch] = 0.5 + 0.45 * np.sin(xx * (0.3 + 0.1 * ch) + yy * 0.2 + seed + ch)
    return px


BACK, LAYER, SMALL, MASK, CLIP = rgba(1), smooth(2), smooth(3, 10, 12), smooth(4), smooth(5, 9, 14)
STROKE = smooth(6, 10, 12)
STROKE[..., :3] *= STROKE[..., 3:4]
LUT256 = np.stack([np.linspace(0, 1, 256) ** 0.6, np.linspace(1, 0, 256), np.linspace(0, 1, 256) ** 1.8,
                   np.ones(256)], axis=1).astype(np.float32)
PSD_LUT = np.stack([np.linspace(0, 1, 33) ** 0.8, np.linspace(0.05, 0.95, 33), np.linspace(0, 1, 33) ** 2,
                    np.ones(33)], axis=1).astype(np.float32)[None]
CUBE = np.random.default_rng(7).uniform(0, 1, (6, 6, 6, 4)).astype(np.float32)

# Rows that put no pixel centre exactly on a texture's border, where float
# rounding could decide the inside test either way on each path.
MOVED = ((1.8, 0.0, -0.31, 0.0), (0.0, 1.6, -0.23, 0.0))
SCALED = ((0.5, 0.0, 0.25, 0.0), (0.0, 0.75, 0.1, 0.0))
ROTATED = ((1.3, -0.75, 0.4, 0.0), (0.75, 1.3, -0.45, 0.0))


class Same:
    """A pixel array that each path receives in its own form: the array on
    the CPU, a linearly filtered texture of it (laid out as `texture_shape`)
    on the GPU."""

    def __init__(self, pixels, texture_shape=None):
        self.pixels = pixels
        self.texture_shape = texture_shape or pixels.shape


def for_path(value, gpu):
    if isinstance(value, Same):
        return gh.texture(value.pixels.reshape(value.texture_shape), linear=True) if gpu else value.pixels
    if isinstance(value, list):  # a nested draw list
        return build(value, gpu)
    return value


def build(records, gpu):
    out = []
    for cls, args, fields in records:
        args = [for_path(a, gpu) for a in args]
        out.append(cls(*args, **{k: for_path(v, gpu) for k, v in fields.items()}))
    return out


def premultiplied(px):
    return np.concatenate([px[..., :3] * px[..., 3:4], px[..., 3:4]], axis=-1)


def both(records):
    cpu = evaluate_draws(build(records, False), W, H)
    gpu = gh.read(composite_gpu(W, H, build(records, True)))
    return premultiplied(cpu), premultiplied(gpu)


def layer(pixels, **fields):
    return (LayerDraw, [Same(pixels)], fields)


@pytest.fixture(scope="module")
def bilinear():
    """The tolerance of reads between texel centres on this GPU."""
    return gh.bilinear_tolerance(CENTRES)


BLENDS = ["NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT", "ADD", "SUBTRACT",
          "DIFFERENCE", "DARKEN", "LIGHTEN"]
TRANSFORMS = {"identity": None, "moved": MOVED, "scaled": SCALED, "rotated": ROTATED}


@pytest.mark.parametrize("transform", sorted(TRANSFORMS))
@pytest.mark.parametrize("blend", BLENDS)
def test_layers_agree(blend, transform, bilinear):
    rows = TRANSFORMS[transform]
    fields = dict(blend_mode=blend, opacity=0.85, mask_tex=Same(MASK), invert_mask=blend in ("SCREEN", "ADD"))
    if rows is not None:
        fields["rows"] = rows
    cpu, gpu = both([layer(BACK), layer(SMALL if rows else LAYER, **fields)])
    np.testing.assert_allclose(cpu, gpu, atol=bilinear)


@pytest.mark.parametrize("fields", [
    dict(rows=ROTATED, is_vector=True),
    dict(rows=MOVED, is_data=True, blend_mode="MULTIPLY"),
    dict(rows=ROTATED, stroke_tex=Same(STROKE), stroke_opacity=0.7),
    dict(rows=SCALED, stroke_tex=Same(STROKE), stroke_erase=True),
    dict(rows=MOVED, stroke_tex=Same(STROKE), stroke_on_mask=True, mask_tex=Same(MASK), invert_mask=True),
    dict(rows=ROTATED, clip_tex=Same(CLIP), clip_rows=MOVED, clip_opacity=0.6, clip_mask_tex=Same(MASK),
         clip_invert_mask=True, blend_mode="OVERLAY"),
], ids=["vector", "data", "stroke", "erase", "stroke on mask", "clip"])
def test_layer_features_agree(fields, bilinear):
    cpu, gpu = both([layer(BACK), layer(SMALL, **fields)])
    np.testing.assert_allclose(cpu, gpu, atol=bilinear)


def test_groups_agree(bilinear):
    inner = (GroupDraw, [[layer(SMALL, rows=ROTATED, blend_mode="SCREEN"), layer(LAYER, opacity=0.5)]],
             dict(opacity=0.7, blend_mode="MULTIPLY", mask_tex=Same(MASK)))
    records = [layer(BACK),
               (GroupDraw, [[layer(LAYER), inner]],
                dict(opacity=0.9, blend_mode="OVERLAY", clip_tex=Same(CLIP), clip_rows=SCALED))]
    cpu, gpu = both(records)
    np.testing.assert_allclose(cpu, gpu, atol=bilinear)


ADJUSTMENTS = {
    "curves": dict(mode="CURVES", lut_tex=Same(LUT256, (1, 256, 4))),
    "hsv": dict(mode="HSV", hsv=(0.27, 1.3, 0.85)),
    "vibrance": dict(mode="VIBRANCE", params=(0.9, 0, 0, 0)),
    "vignette": dict(mode="VIGNETTE", params=(0.8, 0.2, 0.6, 0)),
    "exposure": dict(mode="HDR_EXPOSURE", params=(0.8, 0.03, 1.4, 0)),
    "find edges": dict(mode="FIND_EDGES", params=(1.5, 1.0, 0.0, 0)),
    "find edges inverted": dict(mode="FIND_EDGES", params=(0.7, 2.0, 1.0, 0)),
    "gaussian blur": dict(mode="GAUSSIAN_BLUR", params=(2.3, 0, 0, 0)),
    "motion blur": dict(mode="MOTION_BLUR", params=(3.1, 1.0, -0.6, 0)),
    "1D LUT": dict(mode="PSD_LUT", params=(33, 0, H, 0.0), lut_tex=Same(PSD_LUT)),
    "1D LUT dither": dict(mode="PSD_LUT", params=(33, 0, H, 0.6), lut_tex=Same(PSD_LUT)),
    "1D LUT laid out for fewer entries": dict(mode="PSD_LUT", params=(17, 0, H + 3, 1.0), lut_tex=Same(PSD_LUT)),
    "find edges half radius": dict(mode="FIND_EDGES", params=(1.0, 2.5, 0.0, 0)),
    "find edges wide radius": dict(mode="FIND_EDGES", params=(1.0, 40.0, 0.0, 0)),
    "3D LUT": dict(mode="PSD_CUBE", params=(6, 0, H, 0.3), cube_tex=Same(CUBE)),
}
# Modes whose colour reads a texture between its texel centres (tables, masks
# and clip bases read through rows) agree to the bilinear tolerance; the
# others read the canvas at texel centres only.
BETWEEN_TEXELS = {"curves", "1D LUT", "1D LUT dither", "1D LUT laid out for fewer entries", "3D LUT"}


@pytest.mark.parametrize("limit", ["full", "masked and clipped"])
@pytest.mark.parametrize("case", sorted(ADJUSTMENTS))
def test_adjustments_agree(case, limit, bilinear):
    fields = dict(ADJUSTMENTS[case])
    tolerance = bilinear if case in BETWEEN_TEXELS else CENTRES
    if limit != "full":
        fields.update(opacity=0.8, mask_tex=Same(MASK), invert_mask=True, clip_tex=Same(CLIP), clip_rows=ROTATED)
        tolerance = bilinear
    cpu, gpu = both([layer(BACK), (AdjustDraw, [], fields)])
    np.testing.assert_allclose(cpu, gpu, atol=tolerance)
