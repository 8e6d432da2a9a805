"""Test set-up: the compiled package of Debian's python3 and the stand-in host
on the path, a fresh host state for every test."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")
# Compiled modules first, then the stand-in host and the add-on's outside
# modules; both trees hold parts of the `quillmere2` namespace package.
# QM_BUILD_DIR names another package tree (a private build) to test.
BUILD = os.environ.get("QM_BUILD_DIR") or os.path.join(ROOT, "build", "cp311")
# QM_HOST_DIR names another folder for the host and the outside modules: the
# real-host job gives one holding only the outside modules, so that a real
# host's own `bpy`, `gpu` and `gpu_extras` are the ones imported.
HOST = os.environ.get("QM_HOST_DIR") or os.path.join(ROOT, "host")
# The tests folder itself holds shared reference helpers.
for path in (os.path.join(ROOT, "tests"), HOST, BUILD):
    if path not in sys.path:
        sys.path.insert(0, path)

import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def fresh_host():
    """Every test starts from an empty host: no images, one window, no timers,
    GPU failure switches off, no document selections."""
    import importlib

    resets = []
    for name in ("bpy", "gpu"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        testing = getattr(module, "testing", None)
        if testing is not None and hasattr(testing, "reset"):
            resets.append(testing.reset)
    try:
        from quillmere2.core import selection
    except ImportError:
        pass
    else:
        resets.append(selection.clear)
    # The offscreen pool outlives a test: buffers a test left idle (owned by
    # windows the host reset closed) would count against the next test's
    # byte cap. It is emptied with the host, when some test loaded it.
    # Uploads and overrides are keyed by image name, and the next test's
    # images reuse the same names: they go with the host too.
    def empty_pool():
        textures = sys.modules.get("quillmere2.gpu.textures")
        if textures is not None:
            textures.clear_all_overrides()
            textures.invalidate()
        pool = sys.modules.get("quillmere2.gpu.offscreen")
        if pool is not None:
            pool.clear()

    resets.append(empty_pool)
    for reset in resets:
        reset()
    yield
    for reset in resets:
        reset()


def _settle_writeback():
    import bpy
    from quillmere2.core import flush, gpu_lockout, history

    flush._dirty_layers.clear()
    flush._flush_timer_armed = False
    flush._active_strokes = 0
    while bpy.app.timers.is_registered(flush._flush_tick):
        bpy.app.timers.unregister(flush._flush_tick)
    gpu_lockout.set_rendering(False)
    history.clear()


@pytest.fixture
def idle_writeback():
    """Layer write-back idle before and after the test: no dirty layers, no
    write-back timer, no stroke under way, no render under way, no history.
    (Texture overrides and the offscreen pool go with the host.)"""
    _settle_writeback()
    yield
    _settle_writeback()


@pytest.fixture(params=["nearest", "linear"])
def texture_filter(request):
    """The filter new textures sample with in this test, as the host's
    default: "nearest" or "linear" (the hosts' own default). For tests whose
    reference reads the texels one way; a test that needs one of them
    parametrizes this fixture indirectly. The host reset restores the
    default afterwards."""
    import gpu
    gpu.testing.texture_filter(request.param == "linear")
    return request.param
