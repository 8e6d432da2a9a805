// Seeded fill over the spans of a mask: the 4-connected regions of eligible
// pixels that hold a seed, plus a one-pixel rim, copied from the mask's
// values into a zeroed result. Pure C++: no Python objects inside.
//
// A span is a maximal run of eligible pixels in one row, [start, end). The
// spans of a row are found the first time the fill reaches it, by one scan,
// and kept for the call; each span enters the stack once, flagged when it
// is pushed. A span taken from the stack copies its own pixels, the pixel
// on either side of it and the same columns of the rows below and above:
// that is exactly the kept pixels grown by one in the four axis directions,
// since every eligible pixel beside a kept one is kept itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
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

template <class Eligible>
class SpanTable {
public:
    struct Row {
        std::size_t first, count;
    };

    SpanTable(const float* gate, std::size_t h, std::size_t w, Eligible eligible)
        : gate_(gate), w_(w), eligible_(eligible), rows_(h, Row{kUnscanned, 0}), edges_(w + 1) {}

    // The spans of row y, scanning it on the first request. Scanning adds to
    // the tables, so indices stay valid across calls and pointers do not.
    Row row(std::size_t y) {
        Row& r = rows_[y];
        if (r.first == kUnscanned) r = scan(gate_ + y * w_);
        return r;
    }

    std::int32_t start(std::size_t i) const { return starts_[i]; }
    std::int32_t end(std::size_t i) const { return ends_[i]; }
    // Flags span i as pushed; false when it already was.
    bool flag(std::size_t i) {
        if (seen_[i]) return false;
        seen_[i] = 1;
        return true;
    }

    // The last span of a row that starts at or before x, when it holds x.
    bool span_at(const Row& r, std::int32_t x, std::size_t& index) const {
        const std::int32_t* s = starts_.data() + r.first;
        const std::size_t i = static_cast<std::size_t>(std::upper_bound(s, s + r.count, x) - s);
        if (i == 0 || x >= ends_[r.first + i - 1]) return false;
        index = r.first + i - 1;
        return true;
    }

    // The spans of a row that share a column with [left, right): the first
    // whose end lies beyond `left` up to the first that starts at `right`.
    std::pair<std::size_t, std::size_t> overlapping(const Row& r, std::int32_t left, std::int32_t right) const {
        const std::int32_t* e = ends_.data() + r.first;
        const std::int32_t* s = starts_.data() + r.first;
        const std::size_t lo = static_cast<std::size_t>(std::upper_bound(e, e + r.count, left) - e);
        const std::size_t hi = static_cast<std::size_t>(std::lower_bound(s, s + r.count, right) - s);
        return {r.first + lo, r.first + std::max(lo, hi)};
    }

private:
    static constexpr std::size_t kUnscanned = std::numeric_limits<std::size_t>::max();

    // Columns where eligibility changes, with the row padded by an
    // ineligible pixel on each side: starts and ends alternate.
    Row scan(const float* pixels) {
        std::int32_t* edges = edges_.data();
        std::size_t n = 0;
        bool previous = false;
        for (std::size_t c = 0; c < w_; ++c) {
            const bool current = eligible_(pixels[c]);
            edges[n] = static_cast<std::int32_t>(c);
            n += current != previous;
            previous = current;
        }
        edges[n] = static_cast<std::int32_t>(w_);
        n += previous;

        const Row r{starts_.size(), n / 2};
        starts_.resize(r.first + r.count);
        ends_.resize(r.first + r.count);
        seen_.resize(r.first + r.count, 0);
        for (std::size_t k = 0; k < r.count; ++k) {
            starts_[r.first + k] = edges[2 * k];
            ends_[r.first + k] = edges[2 * k + 1];
        }
        return r;
    }

    const float* gate_;
    std::size_t w_;
    Eligible eligible_;
    std::vector<Row> rows_;
    std::vector<std::int32_t> edges_, starts_, ends_;
    std::vector<std::uint8_t> seen_;
};

// Copies into `out` (h x w, zeroed, row-major) the values of the regions of
// `gate` that hold a seed, with their rim. `values` and `gate` are h x w
// row-major (they may be the same array); 1 <= h, w < 2^31; seeds lie inside.
template <class Eligible>
void keep_seeded_regions(const float* values, const float* gate, std::size_t h, std::size_t w,
                         const std::vector<Seed>& seeds, float* out, Eligible eligible) {
    SpanTable<Eligible> spans(gate, h, w, eligible);
    struct Pushed {
        std::size_t y, span;
    };
    std::vector<Pushed> stack;

    for (const Seed& seed : seeds) {
        const std::size_t y = static_cast<std::size_t>(seed.y);
        std::size_t i = 0;
        if (spans.span_at(spans.row(y), seed.x, i) && spans.flag(i)) stack.push_back({y, i});
    }

    auto copy = [&](std::size_t y, std::size_t left, std::size_t right) {
        std::memcpy(out + y * w + left, values + y * w + left, (right - left) * sizeof(float));
    };
    while (!stack.empty()) {
        const Pushed top = stack.back();
        stack.pop_back();
        const std::int32_t left = spans.start(top.span), right = spans.end(top.span);
        const std::size_t l = static_cast<std::size_t>(left), r = static_cast<std::size_t>(right);
        copy(top.y, l > 0 ? l - 1 : 0, std::min(r + 1, w));
        for (std::size_t other : {top.y - 1, top.y + 1}) {
            if (other >= h) continue;  // also the row below row 0, which wraps around
            copy(other, l, r);
            const auto [lo, hi] = spans.overlapping(spans.row(other), left, right);
            for (std::size_t j = lo; j < hi; ++j)
                if (spans.flag(j)) stack.push_back({other, j});
        }
    }
}

}  // namespace qm::connected
