"""bpy.app: version, background flag, render-job queries and timers."""
import tempfile

from . import timers  # noqa: F401  (bpy.app.timers)

version = (5, 2, 2)              # `bpy.testing.set_profile` sets all three
version_string = "5.2.2"
version_file = version
background = False
debug = False
binary_path = ""
tempdir = tempfile.gettempdir()
driver_namespace = {}

JOB_TYPES = ("RENDER", "RENDER_PREVIEW", "OBJECT_BAKE", "COMPOSITE", "SHADER_COMPILATION")
_running_jobs = set()


def is_job_running(job_type):
    """True while a job of that type runs (tests switch it with
    `bpy.testing.set_job_running`)."""
    if not isinstance(job_type, str) or job_type not in JOB_TYPES:
        raise TypeError("is_job_running(): error with argument 1, \"job_type\" - enum \"%s\" not found"
                        " in (%s)" % (job_type, ", ".join("'%s'" % j for j in JOB_TYPES)))
    return job_type in _running_jobs
