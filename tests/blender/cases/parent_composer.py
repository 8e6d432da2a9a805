"""quillmere2.gpu.parent_composer: the paint pass (flat colour, glow and
shape gradients), the stacked-stroke passes, the bounds reduction, the
finishing passes of a style step and of a style used as a filter, and the
gradient table."""
import json
from types import SimpleNamespace

import numpy as np

from ._common import left_out

H, W = 14, 16


def _layer():
    """Colour varies; alpha 1 on a block, soft on two edges, a hole inside."""
    rng = np.random.default_rng(7)
    px = np.zeros((H, W, 4), np.float32)
    px[..., :3] = rng.uniform(0.05, 0.95, (H, W, 3))
    px[4:10, 5:11, 3] = 1.0
    px[4:10, 4, 3] = 0.5
    px[10, 5:11, 3] = 0.25
    px[7, 8, 3] = 0.0
    return px


def _backdrop():
    rng = np.random.default_rng(3)
    px = rng.uniform(0.0, 1.0, (H, W, 4)).astype(np.float32)
    px[..., 3] = 1.0
    px[:, :4, 3] = 0.5
    px[:3, :, 3] = 0.0
    return px


def _colour(*c):
    return {"c": list(c), "alpha": 1.0}


def _gradient(**record):
    base = {"stops": [[0.0, _colour(1.0, 0.1, 0.0)], [0.6, _colour(0.2, 0.8, 0.1)], [1.0, _colour(0.0, 0.1, 1.0)]],
            "opacity_stops": [[0.0, 1.0], [1.0, 0.4]]}
    base.update(record)
    return base


def _stroke(size, position=None, c=(0.1, 0.9, 0.2), **extra):
    params = {"size": size, "paint": {"Color": _colour(*c)}, "common": {"opacity": 1.0, "blend": "Normal"}}
    if position is not None:
        params["position"] = position
    params.update(extra)
    return {"Stroke": params}


def _mask(seed, h=H, w=W):
    return np.random.default_rng(seed).uniform(0, 1, (h, w, 4)).astype(np.float32)


def _apply(definition, **fields):
    def run():
        from coverage_harness import View, read, texture
        from quillmere2.gpu import coverage_fields as cf, parent_composer as pc
        from quillmere2.gpu.transform import IDENTITY_ROWS
        record = dict(definition=json.dumps(definition), tex=texture(_layer()), mask_tex=None, invert_mask=False,
                      clip_tex=None, clip_rows=IDENTITY_ROWS, clip_opacity=1.0, clip_mask_tex=None,
                      clip_invert_mask=False, blend_mode="NORMAL", opacity=1.0, effect_opacity=1.0,
                      effect_mask_tex=None, effect_invert_mask=False)
        record.update({k: texture(v) if isinstance(v, np.ndarray) else v for k, v in fields.items()})
        target = cf.Surface(W, H, "RGBA32F")
        try:
            assert pc.apply(View(_backdrop()), target, SimpleNamespace(**record)) is True
            return read(target)
        finally:
            pc.clear()
    return run


def _filter(definition, **fields):
    def run():
        from coverage_harness import View, read, texture
        from quillmere2.gpu import coverage_fields as cf, parent_composer as pc
        from quillmere2.gpu.transform import IDENTITY_ROWS
        record = dict(definition=json.dumps(definition), opacity=1.0, mask_tex=None, invert_mask=False,
                      clip_tex=None, clip_mask_tex=None, clip_rows=IDENTITY_ROWS, clip_opacity=1.0,
                      clip_invert_mask=False, blend_mode="SCREEN", effect_opacity=0.0,
                      effect_mask_tex=texture(np.zeros((1, 1, 4), np.float32)))
        record.update({k: texture(v) if isinstance(v, np.ndarray) else v for k, v in fields.items()})
        target = cf.Surface(W, H, "RGBA32F")
        try:
            assert pc.apply_filter(View(_layer()), target, SimpleNamespace(**record)) is None
            return read(target)
        finally:
            pc.clear()
    return run


def stacked_strokes():
    from coverage_harness import View, read
    from quillmere2.gpu import coverage_fields as cf, parent_composer as pc
    strokes = [_stroke(1, c=(1, 0, 0))["Stroke"],
               _stroke(3, "Center", c=(0, 1, 0), common={"opacity": 0.6, "blend": "Screen"})["Stroke"]]
    target = cf.Surface(W, H, "RGBA32F")
    try:
        with cf.Arena(W, H) as arena:
            pc._stroke_exterior(View(_backdrop()), target, View(_layer()[..., 3].copy()), strokes, arena, None)
        return read(target)
    finally:
        pc.clear()


def bounds_and_gradient_table():
    from coverage_harness import View, read
    from quillmere2.gpu import coverage_fields as cf, parent_composer as pc
    alpha = np.zeros((40, 150), np.float32)     # wider than one reduction step
    alpha[7:30, 12:141] = 0.5
    try:
        with cf.Arena(150, 40) as arena:
            box = read(pc._bounds(View(alpha), arena))
        table = read(pc._gradient({"paint": {"Gradient": _gradient(angle=30.0)}}))
        return box, table[:, ::32]
    finally:
        pc.clear()


FILTER_STYLE = [_stroke(2, "Center", c=(0.9, 0.2, 0.1)),
                {"DropShadow": {"size": 2, "distance": 2, "color": _colour(0, 0, 0.2)}},
                {"InnerGlow": {"size": 2, "color": _colour(1, 1, 0.5)}}]

DRAWS = {
    "stroke outside": _apply(_stroke(2)),
    "outer glow, screen": _apply({"OuterGlow": {"size": 4, "range": 0.6, "spread": 0.2, "color": _colour(1, 0.9, 0.3),
                                                "common": {"blend": "Screen", "opacity": 0.9}}}),
    "drop shadow, multiply": _apply({"DropShadow": {"size": 2, "distance": 3, "angle": 30, "color": _colour(0, 0, 0),
                                                    "common": {"opacity": 0.75, "blend": "Multiply"}}}),
    "inner glow gradient": _apply({"InnerGlow": {"size": 3, "paint": {"Gradient": _gradient(opacity_stops=[])}}}),
    "aligned shape gradient stroke (bounds)": _apply(_stroke(3, paint={"Gradient": _gradient(angle=45.0)})),
    "radial and angle gradient strokes": _apply([_stroke(2, "Inside", paint={"Gradient": _gradient(style="Radial")}),
                                                 _stroke(3, "Center", paint={"Gradient": _gradient(style="Angle")})]),
    "combined styles, layer mask, clip and style mask": _apply(
        [_stroke(1, c=(1, 0, 0)), {"OuterGlow": {"size": 3, "color": _colour(1, 1, 1)}},
         {"InnerShadow": {"size": 2, "distance": 2, "angle": 135, "color": _colour(0.2, 0, 0.3)}}],
        mask_tex=_mask(11), clip_tex=_mask(12), clip_rows=((1.0, 0.0, -0.125, 0.0), (0.0, 1.0, 0.0, 0.0)),
        blend_mode="OVERLAY", opacity=0.8, effect_opacity=0.7, effect_mask_tex=_mask(13)),
    "stacked exterior strokes": stacked_strokes,
    "style as a filter, mask and clip": _filter(FILTER_STYLE, opacity=0.8, mask_tex=_mask(14), clip_tex=_mask(15)),
    "bounds and gradient table": bounds_and_gradient_table,
}

TESTS = {
    "tests/gpu/test_parent_composer.py": left_out(),
    "tests/gpu/test_parent_composer_hostile.py": left_out(always=[
        # child interpreters on the stand-in host
        "test_deep_definitions_in_apply",
        "test_gradient_records_json_cannot_write_simply",
        "test_supported_never_overflows_the_native_stack",
    ]),
}
