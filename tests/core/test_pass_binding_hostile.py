"""Hostile input at every entry point of quillmere2.core.pass_binding: a
sentence for the user, a clear Python error or the specified fallback, never
a crash."""
import json
import os
import textwrap
import types
from collections.abc import Mapping

import pytest

import bpy
from quillmere2.core import pass_binding as pb
from hostile.harness import Boom, EqualsRaises, IndexRaises, RaisingAttributes, TruthRaises, in_child

UNSUPPORTED = "^Unsupported source binding$"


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
    ((RaisingAttributes(),), Boom),                                    # scene whose name fails
    ((None, None, "node"), AttributeError),                  # a node that is no host node
    ((None, None, RaisingAttributes()), Boom),
    ((None, RaisingAttributes(), None, RaisingAttributes()), Boom),              # an image whose name fails
    ((None, None, None, 5), AttributeError),
])
def test_make_binding_passes_host_errors_through(args, error):
    with pytest.raises(error):
        pb.make_binding({"kind": "SNAPSHOT"}, *args)


def test_make_binding_node_whose_links_fail(scene, tree):
    node = tree.nodes.new("CompositorNodeViewer")
    fake = types.SimpleNamespace(name="Fake", inputs=RaisingAttributes(), get=node.get)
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
    (RaisingAttributes(), "RESULT", Boom),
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
        pb.store_binding(RaisingAttributes(), {"kind": "RESULT"}, (scene, None, None, None))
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
    ((RaisingAttributes(), None, None, None), RuntimeError),           # the scene has no compositor tree: refused
    ((None, RaisingAttributes(), None, None), (RuntimeError, Boom)),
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
    monkeypatch.setattr(bpy.data, "images", [types.SimpleNamespace(type="IMAGE", name="x"), RaisingAttributes()])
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


CHILD_IMPORTS = """\
from quillmere2.core import pass_binding as pb
"""


def run_child(body):
    """Runs `body` in a fresh interpreter after the module's imports; what it printed."""
    return in_child(CHILD_IMPORTS + textwrap.dedent(body))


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


# == Pass files, the catalog, decoding and capture ================================================

import numpy as np  # noqa: E402

from quillmere2 import psd  # noqa: E402
from quillmere2.psd import worker  # noqa: E402

PASS_TOO_LARGE = "^Render pass exceeds the capture memory budget$"
DISPLAY_TOO_LARGE = "^Render display window exceeds capture budget$"
RGBA_CHANNELS = ["V.Combined.R", "V.Combined.G", "V.Combined.B", "V.Combined.A"]


class Reader:
    """A layered-file reader answering `text` for a catalog and `answer` (or
    `pixels`) for a pass."""

    def __init__(self):
        self.text = "[]"
        self.answer = None
        self.pixels = np.zeros((2, 3, 4), np.float32)

    def exr_catalog(self, path):
        return self.text

    def exr_pass(self, path, part, channels, part_index):
        if self.answer is not None:
            return self.answer
        h, w = self.pixels.shape[:2]
        return w, h, self.pixels.tobytes()


@pytest.fixture
def reader(monkeypatch):
    made = Reader()
    monkeypatch.setattr(psd, "native", lambda: made)
    return made


@pytest.fixture
def render_image():
    return bpy.testing.store_render(0, np.full((3, 4, 4), 0.5, np.float32))


# -- render_file -------------------------------------------------------------------------------


@pytest.mark.parametrize("slot, error", [
    ("0", TypeError), (b"0", TypeError), ("../../x", TypeError), (0.0, TypeError), (float("nan"), TypeError),
    (True, TypeError), (None, TypeError), (object(), TypeError), ([0], TypeError), (1j, TypeError),
    (IndexRaises(), Boom),
    pytest.param(10 ** 5000, ValueError, id="5000-digits"),    # too many digits to write
    (-(10 ** 30), RuntimeError), (10 ** 400, RuntimeError), (-1, RuntimeError), (8, RuntimeError),
])
def test_render_file_with_odd_slots(tmp_path, render_image, slot, error):
    with pytest.raises(error):
        pb.render_file(render_image, slot, str(tmp_path))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("directory, error", [
    (None, TypeError), (5, TypeError), (b"/tmp", TypeError), (["/tmp"], TypeError),
    ("/tmp/\ud800", TypeError),                                  # the host cannot encode the path
    ("/nonexistent/folder", RuntimeError),                       # the host's own error
])
def test_render_file_with_odd_directories(render_image, directory, error):
    with pytest.raises(error):
        pb.render_file(render_image, 0, directory)


@pytest.mark.parametrize("image, scene, error", [
    (None, None, RuntimeError), (RaisingAttributes(), None, Boom), (5, None, AttributeError),
    ("result", 5, AttributeError), ("result", "\ud800", RuntimeError), ("result", RaisingAttributes(), Boom),
])
def test_render_file_with_odd_images_and_scenes(tmp_path, render_image, image, scene, error):
    with pytest.raises(error):
        pb.render_file(render_image if image == "result" else image, 0, str(tmp_path), scene)
    assert os.listdir(tmp_path) == []


# -- catalog -----------------------------------------------------------------------------------------


def record(**changes):
    base = {"name": "", "width": 4, "height": 3, "channels": ["R", "G", "B", "A"]}
    base.update(changes)
    return base


@pytest.mark.parametrize("text, error", [
    ("not json", ValueError), (b"\xff\xfe\x00", ValueError), ("", ValueError), (5, TypeError),
    (None, TypeError), ("{}", ValueError), ('"parts"', ValueError), ("null", ValueError), ("[1]", ValueError),
    ("[null]", ValueError), ("[[]]", ValueError), ("[" * 100000 + "]" * 100000, RecursionError),
] + [(json.dumps([record(**{key: value})]), error) for key, value, error in [
    ("width", 0, ValueError), ("width", -1, ValueError), ("width", 1.5, ValueError), ("width", "4", ValueError),
    ("width", True, ValueError), ("width", None, ValueError), ("width", [4], ValueError),
    ("height", float("nan"), ValueError), ("height", float("inf"), ValueError), ("height", -(10 ** 30), ValueError),
    ("width", 10 ** 30, RuntimeError), ("height", 16385, RuntimeError),
    ("channels", "RGBA", ValueError), ("channels", [1], ValueError), ("channels", ["R", None], ValueError),
    ("channels", ["\ud800"], ValueError), ("channels", {"R": 1}, ValueError), ("channels", None, ValueError),
    ("name", 5, ValueError), ("name", None, ValueError), ("name", "\udfff", ValueError), ("name", ["x"], ValueError),
    ("origin", [1], ValueError), ("origin", [1, 2, 3], ValueError), ("origin", ["1", 2], TypeError),
    ("origin", [1.5, 2], TypeError), ("origin", [True, 0], TypeError), ("origin", [2 ** 40, 0], ValueError),
    ("origin", None, TypeError), ("display_origin", "ab", TypeError), ("display_origin", {"x": 1}, ValueError),
    ("display_size", [-(2 ** 31) - 1, 4], ValueError), ("display_size", [4], ValueError),
    ("display_size", 7, TypeError),
]])
def test_catalog_refuses_malformed_reader_answers(reader, text, error):
    reader.text = text
    with pytest.raises(error):
        pb.catalog("f.exr")


@pytest.mark.parametrize("budget, error", [
    (float("nan"), ValueError), ("lots", TypeError), (None, TypeError), (-1, RuntimeError),
    (float("-inf"), RuntimeError), pytest.param(RaisingAttributes, Boom, id="Raising-Boom"),
])
def test_catalog_with_an_odd_memory_budget(reader, monkeypatch, budget, error):
    def memory_budget():
        if budget is RaisingAttributes:
            raise Boom("budget")
        return budget

    monkeypatch.setattr(worker, "memory_budget", memory_budget)
    reader.text = json.dumps([record()])
    with pytest.raises(error):
        pb.catalog("f.exr")


def test_catalog_keeps_odd_but_well_formed_records(reader):
    reader.text = json.dumps([record(channels=["", ".", "..", "a..b", "\u00e9.\u00c5.R"], name="\u2603",
                                     origin=[-(2 ** 31), 2 ** 31 - 1], display_size=[0, -5], extra=[{"x": None}])])
    specs = pb.catalog("f.exr")
    assert [(s["view_layer"], s["pass"], s["channels"][0]) for s in specs] == [
        ("\u2603", "Combined", ""), ("\u2603", ".", ".."), ("\u2603", "a.", "a..b"),
        ("\u2603", "\u00e9.\u00c5", "\u00e9.\u00c5.R")]
    assert specs[0]["channels"] == ["", "", "", "__qm_missing_alpha"]     # "" and "." share the prefix ""
    assert specs[0]["origin"] == [-(2 ** 31), 2 ** 31 - 1] and specs[0]["display_size"] == [0, -5]


def test_catalog_of_a_huge_part(reader):
    channels = ["L.P%d.%s" % (i // 4, "RGBA"[i % 4]) for i in range(200000)]
    reader.text = json.dumps([record(channels=channels)])
    specs = pb.catalog("f.exr")
    assert len(specs) == 50000 and specs[-1]["channels"] == channels[-4:]


class OddViewLayer:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("scene, error", [
    (RaisingAttributes(), Boom),
    (types.SimpleNamespace(view_layers=[OddViewLayer(5), OddViewLayer("\ud800"), OddViewLayer("V")],
                           render=types.SimpleNamespace(views=[])), None),
    (types.SimpleNamespace(view_layers=5, render=types.SimpleNamespace(views=[])), TypeError),
    (types.SimpleNamespace(view_layers=[], render=types.SimpleNamespace(views=[RaisingAttributes()])), Boom),
    (types.SimpleNamespace(view_layers=[], render=types.SimpleNamespace(
        views=[types.SimpleNamespace(name=None, use=True), types.SimpleNamespace(name="x", use=FalsyRaises())])),
     Boom),
    ("Scene", AttributeError),
])
def test_catalog_with_odd_scenes(reader, scene, error):
    reader.text = json.dumps([record(channels=["V.Depth.Z"])])
    if error is None:
        assert pb.catalog("f.exr", scene)[0]["view_layer"] == "V"
    else:
        with pytest.raises(error):
            pb.catalog("f.exr", scene)


def test_catalog_without_a_reader(monkeypatch):
    monkeypatch.delattr(psd, "native")
    with pytest.raises(ImportError):
        pb.catalog("f.exr")


# -- decode_pass and decode_preview ---------------------------------------------------------------------


def pass_spec(**changes):
    spec = {"part": "", "channels": list(RGBA_CHANNELS), "pass": "Combined"}
    spec.update(changes)
    return spec


def without(key):
    spec = pass_spec()
    del spec[key]
    return spec


@pytest.mark.parametrize("spec, error", [
    (None, TypeError), (5, TypeError), ("part", TypeError), (["part"], TypeError), ({}, KeyError),
    (without("part"), KeyError), (without("channels"), KeyError), (without("pass"), KeyError),
    (RaisingMapping("getitem"), Boom),
    (pass_spec(part=5), TypeError), (pass_spec(part=None), TypeError), (pass_spec(part=b"x"), TypeError),
    (pass_spec(part="\ud800"), ValueError),
    (pass_spec(channels="RGBA"), TypeError), (pass_spec(channels=None), TypeError),
    (pass_spec(channels=iter(RGBA_CHANNELS)), TypeError), (pass_spec(channels=RGBA_CHANNELS[:3]), ValueError),
    (pass_spec(channels=RGBA_CHANNELS + ["x"]), ValueError), (pass_spec(channels=[]), ValueError),
    (pass_spec(channels=[1, 2, 3, 4]), TypeError), (pass_spec(channels=RGBA_CHANNELS[:3] + ["\udc80"]), ValueError),
    (pass_spec(part_index=True), TypeError), (pass_spec(part_index="0"), TypeError),
    (pass_spec(part_index=1.0), TypeError), (pass_spec(part_index=None), TypeError),
    (pass_spec(part_index=-2), ValueError), (pass_spec(part_index=2 ** 31), ValueError),
    (pass_spec(display_size=[4]), ValueError), (pass_spec(display_size=["a", "b"]), TypeError),
    (pass_spec(display_size=[2 ** 31, 1]), ValueError), (pass_spec(display_size=None), TypeError),
    (pass_spec(origin=[float("nan"), 0]), TypeError), (pass_spec(origin=5), TypeError),
    (pass_spec(display_origin=[0, -(2 ** 31) - 1]), ValueError),
    (pass_spec(**{"pass": 5}), TypeError), (pass_spec(**{"pass": None}), TypeError),
])
def test_decode_pass_refuses_malformed_specs_before_reading(reader, monkeypatch, spec, error):
    monkeypatch.setattr(reader, "exr_pass", lambda *args: pytest.fail("nothing may be read"))
    with pytest.raises(error):
        pb.decode_pass("f.exr", spec)


@pytest.mark.parametrize("spec", [
    pass_spec(**{"pass": "\ud800"}), pass_spec(part="\u00e9"), pass_spec(part_index=2 ** 31 - 1),
    pass_spec(channels=tuple(RGBA_CHANNELS)), pass_spec(display_size=(3, 2), origin=(0, 0)),
    pass_spec(display_size=[3, 2], origin=[-(2 ** 31), 2 ** 31 - 1], display_origin=[2 ** 31 - 1, -(2 ** 31)]),
])
def test_decode_pass_takes_odd_but_well_formed_specs(reader, spec):
    reader.pixels = np.ones((2, 3, 4), np.float32)
    out = pb.decode_pass("f.exr", spec)
    assert out.shape == (2, 3, 4)


def test_decode_pass_passes_reader_errors_through(reader, monkeypatch):
    monkeypatch.setattr(reader, "exr_pass", lambda *args: (_ for _ in ()).throw(Boom("read")))
    with pytest.raises(Boom):
        pb.decode_pass("f.exr", pass_spec())
    monkeypatch.delattr(psd, "native")
    with pytest.raises(ImportError):
        pb.decode_pass("f.exr", pass_spec())


@pytest.mark.parametrize("limit, error", [
    (0, ValueError), (-1, ValueError), (0.999, ValueError), (float("nan"), ValueError), (float("-inf"), ValueError),
    (True, TypeError), (False, TypeError), ("5", TypeError), (None, TypeError), ([5], TypeError), (b"5", TypeError),
    (10 ** 400, OverflowError),
])
def test_decode_preview_refuses_a_limit_below_one_pixel(reader, monkeypatch, limit, error):
    monkeypatch.setattr(reader, "exr_pass", lambda *args: pytest.fail("nothing may be read"))
    with pytest.raises(error):
        pb.decode_preview("f.exr", pass_spec(), limit)


@pytest.mark.parametrize("limit, shape", [
    (float("inf"), (2, 3)), (1e300, (2, 3)), (np.float32(2.0), (1, 2)), (np.int64(1), (1, 1)), (1.5, (1, 2)),
])
def test_decode_preview_takes_any_real_limit_from_one(reader, limit, shape):
    out = pb.decode_preview("f.exr", pass_spec(), limit)
    assert out.shape == shape + (4,)


def test_decode_preview_data_flag_that_raises(reader):
    with pytest.raises(Boom):
        pb.decode_preview("f.exr", pass_spec(data=FalsyRaises()))


# -- capture -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("binding", [None, 5, {"kind": "RENDER", "slot": "1"}, {"kind": "RESULT", "slot": 1.0},
                                     {"kind": "RENDER", "slot": 0, "view_layer": 5, "pass": "P"}], ids=repr)
def test_capture_refuses_malformed_records(scene, binding):
    with pytest.raises(RuntimeError, match=UNSUPPORTED):
        pb.capture(binding)


@pytest.mark.parametrize("layer, error", [(RaisingAttributes(), Boom), (5, AttributeError)])
def test_capture_with_odd_layers(layer, error):
    with pytest.raises(error):
        pb.capture({"kind": "RESULT", "version": 2, "slot": 0}, None, layer)


def test_capture_passes_result_capture_errors_through(scene, render_image, monkeypatch):
    from quillmere2.core import output_grab
    monkeypatch.setattr(output_grab, "capture_pixels", lambda *args: (_ for _ in ()).throw(Boom("capture")))
    with pytest.raises(Boom):
        pb.capture({"kind": "RESULT", "scene": "Scene", "slot": 0})


def test_capture_with_a_render_result_whose_type_fails(scene, monkeypatch):
    monkeypatch.setattr(bpy.data.images, "get", lambda name: RaisingAttributes())
    with pytest.raises(Boom):
        pb.capture({"kind": "RESULT", "scene": "Scene", "slot": 0})


@pytest.mark.parametrize("pixels, error", [
    (np.zeros((2, 2, 4), np.float64), ValueError), (np.zeros((2, 2, 3), np.float32), ValueError),
    (np.zeros((2, 8), np.float32), ValueError), ([[[0.0] * 4]], TypeError), ("pixels", TypeError),
])
def test_capture_of_a_snapshot_whose_pixels_are_odd(scene, layer, monkeypatch, pixels, error):
    from quillmere2.core import utils
    image = bpy.testing.add_image("Shot", 2, 2)
    record = pb.make_binding({"kind": "SNAPSHOT"}, None, None, None, image)
    pb.store_binding(layer, record, (None, None, None, image))
    monkeypatch.setattr(utils, "image_to_np", lambda image: pixels)
    with pytest.raises(error):
        pb.capture(record, None, layer)


def test_reader_answers_and_odd_buffers_in_a_child():
    out = run_child("""
        import json
        import numpy as np
        from quillmere2 import psd
        from quillmere2.core import utils

        class Reader:
            answer = None
            def exr_pass(self, path, part, channels, part_index):
                return self.answer
        reader = Reader()
        psd.native = lambda: reader
        spec = {"part": "", "channels": ["V.Combined.R", "V.Combined.G", "V.Combined.B", "V.Combined.A"],
                "pass": "Combined"}
        good = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
        raw = bytearray(good.nbytes + 1)
        raw[1:] = good.tobytes()
        answers = {
            "none": None, "int": 5, "two": (3, 2), "four": (3, 2, b"", 1), "generator": (x for x in (3, 2, good.tobytes())),
            "zero width": (0, 2, b""), "negative": (-3, 2, good.tobytes()), "float": (3.0, 2, good.tobytes()),
            "bool": (True, 2, good.tobytes()), "text": ("3", 2, good.tobytes()), "huge": (10 ** 30, 1, b""),
            "too long": (16385, 1, b""), "over budget": (16384, 16384, b""),
            "short": (3, 2, good.tobytes()[:-1]), "long": (3, 2, good.tobytes() + b"x"), "empty": (3, 2, b""),
            "list": (3, 2, list(good.ravel())), "text buffer": (3, 2, "x" * 96),
            "strided": (3, 2, np.zeros((2, 3, 8), np.float32)[..., ::2]),
            "misaligned": (3, 2, memoryview(raw)[1:]),
            "float64": (3, 2, np.zeros(12, np.float64)),     # its bytes, read as float32
            "bytearray": (3, 2, bytearray(good.tobytes())), "read-only array": (3, 2, good),
        }
        for name, answer in answers.items():
            reader.answer = answer
            try:
                got = pb.decode_pass("f.exr", spec)
                print(name, "ok", float(got[0, 0, 3]), got.shape)
            except Exception as error:
                print(name, type(error).__name__)
        reader.answer = (3, 2, good.tobytes())
        for size in ([16384, 16384], [2 ** 31 - 1, 1], [1, 0]):
            try:
                pb.decode_pass("f.exr", dict(spec, display_size=size))
            except Exception as error:
                print(size, type(error).__name__)

        # Snapshot pixels of every layout are copied as they are.
        base = np.arange(3 * 2 * 4, dtype=np.float32).reshape(3, 2, 4)
        raw = bytearray(base.nbytes + 1)
        misaligned = np.frombuffer(raw, np.float32, count=base.size, offset=1).reshape(3, 2, 4)
        misaligned[...] = base
        wide = np.zeros((3, 2, 8), np.float32)
        wide[..., ::2] = base
        image = bpy.testing.add_image("Shot", 2, 3)
        layer = bpy.context.scene.quillmere.documents.add().layers.add()
        record = pb.make_binding({"kind": "SNAPSHOT"}, None, None, None, image)
        pb.store_binding(layer, record, (None, None, None, image))
        for name, value in {"flipped": base[::-1].copy()[::-1], "every-other": wide[..., ::2],
                            "broadcast": np.broadcast_to(base[:1], (3, 2, 4)), "misaligned": misaligned,
                            "fortran": np.asfortranarray(base), "empty": np.zeros((0, 2, 4), np.float32)}.items():
            utils.image_to_np = lambda image, value=value: value
            got = pb.capture(record, None, layer)
            print(name, np.array_equal(got, value), got.flags.c_contiguous)
    """)
    assert out.split("\n")[:-1] == [
        "none TypeError", "int TypeError", "two ValueError", "four ValueError", "generator ok 15.0 (2, 3, 4)",
        "zero width ValueError", "negative ValueError", "float ValueError", "bool ValueError", "text ValueError",
        "huge RuntimeError", "too long RuntimeError", "over budget RuntimeError",
        "short ValueError", "long ValueError", "empty ValueError", "list TypeError", "text buffer TypeError",
        "strided ValueError", "misaligned ok 15.0 (2, 3, 4)", "float64 ok 0.0 (2, 3, 4)", "bytearray ok 15.0 (2, 3, 4)",
        "read-only array ok 15.0 (2, 3, 4)",
        "[16384, 16384] RuntimeError", "[2147483647, 1] RuntimeError", "[1, 0] RuntimeError",
        "flipped True True", "every-other True True", "broadcast True True", "misaligned True True",
        "fortran True True", "empty True True"]


# -- activate_viewer, restore_editor, snapshot_viewer -----------------------------------------------


@pytest.fixture
def borrowable(tree):
    """A Viewer and a screen with an Outliner to borrow."""
    viewer = tree.nodes.new("CompositorNodeViewer")
    window = bpy.testing.open_window(("IMAGE_EDITOR", "OUTLINER"), make_current=True)
    return viewer, window


@pytest.mark.parametrize("name, error", [
    (None, TypeError), (5, TypeError), (b"Viewer", TypeError), (["Viewer"], TypeError),
    ("\udcff", RuntimeError), ("Viewer\0", RuntimeError), ("V" * 5000, RuntimeError),
])
def test_activate_viewer_with_odd_names(borrowable, name, error):
    with pytest.raises(error):
        pb.activate_viewer(bpy.context, name)
    assert borrowable[1].screen.areas[1].type == "OUTLINER"


@pytest.mark.parametrize("context, error", [
    (RaisingAttributes(), Boom),
    (types.SimpleNamespace(scene=None), RuntimeError),                       # no tree: the tree's sentence
    (types.SimpleNamespace(scene=RaisingAttributes()), Boom),
    (5, AttributeError),
])
def test_activate_viewer_with_odd_contexts(borrowable, context, error):
    with pytest.raises(error):
        pb.activate_viewer(context, "Viewer")
    assert bpy.testing.operator_calls() == []


@pytest.mark.parametrize("members, error", [
    ({"screen": None}, AttributeError),
    ({"screen": RaisingAttributes()}, Boom),
    ({"window": None}, AttributeError),
    ({"window": RaisingAttributes()}, Boom),
])
def test_activate_viewer_with_odd_context_members(scene, borrowable, members, error):
    real = bpy.context
    fields = {"scene": scene, "screen": real.screen, "window": real.window, "area": real.area,
              "temp_override": real.temp_override}
    fields.update(members)
    with pytest.raises(error):
        pb.activate_viewer(types.SimpleNamespace(**fields), "Viewer")
    assert borrowable[1].screen.areas[1].type == "OUTLINER"
    assert [n.select for n in pb.viewer_tree(scene).nodes] == [True]


@pytest.mark.parametrize("tree_value", [5, "Compositing Node Tree", Opaque()])
def test_activate_viewer_with_odd_trees(borrowable, tree_value):
    with pytest.raises(RuntimeError, match="^The bound compositor tree is unavailable$"):
        pb.activate_viewer(bpy.context, "Viewer", tree=tree_value)


def test_activate_viewer_with_a_tree_whose_comparison_raises(borrowable):
    with pytest.raises(Boom):
        pb.activate_viewer(bpy.context, "Viewer", tree=EqualsRaises())


@pytest.mark.parametrize("borrowed, error", [
    (5, TypeError), (TruthRaises(), Boom), ((1, 2, 3), ValueError), (iter(range(9)), ValueError),
    ("abcdefg", None),                               # seven members the host refuses: quietly ends
    ((None,) * 7, None),
])
def test_restore_editor_with_odd_records(borrowed, error):
    if error is None:
        assert pb.restore_editor(borrowed) is None
    else:
        with pytest.raises(error):
            pb.restore_editor(borrowed)


def test_restore_editor_passes_errors_it_does_not_expect(scene):
    with pytest.raises(Boom):
        pb.restore_editor((None,) * 4 + (RaisingAttributes(), scene, None))


@pytest.mark.parametrize("state, error", [((True,), ValueError), (5, TypeError), ((True, 5, False), None),
                                          ((True, ("tree",), False), None)])
def test_restore_editor_with_odd_editor_states(borrowable, state, error):
    _, window = borrowable
    area = window.screen.areas[1]
    record = (area, "NODE_EDITOR", "ShaderNodeTree", state, window, bpy.context.scene, window.view_layer)
    if error is None:
        assert pb.restore_editor(record) is None         # the host refuses the trees: the restoration ends
    else:
        with pytest.raises(error):
            pb.restore_editor(record)


@pytest.mark.parametrize("node_name, error", [(None, TypeError), (5, TypeError), (b"Viewer", TypeError),
                                              ("\udcff", ValueError)])
def test_snapshot_viewer_with_odd_node_names_makes_nothing(node_name, error):
    import numpy as np
    images = len(bpy.data.images)
    with pytest.raises(error):
        pb.snapshot_viewer("Shot", np.zeros((2, 2, 4), np.float32), node_name)
    assert len(bpy.data.images) == images


@pytest.mark.parametrize("binding, error", [
    (TruthRaises(), Boom),
    (RaisingMapping("getitem"), Boom),
])
def test_snapshot_viewer_with_odd_bindings_leaves_no_image(binding, error):
    import numpy as np
    from quillmere2.core import history
    images, records = len(bpy.data.images), len(history.records)
    with pytest.raises(error):
        pb.snapshot_viewer("Shot", np.zeros((2, 2, 4), np.float32), "Viewer", binding)
    assert len(bpy.data.images) == images and len(history.records) == records


@pytest.mark.parametrize("pixels", [None, 5, [[[0.0] * 4]], "pixels"])
def test_snapshot_viewer_with_odd_pixels_makes_nothing(pixels):
    images = len(bpy.data.images)
    with pytest.raises((TypeError, ValueError)):
        pb.snapshot_viewer("Shot", pixels)
    assert len(bpy.data.images) == images
