// quillmere2.gpu.parent_composer: a layer composed with its layer style
// (drop shadows, outer and inner glows, inner shadows and strokes) over a
// backdrop on the GPU, and a style applied to an image as a filter. Every
// per-effect image comes from quillmere2.gpu.coverage_fields, drawn into its
// scratch surfaces; every pass is one call of the outside pass runner.
#include "composer.hpp"
#include "parent_composer_glsl.hpp"
#include "qm_module.hpp"

#include <string>

namespace {

namespace py = pybind11;
using namespace qm::composer;

// Empties the caches the style passes rely on: the lookup textures, the
// scratch-surface pool and the tent kernels.
void clear() { coverage_attr("clear")(); }

void fill(py::module_& m) {
    namespace glsl = qm::glsl;
    const std::string prelude = glsl::canvas_texel;
    tables.paint = qm::keep_text(m, "PAINT", prelude + glsl::paint_main);
    tables.bounds = qm::keep_text(m, "BOUNDS", glsl::bounds);
    tables.reduce = qm::keep_text(m, "REDUCE", glsl::reduce);
    tables.finish = qm::keep_text(m, "FINISH", prelude + glsl::finish_main);
    tables.filter_finish = qm::keep_text(m, nullptr, prelude + glsl::filter_finish_main);
    tables.accumulate = qm::keep_text(m, nullptr, glsl::stroke_accumulate);
    tables.cover = qm::keep_text(m, nullptr, glsl::stroke_cover);
    tables.stroke_finish = qm::keep_text(m, nullptr, prelude + glsl::stroke_finish_main);

    define_records(m);
    define_paint(m);
    define_strokes(m);
    define_bounds(m);
    define_compose(m);
    m.def("clear", &clear, "Empty the lookup textures, the surface pool and the tent kernels.");
}

}  // namespace

QM_DEFINE_MODULE(fill, nullptr)
