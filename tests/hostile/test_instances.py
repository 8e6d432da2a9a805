"""Hostile instances: objects of every compiled class reached without being
made by their constructor, or used past their end.

* an instance made by `Type.__new__(Type)`, and one left behind by a Python
  subclass whose `__init__` never calls the class's own: every method,
  property and operator refuses it with TypeError, and it is collected
  without harm;
* the methods called on an object that only claims the class through
  `__class__`: TypeError;
* copying and pickling (every protocol) refused with TypeError, for bare and
  for working instances;
* working instances: a second `__init__` changes nothing; Python subclasses
  whose instances hold themselves and objects that run the collector when
  released are collected once; methods called after `free()`, `close()` or the
  end of a block give a clear answer.

Every case runs in a child interpreter, where a fault would crash. A module
that binds a new class adds a row to `CLASSES` (a test checks the table
against the built modules) and, when it can be made from Python, to `MADE`.
"""
import importlib
import json
import os
import re
import textwrap

import pytest

from hostile.harness import ROOT, in_child

# Every class the compiled modules bind: (module, class).
CLASSES = [
    ("quillmere2.core.gpu_lockout", "_CpuOnlyBlock"),
    ("quillmere2.core.scene_grab", "_ExrSettings"),
    ("quillmere2.gpu.coverage_fields", "Surface"),
    ("quillmere2.gpu.coverage_fields", "_Loan"),
    ("quillmere2.gpu.coverage_fields", "Arena"),
    ("quillmere2.gpu.coverage_fields", "_CoverageMap"),
    ("quillmere2.gpu.marquee_field", "Surface"),
    ("quillmere2.gpu.parent_composer", "_TextureView"),
    ("quillmere2.gpu.stroke", "StrokeBuffer"),
    ("quillmere2.paint.brush_fallback", "CPUStrokeBuffer"),
    ("quillmere2.paint.brush_geometry", "PressureTracker"),
    ("quillmere2.paint.brush_geometry", "StrokePath"),
    ("quillmere2.paint.brush_geometry", "DabSpacing"),
]

NOT_INITIALISED = ".__init__() was not called on this object"

# Functions of the module that take an instance of the class as an argument
# (`mod` is the module, `bare` the instance).
ARGUMENT_USES = {
    ("quillmere2.gpu.coverage_fields", "Surface"): ["mod._put(bare)"],
    ("quillmere2.gpu.marquee_field", "Surface"): ["mod.invert(bare)", "mod.morphology(bare, 2, True)",
                                                  "mod.blur(bare, 2, True)", "mod.modify(bare, 'GROW', 2)"],
}


def _modules():
    with open(os.path.join(ROOT, "src", "modules.cmake")) as f:
        return ["quillmere2.%s.%s" % pair for pair in re.findall(r"^qm_add_module\((\w+) (\w+)\)", f.read(), re.M)]


def test_the_table_holds_every_compiled_class():
    found = set()
    for name in _modules():
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if isinstance(value, type) and type(value).__name__ == "pybind11_type" and value.__module__ == name:
                found.add((name, attr))
    assert found == set(CLASSES)


def _problems(code, timeout=300):
    """Runs `code` in a child, where `problems` is a list it fills, and returns
    the list."""
    report = "\nimport json\nprint('PROBLEMS ' + json.dumps(problems))\n"
    out = in_child("problems = []\n" + textwrap.dedent(code) + report, timeout)
    lines = [line for line in out.splitlines() if line.startswith("PROBLEMS ")]
    assert lines, "the child printed no outcome:\n" + out
    return json.loads(lines[-1][len("PROBLEMS "):])


# Helpers of the child: the members a class defines, calls with as many
# placeholder arguments as a method takes, and the checks of refusals.
PROBE = """
import copy, gc, importlib, pickle
NOT_INITIALISED = {not_initialised!r}
cls = getattr(importlib.import_module({module!r}), {name!r})

def members(cls):
    # every method, property and operator the class defines (the
    # constructor, static methods and plain class data aside, and the
    # cross-module hook pybind11 2.13 adds to every class, which reads no
    # C++ object)
    for key, member in vars(cls).items():
        if key in ("__init__", "__reduce_ex__", "_pybind11_conduit_v1_") or isinstance(member, staticmethod):
            continue
        if isinstance(member, property) or callable(member):
            yield key, member

def calls(function):
    # the function with 0 to 7 placeholder arguments, stopping at the first
    # count it takes; (count, exception or None) of that call
    for count in range(8):
        try:
            function(*[None] * count)
        except TypeError as error:
            if NOT_INITIALISED in str(error):
                return count, error
            last = error
            continue
        except Exception as error:
            return count, error
        return count, None
    return None, last

def refused_bare(what, call):
    try:
        call()
    except TypeError as error:
        if NOT_INITIALISED not in str(error):
            problems.append("%s: TypeError %s" % (what, error))
    except Exception as error:
        problems.append("%s: %s %s" % (what, type(error).__name__, error))
    else:
        problems.append("%s: accepted" % what)

def check_bare(bare, way):
    for key, member in members(cls):
        what = "%s %s" % (way, key)
        if isinstance(member, property):
            refused_bare(what + " read", lambda: getattr(bare, key))
            if member.fset is not None:
                refused_bare(what + " write", lambda: setattr(bare, key, None))
            continue
        count, error = calls(getattr(bare, key))
        if not (isinstance(error, TypeError) and NOT_INITIALISED in str(error)):
            problems.append("%s with %s arguments: %r" % (what, count, error))

def check_copies(obj, way):
    copies = [("copy", copy.copy), ("deepcopy", copy.deepcopy)]
    copies += [("pickle %d" % p, lambda o, p=p: pickle.dumps(o, protocol=p))
               for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for what, make in copies:
        try:
            make(obj)
        except TypeError as error:
            if "cannot pickle" not in str(error):
                problems.append("%s %s: TypeError %s" % (way, what, error))
        else:
            problems.append("%s %s: copied" % (way, what))
"""


NEVER_INITIALISED = """
# No instance dictionary: pybind11 would leave it tracked by the collector
# while destroying it.
if cls.__flags__ & (1 << 14):
    problems.append("instances are tracked by the cycle collector")

bare = cls.__new__(cls)
check_bare(bare, "new")
check_copies(bare, "new")
mod = importlib.import_module({module!r})
for use in {uses!r}:
    refused_bare(use, lambda: eval(use))
hash(bare); bare == bare  # the inherited operators need no C++ object
del bare
gc.collect()

# A subclass whose __init__ keeps `self` and never calls the class's own.
kept = []
class Lazy(cls):
    def __init__(self, *args, **kwargs):
        kept.append(self)
try:
    Lazy()
except TypeError:
    pass
else:
    problems.append("a subclass instance left uninitialised was accepted")
check_bare(kept[0], "subclass")
check_copies(kept[0], "subclass")
kept[0].me = kept[0]
del kept[:]
gc.collect()

# An object that only claims the class.
class Impostor:
    @property
    def __class__(self):
        return cls
impostor = Impostor()
assert isinstance(impostor, cls)
for key, member in members(cls):
    function = member.fget if isinstance(member, property) else getattr(cls, key)
    count, error = calls(lambda *args: function(impostor, *args))
    if not isinstance(error, TypeError):
        problems.append("impostor %s with %s arguments: %r" % (key, count, error))
"""


@pytest.mark.parametrize("module, name", CLASSES, ids=["%s.%s" % pair for pair in CLASSES])
def test_instances_never_initialised(module, name):
    code = PROBE.format(not_initialised=NOT_INITIALISED, module=module, name=name) + NEVER_INITIALISED.format(
        module=module, uses=ARGUMENT_USES.get((module, name), []))
    assert _problems(code) == []


# How to make a working instance of a class in the child (`mod` is its
# module): the arguments of its constructor, or an expression for the classes
# made only by a function of their module; other arguments for a second
# `__init__`, and what must stay as it was after it; a statement that makes
# the instance keep `keeper` in C++ until it is destroyed; the statements that
# end it, then calls on the ended instance and the name of what each answers.
MADE = {
    "_CpuOnlyBlock": dict(make="mod.cpu_only().gen", end="next(obj); obj.close()",
                          after=[("next(obj)", "StopIteration"), ("obj.send(None)", "StopIteration"),
                                 ("obj.throw(KeyError('k'))", "KeyError"), ("obj.close()", "ok"),
                                 ("mod.gpu_allowed()", "ok")]),
    "_ExrSettings": dict(make="mod.exr_settings().gen", end="obj.close()",
                         after=[("next(obj)", "StopIteration"), ("obj.throw(KeyError('k'))", "KeyError"),
                                ("obj.close()", "ok")]),
    "coverage_fields.Surface": dict(args=(4, 3, "R32F"), again=(5, 5, "RG32F"),
                                    same="(obj.width, obj.height, obj.format)"),
    "_Loan": dict(make="mod.Arena(4, 3).temporary()", end="obj.__enter__(); obj.__exit__(None, None, None)",
                  after=[("obj.__exit__(None, None, None)", "ok"), ("obj.__enter__().width", "ok"),
                         ("obj.__enter__()", "RuntimeError")]),
    "Arena": dict(args=(4, 3), again=(8, 8), same="(obj.width, obj.height)", keep="obj.held.append(keeper)",
                  end="obj.__enter__(); obj.hold(); obj.__exit__(None, None, None)",
                  after=[("obj.held", "ok"), ("obj.__exit__(None, None, None)", "ok"), ("obj.hold().width", "ok")]),
    "_CoverageMap": dict(make="mod.coverage(mod.Surface(4, 3, 'R32F'), 'OuterGlow', {}, mod.Arena(4, 3))",
                         end="obj.__enter__(); obj.__exit__(None, None, None)",
                         after=[("obj.__exit__(None, None, None)", "ok"), ("obj.__enter__()", "RuntimeError")]),
    "marquee_field.Surface": dict(args=(4, 3), again=(5, 5), same="(obj.width, obj.height)"),
    "StrokeBuffer": dict(args=(4, 3), again=(5, 5), same="(obj.width, obj.height)", keep="obj.selection = keeper",
                         end="obj.free()",
                         after=[("obj.clear()", "RuntimeError"),
                                ("obj.dab(1, 1, 1, (1, 1, 1, 1), 0.5, 1)", "RuntimeError"),
                                ("obj.texture", "RuntimeError"), ("obj.front", "ok"), ("obj.free()", "ok")]),
    "CPUStrokeBuffer": dict(args=(4, 3), again=(5, 5), same="(obj.width, obj.height)",
                            keep="obj.selection = keeper", end="obj.free()",
                            after=[("obj.clear()", "RuntimeError"),
                                   ("obj.dab(1, 1, 1, (1, 1, 1, 1), 0.5, 1)", "RuntimeError"),
                                   ("obj.merge(__import__('numpy').zeros((3, 4, 4), 'f4'), 1, False)",
                                    "RuntimeError"),
                                   ("obj.pixels", "ok"), ("obj.free()", "ok")]),
    "PressureTracker": dict(args=(0.5,), again=(0.9,), same="obj.response"),
    "StrokePath": dict(args=(), again=(0.1, 1.0, 2.0, 0.5), same="(obj.lag, obj.stabilize_radius)",
                       end="obj.begin(mod.StrokeSample(0, 0, 1)); obj.finish()",
                       after=[("obj.add(mod.StrokeSample(1, 1, 1))", "ok"), ("obj.finish()", "ok"),
                              ("obj.finished", "ok")]),
    "DabSpacing": dict(args=(), end="obj.begin(mod.StrokeSample(0, 0, 1), lambda s: 2.0); "
                                    "obj.finish(mod.StrokeSample(5, 0, 1), lambda s: 2.0)",
                       after=[("obj.add(mod.StrokeSample(5, 0, 1), mod.StrokeSample(9, 0, 1), lambda s: 1.0)", "ok"),
                              ("obj.finish(mod.StrokeSample(9, 0, 1), lambda s: 2.0)", "ok")]),
}


def _made(module, name):
    return MADE.get(name) or MADE.get("%s.%s" % (module.rsplit(".", 1)[1], name))


MAKEABLE = [pair for pair in CLASSES if _made(*pair)]


def test_every_class_that_python_can_make_has_a_row():
    # _TextureView is made only inside a composition.
    assert {name for _, name in CLASSES} - {name for _, name in MAKEABLE} == {"_TextureView"}


WORKING = """
mod = importlib.import_module({module!r})
ARGS = {args!r}
def make():
    return cls(*ARGS) if ARGS is not None else {make}

obj = make()
check_copies(obj, "made")

if {again!r} is not None:
    before = {same}
    obj.__init__(*{again!r})
    if {same} != before:
        problems.append("a second __init__ changed %r to %r" % (before, {same}))

# Instances that keep objects which run the collector when released, dropped
# by reference count; instances of a Python subclass that also hold
# themselves, dropped by reference count and in a cycle.
released = []
class Keeper:
    def __del__(self):
        released.append(1)
        gc.collect()
class Sub(cls):
    pass
expected = 0
for way in ("plain", "subclass", "subclass in a cycle"):
    if way != "plain" and ARGS is None:
        continue
    obj = make() if way == "plain" else Sub(*ARGS)
    keeper = Keeper()
    {keep}
    del keeper
    expected += bool({keep!r})
    if way != "plain":
        obj.keeper = Keeper()
        expected += 1
    if way == "subclass in a cycle":
        obj.me = obj
    del obj
    gc.collect()
if len(released) != expected:
    problems.append("released %d keepers of %d" % (len(released), expected))

obj = make()
{end}
for statement, answer in {after!r}:
    try:
        eval(statement)
    except Exception as error:
        got = type(error).__name__
    else:
        got = "ok"
    if got != answer:
        problems.append("after the end, %s: %s, not %s" % (statement, got, answer))
"""


@pytest.mark.parametrize("module, name", MAKEABLE, ids=["%s.%s" % pair for pair in MAKEABLE])
def test_working_instances(module, name):
    row = _made(module, name)
    code = PROBE.format(not_initialised=NOT_INITIALISED, module=module, name=name) + WORKING.format(
        module=module, args=row.get("args"), make=row.get("make", "None"), again=row.get("again"),
        same=row.get("same", "None"), keep=row.get("keep", "pass"), end=row.get("end", "pass"),
        after=row.get("after", []))
    assert _problems(code) == []
