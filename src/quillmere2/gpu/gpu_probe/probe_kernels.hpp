// Pixel loops of the GPU self test: constant test images, the largest
// difference between two results, alpha extremes, and the colour and
// coverage a layer hands to the CPU blend. Pure C++ over strided float32
// pixels of shape (height, width, 4); no Python objects inside.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

namespace qm::probe {

// Float32 pixels (height, width, 4) at any strides and alignment.
struct Pixels {
    const char* data;
    std::ptrdiff_t stride[3];
    std::size_t height, width;

    float at(std::size_t y, std::size_t x, int c) const {
        float v;
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(y) * stride[0] + static_cast<std::ptrdiff_t>(x) * stride[1] +
                            static_cast<std::ptrdiff_t>(c) * stride[2],
                    sizeof v);
        return v;
    }
};

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every pixel of `out` (count pixels, packed RGBA) set to `rgba`.
inline void fill(float* out, std::size_t count, const float rgba[4]) {
    for (std::size_t i = 0; i < count; ++i, out += 4) std::memcpy(out, rgba, 4 * sizeof(float));
}

// The largest |a - b| over every pixel and channel of two arrays of the same
// shape, in float32; NaN when any difference is NaN, as NumPy's max answers.
inline float largest_difference(const Pixels& a, const Pixels& b) {
    float largest = 0.0f;
    for (std::size_t y = 0; y < a.height; ++y)
        for (std::size_t x = 0; x < a.width; ++x)
            for (int c = 0; c < 4; ++c) {
                const float d = std::fabs(a.at(y, x, c) - b.at(y, x, c));
                if (std::isnan(d)) return kNaN;
                if (d > largest) largest = d;
            }
    return largest;
}

// (lowest, highest) alpha of row `y` over columns [x0, x1) of `a`; NaN for
// both when any of those alphas is NaN, as NumPy's min and max answer.
inline std::pair<float, float> alpha_range(const Pixels& a, std::size_t y, std::size_t x0, std::size_t x1) {
    float low = std::numeric_limits<float>::infinity(), high = -low;
    for (std::size_t x = x0; x < x1; ++x) {
        const float v = a.at(y, x, 3);
        if (std::isnan(v)) return {kNaN, kNaN};
        if (v < low) low = v;
        if (v > high) high = v;
    }
    return {low, high};
}

// The highest alpha of `a` (NaN when any alpha is NaN).
inline float alpha_max(const Pixels& a) {
    float high = -std::numeric_limits<float>::infinity();
    for (std::size_t y = 0; y < a.height; ++y) {
        const float row = alpha_range(a, y, 0, a.width).second;
        if (std::isnan(row)) return kNaN;
        if (row > high) high = row;
    }
    return high;
}

// What a layer hands to the CPU blend: its colour (rgb, packed (h, w, 3))
// and its coverage, alpha times `scale` (packed (h, w)). With `straighten`
// the colour is premultiplied and is divided by alpha where alpha is above
// `threshold`, and 0 elsewhere.
inline void layer_parts(const Pixels& a, float scale, bool straighten, float threshold, float* rgb,
                        float* coverage) {
    for (std::size_t y = 0; y < a.height; ++y)
        for (std::size_t x = 0; x < a.width; ++x, rgb += 3) {
            const float alpha = a.at(y, x, 3);
            const bool keep = !straighten || alpha > threshold;
            for (int c = 0; c < 3; ++c) {
                const float v = a.at(y, x, c);
                rgb[c] = !keep ? 0.0f : straighten ? v / alpha : v;
            }
            *coverage++ = alpha * scale;
        }
}

}  // namespace qm::probe
