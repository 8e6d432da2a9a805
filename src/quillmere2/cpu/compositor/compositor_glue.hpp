// What the compositor's Python-facing files share: module state, and the
// boundary checks that turn caller objects (pixel arrays, coordinates,
// affine rows, record fields) into the views the kernels trust.
#pragma once

#include "compositor_kernels.hpp"
#include "qm_array.hpp"
#include "qm_module.hpp"
#include "qm_py.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace qm::comp {

namespace py = pybind11;

// Canvas sides accepted by the entry points, in pixels.
inline constexpr long long kMaxCanvasSide = 16384;
// Texture sides the kernels index with int.
inline constexpr std::size_t kMaxTextureSide = std::size_t{1} << 30;

// The names bound at load (`np`, `composite_over`, `qm_doc`, ...) are this
// module's attributes, looked up at each use through `qm::global`.
inline py::object numpy() { return qm::global("np"); }

// ---------------------------------------------------------------------------
// Pixel arrays

// A float32 image held for the kernels: the caller's array when it already
// holds float32, else a float32 copy; the buffer view lives as long as this.
struct HeldImage {
    py::object owner;
    qm::Array buffer;
    Image view;
};

// Images of one step, kept together until its kernel has run.
using Holder = std::deque<HeldImage>;

// A pixel array (height, width, channels) of real numbers with at least one
// pixel and `min_channels` or more channels. TypeError for an object without
// a buffer, ValueError for any other mismatch; real numbers of another type
// are read through a float32 copy.
HeldImage image_of(py::handle obj, const std::string& what, int min_channels, int max_channels = 1 << 20);

// `image_of` kept in `hold`; returns the view.
inline const Image& hold_image(Holder& hold, py::handle obj, const std::string& what, int min_channels,
                               int max_channels = 1 << 20) {
    hold.push_back(image_of(obj, what, min_channels, max_channels));
    return hold.back().view;
}

// The result of an outside function as a (height, width, channels) image:
// NumPy broadcasting stretches a result that broadcasts to that shape; a copy
// is read instead when it shares memory with `canvas` (which the step writes).
HeldImage result_image(py::handle result, const std::string& what, int height, int width, int channels,
                       py::handle canvas);

// A per-pixel parameter: a real number everywhere, or an array that
// broadcasts to (height, width); a value that is not finite reads as
// `neutral`.
struct HeldPlane {
    py::object owner;
    qm::Array buffer;
    Plane view;
};
HeldPlane plane_of(py::handle obj, const std::string& what, int height, int width, float neutral);

// ---------------------------------------------------------------------------
// Coordinates

// Equal-shaped coordinate arrays `u` and `v`, read as contiguous float32 when
// `u` holds float32, else as contiguous float64.
struct Coords {
    py::object u_owner, v_owner;
    qm::Array u_buffer, v_buffer;
    std::vector<py::ssize_t> shape;
    std::size_t count = 0;
    bool single = true;  // float32; else float64

    const float* uf() const { return static_cast<const float*>(u_buffer.info.ptr); }
    const float* vf() const { return static_cast<const float*>(v_buffer.info.ptr); }
    const double* ud() const { return static_cast<const double*>(u_buffer.info.ptr); }
    const double* vd() const { return static_cast<const double*>(v_buffer.info.ptr); }
};
Coords coords_of(py::handle u, py::handle v, const std::string& what);

// ---------------------------------------------------------------------------
// Numbers, rows and record fields

// `float(value)` as float32 (TypeError for what is not a real number).
inline float number_f32(py::handle value, const std::string& what) {
    return px::to_f32(qm::real_number(value, what));
}

// Numbers from records never bring a value that is not finite into a
// composite: an opacity is limited to 0..1 with NaN as 0, and a parameter
// that is not finite takes the value with which its step changes nothing.

// An opacity (TypeError for what is not a real number): limited to 0..1,
// NaN as 0.
inline float opacity_f32(py::handle value, const std::string& what) {
    const double x = qm::real_number(value, what);
    return x > 0.0 ? static_cast<float>(x < 1.0 ? x : 1.0) : 0.0f;
}

// `x` as float32, or `neutral` when it is not finite in float32.
inline float finite_f32_or(double x, float neutral) {
    const float f = px::to_f32(x);
    return std::isfinite(f) ? f : neutral;
}

// A parameter as float32 (TypeError for what is not a real number), or
// `neutral` when it is not finite in float32.
inline float parameter_f32(py::handle value, const std::string& what, float neutral) {
    return finite_f32_or(qm::real_number(value, what), neutral);
}

// Affine rows: exactly two rows (ValueError otherwise, as unpacking), each
// read by index 0 to 2 (IndexError for a shorter row); further numbers are
// ignored.
Rows rows_of(py::handle rows, const std::string& what);

// The optional mask of a draw record into `out` (a `Clip` or an `Amount`):
// none when the field `tex_field` is None, else that image (kept in `hold`)
// and the truth of the field `invert_field`.
template <class Masked>
void read_mask(py::handle record, const char* tex_field, const char* invert_field, Holder& hold, Masked& out) {
    py::object mask = record.attr(tex_field);
    if (mask.is_none()) return;
    out.has_mask = true;
    out.mask = hold_image(hold, mask, std::string("A record's ") + tex_field, 4);
    out.invert_mask = qm::truthy(record.attr(invert_field));
}

// The clip fields of a draw record: inactive without `clip_tex`.
Clip clip_of(py::handle record, Holder& hold);

// A new NumPy array (uninitialised) and its float32 data.
inline py::object new_f32(const std::vector<py::ssize_t>& shape) { return qm::new_array(shape, "float32"); }

// ---------------------------------------------------------------------------
// Functions defined across the module's files

py::object evaluate_draws(py::object draws, py::object w, py::object h, py::object background, py::object base);
void define_document_entry_points(py::module_& m);

// The axis blur of a pixel image at the canvas coordinates of its own size:
// straight linear RGBA (h x w x 4, C-contiguous), through the transfer `tf`.
// `radius` is the caller's object (handed to the Gaussian kernel function as
// it is).
Floats blur_canvas(const Image& source, py::handle radius, double du, double dv, bool gaussian,
                               const px::Transfer& tf);

// The axis blurs of an adjustment with the built-in transfer, kept
// premultiplied in display encoding from the first pass to the last: `own`
// is the canvas premultiplied, `blurred` what the passes (direction (du, dv)
// each, in turn) make of it. Decoding happens once, in the fade.
struct EncodedBlur {
    Floats own, blurred;
};
EncodedBlur blur_encoded(const Image& source, py::handle radius, const std::vector<std::array<double, 2>>& passes,
                         bool gaussian);

}  // namespace qm::comp
