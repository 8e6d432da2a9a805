// Pixel conventions shared by the CPU pixel kernels, in one place.
//
// Pixel arrays are float32 (height, width, 4), linear RGB with straight
// alpha, row 0 at the bottom; pixel centres lie at ((column + 0.5) / width,
// (row + 0.5) / height). Premultiplied mixes happen in display (sRGB)
// encoding and store linear colour back. Everything here is plain C++ on
// floats: no Python objects, safe to run with the GIL released.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qm::px {

// Rec. 709 luminance weights of mask values.
inline constexpr float kLumaR = 0.2126f;
inline constexpr float kLumaG = 0.7152f;
inline constexpr float kLumaB = 0.0722f;

// A premultiplied sum whose alpha is at or below this carries no colour.
inline constexpr float kEmptyAlpha = 1e-8f;

// The sRGB transfer of the composite program (`qm_to_srgb`, `qm_to_linear`)
// and of `cpu.color`: negative values stay on the linear segment, nothing is
// clamped above 1, NaN stays NaN.
inline float to_srgb(float c) {
    if (c <= 0.0031308f) return c * 12.92f;
    return 1.055f * std::pow(std::max(c, 0.0f), 1.0f / 2.4f) - 0.055f;
}

inline float to_linear(float c) {
    if (c <= 0.04045f) return c / 12.92f;
    return std::pow(std::max((c + 0.055f) / 1.055f, 0.0f), 2.4f);
}

// A double as float32, overflowing to an infinity of the same sign (an
// out-of-range conversion is not left to the compiler).
inline float to_f32(double x) {
    constexpr double top = static_cast<double>(std::numeric_limits<float>::max());
    if (x > top) return std::numeric_limits<float>::infinity();
    if (x < -top) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

// Clamp to [lo, hi] that keeps NaN, as NumPy's clip does.
template <class T>
inline T clip(T x, T lo, T hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// Mask value of an RGBA texel: luminance times alpha, not clamped.
inline float mask_value(const float m[4]) {
    return (m[0] * kLumaR + m[1] * kLumaG + m[2] * kLumaB) * m[3];
}

// Cross-fade of two straight linear pixels by `t` (0 keeps `a`, 1 gives
// `b`), mixed as premultiplied colour in display encoding:
//     alpha = a.alpha (1 - t) + b.alpha t
//     colour = to_linear((to_srgb(a.rgb) a.alpha (1 - t) + to_srgb(b.rgb) b.alpha t) / alpha)
// with colour 0 where alpha is at most kEmptyAlpha; alpha is not clamped.
// A side whose weight is exactly 0 is left out of the sums, so a value that
// is not finite on the side that does not show cannot reach the result.
inline void crossfade(const float a[4], const float b[4], float t, float out[4]) {
    const float keep = 1.0f - t;
    const bool use_a = keep != 0.0f;
    const bool use_b = t != 0.0f;
    float alpha = 0.0f;
    if (use_a) alpha = a[3] * keep;
    if (use_b) alpha = use_a ? alpha + b[3] * t : b[3] * t;
    for (int ch = 0; ch < 3; ++ch) {
        float premult = 0.0f;
        if (use_a) premult = to_srgb(a[ch]) * a[3] * keep;
        if (use_b) premult = use_a ? premult + to_srgb(b[ch]) * b[3] * t : to_srgb(b[ch]) * b[3] * t;
        out[ch] = to_linear(alpha > kEmptyAlpha ? premult / alpha : 0.0f);
    }
    out[3] = alpha;
}

// Reads one float32 from any address (strided buffers may be unaligned).
inline float load_f32(const char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace qm::px
