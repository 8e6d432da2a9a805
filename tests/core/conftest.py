"""Fixtures shared by the tests of the core modules."""
import pytest


@pytest.fixture
def scene():
    """The host's current scene."""
    import bpy

    return bpy.context.scene


@pytest.fixture
def tree(scene):
    """The scene's compositor node tree, as the host keeps it."""
    from compositor_trees import scene_compositor_tree

    return scene_compositor_tree(scene)


@pytest.fixture
def private_tempdir(tmp_path, monkeypatch):
    """The system's temporary location, here a folder of the test's own,
    which ends empty when every capture cleaned up after itself."""
    import tempfile

    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def layer(scene):
    """A layer of a new document of the scene."""
    return scene.quillmere.documents.add().layers.add()


@pytest.fixture
def viewer_active_output(monkeypatch):
    """Gives compositor Viewer nodes an `is_active_output` flag for this test
    only, held in an ID property of each node (False until assigned). No
    host's Viewer has the flag; this is for the modules' rule for a Viewer
    that carries one. On the stand-in host the flag goes on its one node
    type, so every node has it for the test."""
    import bpy

    key = "qm_test_is_active_output"

    def get(node):
        return bool(node.get(key, False))

    def set_(node, value):
        node[key] = bool(value)

    kind = getattr(bpy.types, "CompositorNodeViewer", None) or bpy.types.Node
    monkeypatch.setattr(kind, "is_active_output", property(get, set_), raising=False)
    return kind
