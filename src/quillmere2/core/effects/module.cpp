// quillmere2.core.effects: layer-style records, their CPU application and
// the GPU-support test. The module imports json, math and numpy when it
// loads and builds TYPES; what it calls of the add-on's other modules it
// imports inside each call.
#include "qm_module.hpp"
#include "qm_py.hpp"

#include "effects.hpp"

namespace qm::effects {

Shared& shared() {
    static Shared state;
    return state;
}

namespace {

void fill(py::module_& m) {
    py::module_ json = py::module_::import("json");
    py::module_ np = py::module_::import("numpy");
    m.attr("json") = json;
    m.attr("math") = py::module_::import("math");
    m.attr("np") = np;
    shared().loads = qm::keep(json.attr("loads"));
    shared().dumps = qm::keep(json.attr("dumps"));
    shared().np = qm::keep(np);

    py::dict types;
    for (const StyleKind& kind : kKinds) types[py::str(kind.adjust_type)] = py::str(kind.name);
    m.attr("TYPES") = types;
    shared().types = qm::keep(types);

    add_record_functions(m);
    add_apply_functions(m);
    add_compose_functions(m);
}

}  // namespace
}  // namespace qm::effects

QM_DEFINE_MODULE(qm::effects::fill, "Tessarine layer-style definitions shared by GPU rendering and PSD mapping.")
