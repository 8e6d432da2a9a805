"""quillmere2.core.scene_grab: the owning scene's output settings switched
for a save and put back, a float image saved as OpenEXR through them, and
the host's refusal to save an empty render slot."""
import os
import tempfile

import numpy as np

from ._common import image, remove, rendered, rgba

_SETTINGS = ("file_format", "color_mode", "color_depth", "exr_codec", "views_format")


def exr_settings_switch_and_restore():
    import bpy
    from quillmere2.core import scene_grab as sg
    settings = bpy.context.scene.render.image_settings
    seen = {"before": tuple(getattr(settings, f) for f in _SETTINGS)}
    for multilayer in (False, True):
        with sg.exr_settings(None, multilayer) as owner:
            seen["inside %s" % multilayer] = (owner == bpy.context.scene,
                                              tuple(getattr(settings, f) for f in _SETTINGS))
        seen["after %s" % multilayer] = tuple(getattr(settings, f) for f in _SETTINGS)
    return seen


def save_result_of_a_float_image():
    import OpenImageIO as oiio
    from quillmere2.core import scene_grab as sg
    made = image("qm job save", rgba(41, 3, 4))
    try:
        with tempfile.TemporaryDirectory(prefix="qm-job-") as folder:
            path = os.path.join(folder, "saved.exr")
            sg.save_result(made, path)
            source = oiio.ImageInput.open(path)
            spec = source.spec()
            pixels = source.read_image(oiio.FLOAT).reshape(spec.height, spec.width, -1)
            names = list(spec.channelnames)
            source.close()
            return np.stack([pixels[::-1, :, names.index(c)] for c in "RGBA"], axis=-1)
    finally:
        remove(made)


DRAWS = {"save_result of a float image, read back": save_result_of_a_float_image}

def saves_of_an_empty_render_slot():
    """A render in one slot, the next one empty: the host refuses to save
    the empty slot and writes nothing; save_result passes the refusal on
    and puts the active slot back."""
    from quillmere2.core import scene_grab as sg
    seen = {}
    with rendered() as render:
        slots = render.result.render_slots
        empty = (render.slot + 1) % len(slots)
        for label, save in (("host", lambda path: render.result.save_render(path)),
                            ("save_result", lambda path: sg.save_result(render.result, path, slot=empty))):
            slots.active_index = empty if label == "host" else render.slot
            with tempfile.TemporaryDirectory(prefix="qm-job-") as folder:
                try:
                    save(os.path.join(folder, "result.exr"))
                    outcome = "saved"
                except RuntimeError as error:
                    outcome = str(error)
                seen[label] = (outcome, os.listdir(folder), slots.active_index == render.slot)
    return seen


FACTS = {
    "exr_settings switch the scene's output and put it back": exr_settings_switch_and_restore,
    "an empty render slot is not saved": saves_of_an_empty_render_slot,
}
