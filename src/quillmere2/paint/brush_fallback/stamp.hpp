// The CPU dab rasterizer: round brush stamps into a premultiplied RGBA float32
// stroke buffer, with the tip profile, four-point supersampling and deposit
// rules of the GPU dab program, so that both buffers hold the same stroke.
//
// Pure C++ over trusted input: the binding has checked every record, the
// colour and the buffer, and runs these with the GIL released.
//
// Every pixel's coverage and deposit depend only on the pixel's own place
// and on what the earlier dabs left there, so a dab may be stamped in parts:
// a batch is split into tiles of the buffer, each tile stamps the parts of
// its dabs in the batch's order, and the tiles run on the pool's threads.
// The bits are those of stamping dab after dab on one thread.
#pragma once

#include "qm_pool.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QM_STAMP_SSE2 1
#endif

namespace qm::stamp {

// Falloff names in the order of the GPU program's kinds.
enum class Falloff { Smooth, Sphere, Root, Sharp, Linear, InverseSquare, Constant, Soft };

inline constexpr double kMinRadius = 0.5;
inline constexpr double kHardThreshold = 0.999;
inline constexpr double kMinSoftness = 0.0001;  // floor of 1 - hardness
inline constexpr double kSoftExponent = 4.0;

// A double as the nearest float, saturating to infinity instead of leaving the
// float range (which C++ leaves undefined).
inline float to_float(double x) {
    if (x > static_cast<double>(FLT_MAX)) return INFINITY;
    if (x < -static_cast<double>(FLT_MAX)) return -INFINITY;
    return static_cast<float>(x);
}

// One dab record, checked: a finite centre, a radius that is finite, NaN or
// -inf (both stamped as the smallest radius), finite flow and density.
struct Dab {
    double cx, cy, radius, flow, density;
};

// What is the same for every dab of one call.
struct Brush {
    float rgb[3];
    double alpha;  // the colour's alpha, times flow gives the ceiling
    double hardness;
    Falloff falloff;
    bool buildup;
};

// The stroke buffer: C-contiguous float32 (height, width, 4), premultiplied.
struct Canvas {
    float* pixels;
    std::size_t width, height;
};

// Columns x0 to x1 - 1 and rows y0 to y1 - 1 of the buffer.
struct Rect {
    std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    std::size_t columns() const { return x1 - x0; }
    std::size_t rows() const { return y1 - y0; }
};

inline double stamped_radius(double radius) { return radius > kMinRadius ? radius : kMinRadius; }

// The pixels a dab can reach: one pixel beyond floor(centre - r) and
// ceil(centre + r), clipped to the buffer. Worked out in double precision so
// that a centre far off the buffer cannot overflow an integer.
inline Rect rect_of(const Dab& dab, std::size_t width, std::size_t height) {
    const double r = stamped_radius(dab.radius);
    const double x0 = std::max(std::floor(dab.cx - r) - 1.0, 0.0);
    const double y0 = std::max(std::floor(dab.cy - r) - 1.0, 0.0);
    const double x1 = std::min(std::ceil(dab.cx + r) + 1.0, static_cast<double>(width));
    const double y1 = std::min(std::ceil(dab.cy + r) + 1.0, static_cast<double>(height));
    Rect rect;
    if (!(x1 > x0) || !(y1 > y0)) return rect;
    rect.x0 = static_cast<std::size_t>(x0);
    rect.y0 = static_cast<std::size_t>(y0);
    rect.x1 = static_cast<std::size_t>(x1);
    rect.y1 = static_cast<std::size_t>(y1);
    return rect;
}

// ---------------------------------------------------------------------------
// Four floats at a time (SSE2, or plain arrays elsewhere). Every operation is
// one IEEE operation per lane, so the vector and scalar forms agree exactly.

#if QM_STAMP_SSE2
struct F4 {
    __m128 v;
    static F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
    static F4 all(float x) { return {_mm_set1_ps(x)}; }
    void store(float* p) const { _mm_storeu_ps(p, v); }
    friend F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
    friend F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
    friend F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
    friend F4 operator/(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
    friend F4 max(F4 a, F4 b) { return {_mm_max_ps(a.v, b.v)}; }
    friend F4 min(F4 a, F4 b) { return {_mm_min_ps(a.v, b.v)}; }
    friend F4 sqrt(F4 a) { return {_mm_sqrt_ps(a.v)}; }
};
#else
struct F4 {
    float v[4];
    static F4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static F4 all(float x) { return {{x, x, x, x}}; }
    void store(float* p) const {
        for (int i = 0; i < 4; ++i) p[i] = v[i];
    }
    template <class Op>
    static F4 each(F4 a, F4 b, Op op) {
        F4 r;
        for (int i = 0; i < 4; ++i) r.v[i] = op(a.v[i], b.v[i]);
        return r;
    }
    friend F4 operator+(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x + y; }); }
    friend F4 operator-(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x - y; }); }
    friend F4 operator*(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x * y; }); }
    friend F4 operator/(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x / y; }); }
    friend F4 max(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x > y ? x : y; }); }
    friend F4 min(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x < y ? x : y; }); }
    friend F4 sqrt(F4 a) { return each(a, a, [](float x, float) { return std::sqrt(x); }); }
};
#endif

inline F4 clamp01(F4 t) { return min(max(t, F4::all(0.0f)), F4::all(1.0f)); }

// ---------------------------------------------------------------------------
// Tip profiles: the tip value c at normalised distance n from the centre.

// 1 - smoothstep(1 - edge, 1 + edge, n): full to half a pixel inside the
// radius, empty from half a pixel outside, edge = 0.5 / radius.
struct HardDisc {
    float lo, width;
    explicit HardDisc(double radius) {
        const double edge = 0.5 / radius;
        lo = to_float(1.0 - edge);
        // At a radius beyond single precision the ramp is a step at n = 1.
        width = std::max(to_float(2.0 * edge), FLT_MIN);
    }
    double core() const { return lo; }  // c = 1 up to here
    double rim() const { return static_cast<double>(lo) + width; }  // c = 0 from here
    F4 operator()(F4 n) const {
        const F4 t = clamp01((n - F4::all(lo)) / F4::all(width));
        return F4::all(1.0f) - t * t * (F4::all(3.0f) - F4::all(2.0f) * t);
    }
};

// t = 1 inside hardness x radius, falling linearly to 0 at the radius, shaped
// by the falloff curve.
template <Falloff kind>
struct Soft {
    float softness;
    explicit Soft(double hardness) : softness(to_float(std::max(1.0 - hardness, kMinSoftness))) {}
    double core() const { return 1.0 - softness; }  // t = 1 up to here
    double rim() const { return 1.0; }               // t = 0 from here
    F4 operator()(F4 n) const {
        const F4 t = clamp01((F4::all(1.0f) - n) / F4::all(softness));
        const F4 one = F4::all(1.0f);
        switch (kind) {
            case Falloff::Sphere: return sqrt(max(F4::all(0.0f), F4::all(2.0f) * t - t * t));
            case Falloff::Root: return sqrt(t);
            case Falloff::Sharp: return t * t;
            case Falloff::Linear: return t;
            case Falloff::InverseSquare: return one - (one - t) * (one - t);
            default: return t * t * (F4::all(3.0f) - F4::all(2.0f) * t);
        }
    }
};

// "SOFT": a Gaussian pulled down to zero at the rim, so no cut-off ring shows.
struct Gaussian {
    float softness, floor, scale;
    explicit Gaussian(double hardness)
        : softness(to_float(std::max(1.0 - hardness, kMinSoftness))),
          floor(static_cast<float>(std::exp(-kSoftExponent))),
          scale(static_cast<float>(1.0 - std::exp(-kSoftExponent))) {}
    double core() const { return 1.0 - softness; }
    double rim() const { return 1.0; }
    F4 operator()(F4 n) const {
        const F4 t = clamp01((F4::all(1.0f) - n) / F4::all(softness));
        const F4 d = F4::all(1.0f) - t;
        float e[4];
        (F4::all(static_cast<float>(-kSoftExponent)) * (d * d)).store(e);
        for (float& x : e) x = std::exp(x);
        return max(F4::all(0.0f), (F4::load(e) - F4::all(floor)) / F4::all(scale));
    }
};

// ---------------------------------------------------------------------------
// One dab

// Scratch space reused from dab to dab.
struct Scratch {
    std::vector<float> offsets;
    std::vector<float> coverage;
};

inline F4 average_of(F4 c) {
    // The four sub-samples' shares, added in the order the general case adds them.
    const F4 quarter = F4::all(0.25f);
    F4 cov = F4::all(0.0f);
    for (int s = 0; s < 4; ++s) cov = cov + quarter * c;
    return cov;
}

// The first index of 0..n whose position is at or above x (positions are
// index + offset), in double precision; clamps to [0, n].
inline std::size_t index_at(double x, std::size_t n) {
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(n)) return n;
    return static_cast<std::size_t>(std::ceil(x));
}

// Coverage of every pixel of the rectangle: the tip averaged over four
// sub-sample points a quarter pixel off each pixel centre, row by row into
// scratch.coverage (rows x stride floats, stride a multiple of 4).
//
// The tip is flat inside its core and 0 beyond its rim, so pixels whose four
// sub-samples all lie (with a margin far above rounding) in the core or beyond
// the rim get the tip's constant value there, exactly what working them out
// would give; only the ring between is worked out point by point.
template <class Tip>
void coverage_of(const Dab& dab, const Rect& rect, const Tip& tip, Scratch& scratch, std::size_t stride) {
    static constexpr double kOffsets[2] = {-0.25, 0.25};
    static constexpr double kMargin = 1e-5;  // in units of the radius
    const double r = stamped_radius(dab.radius);
    const std::size_t columns = rect.columns();
    // Sub-sample offsets from the centre in units of the radius, one column
    // (or row) at a time, worked out in double before they become floats.
    std::vector<float>& ux = scratch.offsets;
    ux.assign(2 * stride, 0.0f);
    for (int k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < columns; ++i)
            ux[k * stride + i] = to_float((static_cast<double>(rect.x0 + i) + 0.5 + kOffsets[k] - dab.cx) / r);

    const double core = tip.core() - kMargin, rim = tip.rim() + kMargin;
    const F4 in_core = average_of(tip(F4::all(0.0f)));
    const F4 beyond = average_of(tip(F4::all(static_cast<float>(rim + 1.0))));
    // Column index of the pixel centre x: x - x0 - 0.5.
    const double first_centre = static_cast<double>(rect.x0) + 0.5;
    const F4 quarter = F4::all(0.25f);
    for (std::size_t j = 0; j < rect.rows(); ++j) {
        double uyd[2];
        float uy[2];
        for (int k = 0; k < 2; ++k) {
            uyd[k] = (static_cast<double>(rect.y0 + j) + 0.5 + kOffsets[k] - dab.cy) / r;
            uy[k] = to_float(uyd[k]);
        }
        const double near = std::min(std::fabs(uyd[0]), std::fabs(uyd[1]));
        const double far = std::max(std::fabs(uyd[0]), std::fabs(uyd[1]));
        // Columns reached by the ring: centres less than `reach` pixels from
        // cx (a quarter pixel for the sub-samples and one pixel to spare).
        std::size_t ring_lo = 0, ring_hi = 0, core_lo = 0, core_hi = 0;
        if (near < rim) {
            const double reach = std::sqrt(rim * rim - near * near) * r + 1.25;
            ring_lo = index_at(dab.cx - reach - first_centre, columns);
            ring_hi = index_at(dab.cx + reach - first_centre, columns);
        }
        if (core > 0.0 && far < core) {
            const double reach = std::sqrt(core * core - far * far) * r - 1.25;
            if (reach > 0.0) {
                core_lo = index_at(dab.cx - reach - first_centre, columns);
                core_hi = index_at(dab.cx + reach - first_centre + 1.0, columns);
                if (core_hi > 0) --core_hi;  // last index at or below cx + reach
            }
        }
        float* row = scratch.coverage.data() + j * stride;
        for (std::size_t i = 0; i < stride; i += 4) {
            if (i + 4 <= ring_lo || i >= ring_hi) {
                beyond.store(row + i);
            } else if (i >= core_lo && i + 4 <= core_hi) {
                in_core.store(row + i);
            } else {
                F4 cov = F4::all(0.0f);
                // (-1/4, -1/4), (1/4, -1/4), (-1/4, 1/4), (1/4, 1/4), in this order.
                for (int s = 0; s < 4; ++s) {
                    const F4 x = F4::load(&ux[(s & 1) * stride + i]);
                    const F4 y = F4::all(uy[s >> 1]);
                    cov = cov + quarter * tip(sqrt(x * x + y * y));
                }
                cov.store(row + i);
            }
        }
    }
}

inline void coverage_of(const Dab& dab, const Rect& rect, const Brush& brush, Scratch& scratch,
                        std::size_t stride) {
    const double r = stamped_radius(dab.radius);
    if (brush.falloff == Falloff::Constant || brush.hardness >= kHardThreshold)
        return coverage_of(dab, rect, HardDisc(r), scratch, stride);
    switch (brush.falloff) {
        case Falloff::Sphere: return coverage_of(dab, rect, Soft<Falloff::Sphere>(brush.hardness), scratch, stride);
        case Falloff::Root: return coverage_of(dab, rect, Soft<Falloff::Root>(brush.hardness), scratch, stride);
        case Falloff::Sharp: return coverage_of(dab, rect, Soft<Falloff::Sharp>(brush.hardness), scratch, stride);
        case Falloff::Linear: return coverage_of(dab, rect, Soft<Falloff::Linear>(brush.hardness), scratch, stride);
        case Falloff::InverseSquare:
            return coverage_of(dab, rect, Soft<Falloff::InverseSquare>(brush.hardness), scratch, stride);
        case Falloff::Soft: return coverage_of(dab, rect, Gaussian(brush.hardness), scratch, stride);
        default: return coverage_of(dab, rect, Soft<Falloff::Smooth>(brush.hardness), scratch, stride);
    }
}

// The share of the headroom a dab fills, 1 - max(0, base)^density, where base
// is 1 - coverage, or 1 - coverage x ceiling with build-up. A density of 0 or
// below deposits nothing.
struct Deposit {
    float density;

    float operator()(float base) const {
        base = base > 0.0f ? base : 0.0f;
        if (density == 1.0f) return 1.0f - base;
        return density > 0.0f ? 1.0f - std::pow(base, density) : 0.0f;
    }

    F4 operator()(F4 base) const {
        base = max(base, F4::all(0.0f));
        if (density == 1.0f) return F4::all(1.0f) - base;
        if (!(density > 0.0f)) return F4::all(0.0f);
        float b[4];
        base.store(b);
        for (float& x : b) x = std::pow(x, density);
        return F4::all(1.0f) - F4::load(b);
    }
};

inline float max(float a, float b) { return a > b ? a : b; }
inline float splat(float x, float) { return x; }
inline F4 splat(float x, F4) { return F4::all(x); }

// The new stroke alpha of a pixel holding `a` (apart from any selection
// weight) under coverage `cov`, one pixel or four.
template <bool kBuildup, class V>
V deposited(V a, V cov, V ceiling, const Deposit& deposit) {
    const V one = splat(1.0f, a);
    if (kBuildup) return a + deposit(one - cov * ceiling) * (one - a);
    return a + deposit(one - cov) * max(splat(0.0f, a), ceiling - a);
}

// Deposits a row of pixels without a selection, four at a time; every pixel
// then holds the brush colour times its alpha.
template <bool kBuildup>
void deposit_row(float* px, const float* cov, std::size_t count, float ceiling, const Deposit& deposit,
                 const float rgb[3]) {
    std::size_t i = 0;
#if QM_STAMP_SSE2
    const __m128 colour = _mm_setr_ps(rgb[0], rgb[1], rgb[2], 1.0f);
    const F4 ceiling4 = F4::all(ceiling);
    for (; i + 4 <= count; i += 4, px += 16) {
        const F4 a{_mm_setr_ps(px[3], px[7], px[11], px[15])};
        float out[4];
        deposited<kBuildup>(a, F4::load(cov + i), ceiling4, deposit).store(out);
        for (int k = 0; k < 4; ++k) _mm_storeu_ps(px + 4 * k, _mm_mul_ps(colour, _mm_set1_ps(out[k])));
    }
#endif
    for (; i < count; ++i, px += 4) {
        const float a = deposited<kBuildup>(px[3], cov[i], ceiling, deposit);
        px[0] = rgb[0] * a;
        px[1] = rgb[1] * a;
        px[2] = rgb[2] * a;
        px[3] = a;
    }
}

// The same under selection weights w in [0, 1]: where w is 0 the pixel is
// left as it was; elsewhere the stored alpha is taken apart from the weight,
// deposited on and weighted again.
template <bool kBuildup>
void deposit_row(float* px, const float* cov, const float* w, std::size_t count, float ceiling,
                 const Deposit& deposit, const float rgb[3]) {
    for (std::size_t i = 0; i < count; ++i, px += 4) {
        if (!(w[i] > 0.0f)) continue;
        const float a = deposited<kBuildup>(px[3] / w[i], cov[i], ceiling, deposit) * w[i];
        px[0] = rgb[0] * a;
        px[1] = rgb[1] * a;
        px[2] = rgb[2] * a;
        px[3] = a;
    }
}

// Stamps the part `part` of one dab's rectangle. `weights` is null without a
// selection, else the selection weight of every pixel of the part (rows
// `weight_stride` floats apart, in [0, 1]).
inline void stamp_part(const Canvas& canvas, const Dab& dab, const Rect& part, const Brush& brush,
                       const float* weights, std::size_t weight_stride, Scratch& scratch) {
    if (part.empty()) return;
    const std::size_t columns = part.columns();
    const std::size_t stride = (columns + 3) & ~std::size_t{3};
    scratch.coverage.resize(part.rows() * stride);
    coverage_of(dab, part, brush, scratch, stride);

    const float ceiling = static_cast<float>(std::min(std::max(dab.flow * brush.alpha, 0.0), 1.0));
    const Deposit deposit{dab.density > 0.0 ? to_float(dab.density) : 0.0f};
    for (std::size_t j = 0; j < part.rows(); ++j) {
        float* px = canvas.pixels + ((part.y0 + j) * canvas.width + part.x0) * 4;
        const float* cov = scratch.coverage.data() + j * stride;
        if (weights) {
            const float* w = weights + j * weight_stride;
            if (brush.buildup)
                deposit_row<true>(px, cov, w, columns, ceiling, deposit, brush.rgb);
            else
                deposit_row<false>(px, cov, w, columns, ceiling, deposit, brush.rgb);
        } else if (brush.buildup) {
            deposit_row<true>(px, cov, columns, ceiling, deposit, brush.rgb);
        } else {
            deposit_row<false>(px, cov, columns, ceiling, deposit, brush.rgb);
        }
    }
}

// Tiles of a batch: their size and the least pixels a batch reaches to be
// split into them.
inline constexpr std::size_t kTileColumns = 128;
inline constexpr std::size_t kTileRows = 64;
inline constexpr std::size_t kTiledPixels = 1 << 16;

// Stamps one dab, its rows split over the pool's threads. `weights` is null
// without a selection, else the selection weight of every pixel of the
// dab's rectangle (rows x columns, row-major, in [0, 1]).
inline void stamp_dab(const Canvas& canvas, const Dab& dab, const Brush& brush, const float* weights) {
    const Rect rect = rect_of(dab, canvas.width, canvas.height);
    if (rect.empty()) return;
    const std::size_t columns = rect.columns();
    qm::parallel_for(rect.rows(), qm::grain_rows(columns),
                     [&](std::size_t j0, std::size_t j1) {
                         Rect part = rect;
                         part.y0 = rect.y0 + j0;
                         part.y1 = rect.y0 + j1;
                         Scratch scratch;
                         stamp_part(canvas, dab, part, brush, weights ? weights + j0 * columns : nullptr, columns,
                                    scratch);
                     });
}

// Stamps the dabs in order, without a selection.
inline void stamp_dabs(const Canvas& canvas, const std::vector<Dab>& dabs, const Brush& brush) {
    std::vector<Rect> rects(dabs.size());
    std::size_t reached = 0;
    for (std::size_t d = 0; d < dabs.size(); ++d) {
        rects[d] = rect_of(dabs[d], canvas.width, canvas.height);
        if (!rects[d].empty()) reached += rects[d].columns() * rects[d].rows();
    }
    if (reached < kTiledPixels || qm::pool_threads() <= 1) {
        Scratch scratch;
        for (std::size_t d = 0; d < dabs.size(); ++d)
            stamp_part(canvas, dabs[d], rects[d], brush, nullptr, 0, scratch);
        return;
    }
    // The dabs of every tile, in the batch's order: counted, then listed.
    const std::size_t across = (canvas.width + kTileColumns - 1) / kTileColumns;
    const std::size_t down = (canvas.height + kTileRows - 1) / kTileRows;
    std::vector<std::size_t> first(across * down + 1, 0);
    const auto each_tile = [&](const Rect& r, auto&& visit) {
        for (std::size_t ty = r.y0 / kTileRows; ty <= (r.y1 - 1) / kTileRows; ++ty)
            for (std::size_t tx = r.x0 / kTileColumns; tx <= (r.x1 - 1) / kTileColumns; ++tx)
                visit(ty * across + tx);
    };
    for (const Rect& r : rects)
        if (!r.empty()) each_tile(r, [&](std::size_t t) { ++first[t + 1]; });
    std::vector<std::size_t> tiles;  // the tiles some dab reaches
    for (std::size_t t = 0; t < across * down; ++t) {
        if (first[t + 1] > 0) tiles.push_back(t);
        first[t + 1] += first[t];
    }
    std::vector<std::uint32_t> listed(first.back());
    std::vector<std::size_t> filled(first.begin(), first.end() - 1);
    for (std::size_t d = 0; d < dabs.size(); ++d)
        if (!rects[d].empty()) each_tile(rects[d], [&](std::size_t t) { listed[filled[t]++] = static_cast<std::uint32_t>(d); });

    qm::parallel_for(tiles.size(), 1, [&](std::size_t i0, std::size_t i1) {
        Scratch scratch;
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t t = tiles[i];
            const std::size_t tx0 = (t % across) * kTileColumns, ty0 = (t / across) * kTileRows;
            for (std::size_t k = first[t]; k < first[t + 1]; ++k) {
                const std::size_t d = listed[k];
                Rect part;
                part.x0 = std::max(rects[d].x0, tx0);
                part.x1 = std::min(rects[d].x1, tx0 + kTileColumns);
                part.y0 = std::max(rects[d].y0, ty0);
                part.y1 = std::min(rects[d].y1, ty0 + kTileRows);
                stamp_part(canvas, dabs[d], part, brush, nullptr, 0, scratch);
            }
        }
    });
}

}  // namespace qm::stamp
