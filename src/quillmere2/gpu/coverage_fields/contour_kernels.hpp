// The contour curve of a style as 4096 samples: the identity, or a natural
// cubic spline through custom points. Pure C++, no Python objects.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace qm::coverage {

constexpr std::size_t kContourSamples = 4096;
// Inputs closer than this to their sorted predecessor are dropped.
constexpr double kKnotGap = 1e-6;

// Sample k stands for the input k/4095, as the nearest 32-bit float.
inline float contour_position(std::size_t k) {
    return static_cast<float>(k) / static_cast<float>(kContourSamples - 1);
}

// Python's clamps, which keep their first argument when the second is NaN.
inline double clamp_unit(double y) {
    const double upper = 1.0 < y ? 1.0 : y;  // min(y, 1.0)
    return upper > 0.0 ? upper : 0.0;        // max(0.0, ...)
}

// Fills `out` with the curve through `points` (finite (input, output) pairs
// in any order): the points sorted by input (then output), thinned to inputs
// at least kKnotGap above their sorted predecessor, and joined by a natural
// cubic spline that is flat beyond the end knots, clamped to [0, 1]. Fewer
// than two knots give the identity.
inline void contour_curve(std::vector<std::pair<double, double>> points, float* out) {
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
        for (std::size_t k = 0; k < kContourSamples; ++k) out[k] = contour_position(k);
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

    std::size_t below = 0;  // knots whose input is strictly less than x
    for (std::size_t k = 0; k < kContourSamples; ++k) {
        const double x = contour_position(k);
        while (below < n && xp[below] < x) ++below;
        double y;
        if (x <= xp[0]) {
            y = yp[0];
        } else if (x >= xp[n - 1]) {
            y = yp[n - 1];
        } else {
            const std::size_t i = std::min(std::max<std::size_t>(below, 1) - 1, n - 2);
            const double h = xp[i + 1] - xp[i];
            const double a = (xp[i + 1] - x) / h;
            const double b = (x - xp[i]) / h;
            y = a * yp[i] + b * yp[i + 1] + ((a * a * a - a) * m[i] + (b * b * b - b) * m[i + 1]) * h * h / 6.0;
        }
        out[k] = static_cast<float>(clamp_unit(y));
    }
}

}  // namespace qm::coverage
