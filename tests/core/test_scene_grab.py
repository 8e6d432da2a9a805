"""quillmere2.core.scene_grab: saving a result image as OpenEXR through the
scene that owns it, with the scene's output settings and the active render
slot put back on every way out."""
import pathlib
import types

import numpy as np
import OpenImageIO as oiio
import pytest

import bpy
from quillmere2.core import scene_grab as sg

FIELDS = ("media_type", "file_format", "color_mode", "color_depth", "exr_codec", "views_format")


class Settings:
    """Image settings that log every assignment; `refuse` maps a field to the
    exception its assignment raises while `refusing` is on."""

    def __init__(self, media_type=True, **values):
        self.__dict__["log"] = []
        self.__dict__["refuse"] = {}
        self.__dict__["refusing"] = False
        defaults = dict(media_type="IMAGE", file_format="PNG", color_mode="RGB", color_depth="8",
                        exr_codec="ZIP", views_format="STEREO_3D")
        defaults.update(values)
        if not media_type:
            del defaults["media_type"]
        self.__dict__.update(defaults)

    def __setattr__(self, name, value):
        if self.refusing and name in self.refuse:
            raise self.refuse[name]
        self.log.append((name, value))
        self.__dict__[name] = value


def fake_scene(settings=None, use_multiview=False):
    render = types.SimpleNamespace(image_settings=settings or Settings(), use_multiview=use_multiview)
    return types.SimpleNamespace(render=render, name="Fake")


def premultiplied(h, w, seed):
    rng = np.random.default_rng(seed)
    pixels = rng.uniform(0, 1, (h, w, 4)).astype(np.float32)
    pixels[..., :3] *= pixels[..., 3:]
    return pixels


def file_rgba(path):
    source = oiio.ImageInput.open(str(path))
    spec = source.spec()
    data = source.read_image(oiio.FLOAT).reshape(spec.height, spec.width, -1)[::-1]
    names = list(spec.channelnames)
    source.close()
    return np.stack([data[..., names.index(c)] for c in "RGBA"], axis=-1)


def test_module_form():
    assert sg._FIELDS == FIELDS
    assert sg.bpy is bpy and sg.contextmanager.__module__ == "contextlib"
    assert isinstance(sg.__quillmere_publisher__, str)


# -- resolve_scene --------------------------------------------------------------------


def test_resolve_scene_by_name_object_or_context():
    other = bpy.data.scenes.new("Other")
    assert sg.resolve_scene() == bpy.context.scene and sg.resolve_scene(None) == bpy.context.scene
    assert sg.resolve_scene("Other") == other

    class Name(str):
        pass

    assert sg.resolve_scene(Name("Other")) == other
    stray = fake_scene()
    assert sg.resolve_scene(stray) is stray                    # any object, unchecked
    bpy.data.scenes.remove(other)
    with pytest.raises(RuntimeError, match="^The source scene is unavailable: Other$"):
        sg.resolve_scene("Other")


# -- exr_settings -----------------------------------------------------------------------


@pytest.mark.parametrize("multilayer, multiview, views_format", [
    (False, False, None),
    (True, False, None),
    (True, True, "MULTIVIEW"),
    # One view a file: a single-layer save never writes an encoded stereo image.
    (False, True, "INDIVIDUAL"),
])
def test_settings_during_the_block_and_restored_after_in_field_order(multilayer, multiview, views_format):
    settings = Settings()
    scene = fake_scene(settings, multiview)
    with sg.exr_settings(scene, multilayer) as owner:
        assert owner is scene
        expected = [("media_type", "MULTI_LAYER_IMAGE" if multilayer else "IMAGE"),
                    ("file_format", "OPEN_EXR_MULTILAYER" if multilayer else "OPEN_EXR"),
                    ("color_mode", "RGBA"), ("color_depth", "32"), ("exr_codec", "NONE")]
        if views_format:
            expected.append(("views_format", views_format))
        assert settings.log == expected
        del settings.log[:]
    assert settings.log == [("media_type", "IMAGE"), ("file_format", "PNG"), ("color_mode", "RGB"),
                            ("color_depth", "8"), ("exr_codec", "ZIP"), ("views_format", "STEREO_3D")]


def test_settings_without_a_media_type_neither_write_nor_restore_it():
    settings = Settings(media_type=False)
    with sg.exr_settings(fake_scene(settings), multilayer=True):
        pass
    assert "media_type" not in settings.__dict__
    assert [name for name, _ in settings.log] == ["file_format", "color_mode", "color_depth", "exr_codec",
                                                  "file_format", "color_mode", "color_depth", "exr_codec",
                                                  "views_format"]


def test_a_field_that_cannot_be_read_is_neither_saved_nor_restored():
    class Unreadable(Settings):
        @property
        def exr_codec(self):
            raise RuntimeError("unreadable")

    settings = Unreadable()
    with sg.exr_settings(fake_scene(settings)):
        del settings.log[:]
    assert [name for name, _ in settings.log] == ["media_type", "file_format", "color_mode", "color_depth",
                                                  "views_format"]


@pytest.mark.parametrize("error", [ValueError("no"), TypeError("no")])
def test_a_refused_restore_prints_one_line_and_the_rest_come_back(capsys, error):
    settings = Settings()
    settings.refuse["color_mode"] = error
    with sg.exr_settings(fake_scene(settings)):
        settings.__dict__["refusing"] = True
        del settings.log[:]
    assert [name for name, _ in settings.log] == ["media_type", "file_format", "color_depth", "exr_codec",
                                                  "views_format"]
    assert capsys.readouterr().out == "QuillMere: could not restore the output setting color_mode: no\n"


def test_another_restore_error_ends_the_restore_and_propagates():
    settings = Settings()
    settings.refuse["file_format"] = KeyError("stop")
    with pytest.raises(KeyError, match="stop"):
        with sg.exr_settings(fake_scene(settings)):
            settings.__dict__["refusing"] = True
            del settings.log[:]
    assert settings.log == [("media_type", "IMAGE")]


def test_an_error_in_the_block_propagates_after_the_restore():
    settings = Settings()
    with pytest.raises(ZeroDivisionError):
        with sg.exr_settings(fake_scene(settings)):
            1 / 0
    assert settings.file_format == "PNG" and settings.exr_codec == "ZIP"


def test_a_failed_switch_restores_what_was_already_switched():
    settings = Settings()
    settings.refuse["color_depth"] = TypeError("no 32 here")
    settings.__dict__["refusing"] = True
    with pytest.raises(TypeError, match="no 32 here"):
        with sg.exr_settings(fake_scene(settings)):
            pytest.fail("the block must not run")
    assert settings.file_format == "PNG" and settings.color_mode == "RGB"


def test_the_host_scene_settings_are_exactly_restored():
    settings = bpy.context.scene.render.image_settings
    settings.file_format = "TIFF"
    settings.color_depth = "16"
    settings.color_mode = "BW"
    settings.exr_codec = "DWAA"
    before = tuple(getattr(settings, f) for f in FIELDS)
    for multilayer in (False, True):
        with sg.exr_settings(None, multilayer):
            assert settings.file_format == ("OPEN_EXR_MULTILAYER" if multilayer else "OPEN_EXR")
            assert (settings.color_mode, settings.color_depth, settings.exr_codec) == ("RGBA", "32", "NONE")
        assert tuple(getattr(settings, f) for f in FIELDS) == before


# -- save_result ----------------------------------------------------------------------------


@pytest.fixture
def result():
    image = bpy.testing.render_result(slots=4)
    renders = [premultiplied(5, 4, seed) for seed in range(4)]
    for slot, pixels in enumerate(renders):
        bpy.testing.store_render(slot, pixels)
    image.render_slots.active_index = 2
    return image, renders


def test_save_result_writes_the_chosen_slot_and_puts_the_active_one_back(tmp_path, result):
    image, renders = result
    settings = bpy.context.scene.render.image_settings
    sg.save_result(image, tmp_path / "r.exr", None, 1)                  # a path object: its text
    np.testing.assert_array_equal(file_rgba(tmp_path / "r.exr"), renders[1])
    assert image.render_slots.active_index == 2 and settings.file_format == "PNG"
    sg.save_result(image, str(tmp_path / "a.exr"))                      # no slot: the active one
    np.testing.assert_array_equal(file_rgba(tmp_path / "a.exr"), renders[2])


def test_save_result_passes_the_path_as_text_and_the_owning_scene(result):
    image, _ = result
    calls = []
    scene = fake_scene()

    class Image:
        type = "COMPOSITING"

        def save_render(self, *args, **kwargs):
            calls.append((args, kwargs))

    sg.save_result(Image(), pathlib.PurePosixPath("/x/y.exr"), scene, slot=5)   # slot ignored
    assert calls == [(("/x/y.exr",), {"scene": scene})]


@pytest.mark.parametrize("slot", [4, -1, 2 ** 70])
def test_a_slot_outside_the_render_slots_is_refused_before_any_setting_changes(result, slot):
    image, _ = result
    settings = Settings()
    with pytest.raises(RuntimeError, match="^The selected render slot is unavailable$"):
        sg.save_result(image, "/nowhere/r.exr", fake_scene(settings), slot)
    assert settings.log == [] and image.render_slots.active_index == 2


def test_refusals_and_host_errors_put_the_slot_and_settings_back(result, monkeypatch):
    image, _ = result
    with pytest.raises(RuntimeError, match="^The source image is unavailable$"):
        sg.save_result(None, "/nowhere/r.exr")
    with pytest.raises(RuntimeError, match="^The source scene is unavailable: Gone$"):
        sg.save_result(image, "/nowhere/r.exr", "Gone", 0)
    assert image.render_slots.active_index == 2
    settings = bpy.context.scene.render.image_settings

    def failing_save(self, filepath, scene=None, quality=0):
        assert settings.file_format == "OPEN_EXR" and self.render_slots.active_index == 3
        raise RuntimeError("disk full")

    monkeypatch.setattr(type(image), "save_render", failing_save)
    with pytest.raises(RuntimeError, match="^disk full$"):
        sg.save_result(image, "/nowhere/r.exr", None, 3)
    assert image.render_slots.active_index == 2 and settings.file_format == "PNG"


def test_the_active_slot_is_assigned_back_even_without_a_slot():
    assigned = []

    class Slots:
        def __len__(self):
            return 3

        @property
        def active_index(self):
            return 1

        @active_index.setter
        def active_index(self, value):
            assigned.append(value)

    class Image:
        type = "RENDER_RESULT"
        render_slots = Slots()

        def save_render(self, path, scene=None):
            pass

    sg.save_result(Image(), "/x.exr", fake_scene())
    assert assigned == [1]
    sg.save_result(Image(), "/x.exr", fake_scene(), 2)
    assert assigned == [1, 2, 1]
