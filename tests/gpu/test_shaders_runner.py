"""`composite_gpu` of the draw module runs layer, group and adjustment records
with the drawing programs; checked against the chained NumPy references
(tolerance 2e-4 over several passes)."""
import os
import sys

import numpy as np
import pytest

from quillmere2.gpu.draw import AdjustDraw, EffectDraw, GroupDraw, LayerDraw, composite_gpu

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # reference helpers beside this file
import shader_harness as gh  # noqa: E402
import shader_refs as ref  # noqa: E402

W, H = 8, 6
TOL = 2e-4
ROWS = ((2.0, 0.0, -0.5, 0.0), (0.0, 1.5, -0.25, 0.0))  # a 4 x 4 layer at pixel (2, 1)


def rgba(seed, h=H, w=W):
    rng = np.random.default_rng(seed)
    px = rng.uniform(0, 1, (h, w, 4))
    px[..., 3] = rng.choice([0.0, 0.5, 1.0], (h, w))
    return px.astype(np.float32)


A, B, C, SMALL, MASK = rgba(1), rgba(2), rgba(3), rgba(4, 4, 4), rgba(5)


def test_layers_groups_and_adjustments():
    draws = [
        LayerDraw(gh.texture(A)),
        LayerDraw(gh.texture(SMALL), ROWS, opacity=0.8, blend_mode="MULTIPLY"),
        AdjustDraw("HDR_EXPOSURE", (0.5, 0.02, 1.2, 0.0), mask_tex=gh.texture(MASK)),
        GroupDraw([LayerDraw(gh.texture(B)),
                   LayerDraw(gh.texture(C), blend_mode="SCREEN", is_vector=True)],
                  opacity=0.7, blend_mode="OVERLAY", mask_tex=gh.texture(MASK),
                  invert_mask=True),
        AdjustDraw("HSV", hsv=(0.1, 0.8, 1.1)),
    ]
    got = gh.read(composite_gpu(W, H, draws))

    canvas = ref.composite(np.zeros((H, W, 4)), A)
    canvas = ref.composite(canvas, SMALL, xform=ROWS, opacity=0.8, blend_mode=1)
    canvas = ref.adjust(canvas, 8, (0.5, 0.02, 1.2, 0.0), mask=MASK)
    group = ref.composite(ref.composite(np.zeros((H, W, 4)), B), C, blend_mode=2, vector=True)
    canvas = ref.composite(canvas, group, opacity=0.7, blend_mode=3, mask=MASK,
                           flags=ref.FLAG_USE_MASK | ref.FLAG_INVERT_MASK)
    canvas = ref.adjust(canvas, 1, hsv=(0.1, 0.8, 1.1))
    np.testing.assert_allclose(got, canvas, atol=TOL, rtol=0)


def test_result_is_one_of_the_given_buffers():
    import gpu

    pair = [gpu.types.GPUOffScreen(W, H, format="RGBA32F") for _ in range(2)]
    for count in (0, 1, 2):
        result = composite_gpu(W, H, [LayerDraw(gh.texture(A))] * count, buffers=pair)
        assert result is pair[count % 2]
        want = np.zeros((H, W, 4))
        for _ in range(count):
            want = ref.composite(want, A)
        np.testing.assert_allclose(gh.read(result), want, atol=TOL)


@pytest.mark.parametrize("draw,error", [
    (lambda tex: LayerDraw(tex, blend_mode="PIN_LIGHT"), ValueError),
    (lambda tex: EffectDraw(definition="{}"), ValueError),
])
def test_refused_records(draw, error):
    with pytest.raises(error):
        composite_gpu(W, H, [draw(gh.texture(A))])
