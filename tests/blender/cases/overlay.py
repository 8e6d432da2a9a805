"""quillmere2.compositor.overlay: the draw callbacks run with an Image Editor
context of plain objects (the module's `bpy` swapped for one holding it) over
a real document and runner state: the composite drawn over a region-sized
float offscreen away from its corner with the theme's checkerboard, an
inspected mask in its place, and the composite published into the
composite image's texture. Inside Blender only: the callbacks registered
with a real Image Editor and drawn by the host's own redraw. The theme's
checkerboard settings; what the editor shows where the native path publishes
(read from the virtual screen); the overlay tests inside Blender."""
import types

import numpy as np

from ._common import fill, image, left_out, region_pixels, remove, rgba, screen_region, texture_pixels

W, H = 36, 24
CANVAS = (8, 5)


class _Region:
    """The main region: an 8 x 5 canvas at twice its size, its corner at
    (-3, 4), so that it starts left of the region."""

    type = "WINDOW"
    width, height = W, H

    def __init__(self):
        self.view2d = types.SimpleNamespace(region_to_view=lambda x, y: ((x + 3) / 16, (y - 4) / 10))


class _Space:
    type = "IMAGE_EDITOR"

    def __init__(self, shown):
        self.image = shown

    def as_pointer(self):
        return 0x0E1A7


class _Shown:
    """A document of the current scene whose composite an Image Editor of
    plain objects shows, with a runner state holding an offscreen composite
    of `pixels`; the module's `bpy` is one whose context is that editor's.
    Everything is taken out again on leaving."""

    def __init__(self, pixels):
        self.pixels = pixels

    def __enter__(self):
        import bpy
        import gpu
        from quillmere2.compositor import overlay, run
        from quillmere2.core import utils
        group = bpy.context.scene.quillmere
        self.dc = dc = group.documents.add()
        dc.uid = "qm job overlay"
        dc.width, dc.height = CANVAS
        dc.composite = utils.new_image("qm job overlay composite", *CANVAS)
        dc.composite.use_half_precision = False
        self.off = gpu.types.GPUOffScreen(CANVAS[0], CANVAS[1], format="RGBA32F")
        fill(self.off, self.pixels)
        run._states[run._key(bpy.context.scene, dc)] = {"off": self.off, "live_stroke": True}
        self.state_of = lambda: run._states[run._key(bpy.context.scene, dc)]
        self.space = _Space(dc.composite)
        self.context = types.SimpleNamespace(
            area=types.SimpleNamespace(type="IMAGE_EDITOR"), region=_Region(), space_data=self.space,
            scene=bpy.context.scene, preferences=bpy.context.preferences)
        self.saved_bpy = overlay.bpy
        overlay.bpy = types.SimpleNamespace(context=self.context)
        return self

    def __exit__(self, *exc):
        import bpy
        from quillmere2.compositor import overlay, run
        from quillmere2.gpu import textures
        from quillmere2.ui import matte_inspector
        overlay.bpy = self.saved_bpy
        overlay._failed = False
        matte_inspector.clear()
        run._states.pop(run._key(bpy.context.scene, self.dc), None)
        composite = self.dc.composite
        group = bpy.context.scene.quillmere
        group.documents.remove(len(group.documents) - 1)
        self.off.free()
        textures.invalidate()
        remove(composite)
        return False


def _draw(shown, callback):
    return region_pixels(W, H, lambda: callback(), origin=(6, 5), format="RGBA32F")


def composite_over_the_region():
    from quillmere2.compositor import overlay
    with _Shown(rgba(71, CANVAS[1], CANVAS[0])) as shown:
        return _draw(shown, overlay.draw_composite_overlay), overlay._failed


def mask_in_the_composites_place():
    from quillmere2.compositor import overlay
    from quillmere2.ui import matte_inspector
    with _Shown(rgba(73, CANVAS[1], CANVAS[0])) as shown:
        mask = image("qm job overlay mask", rgba(75, CANVAS[1], CANVAS[0]))
        try:
            layer = shown.dc.layers.add()
            layer.uid = "qm job overlay layer"
            layer.layer_type = "GROUP"
            layer.mask = mask
            matte_inspector.show(shown.space, shown.dc, layer)
            return _draw(shown, overlay.draw_composite_overlay), _draw(shown, overlay.draw_mask_inspection)
        finally:
            remove(mask)


def published_composite():
    import gpu
    from quillmere2.compositor import overlay
    with _Shown(rgba(77, CANVAS[1], CANVAS[0])) as shown:
        overlay.publish_native_canvas()
        return texture_pixels(gpu.texture.from_image(shown.dc.composite)), overlay._failed


DRAWS = {
    "the composite over a region, on the theme's checkerboard": composite_over_the_region,
    "an inspected mask in the composite's place, and alone": mask_in_the_composites_place,
    "the composite published into its image's texture": published_composite,
}


def checkerboard_theme():
    import bpy
    ui = bpy.context.preferences.themes[0].user_interface
    return {"primary": [round(v, 6) for v in ui.transparent_checker_primary],
            "secondary": [round(v, 6) for v in ui.transparent_checker_secondary],
            "size": ui.transparent_checker_size, "size is an int": type(ui.transparent_checker_size) is int}


FACTS = {"the theme's transparency checkerboard": checkerboard_theme}


def drawn_by_the_hosts_redraw():
    """The callbacks registered with an Image Editor that shows the document,
    run by the host's own redraw in its real main region: the composite (one
    opaque colour) is drawn at the image's centre, nothing fails, and the
    region's framebuffer stays bound."""
    import bpy
    import gpu
    from quillmere2.compositor import overlay
    seen = {}
    colour = (0.25, 0.5, 0.75, 1.0)
    with _Shown(np.broadcast_to(np.array(colour, np.float32), (CANVAS[1], CANVAS[0], 4)).copy()) as shown:
        overlay.bpy = shown.saved_bpy                     # the host's own context from here on
        area = bpy.context.window.screen.areas[0]
        kind = area.type
        area.type = "IMAGE_EDITOR"
        area.spaces.active.image = shown.dc.composite

        def callback():
            context = bpy.context
            if context.area != area or context.region.type != "WINDOW":
                return
            framebuffer = gpu.state.active_framebuffer_get()
            overlay.publish_native_canvas()
            overlay.draw_composite_overlay()
            overlay.draw_mask_inspection()
            centre = context.region.view2d.view_to_region(0.5, 0.5, clip=False)
            viewport = gpu.state.viewport_get()
            seen["bound"] = framebuffer.is_bound
            seen["pixel"] = framebuffer.read_color(viewport[0] + centre[0], viewport[1] + centre[1], 1, 1, 4, 0,
                                                   "FLOAT").to_list()

        handle = bpy.types.SpaceImageEditor.draw_handler_add(callback, (), "WINDOW", "POST_PIXEL")
        try:
            bpy.ops.wm.redraw_timer(type="DRAW_WIN", iterations=1)
        finally:
            bpy.types.SpaceImageEditor.draw_handler_remove(handle, "WINDOW")
            area.type = kind
        assert seen, "the callback did not run"
        assert seen["bound"] and overlay._failed is False
        # The region's overlay framebuffer holds display-encoded (sRGB) colour.
        encoded = [12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055 for c in colour[:3]]
        np.testing.assert_allclose(np.ravel(seen["pixel"]), encoded + [1.0], atol=1.5 / 255)


def editor_shows_what_the_native_path_promises():
    """`publish_native_canvas` registered before the host draws the image, in
    an Image Editor showing the composite image (its own pixels red, the
    runner's composite blue): where the native path keeps the live canvas,
    the screen shows the published blue; where it hands the document over to
    the overlay path, the host's editor shows the image's red pixels."""
    import bpy
    from quillmere2.compositor import overlay
    width, height = CANVAS
    blue = np.broadcast_to(np.array((0, 0, 1, 1), np.float32), (height, width, 4)).copy()
    with _Shown(blue) as shown:
        overlay.bpy = shown.saved_bpy                     # the host's own context from here on
        shown.dc.composite.pixels.foreach_set(np.tile(np.float32((1, 0, 0, 1)), width * height))
        area = bpy.context.window.screen.areas[0]
        kind = area.type
        area.type = "IMAGE_EDITOR"
        area.spaces.active.image = shown.dc.composite
        region = next(r for r in area.regions if r.type == "WINDOW")
        handle = bpy.types.SpaceImageEditor.draw_handler_add(overlay.publish_native_canvas, (), "WINDOW",
                                                             "PRE_VIEW")
        try:
            bpy.ops.wm.redraw_timer(type="DRAW_WIN_SWAP", iterations=2)
            shows = screen_region(region)
            kept = shown.state_of()["live_stroke"]
        finally:
            bpy.types.SpaceImageEditor.draw_handler_remove(handle, "WINDOW")
            area.type = kind
        red = int(((shows[..., 0] > 0.8) & (shows[..., 1:] < 0.2).all(-1)).sum())
        blue = int(((shows[..., 2] > 0.8) & (shows[..., :2] < 0.2).all(-1)).sum())
        print("     Blender %s's Image Editor shows %s" % (
            bpy.app.version_string, "the published texture" if kept else "the image's own pixels"))
        assert overlay._failed is False
        assert (blue > 0 and red == 0) if kept else (red > 0 and blue == 0), (kept, red, blue)


CHECKS = {"drawn by the host's own redraw of an Image Editor": drawn_by_the_hosts_redraw,
          "the Image Editor shows what the native canvas path promises": editor_shows_what_the_native_path_promises}

TESTS = {
    "tests/compositor/test_overlay.py": left_out(always=[
        # the child interpreter is Debian's python3 with the stand-in host
        "test_a_fresh_module_starts_without_failure",
    ]),
    "tests/compositor/test_overlay_hostile.py": left_out(always=[
        "test_a_failure_in_a_fresh_interpreter_is_one_line_and_no_crash",
    ]),
}
