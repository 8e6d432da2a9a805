"""The pointer-on-canvas test for 20 000 pointer events over the stand-in's
Image Editor (all control regions shown), the module against a pure-Python
rendition of the same steps in one run. Checks that both give the same
answers; reports the best of a few runs and the ratio.

    QM_BUILD_DIR=build/<dir>/cp311 /usr/bin/python3 bench/bench_pointer_gate.py
"""
import types

import numpy as np

from _common import best  # first: it puts the build and the host stand-in on sys.path

import bpy  # noqa: E402

bpy.testing.reset()

from quillmere2.ui import pointer_gate  # noqa: E402

EVENTS = 20_000
RUNS = 5
CONTROLS = ("HEADER", "TOOL_HEADER", "UI", "TOOLS", "HUD")
VISIBILITY = {"UI": "show_region_ui", "TOOLS": "show_region_toolbar", "TOOL_HEADER": "show_region_tool_header"}


def pointer_on_canvas(context, event, region=None, area=None):
    current = getattr(context, "region", None)
    if current is not None and current.type != "WINDOW":
        return False
    if area is None:
        area = context.area
    if area is None or area.type != "IMAGE_EDITOR":
        return False
    if region is None:
        region = next((r for r in area.regions if r.type == "WINDOW"), None)
    if region is None or region.type != "WINDOW":
        return False
    x, y = event.mouse_x, event.mouse_y
    if not (region.x <= x < region.x + region.width and region.y <= y < region.y + region.height):
        return False
    space = area.spaces.active
    for other in area.regions:
        if other.type not in CONTROLS:
            continue
        name = VISIBILITY.get(other.type)
        if name is not None and not getattr(space, name, True):
            continue
        if (other.width > 1 and other.height > 1 and other.x <= x < other.x + other.width
                and other.y <= y < other.y + other.height):
            return False
    return True


def main():
    area = bpy.testing.image_editor()
    space = area.spaces.active
    space.show_region_ui = space.show_region_toolbar = space.show_region_tool_header = True
    rng = np.random.default_rng(2)
    events = [types.SimpleNamespace(mouse_x=int(x), mouse_y=int(y))
              for x, y in zip(rng.integers(-50, area.width + 50, EVENTS), rng.integers(-50, area.height + 50, EVENTS))]
    canvas = next(r for r in area.regions if r.type == "WINDOW")
    with bpy.context.temp_override(area=area, region=canvas):
        context = bpy.context
        t_module, got = best(lambda: [pointer_gate.pointer_on_canvas(context, e) for e in events], RUNS)
        t_rendition, want = best(lambda: [pointer_on_canvas(context, e) for e in events], RUNS)
    assert got == want, "the module and the rendition answer differently"
    print("%d events, %d on the canvas  module %7.1f ms  rendition %7.1f ms  ratio %5.2fx"
          % (EVENTS, sum(got), t_module * 1e3, t_rendition * 1e3, t_rendition / t_module))


if __name__ == "__main__":
    main()
