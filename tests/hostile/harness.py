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
    Runs `code` in a fresh interpreter with the compiled package and the
    stand-in host on the path (host reset, GPU context available) and returns
    what it printed. A crash (a signal, a sanitizer report, any non-zero exit)
    fails the calling test with the child's error output, so a crash costs one
    test, not the run. Cases that could crash the interpreter go here.
``child_outcome(setup, expression)``
    Runs `setup` and then evaluates `expression` in a child, and returns
    ``("ok", repr(result))`` or ``("raised", type name, message)``.
``Raising``, ``Boom``
    An object every use of which raises Boom, the error of a caller's own
    object: passing it on is a clear answer (Boom is in CLEAR).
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
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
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
