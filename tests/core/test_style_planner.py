"""Style scopes of one level of the layer tree: the scope class, the node
predicates, and the plan with its worked example."""
import pytest

import bpy
from quillmere2.core import effects, style_planner as sp
from quillmere2.core.style_planner import StylePlanner


class Layer:
    """A layer item with the attributes the planner reads."""

    def __init__(self, name, layer_type="PIXEL", adjust_type="", clip=False, visible=True, use_mask=False,
                 mask=None, mode=None):
        self.name = name
        self.layer_type = layer_type
        self.adjust_type = adjust_type
        self.clip_to_below = clip
        self.visible = visible
        self.use_mask = use_mask
        self.mask = mask
        if mode is not None:
            self.style_planner = mode

    def __repr__(self):
        return self.name


def pixel(name, clip=False, **kw):
    return (Layer(name, clip=clip, **kw), None)


def group(name, children, clip=False):
    return (Layer(name, "GROUP", clip=clip), children)


def adjust(name, kind="CURVES"):
    return (Layer(name, "ADJUST", kind), None)


def style(name, clip=False, mode=None, masked=False, visible=True, kind="STROKE"):
    return (Layer(name, "ADJUST", kind, clip=clip, visible=visible, use_mask=masked,
                  mask=object() if masked else None, mode=mode), None)


def shape(node):
    """A plan as nested tuples: scopes as ("scope", nodes, effects, bundled,
    direct), plain nodes by their layer's name."""
    if isinstance(node, StylePlanner):
        return ("scope", [shape(n) for n in node.nodes], [e.name for e in node.effects], node.bundled,
                node.direct)
    return node[0].name


def plan(nodes, **flags):
    return [shape(n) for n in sp.plan(nodes, **flags)]


# -- the scope class ------------------------------------------------------------------


def test_scope_class_has_four_slots_and_stores_its_arguments_as_given():
    nodes, effects_list, bundled = [], [], "yes"
    scope = StylePlanner(nodes, effects_list, bundled)
    assert scope.nodes is nodes and scope.effects is effects_list and scope.bundled is bundled
    assert scope.direct is False
    assert StylePlanner.__slots__ == ("nodes", "effects", "bundled", "direct")
    assert StylePlanner.__bases__ == (object,) and StylePlanner.__module__ == "quillmere2.core.style_planner"
    assert not hasattr(scope, "__dict__")
    with pytest.raises(AttributeError):
        scope.other = 1
    scope = StylePlanner(direct=1, bundled=0, effects="e", nodes="n")
    assert (scope.nodes, scope.effects, scope.bundled, scope.direct) == ("n", "e", 0, 1)
    assert [name for name in vars(sp) if not name.startswith("_")] == [
        "TYPES", "StylePlanner", "is_effect", "drawable", "clipped", "first_layer", "bundleable", "plan"]
    assert sp.TYPES is effects.TYPES


@pytest.mark.parametrize("args", [(), ([],), ([], [], 1, 2, 3)])
def test_scope_constructor_refuses_wrong_argument_counts(args):
    with pytest.raises(TypeError):
        StylePlanner(*args)


# -- predicates ---------------------------------------------------------------------


SCOPE = StylePlanner([pixel("A")], [], True)


@pytest.mark.parametrize("node, effect, draws, clip", [
    (style("S"), True, False, False),
    (style("S", clip=True, kind="INNER_SHADOW"), True, False, True),
    (adjust("M"), False, False, False),
    (adjust("M", kind="Stroke"), False, False, False),         # style names are not adjust types
    ((Layer("G", "ADJUST", "STROKE"), []), False, True, False),  # a group is never a style layer
    (pixel("A"), False, True, False),
    (pixel("B", clip=True), False, True, True),
    (group("G", [], clip=True), False, True, True),
    (SCOPE, False, True, False),
    ([Layer("L", "TEXT"), None], False, True, False),          # any indexable pair
])
def test_node_predicates(node, effect, draws, clip):
    assert sp.is_effect(node) is effect
    assert sp.drawable(node) is draws
    assert sp.clipped(node) is clip


def test_predicates_stop_at_the_first_test_that_decides():
    bare = object()  # reading any attribute of it would fail
    assert sp.is_effect((Layer("P"), [bare])) is False
    assert sp.drawable((bare, [])) is True
    assert sp.is_effect((Layer("P", "PIXEL", adjust_type=[]), None)) is False   # unhashable, not looked up


@pytest.mark.parametrize("use_mask, mask, expected", [(False, object(), True), (True, None, True),
                                                      (True, object(), False), (0, None, True)])
def test_bundleable(use_mask, mask, expected):
    assert sp.bundleable(Layer("S", use_mask=use_mask, mask=mask)) is expected


def test_bundleable_does_not_read_the_mask_of_an_unmasked_layer():
    class NoMask:
        use_mask = False

        @property
        def mask(self):
            raise AssertionError("read")

    assert sp.bundleable(NoMask()) is True


def test_first_layer():
    a = pixel("A")
    g = group("G", [a])
    inner = StylePlanner([g, a], [])
    assert sp.first_layer(a) is a[0]
    assert sp.first_layer(g) is g[0]
    assert sp.first_layer(StylePlanner([inner], [])) is g[0]
    assert sp.first_layer(StylePlanner([], [])) is None
    assert sp.first_layer(StylePlanner([StylePlanner([], [])], [])) is None


# -- plan ---------------------------------------------------------------------------


def test_empty_levels_and_levels_of_styles_alone():
    assert sp.plan([]) == []
    assert plan([style("S1"), style("S2", clip=True), style("S3", mode="STACK")]) == []
    assert type(sp.plan(iter([]))) is list


def worked_example(s2):
    a, b, s1, m, c = pixel("A"), pixel("B", clip=True), style("S1", clip=True), adjust("M"), pixel("C")
    return [a, b, s1, m, c, s2]


def test_worked_example():
    nodes = worked_example(style("S2", mode="AUTO"))
    result = sp.plan(nodes)
    assert [shape(n) for n in result] == [
        ("scope", ["A", "B"], ["S1", "S2"], True, False),
        "M",
        ("scope", ["C"], ["S2"], True, True)]
    x, m, y = result
    assert m is nodes[3] and x.nodes[0] is nodes[0] and y.nodes[0] is nodes[4]
    assert x.effects[0] is nodes[2][0] and x.effects[1] is y.effects[0] is nodes[5][0]


@pytest.mark.parametrize("flags", [{"style_stack": True}, {"isolated": True}, {"isolated": 1, "style_stack": 0}])
def test_worked_example_merged_under_a_caller_flag(flags):
    assert plan(worked_example(style("S2", mode="AUTO")), **flags) == [
        ("scope", [("scope", ["A", "B"], ["S1"], True, False), "M", "C"], ["S2"], True, False)]


def test_worked_example_with_a_masked_style():
    assert plan(worked_example(style("S2", masked=True))) == [
        ("scope", [("scope", ["A", "B"], ["S1"], True, False)], ["S2"], False, False),
        "M",
        ("scope", ["C"], ["S2"], False, True)]


def test_hidden_style_changes_nothing_and_hidden_layers_still_count():
    nodes = [pixel("A", visible=False), pixel("B"), style("S", visible=False, clip=True)]
    assert plan(nodes) == ["A", "B"]
    assert plan(nodes[:2] + [style("S")]) == [("scope", ["A"], ["S"], True, True), ("scope", ["B"], ["S"], True, True)]


@pytest.mark.parametrize("s", [style("S"), style("S", clip=True), style("S", mode="STACK"),
                               style("S", mode="OTHER")])
def test_style_with_nothing_below_is_dropped(s):
    assert plan([s, pixel("A")]) == ["A"]


@pytest.mark.parametrize("s, flags, expected", [
    (style("S", clip=True), {}, ["M1", "M2"]),
    (style("S"), {}, ["M1", "M2"]),
    (style("S", mode="STACK"), {}, [("scope", ["M1", "M2"], ["S"], True, False)]),
    (style("S"), {"isolated": True}, [("scope", ["M1", "M2"], ["S"], True, False)]),
])
def test_styles_over_adjustment_layers_alone(s, flags, expected):
    assert plan([adjust("M1"), adjust("M2"), s], **flags) == expected


@pytest.mark.parametrize("s, flags, direct", [
    (style("S", clip=True), {}, True),
    (style("S", mode="STACK"), {}, False),
    (style("S", mode="AUTO"), {}, True),
    (style("S"), {}, True),                                 # no mode attribute: "AUTO"
    (style("S", mode="AUTO"), {"style_stack": True}, False),
    (style("S"), {"isolated": True}, False),
    (style("S", mode="OTHER"), {"isolated": True}, True),   # unknown modes are per unit
])
def test_style_over_a_single_layer(s, flags, direct):
    assert plan([pixel("A"), s], **flags) == [("scope", ["A"], ["S"], True, direct)]


def test_clipped_style_over_a_layer_and_a_clipped_layer():
    assert plan([pixel("A"), pixel("B", clip=True), style("S", clip=True)]) == [
        ("scope", ["A", "B"], ["S"], True, False)]


def test_clipped_style_attaches_to_its_base_only():
    assert plan([pixel("A"), pixel("B"), pixel("C", clip=True), style("S", clip=True)]) == [
        "A", ("scope", ["B", "C"], ["S"], True, False)]
    # a clipped base: nothing to attach to
    assert plan([pixel("B", clip=True), style("S", clip=True)]) == ["B"]
    # an adjustment layer above the base sits inside the clipped scope
    assert plan([pixel("A"), adjust("M"), style("S", clip=True)]) == [("scope", ["A", "M"], ["S"], True, False)]


def test_per_unit_style_decorates_every_unit():
    assert plan([pixel("A"), pixel("B"), style("S")]) == [
        ("scope", ["A"], ["S"], True, True), ("scope", ["B"], ["S"], True, True)]
    # a clipped layer cut off from its base by an adjustment layer is a unit by itself
    assert plan([pixel("A"), adjust("M"), pixel("B", clip=True), pixel("C", clip=True), style("S")]) == [
        ("scope", ["A"], ["S"], True, True), "M", ("scope", ["B", "C"], ["S"], True, False)]


def test_style_over_a_group_wraps_it_whole():
    inner = [pixel("X"), style("T")]
    g = group("G", inner)
    result = sp.plan([g, style("S")])
    assert [shape(n) for n in result] == [("scope", ["G"], ["S"], True, True)]
    assert result[0].nodes[0] is g and g[1] == inner


def test_bundled_scopes_take_further_styles_in_place():
    assert plan([pixel("A"), style("S1"), style("S2", clip=True), style("S3", mode="STACK"), style("S4")]) == [
        ("scope", ["A"], ["S1", "S2", "S3", "S4"], True, True)]
    # a masked style cannot join: it wraps, and the style after it wraps again
    assert plan([pixel("A"), style("S1"), style("S2", masked=True), style("S3", masked=True)]) == [
        ("scope", [("scope", [("scope", ["A"], ["S1"], True, True)], ["S2"], False, False)], ["S3"], False, False)]


def test_masked_scope_takes_no_unmasked_style_either():
    assert plan([pixel("A"), style("S1", masked=True), style("S2")]) == [
        ("scope", [("scope", ["A"], ["S1"], False, True)], ["S2"], True, False)]


def test_style_layer_with_use_mask_but_no_mask_counts_as_unmasked():
    s2 = style("S2")
    s2[0].use_mask = True
    assert plan([pixel("A"), style("S1"), s2]) == [("scope", ["A"], ["S1", "S2"], True, True)]


def test_scopes_passed_in_are_bases_and_join_in_place():
    given = StylePlanner([pixel("A")], [Layer("S0")], True, True)
    result = sp.plan([given, style("S1", clip=True)])
    assert result == [given] and [e.name for e in given.effects] == ["S0", "S1"]
    # a scope that takes no styles is wrapped instead, and left as it was
    closed = StylePlanner([pixel("A")], [Layer("S0")], False, True)
    assert plan([closed, style("S1")]) == [("scope", [("scope", ["A"], ["S0"], False, True)], ["S1"], True, False)]
    assert [e.name for e in closed.effects] == ["S0"]


def test_plan_reads_nodes_once_and_changes_no_input():
    nodes = [pixel("A"), pixel("B", clip=True), style("S")]
    copy = list(nodes)
    result = sp.plan(iter(nodes), False, False)
    assert nodes == copy and [shape(n) for n in result] == [("scope", ["A", "B"], ["S"], True, False)]
    assert result[0].nodes is not nodes


def test_the_same_style_layer_stands_in_several_scopes():
    s = style("S")
    result = sp.plan([pixel("A"), adjust("M"), pixel("B"), s])
    assert result[0].effects[0] is result[2].effects[0] is s[0]


def test_plan_of_host_layer_items():
    doc = bpy.context.scene.quillmere.documents.add()
    a = doc.layers.add()
    a.name = "A"
    s = doc.layers.add()
    s.name, s.layer_type, s.adjust_type = "S", "ADJUST", "OUTER_GLOW"
    assert s.style_planner == "AUTO"
    assert plan([(a, None), (s, None)]) == [("scope", ["A"], ["S"], True, True)]
    s.style_planner = "STACK"
    assert plan([(a, None), (s, None)]) == [("scope", ["A"], ["S"], True, False)]
    s.use_mask = True
    s.mask = bpy.data.images.new("m", 1, 1)
    assert plan([(a, None), (s, None)]) == [("scope", ["A"], ["S"], False, False)]
