"""quillmere2.gpu.textures: its tests, inside Blender."""

TESTS = {
    "tests/gpu/test_textures.py": [],
}
