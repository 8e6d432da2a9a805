"""Every deliverable is a compiled extension module that may be initialised
once per process."""
import importlib
import importlib.machinery
import importlib.util
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _modules():
    with open(os.path.join(ROOT, "src", "modules.cmake")) as f:
        return re.findall(r"^qm_add_module\((\w+) (\w+)\)", f.read(), re.M)


MODULES = ["quillmere2.%s.%s" % pair for pair in _modules()]


def _build_tags():
    build = os.path.join(ROOT, "build")
    return sorted(d for d in os.listdir(build) if re.fullmatch(r"cp3\d+", d))


@pytest.mark.parametrize("name", MODULES)
def test_compiled_once_per_process(name):
    module = importlib.import_module(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert isinstance(module.__quillmere_publisher__, str) and module.__quillmere_publisher__

    again = importlib.util.module_from_spec(importlib.util.find_spec(name))
    with pytest.raises(ImportError, match="already initialised"):
        again.__loader__.exec_module(again)
    # The refused copy left the loaded module as it was.
    assert importlib.import_module(name) is module


def test_every_module_built_for_every_interpreter():
    tags = _build_tags()
    assert "cp311" in tags
    for tag in tags:
        for package, name in _modules():
            folder = os.path.join(ROOT, "build", tag, "quillmere2", package)
            built = [f for f in os.listdir(folder) if f.startswith(name + ".cpython-%s" % tag[2:])]
            assert built, "%s.%s is not built for %s" % (package, name, tag)
