"""Test controls of the stand-in host (no such module exists in the host).

`reset()` gives every test the same start: no images, node groups or
materials; one scene "Scene"; one window manager with one open window, whose
screen holds one Image Editor area, current in the context (no current area
or region); one workspace "Layout" with no tools, shown by every window; no
draw callbacks; the default theme; no timers, the timer clock at 0 and timer
registration working; no job running; the default colour spaces; renames
onto a taken name numbering the renamed ID; saves of an empty render slot
writing nothing; operators that run as the host's do, with no calls
recorded; the add-on modules of `ADDONS` registered; the reset hooks of
loaded outside modules run (`on_reset`); `time.monotonic` the real clock
again.

Editor drawing: `draw_region` redraws an editor region as the host does and
answers its pixels; `set_region`, `set_view` and `set_tool` arrange the
editor it draws (see `draw_region`).
"""
import importlib
import time

from . import _data, _context, _rna, app, ops, types
from .app import timers as _timers

# Add-on modules whose `register()` runs once, as when the host starts with
# the add-on enabled: the document model on Scene.
ADDONS = ("quillmere2.props.model",)

_reset_hooks = []
_registered_addons = set()


def on_reset(function):
    """Runs `function()` at every reset, after the host data is fresh (for the
    caches of outside modules). Returns `function`, so it works as a decorator."""
    if function not in _reset_hooks:
        _reset_hooks.append(function)
    return function


def reset():
    set_profile("5.2")
    _timers._reset()
    ops._reset()
    time.monotonic = _real_monotonic
    refuse_empty_slot_saves(True)
    app._running_jobs.clear()
    types.colorspace_names[:] = types.DEFAULT_COLORSPACES
    types.DATA_COLORSPACES.clear()
    types.DATA_COLORSPACES.update(types.DEFAULT_DATA_COLORSPACES)
    context = _context.context
    context._s_layers.clear()
    types.screen._clear_draw_handlers()
    context._s_preferences.__dict__["themes"] = types.StructList([types.Theme()])
    _data.reset()
    scene = _data.data.scenes[0]
    context._s_state.update(window=None, area=None, region=None, scene=scene)
    window = open_window(scene=scene)
    context._s_state["window"] = window
    for name in ADDONS:
        if name not in _registered_addons:
            try:
                module = importlib.import_module(name)
            except ModuleNotFoundError as error:
                if not name.startswith(str(error.name)):
                    raise
                continue        # the add-on's modules are not on the path
            module.register()
            _registered_addons.add(name)
    for hook in list(_reset_hooks):
        hook()


# -- windows and context ---------------------------------------------------------


def open_window(areas=("IMAGE_EDITOR",), scene=None, make_current=False):
    """Opens a window whose screen holds one area per entry of `areas` (space
    types), showing `scene` (default: the context's scene)."""
    if isinstance(areas, str):
        areas = (areas,)
    manager = _data.data.window_managers[0]
    window = types.Window(types.Screen("Layout", tuple(areas)),
                          scene or _context.context.scene or _data.data.scenes[0])
    window.__dict__["_s_workspace"] = _data.data.workspaces[0]
    manager.windows._s_items.append(window)
    if make_current:
        set_window(window)
    return _rna.wrap(window)


def close_window(window):
    """Closes a window: it leaves `window_manager.windows`, stops being the
    current window, and it and its editors raise ReferenceError when used."""
    for manager in _data.data.window_managers:
        items = manager.windows._s_items
        if any(_rna.same(w, window) for w in items):
            items[:] = [w for w in items if not _rna.same(w, window)]
            break
    else:
        raise ValueError("close_window(): the window is not open")
    state = _context.context._s_state
    if _rna.same(state["window"], window):
        state.update(window=None, area=None, region=None)
    screen = window.screen
    for area in screen.areas:
        for struct_ in list(area.spaces) + list(area.regions):
            struct_._s_invalidate()
        area._s_invalidate()
    screen._s_invalidate()
    window._s_invalidate()


def set_window(window, area=None, region=None):
    """Makes `window` (or None) current, with an optional current area and
    region of it."""
    if window is not None:
        window.as_pointer()
    _context.context._s_state.update(window=window, area=area, region=region)


def set_area(area, region=None):
    """Makes an area current (and a region: by default the area's "WINDOW")."""
    if region is None and area is not None:
        region = next((r for r in area.regions if r.type == "WINDOW"), None)
    _context.context._s_state.update(area=area, region=region)


def set_scene(scene):
    """Makes `scene` the context's scene and the current window's scene."""
    state = _context.context._s_state
    state["scene"] = scene
    if state["window"] is not None:
        state["window"].scene = scene


def image_editor(window=None):
    """The first Image Editor area of a window (default: the current one)."""
    window = window or _context.context.window
    for area in window.screen.areas:
        if area.type == "IMAGE_EDITOR":
            return area
    return None


# -- app state --------------------------------------------------------------------


def set_job_running(job_type, running=True):
    if job_type not in app.JOB_TYPES:
        raise ValueError("unknown job type %r" % (job_type,))
    if running:
        app._running_jobs.add(job_type)
    else:
        app._running_jobs.discard(job_type)


def advance_timers(seconds=0.0):
    """Moves the timer clock on by `seconds`, running the timers that fall due
    (see `bpy.app.timers`); returns the number of timer calls."""
    return _timers.advance(seconds)


def run_timers():
    """One tick at the current time: runs the timers due now."""
    return _timers.advance(0.0)


def refuse_timer_registration(refused=True):
    """Until the next reset, `bpy.app.timers.register` raises RuntimeError and
    registers nothing (refused), or registers as usual."""
    _timers._refused = bool(refused)


def load_file():
    """What loading a file does to what outlives it in the host: the timers
    not registered with `persistent=True` are dropped, and the images of the
    file before are gone (references to them raise ReferenceError). Scenes,
    windows and the rest of the data stay as they are."""
    _timers._drop_non_persistent()
    _data.data.images._s_clear()


def timer_clock():
    return _timers._clock_now()


def registered_timers():
    return [entry.function for entry in _timers._timers.values()]


# Where `monotonic()` starts: far enough from 0 that a time recorded as 0.0
# ("never") lies well in the past, as it does on a real clock.
MONOTONIC_START = 1000.0
_real_monotonic = time.monotonic


def monotonic():
    """Seconds on a monotonic clock that moves with the timer clock and with
    nothing else: `MONOTONIC_START` plus `timer_clock()`."""
    return MONOTONIC_START + _timers._clock_now()


def follow_timer_clock():
    """Until the next reset, `time.monotonic()` reads `monotonic()`, so that
    code timing itself with the monotonic clock sees exactly the time that
    `advance_timers` moves on (and none passes while a test runs)."""
    time.monotonic = monotonic


# -- images and colour spaces ----------------------------------------------------------


def add_image(name, width=0, height=0, *, type="IMAGE", source="FILE", float_buffer=True,
              pixels=None, colorspace=None):
    """An image as files, render results and Viewers give them: `width` x
    `height` pixels of `pixels` (flat or (h, w, 4), default transparent
    black), or no data at all with size (0, 0)."""
    image = types.Image(name, width, height, float_buffer=float_buffer, type=type,
                        colorspace=colorspace)
    image.__dict__["_s_values"]["source"] = source
    image._s_fill(width, height, (0.0, 0.0, 0.0, 0.0))
    if pixels is not None:
        image.pixels.foreach_set(pixels)
        image.__dict__["_s_saved"] = image._s_buffer.copy()
        image.__dict__["_s_dirty"] = False
    return _data.data.images._s_add(image, name)


# What differs between the host versions the stand-in can behave as, besides
# the gpu module's differences (`gpu.testing.profile`): `bpy.app.version`
# (Image Editors of releases before 5.2 draw an image's pixels, not a texture
# published into the image), the rename rule, and
# which of ID.session_uid, ID.is_editable, Scene.node_tree (the compositor
# tree embedded in the scene) and Scene.compositing_node_group (a compositor
# node group of bpy.data.node_groups) exist, and whether new materials come
# with their node tree (`Material.use_nodes` deprecated, warning when
# assigned).
PROFILES = {
    "3.4": dict(version=(3, 4, 1), rename="RENAME_OTHER", session_uid=False, is_editable=False, node_tree=True,
                compositing_node_group=False, materials_with_nodes=False),
    "4.3": dict(version=(4, 3, 2), rename="NUMBER_RENAMED", session_uid=True, is_editable=True, node_tree=True,
                compositing_node_group=False, materials_with_nodes=False),
    "5.2": dict(version=(5, 2, 2), rename="NUMBER_RENAMED", session_uid=True, is_editable=True, node_tree=False,
                compositing_node_group=True, materials_with_nodes=True),
}


def _profile_attributes():
    return {"ID.session_uid": (types.ID, "session_uid"), "ID.is_editable": (types.ID, "is_editable"),
            "Scene.node_tree": (types.Scene, "node_tree"),
            "Scene.compositing_node_group": (types.Scene, "compositing_node_group")}


def set_profile(name):
    """Until the next reset, behave as host version `name`: "5.2" (the
    default, the host API the modules are written for), "4.3" or "3.4" (see
    `PROFILES` here and in `gpu.testing`). An attribute the version does not
    have is missing as there (AttributeError, `hasattr` false)."""
    import gpu
    if name not in PROFILES:
        raise ValueError("set_profile(): name must be one of %s, not %r" % (sorted(PROFILES), name))
    gpu.testing.profile(name)
    chosen = PROFILES[name]
    app.version = app.version_file = chosen["version"]
    app.version_string = "%d.%d.%d" % chosen["version"]
    set_rename_rule(chosen["rename"])
    types.Material._s_made_with_nodes = chosen["materials_with_nodes"]
    for feature, (owner, attribute) in _profile_attributes().items():
        gpu.testing.show(owner, attribute, chosen[feature.split(".")[1]])


def hidden_call(name):
    """The stand-in's own call or attribute `name` ("ID.session_uid",
    "GPUTexture.filter_mode", ...) whether the profile hides it or not, for a
    layer that supplies what a host lacks; None for the ones no such layer
    can supply (the scene's compositor trees)."""
    import gpu
    if name.startswith("Scene."):
        return None
    attributes = _profile_attributes()
    if name in attributes:
        return gpu.testing.hidden(*attributes[name])
    return gpu.testing.hidden_call(name)


def set_rename_rule(rule):
    """How a rename onto a taken name resolves until the next reset:
    "NUMBER_RENAMED" (newer hosts: the renamed ID gets a numbered name) or
    "RENAME_OTHER" (Blender 3.4: the other ID gets one). See `bpy._data`."""
    if rule not in _data.RENAME_RULES:
        raise ValueError("set_rename_rule(): rule must be one of %s, not %r" % (_data.RENAME_RULES, rule))
    _data.rename_rule = rule


def viewer_image(pixels=None, loaded=True, size=None):
    """The compositor's Viewer image as the host finds or makes it (see
    `bpy.data.images._s_ensure_viewer`); with `pixels` ((h, w, 4) floats,
    premultiplied as the compositor writes them), the output of an evaluated
    Viewer written into it. With `loaded` false the host has not loaded the
    Viewer's buffer: `pixels` is empty, `save_render` still gives the
    output, and `size` is what the image reports ((0, 0) or the output's
    size; default the output's size). Its GPU texture is the host's 1 x 1
    placeholder either way (see `gpu.texture`)."""
    import numpy as np
    image = _data.data.images._s_ensure_viewer()
    if pixels is not None:
        pixels = np.asarray(pixels, dtype=np.float32)
        height, width = pixels.shape[:2]
        flat = np.ascontiguousarray(pixels).reshape(-1).copy()
        image.__dict__["_s_output"] = (width, height, flat)
        if loaded:
            image._s_fill(width, height, (0.0, 0.0, 0.0, 0.0))
            image.pixels.foreach_set(pixels)
            image.__dict__["_s_saved"] = image._s_buffer.copy()
            image.__dict__["_s_dirty"] = False
        else:
            image._s_fill(0, 0, (0.0, 0.0, 0.0, 0.0))
            shown = (width, height) if size is None else tuple(size)
            image.__dict__["_s_width"], image.__dict__["_s_height"] = shown
        image._s_render_changed()
    return image


def viewer_output(node, pixels):
    """What the compositor gives the Viewer `node` when it is evaluated
    (`bpy.ops.node.activate_viewer`): (h, w, 4) floats written into the
    Viewer image then, as `viewer_image(pixels)` does; None for no output."""
    import numpy as np
    node.as_pointer()
    node.__dict__["_s_viewer_output"] = None if pixels is None else np.array(pixels, dtype=np.float32)


# -- operators ------------------------------------------------------------------------------


def operator_result(idname, result=None):
    """Until the next reset, the operator `idname` ("node.activate_viewer")
    answers `result` (a set such as {"CANCELLED"}) after its poll and does
    nothing else; None makes it run as the host's does again."""
    if idname not in ops._OPERATORS:
        raise ValueError("operator_result(): the stand-in has no operator %r" % (idname,))
    if result is None:
        ops._forced.pop(idname, None)
    else:
        ops._forced[idname] = frozenset(result)


def operator_calls():
    """What each operator call since the last reset saw (`bpy.ops.Call`)."""
    return list(ops.calls)


# -- renders ------------------------------------------------------------------------------


def render_result(slots=8):
    """The render result image "Render Result" (type "RENDER_RESULT", source
    "VIEWER") as the host makes it for the first render: `slots` empty
    render slots "Slot 1" ... , the first active. Made once; later calls
    return it."""
    for image in _data.data.images:
        if image.type == "RENDER_RESULT":
            return image
    image = types.Image("Render Result", 0, 0, float_buffer=True, type="RENDER_RESULT")
    image.__dict__["_s_values"]["source"] = "VIEWER"
    for _ in range(slots):
        image.render_slots.new()
    return _data.data.images._s_add(image, "Render Result")


def store_render(slot=None, combined=None, *, layers=None, composite=None, views=None):
    """Puts a finished render into a render slot of the render result
    (default: the active one), as rendering does; returns the image.

    `combined`: an (h, w, 4) premultiplied array, the "Combined" pass of the
    view layer "ViewLayer" (shorthand for `layers`). `layers`: {view layer
    name: {pass name: array, or {view: array}}}. `composite`: the
    compositor's output (array or {view: array}). `views`: the view names of
    a multi-view render (default: a mono render). Rows are bottom-up."""
    from .types.render import Render
    image = render_result()
    render = Render.build(combined, layers, composite, views)
    index = image.render_slots.active_index if slot is None else slot
    image.render_slots[index].__dict__["_s_render"] = render
    image._s_render_changed()
    return image


def refuse_empty_slot_saves(refused=True):
    """Until the next reset, `save_render` of the render result whose active
    slot holds no render raises as Blender does (refused, the default), or
    writes nothing."""
    from .types import image
    image.EMPTY_SLOT_SAVES["refused"] = bool(refused)


def set_linked(id_, linked=True):
    """Marks an ID as linked from a library file, which makes it not editable
    (`is_editable` False, as the host reports linked data), or local again."""
    id_.__dict__["_s_editable"] = not linked


def register_colorspace(name, is_data=False):
    """Makes `name` a valid `colorspace_settings.name` until the next reset."""
    if name not in types.colorspace_names:
        types.colorspace_names.append(name)
    if is_data:
        types.DATA_COLORSPACES.add(name)


# -- editor regions and drawing ------------------------------------------------------


def set_region(region, x=None, y=None, width=None, height=None):
    """Moves or resizes a region: its rectangle in window pixels (the host
    keeps these read-only). Sizes are whole numbers of at least 0."""
    region.as_pointer()
    d = region.__dict__
    for name, value in (("x", x), ("y", y), ("width", width), ("height", height)):
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("set_region(): %s must be an int, not %s" % (name, type(value).__name__))
        if name in ("width", "height") and value < 0:
            raise ValueError("set_region(): %s must be at least 0, not %d" % (name, value))
        d[name] = value


def set_view(region, zoom=None, pan=(0.0, 0.0)):
    """Sets the 2D view of a region: `zoom` in region pixels per view unit (a
    number, or one per axis), `pan` the region position of the view point
    (0, 0). In an Image Editor that shows an image of W x H pixels at the
    editor's zoom z with the image's lower-left corner at region pixel
    (px, py), that is zoom (W z, H z) and pan (px, py). `zoom` None goes back
    to the default view, which fits the image to the region."""
    view2d = region.view2d
    if zoom is None:
        view2d.__dict__["_s_view"] = None
        return
    zx, zy = (zoom, zoom) if not isinstance(zoom, (tuple, list)) else zoom
    px, py = pan
    values = tuple(float(v) for v in (zx, zy, px, py))
    if not all(v == v and abs(v) != float("inf") for v in values) or values[0] == 0 or values[1] == 0:
        raise ValueError("set_view(): zoom must be finite and not 0, pan finite, not %r" % ((zoom, pan),))
    view2d.__dict__["_s_view"] = values


def set_tool(idname, mode="VIEW", space_type="IMAGE_EDITOR", workspace=None):
    """Makes `idname` the active tool of the editor kind in `mode`, as
    choosing it in the toolbar does (None: no tool), in `workspace` (default:
    the current window's)."""
    workspace = workspace or _context.context.workspace
    return workspace.tools._s_set(space_type, mode, idname)


# The host's pixel space is shifted by a hundredth of a pixel, so that an
# edge on a pixel's centre line falls on one side of it.
PIXEL_OFFSET = 0.01


def _find_area(region):
    for manager in _data.data.window_managers:
        for window in manager.windows:
            for area in window.screen.areas:
                if any(_rna.same(r, region) for r in area.regions):
                    return window, area
    raise ValueError("draw_region(): the region belongs to no open window")


def _ortho(x0, x1, y0, y1):
    """The host's orthographic projection of the rectangle onto clip space
    (depth from -100 to 100)."""
    from mathutils import Matrix
    return Matrix(((2.0 / (x1 - x0), 0.0, 0.0, -(x1 + x0) / (x1 - x0)),
                   (0.0, 2.0 / (y1 - y0), 0.0, -(y1 + y0) / (y1 - y0)),
                   (0.0, 0.0, -0.01, 0.0),
                   (0.0, 0.0, 0.0, 1.0)))


def draw_region(region=None, callback=None, args=(), *, clear=(0.0, 0.0, 0.0, 0.0),
                format="RGBA16F", in_window=False):
    """Redraws an editor region as the host does and answers its pixels.

    The region (default: the current context's region, else the "WINDOW"
    region of the current window's first Image Editor) is drawn into a real
    framebuffer of the region's size, its colour cleared to `clear` and its
    depth to 1: the framebuffer is bound, the viewport and scissor box cover
    the region with the scissor test on, the model-view matrix is the
    identity, the blend mode is "NONE" and the depth test "LESS_EQUAL" (as
    the host leaves them for an Image Editor's callbacks), and the context's
    window, area and region are the region's own for the duration. Then, as
    the host does, the draw callbacks registered with `draw_handler_add` of the
    editor's space class for this region type run in registration order:
    "PRE_VIEW" and "POST_VIEW" ones with a projection of view coordinates
    (for an Image Editor the image spans 0 to 1), then "POST_PIXEL" ones with
    the host's pixel-space projection, which maps region position (x, y) to
    the framebuffer position (x + 0.01, y + 0.01) (a vertex at (0, 0) lies
    on the region's lower-left corner; the hundredth settles which pixel an
    edge through pixel centres covers). With `callback`, only
    `callback(*args)` runs, in pixel space, in place of the registered ones.

    `in_window=True` draws as a host that renders regions straight into the
    window framebuffer: the framebuffer then reaches the region's far corner
    and the viewport lies at the region's window position (`region.x`,
    `region.y`), which `gpu.state.viewport_get()` answers inside the
    callbacks; the pixels answered are still the region's.

    Answers a float32 array (height, width, 4), row 0 the bottom row, in the
    framebuffer's `format` ("RGBA8", "RGBA16F" (the Image Editor's), ...).
    A callback's exception leaves the redraw and reaches the caller after the
    framebuffer, matrices, blend mode, depth test and context are put back
    (the host would print it and go on). To see what a callback leaves
    behind, pass a callback that sets the state, calls it and reads the
    state.
    """
    import numpy as np
    import gpu

    context = _context.context
    if region is None:
        region = context.region
        if region is None:
            area = image_editor()
            region = next(r for r in area.regions if r.type == "WINDOW")
    window, area = _find_area(region)
    width, height = region.width, region.height
    if width < 1 or height < 1:
        raise ValueError("draw_region(): the region has no pixels (%d x %d)" % (width, height))
    vx, vy = (region.x, region.y) if in_window else (0, 0)
    offscreen = gpu.types.GPUOffScreen(vx + width, vy + height, format=format)
    space = area.spaces.active
    if callback is not None:
        stages = (("POST_PIXEL", [(callback, tuple(args))]),)
    else:
        kind = type(space).__name__
        stages = tuple((stage, [(h.callback, h.args) for h in types.screen.draw_handlers(kind, region.type, stage)])
                       for stage in ("PRE_VIEW", "POST_VIEW", "POST_PIXEL"))
    view2d = region.view2d
    blend, depth = gpu.state.blend_get(), gpu.state.depth_test_get()
    try:
        with offscreen.bind(), gpu.matrix.push_pop(), gpu.matrix.push_pop_projection(), \
                context.temp_override(window=window, area=area, region=region):
            gpu.state.active_framebuffer_get().clear(color=tuple(clear), depth=1.0)
            gpu.state.blend_set("NONE")
            gpu.state.depth_test_set("LESS_EQUAL")
            gpu.state.viewport_set(vx, vy, width, height)
            gpu.state.scissor_set(vx, vy, width, height)
            gpu.state.scissor_test_set(True)
            gpu.matrix.load_identity()
            for stage, calls in stages:
                if not calls:
                    continue
                if stage == "POST_PIXEL":
                    gpu.matrix.load_projection_matrix(
                        _ortho(-PIXEL_OFFSET, width - PIXEL_OFFSET, -PIXEL_OFFSET, height - PIXEL_OFFSET))
                else:
                    x0, y0 = view2d.region_to_view(0, 0)
                    x1, y1 = view2d.region_to_view(width, height)
                    gpu.matrix.load_projection_matrix(_ortho(x0, x1, y0, y1))
                gpu.matrix.load_identity()
                for function, function_args in calls:
                    function(*function_args)
            with offscreen.bind():
                pixels = gpu.state.active_framebuffer_get().read_color(vx, vy, width, height, 4, 0, "FLOAT")
            return np.array(pixels, dtype=np.float32).reshape(height, width, 4)
    finally:
        gpu.state.blend_set(blend)
        gpu.state.depth_test_set(depth)
        offscreen.free()
