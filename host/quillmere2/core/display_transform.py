"""The display transform of an opened result: what the scene's colour
management did to a render, carried over to the document that shows it.

`prepare_scene(editable, scene, binding)` answers None when there is nothing
to carry: a source that holds data (the binding's "data" entry), or a scene
that shows renders with the "Standard" view transform, no look, exposure 0
and gamma 1. Otherwise it answers the tuple (settings, (editable, preview)):

- `settings`: a dict of the scene's `view_transform`, `look`, `exposure` and
  `gamma`;
- `preview`: a new image named after `editable` with " Display" appended,
  holding the editable pixels with the scene's exposure and gamma applied
  (colour times 2 ** exposure, then positive values raised to 1 / gamma;
  alpha kept): the render as the scene's view showed it, before the view
  transform itself.

`assign(layer, settings, images)` writes the settings as ID properties of
the layer's image ("display_view_transform", "display_look",
"display_exposure", "display_gamma") and names the preview's source on the
preview ("display_preview_of").

Every call is recorded in `calls` as (function name, arguments), emptied at
every host reset.
"""
import numpy as np

from quillmere2.core.utils import image_to_np, new_image, np_to_image

calls = []


def _settings(scene):
    view = scene.view_settings
    return {"view_transform": view.view_transform, "look": view.look,
            "exposure": float(view.exposure), "gamma": float(view.gamma)}


def prepare_scene(editable, scene, binding):
    calls.append(("prepare_scene", (editable, scene, binding)))
    if binding and binding.get("data", False):
        return None
    settings = _settings(scene)
    if (settings["view_transform"], settings["look"], settings["exposure"], settings["gamma"]) == \
            ("Standard", "None", 0.0, 1.0):
        return None
    pixels = image_to_np(editable)
    if pixels is None:
        raise ValueError("The result image \"%s\" holds no pixels to prepare" % editable.name)
    shown = pixels.copy()
    with np.errstate(all="ignore"):
        colour = shown[..., :3] * np.float32(2.0 ** settings["exposure"])
        gamma = settings["gamma"]
        if gamma > 0.0 and gamma != 1.0:
            colour = np.where(colour > 0, np.power(np.maximum(colour, 0), np.float32(1.0 / gamma)), colour)
    shown[..., :3] = colour
    preview = new_image(editable.name + " Display", shown.shape[1], shown.shape[0])
    np_to_image(preview, shown)
    return (settings, (editable, preview))


def assign(layer, settings, images):
    calls.append(("assign", (layer, settings, images)))
    editable, preview = images
    image = layer.image if layer.image is not None else editable
    image["display_view_transform"] = settings["view_transform"]
    image["display_look"] = settings["look"]
    image["display_exposure"] = settings["exposure"]
    image["display_gamma"] = settings["gamma"]
    preview["display_preview_of"] = editable.name


def _reset():
    calls.clear()


try:
    import bpy
    bpy.testing.on_reset(_reset)
except (ImportError, AttributeError):
    pass
