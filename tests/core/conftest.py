"""Fixtures shared by the tests of the core modules."""
import pytest


@pytest.fixture
def scene():
    """The host's current scene."""
    import bpy

    return bpy.context.scene


@pytest.fixture
def tree(scene):
    """The scene's compositor node tree, made by turning nodes on."""
    scene.use_nodes = True
    return scene.node_tree


@pytest.fixture
def layer(scene):
    """A layer of a new document of the scene."""
    return scene.quillmere.documents.add().layers.add()
