// Which document the user works on, and documents made, shown and repaired.
//
// A document is selected by showing its composite image in an Image Editor:
// the editor's image names the document, so several documents can be open at
// once and switching the image switches the document. When no Image Editor
// decides, the scene's active document answers. Nothing is cached; every
// lookup scans the scene's documents.
//
// The module imports only `bpy` and `uuid` at load. The naming rules
// (core.doc_labels), source roles (core.feed_semantics), the image utilities
// (core.utils) and `json` are imported by the functions at every call.
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <string>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::equal;
using qm::truthy;

constexpr const char* kImageEditor = "IMAGE_EDITOR";
constexpr const char* kDefaultLabel = "Document";
constexpr const char* kRepairedPrefix = "QM ";  // name of a re-made composite before its label sync
constexpr int kDataSchema = 15;
constexpr int kNamesVersionCurrent = 3;
constexpr long long kMaxSide = 16384;

constexpr const char* kNamesVersion = "_qm_names_version";
constexpr const char* kTransparentCanvas = "_qm_transparent_canvas";

py::object bpy() { return qm::this_module().attr("bpy"); }

// 32 lowercase hexadecimal digits of a new random version 4 UUID.
py::object fresh_uid() { return qm::this_module().attr("uuid").attr("uuid4")().attr("hex"); }

using qm::attr_or;

bool is_image_editor(py::handle space) {
    return equal(attr_or(space, "type", py::str("")), py::str(kImageEditor));
}

py::tuple transparent() { return py::make_tuple(0.0, 0.0, 0.0, 0.0); }

// ---------------------------------------------------------------------------
// Lookup

py::object new_image(py::args args, py::kwargs kwargs) {
    for (auto item : kwargs)
        if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("new_image() keywords must be strings");
    py::object forward = qm::import_attr("quillmere2.core.utils", "new_image");
    return forward(*args, **kwargs);
}

py::object qm_doc(py::object context, py::object scene, py::object strict) {
    if (scene.is_none()) {
        if (!truthy(context)) context = bpy().attr("context");
        scene = attr_or(context, "scene", py::none());
        if (scene.is_none()) return py::none();
    }
    py::object group = attr_or(scene, "quillmere", py::none());
    if (group.is_none()) return py::none();
    py::object documents = group.attr("documents");
    const py::ssize_t count = py::len(documents);
    if (count == 0) return py::none();

    py::object space = context.is_none() ? py::none() : attr_or(context, "space_data", py::none());
    if (!space.is_none() && is_image_editor(space)) {
        py::object image = space.attr("image");
        if (!image.is_none()) {
            for (py::handle dc : documents) {
                if (equal(dc.attr("composite"), image) ||
                    (truthy(dc.attr("render_compare")) && equal(dc.attr("render_original"), image)))
                    return py::reinterpret_borrow<py::object>(dc);
            }
            if (truthy(strict)) return py::none();
        }
    }

    // An index out of range, or too large for any count, names no document.
    py::object active = group.attr("active_doc");
    py::int_ index(active);
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && 0 <= i && i < count) return documents[index];
    return documents[py::int_(0)];
}

py::object qm_layer(py::object context) {
    py::object dc = qm_doc(context, py::none(), py::bool_(true));
    if (dc.is_none() || truthy(dc.attr("render_compare"))) return py::none();
    return dc.attr("active_layer")();
}

py::object qm_layers(py::object context) {
    py::object dc = qm_doc(context, py::none(), py::bool_(true));
    if (dc.is_none()) return py::tuple();
    return dc.attr("layers");
}

// ---------------------------------------------------------------------------
// Creation and display

void show_in(py::handle space, py::handle image) {
    space.attr("show_region_toolbar") = true;
    space.attr("show_region_tool_header") = true;
    space.attr("image") = image;
}

void show_composite(py::object context, py::object dc) {
    if (!truthy(dc)) dc = qm_doc(context, py::none(), py::bool_(false));
    if (dc.is_none() || dc.attr("composite").is_none()) return;

    py::object image = dc.attr("composite");
    if (truthy(dc.attr("render_compare"))) {
        py::object original = dc.attr("render_original");
        if (!original.is_none()) image = original;
    }

    py::object space = attr_or(context, "space_data", py::none());
    if (!space.is_none() && is_image_editor(space)) {
        show_in(space, image);
        return;
    }
    // Held by name: the host makes a new wrapper on every access, and a
    // wrapper that only a temporary held would be gone inside the loop.
    py::object areas = context.attr("screen").attr("areas");
    for (py::handle area : areas) {
        if (equal(area.attr("type"), py::str(kImageEditor))) show_in(area.attr("spaces").attr("active"), image);
    }
}

// Python's bool or NumPy's boolean scalar: a truth value, not a size. NumPy
// is only looked up among the loaded modules; without it no such scalar exists.
bool is_truth_value(py::handle value) {
    if (PyBool_Check(value.ptr())) return true;
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object boolean = attr_or(py::reinterpret_steal<py::object>(numpy), "bool_", py::none());
    if (boolean.is_none()) return false;
    int r = PyObject_IsInstance(value.ptr(), boolean.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A canvas side: a whole number of pixels from 1 to 16384, as an int.
py::int_ canvas_side(py::handle value, const char* what) {
    const std::string message = std::string("The canvas ") + what +
                                " must be a whole number of pixels from 1 to " + std::to_string(kMaxSide) + ".";
    if (is_truth_value(value) || !PyIndex_Check(value.ptr())) throw py::value_error(message);
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        // An array of more than one element offers an index but has none.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::value_error(message);
    }
    py::int_ side = py::reinterpret_steal<py::int_>(index);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(side.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < 1 || n > kMaxSide) throw py::value_error(message);
    return side;
}

// Takes a half-made document out of the scene again, with the composite made
// for it. Best effort: the error that stopped the creation is what the caller
// gets, so a failure here is not reported over it.
void discard_document(const py::object& documents, const py::object& dc, const py::object& composite) {
    try {
        py::object pointer = dc.attr("as_pointer")();
        py::ssize_t index = 0;
        for (py::handle item : documents) {
            if (equal(item.attr("as_pointer")(), pointer)) {
                documents.attr("remove")(index);
                break;
            }
            ++index;
        }
    } catch (py::error_already_set&) {
    }
    if (composite.is_none()) return;
    try {
        bpy().attr("data").attr("images").attr("remove")(composite);
    } catch (py::error_already_set&) {
    }
}

py::object new_document(py::object context, py::object name, py::object width, py::object height) {
    py::int_ w = canvas_side(width, "width");
    py::int_ h = canvas_side(height, "height");
    py::object labels = py::module_::import("quillmere2.core.doc_labels");
    py::object unique_document_name = labels.attr("unique_document_name");
    py::object composite_name = labels.attr("composite_name");

    py::object scene = context.attr("scene");
    py::object group = scene.attr("quillmere");
    py::object documents = group.attr("documents");
    py::object dc = documents.attr("add")();
    py::object composite = py::none();
    try {
        dc.attr("data_schema") = kDataSchema;
        // The uid comes before the label: the label search leaves out the
        // document bearing this uid, so the new item never collides with itself.
        py::object uid = fresh_uid();
        dc.attr("uid") = uid;
        dc.attr("name") = unique_document_name(scene, name, uid);
        dc.attr("width") = w;
        dc.attr("height") = h;
        composite = new_image(py::make_tuple(composite_name(dc.attr("name")), w, h, transparent()), py::kwargs());
        dc.attr("composite") = composite;
        dc[kNamesVersion] = kNamesVersionCurrent;
        dc[kTransparentCanvas] = true;
        group.attr("active_doc") = py::len(documents) - 1;
    } catch (...) {
        discard_document(documents, dc, composite);
        throw;
    }
    return dc;
}

py::object ensure_canvas(py::object context) {
    py::object dc = qm_doc(context, py::none(), py::bool_(false));
    if (dc.is_none()) {
        py::object group = context.attr("scene").attr("quillmere");
        return new_document(context, py::str(kDefaultLabel), group.attr("new_width"), group.attr("new_height"));
    }
    if (dc.attr("composite").is_none()) {
        py::object composite_name = qm::import_attr("quillmere2.core.doc_labels", "composite_name");
        dc.attr("composite") = new_image(
            py::make_tuple(composite_name(dc.attr("name")), dc.attr("width"), dc.attr("height"), transparent()),
            py::kwargs());
    }
    return dc;
}

py::object document_id(py::object dc) {
    if (!truthy(dc.attr("uid"))) dc.attr("uid") = fresh_uid();
    return dc.attr("uid");
}

// ---------------------------------------------------------------------------
// Migration

// A layer's stored source binding decoded to a record, or None when the text
// is no readable JSON object: text that is not JSON, JSON that is not an
// object, or nesting too deep for the decoder.
py::object decode_binding(const py::object& loads, const py::object& text) {
    py::object record;
    try {
        record = loads(text);
    } catch (py::error_already_set& e) {
        if (qm::error_is(e, {PyExc_ValueError, PyExc_KeyError, PyExc_TypeError, PyExc_RecursionError}))
            return py::none();
        throw;
    }
    if (!PyDict_Check(record.ptr())) return py::none();
    return record;
}

void migrate_layer_roles(const py::object& dc, const py::object& loads, const py::object& store_role) {
    for (py::handle layer : dc.attr("layers")) {
        py::object text = layer.attr("source_binding");
        if (!truthy(text) || truthy(layer.attr("is_property_set")("opaque_feed"))) continue;
        // The binding text stays as it is; a layer without a readable binding
        // keeps its data role unset and is tried again on the next run.
        py::object record = decode_binding(loads, text);
        if (record.is_none()) continue;
        try {
            store_role(layer, record);
        } catch (py::error_already_set& e) {
            if (!qm::error_is(e, {PyExc_ValueError, PyExc_KeyError, PyExc_TypeError})) throw;
        }
    }
}

void migrate_documents(py::object scene) {
    py::object group = attr_or(scene, "quillmere", py::none());
    if (group.is_none()) return;
    py::object sync_document = qm::import_attr("quillmere2.core.doc_labels", "sync_document");
    py::object store_role = qm::import_attr("quillmere2.core.feed_semantics", "store_role");
    py::object loads = qm::import_attr("json", "loads");

    py::set uids;
    for (py::handle item : group.attr("documents")) {
        py::object dc = py::reinterpret_borrow<py::object>(item);

        py::object uid = dc.attr("uid");
        if (!truthy(uid) || uids.contains(uid)) dc.attr("uid") = fresh_uid();
        uids.add(dc.attr("uid"));

        if (dc.attr("composite").is_none()) {
            py::object name = py::str(kRepairedPrefix) + dc.attr("name");
            dc.attr("composite") = new_image(py::make_tuple(name, dc.attr("width"), dc.attr("height")), py::kwargs());
        }

        int stale = PyObject_RichCompareBool(dc.attr("get")(kNamesVersion, 0).ptr(),
                                             py::int_(kNamesVersionCurrent).ptr(), Py_LT);
        if (stale < 0) throw py::error_already_set();
        if (stale) sync_document(dc);

        if (!truthy(dc.attr("get")(kTransparentCanvas, false))) {
            dc.attr("use_background") = false;
            dc[kTransparentCanvas] = true;
        }

        dc.attr("composite").attr("use_fake_user") = true;

        migrate_layer_roles(dc, loads, store_role);
    }
}

// ---------------------------------------------------------------------------
// Owners and labels

py::tuple owner_document(py::object value, py::object context) {
    py::object scene = attr_or(value, "id_data", py::none());
    int is_scene = PyObject_IsInstance(scene.ptr(), bpy().attr("types").attr("Scene").ptr());
    if (is_scene < 0) throw py::error_already_set();
    if (!is_scene) scene = context.is_none() ? py::none() : attr_or(context, "scene", py::none());
    if (scene.is_none()) return py::make_tuple(py::none(), py::none());
    py::object group = attr_or(scene, "quillmere", py::none());
    if (group.is_none()) return py::make_tuple(py::none(), py::none());

    py::object pointer = value.attr("as_pointer")();
    for (py::handle dc : group.attr("documents")) {
        if (equal(dc.attr("as_pointer")(), pointer)) return py::make_tuple(scene, dc);
        for (py::handle layer : dc.attr("layers"))
            if (equal(layer.attr("as_pointer")(), pointer)) return py::make_tuple(scene, dc);
    }
    return py::make_tuple(scene, py::none());
}

py::object document_label(py::object dc) { return dc.attr("name"); }

void fill(py::module_& m) {
    m.attr("bpy") = py::module_::import("bpy");
    m.attr("uuid") = py::module_::import("uuid");

    m.def("new_image", &new_image, "Make a host image with the document utilities.");
    m.def("qm_doc", &qm_doc, py::arg("context") = py::none(), py::arg("scene") = py::none(),
          py::arg("strict") = true, "The document this Image Editor is showing, else the active one.");
    m.def("qm_layer", &qm_layer, py::arg("context") = py::none(), "The active layer of the current document.");
    m.def("qm_layers", &qm_layers, py::arg("context") = py::none(), "The layers of the current document.");
    m.def("show_composite", &show_composite, py::arg("context"), py::arg("dc") = py::none(),
          "Show a document's composite in the Image Editor, or in every Image Editor of the screen.");
    m.def("new_document", &new_document, py::arg("context"), py::arg("name") = kDefaultLabel,
          py::arg("width") = 1024, py::arg("height") = 1024,
          "Add a document with a transparent composite and make it the active one.");
    m.def("ensure_canvas", &ensure_canvas, py::arg("context"),
          "The current document, made or given a composite as needed.");
    m.def("document_id", &document_id, py::arg("dc"), "The document's uid, assigned on first use.");
    m.def("migrate_documents", &migrate_documents, py::arg("scene"),
          "Bring every document of a scene up to date.");
    m.def("owner_document", &owner_document, py::arg("value"), py::arg("context") = py::none(),
          "(scene, document) owning a document or layer item.");
    m.def("document_label", &document_label, py::arg("dc"), "The document's label.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "Document lookup, creation, display and migration.")
