"""Fixtures shared by the compositor tests; a test module takes one for all
its tests with ``pytestmark = pytest.mark.usefixtures(...)``."""
import pytest


@pytest.fixture
def idle_previews():
    """No live preview requested and rendering off, before and after the
    test."""
    from quillmere2.compositor import interactive
    from quillmere2.core import gpu_lockout

    interactive.clear()
    gpu_lockout.set_rendering(False)
    yield
    interactive.clear()
    gpu_lockout.set_rendering(False)
