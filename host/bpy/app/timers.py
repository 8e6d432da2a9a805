"""bpy.app.timers on a clock that only tests move (`bpy.testing.advance_timers`).

Host rules: a timer calls the very function object that was registered, with
no arguments. It returns None to stop, or a number of seconds until its next
call (0 means the next tick). An exception is printed with its traceback and
ends the timer, and so does a return value that is neither None nor a number.
Registering a registered function again re-arms it with the new interval.
Loading a file drops every timer not registered with `persistent=True`
(`bpy.testing.load_file`); `bpy.testing.refuse_timer_registration` makes
`register` raise RuntimeError instead of registering.
Timers run with the current window (or, when none is current, the first open
window) and its screen in the context, but no area or region, as in the host.

Ticks: `advance(seconds)` runs one tick at every time a timer falls due up to
the end of the interval, plus one at the end for timers re-armed with 0;
every due timer is called at most once a tick, in order of due time and then
of registration.
"""
import itertools
import math
import numbers
import traceback

_clock = 0.0
_timers = {}          # id(function) -> _Timer
_order = itertools.count()
_refused = False      # `register` raises instead of registering


class _Timer:
    __slots__ = ("function", "due", "persistent", "order")

    def __init__(self, function, due, persistent):
        self.function = function
        self.due = due
        self.persistent = persistent
        self.order = next(_order)


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _number(value, what):
    if not _is_number(value):
        raise TypeError("%s must be a number, not %s" % (what, type(value).__name__))
    return float(value)


def register(function, *, first_interval=0, persistent=False):
    if not callable(function):
        raise TypeError("bpy.app.timers.register(): function must be callable")
    interval = _number(first_interval, "first_interval")
    if _refused:
        raise RuntimeError("bpy.app.timers.register(): the host could not register the timer")
    _timers[id(function)] = _Timer(function, _clock + max(interval, 0.0), bool(persistent))


def unregister(function):
    if _timers.pop(id(function), None) is None:
        raise ValueError("Error: function is not registered")


def is_registered(function):
    entry = _timers.get(id(function))
    return entry is not None and entry.function is function


# -- driven by bpy.testing ---------------------------------------------------


def _run(entry):
    """Calls one timer; returns True when it was called."""
    import bpy
    key = id(entry.function)
    context = bpy.context
    scope = {"window": _timer_window(), "area": None, "region": None}
    context._s_layers.append(scope)
    try:
        result = entry.function()
    except Exception:
        traceback.print_exc()
        result = _FAILED
    finally:
        context._s_drop_layer(scope)
    if _timers.get(key) is not entry:
        return True         # unregistered or registered anew while it ran
    if result is None or result is _FAILED:
        del _timers[key]
    elif not _is_number(result) or math.isnan(result):
        print("TypeError: timer function %r must return None or a number, not %r"
              % (entry.function, result))
        del _timers[key]
    else:
        entry.due = _clock + max(float(result), 0.0)
    return True


_FAILED = object()


def _timer_window():
    """The window timers see: the current one, else the first open one."""
    import bpy
    window = bpy.context._s_state.get("window")
    if window is not None and not window.__dict__["_s_removed"]:
        return window
    for manager in bpy.data.window_managers:
        for window in manager.windows:
            return window
    return None


def _tick(now):
    due = sorted((e for e in _timers.values() if e.due <= now), key=lambda e: (e.due, e.order))
    calls = 0
    for entry in due:
        if _timers.get(id(entry.function)) is entry and entry.due <= now:
            calls += _run(entry)
    return calls


def advance(seconds):
    """Moves the clock forward by `seconds`, running the timers that fall due.
    Returns the number of timer calls."""
    global _clock
    seconds = _number(seconds, "seconds")
    if seconds < 0 or math.isnan(seconds):
        raise ValueError("the timer clock cannot go backwards")
    end = _clock + seconds
    calls = 0
    last = None
    while True:
        pending = [e.due for e in _timers.values() if e.due <= end]
        if not pending:
            break
        when = max(_clock, min(pending))
        if last is not None and when <= last:
            # Only timers re-armed at the last tick remain: the next tick is
            # the next due time after it, or the end of the interval.
            later = [t for t in pending if t > last]
            if later:
                when = min(later)
            elif last < end:
                when = end
            else:
                break
        _clock = when
        calls += _tick(when)
        last = when
    _clock = end
    return calls


def _drop_non_persistent():
    """What loading a file does to the timers: only persistent ones stay."""
    for key, entry in list(_timers.items()):
        if not entry.persistent:
            del _timers[key]


def _reset():
    global _clock, _refused
    _timers.clear()
    _clock = 0.0
    _refused = False


def _clock_now():
    return _clock
