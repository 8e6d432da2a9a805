"""Hostile input at every entry point of core.style_planner: clear exceptions,
never a crash or a hang."""
from functools import partial

import pytest

from hostile.harness import RaisingAttributes
from quillmere2.core import style_planner as sp
from quillmere2.core.style_planner import StylePlanner


class Layer:
    def __init__(self, layer_type="PIXEL", adjust_type="", clip=False, **extra):
        self.layer_type = layer_type
        self.adjust_type = adjust_type
        self.clip_to_below = clip
        self.visible = True
        self.use_mask = False
        self.mask = None
        self.__dict__.update(extra)


# A layer item whose every attribute read raises, as a freed host object does.
Raising = partial(RaisingAttributes, RuntimeError, "freed layer")


class BadBool:
    def __bool__(self):
        raise ValueError("no truth value")


class BadEq:
    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = object.__hash__


def style(**extra):
    return (Layer("ADJUST", "STROKE", **extra), None)


PIXEL = (Layer(), None)


@pytest.mark.parametrize("node, error, drawable_error", [
    (5, TypeError, TypeError), (None, TypeError, TypeError), (object(), TypeError, TypeError),
    ((), IndexError, IndexError), ((Layer(),), IndexError, IndexError), ([], IndexError, IndexError),
    ((object(), None), AttributeError, AttributeError),
    ((Raising(), None), RuntimeError, RuntimeError),
    ((Layer(layer_type=BadEq()), None), ValueError, ValueError),
    ((Layer("ADJUST", adjust_type=[]), None), TypeError, None),
])
def test_predicates_refuse_malformed_nodes(node, error, drawable_error):
    with pytest.raises(error):
        sp.is_effect(node)
    if drawable_error is None:
        assert sp.drawable(node) is False
    else:
        with pytest.raises(drawable_error):
            sp.drawable(node)


@pytest.mark.parametrize("node, error", [((Layer(clip=BadBool()), None), ValueError), ((Raising(), None), RuntimeError),
                                         ((object(), None), AttributeError), (3, TypeError)])
def test_clipped_refuses_malformed_nodes(node, error):
    with pytest.raises(error):
        sp.clipped(node)


@pytest.mark.parametrize("layer, error", [(object(), AttributeError), (Raising(), RuntimeError),
                                          (Layer(use_mask=BadBool()), ValueError)])
def test_bundleable_refuses_malformed_layers(layer, error):
    with pytest.raises(error):
        sp.bundleable(layer)


def test_first_layer_of_scopes_that_hold_themselves():
    loop = StylePlanner([], [])
    loop.nodes.append(loop)
    with pytest.raises(ValueError, match="holds itself"):
        sp.first_layer(loop)
    a, b = StylePlanner([], []), StylePlanner([], [])
    a.nodes.append(b)
    b.nodes.append(a)
    with pytest.raises(ValueError, match="holds itself"):
        sp.first_layer(a)


def test_first_layer_of_a_long_chain_of_scopes():
    node = PIXEL
    for _ in range(100000):
        node = StylePlanner([node], [])
    assert sp.first_layer(node) is PIXEL[0]


@pytest.mark.parametrize("nodes, error", [(None, TypeError), (5, TypeError), ((), None), (3.5, TypeError)])
def test_first_layer_of_scopes_with_bad_node_lists(nodes, error):
    scope = StylePlanner(nodes, [])
    if error is None:
        assert sp.first_layer(scope) is None
    else:
        with pytest.raises(error):
            sp.first_layer(scope)


def test_scope_without_its_slots_set():
    bare = StylePlanner.__new__(StylePlanner)
    with pytest.raises(AttributeError):
        sp.first_layer(bare)
    with pytest.raises(AttributeError):
        sp.plan([bare, style()])


@pytest.mark.parametrize("nodes, error", [(None, TypeError), (5, TypeError), ([5], TypeError),
                                          ([(Raising(), None)], RuntimeError), ([PIXEL, (Layer(), None, 1)], None)])
def test_plan_refuses_what_it_cannot_read(nodes, error):
    if error is None:
        assert len(sp.plan(nodes)) == 2
    else:
        with pytest.raises(error):
            sp.plan(nodes)


def test_plan_passes_errors_of_the_iterable_and_of_style_attributes():
    def nodes():
        yield PIXEL
        raise KeyError("source")

    with pytest.raises(KeyError, match="source"):
        sp.plan(nodes())
    with pytest.raises(ValueError):
        sp.plan([PIXEL, style(visible=BadBool())])
    with pytest.raises(ValueError):
        sp.plan([PIXEL, style(style_planner=BadEq())])
    with pytest.raises(ValueError):
        sp.plan([PIXEL, style()], isolated=BadBool())


def test_mode_attribute_errors_other_than_missing_propagate():
    class Mode(Layer):
        @property
        def style_planner(self):
            raise RuntimeError("mode")

    with pytest.raises(RuntimeError, match="mode"):
        sp.plan([PIXEL, (Mode("ADJUST", "STROKE"), None)])

    class Missing(Layer):
        @property
        def style_planner(self):
            raise AttributeError("style_planner")

    assert sp.plan([PIXEL, (Missing("ADJUST", "STROKE"), None)])[0].direct is True


def test_join_into_a_scope_whose_effects_cannot_grow():
    given = StylePlanner([PIXEL], ("frozen",), True)
    with pytest.raises(AttributeError):
        sp.plan([given, style()])


def test_large_levels_are_planned():
    nodes = [(Layer(clip=i % 3 == 1), None) for i in range(20000)] + [style(), style(clip=True), style()]
    result = sp.plan(nodes)
    units = sum(1 for i in range(20000) if i % 3 != 1)
    assert len(result) == units and all(isinstance(n, StylePlanner) for n in result)
    assert all(len(n.effects) == 2 for n in result[:-1]) and len(result[-1].effects) == 3
