"""The objects that `bind()` returns are entered and left as Python's `with`
statement does: looked up on their type (the host hands them out before their
type is readied, so reading `__exit__` from the instance fails in a fresh
process), `__exit__` called exactly once, and nothing left bound on any way
out of the modules that draw into offscreens."""
import bpy
import gpu
import numpy as np
import pytest

from quillmere2.gpu import display_transform as dt
from quillmere2.gpu import offscreen, opaque_feed
from colour_config import SRGB_STANDARD, current_config

pytest.importorskip("PyOpenColorIO")


PIXELS = np.array([[[0.2, 0.4, 0.6, 0.5], [1.0, 0.0, 0.5, 1.0]],
                   [[0.0, 0.0, 0.0, 0.0], [0.8, 0.6, 0.4, 0.25]]], np.float32)


@pytest.fixture(autouse=True)
def clean_tables():
    with current_config(SRGB_STANDARD):
        opaque_feed.clear()
        dt.clear()
        yield
        opaque_feed.clear()
        dt.clear()


def filled_offscreen():
    off = offscreen.acquire_offscreen(2, 2)
    with off.bind():
        gpu.state.active_framebuffer_get().clear(color=(0.5, 0.25, 1.0, 0.5))
    return off


def image():
    made = bpy.data.images.new("bound", 2, 2, float_buffer=True)
    made.pixels.foreach_set(PIXELS.ravel())
    return made


ENTRIES = {
    "read_offscreen": lambda off, im: offscreen.read_offscreen(off, 2, 2),
    "read_premultiplied": lambda off, im: offscreen.read_premultiplied(off, 2, 2),
    "publish_texture": lambda off, im: offscreen.publish_texture(off, im),
    "opaque_resource": lambda off, im: opaque_feed.opaque_resource(im),
    "display conversion": lambda off, im: dt.convert(PIXELS, "Standard"),
}


def captured_image():
    from quillmere2.core import output_grab

    made = bpy.testing.add_image("Img", 6, 5, type="IMAGE", pixels=np.full((5, 6, 4), 0.5, np.float32))
    return output_grab._gpu_pixels(made)


# Every way a module makes a new host offscreen (which binds the host's
# window framebuffer) while a caller may be drawing into its own.
MAKERS = {
    "capture readback": captured_image,
    "pooled offscreen": lambda: offscreen.acquire_offscreen(7, 5),
    "offscreen pair": lambda: offscreen.get_offscreens(7, 5),
    "premultiplied readback": lambda: offscreen.read_premultiplied(offscreen.get_offscreens(3, 3)[0], 3, 3),
    "opaque copy": lambda: opaque_feed.opaque_resource(image()),
    "display conversion": lambda: dt.convert(PIXELS, "Standard"),
}


def bound_state():
    return (gpu.state.active_framebuffer_get(), len(gpu._context.state.stack), tuple(gpu.state.viewport_get()),
            tuple(gpu.state.scissor_get()), gpu.state.blend_get(), gpu.state.depth_test_get())


@pytest.mark.parametrize("maker", MAKERS)
def test_a_new_offscreen_leaves_the_callers_framebuffer_bound(maker):
    """A caller drawing into its own framebuffer at its own viewport finds
    both as they were, and can go on drawing there."""
    caller = gpu.types.GPUOffScreen(16, 16, format="RGBA32F")
    with caller.bind():
        gpu.state.viewport_set(2, 3, 5, 4)
        gpu.state.scissor_set(1, 2, 6, 7)
        gpu.state.blend_set("ALPHA")
        before = bound_state()
        MAKERS[maker]()
        assert bound_state() == before
        gpu.state.active_framebuffer_get().clear(color=(0.25, 0.5, 0.75, 1.0))
    assert offscreen.read_offscreen(caller, 16, 16)[0, 0].tolist() == [0.25, 0.5, 0.75, 1.0]
    caller.free()


def test_a_fresh_bind_object_has_no_attributes_until_its_type_is_used():
    off = gpu.types.GPUOffScreen(2, 2)
    bound = off.bind()
    with pytest.raises(AttributeError, match="__exit__"):
        bound.__exit__
    type(bound).__exit__(bound, None, None, None)
    gpu.testing.reset()
    with gpu.types.GPUFrameBuffer(color_slots=off.texture_color).bind():
        pass
    assert callable(off.bind().__exit__)     # the type is usable from now on
    off.free()


@pytest.mark.parametrize("entry", ENTRIES)
def test_first_use_in_a_fresh_process_binds_and_unbinds(entry):
    off, im = filled_offscreen(), image()
    gpu.testing.reset()                     # a fresh process: the bind type not yet readied
    viewport = tuple(gpu.state.viewport_get())
    result = ENTRIES[entry](off, im)
    if entry == "display conversion":
        assert result[2] == "GPU"
    assert tuple(gpu.state.viewport_get()) == viewport
    assert gpu.state.active_framebuffer_get()._is_window


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_failing_draw_leaves_nothing_bound(monkeypatch, entry, capsys):
    off, im = filled_offscreen(), image()
    gpu.testing.reset()
    viewport = tuple(gpu.state.viewport_get())

    def broken(*args, **kwargs):
        raise RuntimeError("broken inside the block")

    monkeypatch.setattr(gpu.types.GPUBatch, "draw", broken)
    monkeypatch.setattr(gpu.types.GPUFrameBuffer, "read_color", broken)
    if entry == "display conversion":
        assert dt.convert(PIXELS, "Standard")[2] == "CPU"      # falls back, says so
        assert "broken inside the block" in capsys.readouterr().out
    else:
        with pytest.raises(RuntimeError, match="broken inside the block"):
            ENTRIES[entry](off, im)
    assert tuple(gpu.state.viewport_get()) == viewport
    assert gpu.state.active_framebuffer_get()._is_window


# -- the with protocol, through managers of our own ---------------------------


class Manager:
    """A context manager that records its calls."""

    def __init__(self, swallow=False, exit_error=None):
        self.calls = []
        self.swallow = swallow
        self.exit_error = exit_error

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, kind, value, trace):
        self.calls.append(("exit", kind, value))
        if self.exit_error is not None:
            raise self.exit_error
        return self.swallow


class Holder:
    """Stands for an offscreen: `bind()` hands out the manager."""

    def __init__(self, manager):
        self.manager = manager

    def bind(self):
        return self.manager


def test_methods_come_from_the_type_not_the_instance():
    manager = Manager()
    manager.__enter__ = manager.__exit__ = lambda *args: pytest.fail("instance attribute used")
    offscreen.read_offscreen(Holder(manager), 2, 2)
    assert manager.calls == ["enter", ("exit", None, None)]


@pytest.mark.parametrize("missing", ["__enter__", "__exit__"])
def test_a_manager_without_the_protocol_is_refused_before_entering(missing):
    calls = []
    namespace = {"__enter__": lambda self: calls.append("enter"),
                 "__exit__": lambda self, *exc: calls.append("exit")}
    del namespace[missing]
    half = type("Half", (), namespace)()
    with pytest.raises(TypeError, match="context manager protocol"):
        offscreen.read_offscreen(Holder(half), 2, 2)
    assert calls == []


def test_an_error_of_the_block_reaches_exit_once_then_propagates(monkeypatch):
    def broken(*args):
        raise ValueError("inside")

    monkeypatch.setattr(gpu.types.GPUFrameBuffer, "read_color", broken)
    manager = Manager(swallow=True)      # a body with a result cannot be swallowed
    with pytest.raises(ValueError, match="inside"):
        offscreen.read_offscreen(Holder(manager), 2, 2)
    assert manager.calls[0] == "enter" and len(manager.calls) == 2
    _, kind, value = manager.calls[1]
    assert kind is ValueError and str(value) == "inside"


def test_an_error_of_exit_replaces_the_first_with_it_as_context(monkeypatch):
    def broken(*args):
        raise ValueError("inside")

    monkeypatch.setattr(gpu.types.GPUFrameBuffer, "read_color", broken)
    manager = Manager(exit_error=KeyError("in exit"))
    with pytest.raises(KeyError) as raised:
        offscreen.read_offscreen(Holder(manager), 2, 2)
    assert isinstance(raised.value.__context__, ValueError)
    assert len(manager.calls) == 2


def test_an_error_of_exit_after_a_clean_block_propagates():
    manager = Manager(exit_error=KeyError("in exit"))
    with pytest.raises(KeyError):
        offscreen.read_offscreen(Holder(manager), 2, 2)
    assert manager.calls == ["enter", ("exit", None, None)]


def test_exiting_twice_is_refused():
    off = gpu.types.GPUOffScreen(2, 2)
    bound = off.bind()
    type(bound).__exit__(bound, None, None, None)
    with pytest.raises(RuntimeError, match="not in use"):
        type(bound).__exit__(bound, None, None, None)
    off.free()


# -- hostile managers ------------------------------------------------------------


class Raises:
    """A descriptor whose lookup raises."""

    def __get__(self, instance, owner):
        raise LookupError("descriptor broke")


class FalseFace:
    def __bool__(self):
        raise ArithmeticError("no truth value")


def _manager(**namespace):
    return type("Hostile", (), namespace)()


def _inside_error(monkeypatch):
    def broken(*args):
        raise ValueError("inside")
    monkeypatch.setattr(gpu.types.GPUFrameBuffer, "read_color", broken)


@pytest.mark.parametrize("manager, error, message, block_fails", [
    (None, TypeError, "context manager protocol", False),
    (7, TypeError, "context manager protocol", False),
    ("text", TypeError, "context manager protocol", False),
    (_manager(__enter__=5, __exit__=lambda self, *exc: None), TypeError, "not callable", False),
    (_manager(__enter__=Raises(), __exit__=lambda self, *exc: None), LookupError, "descriptor broke", False),
    (_manager(__enter__=lambda self: None, __exit__=Raises()), LookupError, "descriptor broke", False),
    (_manager(__enter__=lambda self: 1 / 0, __exit__=lambda self, *exc: None), ZeroDivisionError, None, False),
    (_manager(__enter__=lambda self: None, __exit__=lambda self: None), TypeError, "argument", False),
    (_manager(__enter__=lambda self: None, __exit__=lambda self, *exc: FalseFace()),
     ArithmeticError, "no truth value", True),
    (_manager(__enter__=lambda self: None, __exit__=lambda self, *exc: (_ for _ in ()).throw(KeyboardInterrupt)),
     KeyboardInterrupt, None, False),
])
def test_hostile_managers_raise_clear_errors(monkeypatch, manager, error, message, block_fails):
    if block_fails:
        _inside_error(monkeypatch)
    with pytest.raises(error, match=message):
        offscreen.read_offscreen(Holder(manager), 2, 2)
    assert gpu.state.active_framebuffer_get()._is_window


def test_a_raising_bind_call_is_the_error():
    class Broken:
        def bind(self):
            raise RuntimeError("cannot bind")

    with pytest.raises(RuntimeError, match="cannot bind"):
        offscreen.read_offscreen(Broken(), 2, 2)
