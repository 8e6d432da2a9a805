// Gradient tables: colour and opacity stops sampled at 4096 evenly spaced
// positions of the gradient, interpolated piecewise linearly as NumPy's
// `interp` does. Pure C++, no Python objects.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace qm::composer {

constexpr std::size_t kGradientSamples = 4096;

struct ColourStop {
    double position;
    std::array<double, 3> rgb;  // display-encoded
};

struct OpacityStop {
    double position;
    double opacity;
};

// The float32 position of table row i: i / 4095 as `linspace(0, 1, 4096)`
// computes it (i times the step in double precision, the last exactly 1).
inline float gradient_position(std::size_t i) {
    if (i + 1 == kGradientSamples) return 1.0f;
    return static_cast<float>(static_cast<double>(i) * (1.0 / static_cast<double>(kGradientSamples - 1)));
}

// `numpy.interp(positions, xp, fp)` into every `stride`-th float of `out`:
// xp ascending (repeats allowed), fp the values at xp, n >= 1. Left of the
// first point its value, right of the last point its value; at a repeated
// position the last of the repeats.
inline void interp_column(const std::vector<double>& xp, const std::vector<double>& fp, float* out,
                          std::size_t stride) {
    const std::size_t n = xp.size();
    std::size_t j = 0;  // the last point at or left of x, once x reaches xp[0]
    for (std::size_t i = 0; i < kGradientSamples; ++i) {
        const double x = gradient_position(i);
        double value;
        if (x < xp[0]) {
            value = fp[0];
        } else if (x > xp[n - 1]) {
            value = fp[n - 1];
        } else {
            while (j + 1 < n && xp[j + 1] <= x) ++j;
            if (j == n - 1 || xp[j] == x) {
                value = fp[j];
            } else {
                const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
                value = slope * (x - xp[j]) + fp[j];
                // As NumPy does: when one direction gives NaN, try the other.
                if (std::isnan(value)) {
                    value = slope * (x - xp[j + 1]) + fp[j + 1];
                    if (std::isnan(value) && fp[j] == fp[j + 1]) value = fp[j];
                }
            }
        }
        // Between two values of the float range, up to rounding.
        constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
        out[i * stride] = static_cast<float>(std::isnan(value) ? value : std::clamp(value, -kMax, kMax));
    }
}

// Fills `table` (4096 rows of red, green, blue, alpha): colour from the
// colour stops sorted by position (stable), or a grey ramp of the position
// without any; alpha from the opacity stops sorted by position then
// opacity, or 1 without any. Colour stays display-encoded here. Every stop
// value is finite and within the 32-bit float range.
inline void gradient_table(std::vector<ColourStop> colours, std::vector<OpacityStop> opacities, float* table) {
    std::stable_sort(colours.begin(), colours.end(),
                     [](const ColourStop& a, const ColourStop& b) { return a.position < b.position; });
    std::stable_sort(opacities.begin(), opacities.end(), [](const OpacityStop& a, const OpacityStop& b) {
        return a.position < b.position || (a.position == b.position && a.opacity < b.opacity);
    });

    if (colours.empty()) {
        for (std::size_t i = 0; i < kGradientSamples; ++i)
            table[i * 4] = table[i * 4 + 1] = table[i * 4 + 2] = gradient_position(i);
    } else {
        std::vector<double> xp(colours.size()), fp(colours.size());
        for (std::size_t k = 0; k < colours.size(); ++k) xp[k] = colours[k].position;
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t k = 0; k < colours.size(); ++k) fp[k] = colours[k].rgb[c];
            interp_column(xp, fp, table + c, 4);
        }
    }

    if (opacities.empty()) {
        for (std::size_t i = 0; i < kGradientSamples; ++i) table[i * 4 + 3] = 1.0f;
    } else {
        std::vector<double> xp(opacities.size()), fp(opacities.size());
        for (std::size_t k = 0; k < opacities.size(); ++k) {
            xp[k] = opacities[k].position;
            fp[k] = opacities[k].opacity;
        }
        interp_column(xp, fp, table + 3, 4);
    }
}

}  // namespace qm::composer
