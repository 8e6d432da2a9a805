// The tent of the blur: a box of width w convolved with itself. Pure C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qm::tent {

// Radius r and edge weight f of the box of width w (1 to 512): 2r + 1 taps,
// weight f at the two ends and 1 inside, all over w.
struct Box {
    int radius;
    double edge;
};

inline Box box_of(double w) {
    const double r = std::max(0.0, std::ceil(w * 0.5 - 0.5));
    return {static_cast<int>(r), std::min(1.0, std::max(0.0, w * 0.5 - r + 0.5))};
}

// The 4r + 1 taps of the tent, offset -2r first: the full convolution of the
// box with itself, the box tap at x being the overlap of texel
// [x - 0.5, x + 0.5] with [-w/2, w/2], over w.
inline std::vector<double> tent_kernel(double w) {
    const int r = box_of(w).radius;
    std::vector<double> box(2 * r + 1);
    for (int x = -r; x <= r; ++x)
        box[x + r] = std::max(0.0, std::min(x + 0.5, w * 0.5) - std::max(x - 0.5, -w * 0.5)) / w;
    std::vector<double> tent(4 * r + 1, 0.0);
    for (std::size_t i = 0; i < box.size(); ++i)
        for (std::size_t j = 0; j < box.size(); ++j) tent[i + j] += box[i] * box[j];
    return tent;
}

}  // namespace qm::tent
