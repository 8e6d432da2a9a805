// Live previews of a document's composite: what the module's files share.
//
// Requests (`request`, `cancel`, `clear`) record per scene, document and
// window that a composite is due, in the module table `_pending`; the host
// timer `_tick` turns the records into reduced previews at most every
// `_INTERVAL` and into one exact composite once `_IDLE` has passed since the
// last request; `flush` composes every record exactly at once. The GPU
// compositor runner (`quillmere2.compositor.run`, outside code) composes;
// previews are published into the composite image's own GPU texture.
//
// Everything here is glue over host objects on the host's main thread. The
// module's functions call one another through the module's attributes, and
// read `_pending` and `time` from it at each call, as code of a Python
// module would find its globals.
#pragma once

#include "qm_module.hpp"
#include "qm_py.hpp"

#include <pybind11/pybind11.h>

namespace qm::live {

namespace py = pybind11;

inline constexpr double kInterval = 1.0 / 30.0;  // least time between two previews of a record
inline constexpr double kIdle = 0.18;            // quiet time before the exact composite
inline constexpr long kMaxPixels = 524288;       // pixel budget of a preview
inline constexpr long kMaxEdge = 1536;           // longest side of a preview
inline constexpr double kFirstInterval = 0.001;  // the timer's first run after a request
inline constexpr double kTickInterval = 0.01;    // the timer while records remain
inline constexpr double kRefusedInterval = 0.05; // the timer while the GPU is refused

// State and bound names live in this module's namespace (`qm::global`).
inline py::object pending() { return qm::global("_pending"); }
inline py::object bpy() { return qm::global("bpy"); }

// A name of the outside GPU compositor runner, imported at each call.
inline py::object runner(const char* name) { return qm::import_name("quillmere2.compositor.run", name); }

// The GPU-use policy's answer now.
inline bool gpu_allowed() { return qm::truthy(qm::import_name("quillmere2.core.gpu_lockout", "gpu_allowed")()); }

// A reading of the monotonic clock, through the module's `time`.
inline py::object monotonic() { return qm::global("time").attr("monotonic")(); }

// `table.pop(key, None)`: removing a key that may be missing.
inline void discard(const py::object& table, const py::object& key) { table.attr("pop")(key, py::none()); }

// Preview scaling (scaling.cpp).
py::float_ preview_scale(py::handle width, py::handle height);
void scale_draws(py::handle draws, py::handle scale);

// Requests (requests.cpp).
void request(py::object context, py::object scene, py::object document);
void cancel(py::object scene, py::object document, py::object owner);
void clear();

// Records back to host objects, and previews (publish.cpp).
py::object resolve(py::object entry);
py::object override_context(py::object window, py::object area, py::object region);
py::object preview(py::object scene, py::object document, py::object window);

// The timer and the exact composites (timer.cpp).
bool ready(py::object document);
py::object editing_text(py::object scene, py::object document);
py::object tick();
void flush();

}  // namespace qm::live
