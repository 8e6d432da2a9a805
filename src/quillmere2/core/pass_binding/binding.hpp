// Source bindings: the record that ties a layer to a render pass, a render
// result, a live compositor Viewer or a Viewer snapshot; how records are
// built, stored on a layer and resolved against the host's present data.
//
// The record is a mapping of text keys to JSON values: `kind`, `version`,
// `scene`, `slot`, `view_layer`, `pass`, `view`, `channels`, `tree`, `viewer`,
// `node_uid`, `data`, `image`, `alpha_is_data`. Records come back from text
// stored in files, so every entry point checks the known fields' types before
// using them; a record of the wrong shape is an unsupported source binding.
#pragma once

#include "qm_module.hpp"
#include "qm_py.hpp"

#include <pybind11/pybind11.h>

#include <utility>

namespace qm::pass_binding {

namespace py = pybind11;

// The module's namespace holds the names it binds at import (json, uuid4,
// bpy, ...); the operations look them up there when they run, as module
// globals are looked up (`qm::global`).
void import_names();

// Sentences for the user.
inline constexpr const char* kUnsupported = "Unsupported source binding";
inline constexpr const char* kDuplicateIdentity =
    "The Viewer source identity is duplicated; remove the duplicate identity before rebinding";
inline constexpr const char* kNoReferences = "The persistent source references are unavailable";
inline constexpr const char* kSceneGone = "The bound source scene was removed or its legacy name cannot be resolved";
inline constexpr const char* kTreeGone = "The bound compositor tree was removed or replaced";
inline constexpr const char* kViewerGone = "The bound Viewer was removed or its identity is duplicated";
inline constexpr const char* kLegacyViewer =
    "This legacy binding does not identify a Viewer; import a named Viewer again";
inline constexpr const char* kSelectViewer = "Select an available named Viewer in the source scene";
inline constexpr const char* kSnapshotGone = "The bound Viewer snapshot was removed";
inline constexpr const char* kTreeReplaced = "The bound compositor tree was replaced";
inline constexpr const char* kEmbeddedTree =
    "This Blender keeps the compositor tree inside the scene, where a layer cannot be bound to its Viewer; "
    "binding a Viewer needs the scene's compositor node group of Blender 5 or later";
inline constexpr const char* kActiveChanged = "The active Viewer changed during source capture";

// ID property of a compositor node that holds its Viewer identity.
inline constexpr const char* kSourceUid = "_qm_source_uid";

// A RuntimeError carrying one sentence for the user.
[[noreturn]] void refuse(const char* sentence);
// Refuses a compositor tree embedded in its scene (older hosts), which a
// layer's ID property cannot hold.
void refuse_embedded(const py::object& tree);

// Membership by equality: the host's `in` takes names only.
inline bool contains(py::handle collection, py::handle item) {
    for (py::handle entry : collection)
        if (qm::equal(entry, item)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Records (record.cpp)

// A new dict holding the entries of `binding`, whose known fields have their
// types (`version` and `slot` ints, not bools; names text; `channels` a list
// of texts); "Unsupported source binding" for anything else, and for a
// binding that is not a mapping of text keys.
py::dict checked_copy(py::handle binding);

// The value under `key` of a record (a binding made by `checked_copy`, a
// part of a pass file's catalog), or a null object when absent.
py::object field(const py::dict& record, const char* key);

// True when a checked record's version is 2 or more (absent counts as 0).
bool is_current(const py::dict& record);

// The four entries of a references tuple (scene, tree, node, image), unpacked
// as Python unpacks: ValueError for another length.
struct Refs {
    py::object scene, tree, node, image;
};
Refs unpack_refs(py::handle refs);

py::dict make_binding(py::object binding, py::object scene, py::object tree, py::object node,
                      py::object image);
void store_binding(py::object layer, py::object binding, py::object refs);

// ---------------------------------------------------------------------------
// Resolution (resolve.cpp)

py::object viewer_tree(py::object scene);
py::object viewer_image();
py::tuple viewer_target(py::object scene, py::object choice);
py::tuple binding_refs(py::object binding, py::object layer);
void viewer_ready(py::object binding, py::object refs);

// Defines the binding operations on the module, in their order.
void define_binding(py::module_& m);

// ---------------------------------------------------------------------------
// Render-pass files, decoding and capture (catalog.cpp, decode.cpp,
// capture.cpp)

inline constexpr const char* kNoRenderData = "The selected render slot has no saved render data";
inline constexpr const char* kPassTooLarge = "Render pass exceeds the capture memory budget";
inline constexpr const char* kDisplayTooLarge = "Render display window exceeds capture budget";
inline constexpr const char* kRenderUnavailable = "Render Result is unavailable";
inline constexpr const char* kPassGone = "This slot no longer contains the bound render pass";
inline constexpr const char* kNoSnapshotPixels = "The bound Viewer snapshot has no pixel data";
inline constexpr const char* kEvaluateViewer =
    "Evaluate the bound Viewer through Update From Source before capturing it";

// The side of a pass as the layered-file reader reports it: a whole number
// from 1 (ValueError naming `what` otherwise). Sides beyond the range of
// long long come back as one more than the capture side limit, so that the
// budget refuses them.
long long pass_side(py::handle value, const char* what);

// Refuses a pass of `width` x `height` pixels ("Render pass exceeds the
// capture memory budget") above the side limit or the memory budget.
void check_pass_budget(long long width, long long height, py::handle memory_budget);

// Two whole numbers within the range of OpenEXR window coordinates (the
// 32-bit signed integers), as a window corner or size is given: TypeError or
// ValueError naming `what` otherwise.
std::pair<long long, long long> window_pair(py::handle value, const char* what);

py::str render_file(py::object image, py::object slot, py::object directory, py::object scene);
py::list catalog(py::object path, py::object scene);
py::object decode_pass(py::object path, py::object spec);
py::object decode_preview(py::object path, py::object spec, py::object limit);
py::object capture(py::object binding, py::object context, py::object layer);

// Define the pass-file operations and capture (render_file, catalog,
// decode_pass, capture), then, last of all, decode_preview.
void define_capture(py::module_& m);
void define_preview(py::module_& m);

// ---------------------------------------------------------------------------
// Viewer activation and snapshots (viewer.cpp)

py::object snapshot_viewer(py::object name, py::object pixels, py::object node_name, py::object binding);
py::tuple activate_viewer(py::object context, py::object name, py::object scene, py::object tree);
void restore_editor(py::object borrowed);

// Define snapshot_viewer, activate_viewer and restore_editor, in that order.
void define_viewer(py::module_& m);

}  // namespace qm::pass_binding
