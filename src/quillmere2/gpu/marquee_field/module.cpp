// quillmere2.gpu.marquee_field: selection masks held on the GPU as
// single-channel surfaces, built, combined and modified by full-screen
// fragment passes without reading them back.
#include "marquee_field.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

namespace {

namespace py = pybind11;
using namespace qm::marquee;

void fill(py::module_& m) {
    m.attr("gpu") = py::module_::import("gpu");
    m.attr("np") = py::module_::import("numpy");
    m.attr("batch_for_shader") = qm::import_name("gpu_extras.batch", "batch_for_shader");
    g_programs = qm::keep(py::dict());
    m.attr("_programs") = g_programs;
    define_surface(m);
    define_passes(m);
    define_polygon(m);
    define_operations(m);
    define_sample(m);
    define_filters(m);
    define_from_image(m);
}

}  // namespace

QM_DEFINE_MODULE(fill, "Single-channel GPU selection masks. No canvas readback on the normal path.")
