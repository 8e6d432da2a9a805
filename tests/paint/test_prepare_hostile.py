"""Hostile input at the entry point of quillmere2.paint.prepare: documents,
layers, images and transforms that cannot be baked give a clear exception
before anything changes (or the specified fallback), never a crash and
never a half-changed layer; outside answers that make no sense are refused
the same way."""
import math
import types

import bpy
import numpy as np
import pytest

from hostile.harness import Boom, Raising, outcome, refused
from quillmere2.core import flush, gpu_lockout, utils
from quillmere2.gpu import offscreen, textures
from quillmere2.paint import prepare

CANVAS = (8, 6)


pytestmark = pytest.mark.usefixtures("idle_writeback")


def kind(value):
    return type(value).__name__


class Image:
    """A stand-in image with any size, named and sized as given."""

    def __init__(self, name="Paint", size=(4, 3)):
        self.name = name
        self.size = size


def plain_layer(**fields):
    values = dict(layer_type="PIXEL", image=utils.new_image("Paint", 4, 3), mask=None, offset=(0.0, 0.0),
                  rotation=0.3, scale=(1.0, 1.0), flip_horizontal=False, flip_vertical=False, bbox_valid=True)
    values.update(fields)
    return types.SimpleNamespace(**values)


def document(width=CANVAS[0], height=CANVAS[1]):
    return types.SimpleNamespace(width=width, height=height)


def untouched(layer, before, names, pooled=0):
    """The layer and the host as they were; `pooled` buffers the bake took are
    back in the pool."""
    assert vars(layer) == before
    assert sorted(i.name for i in bpy.data.images) == names
    assert textures._layer_override == {} and flush._dirty_layers == {}
    idle = [off for bucket in offscreen._offscreen_pool.values() for off in bucket]
    assert len(idle) == pooled


def refuse(error, dc=None, **fields):
    layer = plain_layer(**fields)
    before, names = dict(vars(layer)), sorted(i.name for i in bpy.data.images)
    raised = refused(prepare.prepare_layer_for_paint, bpy.context, dc or document(), layer)
    assert isinstance(raised, error), raised
    untouched(layer, before, names)
    return raised


SIDES = [
    ("zero", 0, ValueError), ("negative", -3, ValueError), ("float", 8.0, TypeError), ("nan", math.nan, TypeError),
    ("text", "8", TypeError), ("none", None, TypeError), ("flag", True, TypeError), ("huge", 2 ** 64, ValueError),
    ("raising", Raising(), Boom),
]


@pytest.mark.parametrize("name, value, error", SIDES, ids=[s[0] for s in SIDES])
def test_canvas_sizes_that_are_no_pixel_counts(name, value, error):
    refuse(error, dc=document(width=value))
    refuse(error, dc=document(height=value))


@pytest.mark.parametrize("name, value, error", SIDES + [("three sides", (4, 3, 1), ValueError)],
                         ids=[s[0] for s in SIDES] + ["three sides"])
def test_image_and_mask_sizes_that_are_no_pixel_counts(name, value, error):
    size = value if isinstance(value, tuple) else (value, 3)
    refuse(error, image=Image(size=size))
    refuse(error, mask=Image("Mask", size=size))


@pytest.mark.parametrize("fields", [
    {"rotation": math.nan}, {"offset": (math.inf, 0.0)}, {"scale": (math.nan, 1.0)}, {"offset": (0.0, -math.inf)},
], ids=lambda f: "%s=%s" % next(iter(f.items())))
def test_transforms_without_a_finite_place_are_refused(fields):
    raised = refuse(ValueError, **fields)
    assert str(raised) == "The layer transform places the layer nowhere on the canvas"


@pytest.mark.parametrize("fields", [{"scale": (1e300, 1.0)}, {"offset": (1e18, 0.0)}, {"scale": (-40000.0, 1.0)}],
                         ids=lambda f: "%s=%s" % next(iter(f.items())))
def test_huge_but_finite_transforms_meet_the_bounds_message(fields):
    raised = refuse(ValueError, **fields)
    assert str(raised).startswith("Transformed paint bounds exceed 16384 pixels")


@pytest.mark.parametrize("fields, error", [
    ({"rotation": "0.3"}, TypeError), ({"rotation": None}, TypeError), ({"scale": (1.0,)}, (ValueError, IndexError)),
    ({"scale": "ab"}, (TypeError, ValueError)), ({"offset": (0.0, 0.0, 0.0)}, ValueError), ({"flip_vertical": Raising()}, Boom),
    ({"layer_type": Raising()}, Boom), ({"image": Raising()}, Boom), ({"image": "Paint"}, AttributeError),
], ids=lambda v: kind(v) if not isinstance(v, dict) else next(iter(v)))
def test_layer_fields_of_the_wrong_kind(fields, error):
    refuse(error, **fields)


@pytest.mark.parametrize("answer", [None, (1.0,), ("a", "b"), (math.nan, 0.0), Raising()], ids=kind)
def test_corners_the_placement_cannot_give_are_refused(monkeypatch, answer):
    monkeypatch.setattr(prepare, "local_to_canvas", lambda *args: answer)
    refuse((TypeError, ValueError, IndexError, Boom))


@pytest.mark.parametrize("pixels", [None, np.zeros((3, 4, 3), np.float32), np.zeros((0, 4, 4), np.float32),
                                    "pixels", np.zeros((3, 4), np.float32)], ids=kind)
def test_pixels_the_cpu_path_cannot_bake(monkeypatch, pixels):
    gpu_lockout.set_rendering(True)
    monkeypatch.setattr(prepare, "image_to_np", lambda image: pixels)
    refuse((TypeError, ValueError))


@pytest.mark.parametrize("result", [None, np.zeros((2, 2, 4), np.float32), "canvas"], ids=kind)
def test_a_transform_answer_that_does_not_fit_rolls_the_installation_back(monkeypatch, result):
    gpu_lockout.set_rendering(True)
    monkeypatch.setattr(prepare, "transform_to_canvas", lambda *args: result)
    bpy.context.scene.quillmere.auto_composite = True
    refuse((TypeError, ValueError))
    assert bpy.context.scene.quillmere.auto_composite is True


@pytest.mark.parametrize("context", [None, types.SimpleNamespace(scene=None), types.SimpleNamespace(),
                                     types.SimpleNamespace(scene=types.SimpleNamespace(quillmere=Raising()))],
                         ids=["none", "no scene", "bare", "raising group"])
def test_a_context_without_a_document_model_hands_every_buffer_back(context):
    layer = plain_layer()
    before, names = dict(vars(layer)), sorted(i.name for i in bpy.data.images)
    raised = refused(prepare.prepare_layer_for_paint, context, document(), layer)
    assert isinstance(raised, (AttributeError, Boom))
    untouched(layer, before, names, pooled=2)       # the composite's two buffers


@pytest.mark.parametrize("args", [(), (None,), (None, None)], ids=len)
def test_missing_arguments_are_type_errors(args):
    with pytest.raises(TypeError):
        prepare.prepare_layer_for_paint(*args)


def test_a_scale_of_zero_bakes_an_empty_canvas():
    layer = plain_layer(scale=(0.0, 0.0))
    result = outcome(prepare.prepare_layer_for_paint, bpy.context, document(), layer)
    assert result == ("ok", None)
    assert tuple(layer.image.size) == CANVAS and not utils.image_to_np(layer.image).any()
