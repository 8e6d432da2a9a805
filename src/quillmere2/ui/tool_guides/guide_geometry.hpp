// Geometry of the canvas guides in editor-region pixels: thick segments and
// squares as triangle lists, and the clipped, dashed lasso draft. Pure C++,
// shared by quillmere2.ui.tool_guides and quillmere2.ui.ants_outline; the
// arithmetic follows the modules' Python-level contract step by step, in
// double precision, so both paths give the same numbers.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace qm::guides {

struct Point {
    double x, y;
};

// A segment from `a` to `b` (a band, a dash or a line of the lasso).
struct Segment {
    Point a, b;
};

// Segments shorter than this give no triangles.
constexpr double kShortestBand = 1e-6;

// The band of total thickness `t` centred on the segment from a to b, as the
// two triangles (a+n, b+n, b-n), (a+n, b-n, a-n) with n the segment's unit
// normal (turned a quarter counter-clockwise) times t / 2. False, and
// nothing written, for a segment shorter than kShortestBand.
inline bool band(Point a, Point b, double t, Point out[6]) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    if (length < kShortestBand) return false;
    const double nx = -dy / length * t * 0.5;
    const double ny = dx / length * t * 0.5;
    out[0] = {a.x + nx, a.y + ny};
    out[1] = {b.x + nx, b.y + ny};
    out[2] = {b.x - nx, b.y - ny};
    out[3] = out[0];
    out[4] = out[2];
    out[5] = {a.x - nx, a.y - ny};
    return true;
}

// Appends the band of every segment, in order, to `vertices`.
inline void bands(const std::vector<Segment>& segments, double t, std::vector<Point>& vertices) {
    vertices.reserve(vertices.size() + 6 * segments.size());
    Point six[6];
    for (const Segment& s : segments)
        if (band(s.a, s.b, t, six)) vertices.insert(vertices.end(), six, six + 6);
}

// Lasso draft constants: shortest visible part that is drawn, dash period
// and dash length, in region pixels.
constexpr double kShortestVisible = 0.01;
constexpr double kDashPeriod = 10.0;
constexpr double kDashLength = 5.0;

// The line and the dashes of a lasso draft whose points (region pixels,
// the closing point already appended) are `screen`, clipped to the region
// 0 <= x <= width, 0 <= y <= height.
struct LassoStrokes {
    std::vector<Segment> line, dashes;
    // dashes[dash_end[i - 1] .. dash_end[i]) lie on line[i].
    std::vector<std::size_t> dash_end;
};

// Liang-Barsky clip of a + s (dx, dy), s in [0, 1], to the region: false when
// nothing of the segment lies inside, else the parameters of its visible
// part. A segment parallel to a border and outside it is rejected at once.
inline bool clip(Point a, double dx, double dy, double width, double height, double& low, double& high) {
    low = 0.0;
    high = 1.0;
    const double ps[4] = {-dx, dx, -dy, dy};
    const double qs[4] = {a.x, width - a.x, a.y, height - a.y};
    for (int i = 0; i < 4; ++i) {
        const double p = ps[i], q = qs[i];
        if (p == 0.0) {
            if (q < 0.0) {
                high = -1.0;
                break;
            }
        } else if (p < 0.0) {
            const double r = q / p;
            if (r > low) low = r;
        } else if (p > 0.0) {
            const double r = q / p;
            if (r < high) high = r;
        }
    }
    return !(low > high);
}

// Every point must be finite; the caller checks that before.
inline LassoStrokes lasso_strokes(const std::vector<Point>& screen, double width, double height) {
    LassoStrokes out;
    if (screen.size() < 2) return out;
    out.line.reserve(screen.size() - 1);
    out.dashes.reserve(screen.size() - 1);
    out.dash_end.reserve(screen.size() - 1);
    for (std::size_t i = 0; i + 1 < screen.size(); ++i) {
        const Point a = screen[i], b = screen[i + 1];
        const double dx = b.x - a.x, dy = b.y - a.y;
        double low = 0.0, high = 1.0;
        if (!clip(a, dx, dy, width, height, low, high)) continue;
        const Point start{a.x + low * dx, a.y + low * dy};
        const Point end{a.x + high * dx, a.y + high * dy};
        const double length = std::hypot(end.x - start.x, end.y - start.y);
        if (!(length >= kShortestVisible)) continue;
        out.line.push_back({start, end});
        // Dashes restart at the visible start of every segment.
        const double limit = std::ceil(length);
        const double ex = end.x - start.x, ey = end.y - start.y;
        for (double n = 0.0; n < limit; n += kDashPeriod) {
            const double t = n / length;
            double u = (n + kDashLength) / length;
            if (1.0 < u) u = 1.0;
            out.dashes.push_back({{start.x + t * ex, start.y + t * ey}, {start.x + u * ex, start.y + u * ey}});
        }
        out.dash_end.push_back(out.dashes.size());
    }
    return out;
}

}  // namespace qm::guides
