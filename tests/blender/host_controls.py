"""The real host's stand-ins for the stand-in's test controls, used while the
project's tests run inside Blender.

The tests' fixture calls `bpy.testing.reset()` and `gpu.testing.reset()`
around every test: here they bring the real host back near a fresh start
(no images, node groups or materials, one scene "Scene" without QuillMere
data, empty GPU tables of the loaded modules, plain drawing state), and `bpy.testing.on_reset(function)` registers
hooks of the outside modules as on the stand-in. Any other control (`bpy.testing.open_window`,
`gpu.testing.fail_context`, ...) has no real-host equivalent: reaching for it
skips the test as one that needs the stand-in.
"""
import pytest


class _Controls:
    def __init__(self, name, reset):
        self._name = name
        self._reset = reset
        self._hooks = []

    def reset(self):
        self._reset()
        for hook in list(self._hooks):
            hook()

    def on_reset(self, function):
        if function not in self._hooks:
            self._hooks.append(function)
        return function

    def __getattr__(self, attr):
        pytest.skip("needs the stand-in's test control %s.%s" % (self._name, attr))


# Loaded modules whose GPU tables start empty in every test (the stand-in
# gives every test a new window, and so new owner keys, instead).
_CLEARED = ("quillmere2.gpu.offscreen", "quillmere2.gpu.opaque_feed", "quillmere2.gpu.display_transform",
            "quillmere2.gpu.coverage_fields", "quillmere2.gpu.parent_composer")


def _reset_data():
    import sys

    import bpy
    for name in _CLEARED:
        module = sys.modules.get(name)
        if module is not None:
            module.clear()
    textures = sys.modules.get("quillmere2.gpu.textures")
    if textures is not None:
        textures.invalidate()
        textures.clear_all_overrides()
    data = bpy.data
    for collection in (data.images, data.node_groups, data.materials):
        for made in list(collection):
            collection.remove(made)
    for scene in list(data.scenes)[1:]:
        data.scenes.remove(scene)
    scene = data.scenes[0]
    scene.name = "Scene"
    # Blender 5 keeps registered properties out of the ID's keys(): unset
    # whether listed there or not.
    if hasattr(scene, "quillmere"):
        scene.property_unset("quillmere")
    for window in bpy.context.window_manager.windows:
        window.scene = scene


def _reset_gpu():
    import gpu
    gpu.state.blend_set("NONE")
    gpu.state.depth_test_set("NONE")


def install():
    import bpy
    import gpu
    bpy.testing = _Controls("bpy.testing", _reset_data)
    gpu.testing = _Controls("gpu.testing", _reset_gpu)
