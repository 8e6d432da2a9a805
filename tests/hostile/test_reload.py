"""Hostile reloads: an add-on reload takes a compiled module out of
`sys.modules` and drops the package's reference while callers still hold its
functions. The module refuses a second initialisation, so those functions go
on serving, and they look up the names bound at load and the state kept in the
module's namespace: the module object must outlive the reload.

Each case runs in a child interpreter with freed memory overwritten, drops the
module, churns the allocator and calls the held function twice."""
import pytest

from hostile.harness import in_child

# (module, function, call arguments as source, expected repr of the result)
CALLS = [
    ("quillmere2.cpu.compositor", "composite", "", "None"),
    ("quillmere2.core.flush", "flush_dirty_layers", "", "True"),
    ("quillmere2.core.document", "qm_doc", "bpy.context", "None"),
    ("quillmere2.core.doc_labels", "stop", "", "None"),
    ("quillmere2.core.pass_binding", "viewer_tree", "bpy.context.scene", "None"),
    ("quillmere2.core.output_grab", "is_result", "bpy.data.images.new('a', 2, 2)", "False"),
    ("quillmere2.compositor.interactive", "clear", "", "None"),
    ("quillmere2.ui.matte_inspector", "clear", "", "None"),
    ("quillmere2.gpu.shaders", "get_display_shader", "", None),
]


@pytest.mark.parametrize("module, function, args, expected", CALLS, ids=[c[0] for c in CALLS])
def test_functions_outlive_their_module_object(module, function, args, expected):
    package, _, leaf = module.rpartition(".")
    out = in_child(f"""
        import gc, importlib, types
        call = getattr(importlib.import_module({module!r}), {function!r})
        del sys.modules[{module!r}]
        delattr(importlib.import_module({package!r}), {leaf!r})
        gc.collect()
        junk = [types.SimpleNamespace(a=i) for i in range(20000)] + [{{"k": i}} for i in range(20000)]
        for _ in range(2):
            result = call({args})
        print("RESULT", repr(result))
    """)
    assert "RESULT" in out
    if expected is not None:
        assert out.split("RESULT ", 1)[1].strip() == expected
