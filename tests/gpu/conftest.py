"""Fixtures shared by the GPU tests; a test module takes one for all its tests
with ``pytestmark = pytest.mark.usefixtures(...)``."""
import pytest


@pytest.fixture
def empty_caches():
    """The coverage fields' surface pool and lookup tables empty before and
    after the test."""
    from quillmere2.gpu import coverage_fields

    coverage_fields.clear()
    yield
    coverage_fields.clear()
