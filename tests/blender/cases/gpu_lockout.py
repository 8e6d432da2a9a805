"""quillmere2.core.gpu_lockout: its tests, inside Blender."""
from ._common import left_out


TESTS = {
    "tests/core/test_gpu_lockout.py": left_out(always=[
        "test_render_job_refuses",
        "test_host_errors_propagate",
    ]),
}
