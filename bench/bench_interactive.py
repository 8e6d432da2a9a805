"""Live previews against renditions of the same steps, in one run, checking
that both give the same result:

- `scale_draws` on a preview draw list of 400 style records (single styles,
  lists of styles, blurs, two levels of groups) against a pure-Python
  rendition (json.loads, the same multiplications, json.dumps with compact
  separators);
- `preview_scale` over 100 000 document sizes against its Python formula;
- the first preview of a 4096 x 4096 composite, which marks the image
  "PREMUL" and stores the pixels it holds premultiplied (the runner's answer
  and the publish are stubbed out, so only that work is timed), against the
  same steps with a NumPy premultiply.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_interactive.py
"""
import json
import math
import os
import types

import numpy as np

from _common import best  # first: it puts the build and the host stand-in on sys.path
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")

import bpy  # noqa: E402
import gpu  # noqa: E402

from quillmere2.compositor import interactive, run  # noqa: E402
from quillmere2.core import utils  # noqa: E402
from quillmere2.gpu import offscreen  # noqa: E402
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, GroupDraw, StyleDraw  # noqa: E402

RUNS = 5


# -- scale_draws -------------------------------------------------------------------

STYLES = [
    '{"Stroke":{"size":3,"position":"Outside","color":[1,0,0,1],"common":{"opacity":0.8}}}',
    '[{"DropShadow":{"distance":12,"size":8,"angle":120}},{"OuterGlow":{"size":20,"range":0.5}}]',
    '{"InnerGlow":{"size":6,"source":"Edge","label":"caf\\u00e9"}}',
]


def draw_list():
    records = []
    for i in range(100):
        inner = [StyleDraw([], definition=STYLES[i % 3]), EffectDraw(definition=STYLES[(i + 1) % 3])]
        records.append(GroupDraw([GroupDraw(inner), AdjustDraw("GAUSSIAN_BLUR", (8.0, 0.0, 0.0, 0.0))]))
        records.append(StyleDraw([], definition=STYLES[(i + 2) % 3]))
        records.append(AdjustDraw("MOTION_BLUR", (4.0, 45.0, 0.0, 0.0)))
    return records


def rendition(draws, scale):
    for record in draws:
        if isinstance(record, (EffectDraw, StyleDraw)):
            parsed = json.loads(record.definition)
            for style in parsed if isinstance(parsed, list) else [parsed]:
                params = next(iter(style.values()))
                if isinstance(params, dict):
                    for key in ("size", "distance"):
                        value = params.get(key)
                        if isinstance(value, (int, float)) and not isinstance(value, bool) and key in params:
                            params[key] = value * scale
            record.definition = json.dumps(parsed, separators=(",", ":"))
        elif isinstance(record, AdjustDraw) and record.mode in ("GAUSSIAN_BLUR", "MOTION_BLUR"):
            params = tuple(record.params)
            if params:
                record.params = (params[0] * scale,) + params[1:]
        if isinstance(record, GroupDraw):
            rendition(record.draws, scale)


def flat(draws):
    for record in draws:
        yield getattr(record, "definition", None), tuple(getattr(record, "params", ()))
        if isinstance(record, GroupDraw):
            yield from flat(record.draws)


def bench_scale_draws():
    module_list, python_list = draw_list(), draw_list()
    interactive.scale_draws(module_list, 0.5)
    rendition(python_list, 0.5)
    assert list(flat(module_list)) == list(flat(python_list))
    module = best(lambda: interactive.scale_draws(draw_list(), 0.5), RUNS)[0]
    python = best(lambda: rendition(draw_list(), 0.5), RUNS)[0]

    def build_and_drop():
        draw_list()                  # the list built and dropped, as inside the two timed calls above

    building = best(build_and_drop, RUNS)[0]
    print("scale_draws, 400 records: module %.2f ms, Python %.2f ms (building the list %.2f ms); ratio %.2f"
          % ((module - building) * 1e3, (python - building) * 1e3, building * 1e3,
             (python - building) / (module - building)))


# -- preview_scale -----------------------------------------------------------------


def python_scale(width, height):
    return min(1.0, 1536 / max(width, height), math.sqrt(524288 / max(1, width * height)))


def bench_preview_scale():
    rng = np.random.default_rng(1)
    sizes = [(int(w), int(h)) for w, h in rng.integers(1, 16384, (100000, 2))]
    assert all(interactive.preview_scale(w, h) == python_scale(w, h) for w, h in sizes[:2000])
    module = best(lambda: [interactive.preview_scale(w, h) for w, h in sizes], 3)[0]
    python = best(lambda: [python_scale(w, h) for w, h in sizes], 3)[0]
    print("preview_scale, 100 000 sizes: module %.1f ms, Python %.1f ms; ratio %.2f"
          % (module * 1e3, python * 1e3, python / module))


# -- the first preview's mark --------------------------------------------------------


def bench_first_preview(size=4096):
    bpy.testing.reset()
    gpu.testing.reset()
    rng = np.random.default_rng(2)
    pixels = rng.uniform(0.0, 1.0, (size, size, 4)).astype(np.float32)
    dc = bpy.context.scene.quillmere.documents.add()
    dc.uid, dc.width, dc.height = "bench", size, size
    dc.composite = utils.new_image("bench composite", size, size)
    answer = types.SimpleNamespace(width=size, height=size, texture_color=None)
    run.gpu_composite = lambda **kwargs: answer
    run._state = lambda scene, document: (None, {})
    offscreen_publish = offscreen.publish_texture
    offscreen.publish_texture = lambda off, image: None

    def module_setup():
        utils.np_to_image(dc.composite, pixels)
        dc.composite.alpha_mode = "STRAIGHT"
        utils.np_to_image(dc.composite, pixels)

    def module():
        interactive._preview(bpy.context.scene, dc, bpy.context.window)

    def numpy_setup():
        dc.composite.alpha_mode = "STRAIGHT"
        utils.np_to_image(dc.composite, pixels)

    def numpy_rendition():
        held = utils.image_to_np(dc.composite)
        dc.composite.alpha_mode = "PREMUL"
        held[..., :3] *= held[..., 3:]
        utils.np_to_image(dc.composite, held)
        return held                  # returned, so that freeing it falls outside the timing

    try:
        module_setup()
        module()
        from_module = utils.image_to_np(dc.composite)
        numpy_setup()
        numpy_rendition()
        np.testing.assert_array_equal(from_module, utils.image_to_np(dc.composite))
        m = best(module, 3, setup=module_setup)[0]
        n = best(numpy_rendition, 3, setup=numpy_setup)[0]
    finally:
        offscreen.publish_texture = offscreen_publish
    print("first preview of a %d x %d composite (read, premultiply, store): module %.0f ms, NumPy %.0f ms; "
          "ratio %.2f" % (size, size, m * 1e3, n * 1e3, n / m))


if __name__ == "__main__":
    bpy.testing.reset()
    bench_scale_draws()
    bench_preview_scale()
    bench_first_preview()
