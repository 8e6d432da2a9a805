"""Fixtures shared by the tests of the editor's drawing modules; a test module
takes one for all its tests with ``pytestmark = pytest.mark.usefixtures(...)``."""
import pytest

# The logo module's caches, emptied for every test.
LOGO_STATE = ("_shader", "_batch", "_resolve_shader", "_resolve_batch", "_display_shader", "_offscreen", "_size",
              "_studio_levels")


@pytest.fixture
def fresh_logo(monkeypatch):
    """Empty logo caches for the test; the offscreen the test baked is freed."""
    from quillmere2.ui import logo

    for name in LOGO_STATE:
        monkeypatch.setattr(logo, name, None)
    monkeypatch.setattr(logo, "_studio_textures", {})
    yield
    if logo._offscreen is not None:
        try:
            logo._offscreen.free()
        except ReferenceError:
            pass


@pytest.fixture
def no_inspections():
    """No matte inspection before and after the test."""
    from quillmere2.ui import matte_inspector

    matte_inspector.clear()
    yield
    matte_inspector.clear()
