"""Hostile reloads: an add-on reload takes a compiled module out of
`sys.modules` and drops the package's reference while callers still hold its
functions. The module refuses a second initialisation, so those functions go
on serving, and they look up the names bound at load and the state kept in the
module's namespace: the module object must outlive the reload.

Modules also import one another when they run. An add-on reload drops every
module of the package; importing a compiled module again then gives back its
living module object (it is initialised once per process), so a held function
that imports another module at call time keeps working.

Each case runs in a child interpreter with freed memory overwritten, drops the
module, churns the allocator and calls the held function twice."""
import os
import re
import textwrap

import pytest

from hostile.harness import ROOT, in_child


def _compiled_modules():
    with open(os.path.join(ROOT, "src", "modules.cmake")) as listing:
        return ["quillmere2.%s.%s" % pair for pair in re.findall(r"qm_add_module\((\w+) (\w+)\)", listing.read())]


COMPILED = _compiled_modules()
TESTS = os.path.join(ROOT, "tests")

# Drops every module of the package, compiled or not, as an add-on reload
# does, and churns the allocator.
RELOAD = """
import gc, types
for name in [n for n in sys.modules if n == "quillmere2" or n.startswith("quillmere2.")]:
    del sys.modules[name]
gc.collect()
junk = [types.SimpleNamespace(a=i) for i in range(20000)] + [{"k": i} for i in range(20000)]
"""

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


def test_an_add_on_reload_finds_every_compiled_module_alive():
    out = in_child(textwrap.dedent(f"""
        import importlib
        modules = {{name: importlib.import_module(name) for name in {COMPILED!r}}}
        before = {{name: dict(vars(module)) for name, module in modules.items()}}
    """) + RELOAD + textwrap.dedent("""
        for name, module in modules.items():
            again = importlib.import_module(name)
            assert again is module, name
            # Found again, not initialised again: every name keeps its object.
            changed = [key for key, value in before[name].items() if vars(again).get(key) is not value
                       and not (key in ("__spec__", "__doc__") and vars(again).get(key) == value)]
            assert not changed, (name, changed)
            package, _, leaf = name.rpartition(".")
            assert getattr(importlib.import_module(package), leaf) is module, name
        print("RESULT ok")
    """))
    assert out.split("RESULT ", 1)[1].strip() == "ok"


# Modules that import another of the package when they run: (importer, set-up
# source that defines `call`, a function of no arguments that reaches those
# imports through objects held across the reload). The set-up may use the
# tests' own helpers: the test folders are on the path.
IMPORTERS = [
    ("coverage_fields -> tent_filter, offscreen", """
        from quillmere2.gpu import coverage_fields

        def call():
            coverage_fields.clear()
            with coverage_fields.Arena(2, 2) as arena:
                return arena.width
    """),
    ("tent_filter -> coverage_fields", """
        import numpy as np
        import test_tent_filter as T
        call = lambda: float(T.blur(np.ones((5, 6), np.float32), 2, (1, 0)).sum())
    """),
    ("parent_composer -> mode_mixer, coverage_fields, tent_filter, offscreen, textures", """
        import test_parent_composer as T
        call = lambda: float(T.compose(T.stroke(2)).sum())
    """),
    ("connected -> marquee_field", """
        import numpy as np
        import test_connected as T
        from quillmere2.core import connected
        call = lambda: float(connected.connected_only(T.surface(np.ones((4, 5))), T.samples_at([(0.5, 0.5)]),
                                                      None).read().sum())
    """),
    ("prepare -> flush, textures, upload_cache, offscreen, gpu_lockout (GPU bake)", """
        import test_prepare as T
        from quillmere2.paint import prepare

        def call():
            dc, layer = T.make_layer(rotation=0.4)
            prepare.prepare_layer_for_paint(bpy.context, dc, layer)
            return layer.image.name
    """),
    ("prepare -> flush (CPU bake)", """
        import test_prepare as T
        from quillmere2.core import gpu_lockout
        from quillmere2.paint import prepare
        gpu_lockout.set_rendering(True)

        def call():
            dc, layer = T.make_layer(rotation=0.4)
            prepare.prepare_layer_for_paint(bpy.context, dc, layer)
            return layer.image.name
    """),
    ("picking -> textures, upload_cache, marquee_field", """
        import test_picking as T
        from quillmere2.core import picking
        image = T.alpha_image("a", 0.5, (4, 4))
        call = lambda: picking._sample(image, (0.5, 0.5), 3)
    """),
    ("doc_labels -> flush, textures", """
        from quillmere2.core import doc_labels, utils
        image = utils.new_image("Old", 2, 2)
        names = iter(["New", "Newer"])
        call = lambda: doc_labels.rename_buffer(image, next(names))
    """),
    ("flush -> gpu_lockout, compositor.interactive", """
        from quillmere2.core import flush, utils
        image = utils.new_image("a", 2, 2)

        def call():
            flush.mark_layer_dirty(image, 2, 2, completed_edit=False)
            return flush.flush_dirty_layers()
    """),
    ("effects -> cpu.compositor, effects", """
        import test_effects_compose as T
        from quillmere2.core import effects

        def call():
            from quillmere2.gpu.draw import StyleDraw
            return float(effects.compose_style(T.island(), T.BACK, StyleDraw([], definition=T.STROKE,
                                                                         effect_opacity=1.0)).sum())
    """),
    ("cpu.compositor -> effects", """
        import test_effects_compose as T
        from quillmere2.cpu import compositor

        def call():
            from quillmere2.gpu.draw import LayerDraw, StyleDraw
            draws = [LayerDraw(T.BACK), StyleDraw([LayerDraw(T.island())], definition=T.STROKE)]
            return float(compositor.evaluate_draws(draws, T.W, T.H).sum())
    """),
    ("marquee_field -> upload_cache", """
        import numpy as np
        from quillmere2.core import utils
        from quillmere2.gpu import marquee_field
        image = utils.new_image("a", 3, 2)
        rows = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
        call = lambda: float(marquee_field.from_image(image, 3, 2, rows, False).read().sum())
    """),
    ("feed_semantics -> textures", """
        from quillmere2.core import feed_semantics, utils
        images = iter([utils.new_image("a", 2, 2), utils.new_image("b", 2, 2)])
        call = lambda: feed_semantics.configure_image(next(images), True, False)
    """),
    ("document -> doc_labels", """
        from quillmere2.core import document
        call = lambda: document.new_document(bpy.context).name
    """),
    ("opaque_feed -> upload_cache, offscreen", """
        from quillmere2.core import utils
        from quillmere2.gpu import opaque_feed
        image = utils.new_image("a", 2, 2)
        call = lambda: opaque_feed.opaque_resource(image) is not None
    """),
    ("pass_binding -> feed_semantics", """
        from quillmere2.core import pass_binding
        scene = bpy.context.scene
        layer = scene.quillmere.documents.add().layers.add()
        layer.image = bpy.testing.add_image("Layer", 2, 2)
        record = {"kind": "RENDER", "slot": 1, "view_layer": "L", "pass": "Normal", "version": 2,
                  "channels": ["L.Normal.X", "L.Normal.Y", "L.Normal.Z"], "scene": scene.name}
        call = lambda: (pass_binding.store_binding(layer, record, (scene, None, None, None)), layer.source_binding)[1]
    """),
    ("output_grab -> gpu_lockout, offscreen", """
        from quillmere2.core import output_grab
        import numpy as np
        image = bpy.testing.add_image("Img", 5, 4, type="IMAGE", pixels=np.ones((4, 5, 4), np.float32))
        call = lambda: output_grab._gpu_pixels(image).shape
    """),
    ("compositor.interactive -> gpu_lockout", """
        from quillmere2.compositor import interactive
        call = interactive.flush
    """),
    ("compositor.overlay -> gpu_lockout", """
        from quillmere2.compositor import overlay
        call = overlay.publish_native_canvas
    """),
    ("tool_guides -> document, ants_outline; ants_outline -> tool_guides", """
        import importlib
        from editor_scene import Editor
        from quillmere2.ui import tool_guides
        editor = Editor(pan=(0, 0))

        def call():
            # The draft table is the add-on's own, made again by the reload.
            drafts = importlib.import_module("quillmere2.ops.lasso_commands")._drafts
            drafts[editor.dc.uid] = ([(5, 20), (60, 20)], False)
            with editor.context():
                pixels = editor.draw(tool_guides.draw)
            assert pixels[20, 10:55, 3].min() > 0.99
            return "drawn"
    """),
    ("display_transform -> gpu_lockout, textures, offscreen", """
        import tempfile
        import numpy as np
        import PyOpenColorIO as ocio
        import test_display_transform as T
        from quillmere2.gpu import display_transform
        ocio.SetCurrentConfig(T.make_config(tempfile.mkdtemp()))
        call = lambda: display_transform.convert(np.ones((2, 3, 4), np.float32), "Standard")[1:]
    """),
]


@pytest.mark.parametrize("setup", [c[1] for c in IMPORTERS], ids=[c[0] for c in IMPORTERS])
def test_call_time_imports_survive_an_add_on_reload(setup):
    folders = [os.path.join(TESTS, name) for name in ("core", "cpu", "gpu", "paint", "ui", "compositor")]
    out = in_child(f"sys.path[:0] = {folders!r}\n" + textwrap.dedent(setup) + RELOAD + textwrap.dedent("""
        for _ in range(2):
            result = call()
        print("RESULT", repr(result))
    """))
    # Draw callbacks report a failure instead of raising it.
    assert "RESULT" in out and "failed" not in out, out
