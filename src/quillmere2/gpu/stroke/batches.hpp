// Chunks of dab records for the GPU stroke buffer: the rows of the stamp
// block that the dab program reads, and the rectangle of pixels a chunk can
// change, which is all that its two passes draw.
//
// Pure C++ over checked records: every value is finite, every radius at
// least half a pixel.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace qm::stroke {

inline constexpr std::size_t kChunk = 64;      // dabs a pass stamps: the stamp block's capacity
inline constexpr std::size_t kRowFloats = 8;   // floats a dab takes in the block: two vec4
inline constexpr std::size_t kRecordFloats = 5;  // cx, cy, radius, flow, density
inline constexpr float kMinRadius = 0.5f;

// One dab as the dab program reads it, in single precision.
struct Stamp {
    float cx, cy, radius, flow, density;
};

// Columns x0 to x1 - 1 and rows y0 to y1 - 1 of the buffer.
struct PixelRect {
    long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// A finite double as the nearest float, held at the largest float beyond
// single precision (a plain conversion would leave the range: undefined).
inline float saturated(double x) {
    if (x > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (x < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(x);
}

// The radius stamped: at least half a pixel, also for NaN and -inf.
inline float stamped_radius(float radius) { return radius > kMinRadius ? radius : kMinRadius; }

// The pixels the dabs of a chunk can change: each reaches radius + 1 pixels
// from its centre on either axis, from floor(centre - radius) - 1 to
// ceil(centre + radius) + 1, the rectangle the CPU buffer gives each dab.
// Worked out in double and the pixel of padding added after rounding, so
// that no rounding of a huge centre or radius can take a reachable pixel
// out; clipped to the buffer.
inline PixelRect chunk_rect(const Stamp* stamps, std::size_t count, long long width, long long height) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) {
        const Stamp& s = stamps[i];
        const double r = s.radius;
        x0 = std::min(x0, std::floor(s.cx - r) - 1.0);
        y0 = std::min(y0, std::floor(s.cy - r) - 1.0);
        x1 = std::max(x1, std::ceil(s.cx + r) + 1.0);
        y1 = std::max(y1, std::ceil(s.cy + r) + 1.0);
    }
    x0 = std::max(x0, 0.0);
    y0 = std::max(y0, 0.0);
    x1 = std::min(x1, static_cast<double>(width));
    y1 = std::min(y1, static_cast<double>(height));
    PixelRect rect;
    if (!(x1 > x0) || !(y1 > y0)) return rect;
    rect.x0 = static_cast<long long>(x0);
    rect.y0 = static_cast<long long>(y0);
    rect.x1 = static_cast<long long>(x1);
    rect.y1 = static_cast<long long>(y1);
    return rect;
}

// Rows 0 to count - 1 of the stamp block (kChunk rows of kRowFloats):
// (cx, cy, radius, flow) in the first vec4, density first in the second.
// Columns 5 to 7 and the rows after `count` are left as they are.
inline void write_rows(float* block, const Stamp* stamps, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float* row = block + i * kRowFloats;
        row[0] = stamps[i].cx;
        row[1] = stamps[i].cy;
        row[2] = stamps[i].radius;
        row[3] = stamps[i].flow;
        row[4] = stamps[i].density;
    }
}

// A pixel rectangle in normalised device coordinates of a width x height
// target: (x0, y0, x1, y1), each from -1 to 1.
struct NdcRect {
    double x0, y0, x1, y1;
};

inline NdcRect ndc_of(const PixelRect& rect, long long width, long long height) {
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    return {2.0 * static_cast<double>(rect.x0) / w - 1.0, 2.0 * static_cast<double>(rect.y0) / h - 1.0,
            2.0 * static_cast<double>(rect.x1) / w - 1.0, 2.0 * static_cast<double>(rect.y1) / h - 1.0};
}

}  // namespace qm::stroke
