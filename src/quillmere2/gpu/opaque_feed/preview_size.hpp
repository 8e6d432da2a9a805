// The size of a source preview: the image scaled down, never up, so that its
// long side is at most the limit, with at least one pixel a side.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qm::opaque {

// Each side is rounded to the nearest integer with an exact half going to
// the even neighbour (2.5 gives 2, 3.5 gives 4). `width` and `height` are
// positive. A limit of 0 or below, or minus infinity, gives 1 x 1; a NaN
// limit leaves the size as it is. No side grows, so each fits where its
// input did.
inline std::pair<std::int64_t, std::int64_t> preview_size(std::int64_t width, std::int64_t height, double limit) {
    const double factor = std::min(1.0, limit / static_cast<double>(std::max(width, height)));
    auto side = [factor](std::int64_t n) -> std::int64_t {
        const double scaled = static_cast<double>(n) * factor;
        if (!(scaled >= 1.0)) return 1;  // also -inf
        return std::min(n, static_cast<std::int64_t>(std::nearbyint(scaled)));
    };
    return {side(width), side(height)};
}

}  // namespace qm::opaque
