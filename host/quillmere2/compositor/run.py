"""The GPU compositor runner: a document's layers composited on the GPU, for
live previews and for the exact composite in the document's composite image.

`gpu_composite(context=None, *, scene=None, document=None, force_sync=False,
interactive=False, preview_scale=1.0)` composites `document` (None: nothing
to do) of `scene` (default: the context's scene, `bpy.context` without a
context), in one of these forms:

- `interactive=True`: a preview at `preview_scale` (a positive number, 1 at
  most in practice) of the document's size, each side rounded and at least
  one pixel. Its draw list is built at that size (`_build_draw_list`) and
  given to `compositor.interactive.scale_draws`, so styles and blurs keep
  their size relative to the canvas, then run on the GPU. Returns the
  offscreen that holds it (straight alpha); nothing is read back and the
  composite image is not written. None while the GPU is refused.
- otherwise the exact composite at the document's size, written into its
  composite image (and the image editors asked to redraw): on the GPU, read
  back once; on the CPU (`cpu.compositor.composite`) while the GPU is
  refused. Without `force_sync` and with a window known (the context's,
  else the host's current one) it is deferred: recorded in `_pending` under
  (scene pointer, document uid, window pointer), a later call for the same
  key replacing it, and composed by the runner's timer (`_run_pending`) on
  its next tick; taking the key out of `_pending` cancels it. With
  `force_sync`, or without a window, it is complete when the call returns.
  Returns the offscreen of a GPU composite, else None.

Offscreens belong to the runner: per document, a pair of the document's
own size and a pair of the size it was last composed at, taken from the
offscreen pool of `quillmere2.gpu.offscreen`; a pair of any other size is
handed back to the pool. A returned offscreen stays valid until the
document's next composite.

Per-document state: `_states` maps `_key(scene, document)` (scene pointer,
document uid) to a dict holding "off" (the offscreen of the latest GPU
composite, or None), "live_stroke" (whether the canvas shows a stroke drawn
on the GPU; False when the editor could not show it), "lut_pending" (whether
the latest composite read a lookup table still being made, see
`psd.compat.preview_luts`) and the runner's "pairs". `_state(scene,
document)` returns (key, state), making the state when there is none.

Alpha: the composite image holds colour as its alpha mode says. The image
editors are shown the runner's offscreens premultiplied (published into the
image's texture), so an exact GPU composite marks the image "PREMUL" and
stores its pixels premultiplied; the CPU compositor follows the mark the
image has.

`free(scene=None, document=None)` hands back the offscreens of the states
that match (all without arguments) and forgets those states.
"""
import math
import numbers

import bpy
import numpy as np

from quillmere2.compositor.build import _build_draw_list  # noqa: F401  (the builder, also used from here)

_pending = {}
_states = {}

_RETRY = 0.05   # timer interval while the GPU is refused


def _key(scene, document):
    return (scene.as_pointer(), document.uid)


def _state(scene, document):
    key = _key(scene, document)
    state = _states.get(key)
    if state is None:
        state = _states[key] = {"off": None, "live_stroke": False, "lut_pending": False, "pairs": {}}
    return key, state


def gpu_composite(context=None, *, scene=None, document=None, force_sync=False, interactive=False,
                  preview_scale=1.0):
    if scene is None:
        scene = (context if context is not None else bpy.context).scene
    if document is None or document.composite is None:
        return None
    if interactive:
        return _compose_preview(scene, document, preview_scale)
    if not force_sync:
        window = getattr(context, "window", None) or bpy.context.window
        if window is not None:
            _defer(scene, document, window)
            return None
    return _compose_exact(scene, document)


# -- composing -------------------------------------------------------------------


def _gpu_allowed():
    from quillmere2.core.gpu_lockout import gpu_allowed

    return gpu_allowed()


def _draws(document, width, height):
    """The document's draw list at width x height, and whether a lookup table
    it reads is still being made."""
    from quillmere2.psd.compat import preview_luts

    with preview_luts() as luts:
        draws = _build_draw_list(document, width, height, None)
    return draws, bool(luts.pending)


def _run(scene, document, width, height, draws, lut_pending):
    from quillmere2.gpu.draw import composite_gpu

    _, state = _state(scene, document)
    off = composite_gpu(width, height, draws, buffers=_pair(state, document, width, height))
    state["off"] = off
    state["lut_pending"] = lut_pending
    return off


def _pair(state, document, width, height):
    """The document's pair of offscreens of this size; pairs of sizes that
    are neither this one nor the document's own are handed back."""
    from quillmere2.gpu.offscreen import acquire_offscreen

    pairs = state["pairs"]
    size = (width, height)
    if size not in pairs:
        pairs[size] = (acquire_offscreen(width, height), acquire_offscreen(width, height))
    keep = {size, (int(document.width), int(document.height))}
    for other in [s for s in pairs if s not in keep]:
        _release_pair(pairs.pop(other), other)
    return pairs[size]


def _release_pair(pair, size):
    from quillmere2.gpu.offscreen import release_offscreen

    for off in pair:
        release_offscreen(off, *size)


def _compose_preview(scene, document, scale):
    from quillmere2.compositor.interactive import scale_draws

    if isinstance(scale, bool) or not isinstance(scale, numbers.Real) or not math.isfinite(scale) \
            or scale <= 0:
        raise ValueError("A preview scale must be a positive number, not %r" % (scale,))
    if not _gpu_allowed():
        return None
    width = max(1, int(round(document.width * scale)))
    height = max(1, int(round(document.height * scale)))
    draws, lut_pending = _draws(document, width, height)
    scale_draws(draws, scale)
    return _run(scene, document, width, height, draws, lut_pending)


def _compose_exact(scene, document):
    from quillmere2.core.utils import np_to_image, tag_image_editors

    if not _gpu_allowed():
        from quillmere2.cpu.compositor import composite

        composite(document=document, scene=scene)
        return None
    from quillmere2.gpu.offscreen import read_offscreen

    width, height = int(document.width), int(document.height)
    draws, lut_pending = _draws(document, width, height)
    off = _run(scene, document, width, height, draws, lut_pending)
    pixels = np.array(read_offscreen(off, width, height), dtype=np.float32)
    image = document.composite
    if image.alpha_mode != "PREMUL":    # assigned only when it changes
        image.alpha_mode = "PREMUL"
    pixels[..., :3] *= pixels[..., 3:]
    np_to_image(image, pixels)
    tag_image_editors()
    return off


# -- deferred composites -----------------------------------------------------------


def _defer(scene, document, window):
    _pending[(scene.as_pointer(), document.uid, window.as_pointer())] = {"scene": scene, "uid": document.uid}
    if not bpy.app.timers.is_registered(_run_pending):
        bpy.app.timers.register(_run_pending, first_interval=0.0)


def _run_pending():
    """The runner's timer: composes the deferred composites whose document is
    still in its scene; waits while the GPU is refused."""
    if not _gpu_allowed():
        return _RETRY if _pending else None
    for key, entry in list(_pending.items()):
        if _pending.get(key) is not entry:
            continue
        del _pending[key]
        try:
            document = _document(entry["scene"], entry["uid"])
            if document is not None:
                _compose_exact(entry["scene"], document)
        except (ReferenceError, RuntimeError, ValueError) as error:
            print("QuillMere: compositor failed:", error)
    return 0.0 if _pending else None     # deferred while this pass ran


def _document(scene, uid):
    group = getattr(scene, "quillmere", None)
    if group is None:
        return None
    for document in group.documents:
        if document.uid == uid:
            return document
    return None


# -- freeing -----------------------------------------------------------------------


def free(scene=None, document=None):
    """Hands back the offscreens of the matching states and forgets them."""
    for key in list(_states):
        if scene is not None and key[0] != scene.as_pointer():
            continue
        if document is not None and key[1] != document.uid:
            continue
        state = _states.pop(key)
        for size, pair in state["pairs"].items():
            _release_pair(pair, size)


def _reset():
    """Host reset: every state and deferred composite forgotten; offscreens
    the GPU can no longer take back are dropped."""
    _pending.clear()
    for state in _states.values():
        for size, pair in state["pairs"].items():
            try:
                _release_pair(pair, size)
            except Exception:   # noqa: BLE001 -- a reset goes on whatever the GPU says
                pass
    _states.clear()


_testing = getattr(bpy, "testing", None)
if _testing is not None:
    _testing.on_reset(_reset)
