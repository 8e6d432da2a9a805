// Render results and capture.
//
// At import the module binds `initial_hdr` of the source-semantics module
// (so a failure to import it fails this import), the temporary-directory and
// path facilities (tempfile, os, shutil), the host API `bpy` and NumPy as
// `np`, and sets up its state: the render-output image types `_TRANSIENT`,
// the render-slot choice cache `_slot_cache`, and `_shader` and `_batch` of
// the GPU readback, built on first use. Every other collaborator (the
// document utilities, the scene saver, the layered-file package, the GPU
// services, the documents, the source bindings, the compositor driver) is
// imported inside the operation that needs it, when it runs.
#include "output_grab.hpp"

#include "qm_module.hpp"
#include "qm_py.hpp"

namespace {

namespace py = pybind11;
namespace og = qm::output_grab;

void fill(py::module_& m) {
    m.attr("initial_hdr") = qm::import_name("quillmere2.core.feed_semantics", "initial_hdr");
    m.attr("tempfile") = py::module_::import("tempfile");
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("bpy") = py::module_::import("bpy");
    m.attr("np") = py::module_::import("numpy");
    m.attr("_TRANSIENT") = py::reinterpret_steal<py::object>(
        PyFrozenSet_New(py::make_tuple("RENDER_RESULT", "COMPOSITING").ptr()));
    m.attr("_slot_cache") = py::dict();
    m.attr("_shader") = py::none();
    m.attr("_batch") = py::none();
    og::make_too_large_texture_error();

    m.def("is_result", &og::is_result, py::arg("image"),
          "Whether an image is render output: the render result or a compositor Viewer image.");
    m.def("result_source", &og::result_source, py::arg("dc"),
          "The render result or Viewer image a document was opened from, or None.");
    m.def("slot_items", &og::slot_items, py::arg("self"), py::arg("context"),
          "Choice items of the render slots of a document's source result.");
    m.def("slot_get", &og::slot_get, py::arg("self"), "The render-slot choice of a document, within its items.");
    m.def("slot_set", &og::slot_set, py::arg("self"), py::arg("value"), "Store a document's render-slot choice.");
    m.def("_gpu_pixels", &og::gpu_pixels, py::arg("image"),
          "Straight-alpha pixels of an image's GPU texture, read back through a pooled offscreen.");
    m.def("_exr_pixels", &og::exr_pixels, py::arg("image"), py::arg("scene") = py::none(),
          "Straight-alpha pixels of a result saved to a temporary OpenEXR file and loaded back.");
    m.def("capture_pixels", &og::capture_pixels, py::arg("image"), py::arg("slot") = 0,
          py::arg("scene") = py::none(),
          "Straight-alpha pixels of a render result slot or Viewer image, within the capture budget.");
    m.def("snapshot", &og::snapshot, py::arg("name"), py::arg("pixels"),
          "A new image holding a pixel array, recorded in the history.");
    m.def("binding_for_result", &og::binding_for_result, py::arg("image"), py::arg("scene"),
          "(binding, refs) that opening this render result or Viewer image binds its layer with.");
    m.def("open_result", &og::open_result, py::arg("context"), py::arg("image"),
          "Open the render result or the current Viewer as a new document with one bound layer.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
