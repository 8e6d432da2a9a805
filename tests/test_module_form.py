"""Every deliverable is a compiled extension module that may be initialised
once per process."""
import importlib
import importlib.machinery
import importlib.util
import os
import re
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _modules():
    with open(os.path.join(ROOT, "src", "modules.cmake")) as f:
        return re.findall(r"^qm_add_module\((\w+) (\w+)\)", f.read(), re.M)


MODULES = ["quillmere2.%s.%s" % pair for pair in _modules()]
# Modules whose CPython 3.11 build carries no publisher banner.
NO_BANNER_311 = {"quillmere2.core.pass_binding"}


def _build_tags():
    build = os.path.join(ROOT, "build")
    return sorted(d for d in os.listdir(build) if re.fullmatch(r"cp3\d+", d))


@pytest.mark.parametrize("name", MODULES)
def test_compiled_once_per_process(name):
    module = importlib.import_module(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    if sys.version_info[:2] == (3, 11) and name in NO_BANNER_311:
        assert not hasattr(module, "__quillmere_publisher__")
    else:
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


@pytest.mark.parametrize("name, function, doc", [
    ("quillmere2.gpu.offscreen", "acquire_offscreen",
     "Reuse an idle RGBA32F buffer of the requested size, or allocate one."),
    ("quillmere2.gpu.offscreen", "read_offscreen", "Read an offscreen back to an (h, w, 4) float32 array."),
    ("quillmere2.gpu.offscreen", "publish_texture",
     "GPU-only transfer to the native image renderer, beneath UVs and gizmos."),
    ("quillmere2.gpu.offscreen", "read_premultiplied",
     "Convert display alpha on the GPU before the required Image readback."),
    ("quillmere2.gpu.textures", "texture_from_np", "Upload an (h, w, 4) float32 array as an RGBA32F texture."),
    ("quillmere2.gpu.textures", "lut_texture", "Upload a (256, 3) or (256, 4) float32 LUT as a 256x1 texture."),
    ("quillmere2.gpu.textures", "_dummy_texture", "A 1x1 opaque white texture for unused sampler slots."),
    ("quillmere2.gpu.textures", "set_solid", "Mark a layer as a single flat colour."),
    ("quillmere2.gpu.textures", "set_override",
     "Install an offscreen as a layer's live pixels, freeing the previous."),
    ("quillmere2.gpu.upload_cache", "texture_for_image",
     "Cached upload of a Blender Image. `generation` bumps to force a re-upload."),
    ("quillmere2.gpu.display_transform", None,
     "One-shot OCIO image conversion. No work is performed during canvas drawing."),
    ("quillmere2.gpu.display_transform", "convert",
     "Return straight-alpha working pixels, selected display and backend."),
    ("quillmere2.core.pass_binding", None,
     "Render slots/passes and named Viewer snapshots share one source binding."),
])
def test_docstrings_are_the_given_texts(name, function, doc):
    module = importlib.import_module(name)
    assert (getattr(module, function) if function else module).__doc__ == doc


@pytest.mark.parametrize("name", MODULES)
def test_no_generated_signatures_in_docstrings(name):
    module = importlib.import_module(name)
    for attr, value in vars(module).items():
        if callable(value) and isinstance(value.__doc__, str):
            assert not value.__doc__.startswith(attr + "("), "%s.%s" % (name, attr)
