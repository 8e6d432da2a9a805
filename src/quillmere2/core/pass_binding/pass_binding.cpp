// Render sources of layers: the source binding record, its resolution and
// validation against the host's data, render slots written as multilayer
// OpenEXR files with the catalog of their passes, pass decoding and
// previews, the capture of a binding's pixels, and the evaluation of a
// compositor Viewer in a borrowed editor with its output kept as a
// snapshot image.
//
// At import the module binds the standard modules and names its operations
// use (json, tempfile, os, uuid4, Path), the host API `bpy` and NumPy as `np`.
// Every call into another module of the package or the add-on is imported
// inside the operation that needs it, when it runs.
#include "qm_module.hpp"
#include "qm_py.hpp"

#include "binding.hpp"

namespace {

namespace py = pybind11;

void fill(py::module_& m) {
#if PY_VERSION_HEX < 0x030D0000
    // Only the 3.13 build of this module carries the publisher banner.
    py::delattr(m, "__quillmere_publisher__");
#endif
    qm::pass_binding::import_names();
    m.attr("json") = py::module_::import("json");
    m.attr("tempfile") = py::module_::import("tempfile");
    m.attr("os") = py::module_::import("os");
    m.attr("uuid4") = qm::import_name("uuid", "uuid4");
    m.attr("Path") = qm::import_name("pathlib", "Path");
    m.attr("bpy") = py::module_::import("bpy");
    m.attr("np") = py::module_::import("numpy");

    qm::pass_binding::define_binding(m);
    qm::pass_binding::define_capture(m);
    qm::pass_binding::define_viewer(m);
    qm::pass_binding::define_preview(m);
}

}  // namespace

QM_DEFINE_MODULE(fill, "Render slots/passes and named Viewer snapshots share one source binding.")
