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

// Divides the colour of `count` RGBA pixels by their alpha, in place: where
// alpha is above 1e-8; at or below it the colour becomes 0.
inline void straighten_in_place(float* rgba, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float* p = rgba + 4 * i;
        const float a = p[3];
        if (a > 1e-8f) {
            p[0] /= a;
            p[1] /= a;
            p[2] /= a;
        } else {
            p[0] = p[1] = p[2] = 0.0f;
        }
    }
}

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
