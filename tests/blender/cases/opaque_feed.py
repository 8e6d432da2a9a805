"""quillmere2.gpu.opaque_feed: the opaque copy program, on its cached copy
and on a bounded preview."""
from ._common import image, left_out, remove, rgba, texture_pixels

W, H = 5, 3
PIXELS = rgba(12, H, W)


def _with_image(call):
    def run():
        from quillmere2.gpu import opaque_feed, textures
        made = image("qm job opaque", PIXELS)
        try:
            return call(opaque_feed, made)
        finally:
            opaque_feed.clear()
            textures.invalidate()
            remove(made)
    return run


DRAWS = {
    "opaque copy": _with_image(lambda m, made: texture_pixels(m.opaque_resource(made))),
    "preview": _with_image(lambda m, made: m.preview_pixels(made, 3)),
}

FRESH = {
    "opaque_resource": _with_image(lambda m, made: m.opaque_resource(made)),
}

TESTS = {
    "tests/gpu/test_opaque_feed.py": left_out(always=[
        "test_clear_frees_everything_and_forgets_the_program",
        "test_preview_restores_blend_and_frees_its_buffer",
        "test_zero_sided_image_gives_none",
        "test_size_that_is_no_image_size_is_refused",
        "test_preview_limit_that_is_no_number_is_refused",
        # a child interpreter on the stand-in host
        "test_functions_outlive_their_module_object",
    ]),
}
