"""Host objects that have gone, and module tables that were changed from
outside.

* A removed image or a freed texture (its wrapper answers ReferenceError when
  read) is a missing object: each entry point answers for it what it answers
  for None, or what it answers for an object with nothing in it.
* A module table changed by other code (a value of another type, an entry
  that is not the pair or key the module makes) is refused with a TypeError
  that names the table, never with the binding layer's cast error or a
  SystemError.

Every case runs in a child interpreter: (name, set-up source, expression,
expected outcome), the outcome ("ok", repr of the result) or ("raised",
exception name, a text its message holds).
"""
import os
import textwrap

import pytest

from hostile.harness import ROOT, child_outcome

GPU_TESTS = os.path.join(ROOT, "tests", "gpu")

REMOVED_IMAGE = """
import types
import numpy as np
image = bpy.data.images.new("gone", 2, 2)
bpy.data.images.remove(image)
"""

# A dict whose items are not pairs.
ODD_ITEMS = """
class OddItems(dict):
    def items(self):
        return [5]
"""

FREED = [
    ("picking: a removed image reads 0", REMOVED_IMAGE + "from quillmere2.core import picking",
     "picking._sample(image, (0.5, 0.5), 3)", ("ok", "0.0")),
    ("picking: a removed mask masks nothing", REMOVED_IMAGE + "from quillmere2.core import picking",
     "picking._mask(types.SimpleNamespace(use_mask=True, mask=image, invert_mask=True), (0.5, 0.5))",
     ("ok", "1.0")),
    ("picking: a layer with a removed image covers nothing", REMOVED_IMAGE + "from quillmere2.core import picking",
     "picking._coverage(None, types.SimpleNamespace(visible=True, image=image), (0.5, 0.5))", ("ok", "0.0")),
    ("flush: a removed image is refused as None is", REMOVED_IMAGE + "from quillmere2.core import flush",
     "flush.mark_layer_dirty(image, 2, 2)", ("raised", "TypeError", "removed")),
    ("marquee_field: a mask from a removed image is none", REMOVED_IMAGE + "from quillmere2.gpu import marquee_field",
     "marquee_field.from_image(image, 2, 2, ((0.5, 0, 0), (0, 0.5, 0)), False)", ("ok", "None")),
    ("marquee_field: a surface whose texture was freed reads empty", """
        import numpy as np
        from quillmere2.gpu import marquee_field
        s = marquee_field.Surface(3, 2, np.ones((2, 3)))
        s.texture.free()
     """, "s.read().tolist()", ("ok", repr([[0.0] * 3] * 2))),
    ("logo: a cached mark whose offscreen was freed is baked again", """
        from quillmere2.ui import logo
        logo._texture(8, 8)
        logo._offscreen.free()
     """, "(logo._texture(8, 8).width, logo._offscreen.texture_color.height)", ("ok", "(8, 8)")),
]

TAMPERED = [
    ("mode_mixer.HOST_IDS value that is no int", f"""
        import sys
        sys.path.insert(0, {GPU_TESTS!r})
        import test_parent_composer as T
        from quillmere2.gpu import mode_mixer
        mode_mixer.HOST_IDS = dict(mode_mixer.HOST_IDS, NORMAL="normal")
     """, "T.compose(T.stroke(2))", ("raised", "TypeError", "mode_mixer.HOST_IDS")),
    ("mode_mixer.IDS value that is no int", f"""
        import sys
        sys.path.insert(0, {GPU_TESTS!r})
        import test_parent_composer as T
        from quillmere2.gpu import mode_mixer
        mode_mixer.IDS = dict(mode_mixer.IDS, Normal=1.5)
     """, "T.compose(T.stroke(2))", ("raised", "TypeError", "mode_mixer.IDS")),
    ("coverage_fields._pool key that is no key of the pool", """
        from quillmere2.gpu import coverage_fields
        coverage_fields._pool["stray"] = None
     """, "coverage_fields.Arena(2, 2).__enter__()", ("raised", "TypeError", "coverage_fields._pool")),
    ("flush._dirty_layers items that are not pairs", ODD_ITEMS + textwrap.dedent("""
        from quillmere2.core import flush
        flush._dirty_layers = OddItems(a=1)
     """), "flush.flush_dirty_layers()", ("raised", "TypeError", "flush._dirty_layers")),
    ("interactive._pending items that are not pairs", ODD_ITEMS + textwrap.dedent("""
        from quillmere2.compositor import interactive
        interactive._pending = OddItems(a=1)
     """), "interactive.flush()", ("raised", "TypeError", "interactive._pending")),
]


@pytest.mark.parametrize("setup, expression, expected", [c[1:] for c in FREED + TAMPERED],
                         ids=[c[0] for c in FREED + TAMPERED])
def test_missing_objects_and_changed_tables(setup, expression, expected):
    got = child_outcome(setup, expression)
    if expected[0] == "ok":
        assert got == expected
    else:
        assert got[:2] == expected[:2] and expected[2] in got[2], got


@pytest.mark.parametrize("width, height, point, expected", [
    (0, 4, (5, 2), (0.0, 16.0)),
    (4, 0, (2, 7), (32.0, 0.0)),
    (0, 0, (0, 0), (0.0, 0.0)),
    (0.0, 8, (3, 2), (0.0, 8.0)),
])
def test_a_canvas_side_of_zero_maps_to_its_edge(width, height, point, expected):
    from types import SimpleNamespace

    from quillmere2.ui import tool_guides

    region = SimpleNamespace(view2d=SimpleNamespace(view_to_region=lambda x, y, clip=True: (x * 64, y * 32)))
    dc = SimpleNamespace(width=width, height=height)
    assert tool_guides._to_region(region, dc, point) == expected
