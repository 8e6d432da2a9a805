// quillmere2.gpu.coverage_fields: coverage and distance maps of the stroke,
// glow and shadow layer styles, rendered on the GPU into scratch surfaces
// borrowed from a shared pool.
//
// This module and quillmere2.gpu.tent_filter use each other; each looks the
// other's functions up when it runs them, never while it loads, so either may
// be imported first.
#include "coverage_fields.hpp"
#include "coverage_fields_glsl.hpp"
#include "qm_module.hpp"

#include <string>

namespace {

namespace py = pybind11;
using namespace qm::coverage;

// Empties the lookup-texture cache, the surface pool and the tent blur's
// kernel cache; what they held is released with its last reference.
void clear() {
    py::reinterpret_borrow<py::dict>(tables.luts).clear();
    py::reinterpret_borrow<py::dict>(tables.pool).clear();
    qm::import_name("quillmere2.gpu.tent_filter", "clear")();
}

void fill(py::module_& m) {
    namespace glsl = qm::glsl;
    const std::string prelude = glsl::distance_prelude;
    m.attr("DISTANCE") = py::str(prelude);
    tables.seed = qm::keep_text(m, "SEED", prelude + glsl::seed_main);
    tables.jump = qm::keep_text(m, "JUMP", prelude + glsl::jump_main);
    tables.map = qm::keep_text(m, "MAP", prelude + glsl::map_main);
    tables.shape = qm::keep_text(m, "SHAPE", glsl::shape);
    tables.post = qm::keep_text(m, "POST", glsl::post);
    tables.zero = qm::keep_text(m, "_ZERO", glsl::zero);
    tables.stroke_maps = qm::keep_text(m, nullptr, glsl::stroke_maps);
    tables.shape_copy = qm::keep_text(m, nullptr, glsl::shape_copy);
    m.attr("ALPHA") = py::str(glsl::host_alpha);

    define_surfaces(m);
    define_lookup(m);
    define_distance(m);
    define_coverage(m);
    m.def("clear", &clear, "Empty the lookup textures, the surface pool and the tent kernels.");
}

}  // namespace

QM_DEFINE_MODULE(fill, "GPU-only coverage maps for Stroke, Glow and Shadow layer effects.")
