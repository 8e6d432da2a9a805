"""Hostile input at the draw callbacks of quillmere2.compositor.overlay. The
callbacks take no arguments: what reaches them comes through the context
(area, region, view, editor, theme), the document and the runner's state.
Before the drawing a broken object's error reaches the host and switches
nothing off; inside it the composite path prints its line and switches off;
odd view values skip the draw. Never a crash, and the GPU state is back."""
import math
import os
import sys
import types

import bpy
import gpu
import numpy as np
import pytest

from hostile.harness import Boom, Raising, child_outcome
from quillmere2.compositor import overlay, run
from quillmere2.core import gpu_lockout
from quillmere2.gpu import offscreen
from quillmere2.ui import matte_inspector as mi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_overlay import Region, Shown  # noqa: E402


@pytest.fixture(autouse=True)
def fresh_module():
    overlay._failed = False
    mi.clear()
    gpu_lockout.set_rendering(False)
    yield
    overlay._failed = False
    mi.clear()
    run._states.clear()             # hostile states hold no offscreens of the runner's


@pytest.fixture
def shown():
    return Shown()


def kind(value):
    return type(value).__name__


CALLBACKS = [overlay.publish_native_canvas, overlay.draw_composite_overlay, overlay.draw_mask_inspection]
CALLBACK_IDS = ["publish", "overlay", "mask"]


def run_callback(shown, callback, **members):
    """Runs a callback in a redraw of the editor with context members
    replaced; answers the error it raised (None) and the blend mode and depth
    test it left."""
    seen = {}

    def paint():
        gpu.state.blend_set("MULTIPLY")
        gpu.state.depth_test_set("GREATER")
        try:
            with shown.context(**members):
                callback()
        except Exception as error:  # noqa: BLE001 -- judged by the test
            seen["error"] = error
        seen["state"] = gpu.state.blend_get(), gpu.state.depth_test_get()
    shown.draw(paint)
    return seen.get("error"), seen["state"]


class BrokenArea:
    @property
    def type(self):
        raise Boom("area type")


CONTEXT_PARTS = [
    ("area", Raising()), ("area", BrokenArea()), ("area", types.SimpleNamespace()),
    ("region", Raising()), ("region", types.SimpleNamespace()), ("region", types.SimpleNamespace(type=Raising())),
]


@pytest.mark.parametrize("member, value", CONTEXT_PARTS, ids=["%s-%s" % (m, kind(v)) for m, v in CONTEXT_PARTS])
@pytest.mark.parametrize("callback", CALLBACKS, ids=CALLBACK_IDS)
def test_broken_areas_and_regions_reach_the_host(shown, callback, member, value):
    error, state = run_callback(shown, callback, **{member: value})
    assert isinstance(error, (Boom, AttributeError)) and state == ("MULTIPLY", "GREATER")
    assert overlay._failed is False


@pytest.mark.parametrize("space", [Raising(), types.SimpleNamespace(image=Raising())], ids=kind)
@pytest.mark.parametrize("callback", CALLBACKS, ids=CALLBACK_IDS)
def test_a_broken_editor_space_reaches_the_host(shown, callback, space, monkeypatch):
    context = types.SimpleNamespace(area=shown.editor.area, region=shown.editor.region, space_data=space,
                                    scene=bpy.context.scene, preferences=bpy.context.preferences)
    monkeypatch.setattr(overlay, "bpy", types.SimpleNamespace(context=context))
    with pytest.raises(Boom):
        callback()
    assert overlay._failed is False


STATES = [
    ("not a mapping", 5, TypeError),
    ("no off", {"live_stroke": True}, KeyError),
    ("raising", Raising(), Boom),
]


@pytest.mark.parametrize("name, state, error", STATES, ids=[s[0] for s in STATES])
@pytest.mark.parametrize("callback", CALLBACKS[:2], ids=CALLBACK_IDS[:2])
def test_a_runner_state_that_is_no_state_reaches_the_host(shown, callback, name, state, error):
    run._states[run._key(bpy.context.scene, shown.dc)] = state
    found, _ = run_callback(shown, callback)
    assert isinstance(found, error) and overlay._failed is False


@pytest.mark.parametrize("off", ["texture", 3, Raising(), types.SimpleNamespace(texture_color="texture")],
                         ids=kind)
@pytest.mark.parametrize("callback", CALLBACKS[:2], ids=CALLBACK_IDS[:2])
def test_an_off_that_is_no_offscreen_switches_the_path_off(shown, callback, off, capsys):
    shown.state["off"] = off
    error, state = run_callback(shown, callback)
    assert error is None and state == ("MULTIPLY", "GREATER")
    out = capsys.readouterr().out
    assert overlay._failed is True and out.count("\n") == 1 and out.startswith("QuillMere: native ")


def test_a_state_that_refuses_the_live_stroke_flag(shown, monkeypatch, capsys):
    """The failure handler writes into the runner's state: a state that
    refuses it raises after the path is switched off."""
    monkeypatch.setattr(offscreen, "publish_texture", lambda *args: 1 / 0)
    run._states[run._key(bpy.context.scene, shown.dc)] = types.MappingProxyType({"off": shown.off})
    error, _ = run_callback(shown, overlay.publish_native_canvas)
    assert isinstance(error, TypeError) and overlay._failed is True


VIEWS = [
    ("NaN size", Region(math.nan, 10, (0.0, 0.0), (1.0, 1.0)), "skip"),
    ("negative size", Region(-16, 10, (0.0, 0.0), (1.0, 1.0)), "skip"),
    ("infinite size", Region(math.inf, 10, (0.0, 0.0), (1.0, 1.0)), "skip"),
    ("huge int size", Region(10 ** 400, 10, (0.0, 0.0), (1.0, 1.0)), "fail"),
    ("text size", Region("16", 10, (0.0, 0.0), (1.0, 1.0)), "fail"),
    ("raising size", Region(Raising(), 10, (0.0, 0.0), (1.0, 1.0)), "fail"),
    ("NaN view", Region(16, 10, (math.nan, math.nan), (math.nan, math.nan)), "skip"),
    ("reversed view", Region(16, 10, (1.0, 1.0), (0.0, 0.0)), "draw"),
    ("NumPy numbers", Region(np.int32(16), np.uint8(10), (np.float32(-0.5), np.float16(0)), (True, 2)), "draw"),
    ("huge int view", Region(16, 10, (10 ** 400, 0), (1, 1)), "fail"),
    ("three numbers", Region(16, 10, (0.0, 0.0, 0.0), (1.0, 1.0)), "fail"),
    ("no sequence", Region(16, 10, 0.5, (1.0, 1.0)), "fail"),
    ("text view", Region(16, 10, ("a", "b"), (1.0, 1.0)), "fail"),
    ("surrogate view", Region(16, 10, ("\ud800", 0.0), (1.0, 1.0)), "fail"),
]


@pytest.mark.parametrize("name, region, outcome", VIEWS, ids=[v[0] for v in VIEWS])
def test_odd_regions_and_views(shown, name, region, outcome, capsys):
    error, state = run_callback(shown, overlay.draw_composite_overlay, region=region)
    assert error is None and state == ("MULTIPLY", "GREATER")
    out = capsys.readouterr().out
    if outcome == "fail":
        assert out.startswith("QuillMere: native preview fallback: ") and overlay._failed is True
    else:
        assert out == "" and overlay._failed is False


THEMES = [
    ("no themes", []),
    ("short colour", [types.SimpleNamespace(user_interface=types.SimpleNamespace(
        transparent_checker_primary=(0.5,), transparent_checker_secondary=(0.1, 0.1, 0.1),
        transparent_checker_size=8))]),
    ("colour of text", [types.SimpleNamespace(user_interface=types.SimpleNamespace(
        transparent_checker_primary="red", transparent_checker_secondary=(0.1, 0.1, 0.1),
        transparent_checker_size=8))]),
    ("size of text", [types.SimpleNamespace(user_interface=types.SimpleNamespace(
        transparent_checker_primary=(0.5,) * 3, transparent_checker_secondary=(0.1,) * 3,
        transparent_checker_size="big"))]),
    ("huge size", [types.SimpleNamespace(user_interface=types.SimpleNamespace(
        transparent_checker_primary=(0.5,) * 3, transparent_checker_secondary=(0.1,) * 3,
        transparent_checker_size=10 ** 400))]),
    ("raising", [Raising()]),
]


@pytest.mark.parametrize("name, themes", THEMES, ids=[t[0] for t in THEMES])
def test_a_broken_theme_switches_the_composite_off(shown, name, themes, monkeypatch, capsys):
    monkeypatch.setitem(bpy.context.preferences.__dict__, "themes", themes)
    error, state = run_callback(shown, overlay.draw_composite_overlay)
    assert error is None and state == ("MULTIPLY", "GREATER") and overlay._failed is True
    assert capsys.readouterr().out.startswith("QuillMere: native preview fallback: ")


@pytest.mark.parametrize("size", [math.inf, 2 ** 62, True, np.float64(1e30)])
def test_theme_sizes_of_odd_numbers_still_draw(shown, size, monkeypatch, capsys):
    theme = types.SimpleNamespace(user_interface=types.SimpleNamespace(
        transparent_checker_primary=(0.5,) * 3, transparent_checker_secondary=(0.1,) * 3,
        transparent_checker_size=size))
    monkeypatch.setitem(bpy.context.preferences.__dict__, "themes", [theme])
    error, _ = run_callback(shown, overlay.draw_composite_overlay)
    assert error is None and overlay._failed is False and capsys.readouterr().out == ""


def test_a_replaced_failure_flag_that_cannot_answer(shown, monkeypatch):
    monkeypatch.setattr(overlay, "_failed", Raising())
    error, _ = run_callback(shown, overlay.publish_native_canvas)
    assert isinstance(error, Boom)
    error, _ = run_callback(shown, overlay.draw_composite_overlay)
    assert isinstance(error, Boom)
    error, _ = run_callback(shown, overlay.draw_mask_inspection)        # does not read it
    assert error is None


def test_a_failure_in_a_fresh_interpreter_is_one_line_and_no_crash():
    result = child_outcome("""
        import io, contextlib, types
        from quillmere2.compositor import overlay, run
        from quillmere2.core import utils
        from quillmere2.gpu import offscreen
        group = bpy.context.scene.quillmere
        dc = group.documents.add()
        dc.uid = "d"
        dc.width, dc.height = 4, 2
        dc.composite = utils.new_image("C", 4, 2)
        area = bpy.testing.image_editor()
        area.spaces.active.image = dc.composite
        region = next(r for r in area.regions if r.type == "WINDOW")
        bpy.testing.set_region(region, width=8, height=4)
        off = offscreen.acquire_offscreen(4, 2)
        run._state(bpy.context.scene, dc)[1]["off"] = off
        off.free()
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            bpy.testing.draw_region(region, overlay.draw_composite_overlay)
            bpy.testing.draw_region(region, overlay.draw_composite_overlay)
        """, "(overlay._failed, printed.getvalue().count('fallback'))")
    assert result == ("ok", "(True, 1)")
