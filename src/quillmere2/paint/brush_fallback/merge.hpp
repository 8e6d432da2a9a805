// Merging a stroke buffer into a copy of a layer's (or a mask's) pixels, and
// the sRGB transfer it mixes paint in.
//
// Pure C++ over trusted input; the binding checks the arrays and runs these
// with the GIL released. Only pixels where the stroke's alpha is above 0 are
// computed; every other pixel of the result is the base's own bytes.
#pragma once

#include "qm_pixels.hpp"

#include <algorithm>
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
// colour module and the GPU programs. Values and the affine steps are
// double precision; only the powers differ between the two transfers below.

constexpr double kSrgbKnee = static_cast<double>(0.0031308f);
constexpr double kLinearKnee = static_cast<double>(0.04045f);
constexpr double kEncodePower = static_cast<double>(static_cast<float>(1.0 / 2.4));
constexpr double kDecodePower = static_cast<double>(2.4f);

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

// The transfer for single-precision pixels: the powers are read from the
// compositor's interpolated float32 tables (qm_pixels.hpp), at the argument
// rounded to single precision; values outside the tables, infinities and
// NaN go to std::pow. Both curves are within 4e-7 relative of the exact
// ones (to_srgb 2.1e-7, to_linear 3.1e-7 over every float up to 300).
class FastTransfer {
public:
    // The round trip to_linear(to_srgb(c)) may stand for c: the exact curves
    // undo each other to about 1e-7 (the float32 exponents multiply to
    // 1 + 1.6e-8), nearer than the tables' own round trip.
    static constexpr bool kRoundTrip = true;

    double to_srgb(double c) const {
        if (c <= kSrgbKnee) return c * 12.92;
        if (c <= static_cast<double>(FLT_MAX)) return encoded(static_cast<float>(c));
        return 1.055 * std::pow(c, kEncodePower) - 0.055;
    }

    // The same for a single-precision value, without its trip through double.
    double to_srgb(float c) const {
        if (c <= 0.0031308f) return static_cast<double>(c) * 12.92;
        return encoded(c);
    }

    // to_srgb(c) for c above the knee within the single-precision range: a
    // function of the float alone.
    double encoded(float c) const {
        float power;
        if (!encode_.lookup(c, power)) return 1.055 * std::pow(static_cast<double>(c), kEncodePower) - 0.055;
        return 1.055 * static_cast<double>(power) - 0.055;
    }

    // Keys of StrokeEncoding: a value above the knee within the
    // single-precision range, by the bits of its float, on which alone its
    // encoding depends.
    bool key_of(double c, std::uint64_t& key) const {
        if (!(c > kSrgbKnee && c <= static_cast<double>(FLT_MAX))) return false;
        key = px::detail::bits_of(static_cast<float>(c));
        return true;
    }
    double keyed(std::uint64_t key) const {
        return encoded(px::detail::float_of(static_cast<std::uint32_t>(key)));
    }

    double to_linear(double c) const {
        if (c <= kLinearKnee) return c / 12.92;
        const double shifted = c + 0.055;
        float power;
        if (shifted <= static_cast<double>(FLT_MAX) && decode_.lookup(static_cast<float>(shifted), power))
            return static_cast<double>(power);
        return std::pow(shifted / 1.055, kDecodePower);
    }

    // to_srgb of `n` values, four at a time where the table holds all four:
    // the same values as one by one.
    void encode(const float* c, double* out, std::size_t n) const {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const bool above = (c[i] > 0.0031308f) & (c[i + 1] > 0.0031308f) & (c[i + 2] > 0.0031308f) &
                               (c[i + 3] > 0.0031308f);
            float power[4];
            if (above && encode_.lookup4(c[i], c[i + 1], c[i + 2], c[i + 3], power)) {
                for (int k = 0; k < 4; ++k) out[i + k] = 1.055 * static_cast<double>(power[k]) - 0.055;
            } else {
                for (int k = 0; k < 4; ++k) out[i + k] = to_srgb(c[i + k]);
            }
        }
        for (; i < n; ++i) out[i] = to_srgb(c[i]);
    }

    // to_linear of `n` values in single precision, likewise.
    void decode(const double* c, float* out, std::size_t n) const {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            bool inside = true;
            float shifted[4];
            for (int k = 0; k < 4; ++k) {
                const double s = c[i + k] + 0.055;
                const bool fits = c[i + k] > kLinearKnee && s <= static_cast<double>(FLT_MAX);
                inside &= fits;
                shifted[k] = fits ? static_cast<float>(s) : 1.0f;
            }
            if (!(inside && decode_.lookup4(shifted[0], shifted[1], shifted[2], shifted[3], out + i)))
                for (int k = 0; k < 4; ++k) out[i + k] = narrow<float>(to_linear(c[i + k]));
        }
        for (; i < n; ++i) out[i] = narrow<float>(to_linear(c[i]));
    }

private:
    const px::detail::PowerTable<-9, 8>& encode_ = px::detail::encode_power();
    const px::detail::PowerTable<-4, 8>& decode_ = px::detail::decode_power();
};

// The transfer for double-precision pixels, with std::pow.
struct ExactTransfer {
    static constexpr bool kRoundTrip = false;  // double results follow the curves' round trip exactly

    // Keys of StrokeEncoding: every value, by its bits.
    bool key_of(double c, std::uint64_t& key) const {
        std::memcpy(&key, &c, sizeof key);
        return true;
    }
    double keyed(std::uint64_t key) const {
        double c;
        std::memcpy(&c, &key, sizeof c);
        return to_srgb(c);
    }

    double to_srgb(double c) const {
        if (c <= kSrgbKnee) return c * 12.92;
        return 1.055 * std::pow(c, kEncodePower) - 0.055;
    }
    double to_linear(double c) const {
        if (c <= kLinearKnee) return c / 12.92;
        return std::pow((c + 0.055) / 1.055, kDecodePower);
    }

    void encode(const double* c, double* out, std::size_t n) const {
        for (std::size_t i = 0; i < n; ++i) out[i] = to_srgb(c[i]);
    }
    void decode(const double* c, double* out, std::size_t n) const {
        for (std::size_t i = 0; i < n; ++i) out[i] = to_linear(c[i]);
    }
};

// ---------------------------------------------------------------------------
// Merge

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

// The display encoding of the stroke's straight colour, remembered in a few
// slots a channel: a stroke is mostly of one colour, and the straight values
// worked out from its premultiplied pixels fall on a handful of neighbouring
// values. A slot holds the encoding of one key, which the transfer makes so
// that equal keys have equal encodings, so the answer is always the
// transfer's own.
template <class Transfer>
class StrokeEncoding {
public:
    explicit StrokeEncoding(const Transfer& transfer) : transfer_(transfer) {
        const double zero = transfer_.keyed(0);  // every slot starts as the entry of key 0
        for (auto& channel : slots_)
            for (Slot& slot : channel) slot = {0, zero};
    }

    double operator()(int channel, double c) {
        std::uint64_t key;
        if (!transfer_.key_of(c, key)) return transfer_.to_srgb(c);
        Slot& slot = slots_[channel][key & (kSlots - 1)];
        if (slot.key != key) slot = {key, transfer_.keyed(key)};
        return slot.value;
    }

private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        std::uint64_t key;
        double value;
    };
    const Transfer& transfer_;
    Slot slots_[3][kSlots];
};

// What a merge does with the pixels the stroke reaches (Mode, resolved once
// a call so that the pixel loops carry no test of it).
enum class Kind { Paint, Mask, Erase };

// Pixels of a run of merge_run.
constexpr std::size_t kRunPixels = 64;

// The painted pixels of a run still to be mixed: where each goes, the
// weight of the base under it and the scale of its sums, and by channel the
// base's colour and the sums.
template <class T>
struct Mixes {
    T* out[kRunPixels];
    double under[kRunPixels];
    double whole[kRunPixels];
    T base[3 * kRunPixels];
    double encoded[3 * kRunPixels];  // the base's colour encoded
    double sum[3 * kRunPixels];      // the stroke's part of the encoded sums, then the sums scaled
    T result[3 * kRunPixels];
};

// Merges pixels [first, first + count) of a row: `px` the stroke's row
// (premultiplied), `load(x, pixel)` reads the base's pixel (straight), `out`
// the row of the result. Pixels the stroke does not reach (its alpha times
// the opacity not above 0) are the base's own bytes. The stroke's values are
// single precision as stored; they meet the base in the base's precision,
// and the paint mix, which goes through the display encoding and back, is
// worked out in double precision:
//     alpha = sa + ba (1 - sa)
//     rgb   = to_linear((to_srgb(stroke rgb / sa) sa + to_srgb(base rgb) ba (1 - sa)) / alpha)
// Where nothing shows under the stroke (the base's alpha or the stroke's
// complement is 0) and the base's colour is finite (0 times its encoding
// adds nothing), a transfer whose round trip may stand for the identity
// gives the stroke's straight colour without encoding it and back.
// The paint mix runs in passes over the run (the pixels, the base's
// encodings, the decodings), so that the table reads of many pixels overlap.
template <Kind K, class T, class Transfer, class Load>
void merge_run(const float* px, const Load& load, T* out, std::size_t first, std::size_t count, float opacity,
               const Transfer& transfer, StrokeEncoding<Transfer>& stroke_srgb, Mixes<T>& m) {
    std::size_t pending = 0;
    for (std::size_t x = first; x < first + count; ++x) {
        T b[4];
        load(x, b);
        const float* p = px + 4 * x;
        T* o = out + 4 * x;
        const float sa = p[3] * opacity;
        if (!(sa > 0.0f)) {
            std::memcpy(o, b, sizeof b);
            continue;
        }
        const T ba = b[3];
        const T keep = T(1.0f - sa);
        if constexpr (K == Kind::Erase) {
            o[0] = b[0];
            o[1] = b[1];
            o[2] = b[2];
            o[3] = ba * keep;
            continue;
        }
        const T alpha = T(sa) + ba * keep;
        o[3] = alpha;
        if constexpr (K == Kind::Mask) {
            for (int c = 0; c < 3; ++c) {
                const T rgb = T(p[c] * opacity) + b[c] * ba * keep;
                o[c] = alpha > T(0) ? rgb / alpha : T(0);
            }
            continue;
        }
        const double straight = 1.0 / static_cast<double>(sa);
        const double under = static_cast<double>(ba) * static_cast<double>(keep);
        double src[3];
        for (int c = 0; c < 3; ++c) src[c] = static_cast<double>(p[c] * opacity) * straight;
        if (Transfer::kRoundTrip && under == 0.0 && std::isfinite(b[0]) && std::isfinite(b[1]) &&
            std::isfinite(b[2])) {
            for (int c = 0; c < 3; ++c) o[c] = narrow<T>(src[c]);
            continue;
        }
        const std::size_t i = pending++;
        m.out[i] = o;
        m.under[i] = under;
        m.whole[i] = alpha > T(0) ? 1.0 / static_cast<double>(alpha) : 0.0;
        for (int c = 0; c < 3; ++c) {
            m.sum[3 * i + c] = stroke_srgb(c, src[c]) * sa;
            m.base[3 * i + c] = b[c];
        }
    }
    transfer.encode(m.base, m.encoded, 3 * pending);
    for (std::size_t i = 0; i < pending; ++i)
        for (std::size_t c = 3 * i; c < 3 * i + 3; ++c)
            m.sum[c] = (m.sum[c] + m.encoded[c] * m.under[i]) * m.whole[i];
    transfer.decode(m.sum, m.result, 3 * pending);
    for (std::size_t i = 0; i < pending; ++i) std::memcpy(m.out[i], m.result + 3 * i, 3 * sizeof(T));
}

// One row of `out`, in runs of kRunPixels.
template <Kind K, class T, class Transfer, class Load>
void merge_row(const float* px, const Load& load, T* out, std::size_t width, float opacity,
               const Transfer& transfer) {
    StrokeEncoding<Transfer> stroke_srgb(transfer);
    Mixes<T> mixes;
    for (std::size_t x = 0; x < width; x += kRunPixels)
        merge_run<K>(px, load, out, x, std::min(kRunPixels, width - x), opacity, transfer, stroke_srgb, mixes);
}

// Rows of `out` = base with the stroke merged in, each row written once from
// the base's row and the stroke's. Rows are split over the pool's threads;
// each is worked out on its own.
template <Kind K, class T, class Transfer>
void merge_rows(const float* stroke, const Base<T>& base, T* out, std::size_t height, std::size_t width,
                float opacity, const Transfer& transfer) {
    const bool packed = base.stride[2] == static_cast<std::ptrdiff_t>(sizeof(T)) &&
                        base.stride[1] == static_cast<std::ptrdiff_t>(4 * sizeof(T));
    qm::parallel_for(height, qm::grain_rows(width), [&](std::size_t first, std::size_t last) {
        for (std::size_t y = first; y < last; ++y) {
            const float* px = stroke + y * width * 4;
            T* row = out + y * width * 4;
            if (packed) {
                const char* pixels = base.address(y, 0, 0);
                const auto load = [pixels](std::size_t x, T* b) {
                    std::memcpy(b, pixels + x * 4 * sizeof(T), 4 * sizeof(T));
                };
                merge_row<K>(px, load, row, width, opacity, transfer);
            } else {
                const auto load = [&base, y](std::size_t x, T* b) {
                    for (std::size_t c = 0; c < 4; ++c) b[c] = base.at(y, x, c);
                };
                merge_row<K>(px, load, row, width, opacity, transfer);
            }
        }
    });
}

template <class T, class Transfer>
void merge_rows(const float* stroke, const Base<T>& base, T* out, std::size_t height, std::size_t width,
                const Mode& mode, const Transfer& transfer) {
    if (mode.erase)
        merge_rows<Kind::Erase>(stroke, base, out, height, width, mode.opacity, transfer);
    else if (mode.on_mask)
        merge_rows<Kind::Mask>(stroke, base, out, height, width, mode.opacity, transfer);
    else
        merge_rows<Kind::Paint>(stroke, base, out, height, width, mode.opacity, transfer);
}

// out (C-contiguous, the base's shape and type) = base with the stroke merged
// in. `stroke` is C-contiguous float32 (height, width, 4). Single-precision
// bases take the interpolated float32 powers, double-precision ones std::pow.
template <class T>
void merge(const float* stroke, const Base<T>& base, T* out, std::size_t height, std::size_t width,
           const Mode& mode) {
    if constexpr (std::is_same_v<T, float>)
        merge_rows(stroke, base, out, height, width, mode, FastTransfer{});
    else
        merge_rows(stroke, base, out, height, width, mode, ExactTransfer{});
}

}  // namespace qm::merge
