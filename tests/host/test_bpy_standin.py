"""The host stand-in behaves as Blender's Python API does where the add-on and
the compiled modules rely on it."""
import functools
import sys
import types

import numpy as np
import pytest

import bpy


def _image(name="Image", width=2, height=2, **kw):
    return bpy.data.images.new(name, width, height, float_buffer=True, **kw)


# -- image names ----------------------------------------------------------------


@pytest.mark.parametrize("existing, requested, expected", [
    ([], "Image", "Image"),
    (["Image"], "Image", "Image.001"),
    (["Image", "Image.001"], "Image", "Image.002"),
    (["Image", "Image.002"], "Image", "Image.001"),          # lowest free number
    (["Image", "Image.001"], "Image.001", "Image.002"),      # suffix of a taken name is replaced
    (["Image"], "Image.001", "Image.001"),                   # a free suffixed name is kept
    (["Paint.7"], "Paint.7", "Paint.001"),
    ([], "", "Image"),
    ([], "a" * 70, "a" * 63),
    (["a" * 63], "a" * 70, "a" * 59 + ".001"),
    ([], "\u00b7" * 40, "\u00b7" * 31),                      # 63 bytes of UTF-8, whole characters
])
def test_new_image_names_are_unique_and_capped(existing, requested, expected):
    for name in existing:
        assert _image(name).name == name
    assert _image(requested).name == expected


def test_rename_follows_the_same_rule_and_keeps_identity():
    a, b = _image("A"), _image("B")
    uid, pointer = b.session_uid, b.as_pointer()
    b.name = "A"
    assert (a.name, b.name) == ("A", "A.001")
    a.name = "A"                                    # its own name is not a clash
    assert a.name == "A"
    b.name = "x" * 80
    assert b.name == "x" * 63
    assert (b.session_uid, b.as_pointer()) == (uid, pointer)
    assert bpy.data.images["x" * 63] == b and "A.001" not in bpy.data.images
    assert a.session_uid != b.session_uid and a.as_pointer() != b.as_pointer()


@pytest.mark.parametrize("existing, renamed_to, expected", [
    (["A", "A.001"], "A", ["A.002", "A.001", "A"]),
    (["A.001"], "A.001", ["A.002", "A.001"]),
    (["A", "A.002"], "A", ["A.001", "A.002", "A"]),
    (["A"], "A", ["A.001", "A"]),
])
def test_rename_onto_a_taken_name_can_rename_the_other_image(existing, renamed_to, expected):
    # What Blender 3.4 does: the renamed image gets the name it asked for.
    bpy.testing.set_rename_rule("RENAME_OTHER")
    images = [_image(name) for name in existing] + [_image("B")]
    images[-1].name = renamed_to
    assert [image.name for image in images] == expected
    images[-1].name = images[-1].name                 # its own name is no clash
    assert [image.name for image in images] == expected
    bpy.testing.reset()
    assert bpy.data.images.new("A", 1, 1).name == "A"
    other = bpy.data.images.new("B", 1, 1)
    other.name = "A"
    assert other.name == "A.001"                      # the default rule is back
    with pytest.raises(ValueError):
        bpy.testing.set_rename_rule("RENAME")


def test_collection_lookup_is_by_name_only():
    image = _image("Layer")
    assert bpy.data.images.get("Layer") == image and bpy.data.images.get("nope") is None
    assert list(bpy.data.images) == [image] and len(bpy.data.images) == 1
    with pytest.raises(KeyError):
        bpy.data.images["nope"]
    with pytest.raises(TypeError):
        image in bpy.data.images


# -- wrappers ---------------------------------------------------------------------------


def _accesses():
    """Ways to reach the same host data twice, as (first, second) makers."""
    scene = bpy.context.scene
    doc = scene.quillmere.documents.add()
    doc.layers.add().name = "L"
    image = _image("W")
    doc.composite = image
    image["_qm_self"] = image
    return {
        "image by name": lambda: bpy.data.images["W"],
        "image by index": lambda: bpy.data.images[0],
        "image by get": lambda: bpy.data.images.get("W"),
        "image by iteration": lambda: list(bpy.data.images)[0],
        "image by pointer property": lambda: doc.composite,
        "image by ID property": lambda: image["_qm_self"],
        "scene from context": lambda: bpy.context.scene,
        "nested struct": lambda: image.colorspace_settings,
        "property group": lambda: bpy.context.scene.quillmere,
        "collection item": lambda: doc.layers[0],
        "collection item by name": lambda: doc.layers["L"],
        "window": lambda: bpy.context.window,
        "window by collection": lambda: bpy.context.window_manager.windows[0],
        "area": lambda: bpy.context.window.screen.areas[0],
        "active space": lambda: bpy.context.window.screen.areas[0].spaces.active,
        "owner": lambda: doc.layers[0].id_data,
    }


def test_every_access_makes_a_new_wrapper_of_the_same_data():
    for what, access in _accesses().items():
        a, b = access(), access()
        assert a is not b, what
        assert a == b and not a != b and hash(a) == hash(b), what
        assert a.as_pointer() == b.as_pointer() and {a: what}[b] == what, what


def test_state_lives_in_the_data_not_the_wrapper():
    image = _image("Shared")
    other = bpy.data.images["Shared"]
    other["_qm_role"] = "Layer"
    other.use_fake_user = True
    image.name = "Renamed"
    assert image["_qm_role"] == "Layer" and image.use_fake_user and other.name == "Renamed"
    assert bpy.data.images[0] != bpy.context.scene and image != _image("Second")
    assert image != "Renamed" and image != image.as_pointer()
    bpy.data.images.remove(bpy.data.images["Renamed"])
    for wrapper in (image, other):
        with pytest.raises(ReferenceError):
            wrapper.name


def test_arrays_and_vectors_never_equal_sequences():
    from mathutils import Vector

    image = _image(width=3, height=2)
    width, height = image.size
    assert (width, height) == tuple(image.size) == (3, 2) and list(image.size) == [3, 2]
    assert image.size != (3, 2) and image.size != [3, 2] and image.size == image.size
    assert image.size != _image("Other", width=3, height=2).size
    assert image.generated_color != image.size and hash(image.size) == hash(image.size)
    assert Vector((1, 2)) == Vector((1.0, 2.0)) and Vector((1, 2)) != (1, 2) and [1, 2] != Vector((1, 2))
    assert Vector((1, 2)) != Vector((1, 2, 0))


# -- removal ------------------------------------------------------------------------


def test_removed_image_is_a_dead_reference(monkeypatch):
    forgotten = []
    fake = types.ModuleType("gpu.texture")
    fake._forget = lambda image: forgotten.append(image.name)   # still readable when called
    monkeypatch.setitem(sys.modules, "gpu.texture", fake)

    image = _image("Gone")
    doc = bpy.context.scene.quillmere.documents.add()
    doc.composite = image
    image.gl_free()
    assert forgotten == ["Gone"]
    bpy.data.images.remove(image)
    assert forgotten == ["Gone", "Gone"]
    for read in (lambda: image.name, lambda: image.size, lambda: image.pixels, lambda: image["k"]):
        with pytest.raises(ReferenceError, match="StructRNA of type Image has been removed"):
            read()
    assert doc.composite is None and "Gone" not in bpy.data.images
    with pytest.raises(ReferenceError):
        bpy.data.images.remove(image)
    with pytest.raises(ReferenceError):
        doc.composite = image


def test_users_count_pointers_and_fake_user():
    image = _image()
    assert image.users == 0
    doc = bpy.context.scene.quillmere.documents.add()
    doc.composite = image
    doc.layers.add().image = image
    image.use_fake_user = True
    assert image.users == 3
    doc.layers.remove(0)
    assert image.users == 2


# -- pixels -----------------------------------------------------------------------------


def test_pixels_round_trip_through_foreach():
    image = _image(width=3, height=2)
    assert tuple(image.size) == (3, 2) and len(image.pixels) == 24
    assert image.pixels[:4] == (0.0, 0.0, 0.0, 1.0)           # new images are opaque black
    values = np.linspace(-1.0, 3.0, 24, dtype=np.float32)
    image.pixels.foreach_set(values)
    out = np.empty((2, 3, 4), np.float32)
    image.pixels.foreach_get(out)
    np.testing.assert_array_equal(out.reshape(-1), values)
    assert image.is_dirty
    image.pixels[4:8] = (1.0, 2.0, 3.0, 4.0)
    assert image.pixels[4:8] == (1.0, 2.0, 3.0, 4.0) and image.pixels[0] == pytest.approx(-1.0)
    with pytest.raises(ValueError):
        image.pixels.foreach_set(np.zeros(23, np.float32))
    with pytest.raises(ValueError):
        image.pixels.foreach_get(np.zeros(25, np.float32))
    with pytest.raises(ValueError):
        image.pixels[0:4] = (1.0, 2.0)


def test_byte_images_store_eight_bits():
    image = bpy.data.images.new("Bytes", 1, 1)
    assert not image.is_float and image.colorspace_settings.name == "sRGB"
    image.pixels[:] = (0.3, -1.0, 2.0, 0.5)       # 76.5 and 127.5 round up, as in the host
    assert image.pixels[:] == pytest.approx((77 / 255, 0.0, 1.0, 128 / 255))
    image.pixels[:] = (0.5 / 255, 1.5 / 255, 2.5 / 255, float("nan"))
    assert image.pixels[:] == pytest.approx((1 / 255, 2 / 255, 3 / 255, 0.0))


def test_image_without_data():
    image = bpy.testing.add_image("Render Result", type="RENDER_RESULT", source="VIEWER")
    assert tuple(image.size) == (0, 0) and len(image.pixels) == 0 and not image.has_data
    assert image.type == "RENDER_RESULT" and image.source == "VIEWER"
    with pytest.raises(RuntimeError):
        image.scale(4, 4)


@pytest.mark.parametrize("rebuild", [
    lambda image: image.reload(),
    lambda image: setattr(image.colorspace_settings, "name", "Non-Color"),
])
def test_buffer_rebuilds_lose_unpacked_edits(rebuild):
    # The host frees an image's buffers on reload and on a change of colour
    # space: a generated image comes back in its generated colour, a packed
    # one with its packed pixels.
    generated = _image("Generated", width=1, height=1)
    generated.generated_color = (0.5, 0.25, 0.0, 1.0)
    generated.pixels[:] = (0.9, 0.9, 0.9, 1.0)
    packed = _image("Packed", width=1, height=1)
    packed.pixels[:] = (0.2, 0.2, 0.2, 1.0)
    packed.pack()
    assert not packed.is_dirty and packed.packed_file.size == 16
    packed.pixels[:] = (0.7, 0.7, 0.7, 1.0)
    for image in (generated, packed):
        rebuild(image)
        assert not image.is_dirty
    assert generated.pixels[:] == (0.5, 0.25, 0.0, 1.0)
    assert packed.pixels[:] == pytest.approx((0.2, 0.2, 0.2, 1.0))


def test_alpha_mode_changes_keep_generated_pixels_and_reload_packed_ones():
    import gpu
    generated = _image("Generated", width=1, height=1)
    generated.pixels[:] = (0.9, 0.8, 0.7, 0.5)
    texture = gpu.texture.from_image(generated)
    packed = _image("Packed", width=1, height=1)
    packed.pixels[:] = (0.8, 0.4, 0.2, 0.5)
    packed.pack()
    packed.pixels[:] = (0.7, 0.7, 0.7, 1.0)
    for mode in ("PREMUL", "CHANNEL_PACKED", "STRAIGHT", "NONE"):
        generated.alpha_mode = mode
        assert generated.pixels[:] == pytest.approx((0.9, 0.8, 0.7, 0.5)) and generated.is_dirty
        assert gpu.texture.from_image(generated) == texture
    for mode in ("PREMUL", "CHANNEL_PACKED"):
        packed.alpha_mode = mode
        assert packed.pixels[:] == pytest.approx((0.8, 0.4, 0.2, 0.5)) and not packed.is_dirty
        packed.pixels[:] = (0.7, 0.7, 0.7, 1.0)


def test_assigning_the_same_colour_space_still_reloads():
    image = _image(width=1, height=1)
    image.pixels[:] = (0.9, 0.9, 0.9, 1.0)
    image.alpha_mode = "STRAIGHT"            # the same alpha mode changes nothing
    assert image.pixels[:] == pytest.approx((0.9, 0.9, 0.9, 1.0)) and image.is_dirty
    image.colorspace_settings.name = image.colorspace_settings.name
    assert image.pixels[:] == (0.0, 0.0, 0.0, 1.0) and not image.is_dirty


def test_scale_resamples():
    image = _image(width=2, height=1)
    image.pixels[:] = (0, 0, 0, 1, 1, 1, 1, 1)
    image.scale(4, 2)
    assert tuple(image.size) == (4, 2)
    row = np.array(image.pixels[:16], np.float32).reshape(4, 4)[:, 0]
    np.testing.assert_allclose(row, [0.0, 0.25, 0.75, 1.0])


@pytest.mark.parametrize("name, ok", [("Non-Color", True), ("Linear Rec.709", True),
                                      ("Filmic Log", True), ("linear", False), ("", False)])
def test_colour_space_names_are_an_enum(name, ok):
    image = _image()
    if ok:
        image.colorspace_settings.name = name
        assert image.colorspace_settings.name == name
    else:
        with pytest.raises(TypeError):
            image.colorspace_settings.name = name


def test_registered_colour_space_lasts_until_reset():
    bpy.testing.register_colorspace("Test Linear")
    _image().colorspace_settings.name = "Test Linear"
    bpy.testing.reset()
    with pytest.raises(TypeError):
        _image().colorspace_settings.name = "Test Linear"


def test_image_settings_are_validated():
    image = _image()
    image.alpha_mode = "CHANNEL_PACKED"
    with pytest.raises(TypeError):
        image.alpha_mode = "premul"
    with pytest.raises(AttributeError):
        image.size = (3, 3)
    with pytest.raises(AttributeError):
        image.use_view_as_rendr = False          # a mistyped property fails, as in the host


# -- ID properties ---------------------------------------------------------------------------


def test_id_properties():
    image = _image()
    image["_qm_owned_buffer"] = True
    image["_qm_buffer_role"] = "Layer"
    assert image.get("_qm_owned_buffer") is True and "_qm_buffer_role" in image
    assert image.get("_qm_missing") is None and "_qm_missing" not in image
    del image["_qm_buffer_role"]
    assert image.keys() == ["_qm_owned_buffer"]
    other = _image("Other")
    image["_qm_ref"] = other
    bpy.data.images.remove(other)
    assert image["_qm_ref"] is None
    with pytest.raises(OverflowError):
        image["_qm_pointer"] = image.as_pointer()     # ID properties hold 32-bit ints
    with pytest.raises(TypeError):
        image["_qm_none"] = None
    with pytest.raises(KeyError):
        image["k" * 64] = 1


# -- property groups ---------------------------------------------------------------------------


def test_tri_state_property():
    doc = bpy.context.scene.quillmere.documents.add()
    assert (doc.hdr_working, doc.is_property_set("hdr_working")) == (False, False)
    doc.hdr_working = False
    assert (doc.hdr_working, doc.is_property_set("hdr_working")) == (False, True)
    doc.hdr_working = True
    assert doc.get("hdr_working") is True
    doc.property_unset("hdr_working")
    assert (doc.hdr_working, doc.is_property_set("hdr_working")) == (False, False)
    with pytest.raises(TypeError):
        doc.is_property_set("hdr_workin")
    with pytest.raises(TypeError):
        doc.property_unset("hdr_workin")


def test_property_values_are_typed_like_the_host():
    layer = bpy.context.scene.quillmere.documents.add().layers.add()
    layer.opacity = 0.3
    assert layer.opacity == float(np.float32(0.3)) != 0.3     # single precision
    layer.opacity = 7
    assert layer.opacity == 1.0                                 # clamped to the range
    with pytest.raises(TypeError):
        layer.blend_mode = "Multiply"
    with pytest.raises(TypeError):
        layer.visible = "yes"
    with pytest.raises(TypeError):
        layer.image = "Image"
    with pytest.raises(ValueError):
        layer.offset = (1.0, 2.0, 3.0)
    layer.offset[1] = 4.5
    assert tuple(layer.offset) == (0.0, 4.5) and layer.offset == layer.offset


def test_text_is_stored_as_utf8_so_lone_surrogates_are_refused():
    layer = bpy.context.scene.quillmere.documents.add().layers.add()
    image = _image("text")
    for owner, name, value in ((layer, "name", "a\ud800"), (image, "name", "\udcff"),
                               (image, "filepath", "/tmp/\ud800")):
        with pytest.raises(TypeError, match="error assigning string, UnicodeEncodeError.*surrogates not allowed"):
            setattr(owner, name, value)
    assert (layer.name, image.name, image.filepath) == ("Layer", "text", "")
    image.filepath = "/tmp/a\udcff"                # a file path keeps bytes of another encoding
    assert image.filepath == "/tmp/a\udcff"
    with pytest.raises(TypeError, match="BlendDataImages.new.*surrogates not allowed"):
        _image("\ud800")
    layer.name = "\U0001f600 é"                     # any text that encodes is kept
    assert layer.name == "\U0001f600 é"


def test_update_callback_runs_after_assignment_only():
    calls = []

    class Probe(bpy.types.PropertyGroup):
        value: bpy.props.IntProperty(update=lambda self, context: calls.append(
            (self.value, context is bpy.context)))

    bpy.utils.register_class(Probe)
    try:
        bpy.types.Scene.probe = bpy.props.PointerProperty(type=Probe)
        group = bpy.context.scene.probe
        group.value = 3
        group["value"] = 5                     # raw ID property write: no callback
        assert calls == [(3, True)] and group.value == 5
        assert group.path_from_id("value") == "probe.value"
    finally:
        del bpy.types.Scene.probe
        bpy.utils.unregister_class(Probe)
    with pytest.raises(AttributeError):
        bpy.context.scene.probe


def test_update_callback_errors_are_printed_and_the_assignment_stands(capsys):
    def broken(self, context):
        raise ValueError("update broke")

    class Probe(bpy.types.PropertyGroup):
        value: bpy.props.IntProperty(update=broken)

    bpy.utils.register_class(Probe)
    try:
        bpy.types.Scene.probe = bpy.props.PointerProperty(type=Probe)
        bpy.context.scene.probe.value = 4
        assert bpy.context.scene.probe.value == 4
        assert "ValueError: update broke" in capsys.readouterr().err
    finally:
        del bpy.types.Scene.probe
        bpy.utils.unregister_class(Probe)


def test_collections_of_items():
    settings = bpy.context.scene.quillmere
    doc = settings.documents.add()
    names = ["a", "b", "c"]
    for name in names:
        doc.layers.add().name = name
    layers = doc.layers
    assert [l.name for l in layers] == names and layers.find("b") == 1 and layers.find("x") == -1
    assert layers["c"] == layers[2] == layers[-1] and "a" in layers
    assert layers[1].path_from_id() == "quillmere.documents[0].layers[1]"
    assert layers[1].id_data == bpy.context.scene and doc.id_data == bpy.context.scene
    layers.move(0, 2)
    assert [l.name for l in layers] == ["b", "c", "a"]
    removed = layers[0]
    pointer = layers[1].as_pointer()
    layers.remove(0)
    assert [l.name for l in layers] == ["c", "a"] and layers[0].as_pointer() == pointer
    with pytest.raises(ReferenceError):
        removed.name
    with pytest.raises(IndexError):
        layers.remove(5)
    doc.active_index = 1
    assert doc.active_layer() == layers[1]
    doc.active_index = 9
    assert doc.active_layer() is None
    doc["_qm_names_version"] = 3
    assert doc.get("_qm_names_version", 0) == 3 and doc.get("_qm_transparent_canvas", False) is False


def test_scene_model_defaults():
    settings = bpy.context.scene.quillmere
    assert (settings.active_doc, settings.new_width, settings.new_height) == (0, 1024, 1024)
    assert settings.auto_composite and settings.live_texture and settings.paint_target == "LAYER"
    layer = settings.documents.add().layers.add()
    assert (layer.layer_type, layer.blend_mode, layer.opacity, layer.visible) == ("PIXEL", "NORMAL", 1.0, True)
    assert tuple(layer.scale) == (1.0, 1.0) and not layer.is_property_set("opaque_feed")


# -- context and windows ----------------------------------------------------------------------------


def test_temp_override_layers_and_restores():
    context = bpy.context
    window = context.window
    area = window.screen.areas[0]
    assert context.area is None and context.space_data is None
    with context.temp_override(area=area, quillmere_render_cpu_only=True):
        assert context.area == area and context.space_data.type == "IMAGE_EDITOR"
        assert context.quillmere_render_cpu_only is True
        other = bpy.testing.open_window()
        with context.temp_override(window=other):
            assert context.window == other and context.screen == other.screen
            assert context.area is None                  # a new window clears the area
        with pytest.raises(KeyError):
            with context.temp_override(window=None):
                assert context.window is None and context.screen is None
                raise KeyError("inside")
        assert context.area == area and context.window == window
    assert context.area is None
    with pytest.raises(AttributeError):
        context.quillmere_render_cpu_only


def test_windows_open_and_close():
    manager = bpy.context.window_manager
    first = bpy.context.window
    assert list(manager.windows) == [first] and bpy.data.window_managers[0] == manager
    second = bpy.testing.open_window(areas=("IMAGE_EDITOR", "VIEW_3D"))
    assert [w.as_pointer() for w in manager.windows] == [first.as_pointer(), second.as_pointer()]
    assert [a.type for a in second.screen.areas] == ["IMAGE_EDITOR", "VIEW_3D"]
    bpy.testing.set_window(second)
    bpy.testing.set_area(second.screen.areas[0])
    assert bpy.context.region.type == "WINDOW" and bpy.context.space_data.type == "IMAGE_EDITOR"
    bpy.testing.set_window(first)
    bpy.testing.close_window(first)
    assert list(manager.windows) == [second] and bpy.context.window is None
    with pytest.raises(ReferenceError):
        first.as_pointer()
    assert bpy.context.scene == bpy.data.scenes["Scene"]


def test_reset_gives_a_fresh_host():
    _image()
    bpy.data.scenes.new("Other")
    bpy.testing.open_window()
    bpy.testing.set_job_running("RENDER")
    bpy.app.timers.register(lambda: None, first_interval=1.0)
    bpy.testing.reset()
    assert len(bpy.data.images) == 0 and list(bpy.data.scenes.keys()) == ["Scene"]
    assert len(bpy.context.window_manager.windows) == 1 and bpy.context.window is not None
    assert bpy.testing.registered_timers() == [] and bpy.testing.timer_clock() == 0.0
    assert bpy.app.is_job_running("RENDER") is False
    with pytest.raises(TypeError):
        bpy.app.is_job_running("RENDERING")


# -- timers --------------------------------------------------------------------------------------------


def _recording(results):
    """A timer that returns the given results in turn and records the clock."""
    calls = []
    results = iter(results)

    def tick():
        calls.append(bpy.testing.timer_clock())
        return next(results)

    return tick, calls


@pytest.mark.parametrize("results, seconds, expected_calls, still_registered", [
    ([None], 1.0, [0.0], False),
    ([0.5, 0.5, 0.5, None], 1.0, [0.0, 0.5, 1.0], True),
    ([2.0, None], 1.0, [0.0], True),
    ([0, 0, 0, None], 1.0, [0.0, 1.0], True),       # 0 means the next tick, never a busy loop
    (["soon", 1.0], 1.0, [0.0], False),              # not a number: the timer ends
])
def test_timer_return_values(results, seconds, expected_calls, still_registered, capsys):
    tick, calls = _recording(results)
    bpy.app.timers.register(tick)
    bpy.testing.advance_timers(seconds)
    assert calls == expected_calls
    assert bpy.app.timers.is_registered(tick) is still_registered


def test_timer_exception_is_printed_and_ends_only_that_timer(capsys):
    def broken():
        raise RuntimeError("timer broke")

    ok, calls = _recording([0.25] * 10)
    bpy.app.timers.register(broken)
    bpy.app.timers.register(ok)
    bpy.testing.advance_timers(0.5)
    assert "RuntimeError: timer broke" in capsys.readouterr().err
    assert not bpy.app.timers.is_registered(broken)
    assert calls == [0.0, 0.25, 0.5]


def test_registering_again_rearms_and_calls_the_same_object():
    calls = []
    tick = functools.partial(calls.append, "tick")
    bpy.app.timers.register(tick, first_interval=1.0)
    bpy.app.timers.register(tick, first_interval=3.0)
    assert bpy.testing.registered_timers() == [tick]
    bpy.testing.advance_timers(2.0)
    assert calls == []
    bpy.testing.advance_timers(1.0)
    assert calls == ["tick"] and bpy.testing.timer_clock() == 3.0
    assert not bpy.app.timers.is_registered(functools.partial(calls.append, "tick"))
    with pytest.raises(ValueError):
        bpy.app.timers.unregister(tick)


def test_timers_run_with_a_window_and_its_screen_but_no_area():
    seen = []

    def tick():
        context = bpy.context
        seen.append((context.window, context.screen, context.area, context.region, context.scene))

    main = bpy.context.window
    bpy.testing.set_area(main.screen.areas[0])
    bpy.app.timers.register(tick)
    bpy.testing.run_timers()
    assert seen.pop() == (main, main.screen, None, None, bpy.data.scenes["Scene"])
    assert bpy.context.area is not None              # the context is back after the timer
    other = bpy.testing.open_window()
    bpy.testing.close_window(main)                   # no current window: the first open one
    bpy.app.timers.register(tick)
    bpy.testing.run_timers()
    assert seen.pop()[:2] == (other, other.screen)


def test_timer_may_unregister_itself():
    calls = []

    def tick():
        calls.append(1)
        bpy.app.timers.unregister(tick)
        return 0.1

    bpy.app.timers.register(tick)
    bpy.testing.advance_timers(1.0)
    assert calls == [1] and not bpy.app.timers.is_registered(tick)
