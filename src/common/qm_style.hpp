// Reading layer-style records and running the style passes: numbers as the
// passes receive them, the size clamp every style pass shares, lookups in
// the records, and the outside pass runner.
#pragma once

#include "qm_array.hpp"
#include "qm_py.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace qm {

namespace py = pybind11;

// Python's float(value): the conversion's own error for what is no number.
inline double to_double(py::handle value) {
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    const double x = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return x;
}

// A double as the nearest 32-bit float, infinity beyond its range (as NumPy
// rounds), without the undefined behaviour of an out-of-range cast.
inline float to_float32(double x) {
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    // Halfway between the largest float and the next power of two: from here
    // on a value rounds to infinity.
    constexpr double kOverflow = kMax + 0x1p103;
    if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
    if (x >= kOverflow) return std::numeric_limits<float>::infinity();
    if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
    if (x > kMax) return std::numeric_limits<float>::max();
    if (x < -kMax) return -std::numeric_limits<float>::max();
    return static_cast<float>(x);
}

// Whether a number stays finite when a pass receives it as a 32-bit float.
inline bool finite32(double x) { return std::isfinite(to_float32(x)); }

// A number the passes receive as a finite 32-bit float: TypeError for what
// is no number, ValueError for NaN, infinities and numbers beyond that range.
inline double shader_number(py::handle value, const std::string& what) {
    const double x = finite_number(value, what, true);
    if (!finite32(x))
        throw py::value_error(what + " must be a number within the 32-bit float range, not " +
                              std::string(py::str(value)));
    return x;
}

// An opacity as the passes receive it: limited to 0..1, NaN counting as 0.
inline double unit_opacity(double x) { return std::isnan(x) ? 0.0 : py_max(0.0, py_min(x, 1.0)); }

// An opacity read from a record field: TypeError for what is no number, then
// limited to 0..1 with NaN as 0.
inline double opacity_number(py::handle value, const std::string& what) {
    return unit_opacity(real_number(value, what, true));
}

// A number the passes receive as a 32-bit float, or `fallback` when it
// would not be finite.
inline double finite_or(double value, double fallback) { return finite32(value) ? value : fallback; }

// A number of a colour record as the style paths read it: a float or an int
// that would not be finite as a 32-bit float reads as 0.0; anything else
// (numbers that are, and what is no number, left to the reader's own
// checks) as itself.
inline py::object finite_channel(py::handle value) {
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())))
        return py::reinterpret_borrow<py::object>(value);
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();  // an integer beyond every double
        return py::float_(0.0);
    }
    return finite32(x) ? py::reinterpret_borrow<py::object>(value) : py::float_(0.0);
}

// Largest style size in pixels (a stroke's width, a glow's or shadow's
// extent) any pass draws.
constexpr double kMaxStyleSize = 512.0;

// A style size clamped to 0..512: NaN counts as 0, +inf as 512.
inline double style_size(double size) { return py_max(0.0, py_min(size, kMaxStyleSize)); }

// `record.get(key, fallback)`, the way style records are read.
inline py::object style_get(py::handle record, const char* key, py::handle fallback) {
    return record.attr("get")(key, fallback);
}

// The five style kinds, the keys of style records.
inline constexpr const char* kStyleKinds[] = {"Stroke", "OuterGlow", "InnerGlow", "DropShadow", "InnerShadow"};

// The kind and parameters of a style record the GPU style passes can draw:
// a dict with exactly one key, that key a style kind, its parameters a dict
// whose `common`, when present, is a dict too. Nothing for any other value.
// The one test of both the GPU composition and the GPU-support question.
inline std::optional<std::pair<py::object, py::object>> drawable_style(py::handle item) {
    if (!PyDict_Check(item.ptr())) return std::nullopt;
    const Py_ssize_t size = PyObject_Size(item.ptr());
    if (size < 0) throw py::error_already_set();
    if (size != 1) return std::nullopt;
    py::iterator keys = py::iter(item);
    if (keys == py::iterator::sentinel()) return std::nullopt;
    py::object kind = py::reinterpret_borrow<py::object>(*keys);
    bool known = false;
    for (const char* name : kStyleKinds)
        if (!known && equal(py::str(name), kind)) known = true;
    if (!known) return std::nullopt;
    py::object params = py::reinterpret_borrow<py::object>(item)[kind];
    if (!PyDict_Check(params.ptr())) return std::nullopt;
    // A missing `common` reads as an empty dict.
    if (!PyDict_Check(style_get(params, "common", py::dict()).ptr())) return std::nullopt;
    return std::make_pair(std::move(kind), std::move(params));
}

// The outside pass runner, bound once per operation when it starts.
struct PassRunner {
    py::object draw = import_name("quillmere2.gpu.effects", "pass_draw");

    void operator()(const char* name, py::handle target, py::handle source, const py::dict& samplers,
                    const py::dict& kinds, const py::dict& values) const {
        draw(name, target, source, samplers, kinds, values);
    }
};

}  // namespace qm
