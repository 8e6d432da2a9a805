// Radii of the mask operations, settled once where they enter.
#pragma once

#include <cmath>

namespace qm::marquee {

// A radius in whole pixels: the nearest whole number (halves to even, as
// Python's round), 0 for a negative or non-finite radius, and at most `cap`.
// A fractional radius never reaches the integer parameters of a pass, and a
// huge one cannot make a pass read far beyond the mask.
inline long long settle_radius(double radius, long long cap) {
    if (!std::isfinite(radius) || !(radius > 0.0)) return 0;
    const double whole = std::nearbyint(radius);
    if (whole >= static_cast<double>(cap)) return cap;
    return static_cast<long long>(whole);
}

}  // namespace qm::marquee
