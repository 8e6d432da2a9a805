"""The shared harness of the hostile-input tests.

Every entry point of a compiled module answers hostile input (every element
type, wrong axes, channels and strides, sizes from 0 to 2**64 and NaN,
non-finite numbers, lone surrogates, deep, cyclic and malformed records,
objects whose attributes raise) with a clear exception or its specified
fallback, never with a crash or a scrambled result.

The tests come in one module per family of entry point, each a table:
`test_arrays.py` (pixel arrays and tables), `test_sizes.py` (sizes and
numbers), `test_records.py` (JSON text and records, layer trees),
`test_text.py` (names and other text) and `test_instances.py` (objects of the
compiled classes never initialised, copied, pickled, used after their end or
collected in cycles). A new module extends a family by adding rows to its
table, or a short section of its own in that family's module.

Helpers:

``outcome(call, *args, **kwargs)``
    Calls and returns ``("ok", result)`` or ``("raised", exception)``; fails
    the test at once when the exception is not a clear one (``assert_clear``).
``assert_clear(error, allowed=CLEAR)``
    A clear refusal: an instance of one of `allowed` that is not a
    SystemError and whose message is a sentence, not one of the binding
    layer's generic texts ("Unable to cast Python instance ...").
``refused(call, *args, allowed=CLEAR, **kwargs)``
    Asserts that the call raises a clear exception and returns it.
``in_child(code, timeout=120)``
    Runs `code` in a fresh Debian python3 with the compiled package and the
    stand-in host on the path (host reset, GPU context available) and returns
    what it printed. A crash (a signal, a sanitizer report, any non-zero exit)
    fails the calling test with the child's error output, so a crash costs one
    test, not the run. Cases that could crash the interpreter go here.
``child_outcome(setup, expression)``
    Runs `setup` and then evaluates `expression` in a child, and returns
    ``("ok", repr(result))`` or ``("raised", type name, message)``.
``child_raised(setup, expression)``
    The same told short: the name of the exception raised, or "ok".
``assert_snippet(prelude, snippet, outcome, on_error="")``
    Runs the statements `snippet` in a child after `prelude` (which may
    define ``RAISES_SOURCE``'s `Raises`, an object every conversion and
    attribute of which raises RuntimeError) and asserts that the child did
    not crash and printed `outcome`: "ok", or the name of the exception
    raised (after running the statements `on_error`).
``Raising``, ``Boom``
    An object every use of which raises Boom, the error of a caller's own
    object: passing it on is a clear answer (Boom is in CLEAR).
``Hostile``
    Raising, but for the special names Python and pytest look up themselves
    (pytest's parameter ids), which are merely missing.
``encodes(text)``
    Whether `text` encodes as UTF-8 (no lone surrogates).
``RuntimeRaises``
    An object every conversion (number, index, truth, length, items,
    iteration), ordering (<, >) and attribute read of which raises
    RuntimeError; shown as ``Raises()``.
``RaisingAttributes``, ``EqualsRaises``, ``TruthRaises``, ``IndexRaises``,
``FloatRaises``, ``StrRaises``
    Objects that fail in one way only: every attribute read (as a freed host
    object does), comparison, truth, use as an index, as a number, as text.
    Each raises Boom unless given another error type and message.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QM_BUILD_DIR") or os.path.join(ROOT, "build", "cp311")
PATHS = [os.path.abspath(BUILD), os.path.join(ROOT, "host"), os.path.join(ROOT, "tests")]


class Boom(Exception):
    """The error of a caller's own object; propagating it is a clear answer."""


# Exception types that count as a clear refusal of hostile input.
CLEAR = (TypeError, ValueError, OverflowError, RecursionError, MemoryError, KeyError, IndexError,
         AttributeError, Boom)

# Texts of the binding layer that say nothing to the caller.
GENERIC = ("Unable to cast", "Unable to convert", "cannot be converted", "error return without exception set",
           "returned NULL without setting", "returned a result with an exception set")


def assert_clear(error, allowed=CLEAR):
    assert isinstance(error, allowed), "unclear exception %s: %s" % (type(error).__name__, error)
    assert not isinstance(error, SystemError), "SystemError: %s" % error
    message = str(error)
    if not isinstance(error, (KeyError, RecursionError, MemoryError)):
        assert message.strip(), "%s without a message" % type(error).__name__
    assert not any(text in message for text in GENERIC), "generic binding error: %s" % message


def outcome(call, *args, allowed=CLEAR, **kwargs):
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - judged below
        assert_clear(error, allowed)
        return ("raised", error)


def refused(call, *args, allowed=CLEAR, **kwargs):
    result = outcome(call, *args, allowed=allowed, **kwargs)
    assert result[0] == "raised", "accepted hostile input, answered %r" % (result[1],)
    return result[1]


PRELUDE = """\
import os, sys
sys.path[:0] = {paths!r}
os.environ.setdefault("MESA_SHADER_CACHE_DISABLE", "true")
import bpy, gpu
bpy.testing.reset()
gpu.testing.reset()
"""


def in_child(code, timeout=120):
    env = dict(os.environ)
    env.setdefault("MESA_SHADER_CACHE_DISABLE", "true")
    # Freed Python memory is overwritten, so a use after free fails at once.
    env.setdefault("PYTHONMALLOC", "malloc_debug")
    script = PRELUDE.format(paths=PATHS) + textwrap.dedent(code)
    try:
        done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                              timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the child interpreter did not finish within %d s" % timeout)
    if done.returncode != 0:
        pytest.fail("the child interpreter ended with %s\n%s" % (
            "signal %d" % -done.returncode if done.returncode < 0 else "exit code %d" % done.returncode,
            done.stderr[-4000:]))
    return done.stdout


def child_outcome(setup, expression, timeout=120):
    code = textwrap.dedent(setup) + textwrap.dedent("""
        import json as _json
        try:
            _result = ("ok", repr({expression}))
        except Exception as _error:
            _result = ("raised", type(_error).__name__, str(_error))
        print("OUTCOME " + _json.dumps(_result))
        """).format(expression=expression)
    out = in_child(code, timeout)
    lines = [line for line in out.splitlines() if line.startswith("OUTCOME ")]
    assert lines, "the child printed no outcome:\n" + out
    return tuple(json.loads(lines[-1][len("OUTCOME "):]))


def child_raised(setup, expression, timeout=120):
    """`child_outcome` told short: the name of the exception `expression`
    raised in the child, or "ok"."""
    result = child_outcome(setup, expression, timeout)
    return "ok" if result[0] == "ok" else result[1]


# The source of `Raises` for the preludes of child snippets: an object whose
# every conversion and attribute raises RuntimeError.
RAISES_SOURCE = '''
class Raises:
    """An object whose every conversion and attribute raises."""
    def __float__(self): raise RuntimeError("float")
    def __index__(self): raise RuntimeError("index")
    def __bool__(self): raise RuntimeError("bool")
    def __iter__(self): raise RuntimeError("iter")
    def __len__(self): raise RuntimeError("len")
    def __getitem__(self, i): raise RuntimeError("getitem")
    def __getattr__(self, name): raise RuntimeError("getattr " + name)
    def __eq__(self, other): raise RuntimeError("eq")
    __hash__ = None
'''


def run_snippet(prelude, snippet, on_error="", timeout=120):
    """Runs the statements `snippet` after `prelude` in Debian's python3 with
    this process's path. The child prints "ok", or runs the statements
    `on_error` and prints the name of the exception the snippet raised.
    Returns (exit code, the child's last output line, its stderr)."""
    code = (prelude + "\ntry:\n" + textwrap.indent(textwrap.dedent(snippet), "    ") + "\n    print('ok')\n"
            "except Exception as e:\n" + textwrap.indent(textwrap.dedent(on_error), "    ") +
            "\n    print(type(e).__name__)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, env=env,
                         timeout=timeout)
    lines = out.stdout.strip().splitlines()
    return out.returncode, lines[-1] if lines else "", out.stderr


def assert_snippet(prelude, snippet, outcome, on_error=""):
    """Asserts that `run_snippet` ends without a crash, printing `outcome`."""
    code, last, err = run_snippet(prelude, snippet, on_error)
    assert code == 0, "the child crashed (%d): %s" % (code, err[-2000:])
    assert last == outcome, err[-2000:]


def encodes(text):
    """Whether `text` encodes as UTF-8 (holds no lone surrogate)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class Raising:
    """An object every use of which raises Boom: attributes, items, numbers,
    truth, comparison, hashing, iteration, text."""

    def __getattr__(self, name):
        raise Boom("attribute %s" % name)

    def _boom(self, *args, **kwargs):
        raise Boom("used")

    __getitem__ = __setitem__ = __len__ = __iter__ = __bool__ = __index__ = __int__ = __float__ = _boom
    __eq__ = __ne__ = __lt__ = __gt__ = __hash__ = __str__ = __array__ = _boom

    def __repr__(self):
        return "<Raising>"


class Hostile(Raising):
    """Raising, except for the dunder lookups of pytest's parameter ids."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise Boom("attribute %s" % name)


class RuntimeRaises:
    """Raises RuntimeError from every conversion, ordering and attribute
    lookup; the special names Python looks up itself are merely missing."""

    def _raise(self, *args):
        raise RuntimeError("hostile object")

    __float__ = __index__ = __bool__ = __iter__ = __getitem__ = __len__ = __gt__ = __lt__ = _raise

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError("hostile attribute " + name)

    def __repr__(self):
        return "Raises()"


class _FailsOne:
    """The base of the objects that fail in one way only: `error(message)`,
    Boom by default, is raised by `_fail`."""

    message = ""

    def __init__(self, error=Boom, message=None):
        self._error = error
        if message is not None:
            self.message = message

    def _fail(self, *args):
        raise self._error(self.message)


class RaisingAttributes(_FailsOne):
    """Every attribute read raises, as a freed host object does; the message
    is `message` with ``{name}`` filled in (the attribute's name by default).
    The special names Python looks up itself are merely missing."""

    message = "{name}"

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise self._error(self.message.format(name=name))


class EqualsRaises(_FailsOne):
    """Comparing for equality raises; hashing works."""

    message = "eq"
    __eq__ = _FailsOne._fail
    __hash__ = object.__hash__


class TruthRaises(_FailsOne):
    """Asking for its truth raises."""

    message = "bool"
    __bool__ = _FailsOne._fail


class IndexRaises(_FailsOne):
    """Using it as an index (a whole number) raises."""

    message = "index"
    __index__ = _FailsOne._fail


class FloatRaises(_FailsOne):
    """Reading it as a real number raises."""

    message = "float"
    __float__ = _FailsOne._fail


class StrRaises(_FailsOne):
    """Turning it into text raises."""

    message = "str"
    __str__ = _FailsOne._fail
