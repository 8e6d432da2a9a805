"""gpu.platform: what the GPU is."""

from . import _context


def backend_type_get():
    """The GPU backend: always "OPENGL" on this host."""
    return "OPENGL"


def vendor_get():
    """The GL vendor string."""
    return _context.get("gpu.platform").info.get("GL_VENDOR", "")


def renderer_get():
    """The GL renderer string."""
    return _context.get("gpu.platform").info.get("GL_RENDERER", "")


def version_get():
    """The GL version string."""
    return _context.get("gpu.platform").info.get("GL_VERSION", "")


def device_type_get():
    """Kind of device: "SOFTWARE" for a software rasteriser, else "UNKNOWN"."""
    renderer = renderer_get().lower()
    return "SOFTWARE" if "llvmpipe" in renderer or "softpipe" in renderer else "UNKNOWN"
