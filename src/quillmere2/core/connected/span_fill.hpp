// Seeded fill over the spans of a mask: the 4-connected regions of eligible
// pixels that hold a seed, plus a one-pixel rim, copied from the mask's
// values into a zeroed result. Pure C++: no Python objects inside.
//
// A span is a maximal run of eligible pixels in one row, [start, end). The
// spans of a row are found the first time the fill reaches it, by one scan,
// and kept for the call; rows the fill never reaches are never scanned. A
// span is flagged when it is queued, so it is queued and processed once.
//
// Queued spans wait in their row. The fill sweeps over the rows, up and
// down in turn, and handles all waiting spans of a row together, left to
// right: it walks the rows as a scan does, so the span tables it reads and
// the rows it writes stay close at hand. Spans left to right meet the spans
// they touch in the rows below and above left to right too, so one forward
// search per row finds them all.
//
// A processed span copies its own pixels, the pixel on either side of it,
// and the pixels of the rows below and above in its columns that lie
// between the spans there: that is exactly the kept pixels grown by one in
// the four axis directions, since every eligible pixel beside a kept one is
// kept itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace qm::connected {

// Positions of the lowest and the highest set bit of a non-zero word.
inline std::size_t lowest_bit(std::uint64_t word) {
#if defined(_MSC_VER)
    unsigned long index = 0;
    _BitScanForward64(&index, word);
    return index;
#else
    return static_cast<std::size_t>(__builtin_ctzll(word));
#endif
}

inline std::size_t highest_bit(std::uint64_t word) {
#if defined(_MSC_VER)
    unsigned long index = 0;
    _BitScanReverse64(&index, word);
    return index;
#else
    return 63 - static_cast<std::size_t>(__builtin_clzll(word));
#endif
}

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

// Rows with waiting spans, taken in sweeps: upwards from the bottom row,
// then downwards from the top one, and so on. A row marked behind a sweep
// waits for the next sweep, which goes the other way, so every region that
// runs the same way as the sweep is handled in one pass.
class RowQueue {
public:
    explicit RowQueue(std::size_t h) : words_((h + 63) / 64, 0), h_(h) {}

    void mark(std::size_t y) { words_[y / 64] |= std::uint64_t{1} << (y % 64); }

    // The next marked row of the sweep, unmarked; false when none is left.
    bool next(std::size_t& y) {
        for (int turns = 0; turns < 2; ++turns) {
            if (upwards_ ? find_up(y) : find_down(y)) {
                words_[y / 64] &= ~(std::uint64_t{1} << (y % 64));
                cursor_ = y;
                return true;
            }
            upwards_ = !upwards_;
            cursor_ = upwards_ ? 0 : h_ - 1;
        }
        return false;
    }

private:
    // The lowest marked row at or above the cursor.
    bool find_up(std::size_t& y) const {
        for (std::size_t word = cursor_ / 64; word < words_.size(); ++word) {
            std::uint64_t bits = words_[word];
            if (word == cursor_ / 64) bits &= ~std::uint64_t{0} << (cursor_ % 64);
            if (bits != 0) {
                y = word * 64 + lowest_bit(bits);
                return true;
            }
        }
        return false;
    }

    // The highest marked row at or below the cursor.
    bool find_down(std::size_t& y) const {
        for (std::size_t word = cursor_ / 64 + 1; word-- > 0;) {
            std::uint64_t bits = words_[word];
            if (word == cursor_ / 64 && cursor_ % 64 != 63) bits &= (std::uint64_t{1} << (cursor_ % 64 + 1)) - 1;
            if (bits != 0) {
                y = word * 64 + highest_bit(bits);
                return true;
            }
        }
        return false;
    }

    std::vector<std::uint64_t> words_;
    std::size_t h_;
    std::size_t cursor_ = 0;
    bool upwards_ = true;
};

// Columns and span numbers fit 16 bits: masks are at most 65535 pixels wide.
template <class Eligible>
class SpanFill {
public:
    SpanFill(const float* values, const float* gate, std::size_t h, std::size_t w, float* out, Eligible eligible)
        : values_(values), gate_(gate), h_(h), w_(w), out_(out), eligible_(eligible), rows_(h), edges_(w + 1),
          queue_(h) {}

    // Queues the span that holds the seed's pixel, if any.
    void seed(const Seed& s) {
        const std::size_t y = static_cast<std::size_t>(s.y), x = static_cast<std::size_t>(s.x);
        Row& r = row(y);
        // the last span that starts at or before x, when it ends beyond x
        std::size_t lo = 0, hi = r.count();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (r.start(mid) <= x)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0 && x < r.end(lo - 1)) enqueue(y, lo - 1);
    }

    void run() {
        std::size_t y = 0;
        std::vector<std::uint16_t> spans;
        while (queue_.next(y)) {
            Row& r = rows_[y];
            spans.swap(r.waiting);
            std::sort(spans.begin(), spans.end());
            if (y > 0) touch_row(r, y - 1, spans);
            if (y + 1 < h_) touch_row(r, y + 1, spans);
            for (std::size_t i : spans) copy(y, r.start(i) > 0 ? r.start(i) - 1 : 0, std::min(r.end(i) + 1, w_));
            spans.clear();
        }
    }

private:
    struct Row {
        bool scanned = false;
        std::vector<std::uint16_t> bounds;   // start, end of each span, left to right
        std::vector<std::uint8_t> seen;      // per span: queued once
        std::vector<std::uint16_t> waiting;  // queued spans, not processed yet

        std::size_t count() const { return seen.size(); }
        std::size_t start(std::size_t i) const { return bounds[2 * i]; }
        std::size_t end(std::size_t i) const { return bounds[2 * i + 1]; }
    };

    // The spans of row y, scanning it on the first request.
    Row& row(std::size_t y) {
        Row& r = rows_[y];
        if (!r.scanned) scan(gate_ + y * w_, r);
        return r;
    }

    // Columns where eligibility changes, with the row padded by an
    // ineligible pixel on each side: starts and ends alternate.
    void scan(const float* pixels, Row& r) {
        std::uint16_t* edges = edges_.data();
        std::size_t n = 0;
        bool previous = false;
        for (std::size_t c = 0; c < w_; ++c) {
            const bool current = eligible_(pixels[c]);
            edges[n] = static_cast<std::uint16_t>(c);
            n += current != previous;
            previous = current;
        }
        edges[n] = static_cast<std::uint16_t>(w_);
        n += previous;
        r.bounds.assign(edges, edges + n);
        r.seen.assign(n / 2, 0);
        r.scanned = true;
    }

    void enqueue(std::size_t y, std::size_t i) {
        Row& r = rows_[y];
        if (r.seen[i]) return;
        r.seen[i] = 1;
        r.waiting.push_back(static_cast<std::uint16_t>(i));
        queue_.mark(y);
    }

    void copy(std::size_t y, std::size_t left, std::size_t right) {
        const float* from = values_ + y * w_;
        std::copy(from + left, from + right, out_ + y * w_ + left);
    }

    // For spans of row `r`, left to right, queues the spans of the row
    // `other` beside it that they touch, and copies the rim between those.
    void touch_row(const Row& r, std::size_t other, const std::vector<std::uint16_t>& spans) {
        const Row& o = row(other);
        const std::size_t last = o.count();
        std::size_t j = 0;
        for (std::size_t i : spans) {
            const std::size_t left = r.start(i), right = r.end(i);
            j = first_ending_after(o, j, left);
            std::size_t covered = left;  // the span's columns seen to so far
            for (std::size_t k = j; k < last && o.start(k) < right; ++k) {
                if (o.start(k) > covered) copy(other, covered, o.start(k));
                covered = o.end(k);
                enqueue(other, k);
            }
            if (covered < right) copy(other, covered, right);
        }
    }

    // The first span of `o` from j on that ends after column x: doubling
    // steps, then halving, so a search costs the log of its reach.
    static std::size_t first_ending_after(const Row& o, std::size_t j, std::size_t x) {
        const std::size_t last = o.count();
        if (j >= last || o.end(j) > x) return j;
        std::size_t lo = j, step = 1;  // o.end(lo) <= x
        while (lo + step < last && o.end(lo + step) <= x) {
            lo += step;
            step *= 2;
        }
        std::size_t hi = std::min(lo + step, last);  // o.end(hi) > x, or hi == last
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (o.end(mid) <= x)
                lo = mid;
            else
                hi = mid;
        }
        return hi;
    }

    const float* values_;
    const float* gate_;
    std::size_t h_, w_;
    float* out_;
    Eligible eligible_;
    std::vector<Row> rows_;
    std::vector<std::uint16_t> edges_;  // scratch of one scan
    RowQueue queue_;
};

// Copies into `out` (h x w, zeroed, row-major) the values of the regions of
// `gate` that hold a seed, with their rim. `values` and `gate` are h x w
// row-major (they may be the same array); 1 <= h and 1 <= w <= 65535; seeds
// lie inside.
template <class Eligible>
void keep_seeded_regions(const float* values, const float* gate, std::size_t h, std::size_t w,
                         const std::vector<Seed>& seeds, float* out, Eligible eligible) {
    SpanFill<Eligible> fill(values, gate, h, w, out, eligible);
    for (const Seed& seed : seeds) fill.seed(seed);
    fill.run();
}

}  // namespace qm::connected
