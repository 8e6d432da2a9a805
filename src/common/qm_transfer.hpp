// The add-on's colour transfer (`to_srgb`, `to_linear`) as the pixel kernels
// apply it. While the two functions are the standard sRGB curves, the
// kernels use the built-in copies (qm_pixels.hpp: tables, every core);
// otherwise they call the functions on arrays of colour triples. Which one
// holds is settled once per call by sampling the functions at a handful of
// values, negative, around both knees and well above 1, and comparing with
// the built-in curves within float32 precision.
#pragma once

#include "qm_array.hpp"
#include "qm_pixels.hpp"
#include "qm_py.hpp"

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace qm {

namespace py = pybind11;

namespace transfer_detail {

inline constexpr float kProbes[] = {-4.0f,   -1.0f,      -0.25f,     -1e-3f, -1e-7f,   0.0f,   1e-7f,
                                    1e-4f,   0.0031307f, 0.0031308f, 0.0031309f, 0.004f, 0.02f, 0.04045f,
                                    0.04046f, 0.0405f,   0.1f,       0.2140411f, 0.5f,   0.7353569f, 0.99f,
                                    1.0f,    1.0001f,    1.5f,       3.0f,   12.5f,   300.0f};

// Whether `got` is `want` to a few units in the last place of float32 (the
// built-in curves are within 4e-7 of float32 powf, which is itself within
// a dozen units of the exact curve).
inline bool close(double got, double want) {
    if (!std::isfinite(got)) return false;
    const double ulp = std::numeric_limits<float>::epsilon();
    return std::fabs(got - want) <= 8.0 * ulp * std::fabs(want) + std::numeric_limits<float>::min();
}

// Whether `fn` answers the probes as `builtin` does. An answer that is not a
// matching array of real numbers is simply not the standard curve; an
// exception from `fn` goes to the caller.
inline bool matches(py::handle fn, float (*builtin)(float)) {
    constexpr std::size_t n = sizeof kProbes / sizeof kProbes[0];
    py::object probes = new_array({static_cast<py::ssize_t>(n)}, "float32");
    std::memcpy(data_of<char>(probes), kProbes, sizeof kProbes);
    py::object answer = fn(probes);
    if (!PyObject_CheckBuffer(answer.ptr())) return false;
    py::object as64 = py::module_::import("numpy").attr("asarray")(answer, py::arg("dtype") = "float64");
    Array a = array_of(as64, "the colour transfer");
    if (a.ndim() != 1 || a.shape(0) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        double got;
        std::memcpy(&got, a.data() + static_cast<std::ptrdiff_t>(i) * a.stride(0), sizeof got);
        if (!close(got, static_cast<double>(builtin(kProbes[i])))) return false;
    }
    return true;
}

}  // namespace transfer_detail

// Whether `to_srgb` and `to_linear` are the standard curves.
inline bool standard_transfer(py::handle to_srgb, py::handle to_linear) {
    return transfer_detail::matches(to_srgb, &px::to_srgb) && transfer_detail::matches(to_linear, &px::to_linear);
}

// The transfer of one call: the built-in curves, or the functions it holds
// (by strong reference, for as long as this lives).
class ColourTransfer {
public:
    ColourTransfer(py::object to_srgb, py::object to_linear)
        : to_srgb_(std::move(to_srgb)), to_linear_(std::move(to_linear)) {
        if (!standard_transfer(to_srgb_, to_linear_)) {
            transfer_.call = &ColourTransfer::call;
            transfer_.context = this;
        }
    }
    ColourTransfer(const ColourTransfer&) = delete;
    ColourTransfer& operator=(const ColourTransfer&) = delete;

    const px::Transfer& transfer() const { return transfer_; }
    bool builtin() const { return transfer_.builtin(); }

private:
    // The outside function on a (count, 3) float32 array of the triples; its
    // answer must be real numbers of that shape, read back as float32.
    static void call(const void* context, bool encode, float* values, std::size_t count, std::size_t stride) {
        const auto* self = static_cast<const ColourTransfer*>(context);
        const char* name = encode ? "to_srgb" : "to_linear";
        py::object in = new_array({static_cast<py::ssize_t>(count), 3}, "float32");
        float* packed = data_of(in);
        for (std::size_t i = 0; i < count; ++i) std::memcpy(packed + 3 * i, values + i * stride, 3 * sizeof(float));
        py::object out = (encode ? self->to_srgb_ : self->to_linear_)(in);
        const std::string who = std::string("The colour transfer's ") + name;
        Array a = array_of(out, who + " must answer with an array; it");
        if (a.ndim() != 2 || a.shape(0) != count || a.shape(1) != 3)
            throw py::value_error(who + " answered an array of shape " + shape_text(a.info.shape) +
                                  " for colours of shape " + shape_text({static_cast<py::ssize_t>(count), 3}));
        if (!a.type || *a.type == Scalar::Bool)
            throw py::value_error(who + " answered elements of format '" + a.info.format + "', not real numbers");
        if (!a.is_float32()) {
            out = py::module_::import("numpy").attr("asarray")(out, py::arg("dtype") = "float32");
            a = array_of(out, who);
        }
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t ch = 0; ch < 3; ++ch)
                values[i * stride + ch] = px::load_f32(a.data() + static_cast<std::ptrdiff_t>(i) * a.stride(0) +
                                                       static_cast<std::ptrdiff_t>(ch) * a.stride(1));
    }

    py::object to_srgb_, to_linear_;
    px::Transfer transfer_;
};

// Releases the GIL for the built-in curves only: the outside functions are
// Python calls, made on the calling thread.
class UnlockedFor {
public:
    explicit UnlockedFor(const px::Transfer& t) {
        if (t.builtin()) unlocked_.emplace();
    }

private:
    std::optional<py::gil_scoped_release> unlocked_;
};

}  // namespace qm
