"""Live previews: requests, the preview timer and `flush`, preview scaling,
record resolution and publishing, and the composite image's alpha mode.

Most tests watch the module's calls through a recording runner; the tests
at the end run the stand-in runner on the GPU and check pixels."""
import json
import math
import types

import bpy
import gpu
import numpy as np
import pytest

from quillmere2.compositor import interactive as it
from quillmere2.compositor import run
from quillmere2.core import gpu_lockout, utils
from quillmere2.gpu import offscreen
from quillmere2.gpu.draw import AdjustDraw, EffectDraw, GroupDraw, LayerDraw, StyleDraw
from quillmere2.psd import compat
from quillmere2.typeset import edit

W, H = 6, 4


pytestmark = pytest.mark.usefixtures("idle_previews")


@pytest.fixture
def clock():
    """Time moves with the timer clock only."""
    bpy.testing.follow_timer_clock()
    return bpy.testing.monotonic


def document(uid="doc", scene=None, size=(W, H)):
    group = (scene or bpy.context.scene).quillmere
    dc = group.documents.add()
    dc.uid = uid
    dc.width, dc.height = size
    dc.composite = utils.new_image(uid + " composite", *size)
    dc.composite.use_half_precision = False       # texels read back exactly
    return dc


def show(dc, window=None):
    """Makes the first Image Editor of the window show the document."""
    bpy.testing.image_editor(window).spaces.active.image = dc.composite


class Runner:
    """A recording `compositor.run`: `gpu_composite` answers `result`."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.result = None
        self.state = {}
        self.pending = {}
        monkeypatch.setattr(run, "gpu_composite", self.gpu_composite)
        monkeypatch.setattr(run, "_state", lambda scene, dc: (("key",), self.state))
        monkeypatch.setattr(run, "_pending", self.pending)

    def gpu_composite(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def runner(monkeypatch):
    return Runner(monkeypatch)


@pytest.fixture
def timer_registrations(monkeypatch):
    """The keyword arguments of every timer registration."""
    made = []
    register = bpy.app.timers.register

    def recording(function, **kwargs):
        made.append((function, kwargs))
        return register(function, **kwargs)

    monkeypatch.setattr(bpy.app.timers, "register", recording)
    return made


def key(scene, dc, window):
    return (scene.as_pointer(), dc.uid, window.as_pointer())


# -- requests -----------------------------------------------------------------


@pytest.mark.parametrize("context", [bpy.context, None, types.SimpleNamespace(window=None)])
def test_a_refused_gpu_drops_the_request(runner, context):
    dc = document()
    gpu_lockout.set_rendering(True)
    assert it.request(context, bpy.context.scene, dc) is None
    assert it._pending == {} and runner.calls == []
    assert not bpy.app.timers.is_registered(it._tick)


@pytest.mark.parametrize("context", [None, object(), types.SimpleNamespace(window=None)])
def test_a_context_without_a_window_takes_the_current_one(runner, context):
    dc = document()
    it.request(context, bpy.context.scene, dc)
    assert list(it._pending) == [key(bpy.context.scene, dc, bpy.context.window)]


def test_without_any_window_the_runner_composes_at_once(runner):
    dc = document()
    bpy.testing.set_window(None)
    context = types.SimpleNamespace(window=None)
    it.request(context, bpy.context.scene, dc)
    assert runner.calls == [((context,), {"scene": bpy.context.scene, "document": dc})]
    assert it._pending == {} and not bpy.app.timers.is_registered(it._tick)


def test_first_and_second_request(runner, clock, timer_registrations):
    scene, dc, window = bpy.context.scene, document(), bpy.context.window
    it.request(bpy.context, scene, dc)
    entry = it._pending[key(scene, dc, window)]
    assert list(entry) == ["scene", "uid", "window", "revision", "drawn", "last_preview", "waiting", "deadline"]
    assert (entry["scene"] == scene, entry["uid"], entry["window"] == window) == (True, "doc", True)
    assert (entry["revision"], entry["drawn"], entry["last_preview"], entry["waiting"]) == (1, -1, 0.0, False)
    assert entry["deadline"] == clock() + 0.18
    assert timer_registrations == [(it._tick, {"first_interval": 0.001})]

    bpy.testing.advance_timers(0.0005)        # the timer has not run yet
    entry["drawn"], entry["waiting"] = 7, "kept"
    it.request(bpy.context, scene, dc)
    assert it._pending[key(scene, dc, window)] is entry
    assert (entry["revision"], entry["drawn"], entry["last_preview"], entry["waiting"]) == (2, 7, 0.0, "kept")
    assert entry["deadline"] == clock() + 0.18 > 1000.18
    assert len(timer_registrations) == 1 and bpy.app.timers.is_registered(it._tick)


def test_the_timer_first_runs_a_millisecond_after_the_request(runner, monkeypatch):
    ticks = []
    monkeypatch.setattr(it, "_tick", lambda: ticks.append(bpy.testing.timer_clock()))
    it.request(bpy.context, bpy.context.scene, document())
    assert bpy.testing.advance_timers(0.0005) == 0
    assert bpy.testing.advance_timers(0.0005) == 1 and ticks == [0.001]


def test_one_document_in_two_windows_has_two_records(runner, clock):
    scene, dc = bpy.context.scene, document()
    other = bpy.testing.open_window()
    it.request(bpy.context, scene, dc)
    it.request(types.SimpleNamespace(window=other), scene, dc)
    first, second = it._pending.values()
    assert list(it._pending) == [key(scene, dc, bpy.context.window), key(scene, dc, other)]
    assert {k: v for k, v in first.items() if k != "window"} == {k: v for k, v in second.items() if k != "window"}


def test_every_request_takes_its_key_out_of_the_runners_table(runner):
    scene, dc = bpy.context.scene, document()
    mine, other = key(scene, dc, bpy.context.window), (1, "other", 2)
    runner.pending.update({mine: "deferred", other: "deferred"})
    it.request(bpy.context, scene, dc)
    it.request(bpy.context, scene, dc)         # no longer there: no error
    assert runner.pending == {other: "deferred"}


def test_a_failing_step_leaves_the_record_stored_and_the_timer_unarmed(monkeypatch, runner):
    class Refusing(dict):
        def pop(self, *args):
            raise RuntimeError("runner table is locked")

    monkeypatch.setattr(run, "_pending", Refusing())
    dc = document()
    with pytest.raises(RuntimeError, match="locked"):
        it.request(bpy.context, bpy.context.scene, dc)
    assert len(it._pending) == 1 and not bpy.app.timers.is_registered(it._tick)


@pytest.fixture
def four_records(runner):
    """Records of two documents in two scenes and two windows."""
    other_scene = bpy.data.scenes.new("Other")
    first, second = bpy.context.window, bpy.testing.open_window()
    docs = {"a": document("a"), "b": document("b"), "a2": document("a", scene=other_scene)}
    for scene, dc in ((bpy.context.scene, docs["a"]), (bpy.context.scene, docs["b"]),
                      (other_scene, docs["a2"])):
        for window in (first, second):
            it.request(types.SimpleNamespace(window=window), scene, dc)
    return types.SimpleNamespace(scene=bpy.context.scene, other_scene=other_scene, first=first, second=second,
                                 **docs)


def test_cancel_filters(four_records):
    r = four_records
    it.cancel(document=r.a, owner=r.second.as_pointer())     # document a in window 2, in both scenes
    assert list(it._pending) == [key(r.scene, r.a, r.first), key(r.scene, r.b, r.first),
                                 key(r.scene, r.b, r.second), key(r.other_scene, r.a2, r.first)]
    it.cancel(r.scene)
    assert list(it._pending) == [key(r.other_scene, r.a2, r.first)]
    it.cancel(owner=r.first)           # a window object is no pointer: nothing matches
    assert len(it._pending) == 1
    it.cancel()
    assert it._pending == {} and bpy.app.timers.is_registered(it._tick)


def test_clear_empties_the_table_and_stops_the_timer(four_records):
    it.clear()
    assert it._pending == {} and not bpy.app.timers.is_registered(it._tick)
    it.clear()                           # no timer: only the table is emptied
    assert it._pending == {}


# -- preview scaling --------------------------------------------------------------


@pytest.mark.parametrize("width, height, expected", [
    (512, 512, 1.0), (1024, 1024, 0.5 ** 0.5), (1920, 1080, (524288 / (1920 * 1080)) ** 0.5),
    (3000, 100, 0.512), (2048, 256, 0.75), (4000, 3000, (524288 / 12e6) ** 0.5), (1, 1, 1.0),
    (0, 0, 1.0), (0, 3072, 0.5), (2.5, 2.5, 1.0),
])
def test_preview_scale(width, height, expected):
    assert it.preview_scale(width, height) == pytest.approx(expected, rel=1e-15)
    assert it.preview_scale(height=height, width=width) == it.preview_scale(width, height)
    assert type(it.preview_scale(width, height)) is float


def style(definition):
    return StyleDraw([], definition=definition)


@pytest.mark.parametrize("before, scale, after", [
    ('{"Stroke":{"size":3,"color":[1,0,0,1],"position":"Outside"}}', 0.5,
     '{"Stroke":{"size":1.5,"color":[1,0,0,1],"position":"Outside"}}'),
    ('{"DropShadow":{"distance":8,"size":4,"angle":120}}', 0.25, '{"DropShadow":{"distance":2.0,"size":1.0,"angle":120}}'),
    ('[{"Stroke":{"size":2}},{"OuterGlow":{"size":10,"common":{"size":7}}}]', 0.5,
     '[{"Stroke":{"size":1.0}},{"OuterGlow":{"size":5.0,"common":{"size":7}}}]'),
    ('{"InnerGlow":{"range":0.5}}', 0.5, '{"InnerGlow":{"range":0.5}}'),
    ('{"Stroke":{"size":3}}', 1.0, '{"Stroke":{"size":3.0}}'),
    ('{ "Stroke" : { "size" : 3 ,"label":"caf\u00e9"} }', 0.5, '{"Stroke":{"size":1.5,"label":"caf\\u00e9"}}'),
    # only real numbers are lengths: flags, text, null and lists stay as they are
    ('{"Stroke":{"size":true,"distance":"4"}}', 0.5, '{"Stroke":{"size":true,"distance":"4"}}'),
    ('{"Stroke":{"size":null,"distance":[4]}}', 0.5, '{"Stroke":{"size":null,"distance":[4]}}'),
    ('{"Stroke":7}', 0.5, '{"Stroke":7}'),
    ('{"Stroke":{"size":1e400}}', 0.5, '{"Stroke":{"size":Infinity}}'),
])
def test_scale_draws_rewrites_style_sizes_and_distances(before, scale, after):
    records = [style(before), EffectDraw(definition=before)]
    assert it.scale_draws(records, scale) is None
    assert [r.definition for r in records] == [after, after]


@pytest.mark.parametrize("mode, params, expected", [
    ("GAUSSIAN_BLUR", (8, 0, 0, 0), (2.0, 0, 0, 0)),
    ("MOTION_BLUR", [8.0, 45.0, 3, 1], (2.0, 45.0, 3, 1)),
    ("GAUSSIAN_BLUR", (), ()),
    ("GAUSSIAN_BLUR", (True, 1), (True, 1)),
])
def test_scale_draws_scales_the_radius_of_blurs(mode, params, expected):
    record = AdjustDraw(mode, params)
    it.scale_draws([record], 0.25)
    assert record.params == expected and type(record.params) is tuple


def test_other_adjustments_keep_their_params_object():
    params = [8, 1, 2, 3]
    record = AdjustDraw("HSV", params)
    it.scale_draws([record], 0.25)
    assert record.params is params


def test_groups_are_scaled_at_every_depth_and_only_groups_are_entered():
    inner_style = style('{"Stroke":{"size":4}}')
    blur = AdjustDraw("GAUSSIAN_BLUR", (4, 0, 0, 0))
    nested = GroupDraw([GroupDraw([inner_style]), blur])
    hidden_in_style = AdjustDraw("GAUSSIAN_BLUR", (4, 0, 0, 0))
    styled = StyleDraw([hidden_in_style], definition='{"Stroke":{"size":4}}')
    it.scale_draws(iter([nested, styled, LayerDraw(None)]), 0.5)
    assert inner_style.definition == '{"Stroke":{"size":2.0}}' and blur.params == (2.0, 0, 0, 0)
    assert styled.definition == '{"Stroke":{"size":2.0}}' and hidden_in_style.params == (4, 0, 0, 0)
    it.scale_draws([], 0.5)
    it.scale_draws([nested], 0.5)                 # twice scales twice
    assert inner_style.definition == '{"Stroke":{"size":1.0}}'


def test_scale_draws_stops_at_the_first_bad_record():
    done, bad, later = style('{"Stroke":{"size":4}}'), style('{"Stroke":{"size":4}'), style('{"Stroke":{"size":4}}')
    with pytest.raises(json.JSONDecodeError):
        it.scale_draws([done, bad, later], 0.5)
    assert [r.definition for r in (done, bad, later)] == ['{"Stroke":{"size":2.0}}', '{"Stroke":{"size":4}',
                                                         '{"Stroke":{"size":4}}']


@pytest.mark.parametrize("definition", ['{}', '[{"Stroke":{"size":4}},{}]', '[3]', '"Stroke"'])
def test_a_style_object_must_name_a_style(definition):
    record = style(definition)
    with pytest.raises(ValueError, match="style"):
        it.scale_draws([record], 0.5)
    assert record.definition == definition


# -- resolution and the override ---------------------------------------------------


@pytest.fixture
def record():
    dc = document()
    show(dc)
    return {"scene": bpy.context.scene, "uid": "doc", "window": bpy.context.window, "dc": dc}


def test_resolve_finds_the_editor_that_shows_the_composite(record):
    window = bpy.testing.open_window(areas=("VIEW_3D", "IMAGE_EDITOR", "IMAGE_EDITOR"))
    showing = window.screen.areas[2]
    showing.spaces.active.image = record["dc"].composite
    record["window"] = window
    scene, dc, found_window, area, region = it._resolve(record)
    assert (scene, dc, found_window, area) == (bpy.context.scene, record["dc"], window, showing)
    assert region == next(r for r in showing.regions if r.type == "WINDOW")


def test_resolve_falls_back_to_the_first_area(record):
    window = bpy.testing.open_window(areas=("VIEW_3D", "IMAGE_EDITOR"))
    record["window"] = window
    *_, area, region = it._resolve(record)
    assert area == window.screen.areas[0] and region.type == "WINDOW"


def test_a_screen_without_areas_resolves_without_area_and_region(record):
    window = bpy.testing.open_window(areas=())
    record["window"] = window
    assert it._resolve(record)[3:] == (None, None)
    with it._override(window, None, None):
        assert bpy.context.window == window and bpy.context.area is None and bpy.context.region is None


def test_the_override_makes_the_records_window_area_and_region_current(record):
    scene, dc, window, area, region = it._resolve(record)
    other = bpy.testing.open_window(make_current=True)
    with it._override(window=window, area=area, region=region):
        assert (bpy.context.window, bpy.context.area, bpy.context.region) == (window, area, region)
    assert bpy.context.window == other


@pytest.mark.parametrize("stale", ["closed window", "other scene", "automatic compositing off",
                                   "document removed", "no composite"])
def test_stale_records_resolve_to_none(record, stale):
    scene = bpy.context.scene
    if stale == "closed window":
        bpy.testing.close_window(record["window"])
    elif stale == "other scene":
        record["window"].scene = bpy.data.scenes.new("Other")
    elif stale == "automatic compositing off":
        scene.quillmere.auto_composite = False
    elif stale == "document removed":
        scene.quillmere.documents.remove(0)
    else:
        record["dc"].composite = None
    assert it._resolve(record) is None


# -- one preview --------------------------------------------------------------------


class Texture:
    def __init__(self):
        self.filters = []

    def filter_mode(self, use_filter):
        self.filters.append(use_filter)


@pytest.fixture
def published(monkeypatch):
    calls = []
    monkeypatch.setattr(offscreen, "publish_texture", lambda off, image: calls.append((off, image)))
    return calls


def test_a_preview_at_full_size_leaves_the_filter_alone(runner, published):
    dc = document(size=(512, 512))
    runner.result = types.SimpleNamespace(width=512, height=512, texture_color=Texture())
    runner.state["lut_pending"] = "tables pending"
    assert it._preview(bpy.context.scene, dc, bpy.context.window) == "tables pending"
    assert runner.calls == [((), {"scene": bpy.context.scene, "document": dc, "interactive": True,
                                  "preview_scale": 1.0})]
    assert runner.result.texture_color.filters == []
    assert published == [(runner.result, dc.composite)] and dc.composite.alpha_mode == "PREMUL"


def test_a_smaller_preview_is_filtered_linearly(runner, published):
    dc = document(size=(2048, 256))
    runner.result = types.SimpleNamespace(width=1536, height=192, texture_color=Texture())
    assert it._preview(scene=bpy.context.scene, document=dc, window=bpy.context.window) is False
    assert runner.calls[0][1]["preview_scale"] == 0.75
    assert runner.result.texture_color.filters == [True]


def test_without_a_result_nothing_is_published_or_redrawn(runner, published):
    dc = document()
    runner.state["lut_pending"] = True
    areas = bpy.context.window.screen.areas
    assert it._preview(bpy.context.scene, dc, bpy.context.window) is True
    assert published == [] and [a._s_redraws for a in areas] == [0]
    assert dc.composite.alpha_mode == "STRAIGHT"


@pytest.mark.parametrize("live_texture, redrawn", [
    (False, ["IMAGE_EDITOR", "IMAGE_EDITOR"]),
    (True, ["IMAGE_EDITOR", "VIEW_3D", "NODE_EDITOR", "IMAGE_EDITOR"]),
])
def test_the_windows_editors_are_redrawn(runner, published, live_texture, redrawn):
    dc = document()
    kinds = ("IMAGE_EDITOR", "VIEW_3D", "NODE_EDITOR", "OUTLINER", "IMAGE_EDITOR")
    window = bpy.testing.open_window(areas=kinds)
    elsewhere = bpy.context.window
    bpy.context.scene.quillmere.live_texture = live_texture
    runner.result = types.SimpleNamespace(width=W, height=H, texture_color=Texture())
    it._preview(bpy.context.scene, dc, window)
    assert [a.type for a in window.screen.areas if a._s_redraws] == redrawn
    assert all(a._s_redraws == 0 for a in elsewhere.screen.areas)


def test_the_alpha_mode_is_assigned_only_when_it_changes(runner, published, monkeypatch):
    dc = document()
    runner.result = types.SimpleNamespace(width=W, height=H, texture_color=Texture())
    dc.composite.alpha_mode = "PREMUL"
    assigned = []
    image_type = type(dc.composite)
    setter = image_type.alpha_mode.fset
    monkeypatch.setattr(image_type, "alpha_mode",
                        property(image_type.alpha_mode.fget, lambda s, v: (assigned.append(v), setter(s, v))))
    it._preview(bpy.context.scene, dc, bpy.context.window)
    assert assigned == []


# -- the timer ----------------------------------------------------------------------


class Fakes:
    """The timer's collaborators, recorded: `_resolve`, `_override`,
    `_preview`, `_ready`, `_editing_text`, `poll_luts` and the runner."""

    def __init__(self, monkeypatch, runner):
        self.log = []
        self.runner = runner
        self.ready = True
        self.editing = False
        self.polls = []
        self.poll_answer = False
        self.preview_answer = False
        self.preview_error = None
        self.resolved = {}              # uid -> resolution (default: live objects)
        monkeypatch.setattr(it, "_preview", self.preview)
        monkeypatch.setattr(it, "_ready", lambda dc: self.log.append(("ready", dc.uid)) or self.ready)
        monkeypatch.setattr(it, "_editing_text", lambda scene, dc: self.log.append(("editing", dc.uid)) or self.editing)
        monkeypatch.setattr(compat, "poll_luts", self.poll)
        resolve = it._resolve
        monkeypatch.setattr(it, "_resolve", lambda entry: self.resolved.get(entry["uid"], resolve(entry)))

    def poll(self):
        self.polls.append(bpy.testing.timer_clock())
        return self.poll_answer

    def preview(self, scene, dc, window):
        self.log.append(("preview", dc.uid, bpy.context.window == window))
        if self.preview_error is not None:
            raise self.preview_error
        return self.preview_answer

    def composed(self):
        return [(kwargs["document"].uid, kwargs) for args, kwargs in self.runner.calls]


@pytest.fixture
def fakes(monkeypatch, runner, clock):
    return Fakes(monkeypatch, runner)


def requested(uid="doc"):
    dc = document(uid)
    it.request(bpy.context, bpy.context.scene, dc)
    return dc, it._pending[key(bpy.context.scene, dc, bpy.context.window)]


def test_a_refused_gpu_waits_without_touching_records(fakes):
    dc, entry = requested()
    before = dict(entry)
    gpu_lockout.set_rendering(True)
    assert it._tick() == 0.05
    assert entry == before and fakes.polls == [] and fakes.log == []
    it.cancel()
    assert it._tick() is None


def test_an_empty_table_still_polls_the_tables(fakes):
    assert it._tick() is None and len(fakes.polls) == 1


def test_the_first_pass_previews_inside_the_records_window(fakes):
    dc, entry = requested()
    fakes.preview_answer = "waiting for tables"
    bpy.testing.advance_timers(0.001)
    assert fakes.log == [("preview", "doc", True)]
    assert (entry["drawn"], entry["waiting"], entry["last_preview"]) == (1, "waiting for tables", 1000.001)
    assert bpy.app.timers.is_registered(it._tick)      # re-armed: 0.01


def test_previews_are_throttled_to_one_per_interval(fakes):
    dc, entry = requested()
    bpy.testing.advance_timers(0.001)
    it.request(bpy.context, bpy.context.scene, dc)      # revision 2, right away
    bpy.testing.advance_timers(0.03)                    # three passes within 1/30 s
    assert [e for e in fakes.log if e[0] == "preview"] == [("preview", "doc", True)]
    bpy.testing.advance_timers(0.01)                    # 1000.041: past the interval
    assert len([e for e in fakes.log if e[0] == "preview"]) == 2 and entry["drawn"] == 2
    bpy.testing.advance_timers(0.05)                    # nothing new to show
    assert len([e for e in fakes.log if e[0] == "preview"]) == 2


@pytest.mark.parametrize("since, previews", [(it._INTERVAL, 1), (math.nextafter(it._INTERVAL, 0.0), 0)])
def test_a_pass_exactly_one_interval_after_the_last_preview_previews(fakes, monkeypatch, since, previews):
    dc, entry = requested()
    entry["last_preview"] = 0.0
    monkeypatch.setattr(it, "time", types.SimpleNamespace(monotonic=lambda: since))
    it._tick()
    assert len([e for e in fakes.log if e[0] == "preview"]) == previews


def test_the_exact_composite_comes_at_the_deadline_and_ends_the_record(fakes):
    dc, entry = requested()
    entry["deadline"] = 1000.001                         # the first pass is exactly at it
    bpy.testing.advance_timers(0.001)
    assert fakes.composed() == [("doc", {"scene": bpy.context.scene, "document": dc, "force_sync": True})]
    assert fakes.log == [("editing", "doc"), ("ready", "doc")]
    assert it._pending == {} and not bpy.app.timers.is_registered(it._tick)


def test_a_burst_of_requests_gives_throttled_previews_and_one_exact_composite(fakes):
    dc, _ = requested()
    for _ in range(12):                                  # a 60 Hz slider drag of 0.2 s
        bpy.testing.advance_timers(1 / 60)
        it.request(bpy.context, bpy.context.scene, dc)
    bpy.testing.advance_timers(1.0)
    previews = [e for e in fakes.log if e[0] == "preview"]
    assert 6 <= len(previews) <= 7 and fakes.composed() == [("doc", fakes.composed()[0][1])]
    assert it._pending == {}


def test_a_text_edit_holds_the_exact_composite_back(fakes):
    dc, entry = requested()
    fakes.editing = True
    bpy.testing.advance_timers(0.3)
    assert fakes.composed() == [] and ("ready", "doc") not in fakes.log
    it.request(bpy.context, bpy.context.scene, dc)       # previews go on while the text is edited
    entry["deadline"] = 0.0
    bpy.testing.advance_timers(0.04)
    assert entry["drawn"] == 2 and fakes.composed() == []
    fakes.editing = False
    bpy.testing.advance_timers(0.01)
    assert len(fakes.composed()) == 1 and it._pending == {}


def test_unready_tables_hold_the_exact_composite_and_a_finished_table_previews_again(fakes):
    dc, entry = requested()
    fakes.ready, fakes.preview_answer = False, True
    bpy.testing.advance_timers(0.3)
    assert fakes.composed() == [] and len([e for e in fakes.log if e[0] == "preview"]) == 1
    fakes.poll_answer, fakes.preview_answer = True, False           # the tables were finished
    bpy.testing.advance_timers(0.01)
    assert len([e for e in fakes.log if e[0] == "preview"]) == 2 and entry["waiting"] is False
    bpy.testing.advance_timers(0.05)                                 # waiting no more: no preview
    assert len([e for e in fakes.log if e[0] == "preview"]) == 2
    fakes.ready = True
    bpy.testing.advance_timers(0.01)
    assert len(fakes.composed()) == 1 and it._pending == {}


@pytest.mark.parametrize("meanwhile", ["request", "replace", "remove"])
def test_a_record_changed_during_the_exact_composite_stays(fakes, monkeypatch, meanwhile):
    dc, entry = requested()
    entry["deadline"] = 0.0
    k = key(bpy.context.scene, dc, bpy.context.window)
    replacement = dict(entry)

    def composing(*args, **kwargs):
        if meanwhile == "request":
            it.request(bpy.context, bpy.context.scene, dc)
        elif meanwhile == "replace":
            it._pending[k] = replacement
        else:
            del it._pending[k]

    monkeypatch.setattr(run, "gpu_composite", composing)
    it._tick()
    expected = {"request": {k: entry}, "replace": {k: replacement}, "remove": {}}[meanwhile]
    assert it._pending == expected
    if meanwhile == "request":
        assert it._pending[k] is entry and entry["revision"] == 2


def test_an_unresolvable_record_is_dropped_quietly(fakes, capsys):
    requested("gone")
    dc, entry = requested("kept")
    fakes.resolved["gone"] = None
    assert it._tick() == 0.01
    assert list(it._pending.values()) == [entry] and capsys.readouterr().out == ""


@pytest.mark.parametrize("error", [RuntimeError("GPU lost"), ReferenceError("freed"), ValueError("bad size"),
                                   TypeError("bad record"), ZeroDivisionError("empty document"),
                                   StopIteration("no style")])
def test_a_failing_record_is_dropped_and_reported_and_the_pass_goes_on(fakes, capsys, error):
    requested("first")
    dc, entry = requested("second")
    fakes.preview_error = error
    assert it._tick() is None
    assert it._pending == {} and [e[1] for e in fakes.log if e[0] == "preview"] == ["first", "second"]
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["QuillMere: slider preview stopped: %s" % error] * 2


def test_an_interrupt_ends_the_pass(fakes):
    requested("first")
    requested("second")
    fakes.preview_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        it._tick()
    assert len(it._pending) == 2 and len([e for e in fakes.log if e[0] == "preview"]) == 1


def test_the_override_is_left_when_a_step_fails(fakes, monkeypatch):
    requested()
    fakes.preview_error = RuntimeError("failed")
    left = []

    class Override:
        def __enter__(self):
            return None

        def __exit__(self, *exc):
            left.append(exc[0])
            return False

    monkeypatch.setattr(it, "_override", lambda window, area, region: Override())
    it._tick()
    assert left == [RuntimeError]


# -- flush ---------------------------------------------------------------------------


def test_flush_with_the_gpu_refused_does_nothing(fakes):
    requested()
    gpu_lockout.set_rendering(True)
    assert it.flush() is None and fakes.composed() == []


def test_flush_composes_every_record_and_keeps_them(fakes):
    first, a = requested("a")
    second, b = requested("b")
    before = [dict(a), dict(b)]
    it.flush()
    assert [uid for uid, _ in fakes.composed()] == ["a", "b"]
    assert all(kw == {"scene": bpy.context.scene, "document": kw["document"], "force_sync": True}
               for _, kw in fakes.composed())
    assert [dict(e) for e in it._pending.values()] == before


def test_flush_drops_freed_records_and_lets_other_errors_through(fakes, monkeypatch):
    requested("freed")
    requested("failing")
    requested("later")
    resolve = it._resolve

    def resolving(entry):
        if entry["uid"] == "freed":
            raise ReferenceError("StructRNA of type Window has been removed")
        return resolve(entry)

    def composing(*args, **kwargs):
        if kwargs["document"].uid == "failing":
            raise RuntimeError("GPU lost")
        fakes.runner.calls.append((args, kwargs))

    monkeypatch.setattr(it, "_resolve", resolving)
    monkeypatch.setattr(run, "gpu_composite", composing)
    with pytest.raises(RuntimeError, match="GPU lost"):
        it.flush()
    assert [k[1] for k in it._pending] == ["failing", "later"] and fakes.composed() == []


# -- readiness and text edits ---------------------------------------------------------


def test_ready_builds_the_full_list_and_asks_whether_tables_are_pending(monkeypatch):
    dc = document()
    built = []

    def build(*args):
        built.append(args)
        compat.note_lut("Curves table")

    monkeypatch.setattr(run, "_build_draw_list", build)
    assert it._ready(dc) is True and built == [(dc, W, H, None)]
    compat.start_lut("Curves table")
    assert it._ready(document=dc) is False
    compat.finish_lut("Curves table")
    assert it._ready(dc) is True


def test_ready_leaves_the_lut_block_when_the_build_fails(monkeypatch):
    dc = document()
    monkeypatch.setattr(run, "_build_draw_list", lambda *args: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        it._ready(dc)
    assert compat._lut_blocks == []


class Compared:
    """An object whose comparison answers `answer`."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        return self.answer

    __hash__ = object.__hash__


def test_editing_text():
    scene, dc = bpy.context.scene, document()
    assert it._editing_text(scene, dc) is False
    edit.begin(scene, dc, None)
    assert it._editing_text(scene, dc) is True
    assert it._editing_text(scene, document("other")) is False
    edit._session = types.SimpleNamespace(_scene=Compared(0), _dc=dc)
    assert it._editing_text(scene, dc) == 0 and type(it._editing_text(scene, dc)) is int
    edit._session = types.SimpleNamespace(_scene=scene, _dc=Compared("yes"))
    assert it._editing_text(scene, dc) == "yes"
    edit._session = types.SimpleNamespace(_dc=dc)
    assert it._editing_text(scene, dc) is False


def test_editing_text_of_a_freed_scene_is_no_edit():
    class Freed:
        @property
        def _scene(self):
            raise ReferenceError("StructRNA of type Scene has been removed")

    edit._session = Freed()
    assert it._editing_text(bpy.context.scene, document()) is False


# -- on the GPU: the stand-in runner -------------------------------------------------------


def layer(dc, pixels, name="Paint"):
    item = dc.layers.add()
    item.uid = name
    item.name = name
    item.image = utils.new_image(name, pixels.shape[1], pixels.shape[0])
    utils.np_to_image(item.image, pixels)
    return item


def half_transparent(height=H, width=W):
    pixels = np.zeros((height, width, 4), np.float32)
    pixels[...] = (0.8, 0.4, 0.2, 0.5)
    pixels[0, 0] = (0.1, 0.9, 0.3, 0.25)
    pixels[1, 2] = (0.0, 0.0, 0.0, 0.0)
    return pixels


def texels(image):
    texture = gpu.texture.from_image(image)
    return np.array(texture.read().to_list(), np.float32).reshape(texture.height, texture.width, 4)


def premultiplied(pixels):
    out = pixels.copy()
    out[..., :3] *= out[..., 3:]
    return out


def shown(image):
    """The straight colour the image editor shows of an image: its texels,
    premultiplied for an image marked "PREMUL"."""
    values = texels(image)
    if image.alpha_mode == "PREMUL":
        alpha = values[..., 3:]
        values[..., :3] = np.where(alpha > 1e-6, values[..., :3] / np.maximum(alpha, 1e-6), 0.0)
    return values


def test_a_half_transparent_layer_shows_the_same_after_a_preview_and_a_cpu_composite():
    from quillmere2.cpu import compositor

    dc = document()
    pixels = half_transparent()
    layer(dc, pixels)
    compositor.composite(document=dc)                        # before any preview: straight
    assert dc.composite.alpha_mode == "STRAIGHT"
    np.testing.assert_allclose(texels(dc.composite), pixels, atol=1e-6)
    cpu_before = shown(dc.composite)

    it._preview(bpy.context.scene, dc, bpy.context.window)
    assert dc.composite.alpha_mode == "PREMUL"
    after_preview = texels(dc.composite)
    np.testing.assert_allclose(after_preview, premultiplied(pixels), atol=2e-6)
    # the pixels it held were kept, premultiplied as the mark now says
    np.testing.assert_allclose(utils.image_to_np(dc.composite), premultiplied(pixels), atol=1e-6)

    straight = compositor.composite(document=dc)             # the caller still gets straight pixels
    np.testing.assert_allclose(straight, pixels, atol=1e-6)
    np.testing.assert_allclose(texels(dc.composite), after_preview, atol=2e-6)
    np.testing.assert_allclose(shown(dc.composite), cpu_before, atol=2e-6)


def test_the_exact_composite_is_written_premultiplied_under_the_mark(clock):
    dc = document()
    show(dc)
    pixels = half_transparent()
    layer(dc, pixels)
    it.request(bpy.context, bpy.context.scene, dc)
    bpy.testing.advance_timers(0.001)                       # a preview
    assert run._states[run._key(bpy.context.scene, dc)]["off"] is not None
    bpy.testing.advance_timers(0.2)                         # the exact composite
    assert it._pending == {}
    np.testing.assert_allclose(utils.image_to_np(dc.composite), premultiplied(pixels), atol=2e-6)
    np.testing.assert_allclose(texels(dc.composite), premultiplied(pixels), atol=2e-6)


def test_a_reduced_preview_is_stretched_over_the_image_texture():
    dc = document(size=(2048, 4))
    dc.composite.use_half_precision = False
    pixels = np.zeros((4, 2048, 4), np.float32)
    pixels[..., 0] = np.linspace(0.0, 1.0, 2048)[None, :]
    pixels[..., 3] = 1.0
    layer(dc, pixels)
    assert it._preview(bpy.context.scene, dc, bpy.context.window) is False
    off = run._states[run._key(bpy.context.scene, dc)]["off"]
    assert (off.width, off.height) == (1536, 3)
    published = texels(dc.composite)
    assert published.shape == (4, 2048, 4)
    # each texel of the image is interpolated between the preview's texels
    np.testing.assert_allclose(published[..., 0], pixels[..., 0], atol=1.0 / 1536 + 1e-4)
    np.testing.assert_allclose(published[..., 3], 1.0)
