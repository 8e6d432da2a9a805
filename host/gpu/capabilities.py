"""gpu.capabilities: limits of the GPU."""

from . import _context


def max_texture_size_get():
    """Largest width or height of a texture."""
    return _context.get("gpu.capabilities").max_texture_size


def max_texture_layers_get():
    """Largest number of layers of an array texture."""
    return _context.get("gpu.capabilities").max_texture_layers


def max_textures_get():
    """Number of texture units a program may use."""
    return _context.get("gpu.capabilities").max_textures
