"""When the GPU may be used: CPU-only blocks, the rendering flag, the calling
thread and the host's render job."""
import contextvars
import threading

import bpy
import pytest

from quillmere2.core import gpu_lockout


@pytest.fixture(autouse=True)
def flag_cleared():
    gpu_lockout.set_rendering(False)
    yield
    gpu_lockout.set_rendering(False)


def test_allowed_on_main_thread_by_default():
    assert gpu_lockout.gpu_allowed() is True
    assert gpu_lockout._cpu_only.name == "quillmere_render_cpu_only"
    assert isinstance(gpu_lockout._cpu_only, contextvars.ContextVar)


def test_cpu_only_blocks_nest_and_restore():
    with gpu_lockout.cpu_only() as bound:
        assert bound is None
        assert gpu_lockout.gpu_allowed() is False
        with gpu_lockout.cpu_only():
            assert gpu_lockout.gpu_allowed() is False
        assert gpu_lockout.gpu_allowed() is False
        # A copy of the context taken inside the block sees the mode too.
        assert contextvars.copy_context().run(gpu_lockout.gpu_allowed) is False
    assert gpu_lockout.gpu_allowed() is True


def test_exception_propagates_unchanged_and_mode_ends():
    error = KeyError("boom")
    with pytest.raises(KeyError) as caught:
        with gpu_lockout.cpu_only():
            raise error
    assert caught.value is error
    assert gpu_lockout.gpu_allowed() is True


def test_closing_the_generator_ends_the_mode():
    manager = gpu_lockout.cpu_only()
    manager.__enter__()
    assert gpu_lockout.gpu_allowed() is False
    manager.gen.close()
    assert gpu_lockout.gpu_allowed() is True


@pytest.mark.parametrize("drop", ["manager", "block"])
def test_block_entered_and_dropped_ends_the_mode_when_collected(drop):
    # As with a generator-based manager: the collector closes a dropped block.
    import gc

    manager = gpu_lockout.cpu_only()
    manager.__enter__()
    assert gpu_lockout.gpu_allowed() is False
    if drop == "block":
        manager.gen, block = None, manager.gen
        del block
    del manager
    gc.collect()
    assert gpu_lockout.gpu_allowed() is True


def test_dropped_inner_block_restores_what_it_found():
    import gc

    with gpu_lockout.cpu_only():
        inner = gpu_lockout.cpu_only()
        inner.__enter__()
        del inner
        gc.collect()
        assert gpu_lockout.gpu_allowed() is False        # the outer block still holds
    assert gpu_lockout.gpu_allowed() is True


def test_generator_throw_takes_arguments_as_a_generator_does():
    manager = gpu_lockout.cpu_only()
    manager.__enter__()
    # Not an exception: refused before the block is left, so the mode stays.
    for bad in [(str,), (1,), (KeyError("k"), "separate value")]:
        with pytest.raises(TypeError):
            manager.gen.throw(*bad)
        assert gpu_lockout.gpu_allowed() is False
    # A class with a bare value is instantiated from it, then raised.
    with pytest.raises(ValueError) as caught:
        manager.gen.throw(ValueError, 1)
    assert caught.value.args == (1,)
    assert gpu_lockout.gpu_allowed() is True


@pytest.mark.parametrize("value, refused", [
    (1, True), ("x", True), ([0], True), (0, False), (None, False), ("", False), ([], False),
])
def test_rendering_flag_takes_the_truth_value(value, refused):
    assert gpu_lockout.set_rendering(value) is None
    assert gpu_lockout._rendering is refused
    assert gpu_lockout.gpu_allowed() is (not refused)


def test_failing_truth_test_keeps_the_flag():
    class Undecided:
        def __bool__(self):
            raise ValueError("no answer")

    gpu_lockout.set_rendering(value=True)
    with pytest.raises(ValueError):
        gpu_lockout.set_rendering(Undecided())
    assert gpu_lockout._rendering is True


def _on_worker(fn):
    out = []
    worker = threading.Thread(target=lambda: out.append(fn()))
    worker.start()
    worker.join()
    return out[0]


def test_worker_thread_is_refused():
    assert _on_worker(gpu_lockout.gpu_allowed) is False


def test_worker_block_leaves_main_thread_alone():
    entered, release = threading.Event(), threading.Event()

    def worker():
        with gpu_lockout.cpu_only():
            entered.set()
            release.wait(5)

    t = threading.Thread(target=worker)
    t.start()
    entered.wait(5)
    try:
        assert gpu_lockout.gpu_allowed() is True
    finally:
        release.set()
        t.join()


def test_render_job_refuses(monkeypatch):
    asked = []

    def is_job_running(kind):
        asked.append(kind)
        return True

    monkeypatch.setattr(bpy.app, "is_job_running", is_job_running)
    assert gpu_lockout.gpu_allowed() is False
    assert asked == ["RENDER"]


def test_host_errors_propagate(monkeypatch):
    def broken(kind):
        raise RuntimeError("host unavailable")

    monkeypatch.setattr(bpy.app, "is_job_running", broken)
    with pytest.raises(RuntimeError, match="host unavailable"):
        gpu_lockout.gpu_allowed()
    # Earlier refusals answer before the host is asked.
    with gpu_lockout.cpu_only():
        assert gpu_lockout.gpu_allowed() is False
