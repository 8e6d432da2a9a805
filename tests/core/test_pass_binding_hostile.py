"""Hostile input at every entry point of quillmere2.core.pass_binding: a
sentence for the user, a clear Python error or the specified fallback, never
a crash."""
import json
import os
import subprocess
import sys
import textwrap
import types
from collections.abc import Mapping

import pytest

import bpy
from quillmere2.core import pass_binding as pb

UNSUPPORTED = "^Unsupported source binding$"


class Boom(Exception):
    pass


class RaisingMapping(Mapping):
    """A mapping whose reads fail."""

    def __init__(self, where):
        self.where = where

    def __getitem__(self, key):
        if self.where == "getitem":
            raise Boom("getitem")
        return "RESULT"

    def __iter__(self):
        if self.where == "iter":
            raise Boom("iter")
        return iter(["kind"])

    def __len__(self):
        return 1


class Raising:
    """Any attribute read fails."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise Boom(name)


class EqualsRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class Opaque:
    def __repr__(self):
        return "Opaque()"


# Records whose fields do not have the record's types.
MALFORMED = [
    None, 5, 2.5, "RESULT", b"kind", ["kind", "RESULT"], ("kind",), Opaque(),
    {1: "RESULT"}, {("kind",): "x"},
    {"kind": 5}, {"kind": None}, {"kind": b"RESULT"}, {"kind": ["RESULT"]},
    {"version": "2"}, {"version": True}, {"version": False}, {"version": 2.0}, {"version": None},
    {"version": float("nan")}, {"version": [2]},
    {"slot": True}, {"slot": 1.5}, {"slot": "0"}, {"slot": None}, {"slot": float("inf")},
    {"scene": 5}, {"scene": None}, {"view_layer": 1}, {"pass": None}, {"pass": ["Combined"]},
    {"view": b"Main"}, {"tree": 0}, {"viewer": False}, {"node_uid": 7}, {"image": ["Shot"]},
    {"channels": "RGBA"}, {"channels": [1, 2]}, {"channels": ["R", None]}, {"channels": {"R"}},
    {"channels": {"R": "G"}}, {"channels": [["R"]]}, {"channels": None},
]


def with_kind(binding):
    if isinstance(binding, dict) and "kind" not in binding and not any(not isinstance(k, str) for k in binding):
        merged = {"kind": "RESULT", "scene": "Scene"}
        merged.update(binding)
        return merged
    return binding


@pytest.fixture
def scene():
    return bpy.context.scene


@pytest.fixture
def tree(scene):
    scene.use_nodes = True
    return scene.node_tree


@pytest.fixture
def layer(scene):
    return scene.quillmere.documents.add().layers.add()


# -- make_binding ---------------------------------------------------------------------


@pytest.mark.parametrize("binding", MALFORMED, ids=repr)
def test_make_binding_refuses_malformed_records(scene, binding):
    with pytest.raises(RuntimeError, match=UNSUPPORTED):
        pb.make_binding(binding, scene)


@pytest.mark.parametrize("binding, expected", [
    ({"channels": ("R", "G", "B")}, {"channels": ("R", "G", "B")}),     # read as role() reads them
    ({"channels": []}, {"channels": []}),
    ({"version": 10 ** 30}, {"version": 2}),
    ({"version": -(10 ** 30)}, {"version": 2}),
    ({"slot": -1}, {"slot": -1}),
    ({"pass": "\udfff", "\ud800": "x"}, {"pass": "\udfff", "\ud800": "x"}),
    ({"data": "yes", "alpha_is_data": 0}, {"data": "yes", "alpha_is_data": 0}),
    ({"extra": {"deep": [1, {"x": None}]}}, {"extra": {"deep": [1, {"x": None}]}}),
])
def test_make_binding_keeps_well_typed_odd_values(scene, binding, expected):
    record = pb.make_binding(binding, scene)
    assert {k: v for k, v in record.items() if k in expected} == expected


@pytest.mark.parametrize("where", ["getitem", "iter"])
def test_make_binding_passes_mapping_errors_through(scene, where):
    with pytest.raises(Boom):
        pb.make_binding(RaisingMapping(where), scene)


@pytest.mark.parametrize("args, error", [
    ((Raising(),), Boom),                                    # scene whose name fails
    ((None, None, "node"), AttributeError),                  # a node that is no host node
    ((None, None, Raising()), Boom),
    ((None, Raising(), None, Raising()), Boom),              # an image whose name fails
    ((None, None, None, 5), AttributeError),
])
def test_make_binding_passes_host_errors_through(args, error):
    with pytest.raises(error):
        pb.make_binding({"kind": "SNAPSHOT"}, *args)


def test_make_binding_node_whose_links_fail(scene, tree):
    node = tree.nodes.new("CompositorNodeViewer")
    fake = types.SimpleNamespace(name="Fake", inputs=Raising(), get=node.get)
    node["_qm_source_uid"] = "a" * 32
    fake_tree = types.SimpleNamespace(name="T", nodes=[fake])
    with pytest.raises(TypeError):                           # len() of an object without one
        pb.make_binding({"kind": "VIEWER"}, scene, fake_tree, fake)


# -- binding_refs ---------------------------------------------------------------------


@pytest.mark.parametrize("binding", [with_kind(b) for b in MALFORMED], ids=repr)
def test_binding_refs_refuses_malformed_records(scene, layer, binding):
    layer.source_scene = scene
    with pytest.raises(RuntimeError, match=UNSUPPORTED):
        pb.binding_refs(binding, layer)


@pytest.mark.parametrize("binding, message", [
    ({"kind": "RESULT", "scene": "\ud800"}, "source scene was removed"),
    ({"kind": "RENDER", "scene": "Scene\udfff"}, "source scene was removed"),
    ({"kind": "SNAPSHOT", "image": "\udc00"}, "Viewer snapshot was removed"),
    ({"kind": "VIEWER", "scene": "Scene", "viewer": "\ud800"}, "Select an available named Viewer"),
    ({"kind": "\ud800", "scene": "Scene"}, "Unsupported source binding"),
    ({"kind": "RESULT", "version": 10 ** 30}, "persistent source references are unavailable"),
    ({"kind": "RESULT", "version": -(10 ** 30), "scene": ""}, "source scene was removed"),
])
def test_binding_refs_odd_text_and_numbers_get_their_sentence(tree, binding, message):
    with pytest.raises(RuntimeError, match=message):
        pb.binding_refs(binding)


@pytest.mark.parametrize("layer, kind, error", [
    (Raising(), "RESULT", Boom),
    (types.SimpleNamespace(source_scene="Scene", source_tree=None, source_snapshot=None), "RESULT",
     RuntimeError),
    (types.SimpleNamespace(source_scene=None, source_tree=None, source_snapshot=None), "RENDER",
     RuntimeError),
    (types.SimpleNamespace(source_scene=None, source_tree=None, source_snapshot=7), "SNAPSHOT",
     AttributeError),
    (7, "RESULT", AttributeError),
])
def test_binding_refs_with_odd_layers(layer, kind, error):
    with pytest.raises(error):
        pb.binding_refs({"kind": kind, "version": 2}, layer)


def test_binding_refs_odd_viewer_pointers(scene, tree):
    for source_tree in (5, "Compositing Node Tree", EqualsRaises()):
        fake = types.SimpleNamespace(source_scene=scene, source_tree=source_tree, source_snapshot=None)
        with pytest.raises((RuntimeError, Boom)):
            pb.binding_refs({"kind": "VIEWER", "version": 2, "node_uid": "a" * 32}, fake)


@pytest.mark.parametrize("where", ["getitem", "iter"])
def test_binding_refs_passes_mapping_errors_through(where):
    with pytest.raises(Boom):
        pb.binding_refs(RaisingMapping(where))


# -- store_binding --------------------------------------------------------------------


@pytest.mark.parametrize("refs, error", [
    (None, TypeError), (5, TypeError), ((1, 2, 3), ValueError),
    ((None,) * 5, ValueError), (iter(range(10)), ValueError), ([], ValueError),
])
def test_store_binding_refuses_odd_refs_before_changing_the_layer(layer, refs, error):
    with pytest.raises(error):
        pb.store_binding(layer, {"kind": "RESULT", "slot": 0, "data": True}, refs)
    assert (layer.source_binding, layer.opaque_feed) == ("", False)


def cyclic():
    record = {"kind": "RESULT"}
    record["self"] = record
    return record


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return {"kind": "RESULT", "deep": value}


@pytest.mark.parametrize("binding, error", [
    (cyclic(), ValueError),
    (nested(100000), RecursionError),
    ({"kind": "RESULT", "extra": object()}, TypeError),
    ({"kind": "RESULT", 1j: 1}, TypeError),
])
def test_store_binding_refuses_records_that_are_not_json(scene, layer, binding, error):
    with pytest.raises(error):
        pb.store_binding(layer, binding, (scene, None, None, None))
    assert (layer.source_scene, layer.source_binding) == (None, "")


def test_store_binding_escapes_odd_text(scene, layer):
    record = {"kind": "RESULT", "view_layer": "\ud800\u00e9", "\udfff": "x"}
    pb.store_binding(layer, record, (scene, None, None, None))
    assert layer.source_binding == '{"kind":"RESULT","view_layer":"\\ud800\\u00e9","\\udfff":"x"}'
    assert json.loads(layer.source_binding) == record


def test_store_binding_with_a_layer_that_refuses(scene):
    with pytest.raises(Boom):
        pb.store_binding(Raising(), {"kind": "RESULT"}, (scene, None, None, None))
    with pytest.raises(TypeError):                           # the host refuses a non-scene pointer
        pb.store_binding(bpy.context.scene.quillmere.documents.add().layers.add(), {"kind": "RESULT"},
                         ("Scene", None, None, None))


# -- viewer_ready -----------------------------------------------------------------------


@pytest.mark.parametrize("binding", MALFORMED, ids=repr)
def test_viewer_ready_refuses_malformed_records(scene, tree, binding):
    with pytest.raises(RuntimeError, match=UNSUPPORTED):
        pb.viewer_ready(binding, (scene, tree, None, None))


@pytest.mark.parametrize("refs, error", [
    (None, TypeError), (7, TypeError), ((1, 2), ValueError), ((1,) * 6, ValueError),
    ((Raising(), None, None, None), RuntimeError),           # the scene has no compositor tree: refused
    ((None, Raising(), None, None), (RuntimeError, Boom)),
])
def test_viewer_ready_with_odd_refs(refs, error):
    with pytest.raises(error):
        pb.viewer_ready({"kind": "VIEWER", "node_uid": "a" * 32}, refs)


# -- viewer_tree, viewer_image, viewer_target ----------------------------------------------------


class RaisingScene:
    @property
    def compositing_node_group(self):
        raise Boom("group")


class FalsyRaises:
    def __bool__(self):
        raise Boom("bool")


@pytest.mark.parametrize("scene, expected", [
    (5, None), ("Scene", None), (types.SimpleNamespace(node_tree=None), None),
    (types.SimpleNamespace(compositing_node_group="", node_tree=3), 3),
])
def test_viewer_tree_of_odd_scenes(scene, expected):
    assert pb.viewer_tree(scene) == expected


@pytest.mark.parametrize("scene", [RaisingScene(), types.SimpleNamespace(compositing_node_group=FalsyRaises())])
def test_viewer_tree_passes_scene_errors_through(scene):
    with pytest.raises(Boom):
        pb.viewer_tree(scene)


def test_viewer_image_with_an_odd_image_list(monkeypatch):
    monkeypatch.setattr(bpy.data, "images", [types.SimpleNamespace(type="IMAGE", name="x"), Raising()])
    with pytest.raises(Boom):
        pb.viewer_image()


@pytest.mark.parametrize("choice", [None, 5, b"Viewer", "\ud800", ["Viewer"], "viewer", "current"])
def test_viewer_target_odd_choices_select_nothing(scene, tree, choice):
    tree.nodes.new("CompositorNodeViewer")
    tree.nodes.new("CompositorNodeViewer")
    with pytest.raises(RuntimeError, match="^Select an available named Viewer in the source scene$"):
        pb.viewer_target(scene, choice)


def test_viewer_target_choice_whose_comparison_raises(scene, tree):
    tree.nodes.new("CompositorNodeViewer")
    with pytest.raises(Boom):
        pb.viewer_target(scene, EqualsRaises())


# -- in a child interpreter: cases that must not take the process down ----------------------------


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_child(body):
    build = os.environ.get("QM_BUILD_DIR") or os.path.join(ROOT, "build", "cp311")
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = [%r, %r]
        import bpy
        bpy.testing.reset()
        from quillmere2.core import pass_binding as pb
    """ % (os.path.join(ROOT, "host"), build)) + textwrap.dedent(body)
    child = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return child.stdout


def test_records_that_change_while_read_in_a_child():
    out = run_child("""
        from collections.abc import Mapping

        class Shifting(Mapping):
            # Gives another value at every read and grows while iterated.
            def __init__(self):
                self.reads = 0
                self.data = {"kind": "RESULT", "slot": 0, "scene": "Scene"}
            def __getitem__(self, key):
                self.reads += 1
                return self.data[key] if self.reads <= 3 else "changed"
            def __iter__(self):
                for key in list(self.data):
                    self.data["k%d" % len(self.data)] = 1
                    yield key
            def __len__(self):
                return len(self.data)

        # The copy is what gets checked and used: values read later never enter.
        print(pb.make_binding(Shifting(), None))
        record, refs = pb.binding_refs(Shifting())
        print(record, refs[1:])
    """)
    assert out.split("\n")[:2] == [
        "{'kind': 'RESULT', 'slot': 0, 'scene': '', 'version': 2}",
        "{'kind': 'RESULT', 'slot': 0, 'scene': 'Scene', 'version': 2} (None, None, None)"]


def test_deep_and_huge_records_in_a_child():
    out = run_child("""
        import json
        scene = bpy.context.scene
        layer = scene.quillmere.documents.add().layers.add()
        deep = []
        for _ in range(200000):
            deep = [deep]
        try:
            pb.store_binding(layer, {"kind": "RESULT", "deep": deep}, (scene, None, None, None))
        except RecursionError:
            print("recursion refused")
        channels = ["L.P.%d" % i for i in range(200000)]
        record = pb.make_binding({"kind": "RENDER", "channels": channels}, scene)
        print(len(record["channels"]))
        try:
            pb.binding_refs({"kind": "RENDER", "channels": channels + [None]})
        except RuntimeError as error:
            print(error)
    """)
    assert out.split("\n")[:3] == ["recursion refused", "200000", "Unsupported source binding"]
