// The contour curve of a style as 4096 samples: the identity, or a natural
// cubic spline through custom points. Pure C++, no Python objects.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#endif

namespace qm::coverage {

constexpr std::size_t kContourSamples = 4096;
// Inputs closer than this to their sorted predecessor are dropped.
constexpr double kKnotGap = 1e-6;

// Sample k stands for the input k/4095, as the nearest 32-bit float.
inline float contour_position(std::size_t k) {
    return static_cast<float>(k) / static_cast<float>(kContourSamples - 1);
}

// Every sample position, widened to double (made once).
inline const std::array<double, kContourSamples>& contour_positions() {
    static const std::array<double, kContourSamples> positions = [] {
        std::array<double, kContourSamples> p{};
        for (std::size_t k = 0; k < kContourSamples; ++k) p[k] = contour_position(k);
        return p;
    }();
    return positions;
}

// y clamped to [0, 1] as Python's max(0.0, min(y, 1.0)) does: NaN gives 0.
inline double clamp_unit(double y) {
    const double upper = std::min(y, 1.0);  // min(y, 1.0): NaN stays NaN
    return std::max(0.0, upper);            // max(0.0, NaN) is 0.0
}

// out[k] = clamp_unit(y[k]) as a 32-bit float. With SSE2 four samples a
// step: MINPD(1, v) keeps a NaN v and MAXPD(v, 0) turns it into 0, as
// clamp_unit does.
inline void clamp_to_unit(const double* y, float* out, std::size_t count) {
    std::size_t k = 0;
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d zero = _mm_setzero_pd();
    for (; k + 4 <= count; k += 4) {
        const __m128d low = _mm_max_pd(_mm_min_pd(one, _mm_loadu_pd(y + k)), zero);
        const __m128d high = _mm_max_pd(_mm_min_pd(one, _mm_loadu_pd(y + k + 2)), zero);
        _mm_storeu_ps(out + k, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#endif
    for (; k < count; ++k) out[k] = static_cast<float>(clamp_unit(y[k]));
}

// Fills `out` with the curve through `points` (finite (input, output) pairs
// in any order): the points sorted by input (then output), thinned to inputs
// at least kKnotGap above their sorted predecessor, and joined by a natural
// cubic spline that is flat beyond the end knots, clamped to [0, 1]. Fewer
// than two knots give the identity.
inline void contour_curve(std::vector<std::pair<double, double>> points, float* out) {
    static const std::array<float, kContourSamples> identity = [] {
        std::array<float, kContourSamples> p{};
        for (std::size_t k = 0; k < kContourSamples; ++k) p[k] = contour_position(k);
        return p;
    }();
    std::sort(points.begin(), points.end());
    std::vector<double> xp, yp;
    xp.reserve(points.size());
    yp.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 0 || points[i].first - points[i - 1].first >= kKnotGap) {
            xp.push_back(points[i].first);
            yp.push_back(points[i].second);
        }
    }
    const std::size_t n = xp.size();
    if (n < 2) {
        std::copy(identity.begin(), identity.end(), out);
        return;
    }

    // Second derivatives m with m[0] = m[n-1] = 0: one sweep of the
    // tridiagonal system, then back substitution.
    std::vector<double> m(n, 0.0), c(n, 0.0), d(n, 0.0);
    for (std::size_t j = 1; j + 1 < n; ++j) {
        const double h0 = xp[j] - xp[j - 1];
        const double h1 = xp[j + 1] - xp[j];
        const double denominator = (h0 + h1) / 3.0 - h0 * c[j - 1] / 6.0;
        c[j] = h1 / (6.0 * denominator);
        d[j] = ((yp[j + 1] - yp[j]) / h1 - (yp[j] - yp[j - 1]) / h0 - h0 * d[j - 1] / 6.0) / denominator;
    }
    for (std::size_t j = n - 2; j >= 1; --j) m[j] = d[j] - c[j] * m[j + 1];

    // Samples run upwards: those at or left of the first knot take its
    // output, those at or right of the last knot its output, and each one
    // between lies in the interval i whose right knot is the first at or
    // above it (i = the number of knots strictly below it, minus 1).
    const std::array<double, kContourSamples>& x = contour_positions();
    std::array<double, kContourSamples> y;
    std::size_t k = 0;
    for (; k < kContourSamples && x[k] <= xp[0]; ++k) y[k] = yp[0];
    for (std::size_t i = 0; i + 1 < n && k < kContourSamples; ++i) {
        // The samples of interval i: above its left knot, up to and with its
        // right one (the last interval stops short of the last knot).
        const double left = xp[i], right = xp[i + 1];
        std::size_t end = k;
        if (i + 2 == n)
            while (end < kContourSamples && x[end] < right) ++end;
        else
            while (end < kContourSamples && x[end] <= right) ++end;
        const double inverse = 1.0 / (right - left);
        const double curvature = (right - left) * (right - left) / 6.0;
        const double y0 = yp[i], y1 = yp[i + 1], m0 = m[i], m1 = m[i + 1];
        for (; k < end; ++k) {
            const double a = (right - x[k]) * inverse;
            const double b = (x[k] - left) * inverse;
            y[k] = a * y0 + b * y1 + ((a * a * a - a) * m0 + (b * b * b - b) * m1) * curvature;
        }
    }
    for (; k < kContourSamples; ++k) y[k] = yp[n - 1];
    clamp_to_unit(y.data(), out, kContourSamples);
}

}  // namespace qm::coverage
