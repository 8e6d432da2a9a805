"""Renders: the render slots of the "Render Result" image and the renders
they hold, the scene's render views, and writing a render to OpenEXR files as
`Image.save_render` does.

A render (`Render`) is what a finished render leaves in a slot: its size, its
views (one unnamed view for a mono render, "left" and "right" for a stereo
one), for each view layer its passes, and the compositor's output when the
compositor ran. Pixels are float32, premultiplied as renders are, rows
bottom-up as the host stores images.
"""
import os

import numpy as np

from .. import _openexr
from .._rna import bpy_struct, wrap
from ..props import BoolProperty, StringProperty
from ._base import StructList, name_property

__all__ = ("RenderSlot", "RenderSlots", "SceneRenderView", "RenderViews")

# Components of the passes the host knows, by pass name; other passes take
# theirs from their channel count.
_COMPONENTS = {"Combined": "RGBA", "Depth": "Z", "Mist": "Z", "Normal": "XYZ", "Position": "XYZ",
               "Vector": "XYZW", "UV": "UVA", "IndexOB": "X", "IndexMA": "X"}
_BY_COUNT = {1: "X", 2: "XY", 3: "RGB", 4: "RGBA"}


def pass_components(name, channels):
    components = _COMPONENTS.get(name)
    if components is None and name.startswith("Crypto"):
        components = "rgba"             # the host names Cryptomatte channels in lower case
    if components is None or len(components) != channels:
        components = _BY_COUNT.get(channels) or "".join("C%d" % i for i in range(channels))
    return components


def _pixels(array, channels=None):
    array = np.asarray(array, np.float32)
    if array.ndim == 2:
        array = array[..., None]
    if array.ndim != 3 or (channels is not None and array.shape[2] != channels):
        raise ValueError("render pixels need the shape (height, width, channels), not %s"
                         % (array.shape,))
    return np.ascontiguousarray(array)


class Render:
    """One finished render.

    `views`: view names in render order ("" for the one view of a mono
    render). `layers`: view layer name -> pass name -> (components,
    {view: (h, w, len(components)) array}). `composite`: {view: (h, w, 4)} or
    None. A render is made with `Render.build` (see `bpy.testing.store_render`).
    """

    def __init__(self, width, height, views, layers, composite):
        self.width, self.height = width, height
        self.views = tuple(views)
        self.layers = layers
        self.composite = composite

    @classmethod
    def build(cls, combined=None, layers=None, composite=None, views=None):
        views = tuple(views) if views else ("",)
        if len(set(views)) != len(views):
            raise ValueError("render views must have different names: %r" % (views,))

        def per_view(value, channels=None):
            if isinstance(value, dict):
                if set(value) != set(views):
                    raise ValueError("render pixels for views %r, not %r" % (sorted(value), views))
                return {view: _pixels(value[view], channels) for view in views}
            array = _pixels(value, channels)
            return {view: array for view in views}

        if layers is None:
            layers = {"ViewLayer": {"Combined": combined}} if combined is not None else {}
        built = {}
        for layer, passes in layers.items():
            built[layer] = {}
            for name, value in passes.items():
                arrays = per_view(value)
                channels = next(iter(arrays.values())).shape[2]
                built[layer][name] = (pass_components(name, channels), arrays)
        composite = None if composite is None else per_view(composite, 4)
        sizes = {a.shape[:2] for passes in built.values() for _, arrays in passes.values()
                 for a in arrays.values()}
        sizes |= {a.shape[:2] for a in (composite or {}).values()}
        if len(sizes) != 1:
            raise ValueError("a render needs pixels of one size, not %s" % sorted(sizes))
        height, width = sizes.pop()
        return cls(width, height, views, built, composite)

    def combined(self, view):
        """The render's image of a view: the compositor's output, else the
        first view layer's Combined pass (RGBA)."""
        if self.composite is not None:
            return self.composite[view]
        for passes in self.layers.values():
            if "Combined" in passes:
                return passes["Combined"][1][view]
        return np.zeros((self.height, self.width, 4), np.float32)


# -- render slots -------------------------------------------------------------------


class RenderSlot(bpy_struct):
    """A render slot of the render result: `name`; holds a render or none."""

    _s_builtin = True
    name: StringProperty(default="", maxlen=64)

    def __init__(self, image=None, name=""):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = image
        d["_s_attr"] = "render_slots"
        d["_s_render"] = None
        self._s_values["name"] = name

    def clear(self, iuser=None):
        """Drops the slot's render."""
        self.__dict__["_s_render"] = None
        image = self._s_owner
        if image is not None:
            image._s_render_changed()


class RenderSlots(StructList):
    """`image.render_slots`: the slots in order, `active_index` (assigning
    clamps into the slots, as the host's range does), `active`, and
    `new(name="")`, which names an unnamed slot "Slot <n>"."""

    def __init__(self, image):
        super().__init__()
        self._s_image = image
        self._s_active = 0

    @property
    def active_index(self):
        return self._s_active

    @active_index.setter
    def active_index(self, value):
        if isinstance(value, (bool, float, str)) or not hasattr(value, "__index__"):
            raise TypeError("bpy_struct: item.attr = val: RenderSlots.active_index expected an int"
                            " type, not %s" % type(value).__name__)
        value = min(max(int(value.__index__()), 0), max(len(self._s_items) - 1, 0))
        changed = value != self._s_active
        self._s_active = value
        if changed:
            self._s_image._s_render_changed()

    @property
    def active(self):
        return wrap(self._s_items[self._s_active]) if self._s_items else None

    def new(self, name=""):
        if not isinstance(name, str):
            raise TypeError("RenderSlots.new(): name expected a string, not %s" % type(name).__name__)
        slot = RenderSlot(self._s_image, name or "Slot %d" % (len(self._s_items) + 1))
        self._s_items.append(slot)
        return wrap(slot)

    def _s_render(self):
        """The render of the active slot, or None."""
        if not self._s_items:
            return None
        return self._s_items[self._s_active].__dict__["_s_render"]


# -- render views ---------------------------------------------------------------------


class SceneRenderView(bpy_struct):
    """A render view of a scene: `name`, `use`, `file_suffix` (put before
    the extension of the files written per view) and `camera_suffix`."""

    _s_builtin = True
    use: BoolProperty(default=True)
    file_suffix: StringProperty(default="", maxlen=64)
    camera_suffix: StringProperty(default="", maxlen=64)

    def __init__(self, render=None, name="", suffix=""):
        super().__init__()
        d = self.__dict__
        d["_s_owner"] = render
        d["_s_attr"] = "views"
        d["_s_name"] = name
        self._s_values["file_suffix"] = suffix
        self._s_values["camera_suffix"] = suffix

    def _s_assign_name(self, value):
        views = self._s_owner.views if self._s_owner is not None else None
        taken = {v._s_name for v in views._s_items if not v == self} if views is not None else set()
        from .._data import unique_name
        self.__dict__["_s_name"] = unique_name(value, taken, "RenderView")

    name = name_property(_s_assign_name)


class RenderViews(StructList):
    """`scene.render.views`: "left" (suffix "_L") and "right" (suffix "_R")
    as the host makes a scene; `new(name)`, `remove(view)` (never "left" or
    "right")."""

    def __init__(self, render):
        super().__init__([SceneRenderView(render, "left", "_L"), SceneRenderView(render, "right", "_R")])
        self._s_render = render

    def new(self, name):
        if not isinstance(name, str):
            raise TypeError("RenderViews.new(): name expected a string, not %s" % type(name).__name__)
        from .._data import unique_name
        view = SceneRenderView(self._s_render, unique_name(name, {v._s_name for v in self._s_items},
                                                           "RenderView"))
        self._s_items.append(view)
        return wrap(view)

    def remove(self, view):
        index = next((i for i, item in enumerate(self._s_items) if item == view), None)
        if index is None:
            raise RuntimeError("Render view '%s' not found" % getattr(view, "name", view))
        if self._s_items[index]._s_name in ("left", "right"):
            raise RuntimeError("Render view '%s' cannot be removed" % view.name)
        del self._s_items[index]
        view._s_invalidate()


# -- writing ------------------------------------------------------------------------


def view_file_path(path, render_settings, view):
    """The file a view of a multi-view render goes to when views are written
    to separate files: the scene's suffix of that view (the view's own name
    when the scene has no such view; nothing while the scene's multiview is
    off) put before the extension."""
    if not render_settings.use_multiview:
        suffix = ""
    else:
        found = render_settings.views.get(view)
        suffix = found.file_suffix if found is not None else view
    stem, ext = os.path.splitext(path)
    return stem + suffix + ext


def _top_down(array):
    return np.ascontiguousarray(array[::-1])


def _color_channels(image, mode, prefix=""):
    """The channels of an RGBA image in a colour mode."""
    rgba = _top_down(image)
    if mode == "BW":
        luma = rgba[..., 0] * 0.2126 + rgba[..., 1] * 0.7152 + rgba[..., 2] * 0.0722
        return [(prefix + "Y", luma.astype(np.float32))]
    names = "RGBA" if mode == "RGBA" else "RGB"
    return [(prefix + c, rgba[..., i]) for i, c in enumerate(names)]


def layer_channel_name(layer, pass_name, view, component):
    """The name of one channel of a multilayer file: view layer, pass, the
    view when the file holds several, then the component."""
    parts = [layer, pass_name] + ([view] if view else []) + [component]
    return ".".join(parts)


def _multilayer_channels(render, views, mode):
    channels = []
    for view in views:
        shown = view if len(views) > 1 else ""
        if render.composite is not None:
            for name, values in _color_channels(render.composite[view], mode):
                channels.append((layer_channel_name("Composite", "Combined", shown, name), values))
        for layer, passes in render.layers.items():
            for pass_name, (components, arrays) in passes.items():
                data = _top_down(arrays[view])
                for i, component in enumerate(components):
                    channels.append((layer_channel_name(layer, pass_name, shown, component), data[..., i]))
    return channels


def _anaglyph(left, right):
    """An encoded stereo pair in one image: red from the first view, green
    and blue from the second, as the default red-cyan anaglyph."""
    out = right.copy()
    out[..., 0] = left[..., 0]
    return out


def write_render(render, path, scene):
    """Writes `render` to `path` under the scene's image settings, as
    `Image.save_render` does:

    - OpenEXR ("OPEN_EXR"): the render's image (`Render.combined`); a mono
      render goes to `path`. Several views go to one file per view (named by
      `view_file_path`) with `views_format` "INDIVIDUAL", to one file of
      one part per view with "MULTIVIEW", and to one encoded stereo image
      with "STEREO_3D".
    - Multilayer OpenEXR ("OPEN_EXR_MULTILAYER"): every pass of every view
      layer and the compositor's output ("Composite"), channels named by
      `layer_channel_name`; several views go to one file with "MULTIVIEW" or
      "STEREO_3D" (multilayer files cannot hold a stereo image) and to one
      file per view with "INDIVIDUAL".

    `color_mode` picks the colour channels, `color_depth` "16" writes half
    floats, `exr_codec` the compression. Other file formats are refused."""
    settings = scene.render.image_settings
    fmt = settings.file_format
    if fmt not in ("OPEN_EXR", "OPEN_EXR_MULTILAYER"):
        raise RuntimeError("Image.save_render(): the stand-in host writes OpenEXR files only, not %s" % fmt)
    options = dict(codec=settings.exr_codec, half=settings.color_depth == "16")
    mode = settings.color_mode
    views = render.views
    together = settings.views_format == "MULTIVIEW" or len(views) == 1
    # The files of a render of several views are marked with their views
    # while the scene renders several views.
    marked = views if len(views) > 1 and scene.render.use_multiview else ()
    if fmt == "OPEN_EXR_MULTILAYER":
        if together or settings.views_format == "STEREO_3D":
            _openexr.write(path, [_openexr.Part("", _multilayer_channels(render, views, mode))],
                           views=marked, **options)
        else:
            for view in views:
                _openexr.write(view_file_path(path, scene.render, view),
                               [_openexr.Part("", _multilayer_channels(render, (view,), mode))],
                               views=(view,) if marked else (), **options)
        return
    if len(views) == 1:
        _openexr.write(path, [_openexr.Part("", _color_channels(render.combined(views[0]), mode))],
                       **options)
    elif settings.views_format == "MULTIVIEW":
        parts = [_openexr.Part(view, _color_channels(render.combined(view), mode), view=view)
                 for view in views]
        _openexr.write(path, parts, views=marked, **options)
    elif settings.views_format == "STEREO_3D":
        image = _anaglyph(render.combined(views[0]), render.combined(views[1]))
        _openexr.write(path, [_openexr.Part("", _color_channels(image, mode))], **options)
    else:
        for view in views:
            _openexr.write(view_file_path(path, scene.render, view),
                           [_openexr.Part("", _color_channels(render.combined(view), mode))],
                           views=(view,) if marked else (), **options)
