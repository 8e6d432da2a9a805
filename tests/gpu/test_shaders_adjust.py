"""The adjustment program against its NumPy reference (float64). LUT and cube
textures are linearly filtered, as the reference assumes. Tolerance 1e-4
(sRGB transfers and HSV on the GPU); the dither and LUT paths use 2e-4."""
import os
import sys

import numpy as np
import pytest

from quillmere2.gpu import shaders

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import shader_harness as gh  # noqa: E402
import shader_refs as ref  # noqa: E402

W, H = 8, 6
TOL = 1e-4
IDENTITY = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0))
NAN = float("nan")


def backdrop(seed=1):
    """Colours inside and outside [0, 1], alphas from none (and nearly none)
    to full."""
    rng = np.random.default_rng(seed)
    px = rng.uniform(-0.2, 1.3, (H, W, 4))
    px[..., 3] = rng.choice([0.0, 5e-7, 0.35, 0.8, 1.0], (H, W))
    return px.astype(np.float32)


def rgba(seed, h=H, w=W):
    rng = np.random.default_rng(seed)
    px = rng.uniform(0, 1, (h, w, 4))
    px[..., 3] = rng.choice([0.0, 0.4, 1.0], (h, w))
    return px.astype(np.float32)


BACKDROP = backdrop()
rng = np.random.default_rng(99)
CURVE = np.stack([np.linspace(0, 1, 256) ** g for g in (0.5, 1.8, 1.0)] + [np.ones(256)], -1)
LUT16 = np.concatenate([np.sort(rng.uniform(0, 1, (16, 3)), axis=0), np.ones((16, 1))], -1)
CUBE4 = np.concatenate([rng.uniform(0, 1, (4, 4, 4, 3)), np.ones((4, 4, 4, 1))], -1)
EFFECT = rgba(5)


@pytest.fixture
def white():
    return gh.texture(np.ones((1, 1, 4)))


def adjust_pass(white, dst, mode, params=(0, 0, 0, 0), hsv=(0, 1, 1, 0), opacity=1.0, lut=None,
                cube=None, effect=None, mask=None, invert_mask=False, clip=None,
                clip_rows=IDENTITY, clip_opacity=1.0, clip_mask=None, clip_invert_mask=False):
    shader, batch = shaders.get_adjust_shader()
    tex = gh.texture
    return gh.run(
        shader, batch, dst.shape[1], dst.shape[0],
        samplers={"backdrop": tex(dst),
                  "lut_tex": white if lut is None else tex(lut[None], linear=True),
                  "mask_tex": white if mask is None else tex(mask),
                  "clip_tex": white if clip is None else tex(clip),
                  "clip_mask_tex": white if clip_mask is None else tex(clip_mask),
                  "effect_tex": white if effect is None else tex(effect),
                  "psd_cube": tex(np.ones((1, 1, 1, 4)) if cube is None else cube, linear=True)},
        floats={"adjust_params": tuple(map(float, params)), "hsv_shift": tuple(map(float, hsv)),
                "clip0": clip_rows[0], "clip1": clip_rows[1], "opacity": opacity,
                "clip_opacity": clip_opacity},
        ints={"adjust_mode": mode, "use_mask": int(mask is not None),
              "invert_mask": int(invert_mask), "use_clip": int(clip is not None),
              "clip_use_mask": int(clip_mask is not None),
              "clip_invert_mask": int(clip_invert_mask)})


def check(got, want, tol=TOL):
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, want, atol=tol, rtol=0)


MODES = {
    "curves": (0, dict(lut=CURVE)),
    "hsv": (1, dict(hsv=(0.25, 1.3, 0.8, 0))),
    "hsv negative hue": (1, dict(hsv=(-0.4, 0.5, 1.2, 0))),
    "hsv identity": (1, dict(hsv=(0.0, 1.0, 1.0, 0))),
    "hsv full turn": (1, dict(hsv=(1.0, 1.0, 1.0, 0))),
    "vibrance": (2, dict(params=(0.8, 0, 0, 0))),
    "vibrance negative": (2, dict(params=(-0.5, 0, 0, 0))),
    "effect texture": (3, dict(effect=EFFECT, opacity=0.6)),
    "blur along rows": (4, dict(params=(2.2, 1.0, 0.0, 0))),
    "blur diagonal": (4, dict(params=(1.5, 0.7, 0.7, 0), opacity=0.7)),
    "blur zero radius": (4, dict(params=(0.0, 1.0, 0.0, 0))),
    "vignette": (5, dict(params=(0.8, 0.3, 0.5, 0))),
    "vignette feather floor": (5, dict(params=(-0.5, 0.4, 0.0, 0))),
    "1D LUT": (6, dict(params=(16, 0, H, 0), lut=LUT16)),
    "1D LUT dithered": (6, dict(params=(16, 0, H, 1.0), lut=LUT16, opacity=0.7)),
    "1D LUT dithered taller image": (6, dict(params=(16, 0, 11, 0.5), lut=LUT16)),
    "3D LUT": (7, dict(params=(4, 0, H, 0), cube=CUBE4)),
    "3D LUT dithered": (7, dict(params=(4, 0, H, 0.8), cube=CUBE4)),
    "exposure": (8, dict(params=(1.5, 0.1, 2.2, 0))),
    "exposure identity": (8, dict(params=(0, 0, 1, 0))),
    "exposure gamma floor": (8, dict(params=(-1.0, -0.2, 0.0, 0))),
    "find edges": (9, dict(params=(1.0, 1.0, 0.0, 0))),
    "find edges wide inverted": (9, dict(params=(2.0, 2.0, 1.0, 0))),
    "unknown mode clamps": (42, dict(opacity=0.5)),
}


@pytest.mark.parametrize("case", list(MODES), ids=list(MODES))
def test_modes(white, case):
    mode, kw = MODES[case]
    tol = 2e-4 if mode in (6, 7) else TOL
    check(adjust_pass(white, BACKDROP, mode, **kw), ref.adjust(BACKDROP, mode, **kw), tol)


LIMITS = {
    "mask": dict(mask=rgba(6)),
    "inverted mask": dict(mask=rgba(6), invert_mask=True),
    "clip": dict(clip=rgba(7), clip_opacity=0.7),
    "clip through rows": dict(clip=rgba(7, 4, 4),
                              clip_rows=((2.0, 0.0, -0.5, 0.0), (0.0, 1.5, -0.25, 0.0))),
    "clip with mask": dict(clip=rgba(7), clip_mask=rgba(8)),
    "clip with inverted mask": dict(clip=rgba(7), clip_mask=rgba(8), clip_invert_mask=True),
    "all": dict(mask=rgba(6), clip=rgba(7), clip_mask=rgba(8), opacity=0.8),
}


@pytest.mark.parametrize("mode,extra", [(8, dict(params=(1.0, 0.05, 1.5, 0))),
                                        (3, dict(effect=EFFECT)),
                                        (6, dict(params=(16, 0, H, 0), lut=LUT16))],
                         ids=["exposure", "effect", "1D LUT"])
@pytest.mark.parametrize("case", list(LIMITS), ids=list(LIMITS))
def test_opacity_mask_and_clip(white, case, mode, extra):
    kw = dict(LIMITS[case], **extra)
    check(adjust_pass(white, BACKDROP, mode, **kw), ref.adjust(BACKDROP, mode, **kw), 2e-4)


@pytest.mark.parametrize("case", ["curves", "hsv", "exposure", "find edges"])
def test_inverted_white_mask_leaves_pixels(white, case):
    mode, kw = MODES[case]
    mask = np.ones((H, W, 4), np.float32)
    got = adjust_pass(white, BACKDROP, mode, mask=mask, invert_mask=True, **kw)
    check(got, BACKDROP, tol=1e-6)


@pytest.mark.parametrize("size", [0.0, -4.0, NAN, float("inf")])
@pytest.mark.parametrize("mode", [6, 7], ids=["1D LUT", "3D LUT"])
def test_lut_without_entries_leaves_pixels(white, mode, size):
    got = adjust_pass(white, BACKDROP, mode, params=(size, 0, H, 1.0), lut=LUT16, cube=CUBE4)
    np.testing.assert_array_equal(got, BACKDROP)


@pytest.mark.parametrize("mode", [0, 1, 2, 5, 8, 9])
def test_tonal_modes_keep_transparent_pixels(white, mode):
    got = adjust_pass(white, BACKDROP, mode, params=(0.7, 0.5, 0.3, 0), lut=CURVE,
                      hsv=(0.3, 0.5, 0.5, 0))
    clear = BACKDROP[..., 3] < 1e-6
    np.testing.assert_array_equal(got[clear], BACKDROP[clear])
    np.testing.assert_array_equal(got[..., 3], BACKDROP[..., 3])


def test_find_edges_flat_area(white):
    flat = np.full((H, W, 4), (0.3, 0.6, 0.1, 1.0), np.float32)
    flat[:, :3, 3] = 0.0  # transparent reads as white, an edge against the colour
    plain = adjust_pass(white, flat, 9, params=(1.0, 1.0, 0.0, 0))
    inverted = adjust_pass(white, flat, 9, params=(1.0, 1.0, 1.0, 0))
    np.testing.assert_allclose(plain[:, 6:, :3], 1.0, atol=1e-6)
    np.testing.assert_allclose(inverted[:, 6:, :3], 0.0, atol=1e-6)
    assert np.all(plain[:, 3, :3] < 1.0)
