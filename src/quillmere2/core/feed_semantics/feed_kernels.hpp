// Pixel loops of the source semantics: reading any numeric pixel buffer into
// float32, the data previews (NORMAL, DEPTH) and the alpha fill of an opaque
// copy. Pure C++ without Python objects, so the binding runs them with the
// GIL released; the binding validates shapes and formats, these trust them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qm::feed {

// The element types a pixel buffer may hold, native byte order.
enum class Scalar { F32, F64, F16, I8, U8, I16, U16, I32, U32, I64, U64, Bool };

// A three-axis view over a buffer: byte strides, which may be negative or
// zero, as the buffer protocol gives them.
struct View {
    const char* data;
    std::ptrdiff_t stride[3];
    std::size_t shape[3];
};

// Depth values at or beyond this magnitude are no depth (the background);
// 1e10 is exact in single precision.
inline constexpr float kFarDepth = 1e10f;
inline constexpr double kLeastDepthRange = 1e-8;

// IEEE half to single precision, exact for every half value.
inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1fu) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal half: normalise
        exponent = 113u;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

namespace detail {

template <class T>
float element_as_float(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<float>(value);
}

template <>
inline float element_as_float<bool>(const char* p) {
    return *p != 0 ? 1.0f : 0.0f;
}

inline float half_element(const char* p) {
    std::uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return half_to_float(bits);
}

template <class Read>
void gather(const View& v, float* out, Read read) {
    for (std::size_t y = 0; y < v.shape[0]; ++y) {
        const char* row = v.data + static_cast<std::ptrdiff_t>(y) * v.stride[0];
        for (std::size_t x = 0; x < v.shape[1]; ++x) {
            const char* px = row + static_cast<std::ptrdiff_t>(x) * v.stride[1];
            for (std::size_t c = 0; c < v.shape[2]; ++c)
                *out++ = read(px + static_cast<std::ptrdiff_t>(c) * v.stride[2]);
        }
    }
}

}  // namespace detail

// Converts every element of `v` into the C-contiguous float32 array `out`,
// rounding to nearest as a cast does.
inline void to_float32(const View& v, Scalar type, float* out) {
    using namespace detail;
    switch (type) {
        case Scalar::F32: return gather(v, out, element_as_float<float>);
        case Scalar::F64: return gather(v, out, element_as_float<double>);
        case Scalar::F16: return gather(v, out, half_element);
        case Scalar::I8: return gather(v, out, element_as_float<std::int8_t>);
        case Scalar::U8: return gather(v, out, element_as_float<std::uint8_t>);
        case Scalar::I16: return gather(v, out, element_as_float<std::int16_t>);
        case Scalar::U16: return gather(v, out, element_as_float<std::uint16_t>);
        case Scalar::I32: return gather(v, out, element_as_float<std::int32_t>);
        case Scalar::U32: return gather(v, out, element_as_float<std::uint32_t>);
        case Scalar::I64: return gather(v, out, element_as_float<std::int64_t>);
        case Scalar::U64: return gather(v, out, element_as_float<std::uint64_t>);
        case Scalar::Bool: return gather(v, out, element_as_float<bool>);
    }
}

// Copies every element of `v` (each `itemsize` bytes) into the C-contiguous
// buffer `out`, bytes unchanged.
inline void copy_elements(const View& v, std::size_t itemsize, char* out) {
    for (std::size_t y = 0; y < v.shape[0]; ++y) {
        const char* row = v.data + static_cast<std::ptrdiff_t>(y) * v.stride[0];
        for (std::size_t x = 0; x < v.shape[1]; ++x) {
            const char* px = row + static_cast<std::ptrdiff_t>(x) * v.stride[1];
            for (std::size_t c = 0; c < v.shape[2]; ++c) {
                std::memcpy(out, px + static_cast<std::ptrdiff_t>(c) * v.stride[2], itemsize);
                out += itemsize;
            }
        }
    }
}

// Writes the element `one` (`itemsize` bytes) into channel 3 of `count`
// contiguous pixels of `channels` elements: alpha 1, the pixel opaque.
inline void fill_alpha(char* pixels, std::size_t count, std::size_t channels, std::size_t itemsize,
                       const char* one) {
    char* p = pixels + 3 * itemsize;
    const std::size_t step = channels * itemsize;
    for (std::size_t i = 0; i < count; ++i, p += step) std::memcpy(p, one, itemsize);
}

inline void fill_alpha(float* pixels, std::size_t count, std::size_t channels) {
    for (std::size_t i = 0; i < count; ++i) pixels[i * channels + 3] = 1.0f;
}

// NORMAL preview: [-1, 1] onto [0, 1] in the colour channels, unclamped.
inline void preview_normal(float* pixels, std::size_t count, std::size_t channels) {
    for (std::size_t i = 0; i < count; ++i) {
        float* p = pixels + i * channels;
        for (std::size_t c = 0; c < 3; ++c) p[c] = p[c] * 0.5f + 0.5f;
    }
}

// The q-quantile (q = p / 100) of `values` by linear interpolation, as
// NumPy's `percentile` computes it by default: the position q * (n - 1) in
// the sorted values, the neighbours' single-precision difference scaled by
// the fraction in double precision, taken from the upper neighbour once the
// fraction reaches one half. `values` is reordered; it must not be empty.
inline double percentile_linear(std::vector<float>& values, double q) {
    const std::size_t n = values.size();
    const double position = static_cast<double>(n - 1) * q;
    if (position >= static_cast<double>(n - 1)) return *std::max_element(values.begin(), values.end());
    const double below = std::floor(position);
    const auto k = static_cast<std::size_t>(below);
    const double gamma = position - below;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    const float a = values[k];
    const float b = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(k) + 1, values.end());
    const float diff = b - a;
    if (gamma >= 0.5) return static_cast<double>(b) - static_cast<double>(diff) * (1.0 - gamma);
    return static_cast<double>(a) + static_cast<double>(diff) * gamma;
}

// A depth counts when it is finite and nearer than the far plane.
inline bool is_depth(float value) { return std::isfinite(value) && std::fabs(value) < kFarDepth; }

// DEPTH preview: channel 0 of every pixel, normalised between the 1st and
// 99th percentiles of the valid depths and clamped to [0, 1], becomes a grey
// level in the three colour channels. Invalid pixels are normalised too (a
// NaN stays NaN, +inf gives 1, -inf 0); without any valid depth the colour
// channels are 0.
inline void preview_depth(float* pixels, std::size_t count, std::size_t channels) {
    std::vector<float> valid;
    valid.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float d = pixels[i * channels];
        if (is_depth(d)) valid.push_back(d);
    }
    if (valid.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            float* p = pixels + i * channels;
            p[0] = p[1] = p[2] = 0.0f;
        }
        return;
    }
    const double lo = percentile_linear(valid, 0.01);
    const double hi = percentile_linear(valid, 0.99);
    const double range = kLeastDepthRange > hi - lo ? kLeastDepthRange : hi - lo;
    for (std::size_t i = 0; i < count; ++i) {
        float* p = pixels + i * channels;
        double grey = (static_cast<double>(p[0]) - lo) / range;
        if (grey < 0.0) grey = 0.0;      // NaN passes both tests unchanged
        else if (grey > 1.0) grey = 1.0;
        p[0] = p[1] = p[2] = static_cast<float>(grey);
    }
}

}  // namespace qm::feed
