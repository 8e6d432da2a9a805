"""What the real-host job checks for each module: one file here per module,
named after it (`offscreen.py` for `quillmere2.gpu.offscreen`). A new module
joins the job by adding its file; every name below is optional.

``DRAWS``
    name -> function() returning a NumPy array (or a tuple of them): draws
    the module's programs on small inputs. Run inside Blender and on the
    stand-in host, and the two results compared (``TOLERANCE``, default
    1e-5 absolute).
``FACTS``
    name -> function() returning plain values (numbers, text, tuples, lists,
    dicts of those, arrays): host behaviour the module relies on. Compared
    like ``DRAWS``, exactly.
``CHECKS``
    name -> function() that raises (AssertionError or any error) on failure.
    Run inside Blender only.
``FRESH``
    name -> function() run as the first work of a fresh Blender process, one
    process each, before any ``with`` statement has used a bind object
    (the job then checks that nothing was left bound).
``TESTS``
    test file (relative to the repository) -> names of tests in it that do
    not apply to a real host, with the reason as a comment. The rest of the
    file runs inside Blender under pytest. Tests that reach for the
    stand-in's test controls (`bpy.testing.*` or `gpu.testing.*` beyond
    `reset`) are skipped there by themselves.

Every function cleans up what it made in the host (images, offscreens), as
the real host is not reset between them. Every module of `src/modules.cmake`
is imported and initialised (once) whether or not it has a file here.
"""
import importlib
import os
import pkgutil

FIELDS = ("DRAWS", "FACTS", "CHECKS", "FRESH", "TESTS")


def modules():
    """name -> the case module, for every case file here."""
    folder = os.path.dirname(os.path.abspath(__file__))
    return {info.name: importlib.import_module("%s.%s" % (__name__, info.name))
            for info in sorted(pkgutil.iter_modules([folder]), key=lambda i: i.name)
            if not info.name.startswith("_")}


def entries(field):
    """(module name, entry name, value) of one field over every case file."""
    out = []
    for module_name, module in modules().items():
        for name, value in getattr(module, field, {}).items():
            out.append((module_name, name, value))
    return out
