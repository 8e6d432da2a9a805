"""Hostile input at every entry point of quillmere2.core.scene_grab: a
sentence for the user, a clear Python error or the specified fallback, never
a crash; the output settings and the active render slot come back on every
way out."""
import types

import numpy as np
import pytest

import bpy
from quillmere2.core import scene_grab as sg
from hostile.harness import Boom, IndexRaises, RaisingAttributes, StrRaises, TruthRaises


@pytest.fixture
def settings():
    return bpy.context.scene.render.image_settings


def unchanged(settings):
    return (settings.media_type, settings.file_format, settings.color_mode, settings.color_depth,
            settings.exr_codec, settings.views_format) == ("IMAGE", "PNG", "RGBA", "8", "ZIP", "INDIVIDUAL")


@pytest.mark.parametrize("name, shown", [
    ("\udcff", "\\udcff"), ("Sc\ud800ene", "Sc\\ud800ene"), ("", ""), ("x" * 5000, "x" * 5000),
], ids=["lone-surrogate", "inner-surrogate", "empty", "long"])
def test_unknown_or_unencodable_scene_names_are_refused_with_showable_text(name, shown):
    with pytest.raises(RuntimeError) as caught:
        sg.resolve_scene(name)
    assert str(caught.value) == "The source scene is unavailable: " + shown
    str(caught.value).encode("utf-8")                   # the host can show it


@pytest.mark.parametrize("scene", [b"Scene", 5, ["Scene"], RaisingAttributes()], ids=["bytes", "int", "list", "raising"])
def test_objects_that_are_not_names_come_back_unchanged(scene):
    assert sg.resolve_scene(scene) is scene


@pytest.mark.parametrize("scene, error", [
    (b"Scene", AttributeError), (5, AttributeError), (RaisingAttributes(), Boom),
    (types.SimpleNamespace(render=RaisingAttributes()), Boom),
    (types.SimpleNamespace(render=types.SimpleNamespace(image_settings=None)), AttributeError),
], ids=["bytes", "int", "raising", "render-raises", "no-settings"])
def test_scenes_without_settings_fail_before_anything_changes(settings, scene, error):
    with pytest.raises(error):
        with sg.exr_settings(scene):
            pytest.fail("the block must not run")
    assert unchanged(settings)


@pytest.mark.parametrize("multilayer", [TruthRaises(), np.array([1, 2])], ids=["raises", "ambiguous"])
def test_a_multilayer_flag_without_a_truth_value_changes_nothing_for_long(settings, multilayer):
    with pytest.raises((Boom, ValueError)):
        with sg.exr_settings(None, multilayer):
            pytest.fail("the block must not run")
    assert unchanged(settings)


def test_a_multiview_flag_without_a_truth_value_restores_what_was_switched(settings, monkeypatch):
    monkeypatch.setattr(type(bpy.context.scene.render), "use_multiview", property(lambda self: TruthRaises()))
    for multilayer in (False, True):
        with pytest.raises(Boom):
            with sg.exr_settings(None, multilayer):
                pytest.fail("the block must not run")
        assert unchanged(settings)


def test_the_generator_behind_the_settings_refuses_odd_use(settings):
    manager = sg.exr_settings()
    generator = manager.gen
    assert next(generator) == bpy.context.scene and settings.file_format == "OPEN_EXR"
    with pytest.raises(TypeError):
        generator.throw(5)                              # not an exception: refused, still inside
    with pytest.raises(KeyError):
        generator.throw(KeyError("k"))                  # leaves and restores, then raises it
    assert unchanged(settings)
    with pytest.raises(StopIteration):
        next(generator)
    generator.close()
    fresh = sg.exr_settings().gen
    with pytest.raises(TypeError):
        fresh.send(1)                                   # a just-started generator
    fresh.close()
    assert unchanged(settings)


@pytest.fixture
def result():
    image = bpy.testing.render_result(slots=3)
    for slot in range(3):
        bpy.testing.store_render(slot, np.full((4, 4, 4), 0.25, np.float32))
    image.render_slots.active_index = 1
    return image


@pytest.mark.parametrize("slot, error", [
    (True, TypeError), (1.5, TypeError), ("0", TypeError), (b"0", TypeError), (IndexRaises(), Boom),
    (2 ** 80, RuntimeError), (-2 ** 80, RuntimeError), (3, RuntimeError),
], ids=["bool", "float", "text", "bytes", "index-raises", "huge", "very-negative", "past-end"])
def test_odd_slots_are_refused_before_the_settings_change(result, settings, slot, error):
    with pytest.raises(error):
        sg.save_result(result, "/nowhere/r.exr", None, slot)
    assert result.render_slots.active_index == 1 and unchanged(settings)


@pytest.mark.parametrize("path, error", [
    (StrRaises(), Boom), (None, None), ("/nowhere/\udcff.exr", Exception), ("", Exception),
    ("/nowhere/r.exr", Exception),
], ids=["str-raises", "none", "surrogate", "empty", "missing-folder"])
def test_odd_paths_fail_with_the_settings_and_slot_back(result, settings, path, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if error is None:                                    # str(None) is "None": a file of that name
        sg.save_result(result, path, None, 1)
    else:
        with pytest.raises(error):
            sg.save_result(result, path, None, 0)
    assert result.render_slots.active_index == 1 and unchanged(settings)


def test_an_image_whose_reads_fail_changes_nothing(settings):
    with pytest.raises(Boom):
        sg.save_result(RaisingAttributes(), "/nowhere/r.exr")
    odd = types.SimpleNamespace(type="RENDER_RESULT", render_slots=RaisingAttributes())
    with pytest.raises(Boom):
        sg.save_result(odd, "/nowhere/r.exr", None, 0)
    assert unchanged(settings)


def test_a_save_render_that_is_not_callable_restores(result, settings, monkeypatch):
    monkeypatch.setattr(type(result), "save_render", None)
    with pytest.raises(TypeError):
        sg.save_result(result, "/nowhere/r.exr", None, 2)
    assert result.render_slots.active_index == 1 and unchanged(settings)
