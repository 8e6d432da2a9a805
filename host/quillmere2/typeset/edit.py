"""Editing a text layer's text on the canvas.

While the user types into a text layer, `_session` holds the edit session:
an `EditSession` whose `_scene` and `_dc` are the scene and the document
item of the text being edited (and `_layer` its layer item). Without an
edit it is None. Other modules read `_session` anew whenever they need it;
only `begin` and `end` change it, and a host reset ends any edit.
"""
import bpy

_session = None


class EditSession:
    """One text edit: where the text lives."""

    def __init__(self, scene, dc, layer):
        self._scene = scene
        self._dc = dc
        self._layer = layer


def begin(scene, dc, layer):
    """Starts editing the text of `layer` (a text layer of `dc` in `scene`),
    ending any edit before it; returns the session."""
    global _session
    _session = EditSession(scene, dc, layer)
    return _session


def end():
    """Ends the current edit, if any."""
    global _session
    _session = None


_testing = getattr(bpy, "testing", None)
if _testing is not None:
    _testing.on_reset(end)
