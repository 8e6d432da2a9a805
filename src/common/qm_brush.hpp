// The brush arguments that the GPU stroke buffer and its CPU fallback take
// alike (colour, falloff name), read and checked the same way by both.
#pragma once

#include "qm_array.hpp"
#include "qm_instance.hpp"
#include "qm_py.hpp"

#include <cfloat>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>

namespace qm {

// A number that is finite once stored in single precision; ValueError
// otherwise (TypeError for what is not a number), naming `what`.
inline float finite_single(py::handle value, const std::string& what) {
    const double x = real_number(value, what);
    if (!std::isfinite(x) || std::fabs(x) > static_cast<double>(FLT_MAX))
        raise(PyExc_ValueError, what + " must be a finite number, not " + std::string(py::repr(value)));
    return static_cast<float>(x);
}

// The brush colour `color`, a sequence (or mapping) of four numbers
// (r, g, b, a) read as `color[0]` to `color[3]`, into `rgba`; entries past
// the fourth are not read. TypeError for what cannot be indexed, IndexError
// for fewer than four entries, and the errors of `finite_single` per entry.
inline void brush_rgba(py::handle color, float rgba[4]) {
    if (Py_TYPE(color.ptr())->tp_as_mapping == nullptr && !PySequence_Check(color.ptr()))
        raise(PyExc_TypeError, std::string("color must be a sequence of four numbers (r, g, b, a), not ") +
                                   Py_TYPE(color.ptr())->tp_name);
    static const char* kChannels[] = {"color's red", "color's green", "color's blue", "color's alpha"};
    for (int i = 0; i < 4; ++i) {
        PyObject* entry = PyObject_GetItem(color.ptr(), py::int_(i).ptr());
        if (entry == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_IndexError)) {
                PyErr_Clear();
                raise(PyExc_IndexError, "color needs four entries (r, g, b, a), not " + std::to_string(i));
            }
            throw py::error_already_set();
        }
        rgba[i] = finite_single(py::reinterpret_steal<py::object>(entry), std::string("The ") + kChannels[i]);
    }
}

// The names of the brush falloff profiles, in the order of their ids (the
// profile the dab programs select by number).
inline constexpr const char* kBrushFalloffs[] = {"SMOOTH", "SPHERE",         "ROOT",     "SHARP",
                                                 "LINEAR", "INVERSE_SQUARE", "CONSTANT", "SOFT"};

// The id of the falloff profile `name`. The lookup is exact and
// case-sensitive; anything else (other text, a lower-case spelling, no text
// at all) is "SMOOTH", id 0.
inline int brush_falloff_id(py::handle name) {
    const std::optional<std::string> text = utf8_of(name);
    if (text)
        for (int id = 0; id < static_cast<int>(std::size(kBrushFalloffs)); ++id)
            if (*text == kBrushFalloffs[id]) return id;
    return 0;
}

// Binds `dab(cx, cy, radius, color, hardness, flow, falloff="SMOOTH",
// buildup=False, density=1.0)` on `cls`, the class bound to the stroke
// buffer `Buffer`: one dab stamped as a call of `self.dabs` with a batch of
// one record, so that a subclass's `dabs` stamps it too. The call counts one
// level of nesting (`where`, as for RecursionGuard) and refuses an instance
// that was never constructed.
template <class Buffer, class Class>
void def_single_dab(Class& cls, const char* where) {
    cls.def(
        "dab",
        [where](py::object self, py::object cx, py::object cy, py::object radius, py::object color,
                py::object hardness, py::object flow, py::object falloff, py::object buildup, py::object density) {
            const RecursionGuard nesting(where);
            initialised<Buffer>(self);
            py::list batch;
            batch.append(py::make_tuple(cx, cy, radius, flow, density));
            self.attr("dabs")(batch, color, hardness, falloff, buildup);
        },
        py::arg("cx"), py::arg("cy"), py::arg("radius"), py::arg("color"), py::arg("hardness"), py::arg("flow"),
        py::arg("falloff") = "SMOOTH", py::arg("buildup") = false, py::arg("density") = 1.0, "Stamp one dab.");
}

}  // namespace qm
