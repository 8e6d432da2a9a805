// quillmere2.core.effects: layer-style records, their CPU application and
// the GPU-support test. The module imports json, math and numpy when it
// loads and builds TYPES; what it calls of the add-on's other modules it
// imports inside each call.
#include "qm_module.hpp"
#include "qm_py.hpp"

#include "effects.hpp"

namespace qm::effects {

namespace {

void fill(py::module_& m) {
    m.attr("json") = py::module_::import("json");
    m.attr("math") = py::module_::import("math");
    m.attr("np") = py::module_::import("numpy");

    py::dict types;
    for (const StyleKind& kind : kKinds) types[py::str(kind.adjust_type)] = py::str(kind.name);
    m.attr("TYPES") = types;

    add_record_functions(m);
    add_apply_functions(m);
    add_compose_functions(m);
}

}  // namespace
}  // namespace qm::effects

QM_DEFINE_MODULE(qm::effects::fill, "Tessarine layer-style definitions shared by GPU rendering and PSD mapping.")
