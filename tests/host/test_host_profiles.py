"""The stand-in's host profiles: what each Blender version it behaves as has
and does (`bpy.testing.set_profile`, `gpu.testing.profile`)."""
import bpy
import gpu
import numpy as np
import pytest

# feature -> (owner, attribute, profiles that have it)
FEATURES = {
    "GPUTexture.filter_mode": (lambda: gpu.types.GPUTexture, "filter_mode", {"5.2"}),
    "gpu.state.scissor_get": (lambda: gpu.state, "scissor_get", {"4.3", "5.2"}),
    "gpu.state.scissor_set": (lambda: gpu.state, "scissor_set", {"4.3", "5.2"}),
    "ID.session_uid": (lambda: bpy.types.ID, "session_uid", {"4.3", "5.2"}),
    "ID.is_editable": (lambda: bpy.types.ID, "is_editable", {"4.3", "5.2"}),
    "Scene.node_tree": (lambda: bpy.types.Scene, "node_tree", {"3.4", "4.3"}),
    "Scene.compositing_node_group": (lambda: bpy.types.Scene, "compositing_node_group", {"5.2"}),
}
PROFILES = ("3.4", "4.3", "5.2")


@pytest.mark.parametrize("name", PROFILES)
def test_a_profile_has_the_calls_of_its_version(name):
    bpy.testing.set_profile(name)
    assert bpy.app.version[:2] == tuple(int(part) for part in name.split("."))
    assert bpy.app.version_string.startswith(name + ".")
    scene = bpy.context.scene
    for feature, (owner, attribute, having) in FEATURES.items():
        assert hasattr(owner(), attribute) == (name in having), feature
    for owner, attribute in (("Scene.node_tree", "node_tree"), ("ID.session_uid", "session_uid")):
        assert hasattr(scene, attribute) == (name in FEATURES[owner][2]), owner
    texture = gpu.types.GPUTexture((2, 1), format="RGBA32F")
    assert hasattr(texture, "filter_mode") == (name == "5.2")
    if name not in FEATURES["gpu.state.scissor_get"][2]:
        with pytest.raises(AttributeError):
            gpu.state.scissor_get()


@pytest.mark.parametrize("name, rename, column_major", [
    ("3.4", ["qmA.002", "qmA.001", "qmA"], True),
    ("4.3", ["qmA", "qmA.001", "qmA.002"], True),
    ("5.2", ["qmA", "qmA.001", "qmA.002"], False),
])
def test_a_profile_renames_and_orders_buffers_as_its_version(name, rename, column_major):
    bpy.testing.set_profile(name)
    a, a1, b = (bpy.data.images.new(n, 2, 1) for n in ("qmA", "qmA.001", "qmB"))
    b.name = "qmA"
    assert [a.name, a1.name, b.name] == rename
    buffer = gpu.types.Buffer("FLOAT", (2, 3), [[0, 1, 2], [3, 4, 5]])
    rows = np.asarray(buffer).tolist()
    assert rows == ([[0, 2, 4], [1, 3, 5]] if column_major else [[0, 1, 2], [3, 4, 5]])


@pytest.mark.parametrize("name", PROFILES)
def test_a_profile_makes_materials_as_its_version(name):
    # Blender 5 makes every material with its node tree and deprecates use_nodes.
    bpy.testing.set_profile(name)
    material = bpy.data.materials.new("M")
    assert (material.node_tree is not None) == (name == "5.2")
    if name == "5.2":
        with pytest.warns(DeprecationWarning, match="Material.use_nodes"):
            material.use_nodes = True
        with pytest.warns(DeprecationWarning, match="Material.use_nodes"):
            assert material.use_nodes
    else:
        material.use_nodes = True
        assert material.use_nodes
    assert material.node_tree.bl_idname == "ShaderNodeTree"


def test_reset_brings_the_newest_profile_back():
    bpy.testing.set_profile("3.4")
    bpy.testing.reset()
    gpu.testing.reset()
    for feature, (owner, attribute, having) in FEATURES.items():
        assert hasattr(owner(), attribute) == ("5.2" in having), feature


def test_a_hidden_call_stays_at_hand_for_a_layer_that_supplies_it():
    bpy.testing.set_profile("3.4")
    supplied = bpy.testing.hidden_call("gpu.state.scissor_get")
    assert callable(supplied) and supplied() == gpu.testing.hidden(gpu.state, "scissor_get")()
    assert bpy.testing.hidden_call("Scene.compositing_node_group") is None
    with pytest.raises(ValueError, match="must be one of"):
        bpy.testing.set_profile("2.8")


@pytest.mark.parametrize("name, supplied", [
    ("3.4", ["gpu.state.scissor_get", "gpu.state.scissor_set", "GPUTexture.filter_mode", "ID.session_uid",
             "ID.is_editable"]),
    ("4.3", ["GPUTexture.filter_mode"]),
    ("5.2", []),
])
def test_the_real_host_jobs_layer_supplies_what_a_profile_lacks_by_name(monkeypatch, name, supplied):
    """The compatibility layer of the real-host job looks each call up by
    name; on the stand-in it puts the stand-in's own ones back."""
    import os
    monkeypatch.syspath_prepend(os.path.join(os.path.dirname(os.path.dirname(__file__)), "blender"))
    compat = pytest.importorskip("compat")
    bpy.testing.set_profile(name)
    assert compat.install(supply=bpy.testing.hidden_call) == supplied
    found = compat.found()
    assert [feature for feature, present in found.items() if not present] == supplied + (
        ["Scene.compositing_node_group"] if name != "5.2" else ["Scene.node_tree"])
    texture = gpu.types.GPUTexture((2, 1), format="RGBA32F")
    texture.filter_mode(True)
    assert gpu.state.scissor_get() == gpu.testing.hidden(gpu.state, "scissor_get")()
    assert bpy.context.scene.session_uid > 0 and bpy.context.scene.is_editable
