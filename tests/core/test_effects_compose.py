"""Style composition on the CPU (`compose_style`): the plain and styled
compositions of a style scope cross-faded by the style's opacity and mask,
checked by hand and against the NumPy rendition in
tests/cpu/compositor_ref.py (tolerance 2e-5)."""
import math
import os
import sys

import numpy as np
import pytest

from quillmere2.core import effects
from quillmere2.cpu import compositor as C
from quillmere2.cpu.color import to_linear, to_srgb
from quillmere2.gpu.draw import LayerDraw, StyleDraw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cpu"))
import compositor_ref as ref  # noqa: E402

W, H = 8, 6
TOL = 2e-5
STROKE = '{"Stroke":{"common":{"enabled":true,"opacity":1.0,"blend":"Normal"},"size":1.0,' \
         '"position":"Outside","paint":{"Color":{"c":[1.0,0.0,0.0],"alpha":1.0}}}}'
SHADOW = '{"DropShadow":{"common":{"enabled":true,"opacity":0.5,"blend":"Normal"},"angle":0.0,' \
         '"distance":2.0,"color":{"c":[0.0,0.0,1.0],"alpha":1.0}}}'


def rgba(seed, h=H, w=W):
    rng = np.random.default_rng(seed)
    px = rng.uniform(0, 1, (h, w, 4)).astype(np.float32)
    px[..., 3] = rng.choice([0.0, 0.5, 1.0], (h, w))
    return px


def island(h=H, w=W):
    px = np.zeros((h, w, 4), np.float32)
    px[2:4, 3:5] = (0.2, 0.8, 0.4, 1.0)
    return px


def round_trip(px):
    out = px.copy()
    shown = px[..., 3] > 1e-8
    out[..., :3] = np.where(shown[..., None], to_linear(to_srgb(px[..., :3])), 0)
    return out


BACK = rgba(1)
MASK = rgba(2)


@pytest.fixture
def styled(monkeypatch):
    """A renderer answer the test chooses: `styled.answer` (h, w, 4)."""
    holder = type("Styled", (), {"answer": None, "calls": []})()

    def cpu_apply(pixels, definition, backdrop=None, blend="NORMAL", opacity=1.0):
        holder.calls.append((pixels.copy(), definition, backdrop, blend, opacity))
        return holder.answer

    monkeypatch.setattr(effects, "cpu_apply", cpu_apply)
    return holder


def test_no_style_opacity_gives_the_plain_composition_whatever_the_renderer_answers(styled):
    styled.answer = np.full((H, W, 4), math.nan, np.float32)
    draw = StyleDraw([], definition=STROKE, effect_opacity=0.0, opacity=0.7, blend_mode="MULTIPLY")
    got = effects.compose_style(island(), BACK, draw)
    plain = BACK.copy()
    C.composite_over(plain, island()[..., :3], island()[..., 3] * np.float32(0.7), "MULTIPLY")
    np.testing.assert_allclose(got, round_trip(plain), atol=1e-6)


def test_full_style_opacity_gives_the_styled_composition(styled):
    styled.answer = rgba(3)
    got = effects.compose_style(island(), BACK, StyleDraw([], definition=STROKE, effect_opacity=1.0))
    np.testing.assert_allclose(got, round_trip(styled.answer), atol=1e-6)


def test_style_mask_picks_styled_or_plain(styled):
    styled.answer = rgba(4)
    mask = np.zeros((H, W, 4), np.float32)
    mask[:, : W // 2] = 1.0
    plain = effects.compose_style(island(), BACK, StyleDraw([], effect_opacity=0.0))
    full = effects.compose_style(island(), BACK, StyleDraw([], effect_opacity=1.0))
    got = effects.compose_style(island(), BACK, StyleDraw([], effect_mask_tex=mask))
    np.testing.assert_allclose(got[:, : W // 2], full[:, : W // 2], atol=1e-6)
    np.testing.assert_allclose(got[:, W // 2:], plain[:, W // 2:], atol=1e-6)
    got = effects.compose_style(island(), BACK, StyleDraw([], effect_mask_tex=mask, effect_invert_mask=True))
    np.testing.assert_allclose(got[:, : W // 2], plain[:, : W // 2], atol=1e-6)
    np.testing.assert_allclose(got[:, W // 2:], full[:, W // 2:], atol=1e-6)


def test_empty_faded_alpha_has_colour_zero_and_inputs_stay(styled):
    styled.answer = np.zeros((H, W, 4), np.float32)
    styled.answer[..., :3] = 0.7
    back = BACK.copy()
    back[..., 3] = 0.0
    back[0, 0, 3] = 1e-8
    pixels = np.zeros((H, W, 4), np.float32)
    pixels[..., :3] = 0.9
    kept = (pixels.copy(), back.copy())
    got = effects.compose_style(pixels, back, StyleDraw([], effect_opacity=0.5))
    assert got is not pixels and got is not back
    assert not got[..., :3].any()
    alpha = np.zeros((H, W))
    alpha[0, 0] = 5e-9  # faded, at most 1e-8: colour 0, the alpha kept
    np.testing.assert_allclose(got[..., 3], alpha, rtol=1e-6, atol=1e-15)
    np.testing.assert_array_equal(pixels, kept[0])
    np.testing.assert_array_equal(back, kept[1])


def test_scope_mask_and_clip_limit_the_source(styled):
    styled.answer = rgba(5)
    draw = StyleDraw([], definition=SHADOW, effect_opacity=0.6, opacity=0.8, blend_mode="SCREEN",
                     mask_tex=MASK, invert_mask=True, clip_tex=rgba(6, 3, 4),
                     clip_rows=((1.2, 0.1, -0.1), (-0.1, 1.1, 0.05)), clip_mask_tex=MASK, clip_invert_mask=True,
                     effect_mask_tex=rgba(7), effect_invert_mask=True)
    got = effects.compose_style(rgba(8), BACK, draw)
    want = ref.compose_style(rgba(8), BACK, draw, effects.cpu_apply)
    np.testing.assert_allclose(got, want, atol=TOL)
    source, definition, backdrop, blend, opacity = styled.calls[0]
    assert (definition, blend, opacity) == (SHADOW, "SCREEN", 0.8) and backdrop is BACK
    u, v = ref.canvas_uv(W, H)
    expected = rgba(8)
    expected[..., 3] *= ref._mask(MASK, u, v, True) * ref._clip(draw, u, v)
    np.testing.assert_allclose(source, expected, atol=1e-6)  # masked and clipped, opacity not applied


def test_calls_in_order(styled, monkeypatch):
    import quillmere2.cpu.blend as blend

    calls = []

    def record(name, function):
        def recorded(*args):
            calls.append(name)
            return function(*args)
        return recorded

    monkeypatch.setattr(C, "_mask", record("_mask", C._mask))
    monkeypatch.setattr(C, "_clip", record("_clip", C._clip))
    monkeypatch.setattr(blend, "composite_over", record("composite_over", blend.composite_over))
    styled.answer = rgba(9)
    real = effects.cpu_apply
    monkeypatch.setattr(effects, "cpu_apply", record("cpu_apply", real))
    effects.compose_style(rgba(8), BACK, StyleDraw([], mask_tex=MASK, effect_mask_tex=MASK))
    assert calls == ["_mask", "_clip", "composite_over", "cpu_apply", "_mask"]
    calls.clear()
    effects.compose_style(rgba(8), BACK, StyleDraw([]))
    assert calls == ["_clip", "composite_over", "cpu_apply"]


@pytest.mark.parametrize("definition", [STROKE, SHADOW, "[%s,%s]" % (STROKE, SHADOW)])
def test_style_steps_with_the_stand_in_renderer(definition):
    layer = LayerDraw(island(), rows=((1.0, 0.0, 0.05), (0.0, 1.0, -0.02)))
    draws = [LayerDraw(BACK), StyleDraw([layer], definition=definition, effect_opacity=0.8, opacity=0.9,
                                        blend_mode="OVERLAY", mask_tex=MASK)]
    got = C.evaluate_draws(draws, W, H)
    want = ref.evaluate_draws(draws, W, H, effects=effects)
    np.testing.assert_allclose(got, want, atol=TOL)
    assert np.abs(got - C.evaluate_draws(draws[:1] + [layer], W, H)).max() > 0.05  # the style shows


@pytest.mark.parametrize("field, value, read_as", [
    ("opacity", math.nan, 0.0), ("opacity", math.inf, 1.0), ("opacity", -2.0, 0.0),
    ("effect_opacity", math.nan, 0.0), ("effect_opacity", math.inf, 1.0), ("effect_opacity", 3.0, 1.0),
])
def test_opacities_are_limited_to_0_to_1_with_nan_as_0(styled, field, value, read_as):
    styled.answer = rgba(10)
    got = effects.compose_style(rgba(8), BACK, StyleDraw([], **{field: value}))
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(got, effects.compose_style(rgba(8), BACK, StyleDraw([], **{field: read_as})))
    assert styled.calls[0][4] == styled.calls[1][4]  # the renderer is given the opacity read


def test_the_fade_follows_the_add_ons_colour_transfer(styled, monkeypatch):
    # A transfer other than the standard curves is called, as the add-on
    # defines it; the standard one gives the same pixels as before.
    import quillmere2.cpu.color as color
    from test_compositor_transfer import gamma_linear, gamma_srgb
    styled.answer = rgba(9)
    draw = StyleDraw([], definition=STROKE, effect_opacity=0.4)
    standard = effects.compose_style(rgba(10), BACK, draw)

    for owner in (color, ref):
        monkeypatch.setattr(owner, "to_srgb", gamma_srgb)
        monkeypatch.setattr(owner, "to_linear", gamma_linear)
    got = effects.compose_style(rgba(10), BACK, draw)
    np.testing.assert_allclose(got, ref.compose_style(rgba(10), BACK, draw, effects.cpu_apply), atol=TOL)
    assert np.abs(got - standard).max() > 1e-3
