"""quillmere2.ui.pointer_gate: inside Blender, the pointer test over the real
regions of an Image Editor (window coordinates, the space's switches, the
control regions the host lays over the canvas while shown); and the tests,
inside Blender."""
from ._common import left_out

SWITCHES = (("show_region_ui", "UI"), ("show_region_toolbar", "TOOLS"),
            ("show_region_tool_header", "TOOL_HEADER"))


def _redraw(window, area):
    """Lets the host lay out the area's regions anew, as a redraw does."""
    import bpy
    with bpy.context.temp_override(window=window, area=area):
        bpy.ops.wm.redraw_timer(type="DRAW_WIN_SWAP", iterations=1)


def _region(area, kind):
    return next((r for r in area.regions if r.type == kind), None)


def _centre(region):
    return region.x + region.width // 2, region.y + region.height // 2


class _Event:
    def __init__(self, x, y):
        self.mouse_x, self.mouse_y = x, y


def real_regions():
    import bpy
    from quillmere2.ui.pointer_gate import pointer_on_canvas

    window = bpy.context.window_manager.windows[0]
    area = max(window.screen.areas, key=lambda a: a.width * a.height)
    kept_type = area.type
    area.type = "IMAGE_EDITOR"
    space = area.spaces.active
    kept = {name: getattr(space, name) for name, _ in SWITCHES}
    try:
        for name, _ in SWITCHES:
            setattr(space, name, False)
        _redraw(window, area)
        canvas = _region(area, "WINDOW")
        header = _region(area, "HEADER")
        assert canvas is not None and header is not None, [r.type for r in area.regions]
        # Regions the gate does not know (the asset shelf of newer hosts, for
        # painting) are not laid out over the canvas of an editor in view mode.
        others = [(r.type, r.width, r.height) for r in area.regions
                  if r.type not in ("WINDOW", "HEADER", "TOOL_HEADER", "UI", "TOOLS", "HUD")]
        assert all(width <= 1 or height <= 1 for _, width, height in others), others

        def on_canvas(point, handled_in=canvas, **kwargs):
            with bpy.context.temp_override(window=window, area=area, region=handled_in):
                return pointer_on_canvas(bpy.context, _Event(*point), **kwargs)

        middle = _centre(canvas)
        assert on_canvas(middle) is True
        assert on_canvas(middle, handled_in=None) is True
        assert on_canvas(middle, handled_in=header) is False
        assert on_canvas(_centre(header)) is False
        assert on_canvas((canvas.x, canvas.y)) is True
        assert on_canvas((canvas.x + canvas.width, canvas.y)) is False
        assert on_canvas((canvas.x, canvas.y + canvas.height)) is False
        assert on_canvas(middle, region=header) is False

        for name, kind in SWITCHES:
            setattr(space, name, True)
            _redraw(window, area)
            control = _region(area, kind)
            point = _centre(control)
            inside = (canvas.x <= point[0] < canvas.x + canvas.width
                      and canvas.y <= point[1] < canvas.y + canvas.height)
            assert control.width > 1 and control.height > 1, (kind, control.width, control.height)
            assert inside, "%s lies beside the canvas region here" % kind
            assert on_canvas(point) is False, kind
            assert on_canvas(point, handled_in=control) is False, kind
            setattr(space, name, False)          # hidden at once, before the host lays it out anew
            assert on_canvas(point) is True, kind
            _redraw(window, area)
            assert on_canvas(point) is True, kind
    finally:
        for name, value in kept.items():
            setattr(space, name, value)
        area.type = kept_type
        _redraw(window, area)


CHECKS = {
    "the pointer over the real regions of an Image Editor": real_regions,
}

TESTS = {
    "tests/ui/test_pointer_gate.py": left_out(),
    "tests/ui/test_pointer_gate_hostile.py": left_out(),
}
