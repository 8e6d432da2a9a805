"""The CPU compositor's colour transfer: the add-on's `to_srgb` and
`to_linear` (bound at load as the module's attributes) decide every display
encoding. The built-in curves stand in for them only while they are the
standard curves; any other transfer is called, and the pixels follow it."""
import os
import sys
import types

import numpy as np
import pytest

from quillmere2.cpu import compositor as C
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, LayerDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compositor_ref as ref  # noqa: E402
from test_compositor import ADJUSTMENTS, STROKE, TOL, H, W, rgba, uv  # noqa: E402


def gamma_srgb(c):
    c = np.asarray(c, np.float32)
    return (np.sign(c) * np.abs(c) ** np.float32(1 / 2.2)).astype(np.float32)


def gamma_linear(c):
    c = np.asarray(c, np.float32)
    return (np.sign(c) * np.abs(c) ** np.float32(2.2)).astype(np.float32)


class Counted:
    """A transfer function that records the shape of every call."""

    def __init__(self, function):
        self.function, self.shapes = function, []

    def __call__(self, c):
        self.shapes.append(np.shape(c))
        return self.function(c)


@pytest.fixture
def styled_effects(monkeypatch):
    """A stand-in `quillmere2.core.effects` whose style is a fixed image."""
    module = types.ModuleType("quillmere2.core.effects")
    module.cpu_apply = lambda pixels, definition, *rest: rgba(31, lo=-0.1, hi=1.3)
    monkeypatch.setitem(sys.modules, "quillmere2.core.effects", module)
    return module


def use_transfer(monkeypatch, to_srgb, to_linear):
    for owner in (C, ref):
        monkeypatch.setattr(owner, "to_srgb", to_srgb)
        monkeypatch.setattr(owner, "to_linear", to_linear)


DRAWS = {
    "gaussian blur": [AdjustDraw(**ADJUSTMENTS["gaussian"])],
    "motion blur": [AdjustDraw(**ADJUSTMENTS["motion"], opacity=0.7)],
    "psd lut": [AdjustDraw(**ADJUSTMENTS["psd lut"])],
    "effect": [EffectDraw(definition="[]", opacity=0.6)],
    "stroke paint": [LayerDraw(rgba(32), stroke_tex=STROKE, stroke_opacity=0.8)],
}


@pytest.mark.parametrize("case", sorted(DRAWS))
def test_a_transfer_that_is_not_the_standard_curve_is_followed(case, monkeypatch, styled_effects):
    use_transfer(monkeypatch, gamma_srgb, gamma_linear)
    base = rgba(33, lo=-0.2, hi=1.4)
    got = C.evaluate_draws(DRAWS[case], W, H, base=base)
    want = ref.evaluate_draws(DRAWS[case], W, H, base=base, effects=styled_effects)
    np.testing.assert_allclose(got, want, atol=TOL)


@pytest.mark.parametrize("gaussian", [True, False])
@pytest.mark.parametrize("direction", [(1 / W, 0.0), (0.0, 1 / H), (0.6 / W, 0.8 / H)])
def test_axis_blur_follows_the_transfer(gaussian, direction, monkeypatch):
    use_transfer(monkeypatch, gamma_srgb, gamma_linear)
    src = rgba(34, lo=-0.2, hi=1.5)
    src[..., 3] = np.maximum(src[..., 3], 0.25)  # no sums at the edge of empty
    u, v = uv()
    np.testing.assert_allclose(C._blur_axis(src, u, v, 2.0, direction, gaussian),
                               ref._blur_axis(src, u, v, 2.0, direction, gaussian), atol=TOL)


@pytest.mark.parametrize("case", sorted(DRAWS))
def test_the_standard_curves_are_sampled_once_a_call(case, monkeypatch, styled_effects):
    base = rgba(35, lo=-0.2, hi=1.4)
    plain = C.evaluate_draws(DRAWS[case], W, H, base=base)
    to_srgb, to_linear = Counted(C.to_srgb), Counted(C.to_linear)
    use_transfer(monkeypatch, to_srgb, to_linear)
    # the same curves under other names: the built-in copies, the same pixels
    np.testing.assert_array_equal(C.evaluate_draws(DRAWS[case], W, H, base=base), plain)
    assert len(to_srgb.shapes) == len(to_linear.shapes) == 1
    assert to_srgb.shapes[0] == to_linear.shapes[0] and len(to_srgb.shapes[0]) == 1


@pytest.mark.parametrize("wrong", [
    lambda c: np.asarray(c, np.float32) * 1.001,      # off by more than float32 precision
    lambda c: np.zeros(3, np.float32),                # an answer of another shape
    lambda c: np.asarray(c, np.float32).tolist(),     # no array
])
def test_anything_but_the_standard_curve_is_called(wrong, monkeypatch):
    import quillmere2.cpu.color as color

    calls = []

    def to_srgb(c):
        calls.append(np.shape(c))
        if len(calls) == 1:
            return wrong(c)
        return color.to_srgb(c)

    use_transfer(monkeypatch, to_srgb, color.to_linear)
    C.evaluate_draws(DRAWS["gaussian blur"], W, H, base=rgba(36))
    assert len(calls) > 1 and calls[1][-1] == 3  # colour triples, after the sampling


@pytest.mark.parametrize("answer, error", [
    (lambda c: np.zeros((2, 3), np.float32), ValueError),
    (lambda c: np.full(np.shape(c), "x"), ValueError),
    (lambda c: 5, TypeError),
])
def test_bad_answers_of_an_outside_transfer_are_refused(answer, error, monkeypatch):
    first = []

    def to_linear(c):
        if not first:
            first.append(True)
            return gamma_linear(c)
        return answer(c)

    use_transfer(monkeypatch, gamma_srgb, to_linear)
    with pytest.raises(error):
        C.evaluate_draws(DRAWS["gaussian blur"], W, H, base=rgba(37))
