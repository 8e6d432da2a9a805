// Document labels and the names of the images the add-on owns.
//
// A document's label is the `name` of its document item; labels are unique
// within a scene. Every owned image carries a name built from its document's
// label (composite, render original) or from its layer's name (layer image,
// layer mask). When an image gets a new name, its entries in the image-name
// tables of other modules move with it, so cached textures, flat colours,
// override buffers, stroke caches and pending write-backs keep following the
// image.
//
// Names are brought in line at once when a label changes
// (`document_name_changed`, a property update callback) and in a deferred
// pass over every scene on a host timer (`request_sync`), which waits while
// the GPU may not be used.
//
// Nothing here imports another module of the package at load: the tables and
// the GPU-use policy are imported at every call that needs them.
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using qm::equal;
using qm::truthy;

// The separator of every built name is " · " (U+00B7 MIDDLE DOT).
#define QM_SEP " \xC2\xB7 "
constexpr const char* kCompositePrefix = "QuillMere" QM_SEP;
constexpr const char* kCompositeSuffix = QM_SEP "QM Composite";
constexpr const char* kInternalPrefix = "QM Internal" QM_SEP;
constexpr const char* kOriginalSuffix = QM_SEP "Original";
constexpr const char* kLayerSuffix = QM_SEP "QM Layer";
constexpr const char* kMaskSuffix = QM_SEP "QM Mask";
#undef QM_SEP

constexpr const char* kDefaultLabel = "Document";
constexpr const char* kRoleComposite = "COMPOSITE";
constexpr const char* kRoleLayer = "Layer";
constexpr const char* kRoleMask = "Mask";

constexpr const char* kOwnedBuffer = "_qm_owned_buffer";
constexpr const char* kHistoryIdentity = "_qm_history_identity";
constexpr const char* kViewerSnapshot = "_qm_viewer_snapshot";
constexpr const char* kBufferRole = "_qm_buffer_role";
constexpr const char* kNamesVersion = "_qm_names_version";
constexpr const char* kNameLabel = "_qm_name_label";
constexpr int kNamesVersionCurrent = 3;

constexpr double kFirstInterval = 0.1;  // seconds from request_sync to the first pass
constexpr double kRetryInterval = 0.25;  // seconds between tries while the GPU is refused

py::object bpy() { return qm::this_module().attr("bpy"); }

using qm::attr_or;

using qm::has_attr;

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::str text_of(py::handle value, const char* function) {
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string(function) + "() needs a text, not " +
                             Py_TYPE(value.ptr())->tp_name);
    return py::reinterpret_borrow<py::str>(value);
}

py::str concat(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle part : parts) {
        PyObject* joined = PyUnicode_Concat(out.ptr(), part.ptr());
        if (joined == nullptr) throw py::error_already_set();
        out = py::reinterpret_steal<py::str>(joined);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Labels and names

// The label in a label or image name: one leading COMPOSITE_PREFIX and then
// one trailing COMPOSITE_SUFFIX removed; nothing else is touched.
py::str friendly(const py::str& value) {
    const py::str prefix(kCompositePrefix);
    const py::str suffix(kCompositeSuffix);
    Py_ssize_t start = 0;
    Py_ssize_t end = PyUnicode_GetLength(value.ptr());
    Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), prefix.ptr(), 0, end, -1);
    if (r < 0) throw py::error_already_set();
    if (r == 1) start = PyUnicode_GetLength(prefix.ptr());
    r = PyUnicode_Tailmatch(value.ptr(), suffix.ptr(), start, end, +1);
    if (r < 0) throw py::error_already_set();
    if (r == 1) end -= PyUnicode_GetLength(suffix.ptr());
    PyObject* out = PyUnicode_Substring(value.ptr(), start, end);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

py::str friendly_name(py::object value) { return friendly(text_of(value, "friendly_name")); }

py::str composite_name(py::object value) {
    return concat({friendly(text_of(value, "composite_name")), py::str(kCompositeSuffix)});
}

// A label no other document of the scene bears: the trimmed, de-prefixed
// label, else that label followed by the lowest free number from 2 up.
py::str unique_document_name(py::object scene, py::object label, py::object exclude) {
    py::str base = friendly(text_of(label, "unique_document_name").attr("strip")());
    if (PyUnicode_GetLength(base.ptr()) == 0) base = py::str(kDefaultLabel);

    py::set taken;
    // Held by name: the host makes a new wrapper on every access, and a
    // wrapper that only a temporary held would be gone inside the loop.
    py::object documents = scene.attr("quillmere").attr("documents");
    for (py::handle dc : documents) {
        int differs = PyObject_RichCompareBool(dc.attr("uid").ptr(), exclude.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) taken.add(dc.attr("name"));
    }
    if (!contains(taken, base)) return base;
    for (unsigned long long number = 2;; ++number) {
        py::str candidate = concat({base, py::str(" " + std::to_string(number))});
        if (!contains(taken, candidate)) return candidate;
    }
}

bool owned_buffer(py::object image) {
    if (!truthy(image)) return false;
    if (truthy(image.attr("get")(kOwnedBuffer, py::none()))) return true;
    return equal(image.attr("source"), py::str("GENERATED")) &&
           truthy(image.attr("get")(kHistoryIdentity, py::none()));
}

// ---------------------------------------------------------------------------
// Renaming with the image-name tables

// `module.name`, or None when the module itself does not exist (a subsystem
// that is not part of this build); any other import error propagates.
py::object optional_table(const char* module, const char* name) {
    py::object imported;
    try {
        imported = py::module_::import(module);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ModuleNotFoundError) &&
            equal(attr_or(e.value(), "name", py::none()), py::str(module)))
            return py::none();
        throw;
    }
    return imported.attr(name);
}

void rename_buffer(py::object image, py::object name) {
    if (image.is_none() || equal(image.attr("name"), name)) return;

    // Every table is imported before the image is touched, so a failed import
    // leaves the name as it was. The order is the order of re-keying.
    std::vector<py::object> tables;
    tables.push_back(qm::import_attr("quillmere2.core.utils", "_stroke_cache"));
    py::object dirty = optional_table("quillmere2.core.flush", "_dirty_layers");
    if (!dirty.is_none()) tables.push_back(dirty);
    py::object textures = py::module_::import("quillmere2.gpu.textures");
    tables.push_back(textures.attr("_layer_override"));
    tables.push_back(textures.attr("_solid_colors"));
    tables.push_back(textures.attr("_tex_cache"));

    // The names of the other images before the assignment: when the name is
    // taken, some hosts rename the image that bore it instead of numbering
    // this one, and that image's entries must follow it.
    std::vector<std::pair<py::object, py::object>> others;
    py::object images = bpy().attr("data").attr("images");
    for (py::handle other : images)
        if (!equal(other, image)) others.emplace_back(py::reinterpret_borrow<py::object>(other), other.attr("name"));

    py::object old_name = image.attr("name");
    image.attr("name") = name;
    // The host may store another name than the one asked for (a numbered
    // variant when the name is taken); what it stored is the new key.
    py::object new_name = image.attr("name");
    const bool moved = !equal(old_name, new_name);
    std::vector<std::pair<py::object, py::object>> renamed;  // (before, after) of other images
    for (auto& [other, before] : others) {
        py::object after = other.attr("name");
        if (!equal(after, before)) renamed.emplace_back(before, after);
    }

    // An entry under a name being taken over belongs to an image that no
    // longer bears it (no two live images share a name), so it must not be
    // served for the image that now does. Entries of the write-back table
    // hold their image, though, and a pending write-back of an image that
    // lives must not be lost: such an entry follows its image, with the
    // override stored beside it, to the name the image bears now, unless
    // entries already wait under that name (they are newer, and the stale
    // entry goes). Entries of removed images go. `kept` holds the names whose
    // write-back entry and override stay put: the image that now bears the
    // name is the one they belong to.
    py::object overrides = textures.attr("_layer_override");
    py::set kept;
    auto waiting = [&](const py::object& key) {
        return !dirty.attr("get")(key).is_none() || !overrides.attr("get")(key).is_none();
    };
    auto settle = [&](const py::object& stale, const py::object& incoming) {
        py::object entry = dirty.attr("get")(stale);
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return;
        py::object bears;
        try {
            bears = py::reinterpret_borrow<py::tuple>(entry)[0].attr("name");
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ReferenceError) || e.matches(PyExc_AttributeError)) return;  // removed
            throw;
        }
        if (!PyUnicode_Check(bears.ptr())) return;
        if (equal(bears, stale)) {
            // The image bearing the name owns the entry; what arrives from
            // its previous name is newer.
            if (!waiting(incoming)) kept.add(stale);
            return;
        }
        if (waiting(bears)) return;
        py::object value = dirty.attr("pop")(stale);
        dirty[bears] = value;
        py::object off = overrides.attr("pop")(stale, py::none());
        if (!off.is_none()) overrides[bears] = off;
    };
    auto clear_stale = [&](py::object& table, const py::object& stale, const py::object& incoming) {
        const bool writeback = !dirty.is_none() && (table.ptr() == dirty.ptr() || table.ptr() == overrides.ptr());
        if (writeback && table.ptr() == dirty.ptr()) settle(stale, incoming);
        if (writeback && contains(kept, stale)) return;
        table.attr("pop")(stale, py::none());
    };
    auto move = [](py::object& table, const py::object& before, const py::object& after) {
        if (contains(table, before)) {
            py::object value = table.attr("pop")(before);
            table[after] = value;
        }
    };
    for (py::object& table : tables) {
        for (auto& [before, after] : renamed) {
            clear_stale(table, after, before);
            move(table, before, after);
        }
        if (moved) clear_stale(table, new_name, old_name);
        move(table, old_name, new_name);
    }
}

// ---------------------------------------------------------------------------
// One document

void sync_document(py::object dc, py::object seen) {
    if (seen.is_none()) seen = py::set();
    auto add_seen = [&](py::handle image) { seen.attr("add")(image.attr("as_pointer")()); };

    py::str label = friendly_name(dc.attr("name"));
    if (PyUnicode_GetLength(label.ptr()) == 0) label = py::str(kDefaultLabel);
    qm::set_if_changed(dc, "name", label);

    py::object composite = dc.attr("composite");
    if (!composite.is_none()) {
        rename_buffer(composite, composite_name(dc.attr("name")));
        composite[kBufferRole] = py::str(kRoleComposite);
        add_seen(composite);
    }

    py::object original = dc.attr("render_original");
    if (!original.is_none() && owned_buffer(original)) {
        rename_buffer(original, concat({py::str(kInternalPrefix), dc.attr("name"), py::str(kOriginalSuffix)}));
        add_seen(original);
    }

    for (py::handle layer : dc.attr("layers")) {
        py::object image = layer.attr("image");
        py::object mask = layer.attr("mask");
        for (const bool is_mask : {false, true}) {
            const py::object& buffer = is_mask ? mask : image;
            if (!owned_buffer(buffer)) continue;
            if (contains(seen, buffer.attr("as_pointer")())) continue;
            if (truthy(buffer.attr("get")(kViewerSnapshot, py::none()))) continue;
            add_seen(buffer);
            rename_buffer(buffer, concat({layer.attr("name"), py::str(is_mask ? kMaskSuffix : kLayerSuffix)}));
            buffer[kBufferRole] = py::str(is_mask ? kRoleMask : kRoleLayer);
        }
    }

    // The marks come last: a sync that stops part way leaves them as they were.
    dc[kNamesVersion] = py::int_(kNamesVersionCurrent);
    dc[kNameLabel] = dc.attr("name");
}

// ---------------------------------------------------------------------------
// Deferred pass

py::object sync_pending() {
    if (!truthy(qm::import_attr("quillmere2.core.gpu_lockout", "gpu_allowed")()))
        return py::float_(kRetryInterval);
    qm::this_module().attr("_pending") = false;
    py::set seen;
    for (py::handle scene : bpy().attr("data").attr("scenes")) {
        py::object group = attr_or(scene, "quillmere", py::none());
        if (group.is_none()) continue;
        for (py::handle dc : group.attr("documents")) sync_document(py::reinterpret_borrow<py::object>(dc), seen);
    }
    return py::none();
}

// The registered callable is the module's own `_sync_pending`, so that
// registration, lookup and removal all name the same function object.
py::object timer_callback() { return qm::this_module().attr("_sync_pending"); }

void request_sync() {
    qm::this_module().attr("_pending") = true;
    py::object timers = bpy().attr("app").attr("timers");
    py::object callback = timer_callback();
    if (!truthy(timers.attr("is_registered")(callback)))
        timers.attr("register")(callback, "first_interval"_a = kFirstInterval);
}

void stop() {
    qm::this_module().attr("_pending") = false;
    py::object timers = bpy().attr("app").attr("timers");
    py::object callback = timer_callback();
    if (truthy(timers.attr("is_registered")(callback))) timers.attr("unregister")(callback);
}

// ---------------------------------------------------------------------------
// Label changes

// The node trees whose nodes may show a composite, in search order.
std::vector<py::object> node_trees() {
    py::object data = bpy().attr("data");
    std::vector<py::object> trees;
    for (py::handle tree : data.attr("node_groups")) trees.push_back(py::reinterpret_borrow<py::object>(tree));
    for (py::handle material : data.attr("materials")) {
        py::object tree = material.attr("node_tree");
        if (!tree.is_none()) trees.push_back(tree);
    }
    for (py::handle scene : data.attr("scenes")) {
        py::object tree = py::none();
        if (has_attr(scene, "compositing_node_group") && truthy(scene.attr("compositing_node_group")))
            tree = scene.attr("compositing_node_group");
        else if (has_attr(scene, "node_tree"))
            tree = scene.attr("node_tree");
        trees.push_back(tree);
    }
    return trees;
}

// Nodes that show the document's composite under its previous label take the
// new label.
void relabel_nodes(const py::object& dc, const py::object& previous) {
    py::object composite = dc.attr("composite");
    // A document without a composite has no image for a node to show; a node
    // without an image must not be relabelled for it.
    if (composite.is_none()) return;
    py::set visited;
    for (const py::object& tree : node_trees()) {
        if (tree.is_none()) continue;
        py::object identity = tree.attr("as_pointer")();
        if (contains(visited, identity)) continue;
        if (!truthy(tree.attr("is_editable"))) continue;
        visited.add(identity);
        for (py::handle node : tree.attr("nodes")) {
            if (equal(attr_or(node, "image", py::none()), composite) && equal(node.attr("label"), previous))
                node.attr("label") = dc.attr("name");
        }
    }
}

void rename_document(const py::object& dc, const py::object& scene, const py::object& previous) {
    py::str label = unique_document_name(scene, dc.attr("name"), dc.attr("uid"));
    // The assignment calls this handler again, which returns at once.
    qm::set_if_changed(dc, "name", label);
    sync_document(dc, py::none());
    relabel_nodes(dc, previous);
    qm::import_attr("quillmere2.core.utils", "tag_image_editors")();
}

void document_name_changed(py::object dc, py::object /*context*/) {
    if (truthy(qm::this_module().attr("_renaming_document")) || !truthy(dc.attr("uid"))) return;
    py::object scene = attr_or(dc, "id_data", py::none());
    int is_scene = PyObject_IsInstance(scene.ptr(), bpy().attr("types").attr("Scene").ptr());
    if (is_scene < 0) throw py::error_already_set();
    if (!is_scene || !has_attr(scene, "quillmere")) return;

    py::object previous = dc.attr("get")(kNameLabel, py::none());
    if (previous.is_none()) {
        py::object composite = dc.attr("composite");
        previous = composite.is_none() ? dc.attr("name") : py::object(friendly_name(composite.attr("name")));
    }

    qm::this_module().attr("_renaming_document") = true;
    try {
        rename_document(dc, scene, previous);
    } catch (...) {
        qm::this_module().attr("_renaming_document") = false;
        throw;
    }
    qm::this_module().attr("_renaming_document") = false;
}

void fill(py::module_& m) {
    m.attr("bpy") = py::module_::import("bpy");

    m.attr("COMPOSITE_PREFIX") = py::str(kCompositePrefix);
    m.attr("COMPOSITE_SUFFIX") = py::str(kCompositeSuffix);
    m.attr("INTERNAL_PREFIX") = py::str(kInternalPrefix);
    m.attr("_pending") = false;
    m.attr("_renaming_document") = false;

    m.def("friendly_name", &friendly_name, py::arg("value"),
          "The label text of a label or image name, without the composite prefix and suffix.");
    m.def("composite_name", &composite_name, py::arg("value"), "The composite image name for a label.");
    m.def("unique_document_name", &unique_document_name, py::arg("scene"), py::arg("label"),
          py::arg("exclude") = py::none(), "A label that no other document of the scene bears.");
    m.def("owned_buffer", &owned_buffer, py::arg("image"), "Whether the add-on owns the image.");
    m.def("rename_buffer", &rename_buffer, py::arg("image"), py::arg("name"),
          "Give an image a new name and move its entries in the image-name tables.");
    m.def("sync_document", &sync_document, py::arg("dc"), py::arg("seen") = py::none(),
          "Normalise a document's label and name its composite and owned images after it.");
    m.def("_sync_pending", &sync_pending, "Timer pass: sync every document of every scene.");
    m.def("request_sync", &request_sync, "Sync every document's names on the next timer pass.");
    m.def("stop", &stop, "Cancel a requested sync pass.");
    m.def("document_name_changed", &document_name_changed, py::arg("dc"), py::arg("context") = py::none(),
          "Make a changed label unique and rename the document's images and nodes after it.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "Document labels and the names of the images the add-on owns.")
