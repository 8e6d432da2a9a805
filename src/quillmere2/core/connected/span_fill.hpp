// Seeded regions over the spans of a mask: the 4-connected regions of
// eligible pixels that hold a seed, plus a one-pixel rim, copied from the
// mask's values into a zeroed result. Pure C++: no Python objects inside, so
// the binding runs it with the GIL released.
//
// A span is a maximal run of eligible pixels in one row, [start, end). The
// work runs in steps, each split over the pool's threads by rows:
//
// 1. every row's spans are counted, numbered in row order, and listed;
// 2. in bands of rows, the spans of each row are joined to the spans they
//    touch in the row below (a union-find forest whose roots are the lowest
//    numbers; a band joins only its own spans);
// 3. on the caller, the first row of each band is joined to the last row of
//    the band before, and the root of each seed's span is marked;
// 4. each span learns whether its root is marked;
// 5. each row of the result copies the pixels of its kept spans, the pixel
//    on either side of them, and the columns of the kept spans of the rows
//    below and above: the kept pixels grown by one in the four axis
//    directions.
//
// The regions do not depend on the order of the joins, and every result
// pixel is either copied from the values or left 0, so the result is the
// same bits however the rows are split.
#pragma once

#include "qm_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::connected {

struct Seed {
    std::int32_t x, y;  // a pixel of the mask
};

// Eligibility of a pixel by its value.
struct AtLeastHalf {
    bool operator()(float v) const { return v >= 0.5f; }
};
struct AboveConfidence {
    bool operator()(float v) const { return v > 0.0001f; }
};

namespace detail {

// Rows a band of the joining step holds, and the least rows worth a thread.
inline constexpr std::size_t kBandRows = 64;
inline constexpr std::size_t kGrainRows = 16;

// Columns and span numbers of a row fit 16 bits (masks are at most 65535
// pixels wide); span numbers over the mask fit 32 bits.
template <class Eligible>
class Spans {
public:
    Spans(const float* gate, std::size_t h, std::size_t w, Eligible eligible)
        : gate_(gate), h_(h), w_(w), eligible_(eligible), first_(h + 1, 0) {}

    // Step 1: count, number and list the spans of every row.
    void scan() {
        qm::parallel_for(h_, kGrainRows, [&](std::size_t y0, std::size_t y1) {
            for (std::size_t y = y0; y < y1; ++y) first_[y + 1] = count(gate_ + y * w_);
        });
        for (std::size_t y = 0; y < h_; ++y) first_[y + 1] += first_[y];
        bounds_.resize(2 * static_cast<std::size_t>(first_[h_]));
        qm::parallel_for(h_, kGrainRows, [&](std::size_t y0, std::size_t y1) {
            for (std::size_t y = y0; y < y1; ++y) list(gate_ + y * w_, bounds_.data() + 2 * first_[y]);
        });
    }

    // Step 2 and the joins of step 3.
    void join() {
        parent_.resize(first_[h_]);
        const std::size_t bands = (h_ + kBandRows - 1) / kBandRows;
        qm::parallel_for(bands, 1, [&](std::size_t b0, std::size_t b1) {
            for (std::size_t b = b0; b < b1; ++b) {
                const std::size_t y0 = b * kBandRows, y1 = std::min(h_, y0 + kBandRows);
                for (std::uint32_t i = first_[y0]; i < first_[y1]; ++i) parent_[i] = i;
                for (std::size_t y = y0 + 1; y < y1; ++y) join_rows(y);
            }
        });
        for (std::size_t y = kBandRows; y < h_; y += kBandRows) join_rows(y);
    }

    // The span of row y that holds column x, or -1.
    std::int64_t span_at(std::size_t y, std::size_t x) const {
        std::uint32_t lo = first_[y], hi = first_[y + 1];
        // the last span that starts at or before x
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (start(mid) <= x)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > first_[y] && x < end(lo - 1)) return lo - 1;
        return -1;
    }

    // Step 3, the seeds: marks the root of the seed's span, if its pixel is
    // eligible.
    void mark(const Seed& s) {
        const std::int64_t i = span_at(static_cast<std::size_t>(s.y), static_cast<std::size_t>(s.x));
        if (i < 0) return;
        if (marked_.empty()) marked_.assign(parent_.size(), 0);
        marked_[find(static_cast<std::uint32_t>(i))] = 1;
    }

    // Steps 4 and 5: the kept pixels and their rim, from `values` into `out`.
    void copy(const float* values, float* out) {
        if (marked_.empty()) return;
        kept_.resize(parent_.size());
        qm::parallel_for(h_, kGrainRows, [&](std::size_t y0, std::size_t y1) {
            for (std::uint32_t i = first_[y0]; i < first_[y1]; ++i) kept_[i] = marked_[root(i)];
        });
        qm::parallel_for(h_, kGrainRows, [&](std::size_t y0, std::size_t y1) {
            for (std::size_t y = y0; y < y1; ++y) copy_row(y, values + y * w_, out + y * w_);
        });
    }

private:
    std::size_t start(std::uint32_t i) const { return bounds_[2 * static_cast<std::size_t>(i)]; }
    std::size_t end(std::uint32_t i) const { return bounds_[2 * static_cast<std::size_t>(i) + 1]; }

    // The number of spans of a row.
    std::uint32_t count(const float* pixels) const {
        std::uint32_t changes = 0;
        bool previous = false;
        for (std::size_t c = 0; c < w_; ++c) {
            const bool current = eligible_(pixels[c]);
            changes += current != previous;
            previous = current;
        }
        return (changes + (previous ? 1u : 0u)) / 2;
    }

    // Columns where eligibility changes, with the row padded by an
    // ineligible pixel on each side: starts and ends alternate.
    void list(const float* pixels, std::uint16_t* edges) const {
        std::size_t n = 0;
        bool previous = false;
        for (std::size_t c = 0; c < w_; ++c) {
            const bool current = eligible_(pixels[c]);
            if (current != previous) edges[n++] = static_cast<std::uint16_t>(c);
            previous = current;
        }
        if (previous) edges[n] = static_cast<std::uint16_t>(w_);
    }

    // The root of span i, halving the path on the way.
    std::uint32_t find(std::uint32_t i) {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    }

    // The root of span i without changing the forest: several threads may
    // walk it at once.
    std::uint32_t root(std::uint32_t i) const {
        while (parent_[i] != i) i = parent_[i];
        return i;
    }

    void unite(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a < b)
            parent_[b] = a;
        else if (b < a)
            parent_[a] = b;
    }

    // Joins the spans of row y to those of row y - 1 that they touch: two
    // runs left to right, each step passing the span that ends first.
    void join_rows(std::size_t y) {
        std::uint32_t i = first_[y], j = first_[y - 1];
        const std::uint32_t i_end = first_[y + 1], j_end = first_[y];
        while (i < i_end && j < j_end) {
            if (start(i) < end(j) && start(j) < end(i)) unite(i, j);
            if (end(i) < end(j))
                ++i;
            else
                ++j;
        }
    }

    void copy_range(const float* values, float* out, std::size_t left, std::size_t right) const {
        std::copy(values + left, values + right, out + left);
    }

    void copy_row(std::size_t y, const float* values, float* out) const {
        for (std::uint32_t i = first_[y]; i < first_[y + 1]; ++i)
            if (kept_[i]) copy_range(values, out, start(i) > 0 ? start(i) - 1 : 0, std::min(end(i) + 1, w_));
        for (const std::size_t other : {y - 1, y + 1}) {
            if (other >= h_) continue;  // y - 1 wraps for the bottom row
            for (std::uint32_t i = first_[other]; i < first_[other + 1]; ++i)
                if (kept_[i]) copy_range(values, out, start(i), end(i));
        }
    }

    const float* gate_;
    std::size_t h_, w_;
    Eligible eligible_;
    std::vector<std::uint32_t> first_;    // row y's spans are first_[y] .. first_[y + 1] - 1
    std::vector<std::uint16_t> bounds_;   // start, end of each span
    std::vector<std::uint32_t> parent_;   // union-find forest over the spans
    std::vector<std::uint8_t> marked_;    // roots that hold a seed
    std::vector<std::uint8_t> kept_;      // spans whose root holds a seed
};

}  // namespace detail

// Copies into `out` (h x w, zeroed, row-major) the values of the regions of
// `gate` that hold a seed, with their rim. `values` and `gate` are h x w
// row-major (they may be the same array); 1 <= h and 1 <= w <= 65535; seeds
// lie inside.
template <class Eligible>
void keep_seeded_regions(const float* values, const float* gate, std::size_t h, std::size_t w,
                         const std::vector<Seed>& seeds, float* out, Eligible eligible) {
    // Without a seed on an eligible pixel nothing is kept.
    if (std::none_of(seeds.begin(), seeds.end(), [&](const Seed& s) {
            return eligible(gate[static_cast<std::size_t>(s.y) * w + static_cast<std::size_t>(s.x)]);
        }))
        return;
    detail::Spans<Eligible> spans(gate, h, w, eligible);
    spans.scan();
    spans.join();
    for (const Seed& seed : seeds) spans.mark(seed);
    spans.copy(values, out);
}

}  // namespace qm::connected
