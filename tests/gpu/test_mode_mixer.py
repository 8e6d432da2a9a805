"""Effect blend modes: the name tables and the GLSL library, run on the
stand-in GPU through the pass runner and compared with the formulas in
NumPy (float64). Tolerances: 2e-6 on display-encoded blends, 2e-5 relative
where the sRGB curve (pow) is involved."""
import os
import re
import sys

import numpy as np
import pytest

from quillmere2.gpu import coverage_fields as cf, effects, mode_mixer as mm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import coverage_refs as ref  # noqa: E402
from coverage_harness import read, texture  # noqa: E402

HOST_NAMES = ("NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT", "ADD",
              "SUBTRACT", "DIFFERENCE", "DARKEN", "LIGHTEN")
FUNCTIONS = ("enc", "dec", "sample_zero", "fx_noise", "fx_lum", "fx_sat", "fx_lum_set", "fx_sat_set",
             "fx_burn", "fx_dodge", "fx_vivid", "fx_channel", "fx_blend", "over", "mix_pm")

# Reads a source and a backdrop texel, writes one library result.
PAIR_PASS = """
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 s = texelFetch(source_tex, p, 0);
  vec4 b = texelFetch(backdrop_tex, p, 0);
  FragColor = %s;
}
"""


def run_pair(expression, source, backdrop, kinds=None, values=None):
    """Run `expression` of s and b over (h, w, 4) source and backdrop texels."""
    h, w = source.shape[:2]
    target = cf.Surface(w, h, "RGBA32F")
    name = "test_" + re.sub(r"\W+", "_", expression)
    effects.pass_draw(name, target, PAIR_PASS % expression,
                      {"source_tex": texture(source), "backdrop_tex": texture(backdrop)},
                      kinds or {}, values or {})
    return read(target).astype(np.float64)


def colours(rng, n, low=0.0, high=1.0):
    c = rng.uniform(low, high, (1, n, 4))
    c[..., 3] = rng.uniform(0, 1, (1, n))
    return c.astype(np.float32)


def test_name_tables():
    assert mm.NAMES == ref.NAMES
    assert list(mm.IDS.items()) == [(name, i) for i, name in enumerate(ref.NAMES)]
    assert list(mm.HOST_IDS.items()) == [(name, i) for i, name in enumerate(HOST_NAMES)]
    for host, effect in zip(HOST_NAMES, ref.NAMES):
        assert mm.HOST_IDS[host] == mm.IDS[effect]
    with pytest.raises(KeyError):
        mm.IDS["Lighter"]


def test_library_text_defines_its_functions_in_order_and_nothing_else():
    assert mm.GLSL.startswith("\n")
    defined = re.findall(r"^(?:vec3|vec4|float)\s+(\w+)\s*\(", mm.GLSL, re.M)
    assert tuple(defined) == FUNCTIONS
    assert not re.search(r"#version|\bmain\b|FragColor|^\s*(uniform|in|out|layout)\b", mm.GLSL, re.M)


@pytest.mark.parametrize("mode", list(range(27)) + [-1, 27, 1000])
def test_over_follows_the_formula_of_every_mode(mode):
    rng = np.random.default_rng(mode + 5)
    n = 96
    source, backdrop = colours(rng, n), colours(rng, n)
    source[0, :8] = colours(rng, 8, 1.0, 3.0)[0]        # bright (HDR) colours
    backdrop[0, 8:16] = colours(rng, 8, 1.0, 3.0)[0]
    source[0, 16:20, 3] = 0.0                             # transparent source: the backdrop
    backdrop[0, 20:24, 3] = 0.0                           # transparent backdrop: the source
    source[0, 24:26, 3] = backdrop[0, 24:26, 3] = 0.0     # nothing: black
    out = run_pair("over(s, b, mode)", source, backdrop, {"mode": "INT"}, {"mode": mode})
    expected = ref.over(source.astype(np.float64), backdrop.astype(np.float64), mode)
    np.testing.assert_allclose(out, expected, rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(out[0, 16:20], backdrop[0, 16:20], rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(out[0, 20:24], source[0, 20:24], rtol=2e-5, atol=2e-6)
    assert (out[0, 24:26] == 0).all()


def test_unknown_modes_and_dissolve_composite_exactly_like_normal():
    rng = np.random.default_rng(1)
    source, backdrop = colours(rng, 64), colours(rng, 64)
    normal = run_pair("over(s, b, 0)", source, backdrop)
    for mode in (26, -1, 27, 99):
        other = run_pair("over(s, b, mode)", source, backdrop, {"mode": "INT"}, {"mode": mode})
        np.testing.assert_array_equal(other, normal)


@pytest.mark.parametrize("mode", range(27))
def test_blend_table_on_display_values(mode):
    """fx_blend alone, on display values inside and beyond [0, 1]."""
    rng = np.random.default_rng(100 + mode)
    b = rng.uniform(-0.2, 1.6, (1, 128, 4)).astype(np.float32)
    s = rng.uniform(-0.2, 1.6, (1, 128, 4)).astype(np.float32)
    s[0, :16, :3] = rng.uniform(0, 1, (16, 3))
    b[0, :16, :3] = rng.uniform(0, 1, (16, 3))
    out = run_pair("vec4(fx_blend(mode, b.rgb, s.rgb), 0.0)", s, b, {"mode": "INT"}, {"mode": mode})
    expected = ref.blend(mode, b[..., :3].astype(np.float64), s[..., :3].astype(np.float64))
    np.testing.assert_allclose(out[..., :3], expected, rtol=2e-6, atol=2e-6)
    if mode in (21, 22, 23, 24):   # in-range colours stay in range
        assert (out[0, :16, :3] >= -1e-6).all() and (out[0, :16, :3] <= 1 + 1e-6).all()


# (mode, backdrop rgb, source rgb, result rgb): the edges the formulas fix.
EDGES = [
    ("DarkerColor", (0.5, 0.5, 0.5), (0.5, 0.5, 0.5), (0.5, 0.5, 0.5)),
    ("LighterColor", (0.5, 0.5, 0.5), (0.5, 0.5, 0.5), (0.5, 0.5, 0.5)),
    ("DarkerColor", (0.9, 0.9, 0.9), (0.1, 0.2, 0.3), (0.1, 0.2, 0.3)),
    ("LighterColor", (0.1, 0.1, 0.1), (0.1, 0.2, 0.3), (0.1, 0.2, 0.3)),
    ("ColorBurn", (1.0, 1.0, 0.5), (0.0, 0.5, 0.0), (1.0, 1.0, 0.0)),
    ("ColorDodge", (0.0, 0.0, 0.5), (1.0, 0.5, 1.0), (0.0, 0.0, 1.0)),
    ("Divide", (0.0, -0.5, 0.3), (0.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    ("Divide", (3e38, 1e30, 0.5), (0.5, 1e-30, 0.25), (float(np.float32(3.402823e38)),) * 2 + (2.0,)),
    ("LinearDodge", (3e38, 0.5, 1.5), (3e38, 0.75, 1.0),
     (float(np.float32(3.402823e38)), 1.25, 2.5)),
    ("HardMix", (0.4999995, 0.4999980, 0.5), (0.5, 0.5, 0.5), (1.0, 0.0, 1.0)),
    ("Subtract", (0.2, 1.5, 0.0), (0.5, 0.25, 0.0), (0.0, 1.25, 0.0)),
    ("LinearBurn", (0.2, 1.5, 0.9), (0.5, 0.25, 0.3), (0.0, 0.75, 0.2)),
    ("LinearLight", (0.2, 0.9, 0.5), (0.1, 0.9, 0.5), (0.0, 1.0, 0.5)),
    ("VividLight", (0.3, 0.3, 0.3), (0.0, 1.0, 0.25), (0.0, 1.0, 0.0)),
]


@pytest.mark.parametrize("mode, b, s, expected", EDGES)
def test_blend_edges(mode, b, s, expected):
    backdrop = np.array([[[*b, 1.0]]], np.float32)
    source = np.array([[[*s, 1.0]]], np.float32)
    out = run_pair("vec4(fx_blend(mode, b.rgb, s.rgb), 0.0)", source, backdrop,
                   {"mode": "INT"}, {"mode": mm.IDS[mode]})
    np.testing.assert_allclose(out[0, 0, :3], expected, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("k", [0.0, 0.3, 1.0, -0.5, 1.5])   # k is not clamped
def test_mix_pm_interpolates_premultiplied_in_display_encoding(k):
    rng = np.random.default_rng(7)
    a, b = colours(rng, 64), colours(rng, 64)
    a[0, :4, 3] = b[0, :4, 3] = 0.0            # no alpha on either side: black
    out = run_pair("mix_pm(s, b, k)", a, b, {"k": "FLOAT"}, {"k": k})
    expected = ref.mix_pm(a.astype(np.float64), b.astype(np.float64), k)
    np.testing.assert_allclose(out, expected, rtol=2e-5, atol=2e-6)
    assert (out[0, :4] == 0).all()


def test_enc_and_dec_switch_branches_at_their_thresholds():
    values = np.array([[[0.0031308, 0.0031307, 0.04045, 0.5], [0.04044, -0.25, 2.0, 1.0]]], np.float32)
    out = run_pair("vec4(enc(s.rgb), 0.0)", values, values)
    np.testing.assert_allclose(out[..., :3], ref.enc(values[..., :3].astype(np.float64)), rtol=2e-6, atol=1e-7)
    assert out[0, 0, 0] == pytest.approx(0.04045, abs=2e-6)     # power branch at the threshold
    assert out[0, 1, 1] == pytest.approx(-0.25 * 12.92)          # negative values stay linear
    out = run_pair("vec4(dec(s.rgb), 0.0)", values, values)
    np.testing.assert_allclose(out[..., :3], ref.dec(values[..., :3].astype(np.float64)), rtol=2e-6, atol=1e-9)
    assert out[0, 0, 2] == pytest.approx(0.0031308, rel=1e-4)


def test_noise_is_a_fixed_hash_of_the_texel():
    h, w = 9, 13
    zeros = np.zeros((h, w, 4), np.float32)
    out = run_pair("vec4(fx_noise(p), fx_noise(p - ivec2(7, 5)), 0.0, 0.0)", zeros, zeros)
    rows, cols = np.mgrid[0:h, 0:w]
    np.testing.assert_array_equal(out[..., 0], ref.noise(cols, rows))
    np.testing.assert_array_equal(out[..., 1], ref.noise(cols - 7, rows - 5))   # negative texels wrap
    assert out[0, 0, 0] == 21241 / 65536
    assert out[0, 1, 0] == 36135 / 65536
    assert out[1, 0, 0] == 913 / 65536
    assert (out[..., 0] >= 0).all() and (out[..., 0] <= 65535 / 65536).all()


@pytest.mark.parametrize("point, inside", [((1.0, 1.0), True), ((0.0, 0.0), True), ((0.5, 1.0), True),
                                           ((1.0001, 0.5), False), ((0.5, -0.0001), False)])
def test_sample_zero_is_zero_only_outside_the_unit_square(point, inside):
    target = cf.Surface(1, 1, "RGBA32F")
    effects.pass_draw("test_sample_zero", target, "void main() { FragColor = sample_zero(tex, point); }",
                      {"tex": texture(np.full((2, 2, 4), 0.75, np.float32))}, {"point": "VEC2"},
                      {"point": point})
    assert read(target)[0, 0, 0] == (0.75 if inside else 0.0)
