"""Which document an Image Editor shows, document creation and display, and
the migration of documents stored by older versions."""
import json
import re
import sys
import types

import bpy
import numpy as np
import pytest

from quillmere2.core import document as qd
from quillmere2.core import utils
from quillmere2.props.model import QuillmereDocument

DOT = "\u00b7"
HEX32 = re.compile(r"[0-9a-f]{32}\Z")


@pytest.fixture
def group(scene):
    return scene.quillmere


def add_doc(group, label, composite=True, uid=""):
    """A stored document, set up as older files hold it (the label is written
    before the uid, so the label handler leaves it alone)."""
    dc = group.documents.add()
    dc.name = label
    if composite:
        dc.composite = utils.new_image("%s · QM Composite" % label, 4, 4)
    dc.uid = uid
    return dc


def editor():
    """The Image Editor area of the current window and its space."""
    area = bpy.testing.image_editor()
    return area, area.spaces.active


@pytest.fixture
def two_docs(group):
    a = add_doc(group, "A", uid="a" * 32)
    b = add_doc(group, "B", uid="b" * 32)
    group.active_doc = 1
    return a, b


def shown(image, **lookup):
    """qm_doc from the current Image Editor showing `image`."""
    area, space = editor()
    space.image = image
    with bpy.context.temp_override(area=area):
        return qd.qm_doc(bpy.context, **lookup)


# -- lookup ------------------------------------------------------------------------


def test_editor_image_selects_its_document(two_docs):
    a, b = two_docs
    assert shown(a.composite) == a
    assert shown(b.composite) == b


@pytest.mark.parametrize("strict, expected", [(True, None), (False, "B")])
def test_image_of_no_document(two_docs, strict, expected):
    foreign = utils.new_image("Elsewhere", 2, 2)
    found = shown(foreign, strict=strict)
    assert (found.name if found is not None else None) == expected


def test_editor_without_image_or_other_editor_uses_active_document(two_docs):
    a, b = two_docs
    assert shown(None, strict=True) == b
    area, space = editor()
    space.image = a.composite
    area.type = "VIEW_3D"
    with bpy.context.temp_override(area=area):
        assert qd.qm_doc(bpy.context, strict=True) == b


@pytest.mark.parametrize("active, expected", [(0, "A"), (1, "B"), (-1, "A"), (2, "A"), (99, "A")])
def test_active_index_out_of_range_gives_first(group, two_docs, active, expected):
    group.active_doc = active
    assert qd.qm_doc().name == expected


def test_render_original_selects_only_in_compare_mode(two_docs):
    a, b = two_docs
    b.render_original = utils.new_image("Original", 2, 2)
    assert shown(b.render_original) is None
    b.render_compare = True
    assert shown(b.render_original) == b
    assert shown(b.composite) == b          # still selected by its composite


def test_shared_composite_gives_the_earlier_document(two_docs):
    a, b = two_docs
    b.composite = a.composite
    assert shown(a.composite) == a


def test_empty_documents_and_missing_group(group):
    foreign = utils.new_image("Elsewhere", 2, 2)
    assert shown(foreign, strict=False) is None     # no documents at all
    assert qd.qm_doc(types.SimpleNamespace(scene=types.SimpleNamespace())) is None
    assert qd.qm_doc(types.SimpleNamespace()) is None
    assert qd.qm_layer(types.SimpleNamespace()) is None
    assert qd.qm_layers(types.SimpleNamespace()) == ()


def test_scene_without_context_never_asks_an_editor(scene, two_docs):
    a, b = two_docs
    area, space = editor()
    space.image = a.composite
    with bpy.context.temp_override(area=area):
        assert qd.qm_doc(bpy.context) == a
        assert qd.qm_doc(scene=scene) == b
        assert qd.qm_doc(None) == a            # no context: the current one


def test_active_layer_and_layers(group, two_docs):
    a, b = two_docs
    for name in ("bottom", "top"):
        b.layers.add().name = name
    b.active_index = 1
    assert qd.qm_layer().name == "top"
    assert [layer.name for layer in qd.qm_layers()] == ["bottom", "top"]
    b.render_compare = True
    assert qd.qm_layer() is None
    assert len(qd.qm_layers()) == 2


def test_document_id_is_made_once(group):
    dc = add_doc(group, "A")
    first = qd.document_id(dc)
    assert HEX32.match(first)
    assert qd.document_id(dc) == first == dc.uid
    assert qd.document_label(dc) == "A"


def test_owner_document(scene, two_docs):
    a, b = two_docs
    layer = b.layers.add()
    assert qd.owner_document(layer) == (scene, b)
    assert qd.owner_document(b) == (scene, b)
    # A value owned by no document: a node's id_data is its tree, not a scene.
    tree = bpy.data.node_groups.new("Tree", "CompositorNodeTree")
    node = tree.nodes.new("CompositorNodeImage")
    assert qd.owner_document(node, bpy.context) == (scene, None)
    assert qd.owner_document(node) == (None, None)
    with pytest.raises(AttributeError):
        qd.owner_document(object(), bpy.context)


def test_new_image_forwards_every_argument(monkeypatch):
    calls = []
    monkeypatch.setattr(utils, "new_image", lambda *a, **k: calls.append((a, k)) or "made")
    assert qd.new_image("x", 2, height=3) == "made"
    assert calls == [(("x", 2), {"height": 3})]
    # The interpreter's own refusal (3.14 no longer names the function).
    with pytest.raises(TypeError, match=r"^(new_image\(\) )?keywords must be strings$"):
        qd.new_image(**{1: 2})
    assert len(calls) == 1


# -- creation and display -----------------------------------------------------------


def test_new_document_defaults(group):
    before = add_doc(group, "Document")
    dc = qd.new_document(bpy.context)
    assert dc == group.documents[1] and group.active_doc == 1
    assert dc.name == "Document 2" and dc.uid != "" and HEX32.match(dc.uid)
    assert (dc.width, dc.height, dc.data_schema) == (1024, 1024, 15)
    assert dc.composite.name == "Document 2 %s QM Composite" % DOT
    assert dc.composite.size[:] == (1024, 1024)
    assert not utils.image_to_np(dc.composite).any()                 # fully transparent
    assert dc.get("_qm_names_version") == 3 and dc.get("_qm_transparent_canvas") is True
    assert not dc.composite.use_fake_user
    assert before.name == "Document"


def test_new_document_takes_label_and_size(group):
    dc = qd.new_document(bpy.context, "  QuillMere · Poster ", 16384, np.int64(2))
    assert dc.name == "Poster" and (dc.width, dc.height) == (16384, 2)
    assert dc.composite.size[:] == (16384, 2)


@pytest.mark.parametrize("width, height", [
    (0, 8), (8, -1), (16385, 8), (8, 2 ** 40), (1.5, 8), (512.0, 8), (True, 8), ("512", 8), (8, None),
    (np.bool_(True), 8), (8, np.array([8])),
])
def test_new_document_refuses_bad_sizes_before_adding(group, width, height):
    add_doc(group, "Kept")
    images = len(bpy.data.images)
    with pytest.raises(ValueError, match=r"whole number of pixels from 1 to 16384"):
        qd.new_document(bpy.context, "Bad", width, height)
    assert [d.name for d in group.documents] == ["Kept"]
    assert len(bpy.data.images) == images and group.active_doc == 0


def test_failed_creation_is_taken_back(group, monkeypatch):
    add_doc(group, "Kept")
    images = len(bpy.data.images)

    def no_image(*args, **kwargs):
        raise RuntimeError("out of memory")

    monkeypatch.setattr(utils, "new_image", no_image)
    with pytest.raises(RuntimeError, match="out of memory"):
        qd.new_document(bpy.context, "Lost")
    assert [d.name for d in group.documents] == ["Kept"] and len(bpy.data.images) == images
    monkeypatch.undo()

    # A failure after the composite was made removes the composite too.
    setitem = QuillmereDocument.__setitem__

    def refuse_flag(self, key, value):
        if key == "_qm_transparent_canvas":
            raise TypeError("refused")
        setitem(self, key, value)

    monkeypatch.setattr(QuillmereDocument, "__setitem__", refuse_flag)
    with pytest.raises(TypeError, match="refused"):
        qd.new_document(bpy.context, "Lost", 8, 8)
    assert [d.name for d in group.documents] == ["Kept"] and group.active_doc == 0
    assert len(bpy.data.images) == images
    assert not any(i.name.startswith("Lost") for i in bpy.data.images)


def test_ensure_canvas(group, two_docs):
    a, b = two_docs
    images = len(bpy.data.images)
    assert shown(a.composite) == a
    area, _ = editor()
    with bpy.context.temp_override(area=area):
        assert qd.ensure_canvas(bpy.context) == a
    assert len(bpy.data.images) == images
    # An editor showing no document's image: the active document, repaired.
    _, space = editor()
    space.image = utils.new_image("Elsewhere", 2, 2)
    b.composite = None
    b.width, b.height = 6, 3
    b.name = "Renamed"
    with bpy.context.temp_override(area=area):
        assert qd.ensure_canvas(bpy.context) == b
    assert b.composite.name == "Renamed %s QM Composite" % DOT
    assert b.composite.size[:] == (6, 3) and not utils.image_to_np(b.composite).any()


def test_ensure_canvas_makes_the_first_document(group):
    group.new_width, group.new_height = 32, 16
    dc = qd.ensure_canvas(bpy.context)
    assert dc.name == "Document" and (dc.width, dc.height) == (32, 16)
    assert len(group.documents) == 1 and dc.composite.size[:] == (32, 16)


def test_show_composite_in_the_current_editor_only(two_docs):
    a, b = two_docs
    window = bpy.testing.open_window(areas=("IMAGE_EDITOR", "IMAGE_EDITOR"))
    first, second = window.screen.areas
    with bpy.context.temp_override(window=window, area=first):
        assert qd.show_composite(bpy.context, a) is None
    shown_space, other = first.spaces.active, second.spaces.active
    assert shown_space.image == a.composite
    assert shown_space.show_region_toolbar and shown_space.show_region_tool_header
    assert other.image is None and not other.show_region_toolbar


@pytest.mark.parametrize("compare, original, expected", [
    (False, True, "composite"), (True, False, "composite"), (True, True, "original"),
])
def test_show_composite_in_every_editor_of_the_screen(two_docs, compare, original, expected):
    a, b = two_docs
    b.render_compare = compare
    if original:
        b.render_original = utils.new_image("Original", 2, 2)
    window = bpy.testing.open_window(areas=("VIEW_3D", "IMAGE_EDITOR", "IMAGE_EDITOR"))
    view3d = window.screen.areas[0]
    with bpy.context.temp_override(window=window, area=view3d):
        qd.show_composite(bpy.context)          # the active document, b
    want = b.render_original if expected == "original" else b.composite
    for area in window.screen.areas[1:]:
        space = area.spaces.active
        assert space.image == want
        assert space.show_region_toolbar and space.show_region_tool_header


def test_show_composite_without_composite_does_nothing(group):
    dc = add_doc(group, "A", composite=False)
    _, space = editor()
    qd.show_composite(bpy.context, dc)
    qd.show_composite(bpy.context)
    assert space.image is None and not space.show_region_toolbar


# -- migration -----------------------------------------------------------------------


def test_migration_without_group_does_nothing():
    assert qd.migrate_documents(types.SimpleNamespace()) is None


def test_uid_repair(group, scene):
    docs = [add_doc(group, label, uid=uid) for label, uid in (("A", ""), ("B", "x"), ("C", "x"))]
    qd.migrate_documents(scene)
    uids = [d.uid for d in docs]
    assert uids[1] == "x"
    assert HEX32.match(uids[0]) and HEX32.match(uids[2]) and len(set(uids)) == 3


@pytest.mark.parametrize("version, composite_name", [
    (3, "QM Poster"),                              # re-made, not renamed at names version 3
    (2, "Poster %s QM Composite" % DOT),          # older names: the label sync renames it
    (0, "Poster %s QM Composite" % DOT),
])
def test_lost_composite_is_made_again(group, scene, version, composite_name):
    dc = add_doc(group, "Poster", composite=False, uid="p" * 32)
    dc.width, dc.height = 5, 7
    if version:
        dc["_qm_names_version"] = version
    qd.migrate_documents(scene)
    assert dc.composite.name == composite_name and dc.composite.size[:] == (5, 7)
    assert dc.composite.use_fake_user
    assert dc.get("_qm_names_version") == 3
    assert (dc.composite.get("_qm_buffer_role") == "COMPOSITE") == (version < 3)


def test_background_is_turned_off_once(group, scene):
    dc = add_doc(group, "A")
    dc.use_background = True
    qd.migrate_documents(scene)
    assert dc.use_background is False and dc.get("_qm_transparent_canvas") is True
    dc.use_background = True
    qd.migrate_documents(scene)
    assert dc.use_background is True


def deep(levels):
    return "[" * levels + "]" * levels


@pytest.mark.parametrize("bad", [
    "not json", "{", "null", "[]", "5", '"RENDER"', '["kind"]',
    pytest.param(deep(200000), id="nested-too-deep"),
])
def test_unreadable_binding_skips_only_that_layer(group, scene, bad):
    first = add_doc(group, "A")
    second = add_doc(group, "B")
    good = {"kind": "VIEWER", "data": True}
    broken = first.layers.add()
    broken.source_binding = bad
    after = first.layers.add()
    after.source_binding = json.dumps(good)
    later = second.layers.add()
    later.source_binding = json.dumps(good)

    qd.migrate_documents(scene)
    assert not broken.is_property_set("opaque_feed") and broken.source_binding == bad
    for layer in (after, later):
        assert layer.is_property_set("opaque_feed") and layer.opaque_feed is True
    assert second.get("_qm_transparent_canvas") is True


def test_roles_already_stored_are_left_alone(group, scene, monkeypatch):
    from quillmere2.core import feed_semantics

    calls = []
    monkeypatch.setattr(feed_semantics, "store_role", lambda layer, binding: calls.append((layer.name, binding)))
    dc = add_doc(group, "A")
    for name, binding, role_set in (("set", '{"data": true}', True), ("empty", "", False),
                                    ("fresh", '{"data": false}', False)):
        layer = dc.layers.add()
        layer.name, layer.source_binding = name, binding
        if role_set:
            layer.opaque_feed = False
    qd.migrate_documents(scene)
    assert calls == [("fresh", {"data": False})]


@pytest.mark.parametrize("error", [ValueError, KeyError, TypeError])
def test_role_errors_of_one_layer_are_dropped(group, scene, monkeypatch, error):
    from quillmere2.core import feed_semantics

    def store_role(layer, binding):
        if layer.name == "bad":
            raise error("unreadable")
        layer.opaque_feed = True

    monkeypatch.setattr(feed_semantics, "store_role", store_role)
    dc = add_doc(group, "A")
    for name in ("bad", "good"):
        layer = dc.layers.add()
        layer.name, layer.source_binding = name, "{}"
    qd.migrate_documents(scene)
    assert [layer.is_property_set("opaque_feed") for layer in dc.layers] == [False, True]


def test_other_errors_end_the_run(group, scene, monkeypatch):
    from quillmere2.core import feed_semantics

    def store_role(layer, binding):
        raise OSError("disk")

    monkeypatch.setattr(feed_semantics, "store_role", store_role)
    dc = add_doc(group, "A")
    dc.layers.add().source_binding = "{}"
    later = add_doc(group, "B")
    with pytest.raises(OSError):
        qd.migrate_documents(scene)
    assert dc.get("_qm_transparent_canvas") is True
    assert later.get("_qm_transparent_canvas") is None


def snapshot(group):
    return [(d.uid, d.name, d.composite.name, d.composite.use_fake_user, d.use_background,
             d.get("_qm_names_version"), d.get("_qm_transparent_canvas"),
             [(l.opaque_feed, l.is_property_set("opaque_feed")) for l in d.layers])
            for d in group.documents]


def test_second_run_changes_nothing(group, scene):
    old = add_doc(group, "QuillMere · Old", composite=False)
    old.layers.add().source_binding = '{"kind": "VIEWER", "data": true}'
    add_doc(group, "Other", uid="x")
    qd.migrate_documents(scene)
    first = snapshot(group)
    images = sorted(i.name for i in bpy.data.images)
    qd.migrate_documents(scene)
    assert snapshot(group) == first and sorted(i.name for i in bpy.data.images) == images
    assert first[0][1:3] == ("Old", "Old %s QM Composite" % DOT)


def test_module_namespace_in_definition_order():
    assert qd.bpy is bpy and qd.uuid is sys.modules["uuid"]
    assert qd.qm_doc.__doc__ == "The document this Image Editor is showing, else the active one."
    assert [n for n in vars(qd) if not n.startswith("__")] == [
        "bpy", "uuid", "new_image", "qm_doc", "qm_layer", "qm_layers", "show_composite", "new_document",
        "ensure_canvas", "document_id", "migrate_documents", "owner_document", "document_label"]
