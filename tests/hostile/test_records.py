"""Hostile records: the JSON text of stored source bindings, binding records
as callers hand them over, and layer trees.

* `role` (and `store_role`, which stores it) against a plain Python rendition
  of the role rules, on a table of malformed records and on records that
  Hypothesis draws from JSON values (any text, lone surrogates included);
* document migration over a table of stored binding texts that do not decode
  (or decode to no record, or to records of damaged fields): every layer is
  migrated or skipped on its own, and the run always reaches the end;
* the display role of a document over layer trees that are deep, cyclic or
  malformed (in a child interpreter where a fault would crash).

A module that reads records adds rows to these tables or a section here.
"""
import collections.abc
import json
import types

import bpy
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from hostile.harness import CLEAR, Boom, Raising, child_outcome, encodes, outcome

from quillmere2.core import document as qd
from quillmere2.core import feed_semantics as fs

DATA_PASSES = {"normal", "position", "vector", "uv", "z", "depth", "mist", "indexob", "indexma"}


def reference_role(binding):
    """The role rules in plain Python: a field of the wrong kind, or text that
    does not encode, counts as missing."""
    if not isinstance(binding, collections.abc.Mapping):
        return (False, False)

    def field(key):
        try:
            return binding[key]
        except KeyError:
            return None

    channels = field("channels")
    if not isinstance(channels, (list, tuple)) or not all(isinstance(c, str) and encodes(c) for c in channels):
        channels = []
    name = field("pass")
    name = name.lower() if isinstance(name, str) else ""
    name = name if encodes(name) else ""
    render = field("kind") == "RENDER"
    crypto = name.startswith("crypto")
    component = [c.rsplit(".", 1)[-1] for c in channels]
    if render and channels:
        data = component[:3] != ["R", "G", "B"] or name in DATA_PASSES or crypto
    else:
        data = bool(field("data"))
    packed = bool(data and channels and (component[-1] == "W" or crypto))
    return (data, packed or bool(field("alpha_is_data")))


# -- role on records --------------------------------------------------------------


class RaisingMapping(collections.abc.Mapping):
    def __getitem__(self, key):
        raise Boom("item %s" % key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


class RaisingList(list):
    def __iter__(self):
        raise Boom("iteration")


def self_holding():
    record = {"kind": "RENDER", "data": True}
    record["channels"] = [record]
    return record


RECORDS = {
    "lone surrogate channel": {"kind": "RENDER", "channels": ["V.X", "V.\udc80"], "data": True},
    "lone surrogate component W": {"kind": "RENDER", "channels": ["X", "Y", "Z", "\ud800W"]},
    "lone surrogate pass": {"kind": "RENDER", "channels": ["X", "Y", "Z", "W"], "pass": "norm\ud800al"},
    "lone surrogate kind": {"kind": "RENDER\udfff", "channels": ["R", "G", "B"], "data": True},
    "NUL in texts": {"kind": "RENDER", "channels": ["R\0", "G", "B"], "pass": "normal\0"},
    "channels text": {"kind": "RENDER", "channels": "XYZW", "data": True},
    "channels nested": {"kind": "RENDER", "channels": [["X"], ["Y"]], "data": True},
    "channels deep": {"kind": "RENDER", "channels": json.loads("[" * 900 + "]" * 900), "data": 1},
    "channels many": {"kind": "RENDER", "channels": ["L.P.X"] * 200000 + ["L.P.W"]},
    "channels holding the record": self_holding(),
    "pass number": {"kind": "RENDER", "channels": ["R", "G", "B"], "pass": 1e999},
    "data NaN": {"data": float("nan"), "alpha_is_data": float("inf")},
    "huge numbers": {"data": 10 ** 4000, "alpha_is_data": -(10 ** 4000)},
    "keys that are no text": {1: "RENDER", None: [], ("kind",): "RENDER"},
    "tuple record": ("kind", "RENDER"),
    "list record": [["kind", "RENDER"]],
    "text record": "RENDER",
    "None": None,
    "bytes": b'{"kind": "RENDER"}',
    "mapping proxy": types.MappingProxyType({"kind": "RENDER", "channels": ["X", "Y", "Z", "W"]}),
}

# Records whose own objects raise: their error is the answer.
RAISING = {
    "mapping that raises": RaisingMapping(),
    "data that raises": {"data": Raising()},
    "kind that raises": {"kind": Raising()},
    "channels that raise": {"kind": "RENDER", "channels": RaisingList(["X"])},
}


@pytest.mark.parametrize("record", RECORDS, ids=list(RECORDS))
def test_role_of_hostile_records(record):
    assert fs.role(RECORDS[record]) == reference_role(RECORDS[record])


@pytest.mark.parametrize("record", RAISING, ids=list(RAISING))
def test_role_passes_on_the_error_of_a_record_that_raises(record):
    got = outcome(fs.role, RAISING[record], allowed=(Boom,))
    assert got[0] == "raised"


texts = st.text(alphabet=st.characters(blacklist_categories=()), max_size=12)
components = st.sampled_from(["R", "G", "B", "A", "X", "Y", "Z", "W", "r", "\ud800", ""])
channel_names = st.builds(lambda prefix, c: prefix + c, st.sampled_from(["", "V.", "L.P.", "\udc80."]), components)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | texts,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(texts, inner, max_size=4), max_leaves=12)
records = st.fixed_dictionaries({}, optional={
    "kind": st.sampled_from(["RENDER", "VIEWER", "render", "RENDER\ud800"]) | json_values,
    "channels": st.lists(channel_names, max_size=6) | json_values,
    "pass": st.sampled_from(["Normal", "z", "CryptoObject", "Combined", "crypto\udfff", "\ud800"]) | json_values,
    "data": json_values,
    "alpha_is_data": json_values,
})


# The same draws on every run (no example database written into the tree).
DRAWS = dict(deadline=None, derandomize=True, database=None)


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow], **DRAWS)
@given(record=records | json_values)
def test_role_of_any_json_record_follows_the_rules(record):
    assert fs.role(record) == reference_role(record)


@settings(max_examples=60, **DRAWS)
@given(record=records)
def test_store_role_of_any_json_record(record):
    layer = types.SimpleNamespace(image=None, opaque_feed=None, source_alpha_is_data=None, bbox_valid=True)
    fs.store_role(layer, record)
    assert (layer.opaque_feed, layer.source_alpha_is_data) == reference_role(record)
    assert layer.bbox_valid is False


# -- migration of stored binding texts ------------------------------------------------


def deep(levels, open_="[", close="]", inner=""):
    return open_ * levels + inner + close * levels


TEXTS = {
    "empty": "", "not JSON": "not json", "cut short": '{"kind": "REND', "null": "null", "list": "[]",
    "number": "5", "overflowing number": "1e999", "NaN": "NaN", "-Infinity": "-Infinity",
    "text": '"RENDER"', "escaped lone surrogate": '"\\ud800"', "NUL": "\0", "raw lone surrogate": "\ud800",
    "surrogate channel": '{"kind": "RENDER", "channels": ["V.X", "V.\\udc80"], "data": true}',
    "surrogate component": '{"kind": "RENDER", "channels": ["X", "Y", "Z", "\\ud83d"]}',
    "surrogate pass": '{"kind": "RENDER", "channels": ["R", "G", "B"], "pass": "\\udfffnormal"}',
    "surrogate key": '{"\\ud800": 1, "data": true}',
    "duplicate keys": '{"data": true, "data": false, "alpha_is_data": true}',
    "too many digits": '{"data": ' + "9" * 5000 + "}",
    "deep list": deep(100000),
    "deep object": deep(100000, '{"a":', "}", "1"),
    "deep inside a record": '{"channels": ' + deep(5000) + ', "data": true}',
    "huge record": json.dumps({"kind": "RENDER", "channels": ["P.X"] * 100000 + ["P.W"]}),
}


def decoded(text):
    try:
        record = json.loads(text)
    except (ValueError, RecursionError):
        return None
    return record if isinstance(record, dict) else None


@pytest.fixture
def documents():
    scene = bpy.context.scene
    group = scene.quillmere
    first, second = group.documents.add(), group.documents.add()
    first.name, second.name = "A", "B"
    return scene, first, second


@pytest.mark.parametrize("text", TEXTS, ids=list(TEXTS))
def test_migration_takes_each_layer_on_its_own(documents, text):
    scene, first, second = documents
    good = {"kind": "VIEWER", "data": True}
    hostile = first.layers.add()
    try:
        TEXTS[text].encode("utf-8")
    except UnicodeEncodeError:      # the host keeps text as UTF-8: such a binding is never stored
        with pytest.raises(TypeError):
            hostile.source_binding = TEXTS[text]
        return
    hostile.source_binding = TEXTS[text]
    after = first.layers.add()
    after.source_binding = json.dumps(good)
    later = second.layers.add()
    later.source_binding = json.dumps(good)

    qd.migrate_documents(scene)
    record = decoded(TEXTS[text])
    if record is None:
        assert not hostile.is_property_set("opaque_feed")
    else:
        assert (hostile.opaque_feed, hostile.source_alpha_is_data) == reference_role(record)
    assert hostile.source_binding == TEXTS[text]
    for layer in (after, later):
        assert layer.is_property_set("opaque_feed") and layer.opaque_feed is True
    assert second.get("_qm_transparent_canvas") is True


# -- layer trees ----------------------------------------------------------------------

TREE_SETUP = """
import types
from quillmere2.core import feed_semantics as fs, layers
from quillmere2.gpu import display_transform
display_transform.linear_space = lambda: "Linear"

def leaf(data=True, visible=True):
    return (types.SimpleNamespace(layer_type="PIXEL", opaque_feed=data, visible=visible), None)

def group(children, visible=True):
    return (types.SimpleNamespace(layer_type="GROUP", opaque_feed=False, visible=visible), children)

composite = bpy.data.images.new("comp", 2, 2)
doc = types.SimpleNamespace(layers=object(), composite=composite)

def role_of(tree):
    layers.layer_tree = lambda stack: tree
    fs.document_display_role(doc)
    return composite.colorspace_settings.name, composite.get("_qm_data_composite")
"""

TREES = {
    # A tree of 50 000 nested groups: walked, not a native recursion to overflow.
    "50 000 levels of data": ("node = leaf()\nfor _ in range(50000): node = group([node])\ntree = [node]",
                              ("ok", "('Non-Color', True)")),
    "50 000 levels, hidden": ("node = leaf()\nfor _ in range(50000): node = group([node])\n"
                              "tree = [group([node], visible=False)]", ("ok", "('sRGB', None)")),
    "a group inside itself": ("children = [leaf()]\nouter = group(children)\nchildren.append(outer)\n"
                              "tree = [outer]", ("raised", "ValueError")),
    "a cycle two levels down": ("children = [leaf()]\nouter = group(children)\n"
                                "children.append(group([group([outer])]))\ntree = [outer]",
                                ("raised", "ValueError")),
    "the tree inside itself": ("tree = [leaf()]\ntree.append(group(tree))", ("raised", "ValueError")),
    "an endless lazy tree": ("def endless():\n    yield group(endless())\ntree = endless()",
                             ("raised", "ValueError")),
}


@pytest.mark.parametrize("tree", TREES, ids=list(TREES))
def test_display_role_of_deep_and_cyclic_trees(tree):
    setup, expected = TREES[tree]
    got = child_outcome(TREE_SETUP + setup, "role_of(tree)", timeout=300)
    assert got[: len(expected)] == expected, got


@pytest.mark.parametrize("tree", [
    [(Raising(), None)],                                   # a layer whose attributes raise
    [("layer", None, "extra")], [("layer",)], [7], [None], [(None, 5)], Raising(), 12,
], ids=["raising layer", "triple", "single", "number", "None", "children no list", "raising tree",
        "tree no list"])
def test_display_role_refuses_malformed_trees(monkeypatch, tree):
    from quillmere2.core import layers
    from quillmere2.gpu import display_transform

    monkeypatch.setattr(layers, "layer_tree", lambda stack: tree)
    monkeypatch.setattr(display_transform, "linear_space", lambda: "Linear")
    doc = types.SimpleNamespace(layers=object(), composite=bpy.data.images.new("comp", 2, 2))
    got = outcome(fs.document_display_role, doc, allowed=CLEAR)
    assert got[0] == "raised"
