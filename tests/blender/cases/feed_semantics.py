"""quillmere2.core.feed_semantics: data images keep their pixels on a host
that reloads an image on any assignment of its colour space."""
import numpy as np

from ._common import left_out, rgba


def _pixels(made):
    out = np.empty(made.size[0] * made.size[1] * 4, np.float32)
    made.pixels.foreach_get(out)
    return out


def generated_data_image_keeps_its_pixels():
    import bpy
    from quillmere2.core import feed_semantics as fs
    made = bpy.data.images.new("qm job data", 4, 3, float_buffer=True)
    try:
        made.colorspace_settings.name = "Non-Color"     # already data before the pixels
        made.alpha_mode = "CHANNEL_PACKED"
        values = rgba(21, 3, 4).ravel()
        made.pixels.foreach_set(values)
        fs.configure_image(made, data=True, packed=True)
        np.testing.assert_array_equal(_pixels(made), values)
        assert made.colorspace_settings.name == "Non-Color"
    finally:
        bpy.data.images.remove(made)


def colour_image_turned_data_keeps_its_values():
    import bpy
    from quillmere2.core import feed_semantics as fs
    made = bpy.data.images.new("qm job colour", 4, 3, float_buffer=True)
    try:
        values = rgba(22, 3, 4).ravel()
        made.pixels.foreach_set(values)
        fs.configure_image(made, data=True, packed=False)   # the host reloads; the module writes back
        np.testing.assert_array_equal(_pixels(made), values)
        assert (made.colorspace_settings.name, made.alpha_mode) == ("Non-Color", "STRAIGHT")
    finally:
        bpy.data.images.remove(made)


CHECKS = {
    "a generated image that already is data keeps its pixels": generated_data_image_keeps_its_pixels,
    "a colour image turned data keeps its pixel values": colour_image_turned_data_keeps_its_values,
}

TESTS = {
    "tests/core/test_feed_semantics.py": left_out(on_34=[
        # 3.4 stores boolean ID properties as ints and names its linear space "Linear"
        "test_configure_image_keeps_pixel_values",
        "test_configure_image_already_data_rewrites_settings_only",
        "test_configure_image_leaves_colour_images_and_none_alone",
        "test_display_role_follows_visible_leaves",
        "test_display_role_round_trip_and_unmarked_composite",
        "test_display_role_walks_a_shared_group_twice",
        "test_display_role_assigns_no_unchanged_setting",
    ]),
}
