// Pixel conventions shared by the CPU pixel kernels, in one place.
//
// Pixel arrays are float32 (height, width, 4), linear RGB with straight
// alpha, row 0 at the bottom; pixel centres lie at ((column + 0.5) / width,
// (row + 0.5) / height). Premultiplied mixes happen in display (sRGB)
// encoding and store linear colour back. Everything here is plain C++ on
// floats: no Python objects, safe to run with the GIL released.
#pragma once

#include "qm_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QM_PIXELS_SSE2 1
#endif

namespace qm::px {

// Rec. 709 luminance weights of mask values.
inline constexpr float kLumaR = 0.2126f;
inline constexpr float kLumaG = 0.7152f;
inline constexpr float kLumaB = 0.0722f;

// A premultiplied sum whose alpha is at or below this carries no colour.
inline constexpr float kEmptyAlpha = 1e-8f;

namespace detail {

inline std::uint32_t bits_of(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float float_of(std::uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// (x s)^k for positive x from 2^First to 2^Last, read from a table of the
// powers at 2048 points per octave (every 2^12-th float) with linear
// interpolation between them: within about a unit in the last place of the
// exact power, and several times faster than std::pow. `lookup` answers
// false for other x (and NaN), which the caller computes itself.
template <int First, int Last>
class PowerTable {
public:
    PowerTable(double scale, float k) : values_(kEntries + 1) {
        for (std::uint32_t i = 0; i <= kEntries; ++i)
            values_[i] =
                static_cast<float>(std::pow(static_cast<double>(float_of(kBase + (i << kShift))) * scale, k));
    }

    bool lookup(float x, float& power) const {
        const std::uint32_t offset = bits_of(x) - kBase;  // wraps for x below the table
        if (offset >= (kEntries << kShift)) return false;
        const std::uint32_t i = offset >> kShift;
        const float fraction = static_cast<float>(offset & kMask) * (1.0f / (1u << kShift));
        power = values_[i] + (values_[i + 1] - values_[i]) * fraction;
        return true;
    }

    // `lookup` of x0..x3 into power[0..3], for all four or none: false,
    // with `power` left alone, unless every x is in the table. The same
    // bits as four calls of `lookup`.
    bool lookup4(float x0, float x1, float x2, float x3, float* power) const {
#if QM_PIXELS_SSE2
        const __m128 x = _mm_setr_ps(x0, x1, x2, x3);
        const __m128i offset = _mm_sub_epi32(_mm_castps_si128(x), _mm_set1_epi32(kSignedBase));
        // offset < kEntries << kShift unsigned, as a signed comparison with both sides moved by 2^31
        const __m128i moved = _mm_xor_si128(offset, _mm_set1_epi32(kSignBit));
        const __m128i inside = _mm_cmplt_epi32(moved, _mm_set1_epi32(kMovedEnd));
        if (_mm_movemask_ps(_mm_castsi128_ps(inside)) != 0xF) return false;
        const __m128 fraction = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(offset, _mm_set1_epi32(kMask))),
                                           _mm_set1_ps(1.0f / (1u << kShift)));
        alignas(16) std::uint32_t i[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(i), _mm_srli_epi32(offset, kShift));
        const float* v = values_.data();
        const __m128 lo = _mm_setr_ps(v[i[0]], v[i[1]], v[i[2]], v[i[3]]);
        const __m128 hi = _mm_setr_ps(v[i[0] + 1], v[i[1] + 1], v[i[2] + 1], v[i[3] + 1]);
        _mm_storeu_ps(power, _mm_add_ps(lo, _mm_mul_ps(_mm_sub_ps(hi, lo), fraction)));
        return true;
#else
        float found[4];
        if (!lookup(x0, found[0]) || !lookup(x1, found[1]) || !lookup(x2, found[2]) || !lookup(x3, found[3]))
            return false;
        std::memcpy(power, found, sizeof found);
        return true;
#endif
    }

private:
    static constexpr std::uint32_t kShift = 12;  // 23 mantissa bits, 11 of them index the table
    static constexpr std::uint32_t kMask = (1u << kShift) - 1;
    static constexpr std::uint32_t kEntries = static_cast<std::uint32_t>(Last - First) << (23 - kShift);
    static constexpr std::uint32_t kBase = static_cast<std::uint32_t>(First + 127) << 23;
#if QM_PIXELS_SSE2
    static constexpr int kSignedBase = static_cast<int>(kBase);
    static constexpr int kSignBit = std::numeric_limits<int>::min();
    static constexpr int kMovedEnd = static_cast<int>(kEntries << kShift) + kSignBit;
#endif
    std::vector<float> values_;
};

constexpr float kInverseGamma = static_cast<float>(1.0 / 2.4);
constexpr float kGamma = 2.4f;

// The two powers of the sRGB curves, made on first use: c^(1 / 2.4) from
// c = 0.00195, and ((c + 0.055) / 1.055)^2.4 read at c + 0.055 from 0.0625.
inline const PowerTable<-9, 8>& encode_power() {
    static const PowerTable<-9, 8> table(1.0, kInverseGamma);
    return table;
}

inline const PowerTable<-4, 8>& decode_power() {
    static const PowerTable<-4, 8> table(1.0 / 1.055, kGamma);
    return table;
}

}  // namespace detail

// The sRGB transfer of the composite program (`qm_to_srgb`, `qm_to_linear`)
// and of `cpu.color`, with their float32 exponents (1 / 2.4 and 2.4):
// negative values stay on the linear segment, nothing is clamped above 1,
// NaN stays NaN. The powers come from detail::PowerTable.
inline float to_srgb(float c) {
    if (c <= 0.0031308f) return c * 12.92f;
    float power;
    if (!detail::encode_power().lookup(c, power)) power = std::pow(c, detail::kInverseGamma);
    return 1.055f * power - 0.055f;
}

inline float to_linear(float c) {
    if (c <= 0.04045f) return c / 12.92f;
    const float shifted = c + 0.055f;
    float power;
    if (!detail::decode_power().lookup(shifted, power)) power = std::pow(shifted / 1.055f, detail::kGamma);
    return power;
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
    const T above = x > hi ? hi : x;
    return x < lo ? lo : above;
}

// Mask value of an RGBA texel: luminance times alpha, not clamped.
inline float mask_value(const float m[4]) {
    return (m[0] * kLumaR + m[1] * kLumaG + m[2] * kLumaB) * m[3];
}

// One pixel of `crossfade` below from the display-encoded colours `ea`
// and `eb` of `pa` and `pb` (read only on the side that shows): the encoded
// straight colour and the alpha into `out`.
inline void crossfade_mix(const float* pa, const float* ea, const float* pb, const float* eb, float t, float* out) {
    const float keep = 1.0f - t, take = t;
    const bool use_a = keep != 0.0f, use_b = take != 0.0f;
    const float alpha = (use_a ? pa[3] * keep : 0.0f) + (use_b ? pb[3] * take : 0.0f);
    for (int ch = 0; ch < 3; ++ch) {
        float premult = 0.0f;
        if (use_a) premult = ea[ch] * pa[3] * keep;
        if (use_b) premult += eb[ch] * pb[3] * take;
        out[ch] = alpha > kEmptyAlpha ? premult / alpha : 0.0f;
    }
    out[3] = alpha;
}

// Cross-fade of `n` straight linear pixels `a` towards `b` by the amounts
// `t` (0 keeps `a`, 1 gives `b`), mixed as premultiplied colour in display
// encoding:
//     alpha = a.alpha (1 - t) + b.alpha t
//     colour = to_linear((to_srgb(a.rgb) a.alpha (1 - t) + to_srgb(b.rgb) b.alpha t) / alpha)
// with colour 0 where alpha is at most kEmptyAlpha; alpha is not clamped.
// A side whose weight is exactly 0 is left out of the sums, so a value that
// is not finite on the side that does not show cannot reach the result.
// `a`, `b` and `out` hold n x 4 floats, C-contiguous; `out` may be `a`.
inline void crossfade(std::size_t n, const float* a, const float* b, const float* t, float* out) {
    for (std::size_t p = 0; p < n; ++p) {
        const float* pa = a + 4 * p;
        const float* pb = b + 4 * p;
        float ea[3] = {0, 0, 0}, eb[3] = {0, 0, 0}, mixed[4];
        for (int ch = 0; ch < 3; ++ch) {
            if (t[p] != 1.0f) ea[ch] = to_srgb(pa[ch]);
            if (t[p] != 0.0f) eb[ch] = to_srgb(pb[ch]);
        }
        crossfade_mix(pa, ea, pb, eb, t[p], mixed);
        float* po = out + 4 * p;
        for (int ch = 0; ch < 3; ++ch) po[ch] = to_linear(mixed[ch]);
        po[3] = mixed[3];
    }
}

// The colour transfer a kernel applies: the built-in curves above, or
// functions from outside (`call` converts `count` colour triples, `stride`
// floats apart, in place, and may throw). A kernel with an outside transfer
// runs on the calling thread, which holds whatever `call` needs.
struct Transfer {
    using Call = void (*)(const void* context, bool encode, float* values, std::size_t count, std::size_t stride);
    Call call = nullptr;
    const void* context = nullptr;

    bool builtin() const { return call == nullptr; }

    // to_srgb of the triples.
    void encode(float* values, std::size_t count, std::size_t stride) const {
        if (call != nullptr) return call(context, true, values, count, stride);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t ch = 0; ch < 3; ++ch) values[i * stride + ch] = to_srgb(values[i * stride + ch]);
    }

    // to_linear of the triples.
    void decode(float* values, std::size_t count, std::size_t stride) const {
        if (call != nullptr) return call(context, false, values, count, stride);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t ch = 0; ch < 3; ++ch) values[i * stride + ch] = to_linear(values[i * stride + ch]);
    }

    // body(first, last) over [0, rows): on every core through the pool with
    // the built-in curves, else on the calling thread.
    template <class Body>
    void rows(std::size_t count, std::size_t grain, Body&& body) const {
        if (builtin())
            qm::parallel_for(count, grain, [&body](std::size_t first, std::size_t last) { body(first, last); });
        else if (count > 0)
            body(std::size_t{0}, count);
    }
};

// The cross-fade of `crossfade` through the transfer `tf`, every colour of
// both rows encoded at once and the mixed colours decoded at once: the
// straight linear result of pixel p lands in `scratch` + 4 (n + p).
// `scratch` holds 8 n floats.
inline void crossfade_encoded(std::size_t n, const float* a, const float* b, const float* t, float* scratch,
                              const Transfer& tf) {
    float* ea = scratch;
    float* eb = scratch + 4 * n;
    std::memcpy(ea, a, 4 * n * sizeof(float));
    std::memcpy(eb, b, 4 * n * sizeof(float));
    tf.encode(ea, n, 4);
    tf.encode(eb, n, 4);
    for (std::size_t p = 0; p < n; ++p) {
        float mixed[4];
        crossfade_mix(a + 4 * p, ea + 4 * p, b + 4 * p, eb + 4 * p, t[p], mixed);
        std::memcpy(eb + 4 * p, mixed, sizeof mixed);
    }
    tf.decode(eb, n, 4);
}

// Reads one float32 from any address (strided buffers may be unaligned).
inline float load_f32(const char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace qm::px
