// Arrays and numbers at the module boundary.
//
// Arrays are read and written through the buffer protocol (never through
// pybind11's array_t or the NumPy C API, whose layout assumptions break with
// NumPy 2), and new arrays are made by calling NumPy. Every entry point checks
// what it is given here, once, with a sentence for the caller; the pixel
// kernels behind it then trust shapes, strides and element types.
#pragma once

#include <pybind11/pybind11.h>

#include "qm_scalar.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qm {

namespace py = pybind11;

// The element type a buffer format describes, or nothing for formats the
// kernels do not read (other byte orders, long double, complex, records).
inline std::optional<Scalar> scalar_of(const std::string& format, py::ssize_t itemsize) {
    std::string f = format;
    const bool little = [] {
        const std::uint16_t probe = 1;
        return *reinterpret_cast<const unsigned char*>(&probe) == 1;
    }();
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && little) || (f[0] == '>' && !little) ||
                       (f[0] == '!' && !little)))
        f = f.substr(1);
    if (f.size() != 1) return std::nullopt;
    switch (f[0]) {
        case 'f': return itemsize == 4 ? std::optional(Scalar::F32) : std::nullopt;
        case 'd': return itemsize == 8 ? std::optional(Scalar::F64) : std::nullopt;
        case 'e': return itemsize == 2 ? std::optional(Scalar::F16) : std::nullopt;
        case '?': return itemsize == 1 ? std::optional(Scalar::Bool) : std::nullopt;
        case 'b': case 'h': case 'i': case 'l': case 'q':
            switch (itemsize) {
                case 1: return Scalar::I8;
                case 2: return Scalar::I16;
                case 4: return Scalar::I32;
                case 8: return Scalar::I64;
                default: return std::nullopt;
            }
        case 'B': case 'H': case 'I': case 'L': case 'Q':
            switch (itemsize) {
                case 1: return Scalar::U8;
                case 2: return Scalar::U16;
                case 4: return Scalar::U32;
                case 8: return Scalar::U64;
                default: return std::nullopt;
            }
        default: return std::nullopt;
    }
}

// NumPy's name of an element type.
inline const char* dtype_name(Scalar type) {
    switch (type) {
        case Scalar::F32: return "float32";
        case Scalar::F64: return "float64";
        case Scalar::F16: return "float16";
        case Scalar::I8: return "int8";
        case Scalar::U8: return "uint8";
        case Scalar::I16: return "int16";
        case Scalar::U16: return "uint16";
        case Scalar::I32: return "int32";
        case Scalar::U32: return "uint32";
        case Scalar::I64: return "int64";
        case Scalar::U64: return "uint64";
        case Scalar::Bool: return "bool";
    }
    return "float32";
}

// "(2, 3, 4)", as Python prints a shape.
inline std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    if (shape.size() == 1) text += ",";
    return text + ")";
}

// A buffer seen through the buffer protocol: the view is held (and released)
// with the object; `type` is set when the elements are real numbers the
// kernels read in place.
struct Array {
    py::buffer_info info;
    std::optional<Scalar> type;

    int ndim() const { return static_cast<int>(info.ndim); }
    std::size_t shape(int axis) const { return static_cast<std::size_t>(info.shape[axis]); }
    std::ptrdiff_t stride(int axis) const { return static_cast<std::ptrdiff_t>(info.strides[axis]); }
    char* data() const { return static_cast<char*>(info.ptr); }
    std::size_t count() const {
        std::size_t n = 1;
        for (py::ssize_t s : info.shape) n *= static_cast<std::size_t>(s);
        return n;
    }
    bool is_float32() const { return type == Scalar::F32; }
    // The data pointer and every stride are multiples of the element size, so
    // elements may be read in place through a typed pointer (a buffer made at
    // a byte offset, or a field of a record array, may not be).
    bool aligned() const {
        const auto size = static_cast<std::uintptr_t>(info.itemsize);
        if (size == 0 || reinterpret_cast<std::uintptr_t>(info.ptr) % size != 0) return false;
        for (py::ssize_t s : info.strides)
            if (s % info.itemsize != 0) return false;
        return true;
    }
    // The kernels' view of a three-axis array.
    View3 view3() const {
        return View3{data(), {stride(0), stride(1), stride(2)}, {shape(0), shape(1), shape(2)}};
    }
    // Row-major and packed: element i of the flattened array at byte i * itemsize.
    bool c_contiguous() const {
        py::ssize_t expected = info.itemsize;
        for (int axis = ndim() - 1; axis >= 0; --axis) {
            if (info.shape[axis] != 1 && info.strides[axis] != expected) return false;
            expected *= info.shape[axis];
        }
        return true;
    }
};

// The buffer of `obj` (strided, with its format), or TypeError naming `what`
// when `obj` has none. `writable` asks for a view that may be written.
inline Array array_of(py::handle obj, const std::string& what, bool writable = false) {
    if (!PyObject_CheckBuffer(obj.ptr()))
        throw py::type_error(what + " needs an array, not " + std::string(py::str(py::type::of(obj).attr("__name__"))));
    auto* view = new Py_buffer();
    const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj.ptr(), view, flags) != 0) {
        delete view;
        if (writable && PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            throw py::value_error(what + " needs a writable array");
        }
        throw py::error_already_set();
    }
    py::buffer_info info(view);  // owns and releases the view
    std::optional<Scalar> type = scalar_of(info.format, info.itemsize);
    return Array{std::move(info), type};
}

// A float32 array of shape (height, width, channels) with `channels` in
// [min_channels, max_channels] and at least one pixel unless `allow_empty`;
// ValueError (TypeError for a non-array) with a sentence otherwise.
inline Array pixels_of(py::handle obj, const std::string& what, std::size_t min_channels = 4,
                       std::size_t max_channels = 4, bool allow_empty = false, bool writable = false) {
    Array a = array_of(obj, what, writable);
    const std::string channels =
        min_channels == max_channels ? std::to_string(min_channels)
                                     : std::to_string(min_channels) + " to " + std::to_string(max_channels);
    if (a.ndim() != 3 || a.shape(2) < min_channels || a.shape(2) > max_channels)
        throw py::value_error(what + " needs pixels of shape (height, width, " + channels +
                              "), not an array of shape " + shape_text(a.info.shape));
    if (!a.is_float32())
        throw py::value_error(what + " needs float32 pixels, not elements of format '" + a.info.format + "'");
    if (!allow_empty && (a.shape(0) == 0 || a.shape(1) == 0))
        throw py::value_error(what + " needs pixels with at least one pixel, not an array of shape " +
                              shape_text(a.info.shape));
    return a;
}

// A new NumPy array of the given shape and element type, uninitialised
// (`numpy.empty`) or zeroed.
inline py::object new_array(const std::vector<py::ssize_t>& shape, const char* dtype = "float32",
                            bool zeroed = false) {
    py::tuple dims(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
    py::object np = py::module_::import("numpy");
    return np.attr(zeroed ? "zeros" : "empty")(dims, py::arg("dtype") = dtype);
}

// The writable data of an array this module made (C-contiguous by making).
template <class T = float>
T* data_of(py::handle array) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request(true);
    return static_cast<T*>(info.ptr);
}

// ---------------------------------------------------------------------------
// Numbers

// The most pixels a side of any image or GPU buffer may count: far above what
// a GPU allows, and small enough that sizes multiply without overflow.
inline constexpr long long kMaxPixelSide = 1LL << 20;

// A whole number (int or anything with __index__, never a bool) within
// [lo, hi]: TypeError for other kinds, ValueError outside the range, both
// naming `what`.
inline long long whole_number(py::handle value, const std::string& what, long long lo, long long hi) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error(what + " must be a whole number, not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < lo || n > hi)
        throw py::value_error(what + " must be a whole number from " + std::to_string(lo) + " to " +
                              std::to_string(hi) + ", not " + std::string(py::str(index)));
    return n;
}

// A real number (float, int, or anything with __float__, never a bool unless
// `allow_bool`) as a double; TypeError otherwise. The value may be non-finite.
inline double real_number(py::handle value, const std::string& what, bool allow_bool = false) {
    if ((!allow_bool && PyBool_Check(value.ptr())) ||
        (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr()) &&
         Py_TYPE(value.ptr())->tp_as_number == nullptr))
        throw py::type_error(what + " must be a number, not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(what + " must be a number, not " +
                                 std::string(py::str(py::type::of(value).attr("__name__"))));
        }
        throw py::error_already_set();
    }
    return x;
}

// A finite real number; ValueError for NaN and infinities.
inline double finite_number(py::handle value, const std::string& what, bool allow_bool = false) {
    const double x = real_number(value, what, allow_bool);
    if (!std::isfinite(x)) throw py::value_error(what + " must be a finite number, not " + std::to_string(x));
    return x;
}

// Python's clamps, which keep their argument order with NaN:
// max(a, b) answers a unless b > a; min(a, b) answers a unless b < a.
inline double py_max(double a, double b) { return b > a ? b : a; }
inline double py_min(double a, double b) { return b < a ? b : a; }

// Text as UTF-8, or nothing when it is not text or cannot be encoded (a lone
// surrogate); never raises.
inline std::optional<std::string> utf8_of(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------
// Arrays of real numbers in any element type

// The buffer of `obj` when it exports one of an element type the kernels read
// (native byte order, real numbers), else nothing; never raises for a buffer
// it cannot use.
inline std::optional<Array> native_array(py::handle obj) {
    if (!PyObject_CheckBuffer(obj.ptr())) return std::nullopt;
    auto* view = new Py_buffer();
    if (PyObject_GetBuffer(obj.ptr(), view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        delete view;
        PyErr_Clear();
        return std::nullopt;
    }
    py::buffer_info info(view);  // owns and releases the view
    std::optional<Scalar> type = scalar_of(info.format, info.itemsize);
    if (!type) return std::nullopt;
    return Array{std::move(info), type};
}

// The real numbers of `obj` as an array the kernels read in place. A buffer
// of a native real element type is used as it is; other buffers (and, with
// `any_object`, anything else: nested lists, scalars) go through
// numpy.asarray, and real element types the kernels do not read (another
// byte order, long double) become their native equivalent there (float64 for
// long double). Without `any_object` an object without a buffer is a
// TypeError; so are elements that are not real numbers (complex, text,
// objects, dates, records), naming `what`. NumPy's own error stands for
// objects it cannot make an array of.
inline Array real_array(py::handle obj, const std::string& what, bool any_object = false) {
    if (std::optional<Array> a = native_array(obj)) return std::move(*a);
    if (!any_object && !PyObject_CheckBuffer(obj.ptr()))
        throw py::type_error(what + " needs an array, not " + std::string(py::str(py::type::of(obj).attr("__name__"))));
    py::object np = py::module_::import("numpy");
    py::object array = np.attr("asarray")(obj);
    py::object dtype = array.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        throw py::type_error(what + " needs real numbers, not elements of type " + std::string(py::str(dtype)));
    if (std::optional<Array> a = native_array(array)) return std::move(*a);
    const bool wide = kind == "f" && dtype.attr("itemsize").cast<long>() > 8;
    py::object native = wide ? np.attr("dtype")("float64") : dtype.attr("newbyteorder")("=");
    if (std::optional<Array> a = native_array(array.attr("astype")(native))) return std::move(*a);
    throw py::type_error(what + " needs real numbers, not elements of type " + std::string(py::str(dtype)));
}

// Real-number pixels of shape (height, width, channels), `channels` in
// [min_channels, max_channels], in any real element type (`real_array`, with
// its `any_object`), and
// at least one pixel unless `allow_empty`; ValueError with a sentence for
// another shape.
inline Array real_pixels_of(py::handle obj, const std::string& what, std::size_t min_channels = 4,
                            std::size_t max_channels = 4, bool allow_empty = false, bool any_object = false) {
    Array a = real_array(obj, what, any_object);
    const std::string channels =
        min_channels == max_channels ? std::to_string(min_channels)
        : max_channels == std::numeric_limits<std::size_t>::max()
            ? std::to_string(min_channels) + " or more"
            : std::to_string(min_channels) + " to " + std::to_string(max_channels);
    if (a.ndim() != 3 || a.shape(2) < min_channels || a.shape(2) > max_channels)
        throw py::value_error(what + " needs pixels of shape (height, width, " + channels +
                              "), not an array of shape " + shape_text(a.info.shape));
    if (!allow_empty && (a.shape(0) == 0 || a.shape(1) == 0))
        throw py::value_error(what + " needs pixels with at least one pixel, not an array of shape " +
                              shape_text(a.info.shape));
    return a;
}

}  // namespace qm
