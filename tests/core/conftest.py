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
