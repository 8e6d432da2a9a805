// Pixel loops of the display conversion. Pure C++ over float32 buffers: no
// Python objects, so the binding runs them with the GIL released. The binding
// validates shapes and owns every buffer; these functions trust their input.
//
// Non-finite colour follows one rule on the CPU and the GPU: NaN is no light,
// it enters the view as 0; a NaN the view itself produces is limited to 0 in
// display encoding, and infinities are limited to the display range there
// like any other value (+inf to 1, -inf to 0). Alpha is carried unchanged,
// NaN included.
#pragma once

#include <cstddef>
#include <cstring>

namespace qm::display {

// A colour value as the view reads it: NaN counts as 0.
inline float colour_in(float v) { return v == v ? v : 0.0f; }

// Values the colour round trip leaves this close outside [0, 1] are round-off
// and go onto the bound; both are the single-precision roundings of 1e-4.
inline constexpr float kSnapBelow = -0.0001f;
inline constexpr float kSnapAbove = 1.0001f;

// `v` with round-off just outside [0, 1] put onto the bound.
inline float snap_unit(float v) {
    v = (v < 0.0f && v > kSnapBelow) ? 0.0f : v;
    return (v > 1.0f && v < kSnapAbove) ? 1.0f : v;
}

// The colour channels 0 to 2 of the pixel `p` as the view reads them, into
// the packed RGB triple `rgb`.
inline void colour_rgb_in(const float* p, float* rgb) {
    rgb[0] = colour_in(p[0]);
    rgb[1] = colour_in(p[1]);
    rgb[2] = colour_in(p[2]);
}

namespace detail {

template <std::size_t Channels>
void split_fixed(const float* src, float* result, float* rgb, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float* p = src + i * Channels;
        float* r = result + i * Channels;
        for (std::size_t k = 0; k < Channels; ++k) r[k] = p[k];
        colour_rgb_in(p, rgb + i * 3);
    }
}

template <std::size_t Channels>
void merge_fixed(const float* rgb, float* result, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float* r = result + i * Channels;
        for (std::size_t k = 0; k < 3; ++k) r[k] = snap_unit(rgb[i * 3 + k]);
    }
}

}  // namespace detail

// Copies `count` pixels of `channels` floats (channels >= 3) from `src` into
// `result` and their channels 0 to 2 into the packed RGB buffer `rgb`, NaN
// there as 0. `src` may be `result` itself (an input that already is the
// caller's copy).
inline void split_rgb(const float* src, float* result, float* rgb, std::size_t count,
                      std::size_t channels) {
    auto colour = [&](const float* source) {
        for (std::size_t i = 0; i < count; ++i) colour_rgb_in(source + i * channels, rgb + i * 3);
    };
    if (src == result) return colour(src);
    if (channels == 4) return detail::split_fixed<4>(src, result, rgb, count);
    if (channels == 3) return detail::split_fixed<3>(src, result, rgb, count);
    std::memcpy(result, src, count * channels * sizeof(float));
    colour(src);
}

// Limits every value to the display range [0, 1] in place; NaN becomes 0.
inline void clamp_unit(float* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        float v = values[i];
        v = v > 0.0f ? v : 0.0f;  // also NaN
        v = v < 1.0f ? v : 1.0f;
        values[i] = v;
    }
}

// Writes the packed RGB buffer back into channels 0 to 2 of `result`, with
// values strictly inside (-1e-4, 0) set to 0 and strictly inside (1, 1.0001)
// set to 1; every other value, and every further channel, is left as it is.
inline void snap_merge_rgb(const float* rgb, float* result, std::size_t count,
                           std::size_t channels) {
    if (channels == 4) return detail::merge_fixed<4>(rgb, result, count);
    if (channels == 3) return detail::merge_fixed<3>(rgb, result, count);
    for (std::size_t i = 0; i < count; ++i) {
        float* r = result + i * channels;
        for (std::size_t k = 0; k < 3; ++k) r[k] = snap_unit(rgb[i * 3 + k]);
    }
}

// Lays out `rows` lookup-table entries as RGBA texels with alpha 1: an RGB
// table fills red, green and blue from its three values, a single-channel
// table repeats its value into all three.
inline void expand_table(const float* values, std::size_t rows, bool rgb, float* rgba) {
    for (std::size_t i = 0; i < rows; ++i) {
        float* t = rgba + i * 4;
        if (rgb) {
            t[0] = values[i * 3 + 0];
            t[1] = values[i * 3 + 1];
            t[2] = values[i * 3 + 2];
        } else {
            t[0] = t[1] = t[2] = values[i];
        }
        t[3] = 1.0f;
    }
}

}  // namespace qm::display
