"""quillmere2.cpu.compositor (and compose_style of core.effects): a document
composited on the CPU into its real composite image, and the compositor's,
builder's and stand-ins' tests, inside Blender."""
import numpy as np

from ._common import image, left_out, remove, rgba


def document_composite_reaches_its_image():
    import bpy
    from quillmere2.cpu import compositor

    group = bpy.context.scene.quillmere
    dc = group.documents.add()
    made = []
    try:
        dc.width, dc.height = 6, 4
        dc.composite = image("qm job composite", np.zeros((4, 6, 4), np.float32))
        made.append(dc.composite)
        layer = dc.layers.add()
        layer.image = image("qm job layer", rgba(31, 4, 6))
        made.append(layer.image)
        layer.opacity = 0.5
        pixels = compositor.composite(document=dc)
        written = np.empty(6 * 4 * 4, np.float32)
        dc.composite.pixels.foreach_get(written)
        np.testing.assert_allclose(written.reshape(4, 6, 4), pixels, atol=1e-6)
        np.testing.assert_allclose(pixels[..., 3], rgba(31, 4, 6)[..., 3] * 0.5, atol=1e-6)
    finally:
        group.documents.remove(len(group.documents) - 1)
        remove(*made)


CHECKS = {"a document composited on the CPU lands in its composite image": document_composite_reaches_its_image}

TESTS = {
    "tests/cpu/test_compositor.py": left_out(),
    "tests/cpu/test_compositor_hostile.py": left_out(),
    "tests/cpu/test_compositor_document.py": left_out(),
    "tests/cpu/test_compositor_gpu.py": left_out(),
    "tests/core/test_effects_compose.py": left_out(),
    "tests/host/test_compositor_build.py": left_out(),
    "tests/host/test_lut_and_edge_standins.py": left_out(),
}
