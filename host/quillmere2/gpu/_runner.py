"""GPU draw-list runner: `composite_gpu` runs draw records with the layer
composite and adjustment programs of `quillmere2.gpu.shaders`.

The canvas is built bottom-up in two canvas-sized RGBA32F offscreens used in
turn: every record draws one full-screen pass into one offscreen with the
composite so far (the other one) bound as `backdrop`. A group composites its
children into a pair of its own, then is drawn as a layer of that result.

Record fields to push constants (records are read with `getattr`, missing
fields taking the defaults in brackets):

LayerDraw -> composite program
    tex -> layer_tex; rows [identity] -> xform0, xform1 (padded to 4 numbers);
    opacity [1] -> opacity; blend_mode ["NORMAL"] -> blend_mode (index in
    BLEND_IDS; an unknown name raises ValueError); is_data -> data_mode;
    is_vector -> vector_mode; stroke_opacity [1] -> stroke_opacity;
    clip_rows [identity] -> clip0, clip1; clip_opacity [1] -> clip_opacity;
    qm_flags: mask_tex set -> 1, invert_mask -> 2, stroke_tex set -> 4,
    stroke_erase -> 8, stroke_on_mask -> 16, clip_tex set -> 32,
    clip_mask_tex set -> 64, clip_invert_mask -> 128.
GroupDraw -> its `draws` composited into a pair of its own, then drawn as a
    LayerDraw of that texture with identity rows and the group's own opacity,
    blend mode, data flag, mask and clip fields.
AdjustDraw -> adjustment program
    mode: an int is taken as `adjust_mode` itself; a name through
    ADJUST_MODE_IDS; any other name is the curves table mode 0 (as on the
    CPU path). "GAUSSIAN_BLUR" (params[0] the radius in pixels) draws two
    Gaussian passes of `qm_blur` (`gpu.filters`) through
    `gpu.effects.pass_draw`, along the rows and then along the columns of
    the first pass's result, and mixes that in as the effect texture of
    mode 3; a radius that is not finite blurs nothing.
    params -> adjust_params (padded to 4 numbers);
    hsv [(0, 1, 1)] -> hsv_shift; lut_tex -> lut_tex; cube_tex -> psd_cube;
    effect_tex (mode 3 only) -> effect_tex; opacity, mask and clip fields as
    above, as separate switches.
StyleDraw -> its `draws` composited into a pair of its own; a step record
    of that texture (`tex`) and the style record's own fields goes to
    `quillmere2.gpu.parent_composer.apply`, which composes the layer with
    its style over the canvas so far.
EffectDraw -> `quillmere2.gpu.parent_composer.apply_filter` applies the
    record's style to the canvas so far, mixed back by its opacity, mask and
    clip.
Other records raise NotImplementedError. Unused samplers get a 1 x 1 white
texture (1 x 1 x 1 for the cube), made for the pass. The textures of a record
(layer, mask, stroke, clip, LUT and cube) are sampled with linear filtering,
as the host filters image textures; the runner sets it on them.
"""
import math
import numbers

import gpu

IDENTITY = ((1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0))

BLEND_IDS = {name: i for i, name in enumerate((
    "NORMAL", "MULTIPLY", "SCREEN", "OVERLAY", "SOFT_LIGHT", "HARD_LIGHT",
    "ADD", "SUBTRACT", "DIFFERENCE", "DARKEN", "LIGHTEN"))}

ADJUST_MODE_IDS = {
    "HSV": 1, "VIBRANCE": 2, "EFFECT": 3, "MOTION_BLUR": 4, "VIGNETTE": 5,
    "PSD_LUT": 6, "PSD_CUBE": 7, "HDR_EXPOSURE": 8, "FIND_EDGES": 9,
}

def _dummy(kind):
    """A white placeholder for an unused sampler, made per pass so the
    runner keeps no GPU object of its own between calls."""
    size = (1, 1) if kind == "2d" else (1, 1, 1)
    return gpu.types.GPUTexture(size, format="RGBA32F",
                                data=gpu.types.Buffer("FLOAT", 4, [1.0, 1.0, 1.0, 1.0]))


def _or(tex, fallback):
    return fallback if tex is None else tex


def _filtered(tex):
    """`tex` set to linear filtering (None stays None)."""
    if tex is not None:
        tex.filter_mode(True)
    return tex


def _vec4(values, name):
    items = [float(v) for v in values]
    if len(items) > 4:
        raise ValueError("%s holds more than four numbers" % name)
    return items + [0.0] * (4 - len(items))


def _rows(rows, name):
    if rows is None:
        return IDENTITY
    rows = list(rows)
    if len(rows) != 2 or any(len(row) < 3 for row in rows):
        raise ValueError("%s must be two rows of at least three numbers" % name)
    return tuple(_vec4(list(row)[:4], name) for row in rows)


def _blend_id(draw):
    name = getattr(draw, "blend_mode", "NORMAL") or "NORMAL"
    try:
        return BLEND_IDS[name]
    except KeyError:
        raise ValueError("Unknown blend mode %r" % (name,)) from None


def _acquire(width, height):
    try:
        from .offscreen import acquire_offscreen
    except ImportError:
        return gpu.types.GPUOffScreen(width, height, format="RGBA32F")
    return acquire_offscreen(width, height)


def _release(off, width, height):
    try:
        from .offscreen import release_offscreen
    except ImportError:
        off.free()
        return
    release_offscreen(off, width, height)


def _clear(off):
    with off.bind():
        gpu.state.active_framebuffer_get().clear(color=(0.0, 0.0, 0.0, 0.0))


def _draw(target, shader, batch, samplers, floats, ints):
    with target.bind():
        shader.bind()
        for name, tex in samplers.items():
            shader.uniform_sampler(name, tex)
        for name, value in floats.items():
            shader.uniform_float(name, value)
        for name, value in ints.items():
            shader.uniform_int(name, value)
        batch.draw(shader)


def _layer_pass(draw, tex, rows, backdrop, target):
    from .shaders import get_shaders

    shader, _dab, batch = get_shaders()
    xform = _rows(rows, "rows")
    clip = _rows(getattr(draw, "clip_rows", None), "clip_rows")
    tex = _filtered(tex)
    mask = _filtered(getattr(draw, "mask_tex", None))
    stroke = _filtered(getattr(draw, "stroke_tex", None))
    clip_tex = _filtered(getattr(draw, "clip_tex", None))
    clip_mask = _filtered(getattr(draw, "clip_mask_tex", None))
    flags = ((mask is not None) * 1
             | bool(getattr(draw, "invert_mask", False)) * 2
             | (stroke is not None) * 4
             | bool(getattr(draw, "stroke_erase", False)) * 8
             | bool(getattr(draw, "stroke_on_mask", False)) * 16
             | (clip_tex is not None) * 32
             | (clip_mask is not None) * 64
             | bool(getattr(draw, "clip_invert_mask", False)) * 128)
    white = _dummy("2d")
    _draw(target, shader, batch,
          {"backdrop": backdrop, "layer_tex": tex, "mask_tex": _or(mask, white),
           "stroke_tex": _or(stroke, white), "clip_tex": _or(clip_tex, white),
           "clip_mask_tex": _or(clip_mask, white)},
          {"xform0": xform[0], "xform1": xform[1],
           "opacity": float(getattr(draw, "opacity", 1.0)),
           "stroke_opacity": float(getattr(draw, "stroke_opacity", 1.0)),
           "clip0": clip[0], "clip1": clip[1],
           "clip_opacity": float(getattr(draw, "clip_opacity", 1.0))},
          {"blend_mode": _blend_id(draw),
           "data_mode": int(bool(getattr(draw, "is_data", False))),
           "vector_mode": int(bool(getattr(draw, "is_vector", False))),
           "qm_flags": flags})


def _adjust_mode(mode):
    if isinstance(mode, numbers.Integral):
        return int(mode)
    return ADJUST_MODE_IDS.get(mode, 0)


def _adjust_pass(draw, backdrop, target, mode=None, effect=None):
    """One adjustment pass; `mode` and `effect` override the record's mode
    and effect texture."""
    from .shaders import get_adjust_shader

    shader, batch = get_adjust_shader()
    if mode is None:
        mode = _adjust_mode(getattr(draw, "mode", 0))
    clip = _rows(getattr(draw, "clip_rows", None), "clip_rows")
    hsv = getattr(draw, "hsv", None)
    mask = _filtered(getattr(draw, "mask_tex", None))
    clip_tex = _filtered(getattr(draw, "clip_tex", None))
    clip_mask = _filtered(getattr(draw, "clip_mask_tex", None))
    lut = _filtered(getattr(draw, "lut_tex", None))
    cube = _filtered(getattr(draw, "cube_tex", None))
    white = _dummy("2d")
    if effect is None and mode == 3:
        effect = getattr(draw, "effect_tex", None)
    _draw(target, shader, batch,
          {"backdrop": backdrop, "lut_tex": _or(lut, white),
           "mask_tex": _or(mask, white), "clip_tex": _or(clip_tex, white),
           "clip_mask_tex": _or(clip_mask, white), "effect_tex": _or(effect, white),
           "psd_cube": _or(cube, _dummy("3d"))},
          {"adjust_params": _vec4(_or(getattr(draw, "params", None), ()), "params"),
           "hsv_shift": _vec4(hsv if hsv is not None else (0.0, 1.0, 1.0), "hsv"),
           "clip0": clip[0], "clip1": clip[1],
           "opacity": float(getattr(draw, "opacity", 1.0)),
           "clip_opacity": float(getattr(draw, "clip_opacity", 1.0))},
          {"adjust_mode": mode, "use_mask": int(mask is not None),
           "invert_mask": int(bool(getattr(draw, "invert_mask", False))),
           "use_clip": int(clip_tex is not None),
           "clip_use_mask": int(clip_mask is not None),
           "clip_invert_mask": int(bool(getattr(draw, "clip_invert_mask", False)))})


_GAUSSIAN_MAIN = """
void main()
{
  FragColor = qm_blur(source, uv, step_uv, radius, true);
}
"""


def _gaussian_pass(draw, backdrop, target, width, height):
    """GAUSSIAN_BLUR: rows, then columns, then the effect-texture mix."""
    from .effects import pass_draw
    from .filters import BLUR_FUNCTION

    params = _vec4(_or(getattr(draw, "params", None), ()), "params")
    radius = params[0] if math.isfinite(params[0]) else 0.0
    source = BLUR_FUNCTION + _GAUSSIAN_MAIN
    types = {"step_uv": "VEC2", "radius": "FLOAT"}
    across, down = _acquire(width, height), _acquire(width, height)
    try:
        pass_draw("qm_gaussian_blur", across, source, {"source": backdrop}, types,
                  {"step_uv": (1.0 / width, 0.0), "radius": radius})
        pass_draw("qm_gaussian_blur", down, source, {"source": across.texture_color}, types,
                  {"step_uv": (0.0, 1.0 / height), "radius": radius})
        _adjust_pass(draw, backdrop, target, mode=ADJUST_MODE_IDS["EFFECT"], effect=down.texture_color)
    finally:
        _release(across, width, height)
        _release(down, width, height)


def _style_pass(draw, width, height, backdrop, target):
    """A style record: its draws composed on a canvas of their own, which
    `apply` then composes with the style over `backdrop` into `target`."""
    from types import SimpleNamespace

    from .parent_composer import apply

    inner = (_acquire(width, height), _acquire(width, height))
    try:
        layer = _run(width, height, _or(getattr(draw, "draws", None), ()), inner)
        step = SimpleNamespace(
            definition=getattr(draw, "definition", ""),
            tex=layer.texture_color,
            mask_tex=getattr(draw, "mask_tex", None),
            invert_mask=bool(getattr(draw, "invert_mask", False)),
            clip_tex=getattr(draw, "clip_tex", None),
            clip_rows=_rows(getattr(draw, "clip_rows", None), "clip_rows"),
            clip_opacity=float(getattr(draw, "clip_opacity", 1.0)),
            clip_mask_tex=getattr(draw, "clip_mask_tex", None),
            clip_invert_mask=bool(getattr(draw, "clip_invert_mask", False)),
            blend_mode=getattr(draw, "blend_mode", "NORMAL") or "NORMAL",
            opacity=float(getattr(draw, "opacity", 1.0)),
            effect_opacity=float(getattr(draw, "effect_opacity", 1.0)),
            effect_mask_tex=getattr(draw, "effect_mask_tex", None),
            effect_invert_mask=bool(getattr(draw, "effect_invert_mask", False)))
        apply(backdrop, target, step)
    finally:
        for off in inner:
            _release(off, width, height)


def _effect_pass(draw, backdrop, target):
    """An effect record: its style applied to the canvas so far."""
    from .parent_composer import apply_filter

    apply_filter(backdrop, target, draw)


def _run(width, height, draws, pair):
    from .draw import AdjustDraw, EffectDraw, GroupDraw, LayerDraw, StyleDraw

    src, dst = pair
    _clear(src)
    for draw in draws:
        if isinstance(draw, LayerDraw):
            _layer_pass(draw, draw.tex, getattr(draw, "rows", None), src.texture_color, dst)
        elif isinstance(draw, GroupDraw):
            inner = (_acquire(width, height), _acquire(width, height))
            try:
                result = _run(width, height, _or(getattr(draw, "draws", None), ()), inner)
                _layer_pass(draw, result.texture_color, None, src.texture_color, dst)
            finally:
                for off in inner:
                    _release(off, width, height)
        elif isinstance(draw, AdjustDraw):
            if getattr(draw, "mode", None) == "GAUSSIAN_BLUR":
                _gaussian_pass(draw, src.texture_color, dst, width, height)
            else:
                _adjust_pass(draw, src.texture_color, dst)
        elif isinstance(draw, StyleDraw):
            _style_pass(draw, width, height, src, dst)
        elif isinstance(draw, EffectDraw):
            _effect_pass(draw, src, dst)
        else:
            raise NotImplementedError(
                "composite_gpu does not run %s records" % type(draw).__name__)
        src, dst = dst, src
    return src


def composite_gpu(width, height, draws, buffers=None):
    """Run `draws` bottom-up on the GPU over a transparent canvas of
    width x height and return the offscreen that holds the result (straight
    alpha, linear). `buffers`: a pair of offscreens of that size to work in,
    one of which is returned. Without it two are taken (from the offscreen
    pool where `quillmere2.gpu.offscreen` is installed), the one not returned
    is given back, and the returned one belongs to the caller."""
    width, height = int(width), int(height)
    if width <= 0 or height <= 0:
        raise ValueError("Canvas size must be positive")
    owned = buffers is None
    if owned:
        pair = (_acquire(width, height), _acquire(width, height))
    else:
        pair = tuple(buffers)
        if len(pair) != 2:
            raise ValueError("buffers must be a pair of offscreens")
    saved_blend = gpu.state.blend_get()
    saved_depth = gpu.state.depth_test_get()
    result = None
    try:
        gpu.state.blend_set("NONE")
        gpu.state.depth_test_set("NONE")
        result = _run(width, height, list(draws), pair)
        return result
    finally:
        gpu.state.blend_set(saved_blend)
        gpu.state.depth_test_set(saved_depth)
        if owned:
            for off in pair:
                if off is not result:
                    _release(off, width, height)
