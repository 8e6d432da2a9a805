// quillmere2.compositor.interactive: coalesced live previews of documents'
// composites. The module's contents, in the order loading defines them;
// loading registers no timer and imports no other module of the package.
#include "interactive.hpp"

#include "qm_module.hpp"

namespace qm::live {
namespace {

// Fills the module's namespace with host modules, an empty pending table, limits and functions.
// The C++ code finds `_pending`, `bpy`, `time` and `preview_scale` here again by name at each
// call, so renaming one breaks its callers at run time, while a replaced one takes effect at the
// next call.
void fill(py::module_& m) {
    for (const char* name : {"json", "math", "time", "bpy"}) m.attr(name) = py::module_::import(name);
    m.attr("_pending") = py::dict();
    m.attr("_INTERVAL") = kInterval;
    m.attr("_IDLE") = kIdle;
    m.attr("_MAX_PIXELS") = kMaxPixels;
    m.attr("_MAX_EDGE") = kMaxEdge;

    m.def("preview_scale", &preview_scale, py::arg("width"), py::arg("height"),
          "The factor a document of this size is shrunk by for a live preview.");
    m.def("scale_draws", &scale_draws, py::arg("draws"), py::arg("scale"),
          "Scale the pixel sizes of draw records for a preview, in place.");
    m.def("request", &request, py::arg("context"), py::arg("scene"), py::arg("document"),
          "Ask for a new composite of a document shown in a window.");
    m.def("cancel", &cancel, py::arg("scene") = py::none(), py::arg("document") = py::none(),
          py::arg("owner") = py::none(), "Forget the pending composites that match.");
    m.def("clear", &clear, "Forget every pending composite and stop the preview timer.");
    // None when the window has closed or shows another scene, automatic compositing is off, or the
    // document or its composite image is gone; area and region may be None in the tuple.
    m.def("_resolve", &resolve, py::arg("entry"), "The live host objects of a pending composite, or None.");
    // An area or region of None is left out of the override instead of being passed on.
    m.def("_override", &override_context, py::arg("window"), py::arg("area"), py::arg("region"),
          "The context override a pending composite is composed in.");
    m.def("_ready", &ready, py::arg("document"), "Whether every lookup table of the document is ready.");
    m.def("_editing_text", &editing_text, py::arg("scene"), py::arg("document"),
          "Whether a text layer of the document is being edited.");
    // Returns the runner state's `lut_pending`, False when unset, even if nothing was composed.
    m.def("_preview", &preview, py::arg("scene"), py::arg("document"), py::arg("window"),
          "Compose and publish one reduced preview of a document.");
    m.def("_tick", &tick, "The preview timer.");
    m.def("flush", &flush, "Compose every pending document at full resolution now.");
}

}  // namespace
}  // namespace qm::live

QM_DEFINE_MODULE(qm::live::fill, nullptr)
