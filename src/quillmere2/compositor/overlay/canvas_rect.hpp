// Where the shown image lies in an editor region, from the region's view.
#pragma once

#include <cfloat>
#include <cmath>
#include <initializer_list>

namespace qm::overlay {

// The image's rectangle in region pixels; the image spans view coordinates
// 0 to 1 on both axes.
struct CanvasRect {
    double x0, y0, x1, y1;
};

// The rectangle of the image in a region of width x height pixels whose
// lower-left corner shows view point (u0, v0) and whose upper-right corner
// shows (u1, v1). False for a view that places the image nowhere: a region
// without pixels, a view of no extent on an axis, view values that are not
// finite, or corners beyond what a vertex position holds (single precision).
inline bool canvas_rect(double width, double height, double u0, double v0, double u1, double v1,
                        CanvasRect& rect) {
    if (!(width > 0.0 && height > 0.0 && std::isfinite(width) && std::isfinite(height))) return false;
    for (double value : {u0, v0, u1, v1})
        if (!std::isfinite(value)) return false;
    if (u1 == u0 || v1 == v0) return false;
    const double sx = width / (u1 - u0);   // region pixels per view unit
    const double sy = height / (v1 - v0);
    rect = {-u0 * sx, -v0 * sy, (1.0 - u0) * sx, (1.0 - v0) * sy};
    for (double corner : {rect.x0, rect.y0, rect.x1, rect.y1})
        if (!(std::fabs(corner) <= FLT_MAX)) return false;
    return true;
}

}  // namespace qm::overlay
