"""The real-host job's side inside Blender, started by `scripts/blender_job.sh`:

    xvfb-run -a blender --factory-startup --python tests/blender/in_blender.py -- ARGS

(without `-b`: Blender draws with the GPU only with a window, here on Xvfb).

ARGS:
  --build DIR        the compiled package tree to load (default build/cp311)
  --out FILE         where to write the DRAWS and FACTS results (a pickle) for
                     `standin.py` to compare with the stand-in host
  --fresh CASE:NAME  only run one FRESH entry as the first work of this process
  --list-fresh       print the FRESH entries, one a line (plain Python will do)

A full run checks, in this order, and prints one line per check:
  1. every module of src/modules.cmake imports, is a compiled extension, and
     is not initialised a second time;
  2. the DRAWS and FACTS of every case file (their results go to --out);
  3. the CHECKS of every case file;
  4. the project's tests named by the case files' TESTS, under pytest.
Blender ends with exit status 1 when anything failed, 0 otherwise. The case
files are described in `cases/__init__.py`; `compat.py` supplies the calls an
older Blender lacks.
"""
import importlib
import importlib.machinery
import importlib.util
import os
import pickle
import re
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def options():
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else sys.argv[1:]
    found = {"build": os.path.join(ROOT, "build", "cp311"), "out": None, "fresh": None, "list": False}
    index = 0
    while index < len(argv):
        flag = argv[index]
        if flag == "--list-fresh":
            found["list"] = True
            index += 1
        elif flag in ("--build", "--out", "--fresh") and index + 1 < len(argv):
            found[flag[2:]] = argv[index + 1]
            index += 2
        else:
            raise SystemExit("in_blender.py: unknown argument %r" % flag)
    return found


def module_names():
    with open(os.path.join(ROOT, "src", "modules.cmake")) as f:
        return ["quillmere2.%s.%s" % m for m in re.findall(r"^qm_add_module\((\w+) (\w+)\)", f.read(), re.M)]


def outside_modules_dir():
    """A folder holding only the add-on's outside modules (host/quillmere2),
    so that Blender's own bpy, gpu and gpu_extras stay the ones imported."""
    folder = tempfile.mkdtemp(prefix="qm_outside_")
    os.symlink(os.path.join(ROOT, "host", "quillmere2"), os.path.join(folder, "quillmere2"))
    return folder


def set_paths(build):
    outside = outside_modules_dir()
    for path in (build, outside, os.path.join(ROOT, "tests"), os.path.join(ROOT, "tests", "gpu"), HERE):
        if path not in sys.path:
            sys.path.insert(0, path)
    os.environ["QM_BUILD_DIR"] = build
    os.environ["QM_HOST_DIR"] = outside


class Report:
    def __init__(self):
        self.failed = []
        self.count = 0

    def run(self, label, function):
        """Runs one check; returns (ok, value)."""
        self.count += 1
        started = time.time()
        try:
            value = function()
        except BaseException as error:  # noqa: B902 -- a check may fail in any way
            self.failed.append(label)
            print("FAIL %s: %s: %s" % (label, type(error).__name__, error))
            traceback.print_exc()
            sys.stdout.flush()
            return False, error
        print("ok   %s (%.1f s)" % (label, time.time() - started))
        sys.stdout.flush()
        return True, value


# -- the checks -----------------------------------------------------------------


def initialise_once(name):
    def check():
        module = importlib.import_module(name)
        assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader), module.__loader__
        # Made and executed again, the module is the living one: it is not
        # initialised a second time, and every name keeps its object.
        before = dict(vars(module))
        again = importlib.util.module_from_spec(importlib.util.find_spec(name))
        again.__loader__.exec_module(again)
        assert again is module and importlib.import_module(name) is module
        changed = [key for key, value in before.items()
                   if vars(module).get(key) is not value
                   and not (key in ("__spec__", "__doc__") and vars(module).get(key) == value)]
        assert changed == [], changed
    return check


class _Deselect:
    """pytest plugin: leaves out the tests the case files name, matched by
    function name (all of its parameter sets) or by full name."""

    def __init__(self, names):
        self.names = names      # file -> set of names

    def pytest_collection_modifyitems(self, config, items):
        kept, dropped = [], []
        for item in items:
            path = os.path.relpath(str(item.fspath), ROOT)
            names = self.names.get(path, ())
            base = getattr(item, "originalname", None) or item.name
            (dropped if base in names or item.name in names else kept).append(item)
        items[:] = kept
        config.hook.pytest_deselected(items=dropped)


def run_tests(tests):
    import pytest
    files = sorted(tests)
    if not files:
        return 0
    cwd = os.getcwd()
    os.chdir(ROOT)
    try:
        return pytest.main(["-p", "no:cacheprovider", "-p", "no:xdist", "-rfE", "--tb=short"] + files,
                           plugins=[_Deselect({f: set(names) for f, names in tests.items()})])
    finally:
        os.chdir(cwd)


def full_run(opts, report):
    import bpy
    import compat
    import host_controls
    import cases

    supplied = compat.install()
    print("Blender %s; supplied for this version: %s"
          % (bpy.app.version_string, ", ".join(supplied) or "nothing"))
    host_controls.install()

    for name in module_names():
        report.run("import and initialise once: %s" % name, initialise_once(name))
    report.run("register the add-on's document model",
               lambda: importlib.import_module("quillmere2.props.model").register())

    results = {}
    for field in ("DRAWS", "FACTS"):
        for case, name, function in cases.entries(field):
            ok, value = report.run("%s %s: %s" % (field.lower()[:-1], case, name), function)
            results[(case, field, name)] = value if ok else {"error": "%s: %s" % (type(value).__name__, value)}
    if opts["out"]:
        with open(opts["out"], "wb") as f:
            pickle.dump({"version": tuple(bpy.app.version), "results": results}, f)

    for case, name, function in cases.entries("CHECKS"):
        report.run("check %s: %s" % (case, name), function)

    tests = {}
    for case, path, names in cases.entries("TESTS"):
        tests[path] = list(names)
    report.run("the project's tests that apply to a real host",
               lambda: _expect_zero(run_tests(tests)))


def _expect_zero(code):
    if int(code) != 0:
        raise AssertionError("pytest exit status %d" % int(code))


def fresh_run(entry, report):
    """One FRESH entry as the first GPU work of the process; afterwards the
    framebuffer that was active before must be active again."""
    import ctypes

    import gpu
    import compat
    import cases

    compat.install()
    case, _, name = entry.partition(":")
    function = getattr(cases.modules()[case], "FRESH")[name]

    def active():
        framebuffer = gpu.state.active_framebuffer_get()
        # The C framebuffer behind the Python object (right after PyObject_HEAD).
        return ctypes.c_void_p.from_address(id(framebuffer) + 16).value, tuple(gpu.state.viewport_get())

    def check():
        before = active()
        try:
            function()
        finally:
            after = active()
            assert after == before, "left bound: %r, was %r" % (after, before)
    report.run("fresh process %s: %s" % (case, name), check)


def main():
    opts = options()
    sys.path.insert(0, HERE)
    if opts["list"]:
        import cases
        for case, name, _ in cases.entries("FRESH"):
            print("%s:%s" % (case, name))
        return 0
    set_paths(os.path.abspath(opts["build"]))
    report = Report()
    if opts["fresh"]:
        fresh_run(opts["fresh"], report)
    else:
        full_run(opts, report)
        print("%d checks, %d failed%s" % (report.count, len(report.failed),
                                          "".join("\n  " + f for f in report.failed)))
    return 1 if report.failed else 0


if __name__ == "__main__":
    code = 1
    try:
        code = main()
    except BaseException:  # noqa: B902 -- whatever stops the job fails it
        traceback.print_exc()
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        # Blender keeps running after a --python script; leave at once.
        os._exit(code)
