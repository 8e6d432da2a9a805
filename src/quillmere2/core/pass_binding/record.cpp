// Building source binding records, checking stored ones, and storing a
// record on a layer.
#include "binding.hpp"

#include "qm_py.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::pass_binding {

using namespace pybind11::literals;
using qm::equal;
using qm::truthy;

namespace {

py::handle g_mapping;  // collections.abc.Mapping

constexpr const char* kAlphaData = "_qm_alpha_data";

// Fields holding text: the names of host objects and the Viewer identity.
constexpr std::array<const char*, 9> kTextFields = {"kind", "scene", "view_layer", "pass", "view",
                                                    "tree", "viewer", "node_uid", "image"};
// Fields holding whole numbers.
constexpr std::array<const char*, 2> kWholeFields = {"version", "slot"};

bool is_whole(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

bool is_text_list(py::handle value) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return false;
    // A snapshot of the items: nothing below runs Python code that could
    // change the list while it is walked.
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle item : items)
        if (!PyUnicode_Check(item.ptr())) return false;
    return true;
}

// True when the first input of `node` is fed from a number or vector socket:
// the Viewer then shows data rather than colour.
bool viewer_shows_data(const py::object& node) {
    py::object inputs = node.attr("inputs");
    if (py::len(inputs) < 1) return false;
    py::object links = inputs[py::int_(0)].attr("links");
    if (py::len(links) < 1) return false;
    py::object type = links[py::int_(0)].attr("from_socket").attr("type");
    return equal(type, py::str("VECTOR")) || equal(type, py::str("VALUE"));
}

}  // namespace

void import_names() {
    g_mapping = qm::keep(qm::import_attr("collections.abc", "Mapping"));
}

void refuse(const char* sentence) { throw std::runtime_error(sentence); }

void refuse_embedded(const py::object& tree) {
    if (!tree.is_none() && truthy(qm::attr_or(tree, "is_embedded_data", py::bool_(false)))) refuse(kEmbeddedTree);
}

py::dict checked_copy(py::handle binding) {
    if (!py::isinstance(binding, g_mapping)) refuse(kUnsupported);
    // Copied first and checked on the copy, so what is checked is what is used.
    py::dict record;
    if (PyDict_Merge(record.ptr(), binding.ptr(), 1) != 0) throw py::error_already_set();
    for (auto item : record)
        if (!PyUnicode_Check(item.first.ptr())) refuse(kUnsupported);
    for (const char* key : kTextFields) {
        py::object value = field(record, key);
        if (value && !PyUnicode_Check(value.ptr())) refuse(kUnsupported);
    }
    for (const char* key : kWholeFields) {
        py::object value = field(record, key);
        if (value && !is_whole(value)) refuse(kUnsupported);
    }
    py::object channels = field(record, "channels");
    if (channels && !is_text_list(channels)) refuse(kUnsupported);
    return record;
}

py::object field(const py::dict& record, const char* key) {
    PyObject* value = PyDict_GetItemWithError(record.ptr(), py::str(key).ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

bool is_current(const py::dict& record) {
    py::object version = field(record, "version");
    if (!version) return false;
    const int r = PyObject_RichCompareBool(version.ptr(), py::int_(2).ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

Refs unpack_refs(py::handle refs) {
    std::vector<py::object> items = qm::unpack_exactly(refs, 4);
    return Refs{items[0], items[1], items[2], items[3]};
}

py::dict make_binding(py::object binding, py::object scene, py::object tree, py::object node,
                      py::object image) {
    py::dict record = checked_copy(binding);
    // Layers keep the tree in an ID property, which cannot hold an ID that is
    // part of another one: refused before the node is marked.
    if (!node.is_none()) refuse_embedded(tree);
    // Assigning keeps a present key in its place; a missing one is appended.
    record["version"] = 2;
    record["scene"] = scene.is_none() ? py::object(py::str("")) : scene.attr("name");

    if (!node.is_none()) {
        py::object uid = node.attr("get")(kSourceUid);
        if (!truthy(uid)) {
            // The identity is written before it is checked and stays on the
            // node when the check refuses it.
            uid = global("uuid4")().attr("hex");
            node[py::str(kSourceUid)] = uid;
        }
        // Every node of the tree counts, whatever its type: a node of another
        // tree counts 0.
        std::size_t carriers = 0;
        for (py::handle other : tree.attr("nodes"))
            if (equal(other.attr("get")(kSourceUid), uid)) ++carriers;
        if (carriers != 1) refuse(kDuplicateIdentity);
        record["tree"] = tree.attr("name");
        record["viewer"] = node.attr("name");
        record["node_uid"] = uid;
        record["data"] = py::bool_(viewer_shows_data(node));
    }

    if (!image.is_none()) {
        record["image"] = image.attr("name");
        py::object kind = field(record, "kind");
        if (kind && equal(kind, py::str("SNAPSHOT"))) {
            record["data"] = py::bool_(truthy(image.attr("colorspace_settings").attr("is_data")));
            record["alpha_is_data"] = py::bool_(truthy(image.attr("get")(kAlphaData, false)));
        }
    }
    return record;
}

void store_binding(py::object layer, py::object binding, py::object refs) {
    // What could refuse is done before the layer changes: the references are
    // unpacked and the text is made first, so a bad record or refs tuple
    // leaves the layer as it was.
    const Refs r = unpack_refs(refs);
    refuse_embedded(r.tree);
    py::object text = global("json").attr("dumps")(binding, "separators"_a = py::make_tuple(",", ":"));

    qm::import_name("quillmere2.core.feed_semantics", "store_role")(layer, binding);
    layer.attr("source_scene") = r.scene;
    layer.attr("source_tree") = r.tree;
    layer.attr("source_snapshot") = r.image;
    layer.attr("source_binding") = text;
}

}  // namespace qm::pass_binding
