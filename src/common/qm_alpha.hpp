// How an image marked "PREMUL" holds its pixels.
//
// Pixel arrays carry straight alpha. An image whose alpha mode is "PREMUL"
// holds premultiplied colour, in its pixel buffer as in its GPU texture: a
// document's composite image takes that mark when a live composite is
// published into its texture (publishing writes premultiplied texels), and
// the host keeps a float buffer so marked exactly as it is through packing,
// saving and loading. Whoever writes a straight array into an image stores
// it as the image's mark says: `pixels_to_store` gives what to store.
#pragma once

#include "qm_array.hpp"
#include "qm_py.hpp"
#include "qm_scalar.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QM_ALPHA_SSE2 1
#endif

namespace qm {

namespace py = pybind11;

// Multiplies the colour of `count` RGBA pixels by their alpha, in place.
inline void premultiply_in_place(float* rgba, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float* p = rgba + 4 * i;
        const float a = p[3];
        p[0] *= a;
        p[1] *= a;
        p[2] *= a;
    }
}

// Colour is divided by alpha only above this alpha; at or below it (and for
// an alpha that is not a number) colour becomes 0 and alpha stays as it was.
inline constexpr float kStraightAlphaFloor = 1e-8f;

// One premultiplied RGBA pixel `in` as straight colour into `out`.
inline void straight_pixel(const float* in, float* out) {
    const float a = in[3];
    const bool divide = a > kStraightAlphaFloor;  // false for NaN alpha too
    const float d = divide ? a : 1.0f;
    out[0] = divide ? in[0] / d : 0.0f;
    out[1] = divide ? in[1] / d : 0.0f;
    out[2] = divide ? in[2] / d : 0.0f;
    out[3] = a;
}

// `straight_pixel` over `count` packed pixels from `in` to `out` (which may
// be `in`). With SSE2, four lanes at once: one division of the whole pixel
// by its alpha (correctly rounded, as the scalar division), the same bits.
inline void straight_run(const float* in, float* out, std::size_t count) {
#ifdef QM_ALPHA_SSE2
    const __m128 floor = _mm_set1_ps(kStraightAlphaFloor);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
    for (std::size_t i = 0; i < count; ++i) {
        const __m128 p = _mm_loadu_ps(in + 4 * i);
        const __m128 a = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 keep = _mm_cmpgt_ps(a, floor);  // false for NaN alpha too
        const __m128 d = _mm_or_ps(_mm_and_ps(keep, a), _mm_andnot_ps(keep, one));
        const __m128 colour = _mm_and_ps(_mm_div_ps(p, d), keep);
        _mm_storeu_ps(out + 4 * i, _mm_or_ps(_mm_and_ps(alpha_lane, p), _mm_andnot_ps(alpha_lane, colour)));
    }
#else
    for (std::size_t i = 0; i < count; ++i) straight_pixel(in + 4 * i, out + 4 * i);
#endif
}

// Divides the colour of `count` RGBA pixels by their alpha, in place, as
// `straight_pixel`.
inline void straighten_in_place(float* rgba, std::size_t count) { straight_run(rgba, rgba, count); }

// Whether `image` is marked as holding premultiplied colour: its alpha mode
// is the text "PREMUL" (an object without an alpha mode is not marked).
inline bool marked_premultiplied(py::handle image) {
    py::object mode = attr_or(image, "alpha_mode", py::none());
    return PyUnicode_Check(mode.ptr()) && equal(mode, py::str("PREMUL"));
}

// A new float32 (height, width, 4) array holding `pixels` (real numbers of
// shape (height, width, 4) in any element type and layout) with the colour
// multiplied by alpha. ValueError or TypeError naming `what` for other input.
inline py::object premultiplied_copy(py::handle pixels, const std::string& what) {
    Array a = real_pixels_of(pixels, what, 4, 4, /*allow_empty=*/true);
    py::object out = new_array({static_cast<py::ssize_t>(a.shape(0)), static_cast<py::ssize_t>(a.shape(1)), 4});
    float* target = data_of(out);
    const std::size_t count = a.shape(0) * a.shape(1);
    {
        py::gil_scoped_release released;
        if (count > 0) {
            to_float32(a.view3(), *a.type, target);
            premultiply_in_place(target, count);
        }
    }
    return out;
}

// What to store into `image` for the straight pixels `pixels`: a
// premultiplied copy (`premultiplied_copy`, naming `what`) when the image is
// marked as holding premultiplied colour, else `pixels` themselves.
inline py::object pixels_to_store(py::handle image, const py::object& pixels, const std::string& what) {
    return marked_premultiplied(image) ? premultiplied_copy(pixels, what) : pixels;
}

}  // namespace qm
