// Layer styles: the style record of a style layer and its layer style
// properties (record.cpp), the CPU application of a style through the
// native style renderer with the GPU-support test (apply.cpp), and the style
// composition of a style scope on the CPU (compose.cpp). module.cpp binds
// them; each part adds its functions through its own `add_*`.
#pragma once

#include "qm_module.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <string_view>

namespace qm::effects {

namespace py = pybind11;

// The five style kinds: host `adjust_type` value and style name, the key of
// a style record, in table order.
struct StyleKind {
    const char* adjust_type;
    const char* name;
};
inline constexpr std::array<StyleKind, 5> kKinds = {{
    {"STROKE", "Stroke"},
    {"OUTER_GLOW", "OuterGlow"},
    {"INNER_GLOW", "InnerGlow"},
    {"DROP_SHADOW", "DropShadow"},
    {"INNER_SHADOW", "InnerShadow"},
}};

// The names bound at load (`json`, `np`, `TYPES`: adjust_type -> style
// name) are this module's attributes, looked up at each use.
inline py::object numpy() { return qm::global("np"); }
inline py::object style_types() { return qm::global("TYPES"); }

// Record text as every writer of the record encodes it: compact separators,
// members in insertion order, non-ASCII escaped, floats in their shortest
// round-trip form (Python's own encoder, so the text matches it exactly).
py::str record_text(py::handle value);

// The member `key` of a dict, or a null object when it has none.
inline py::object member(py::handle dict, const char* key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// In a colour record ({"c": [r, g, b, ...], "alpha": a}), every number of
// `c` and `alpha` that is not finite as a 32-bit float set to 0 (a new `c`
// list when one changes); whether anything changed. Anything that is not a
// dict is left alone.
bool make_colour_finite(py::handle colour);

// A copy of a colour record with `make_colour_finite` applied; anything that
// is not a dict comes back as it is.
py::object finite_colour(py::handle colour);

void add_record_functions(py::module_& m);
void add_apply_functions(py::module_& m);
void add_compose_functions(py::module_& m);

}  // namespace qm::effects
