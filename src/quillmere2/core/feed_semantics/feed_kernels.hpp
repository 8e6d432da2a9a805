// Pixel loops of the source semantics: the opaque copy of a packed layer, the
// data previews (RAW, NORMAL, DEPTH) and the percentiles they need. Pure C++
// without Python objects, so the binding runs them with the GIL released; the
// binding validates shapes and formats, these trust them. The binding splits
// the per-pixel loops over the worker pool; the depth preview splits its own
// passes (whole counts and per-pixel values, the same bits on any split).
//
// Packed, aligned float32 pixels (the normal case) take a straight path: one
// pass that reads each input element once and writes each output element
// once. Every other layout and element type is first gathered element by
// element (qm_scalar.hpp).
#pragma once

#include "qm_blocks.hpp"
#include "qm_scalar.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qm::feed {

// Depth values at or beyond this magnitude are no depth (the background);
// 1e10 is exact in single precision.
inline constexpr float kFarDepth = 1e10f;
inline constexpr double kLeastDepthRange = 1e-8;

// ---------------------------------------------------------------------------
// Opaque copies

// `count` packed float32 pixels of `channels` (4 or more) elements copied
// from `src` to `out`, channel 3 set to 1.
inline void opaque_copy(const float* src, float* out, std::size_t count, std::size_t channels) {
    if (channels == 4) {
        for (std::size_t i = 0; i < count; ++i) {
            const float* p = src + 4 * i;
            float* q = out + 4 * i;
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
            q[3] = 1.0f;
        }
        return;
    }
    std::memcpy(out, src, count * channels * sizeof(float));
    for (std::size_t i = 0; i < count; ++i) out[i * channels + 3] = 1.0f;
}

// Writes the element `one` (`itemsize` bytes) into channel 3 of `count`
// packed pixels of `channels` elements: alpha 1, the pixel opaque.
inline void fill_alpha(char* pixels, std::size_t count, std::size_t channels, std::size_t itemsize,
                       const char* one) {
    char* p = pixels + 3 * itemsize;
    const std::size_t step = channels * itemsize;
    for (std::size_t i = 0; i < count; ++i, p += step) std::memcpy(p, one, itemsize);
}

// `count` packed pixels of four elements of `Size` bytes copied from `src` to
// `out`, channel 3 set to the element `one`.
template <std::size_t Size>
void opaque_copy4(const char* src, char* out, std::size_t count, const char* one) {
    char alpha[Size];
    std::memcpy(alpha, one, Size);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out + 4 * Size * i, src + 4 * Size * i, 3 * Size);
        std::memcpy(out + 4 * Size * i + 3 * Size, alpha, Size);
    }
}

// Any packed pixels of 4 or more elements of `itemsize` bytes (1, 2, 4 or 8)
// copied from `src` to `out`, channel 3 set to the element `one`.
inline void opaque_copy(const char* src, char* out, std::size_t count, std::size_t channels, std::size_t itemsize,
                        const char* one) {
    if (channels == 4) {
        switch (itemsize) {
            case 1: return opaque_copy4<1>(src, out, count, one);
            case 2: return opaque_copy4<2>(src, out, count, one);
            case 4: return opaque_copy4<4>(src, out, count, one);
            default: return opaque_copy4<8>(src, out, count, one);
        }
    }
    std::memcpy(out, src, count * channels * itemsize);
    fill_alpha(out, count, channels, itemsize, one);
}

// ---------------------------------------------------------------------------
// Previews

// NORMAL preview of packed float32 pixels: [-1, 1] onto [0, 1] in the colour
// channels, unclamped; channels past 3 copied, alpha 1. `src` may be `out`.
inline void preview_normal(const float* src, float* out, std::size_t count, std::size_t channels) {
    auto normal = [](const float* p, float* q) {
        q[0] = p[0] * 0.5f + 0.5f;
        q[1] = p[1] * 0.5f + 0.5f;
        q[2] = p[2] * 0.5f + 0.5f;
        q[3] = 1.0f;
    };
    if (channels == 4) {
        for (std::size_t i = 0; i < count; ++i) normal(src + 4 * i, out + 4 * i);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const float* p = src + i * channels;
        float* q = out + i * channels;
        for (std::size_t c = 4; c < channels; ++c) q[c] = p[c];
        normal(p, q);
    }
}

// A depth counts when it is finite and nearer than the far plane.
inline bool is_depth(float value) { return std::fabs(value) < kFarDepth; }  // false for NaN and infinities

// The p-th percentile (q = p / 100) of n values by linear interpolation, as
// NumPy's `percentile` computes it by default: the position q * (n - 1) among
// the sorted values, the neighbours' single-precision difference scaled by
// the fraction in double precision, taken from the upper neighbour once the
// fraction reaches one half. `value_at(r)` gives the value of rank r.
template <class ValueAt>
double percentile_linear(std::size_t n, double q, ValueAt value_at) {
    const double position = static_cast<double>(n - 1) * q;
    if (position >= static_cast<double>(n - 1)) return static_cast<double>(value_at(n - 1));
    const double below = std::floor(position);
    const auto k = static_cast<std::size_t>(below);
    const double gamma = position - below;
    const float a = value_at(k);
    const float b = value_at(k + 1);
    const float diff = b - a;
    if (gamma >= 0.5) return static_cast<double>(b) - static_cast<double>(diff) * (1.0 - gamma);
    return static_cast<double>(a) + static_cast<double>(diff) * gamma;
}

// The ranks (in ascending order) whose values the linear percentile q of n
// values reads.
inline void percentile_ranks(std::size_t n, double q, std::vector<std::size_t>& ranks) {
    percentile_linear(n, q, [&](std::size_t r) {
        ranks.push_back(r);
        return 0.0f;
    });
}

// An unsigned key in the order of the float values (finite values; -0 just
// before +0): the bits of a positive value with the sign bit set, all bits of
// a negative value inverted.
inline std::uint32_t order_key(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// The 1st and 99th percentiles of the valid depths in channel 0 of packed
// float32 pixels, or false when no depth is valid. Found by selection, not
// by sorting: a histogram of the top 16 bits of the order keys gives the bins
// that hold the wanted ranks, and only the values in those bins are then
// selected exactly.
inline bool depth_percentiles(const float* pixels, std::size_t count, std::size_t channels, double& lo,
                              double& hi) {
    constexpr std::size_t kBins = std::size_t{1} << 16;
    // Counts per slice of the pixels, added up in slice order: whole numbers,
    // the same however the slices fall.
    const std::size_t slices = std::max<std::size_t>(1, std::min(qm::pool_threads(), count / qm::kGrainPixels));
    std::vector<std::vector<std::uint32_t>> counts(slices);
    qm::parallel_for(slices, 1, [&](std::size_t s0, std::size_t s1) {
        for (std::size_t s = s0; s < s1; ++s) {
            std::vector<std::uint32_t>& bins = counts[s];
            bins.assign(kBins, 0);
            for (std::size_t i = count * s / slices; i < count * (s + 1) / slices; ++i) {
                const float d = pixels[i * channels];
                if (is_depth(d)) ++bins[order_key(d) >> 16];
            }
        }
    });
    std::vector<std::size_t> histogram(kBins, 0);
    std::size_t n = 0;
    for (const std::vector<std::uint32_t>& bins : counts)
        for (std::size_t b = 0; b < kBins; ++b) histogram[b] += bins[b];
    for (std::size_t b = 0; b < kBins; ++b) n += histogram[b];
    if (n == 0) return false;

    std::vector<std::size_t> ranks;
    percentile_ranks(n, 0.01, ranks);
    percentile_ranks(n, 0.99, ranks);
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());

    // The bin of every wanted rank and its rank among that bin's values.
    struct Wanted {
        std::size_t rank, bin, offset;
        float value;
    };
    std::vector<Wanted> wanted;
    std::size_t below = 0, bin = 0;
    for (std::size_t rank : ranks) {
        while (below + histogram[bin] <= rank) below += histogram[bin++];
        wanted.push_back({rank, bin, rank - below, 0.0f});
    }
    std::vector<std::int8_t> slot(kBins, -1);
    std::size_t kinds = 0;
    for (const Wanted& w : wanted)
        if (slot[w.bin] < 0) slot[w.bin] = static_cast<std::int8_t>(kinds++);
    // The values of the chosen bins, per slice, then joined; the k-th
    // smallest of a bin does not depend on the order its values came in.
    std::vector<std::vector<std::vector<float>>> found(slices, std::vector<std::vector<float>>(kinds));
    qm::parallel_for(slices, 1, [&](std::size_t s0, std::size_t s1) {
        for (std::size_t s = s0; s < s1; ++s) {
            for (std::size_t i = count * s / slices; i < count * (s + 1) / slices; ++i) {
                const float d = pixels[i * channels];
                if (!is_depth(d)) continue;
                const std::int8_t k = slot[order_key(d) >> 16];
                if (k >= 0) found[s][static_cast<std::size_t>(k)].push_back(d);
            }
        }
    });
    std::vector<std::vector<float>> chosen(kinds);
    for (const Wanted& w : wanted) {
        std::vector<float>& values = chosen[static_cast<std::size_t>(slot[w.bin])];
        if (!values.empty()) continue;
        values.reserve(histogram[w.bin]);
        for (std::size_t s = 0; s < slices; ++s) {
            const std::vector<float>& part = found[s][static_cast<std::size_t>(slot[w.bin])];
            values.insert(values.end(), part.begin(), part.end());
        }
    }
    for (Wanted& w : wanted) {
        std::vector<float>& values = chosen[static_cast<std::size_t>(slot[w.bin])];
        const auto nth = values.begin() + static_cast<std::ptrdiff_t>(w.offset);
        std::nth_element(values.begin(), nth, values.end());
        w.value = *nth;
    }
    auto value_at = [&](std::size_t rank) {
        for (const Wanted& w : wanted)
            if (w.rank == rank) return w.value;
        return 0.0f;  // not reached: every rank read was wanted
    };
    lo = percentile_linear(n, 0.01, value_at);
    hi = percentile_linear(n, 0.99, value_at);
    return true;
}

// DEPTH preview of packed float32 pixels: channel 0 of every pixel,
// normalised between the 1st and 99th percentiles of the valid depths and
// clamped to [0, 1], becomes a grey level in the three colour channels.
// Invalid pixels are normalised too (a NaN stays NaN, +inf gives 1, -inf 0);
// without any valid depth the colour channels are 0. Channels past 3 are
// copied, alpha is 1. `src` may be `out`.
inline void preview_depth(const float* src, float* out, std::size_t count, std::size_t channels) {
    double lo = 0.0, hi = 0.0;
    const bool any = depth_percentiles(src, count, channels, lo, hi);
    const double range = kLeastDepthRange > hi - lo ? kLeastDepthRange : hi - lo;
    qm::pixel_blocks(count, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const float* p = src + i * channels;
            float* q = out + i * channels;
            float level = 0.0f;
            if (any) {
                double grey = (static_cast<double>(p[0]) - lo) / range;
                if (grey < 0.0) grey = 0.0;  // NaN passes both tests unchanged
                else if (grey > 1.0) grey = 1.0;
                level = static_cast<float>(grey);
            }
            for (std::size_t c = 4; c < channels; ++c) q[c] = p[c];
            q[0] = q[1] = q[2] = level;
            q[3] = 1.0f;
        }
    });
}

// RAW preview of packed float32 pixels: a copy with alpha 1.
inline void preview_raw(const float* src, float* out, std::size_t count, std::size_t channels) {
    if (src == out) {
        for (std::size_t i = 0; i < count; ++i) out[i * channels + 3] = 1.0f;
        return;
    }
    opaque_copy(src, out, count, channels);
}

}  // namespace qm::feed
