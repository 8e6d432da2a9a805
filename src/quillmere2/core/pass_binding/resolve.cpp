// Resolving a source binding against the host's present data: the scene, the
// compositor tree, the Viewer node and the snapshot image it stands for, each
// checked to still exist and to still be the same object. A current record
// (version 2 or more) is located through the layer's pointers and the Viewer
// identity; a legacy record by the names it stores, and rebuilt as a current
// one. Nothing here keeps state or writes to the layer.
#include "binding.hpp"

#include "qm_array.hpp"
#include "qm_py.hpp"

#include <optional>
#include <vector>

namespace qm::pass_binding {

using qm::equal;
using qm::truthy;

namespace {

constexpr const char* kViewerType = "VIEWER";
constexpr const char* kCurrentChoice = "CURRENT";
constexpr const char* kViewerImageName = "Viewer Node";

py::object bpy_data() { return global("bpy").attr("data"); }

bool is_viewer(py::handle node) { return is_text(node.attr("type"), kViewerType); }

// The item of a host collection with that name, or None. Host names are
// always valid text, so a name that cannot be encoded names nothing (and is
// never handed to the host, which would refuse to encode it).
py::object by_name(const py::object& collection, const py::object& name) {
    if (!qm::utf8_of(name)) return py::none();
    return collection.attr("get")(name);
}

// The Viewer nodes of `tree` that carry the identity `uid`; none for an empty
// identity.
std::vector<py::object> identity_carriers(const py::object& tree, const py::object& uid) {
    std::vector<py::object> carriers;
    if (!uid || !truthy(uid)) return carriers;
    for (py::handle node : tree.attr("nodes"))
        if (is_viewer(node) && equal(node.attr("get")(kSourceUid), uid))
            carriers.push_back(py::reinterpret_borrow<py::object>(node));
    return carriers;
}

// `node.is_active_output`, or nothing when the node has no such attribute.
std::optional<bool> active_output(py::handle node) {
    static const py::handle absent = qm::keep(py::module_::import("builtins").attr("object")());
    py::object value = qm::attr_or(node, "is_active_output", absent);
    if (value.is(absent)) return std::nullopt;
    return truthy(value);
}

}  // namespace

py::object viewer_tree(py::object scene) {
    if (scene.is_none()) return py::none();
    py::object group = qm::attr_or(scene, "compositing_node_group", py::none());
    if (truthy(group)) return group;
    return qm::attr_or(scene, "node_tree", py::none());
}

py::object viewer_image() {
    for (py::handle image : bpy_data().attr("images"))
        if (is_text(image.attr("type"), "COMPOSITING") || is_text(image.attr("name"), kViewerImageName))
            return py::reinterpret_borrow<py::object>(image);
    return py::none();
}

py::tuple viewer_target(py::object scene, py::object choice) {
    py::object tree = viewer_tree(scene);
    std::vector<py::object> viewers;
    if (!tree.is_none())
        for (py::handle node : tree.attr("nodes"))
            if (is_viewer(node)) viewers.push_back(py::reinterpret_borrow<py::object>(node));

    py::object node;
    if (is_text(choice, kCurrentChoice)) {
        std::vector<py::object> active;
        for (const py::object& viewer : viewers)
            if (active_output(viewer).value_or(false)) active.push_back(viewer);
        if (active.size() == 1)
            node = active.front();
        else if (viewers.size() == 1)
            node = viewers.front();
    } else {
        for (const py::object& viewer : viewers) {
            if (equal(viewer.attr("name"), choice)) {
                node = viewer;
                break;
            }
        }
    }
    if (!node) refuse(kSelectViewer);
    return py::make_tuple(tree, node);
}

py::tuple binding_refs(py::object binding, py::object layer) {
    py::dict record = checked_copy(binding);
    py::object kind = record[py::str("kind")];  // a record without a kind fails here, with KeyError
    const bool current = is_current(record);
    if (current && layer.is_none()) refuse(kNoReferences);

    auto text_or_empty = [&](const char* key) {
        py::object value = field(record, key);
        return value ? value : py::object(py::str(""));
    };

    py::object data = bpy_data();
    py::object scene = current ? layer.attr("source_scene") : by_name(data.attr("scenes"), text_or_empty("scene"));
    const bool snapshot = is_text(kind, "SNAPSHOT");
    if (!snapshot && (scene.is_none() || !contains(data.attr("scenes"), scene))) refuse(kSceneGone);

    py::object tree = py::none();
    py::object node = py::none();
    py::object image = current ? layer.attr("source_snapshot") : py::object(py::none());

    if (is_text(kind, "VIEWER")) {
        tree = current ? layer.attr("source_tree") : viewer_tree(scene);
        if (tree.is_none() || !equal(tree, viewer_tree(scene))) refuse(kTreeGone);
        if (current) {
            std::vector<py::object> carriers = identity_carriers(tree, field(record, "node_uid"));
            if (carriers.size() != 1) refuse(kViewerGone);
            node = carriers.front();
        } else {
            py::object name = field(record, "viewer");
            if (!name || !truthy(name) || is_text(name, kCurrentChoice)) refuse(kLegacyViewer);
            py::tuple target = viewer_target(scene, name);
            tree = target[0];
            node = target[1];
        }
    } else if (snapshot) {
        if (!current) image = by_name(data.attr("images"), text_or_empty("image"));
        if (image.is_none()) refuse(kSnapshotGone);
    } else if (!is_text(kind, "RENDER") && !is_text(kind, "RESULT")) {
        refuse(kUnsupported);
    }

    py::dict normalized = make_binding(record, scene, tree, node, image);
    return py::make_tuple(normalized, py::make_tuple(scene, tree, node, image));
}

void viewer_ready(py::object binding, py::object refs) {
    const Refs r = unpack_refs(refs);
    py::dict record = checked_copy(binding);
    // A missing tree is never the scene's tree, even when the scene has none.
    if (r.tree.is_none() || !equal(r.tree, viewer_tree(r.scene))) refuse(kTreeReplaced);
    std::vector<py::object> carriers = identity_carriers(r.tree, field(record, "node_uid"));
    if (carriers.size() != 1 || !equal(carriers.front(), r.node)) refuse(kViewerGone);
    if (active_output(r.node) == std::optional<bool>(false)) refuse(kActiveChanged);
}

void define_binding(py::module_& m) {
    m.def("viewer_tree", &viewer_tree, py::arg("scene"), "The compositor node tree of a scene, or None.");
    m.def("viewer_image", &viewer_image, "The host's compositor Viewer image, or None.");
    m.def("viewer_target", &viewer_target, py::arg("scene"), py::arg("choice"),
          "(tree, Viewer node) of a scene's compositor: the named Viewer, or the current one for \"CURRENT\".");
    m.def("make_binding", &make_binding, py::arg("binding"), py::arg("scene"), py::arg("tree") = py::none(),
          py::arg("node") = py::none(), py::arg("image") = py::none(),
          "A version-2 source binding record built from a mapping and the host objects behind it.");
    m.def("binding_refs", &binding_refs, py::arg("binding"), py::arg("layer") = py::none(),
          "(normalized record, (scene, tree, node, image)) of a source binding, or a RuntimeError for the user.");
    m.def("store_binding", &store_binding, py::arg("layer"), py::arg("binding"), py::arg("refs"),
          "Store a source binding record and its host references on a layer.");
    m.def("viewer_ready", &viewer_ready, py::arg("binding"), py::arg("refs"),
          "Refuse capture unless the bound Viewer is still the unique identity match and the active output.");
}

}  // namespace qm::pass_binding
