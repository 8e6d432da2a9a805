// Merging a stroke buffer into a copy of a layer's (or a mask's) pixels, and
// the sRGB transfer it mixes paint in.
//
// Pure C++ over trusted input; the binding checks the arrays and runs these
// with the GIL released. Only pixels where the stroke's alpha is above 0 are
// computed; every other pixel of the result is the base's own bytes.
#pragma once

#include "qm_blocks.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qm::merge {

// ---------------------------------------------------------------------------
// sRGB transfer, the curves of the package's colour module and of the
// composite program:
//   to_srgb(c)   = 12.92 c                       where c <= 0.0031308
//                  1.055 max(c, 0)^(1/2.4) - 0.055 elsewhere
//   to_linear(c) = c / 12.92                     where c <= 0.04045
//                  max((c + 0.055) / 1.055, 0)^2.4 elsewhere
// Negative values stay on the linear segment and nothing is clamped above 1.
// The exponents are the single-precision numbers 1/2.4 and 2.4, as in the
// colour module and the GPU programs. Worked out in double precision.

// x^p for positive x, within 6e-8 relative (about one unit in the last place
// of a float result): x is rounded to single precision (6e-8 relative, which
// moves x^p by p times that), written as m 2^e with m in [1, 2), and
// x^p = 2^(e p) m^p with m^p interpolated linearly between 1025 points
// (error below 3e-8 relative for 0 < p < 1).
// Values outside the normal single-precision range, infinities and NaN go to
// std::pow.
class Power {
public:
    explicit Power(double p) : p_(p) {
        for (int i = 0; i <= kSteps; ++i) mantissa_[i] = std::pow(1.0 + static_cast<double>(i) / kSteps, p);
        for (int e = 1; e < 255; ++e) scale_[e] = std::pow(2.0, (e - 127) * p);
    }

    double operator()(double x) const {
        if (!(x >= static_cast<double>(FLT_MIN) && x <= static_cast<double>(FLT_MAX))) return std::pow(x, p_);
        const float xf = static_cast<float>(x);
        std::uint32_t bits;
        std::memcpy(&bits, &xf, sizeof bits);
        const std::uint32_t m = bits & 0x7fffffu;
        const std::uint32_t i = m >> kFracBits;
        const double f = static_cast<double>(m & ((1u << kFracBits) - 1u)) * (1.0 / (1u << kFracBits));
        const double lo = mantissa_[i];
        return scale_[bits >> 23] * (lo + (mantissa_[i + 1] - lo) * f);
    }

private:
    static constexpr int kIndexBits = 10;
    static constexpr int kSteps = 1 << kIndexBits;
    static constexpr int kFracBits = 23 - kIndexBits;
    double p_;
    std::array<double, kSteps + 1> mantissa_{};
    std::array<double, 256> scale_{};
};

// The transfer for single-precision pixels, with the interpolated power.
class FastTransfer {
public:
    FastTransfer()
        : encode_(static_cast<double>(static_cast<float>(1.0 / 2.4))),
          decode_(static_cast<double>(2.4f) - 2.0) {}

    double to_srgb(double c) const {
        if (c <= kSrgbKnee) return c * 12.92;
        return 1.055 * encode_(c) - 0.055;
    }

    double to_linear(double c) const {
        if (c <= kLinearKnee) return c / 12.92;
        const double base = (c + 0.055) / 1.055;  // above 0.09 here
        return base * base * decode_(base);        // base^2.4 = base^2 base^0.4
    }

private:
    static constexpr double kSrgbKnee = static_cast<double>(0.0031308f);
    static constexpr double kLinearKnee = static_cast<double>(0.04045f);
    Power encode_;
    Power decode_;
};

inline const FastTransfer& fast_transfer() {
    static const FastTransfer transfer;
    return transfer;
}

// The transfer for double-precision pixels, with std::pow.
struct ExactTransfer {
    double to_srgb(double c) const {
        if (c <= static_cast<double>(0.0031308f)) return c * 12.92;
        return 1.055 * std::pow(c, static_cast<double>(static_cast<float>(1.0 / 2.4))) - 0.055;
    }
    double to_linear(double c) const {
        if (c <= static_cast<double>(0.04045f)) return c / 12.92;
        return std::pow((c + 0.055) / 1.055, static_cast<double>(2.4f));
    }
};

// ---------------------------------------------------------------------------
// Merge

// A double result in the base's precision; single precision saturates to
// infinity rather than leave its range (which C++ leaves undefined).
template <class T>
T narrow(double x) {
    if constexpr (std::is_same_v<T, float>) {
        if (x > static_cast<double>(FLT_MAX)) return INFINITY;
        if (x < -static_cast<double>(FLT_MAX)) return -INFINITY;
        return static_cast<float>(x);
    } else {
        return x;
    }
}

// A strided three-axis view of the base pixels, which may be unaligned.
template <class T>
struct Base {
    const char* data;
    std::ptrdiff_t stride[3];
    const char* address(std::size_t y, std::size_t x, std::size_t c) const {
        return data + static_cast<std::ptrdiff_t>(y) * stride[0] + static_cast<std::ptrdiff_t>(x) * stride[1] +
               static_cast<std::ptrdiff_t>(c) * stride[2];
    }
    T at(std::size_t y, std::size_t x, std::size_t c) const {
        T value;
        std::memcpy(&value, address(y, x, c), sizeof value);
        return value;
    }
};

struct Mode {
    float opacity;
    bool erase;
    bool on_mask;
};

// The display encoding of the stroke's straight colour, remembering the last
// value of each channel: a stroke is mostly of one colour, so most pixels ask
// again for the encoding just worked out. Values are matched bit for bit, so
// the answer is always the transfer's own.
template <class Transfer>
class StrokeEncoding {
public:
    explicit StrokeEncoding(const Transfer& transfer) : transfer_(transfer) {}

    double operator()(int channel, double c) {
        std::uint64_t bits;
        std::memcpy(&bits, &c, sizeof bits);
        if (!known_[channel] || bits != bits_[channel]) {
            bits_[channel] = bits;
            encoded_[channel] = transfer_.to_srgb(c);
            known_[channel] = true;
        }
        return encoded_[channel];
    }

private:
    const Transfer& transfer_;
    std::uint64_t bits_[3] = {};
    double encoded_[3] = {};
    bool known_[3] = {};
};

// One merged pixel: `px` the stroke (premultiplied), `b` the base (straight),
// written into `out`. Only called where the stroke's alpha `sa` (times the
// opacity) is above 0. The stroke's values are single precision as stored;
// they meet the base in the base's precision, and the paint mix, which goes
// through the display encoding and back, is worked out in double precision.
template <class T, class Transfer>
void merge_pixel(const float* px, float sa, const T* b, T* out, const Mode& mode, const Transfer& transfer,
                 StrokeEncoding<Transfer>& stroke_srgb) {
    const T ba = b[3];
    const T keep = T(1.0f - sa);
    if (mode.erase) {
        out[3] = ba * keep;
        return;
    }
    const T alpha = T(sa) + ba * keep;
    if (mode.on_mask) {
        for (int c = 0; c < 3; ++c) {
            const T rgb = T(px[c] * mode.opacity) + b[c] * ba * keep;
            out[c] = alpha > T(0) ? rgb / alpha : T(0);
        }
    } else {
        const double straight = 1.0 / static_cast<double>(sa);
        const double under = static_cast<double>(ba) * static_cast<double>(keep);
        const double whole = alpha > T(0) ? 1.0 / static_cast<double>(alpha) : 0.0;
        for (int c = 0; c < 3; ++c) {
            const double src = static_cast<double>(px[c] * mode.opacity) * straight;
            const double rgb = stroke_srgb(c, src) * sa + transfer.to_srgb(static_cast<double>(b[c])) * under;
            out[c] = narrow<T>(transfer.to_linear(rgb * whole));
        }
    }
    out[3] = alpha;
}

// Row y of `out`: the base's row, with the stroke merged in.
template <class T, class Transfer>
void merge_row(const float* stroke, const Base<T>& base, T* out, std::size_t y, std::size_t width, bool packed,
               const Mode& mode, const Transfer& transfer) {
    T* row = out + y * width * 4;
    if (packed) {
        std::memcpy(row, base.address(y, 0, 0), width * 4 * sizeof(T));
    } else {
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t c = 0; c < 4; ++c) row[x * 4 + c] = base.at(y, x, c);
    }
    const float* px = stroke + y * width * 4;
    StrokeEncoding<Transfer> stroke_srgb(transfer);
    for (std::size_t x = 0; x < width; ++x, px += 4) {
        const float sa = px[3] * mode.opacity;
        if (!(sa > 0.0f)) continue;
        T* o = row + x * 4;
        const T b[4] = {o[0], o[1], o[2], o[3]};
        merge_pixel(px, sa, b, o, mode, transfer, stroke_srgb);
    }
}

// Rows of `out` = base with the stroke merged in: each row is copied from the
// base, then the pixels the stroke reaches are worked out from that copy.
// Rows are split over the pool's threads; each is worked out on its own.
template <class T, class Transfer>
void merge_rows(const float* stroke, const Base<T>& base, T* out, std::size_t height, std::size_t width,
                const Mode& mode, const Transfer& transfer) {
    const bool packed = base.stride[2] == static_cast<std::ptrdiff_t>(sizeof(T)) &&
                        base.stride[1] == static_cast<std::ptrdiff_t>(4 * sizeof(T));
    qm::parallel_for(height, qm::grain_rows(width), [&](std::size_t first, std::size_t last) {
        for (std::size_t y = first; y < last; ++y) merge_row(stroke, base, out, y, width, packed, mode, transfer);
    });
}

// out (C-contiguous, the base's shape and type) = base with the stroke merged
// in. `stroke` is C-contiguous float32 (height, width, 4). Single-precision
// bases take the interpolated power, double-precision ones std::pow.
template <class T>
void merge(const float* stroke, const Base<T>& base, T* out, std::size_t height, std::size_t width,
           const Mode& mode) {
    if constexpr (std::is_same_v<T, float>)
        merge_rows(stroke, base, out, height, width, mode, fast_transfer());
    else
        merge_rows(stroke, base, out, height, width, mode, ExactTransfer{});
}

}  // namespace qm::merge
