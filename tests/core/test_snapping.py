"""Alignment snapping: layer boxes on the canvas, anchors, canvas and layer
guides, the nearest guide within a tolerance, and alignment offsets."""
import math
import types

import bpy
import numpy as np
import pytest
from mathutils import Vector

from quillmere2.core import bounds, snapping, utils


def fake_layer(uid, box=None, visible=True, layer_type="PIXEL", size=(4, 4)):
    """A layer whose local bounds are `box` (None: no image)."""
    image = None if box is None else types.SimpleNamespace(size=size)
    return types.SimpleNamespace(uid=uid, visible=visible, layer_type=layer_type, image=image, box=box)


@pytest.fixture
def identity(monkeypatch):
    """Local bounds read from the fake layers, mapped onto the canvas unchanged."""
    monkeypatch.setattr(snapping, "local_bounds", lambda layer: layer.box)
    monkeypatch.setattr(snapping, "local_to_canvas", lambda document, layer, w, h, p: p)


# -- layer boxes --------------------------------------------------------------------


def test_the_box_encloses_the_mapped_corners(monkeypatch):
    calls = []
    corners = iter([(5, 5), Vector((15, 10)), [10, 20], (0, 15)])

    def to_canvas(*args):
        calls.append(args)
        return next(corners)

    monkeypatch.setattr(snapping, "local_bounds", lambda layer: (1, 2, 3, 4))
    monkeypatch.setattr(snapping, "local_to_canvas", to_canvas)
    document, layer = object(), fake_layer("a", (1, 2, 3, 4), size=(7, 9))
    assert snapping.layer_box(document, layer) == (0, 5, 15, 20)
    assert [c[4] for c in calls] == [(1, 2), (3, 2), (3, 4), (1, 4)]
    assert all(c[:4] == (document, layer, 7, 9) for c in calls)


@pytest.mark.parametrize("layer", [
    fake_layer("none", None),
    fake_layer("group", (0, 0, 1, 1), layer_type="GROUP"),
    fake_layer("adjust", (0, 0, 1, 1), layer_type="ADJUST"),
    fake_layer("empty", (0, 0, 1, 1)),
])
def test_layers_without_a_box(monkeypatch, layer):
    monkeypatch.setattr(snapping, "local_bounds", lambda layer: None if layer.uid == "empty" else layer.box)
    monkeypatch.setattr(snapping, "local_to_canvas", lambda *a: pytest.fail("mapped"))
    assert snapping.layer_box(None, layer) is None


def test_an_image_less_layer_is_not_asked_its_type():
    layer = types.SimpleNamespace(image=None)
    assert snapping.layer_box(None, layer) is None


@pytest.mark.parametrize("kind", ["PIXEL", "SHAPE", "FILL", "TEXT"])
def test_hidden_and_locked_layers_of_any_image_type_have_a_box(identity, kind):
    layer = fake_layer("a", (1.0, 2.0, 3.0, 4.0), visible=False, layer_type=kind)
    layer.locked = True
    assert snapping.layer_box(None, layer) == (1.0, 2.0, 3.0, 4.0)


@pytest.mark.parametrize("placement", [
    dict(),
    dict(offset=(3.0, -2.0)),
    dict(rotation=math.radians(30), scale=(1.5, 0.5)),
    dict(rotation=math.radians(90), flip_horizontal=True),
    dict(bbox=(1.0, 1.0, 3.0, 2.0), bbox_valid=True, rotation=math.radians(-45)),
])
def test_boxes_of_placed_layers_on_the_document_model(placement):
    dc = bpy.context.scene.quillmere.documents.add()
    dc.width, dc.height = 20, 10
    layer = dc.layers.add()
    layer.image = utils.new_image("layer", 6, 4)
    for name, value in placement.items():
        setattr(layer, name, value)
    x0, y0, x1, y1 = bounds.local_bounds(layer)
    rows = np.array(bounds.placement(layer, 20, 10, 6, 4))
    corners = np.array([[x0, y0, 1], [x1, y0, 1], [x1, y1, 1], [x0, y1, 1]]) @ rows.T
    expected = (*corners.min(axis=0), *corners.max(axis=0))
    np.testing.assert_allclose(snapping.layer_box(dc, layer), expected, rtol=0, atol=1e-12)


# -- anchors and alignment ------------------------------------------------------------


@pytest.mark.parametrize("box, expected", [
    ((10, 20, 30, 60), ((10, 20.0, 30), (20, 40.0, 60))),
    ((30, 0, 10, 0), ((30, 20.0, 10), (0, 0.0, 0))),
    ([0.5, 1.5, 2.5, 3.5], ((0.5, 1.5, 2.5), (1.5, 2.5, 3.5))),
    (Vector((1, 2, 3, 4)), ((1.0, 2.0, 3.0), (2.0, 3.0, 4.0))),
])
def test_anchors(box, expected):
    result = snapping.anchors(box)
    assert result == expected
    assert [type(v) for axis in result for v in axis] == [type(v) for axis in expected for v in axis]


@pytest.mark.parametrize("direction, expected", [
    ("LEFT", (90.0, 0.0)), ("HCENTER", (130.0, 0.0)), ("RIGHT", (170.0, 0.0)),
    ("BOTTOM", (0.0, -20.0)), ("VCENTER", (0.0, -15.0)), ("TOP", (0.0, -10.0)),
])
def test_alignment_delta(direction, expected):
    assert snapping.alignment_delta((10.0, 20.0, 30.0, 60.0), (100.0, 0.0, 200.0, 50.0), direction) == expected


@pytest.mark.parametrize("direction", ["left", "Top", "CENTER", "", None, 0])
def test_alignment_delta_refuses_other_directions_with_their_name(direction):
    with pytest.raises(KeyError) as caught:
        snapping.alignment_delta((1, 2), (3, 4), direction)      # refused before the boxes are read
    assert caught.value.args == (direction,)


def test_alignment_delta_reads_the_reference_first():
    with pytest.raises(ValueError, match="not 3"):
        snapping.alignment_delta((1, 2), (1, 2, 3), "LEFT")


# -- guides -------------------------------------------------------------------------


def test_targets_of_the_canvas_and_the_other_visible_layers(identity):
    layers = [fake_layer("active", (0.0, 0.0, 5.0, 5.0)),
              fake_layer("hidden", (1.0, 1.0, 2.0, 2.0), visible=False),
              fake_layer("a", (10.0, 20.0, 30.0, 60.0)),
              fake_layer("excluded", (3.0, 3.0, 4.0, 4.0)),
              fake_layer("group", (7.0, 7.0, 8.0, 8.0), layer_type="GROUP"),
              fake_layer("b", (50.0, 0.0, 150.0, 40.0))]
    document = types.SimpleNamespace(width=200, height=100, layers=layers)
    active = types.SimpleNamespace(uid="active")
    xs, ys = snapping.targets(document, active, exclude={"excluded"})
    assert xs == [0.0, 100.0, 200.0, 10.0, 20.0, 30.0, 50.0, 100.0, 150.0]
    assert ys == [0.0, 50.0, 100.0, 20.0, 40.0, 60.0, 0.0, 20.0, 40.0]
    assert all(type(v) is float for v in xs + ys)
    assert snapping.targets(document, active, False, ["excluded"]) == ([0.0, 100.0, 200.0], [0.0, 50.0, 100.0])
    assert snapping.targets(document, active, 0) == ([0.0, 100.0, 200.0], [0.0, 50.0, 100.0])
    with_excluded = snapping.targets(document, active, exclude=())
    assert with_excluded[0][6:9] == [3.0, 3.5, 4.0]


@pytest.mark.parametrize("width, guides", [(201, [0.0, 100.5, 201.0]), (1, [0.0, 0.5, 1.0])])
def test_canvas_guides(width, guides):
    document = types.SimpleNamespace(width=width, height=width, layers=[])
    assert snapping.targets(document, object()) == (guides, guides)      # `active` never read


def test_a_visible_layer_in_a_hidden_group_still_gives_guides():
    dc = bpy.context.scene.quillmere.documents.add()
    dc.width, dc.height = 20, 10
    group, member, active = dc.layers.add(), dc.layers.add(), dc.layers.add()
    group.uid, member.uid, active.uid = "g", "m", "act"
    group.layer_type, group.visible = "GROUP", False
    group.image = utils.new_image("group", 2, 2)
    member.parent_uid = "g"
    member.image = utils.new_image("member", 4, 2)
    active.image = utils.new_image("active", 20, 10)
    assert snapping.targets(dc, active) == ([0.0, 10.0, 20.0, 8.0, 10.0, 12.0], [0.0, 5.0, 10.0, 4.0, 5.0, 6.0])


# -- nearest guide ------------------------------------------------------------------


@pytest.mark.parametrize("values, guides, tolerance, expected", [
    ([10.0], [8.0, 12.0], 5.0, (-2.0, 8.0)),
    ([10.0], [12.0, 8.0], 5.0, (2.0, 12.0)),
    ((10.0, 30.0), [28.0, 12.0], 5.0, (2.0, 12.0)),
    ((10.0, 20.0, 30.0), [0.0, 50.0, 100.0, 18.5, 31.0], 2.0, (1.0, 31.0)),
    ([0.0], [5.0], 5.0, (5.0, 5.0)),
    ([0.0], [5.0], 4.999, (0.0, None)),
    ([12.0], [12.0], 0.0, (0.0, 12.0)),
    ([12.0], [12.0], -1.0, (0.0, None)),
    ([], [1.0], 5.0, (0.0, None)),
    ([1.0], [], 5.0, (0.0, None)),
    ([10], [12, 8], 5, (2, 12)),
    ([math.nan], [1.0], 5.0, (0.0, None)),
    ([1.0], [math.nan, 2.0], 5.0, (1.0, 2.0)),
    ([1.0], [2.0], math.nan, (0.0, None)),
    ([1.0], [-math.inf, 2.0], math.inf, (1.0, 2.0)),
])
def test_nearest(values, guides, tolerance, expected):
    result = snapping.nearest(values, guides, tolerance)
    assert result == expected
    assert type(result[0]) is type(expected[0])


def test_nearest_returns_the_guide_object_itself():
    guide = np.float32(12.5)
    delta, found = snapping.nearest([12.0], [guide], 1.0)
    assert found is guide and delta == 0.5


def test_nearest_iterates_values_once_and_guides_once_per_value():
    guides = iter([3.0, 9.0])
    assert snapping.nearest(iter([1.0, 8.0]), guides, 2.0) == (2.0, 3.0)     # 8 finds no guide left
    assert snapping.nearest((v for v in [1.0, 8.0]), [3.0, 9.0], 2.0) == (1.0, 9.0)
