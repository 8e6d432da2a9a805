"""Hostile input at every entry point of quillmere2.core.snapping: the
interpreter's own errors for what Python arithmetic refuses, the stated
fallbacks for the rest, never a crash."""
import decimal
import fractions
import math
import types

import numpy as np
import pytest

from hostile.harness import Hostile, outcome, refused

from quillmere2.core import snapping

NAN, INF = math.nan, math.inf


def layer(**fields):
    values = dict(uid="a", visible=True, layer_type="PIXEL", image=types.SimpleNamespace(size=(4, 4)),
                  box=(0.0, 0.0, 4.0, 4.0))
    values.update(fields)
    return types.SimpleNamespace(**values)


def assert_answer(result, answer):
    """`answer` None: the call raised; "ok": it answered; else it answered `answer`."""
    if answer is None:
        assert result[0] == "raised"
    elif answer == "ok":
        assert result[0] == "ok"
    else:
        assert result == ("ok", answer)


@pytest.fixture
def identity(monkeypatch):
    monkeypatch.setattr(snapping, "local_bounds", lambda layer: layer.box)
    monkeypatch.setattr(snapping, "local_to_canvas", lambda document, layer, w, h, p: p)


@pytest.mark.parametrize("fields", [
    dict(image=Hostile()), dict(layer_type=Hostile()), dict(image=types.SimpleNamespace(size=(4,))),
    dict(image=types.SimpleNamespace(size=(4, 4, 4))), dict(image=types.SimpleNamespace(size=None)),
    dict(image=types.SimpleNamespace(size=Hostile())), dict(box=(0, 0, 1)), dict(box=(0, 0, 1, 2, 3)),
    dict(box=5), dict(box="abc"), dict(box=Hostile()),
])
def test_layer_box_refuses_hostile_layers(identity, fields):
    refused(snapping.layer_box, None, layer(**fields))


@pytest.mark.parametrize("mapped, answer", [
    ((1.0, 2.0), ("ok", (1.0, 2.0, 1.0, 2.0))),
    ((1.0, "x"), ("ok", (1.0, "x", 1.0, "x"))),      # equal texts are never ordered
    (None, "raised"), ((1.0,), "raised"), (5, "raised"), (Hostile(), "raised"),
])
def test_layer_box_with_hostile_mappings(monkeypatch, mapped, answer):
    monkeypatch.setattr(snapping, "local_bounds", lambda layer: (0, 0, 1, 1))
    monkeypatch.setattr(snapping, "local_to_canvas", lambda *args: mapped)
    result = outcome(snapping.layer_box, None, layer())
    assert result[0] == "raised" if answer == "raised" else result == answer


def test_layer_box_keeps_the_first_of_unordered_values(monkeypatch):
    corners = iter([(NAN, 0.0), (1.0, 1.0), (2.0, 2.0), (0.0, 3.0)])
    monkeypatch.setattr(snapping, "local_bounds", lambda layer: (0, 0, 1, 1))
    monkeypatch.setattr(snapping, "local_to_canvas", lambda *args: next(corners))
    x0, y0, x1, y1 = snapping.layer_box(None, layer())
    assert math.isnan(x0) and math.isnan(x1) and (y0, y1) == (0.0, 3.0)     # as min() and max() answer


@pytest.mark.parametrize("box, answer", [
    ((0, 0, 2, 2), ((0, 1.0, 2), (0, 1.0, 2))),
    ((fractions.Fraction(1, 3),) * 4, "ok"),
    ((NAN, INF, -INF, 0.0), "ok"),
    ((10 ** 400, 0, 10 ** 400, 0), None),       # a sum beyond float: OverflowError
    ((decimal.Decimal(1), 0, decimal.Decimal(2), 0), None),
    (("a", "b", "c", "d"), None), ((None,) * 4, None), ((1, 2, 3), None), ((1, 2, 3, 4, 5), None),
    (5, None), (Hostile(), None), ("abcd", None), (np.zeros((2, 2)), None),
])
def test_anchors_with_hostile_boxes(box, answer):
    result = outcome(snapping.anchors, box)
    assert_answer(result, answer)


@pytest.mark.parametrize("direction", [[], {}, np.array(["LEFT"])])
def test_alignment_delta_refuses_unhashable_directions(direction):
    refused(snapping.alignment_delta, (0, 0, 1, 1), (0, 0, 1, 1), direction)


@pytest.mark.parametrize("direction", ["\ud800", "LEFT\x00", "L" * 100000, b"LEFT"])
def test_alignment_delta_refuses_unknown_names(direction):
    with pytest.raises(KeyError):
        snapping.alignment_delta((0, 0, 1, 1), (0, 0, 1, 1), direction)


@pytest.mark.parametrize("document", [
    types.SimpleNamespace(width=Hostile(), height=1, layers=[]),
    types.SimpleNamespace(width="10", height=1, layers=[]),
    types.SimpleNamespace(width=None, height=1, layers=[]),
    types.SimpleNamespace(width=10 ** 400, height=1, layers=[]),
    types.SimpleNamespace(width=1, height=1, layers=5),
    types.SimpleNamespace(width=1, height=1, layers=Hostile()),
    types.SimpleNamespace(width=1, height=1, layers=[Hostile()]),
    types.SimpleNamespace(width=1, height=1),
])
def test_targets_refuses_hostile_documents(identity, document):
    refused(snapping.targets, document, types.SimpleNamespace(uid="x"))


@pytest.mark.parametrize("width, guides", [(NAN, "nan"), (INF, [0.0, INF, INF]), (np.int64(4), [0.0, 2.0, 4.0])])
def test_targets_with_odd_canvas_sizes(width, guides):
    xs, ys = snapping.targets(types.SimpleNamespace(width=width, height=2, layers=[]), None)
    assert ys == [0.0, 1.0, 2.0]
    assert all(math.isnan(v) for v in xs[1:]) if guides == "nan" else xs == guides


@pytest.mark.parametrize("active, exclude, include", [
    (Hostile(), (), True), (None, (), True), (types.SimpleNamespace(uid="x"), 5, True),
    (types.SimpleNamespace(uid="x"), Hostile(), True), (types.SimpleNamespace(uid="x"), (), Hostile()),
    (types.SimpleNamespace(uid="x"), (), np.array([1, 1])),
])
def test_targets_refuses_hostile_arguments(identity, active, exclude, include):
    document = types.SimpleNamespace(width=10, height=10, layers=[layer()])
    refused(snapping.targets, document, active, include, exclude)


def test_targets_with_a_surrogate_uid(identity):
    document = types.SimpleNamespace(width=10, height=10, layers=[layer(uid="\ud800")])
    assert snapping.targets(document, types.SimpleNamespace(uid="x"), exclude={"\ud800"})[0] == [0.0, 5.0, 10.0]


@pytest.mark.parametrize("values, guides, tolerance, answer", [
    (5, [1.0], 1.0, None), ([1.0], 5, 1.0, None), (Hostile(), [1.0], 1.0, None), ([1.0], Hostile(), 1.0, None),
    (["a"], [1.0], 1.0, None), ([1.0], [None], 1.0, None), ([1.0], [2.0], "1", None), ([1.0], [2.0], None, None),
    ([1.0], [2.0], Hostile(), None), ([10 ** 400], [1.0], 1.0, None), ([decimal.Decimal(1)], [1.0], 1.0, None),
    ([np.zeros(2)], [1.0], 1.0, None),
    ([10 ** 400], [10 ** 400 + 1], 1, (1, 10 ** 400 + 1)),
    ([fractions.Fraction(1, 3)], [0.5], 1, "ok"),
    ([1.0, NAN, 3.0], [NAN, 3.5], 1.0, (0.5, 3.5)),
    ([1.0], [2.0], -INF, (0.0, None)),
])
def test_nearest_with_hostile_input(values, guides, tolerance, answer):
    result = outcome(snapping.nearest, values, guides, tolerance)
    assert_answer(result, answer)


def test_nearest_over_long_lists():
    values = np.linspace(0, 1000, 2001).tolist()
    guides = [1000.0 - i * 0.37 for i in range(3000)]
    delta, guide = snapping.nearest(values, guides, 0.5)
    best = min(((g - v, g) for v in values for g in guides if abs(g - v) <= 0.5), key=lambda p: abs(p[0]))
    assert abs(delta) == abs(best[0]) and guide is not None
