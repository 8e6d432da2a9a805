"""The compositor's document entry points: `render_document`, `blend_stack`
and `composite`, with a recording draw-list builder for the call contracts
and with the stand-in builder for whole documents."""
import sys
import types

import bpy
import numpy as np
import pytest

from quillmere2.core import utils
from quillmere2.cpu import compositor as C
from quillmere2.gpu.draw import LayerDraw

W, H = 6, 4
RED = np.zeros((H, W, 4), np.float32)
RED[..., 0] = 1.0
RED[..., 3] = 0.5


@pytest.fixture
def dc():
    group = bpy.context.scene.quillmere
    doc = group.documents.add()
    doc.name = "Doc"
    doc.width, doc.height = W, H
    doc.composite = utils.new_image("Doc · QM Composite", W, H)
    group.active_doc = len(group.documents) - 1
    return doc


@pytest.fixture
def builder(monkeypatch):
    """A recording `quillmere2.compositor.build` whose lists draw RED once."""
    module = types.ModuleType("quillmere2.compositor.build")
    module.calls = []

    def _build_draw_list(*args, **kw):
        module.calls.append(("list", args, kw))
        return [LayerDraw(RED)]

    def _build_level(*args, **kw):
        module.calls.append(("level", args, kw))
        return [LayerDraw(RED)]

    module._build_draw_list = _build_draw_list
    module._build_level = _build_level
    monkeypatch.setitem(sys.modules, "quillmere2.compositor.build", module)
    return module


def over(canvas):
    """RED composited once over `canvas` by the real evaluator."""
    return C.evaluate_draws([LayerDraw(RED)], W, H, base=canvas)


def test_render_document_passes_the_stroke_and_starts_from_the_background(dc, builder):
    stroke = object()
    transparent = C.render_document(dc, stroke)
    assert builder.calls == [("list", (dc, W, H, stroke), {"cpu": True})]
    np.testing.assert_array_equal(transparent, over(np.zeros((H, W, 4), np.float32)))
    dc.use_background = True
    dc.background_color = (0.2, 0.3, 0.4, 1.0)
    np.testing.assert_array_equal(C.render_document(dc), over(C.base_canvas(dc)))
    assert builder.calls[-1][1][3] is None


def test_blend_stack_writes_into_out_and_indexes_every_layer(dc, builder):
    layers = [dc.layers.add() for _ in range(3)]
    out = np.full((H, W, 4), 0.25, np.float32)
    expected = over(out)
    result = C.blend_stack(out, dc, [layers[2]])
    assert result is out
    np.testing.assert_array_equal(out, expected)
    kind, args, kw = builder.calls[0]
    assert kind == "level" and kw == {} and len(args) == 7
    nodes, doc, width, height, stroke, indexes, cpu = args
    assert [n[0] == layers[2] for n in nodes] == [True]
    assert (doc, width, height, stroke, cpu) == (dc, W, H, None, True)
    assert indexes == {layer.as_pointer(): i for i, layer in enumerate(dc.layers)}


def test_blend_stack_leaves_out_unchanged_when_the_evaluation_fails(dc, builder):
    builder._build_level = lambda *a: [LayerDraw(RED, blend_mode="NOT_A_MODE")]
    out = np.full((H, W, 4), 0.25, np.float32)
    with pytest.raises(ValueError):
        C.blend_stack(out, dc, dc.layers)
    assert (out == 0.25).all()
    readonly = np.zeros((H, W, 4), np.float32)
    readonly.flags.writeable = False
    for bad in (np.zeros((H + 1, W, 4), np.float32), np.zeros((1, H, W, 4), np.float32), readonly):
        with pytest.raises(ValueError):
            C.blend_stack(bad, dc, dc.layers)


def test_composite_of_the_shown_document(dc, builder):
    before = utils._redraw_requests
    pixels = C.composite()
    np.testing.assert_array_equal(pixels, over(np.zeros((H, W, 4), np.float32)))
    np.testing.assert_allclose(utils.image_to_np(dc.composite), pixels)
    assert utils._redraw_requests == before + 1
    assert builder.calls[0][0] == "list"


def test_composite_without_a_composite_image_writes_nothing(dc, builder):
    dc.composite = None
    before = utils._redraw_requests
    assert C.composite() is None
    assert builder.calls == [] and utils._redraw_requests == before


def test_composite_over_a_base_and_of_some_layers(dc, builder):
    dc.use_background = True
    dc.background_color = (0.0, 0.0, 1.0, 1.0)
    base = np.full((H, W, 4), 0.5, np.float32)
    kept = base.copy()
    pixels = C.composite(base=base)
    np.testing.assert_array_equal(base, kept)
    np.testing.assert_array_equal(pixels, over(base))  # no background with a base
    some = [dc.layers.add()]
    pixels = C.composite(layers=some)
    np.testing.assert_array_equal(pixels, over(C.base_canvas(dc)))
    assert [n[0] == some[0] for n in builder.calls[-1][1][0]] == [True]


def test_composite_of_a_given_document_still_resolves_context_and_scene(dc, builder):
    seen = []

    class Context:
        def __bool__(self):
            return True

        @property
        def scene(self):
            seen.append("scene")
            return bpy.context.scene

    pixels = C.composite(Context(), document=dc)
    assert seen == ["scene"] and pixels is not None


def test_documents_without_pixels_give_empty_composites(builder):
    # The host keeps a document at least a pixel wide; an object that says
    # otherwise gets an empty composite, not an error.
    for w, h in ((0, H), (W, 0)):
        doc = types.SimpleNamespace(width=w, height=h, use_background=True, background_color=(0, 0, 0, 1),
                                    layers=[])
        assert C.render_document(doc).shape == (h, w, 4)
        out = np.zeros((h, w, 4), np.float32)
        assert C.blend_stack(out, doc, []) is out


def test_whole_documents_with_the_stand_in_builder(dc):
    layer = dc.layers.add()
    layer.image = utils.new_image("layer", 3, 2, (0.5, 0.25, 1.0, 1.0))
    layer.opacity = 0.5
    pixels = C.composite()
    alone = C.evaluate_draws([LayerDraw(utils.image_to_np(layer.image), opacity=0.5,
                                        rows=((2.0, 0.0, -0.5, 0.0), (0.0, 2.0, -0.5, 0.0)))], W, H)
    np.testing.assert_allclose(pixels, alone, atol=1e-6)
    np.testing.assert_allclose(C.render_document(dc), pixels)
