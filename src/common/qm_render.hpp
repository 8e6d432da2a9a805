// Render slots and the capture budget, shared by the modules that save and
// capture the host's render results.
#pragma once

#include "qm_array.hpp"
#include "qm_py.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qm {

namespace py = pybind11;

// A capture is refused when a side is longer than this many pixels, or when
// width * height * kCaptureBytesPerPixel exceeds the layered-file package's
// memory budget.
inline constexpr long long kCaptureSideLimit = 16384;
inline constexpr long long kCaptureBytesPerPixel = 64;

// The index a render slot number stands for when 0 <= slot < count, else
// nothing. A slot that is not a whole number (a bool included) is a
// TypeError: it would name no slot of any image.
inline std::optional<long long> render_slot_index(py::handle slot, long long count) {
    if (PyBool_Check(slot.ptr()) || !PyIndex_Check(slot.ptr()))
        throw py::type_error("A render slot must be a whole number, not " +
                             std::string(py::str(py::type::of(slot).attr("__name__"))));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(slot.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < 0 || n >= count) return std::nullopt;
    return n;
}

// A side of an image as the host reports it: a whole number from 0 to
// 2^31 - 1 (TypeError or ValueError naming `what` otherwise).
inline long long image_side(py::handle value, const char* what) {
    return whole_number(value, what, 0, INT32_MAX);
}

// True when a capture of `width` x `height` pixels is refused: a side longer
// than the side limit (tested first, so the budget is not asked then), else
// width * height * 64 above what `memory_budget()` returns; a product equal
// to the budget passes. The budget is a number of bytes: an int is compared
// exactly, any other real number as a double; NaN is refused as a budget.
inline bool over_capture_budget(long long width, long long height, py::handle memory_budget) {
    if (width > kCaptureSideLimit || height > kCaptureSideLimit) return true;
    const long long bytes = width * height * kCaptureBytesPerPixel;
    py::object budget = memory_budget();
    if (PyLong_Check(budget.ptr()) && !PyBool_Check(budget.ptr())) {
        const int r = PyObject_RichCompareBool(py::int_(bytes).ptr(), budget.ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    const double limit = real_number(budget, "The capture memory budget");
    if (std::isnan(limit)) throw py::value_error("The capture memory budget must be a number of bytes, not nan");
    return static_cast<double>(bytes) > limit;
}

// Prints one line "QuillMere: <what>" followed by the exception, as the
// system reports a failure it carries on after.
inline void report_failure(const std::string& what, const py::error_already_set& error) {
    py::module_::import("builtins").attr("print")("QuillMere: " + what, error.value());
}

}  // namespace qm
