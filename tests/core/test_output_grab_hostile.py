"""Hostile input at every entry point of quillmere2.core.output_grab: a
sentence for the user, a clear Python error or the specified fallback, never
a crash."""
import os
import textwrap
import types

import numpy as np
import pytest

import bpy
import gpu
from quillmere2.core import output_grab as og
from quillmere2.core import utils
from quillmere2.psd import worker
from hostile.harness import Boom, EqualsRaises, IndexRaises, RaisingAttributes, TruthRaises, in_child

TOO_LARGE = "^Result is too large for the current capture memory budget$"


@pytest.fixture(autouse=True)
def cleaned_up(private_tempdir):
    yield
    assert os.listdir(private_tempdir) == []            # every way out cleaned up


def viewer(type_="COMPOSITING", size=(4, 4), pixels=64, alpha_mode="STRAIGHT", source="VIEWER"):
    return types.SimpleNamespace(type=type_, size=size, pixels=[0.0] * pixels, alpha_mode=alpha_mode,
                                 source=source)


# -- is_result and result_source ------------------------------------------------------------


@pytest.mark.parametrize("image, outcome", [
    (RaisingAttributes(), Boom),
    (types.SimpleNamespace(type=EqualsRaises(), source="VIEWER"), Boom),
    (types.SimpleNamespace(type=5, source=None), False),
    (types.SimpleNamespace(type=b"RENDER_RESULT", source=b"VIEWER"), False),
    (types.SimpleNamespace(type="\udcff", source="\udcff"), False),
    (types.SimpleNamespace(type=None, source="VIEWER"), True),
    (5, AttributeError),
], ids=["raising", "eq-raises", "int", "bytes", "surrogate", "viewer-source", "not-an-image"])
def test_is_result_of_odd_images(image, outcome):
    if isinstance(outcome, bool):
        assert og.is_result(image) is outcome
    else:
        with pytest.raises(outcome):
            og.is_result(image)


@pytest.mark.parametrize("dc, outcome", [
    (RaisingAttributes(), Boom),
    (types.SimpleNamespace(render_source=TruthRaises(), render_source_name="x"), Boom),
    (types.SimpleNamespace(render_source=None, render_source_name=b"Render Result"), None),
    (types.SimpleNamespace(render_source=None, render_source_name=5), None),
    (types.SimpleNamespace(render_source=None, render_source_name=None), None),
    (types.SimpleNamespace(render_source=None, render_source_name="\ud800"), None),
    (types.SimpleNamespace(render_source="", render_source_name=["x"]), None),
], ids=["raising", "truth-raises", "bytes", "int", "none", "surrogate", "list"])
def test_result_source_of_odd_documents(dc, outcome):
    if outcome is None:
        assert og.result_source(dc) is None
    else:
        with pytest.raises(outcome):
            og.result_source(dc)


# -- render-slot choices ---------------------------------------------------------------------


def slots_image(names):
    slots = [types.SimpleNamespace(name=n) for n in names]
    return types.SimpleNamespace(type="RENDER_RESULT", render_slots=slots)


@pytest.mark.parametrize("names, name, error", [
    ([5], "x", TypeError), ([None], "x", TypeError), ([b"Slot"], "x", TypeError),
    (["ok"], ["unhashable"], TypeError),
], ids=["int-name", "none-name", "bytes-name", "unhashable-key"])
def test_slot_items_refuse_slot_names_that_are_not_text(names, name, error):
    dc = types.SimpleNamespace(render_source=slots_image(names), render_source_name=name, render_slot=0)
    with pytest.raises(error):
        og.slot_items(dc, None)


def test_slot_items_keep_odd_text_and_a_replaced_cache_fails_cleanly(monkeypatch):
    dc = types.SimpleNamespace(render_source=slots_image(["\udcff", ""]), render_source_name="\udcff",
                               render_slot=0)
    assert og.slot_items(dc, None) == [("0", "\udcff", "", "NONE", 0), ("1", "Slot 2", "", "NONE", 1)]
    monkeypatch.setattr(og, "_slot_cache", None)
    with pytest.raises(TypeError):
        og.slot_items(dc, None)


@pytest.mark.parametrize("stored, error", [
    ("1", TypeError), (1.5, TypeError), (True, TypeError), (None, TypeError), (IndexRaises(), Boom),
    (2 ** 100, ValueError), (np.int64(9), None), (-2 ** 40, None),
], ids=["text", "float", "bool", "none", "index-raises", "huge", "numpy", "very-negative"])
def test_slot_get_of_odd_stored_values(stored, error):
    bpy.testing.render_result(slots=3)
    dc = types.SimpleNamespace(render_source=None, render_source_name="Render Result", render_slot=stored)
    if error is None:
        assert og.slot_get(dc) in (0, 2)
    else:
        with pytest.raises(error):
            og.slot_get(dc)


# -- capture_pixels: the image, the slot, the size ------------------------------------------------


@pytest.fixture
def result():
    image = bpy.testing.render_result(slots=2)
    bpy.testing.store_render(0, np.full((4, 4, 4), 0.5, np.float32))
    return image


@pytest.mark.parametrize("slot, error", [
    (True, TypeError), (1.5, TypeError), ("0", TypeError), (None, TypeError), (b"0", TypeError),
    (IndexRaises(), Boom), (2 ** 80, RuntimeError), (-2 ** 80, RuntimeError), (2, RuntimeError),
], ids=["bool", "float", "text", "none", "bytes", "index-raises", "huge", "very-negative", "past-end"])
def test_odd_render_slots_are_refused_and_the_active_slot_stays(result, slot, error):
    with pytest.raises(error):
        og.capture_pixels(result, slot)
    assert result.render_slots.active_index == 0


@pytest.mark.parametrize("size, error", [
    (("a", 4), TypeError), ((4.0, 4), TypeError), ((-1, 4), ValueError), ((4, 2 ** 40), ValueError),
    ((True, 4), TypeError), (None, TypeError), ((4,), IndexError), ((float("nan"), 4), TypeError),
], ids=["text", "float", "negative", "huge", "bool", "none", "short", "nan"])
def test_odd_declared_sizes_are_refused(size, error):
    with pytest.raises(error):
        og.capture_pixels(viewer(size=size))


def test_an_image_whose_reads_fail_passes_the_error_through():
    with pytest.raises(Boom):
        og.capture_pixels(RaisingAttributes())
    with pytest.raises(Boom):
        og.capture_pixels(types.SimpleNamespace(type=EqualsRaises()))


@pytest.mark.parametrize("budget, error", [
    ("lots", TypeError), (None, TypeError), (True, TypeError), (float("nan"), ValueError),
    (-1, RuntimeError), (-1.5, RuntimeError), (np.float32(1e9), None), (np.int64(10 ** 9), None),
    (2 ** 200, None), (float("inf"), None), (Boom, Boom),
], ids=["text", "none", "bool", "nan", "negative", "negative-float", "numpy-float", "numpy-int", "huge-int",
        "inf", "raises"])
def test_odd_memory_budgets(monkeypatch, budget, error):
    def memory_budget():
        if budget is Boom:
            raise Boom("budget")
        return budget

    monkeypatch.setattr(worker, "memory_budget", memory_budget)
    image = bpy.testing.viewer_image(np.full((4, 4, 4), 0.5, np.float32))
    if error is None:
        assert og.capture_pixels(image).shape == (4, 4, 4)
    else:
        with pytest.raises(error):
            og.capture_pixels(image)


# -- what the outside services hand back ---------------------------------------------------------


HOSTILE_ARRAYS = [
    ("none", None, "no pixel data"),
    ("list", [[[0.0] * 4] * 4] * 4, TypeError),
    ("float64", np.zeros((4, 4, 4)), ValueError),
    ("int32", np.zeros((4, 4, 4), np.int32), ValueError),
    ("float16", np.zeros((4, 4, 4), np.float16), ValueError),
    ("object", np.empty((4, 4, 4), object), ValueError),
    ("three-channels", np.zeros((4, 4, 3), np.float32), ValueError),
    ("flat", np.zeros(64, np.float32), ValueError),
    ("four-axes", np.zeros((1, 4, 4, 4), np.float32), ValueError),
    ("zero-size", np.zeros((0, 4, 4), np.float32), RuntimeError),
    ("big-endian", np.zeros((4, 4, 4), ">f4"), ValueError),
    ("bytes", b"\0" * 256, ValueError),
]


@pytest.mark.parametrize("name, value, error", HOSTILE_ARRAYS, ids=[c[0] for c in HOSTILE_ARRAYS])
@pytest.mark.parametrize("route", ["own buffer", "file"])
def test_hostile_pixel_arrays_from_the_image_utilities(monkeypatch, name, value, error, route):
    monkeypatch.setattr(utils, "image_to_np", lambda image: value)
    if route == "own buffer":
        image = bpy.testing.viewer_image(np.full((4, 4, 4), 0.5, np.float32))
    else:
        image = bpy.testing.store_render(0, np.full((4, 4, 4), 0.5, np.float32))
    with pytest.raises(RuntimeError if error == "no pixel data" else error) as caught:
        og.capture_pixels(image)
    if error == "no pixel data":
        assert str(caught.value) == "The selected result has no pixel data"
    assert [i.name for i in bpy.data.images if i.name.startswith("result")] == []


@pytest.mark.parametrize("name, value, error", HOSTILE_ARRAYS, ids=[c[0] for c in HOSTILE_ARRAYS])
def test_hostile_arrays_from_the_readback_are_refused_not_saved_instead(monkeypatch, name, value, error):
    monkeypatch.setattr(og, "_gpu_pixels", lambda image: value)
    monkeypatch.setattr(og, "_exr_pixels", lambda image, scene=None: pytest.fail("saved instead"))
    with pytest.raises(TypeError if value is None else (RuntimeError if error == "no pixel data" else error)):
        og.capture_pixels(viewer(pixels=0))


@pytest.mark.parametrize("width, height, error", [
    ("4", 4, TypeError), (4.0, 4, TypeError), (-4, 4, ValueError), (4, None, TypeError), (2 ** 40, 4, ValueError),
    (3, 4, RuntimeError), (20000, 4, RuntimeError),
], ids=["text", "float", "negative", "none", "huge", "narrow", "over-limit"])
def test_odd_gpu_textures_are_refused_before_any_buffer(monkeypatch, width, height, error):
    from quillmere2.gpu import offscreen
    monkeypatch.setattr(gpu.texture, "from_image", lambda image: types.SimpleNamespace(width=width, height=height))
    monkeypatch.setattr(offscreen, "acquire_offscreen", lambda w, h: pytest.fail("buffer acquired"))
    with pytest.raises(error):
        og._gpu_pixels(viewer(pixels=0))


def test_an_image_whose_alpha_mode_fails_takes_no_buffer(monkeypatch):
    from quillmere2.gpu import offscreen
    monkeypatch.setattr(gpu.texture, "from_image", lambda image: types.SimpleNamespace(width=4, height=4))
    monkeypatch.setattr(offscreen, "acquire_offscreen", lambda w, h: pytest.fail("buffer acquired"))

    class Odd:
        type = "IMAGE"

        @property
        def alpha_mode(self):
            raise Boom("alpha_mode")

    with pytest.raises(Boom):
        og._gpu_pixels(Odd())


def test_exr_pixels_of_nothing_is_the_savers_refusal():
    with pytest.raises(RuntimeError, match="^The source image is unavailable$"):
        og._exr_pixels(None)


# -- in a child interpreter: buffers that could take the process down ---------------------------------


CHILD_IMPORTS = """\
import numpy as np
from quillmere2.core import output_grab as og
from quillmere2.core import utils
"""


def run_child(body):
    """Runs `body` in a fresh interpreter after the module's imports; what it printed."""
    return in_child(CHILD_IMPORTS + textwrap.dedent(body))


def test_strided_flipped_broadcast_and_misaligned_buffers_in_a_child():
    out = run_child("""
        rng = np.random.default_rng(4)
        base = rng.uniform(-1, 2, (6, 5, 4)).astype(np.float32)
        base[..., 3] = rng.uniform(0, 1, (6, 5))
        raw = bytearray(base.nbytes + 1)
        misaligned = np.frombuffer(raw, np.float32, count=base.size, offset=1).reshape(6, 5, 4)
        misaligned[...] = base
        wide = np.zeros((6, 5, 8), np.float32)
        wide[..., ::2] = base
        cases = {
            "flipped": base[::-1],
            "mirrored": base[:, ::-1],
            "channels-reversed-back": base[..., ::-1][..., ::-1],
            "transposed": np.ascontiguousarray(base.transpose(1, 0, 2)).transpose(1, 0, 2),
            "every-other-channel": wide[..., ::2],
            "broadcast": np.broadcast_to(base[:1], (6, 5, 4)),
            "read-only": base.copy(),
            "misaligned": misaligned,
            "fortran": np.asfortranarray(base),
        }
        cases["read-only"].flags.writeable = False
        viewer = bpy.testing.viewer_image(base)
        for name, value in cases.items():
            utils.image_to_np = lambda image, value=value: value
            got = og.capture_pixels(viewer)
            want = np.array(value, np.float32)
            keep = want[..., 3:] > np.float32(1e-8)
            want[..., :3] = np.where(keep, want[..., :3] / np.where(keep, want[..., 3:], 1), 0)
            assert got.flags.c_contiguous and got.dtype == np.float32, name
            assert np.allclose(got, want, rtol=1e-6, atol=0, equal_nan=True), name
            print(name)
    """)
    assert out.split() == ["flipped", "mirrored", "channels-reversed-back", "transposed", "every-other-channel",
                           "broadcast", "read-only", "misaligned", "fortran"]


def test_non_finite_pixels_in_a_child():
    out = run_child("""
        pixels = np.array([[[np.nan, 1, 1, 0.5], [1, np.inf, 1, 0.5], [1, 1, 1, np.nan], [1, 1, 1, np.inf]]] * 4,
                          np.float32)
        viewer = bpy.testing.viewer_image(pixels)
        got = og.capture_pixels(viewer)
        print(np.isnan(got[0, 0, 0]), np.isinf(got[0, 1, 1]), got[0, 2].tolist()[:3], got[0, 3].tolist()[:3])
    """)
    assert out.splitlines() == ["True True [0.0, 0.0, 0.0] [0.0, 0.0, 0.0]"]


# -- snapshot, binding_for_result and open_result ------------------------------------------------


@pytest.fixture
def runner(monkeypatch):
    """A compositor driver that only counts its calls."""
    import sys
    module = types.ModuleType("quillmere2.compositor.run")
    module.calls = []
    module.gpu_composite = lambda *args, **kwargs: module.calls.append((args, kwargs))
    monkeypatch.setitem(sys.modules, "quillmere2.compositor.run", module)
    return module


SNAPSHOT_PIXELS = [
    ("none", None, TypeError),
    ("list", [[[0.0] * 4] * 4] * 4, TypeError),
    ("float64", np.zeros((4, 4, 4)), ValueError),
    ("int32", np.zeros((4, 4, 4), np.int32), ValueError),
    ("three-channels", np.zeros((4, 4, 3), np.float32), ValueError),
    ("flat", np.zeros(64, np.float32), ValueError),
    ("zero-size", np.zeros((0, 4, 4), np.float32), ValueError),
    ("too-wide", np.zeros((1, 16385, 4), np.float32), ValueError),
    ("big-endian", np.zeros((4, 4, 4), ">f4"), ValueError),
]


@pytest.mark.parametrize("name, value, error", SNAPSHOT_PIXELS, ids=[c[0] for c in SNAPSHOT_PIXELS])
def test_snapshot_of_hostile_pixels_makes_nothing(name, value, error):
    images = len(bpy.data.images)
    with pytest.raises(error):
        og.snapshot("Shot", value)
    assert len(bpy.data.images) == images


@pytest.mark.parametrize("name, error", [(None, TypeError), (5, TypeError), ("\udcff", TypeError),
                                         (b"Shot", TypeError)])
def test_snapshot_with_a_name_the_host_refuses(name, error):
    images = len(bpy.data.images)
    with pytest.raises(error):
        og.snapshot(name, np.zeros((2, 2, 4), np.float32))
    assert len(bpy.data.images) == images


def test_snapshot_keeps_non_finite_values():
    pixels = np.array([[[np.nan, np.inf, -np.inf, 0.5]]], np.float32)
    image = og.snapshot("Shot", pixels)
    np.testing.assert_array_equal(utils.image_to_np(image), pixels)


def odd_render_result(active_index, slot_name="Beauty"):
    slot = types.SimpleNamespace(name=slot_name)
    return types.SimpleNamespace(type="RENDER_RESULT", name="Render Result", size=(4, 4), pixels=[],
                                 alpha_mode="PREMUL", source="VIEWER",
                                 render_slots=types.SimpleNamespace(active_index=active_index, __getitem__=None,
                                                                    __len__=None, slots=[slot]))


@pytest.mark.parametrize("image, error", [
    (RaisingAttributes(), Boom),
    (types.SimpleNamespace(type=EqualsRaises()), Boom),
    (odd_render_result("1"), RuntimeError),           # a slot that is no whole number: an unsupported binding
    (odd_render_result(True), RuntimeError),
    (odd_render_result(IndexRaises()), RuntimeError),
    (5, AttributeError),
], ids=["raising", "type-eq-raises", "text-slot", "bool-slot", "index-raises", "not-an-image"])
def test_binding_for_result_of_odd_images(image, error):
    with pytest.raises(error):
        og.binding_for_result(image, bpy.context.scene)


@pytest.mark.parametrize("context, error", [
    (RaisingAttributes(), Boom),
    (types.SimpleNamespace(scene=None), AttributeError),
    (types.SimpleNamespace(scene=RaisingAttributes()), Boom),
])
def test_open_result_with_odd_contexts_makes_nothing(runner, context, error):
    image = bpy.testing.store_render(0, np.full((4, 4, 4), 0.5, np.float32))
    with pytest.raises(error):
        og.open_result(context, image)
    assert [i.name for i in bpy.data.images] == ["Render Result"] and runner.calls == []
    assert len(bpy.context.scene.quillmere.documents) == 0


@pytest.mark.parametrize("name, value, error", HOSTILE_ARRAYS[1:], ids=[c[0] for c in HOSTILE_ARRAYS[1:]])
def test_open_result_refuses_hostile_captures_before_anything_is_made(runner, monkeypatch, name, value, error):
    monkeypatch.setattr(og, "capture_pixels", lambda image, slot, scene: value)
    props = bpy.context.scene.quillmere
    props.auto_composite = True
    image = bpy.testing.store_render(0, np.full((4, 4, 4), 0.5, np.float32))
    with pytest.raises(ValueError if error is RuntimeError else error):
        og.open_result(bpy.context, image)
    assert [i.name for i in bpy.data.images] == ["Render Result"] and len(props.documents) == 0
    assert props.auto_composite is True and runner.calls == []


@pytest.mark.parametrize("slot_name, error", [(5, TypeError), (b"Beauty", TypeError), (RaisingAttributes(), TypeError)])
def test_open_result_with_odd_slot_names(runner, monkeypatch, slot_name, error):
    image = bpy.testing.store_render(0, np.full((4, 4, 4), 0.5, np.float32))
    monkeypatch.setattr(type(image.render_slots[0]), "name", property(lambda self: slot_name))
    with pytest.raises(error):
        og.open_result(bpy.context, image)
    assert len(bpy.context.scene.quillmere.documents) == 0


@pytest.mark.parametrize("prepared, error", [
    ((1,), IndexError),                        # no second member to free
    ("ab", IndexError),                        # its second member holds no second member
    (5, TypeError),                            # nothing to spread into assign
    ((None, None), TypeError),
], ids=["one-member", "text", "int", "second-none"])
def test_odd_prepared_views_end_in_a_clear_error_with_auto_composite_back(runner, monkeypatch, prepared, error):
    from quillmere2.core import display_transform
    monkeypatch.setattr(display_transform, "prepare_scene", lambda *args: prepared)
    monkeypatch.setattr(display_transform, "assign", lambda *args: (_ for _ in ()).throw(RuntimeError("assign")))
    props = bpy.context.scene.quillmere
    image = bpy.testing.store_render(0, np.full((4, 4, 4), 0.5, np.float32))
    with pytest.raises((error, RuntimeError)):
        og.open_result(bpy.context, image)
    assert props.auto_composite is True and runner.calls == []


def test_a_document_maker_that_returns_nothing(runner, monkeypatch):
    monkeypatch.setattr("quillmere2.core.document.new_document", lambda *args: None)
    props = bpy.context.scene.quillmere
    image = bpy.testing.store_render(0, np.full((4, 4, 4), 0.5, np.float32))
    with pytest.raises(AttributeError):
        og.open_result(bpy.context, image)
    assert props.auto_composite is True and runner.calls == []
