// The work behind render-pass files, without Python objects: naming the
// passes of a multilayer OpenEXR part (channel groups, view layer, pass,
// view, the four channels to read and the data flag), and decoding one pass
// (placement of the data window in the display window, bottom-up rows,
// straight alpha) into a packed float32 array, every pixel or every step-th.
//
// Names are UTF-8. Every comparison below is exact on the bytes; since UTF-8
// is prefix-free, "equals", "begins with" and "ends with" on bytes are the
// same tests as on characters, and among names that all begin (or end) a
// given text, the longest in bytes is also the longest in characters.
#pragma once

#include "qm_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QM_PASS_SSE2 1
#endif

namespace qm::passes {

// ---------------------------------------------------------------------------
// Naming

// The channel name that stands where a pass has no channel of its own.
inline constexpr const char* kMissing = "__qm_missing_alpha";
// Channel names with this beginning are never channels of the file.
inline constexpr const char* kMarkerPrefix = "__qm_";

inline bool begins_with(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

inline bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lower case of the ASCII letters. The pass names tested against it are all
// ASCII, and no character outside ASCII lowers to one of their letters, so
// this gives the same answers as a full Unicode lowering would.
inline std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One channel group of a part: the channels sharing a prefix (the text
// before the last "."), keyed by component (the text after it, or the whole
// name when that is empty), in the order the keys first appeared. A later
// channel with a key already present replaces its name in place. `channel`
// holds indices into the part's channel list.
struct ChannelGroup {
    std::string prefix;
    std::vector<std::string> keys;
    std::vector<std::size_t> channel;

    // The index of the channel under `key`, or -1.
    std::ptrdiff_t find(const std::string& key) const {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }

    // The index of a colour component (`key` one of "R", "G", "B", "A") in
    // either case: the host names some passes' components in lower case
    // (Cryptomatte's "r", "g", "b", "a"). The key as given comes first.
    std::ptrdiff_t find_colour(const std::string& key) const {
        const std::ptrdiff_t exact = find(key);
        return exact >= 0 ? exact : find(ascii_lower(key));
    }
};

// The groups of a part's channels, ordered by the first appearance of their
// prefix.
inline std::vector<ChannelGroup> channel_groups(const std::vector<std::string>& names) {
    std::vector<ChannelGroup> groups;
    std::unordered_map<std::string, std::size_t> by_prefix;
    // (group, key) -> position of the key in its group
    std::vector<std::unordered_map<std::string, std::size_t>> key_index;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::size_t dot = name.rfind('.');
        std::string prefix = dot == std::string::npos ? std::string() : name.substr(0, dot);
        std::string key = dot == std::string::npos ? name : name.substr(dot + 1);
        if (key.empty()) key = name;
        auto [found, added] = by_prefix.emplace(prefix, groups.size());
        if (added) {
            groups.push_back(ChannelGroup{std::move(prefix), {}, {}});
            key_index.emplace_back();
        }
        ChannelGroup& group = groups[found->second];
        auto [place, new_key] = key_index[found->second].emplace(key, group.keys.size());
        if (new_key) {
            group.keys.push_back(std::move(key));
            group.channel.push_back(i);
        } else {
            group.channel[place->second] = i;
        }
    }
    return groups;
}

// Names sorted by length, longest first, equal lengths keeping their order.
inline std::vector<std::string> longest_first(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return names;
}

// Where a channel group sits in the host's render: view layer, pass, view.
struct PassName {
    std::string view_layer;
    std::string pass;
    std::string view;
};

// Names the group of prefix `prefix` in the part named `part`. `layers` are
// the scene's view layer names and `views` its enabled render views, both
// longest first (empty without a scene).
inline PassName name_pass(const std::string& prefix, const std::string& part, const std::vector<std::string>& layers,
                          const std::vector<std::string>& views) {
    const std::string& full = prefix.empty() ? part : prefix;
    PassName named;
    std::string remainder;
    const std::string* layer = nullptr;
    for (const std::string& name : layers) {
        if (full == name || begins_with(full, name + ".")) {
            layer = &name;
            break;
        }
    }
    static const std::string kComposite = "Composite.";
    if (layer != nullptr) {
        named.view_layer = *layer;
        const std::size_t rest = full.find_first_not_of('.', layer->size());
        remainder = rest == std::string::npos ? std::string() : full.substr(rest);
    } else if (std::find(layers.begin(), layers.end(), part) != layers.end()) {
        named.view_layer = part;
        remainder = prefix;
    } else if (begins_with(full, kComposite)) {
        named.view_layer = "Composite";
        remainder = full.substr(kComposite.size());
    } else {
        named.view_layer = part.empty() ? "Render" : part;
        remainder = prefix.empty() ? "Combined" : prefix;
    }
    named.view = "Main";
    for (const std::string& view : views) {
        if (ends_with(remainder, "." + view)) {
            named.view = view;
            remainder.resize(remainder.size() - view.size() - 1);
            break;
        }
    }
    named.pass = remainder.empty() ? "Combined" : remainder;
    return named;
}

// True when a group has red, green and blue components (in either case).
inline bool is_colour(const ChannelGroup& group) {
    return group.find_colour("R") >= 0 && group.find_colour("G") >= 0 && group.find_colour("B") >= 0;
}

// The four channels a pass is read from, as indices into the part's
// channels (-1 for the missing-channel marker): red, green, blue and alpha,
// or X, Y, Z and W, else the group's first channel three times.
inline std::vector<std::ptrdiff_t> pass_channels(const ChannelGroup& group) {
    auto at = [&](const char* key) {
        const std::ptrdiff_t i = group.find(key);
        return i < 0 ? std::ptrdiff_t{-1} : static_cast<std::ptrdiff_t>(group.channel[static_cast<std::size_t>(i)]);
    };
    auto colour = [&](const char* key) {
        const std::ptrdiff_t i = group.find_colour(key);
        return i < 0 ? std::ptrdiff_t{-1} : static_cast<std::ptrdiff_t>(group.channel[static_cast<std::size_t>(i)]);
    };
    if (is_colour(group)) return {colour("R"), colour("G"), colour("B"), colour("A")};
    if (group.find("X") >= 0 && group.find("Y") >= 0 && group.find("Z") >= 0) return {at("X"), at("Y"), at("Z"), at("W")};
    const auto first = static_cast<std::ptrdiff_t>(group.channel.front());
    return {first, first, first, -1};
}

// True when a pass holds data rather than colour: it lacks red, green or
// blue, or its name is one of the data passes.
inline bool pass_is_data(const ChannelGroup& group, const std::string& pass) {
    if (!is_colour(group)) return true;
    static const char* const kDataPasses[] = {"normal", "position", "vector", "uv",     "z",
                                              "depth",  "mist",     "indexob", "indexma"};
    const std::string lower = ascii_lower(pass);
    for (const char* name : kDataPasses)
        if (lower == name) return true;
    return begins_with(lower, "crypto");
}

// ---------------------------------------------------------------------------
// Decoding

// Colour is divided by alpha only above this alpha; at or below it colour
// becomes 0. An alpha that is not a number passes neither test, and the
// colour stays as it is.
inline constexpr float kAlphaFloor = 1e-8f;

// What happens to each pixel of the pass on its way out.
enum class Finish {
    Keep,        // values as stored
    Straighten,  // premultiplied colour made straight
    Opaque,      // alpha 1: the pass has no alpha of its own
};

// Where the pass lands. The data window is `width` x `height` pixels of
// the reader's buffer (rows top-down, four floats a pixel, packed); its
// top-left pixel sits at (`x`, `y`) of a canvas of `columns` x `rows`
// pixels (the display window, or the data window itself), and every canvas
// pixel it does not cover is 0.
struct Layout {
    std::size_t width, height;
    long long x, y;
    std::size_t columns, rows;
};

// Sizes of an output taken every `step`-th row and column: ceil(n / step).
inline std::size_t sampled(std::size_t n, std::size_t step) { return (n + step - 1) / step; }

inline void finish_pixel(float* p, Finish finish) {
    if (finish == Finish::Opaque) {
        p[3] = 1.0f;
    } else if (finish == Finish::Straighten) {
        const float a = p[3];
        if (a > kAlphaFloor) {
            p[0] /= a;
            p[1] /= a;
            p[2] /= a;
        } else if (a <= kAlphaFloor) {
            p[0] = p[1] = p[2] = 0.0f;
        }
    }
}

// `count` packed pixels from `in` (any alignment) to `out`, finished.
inline void finish_run(const char* in, float* out, std::size_t count, Finish finish) {
    if (finish == Finish::Keep) {
        std::memcpy(out, in, count * 4 * sizeof(float));
        return;
    }
#ifdef QM_PASS_SSE2
    if (finish == Finish::Straighten) {
        const __m128 floor = _mm_set1_ps(kAlphaFloor);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
        for (std::size_t i = 0; i < count; ++i) {
            const __m128 p = _mm_loadu_ps(reinterpret_cast<const float*>(in + 16 * i));
            const __m128 a = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 3, 3));
            const __m128 divide = _mm_cmpgt_ps(a, floor);  // false for NaN
            const __m128 clear = _mm_cmple_ps(a, floor);   // false for NaN
            const __m128 d = _mm_or_ps(_mm_and_ps(divide, a), _mm_andnot_ps(divide, one));
            const __m128 colour = _mm_andnot_ps(clear, _mm_div_ps(p, d));
            _mm_storeu_ps(out + 4 * i, _mm_or_ps(_mm_and_ps(alpha_lane, p), _mm_andnot_ps(alpha_lane, colour)));
        }
        return;
    }
#endif
    std::memcpy(out, in, count * 4 * sizeof(float));
    for (std::size_t i = 0; i < count; ++i) finish_pixel(out + 4 * i, finish);
}

// Decodes the pass in `data` (the reader's buffer) into `out`, which holds
// sampled(rows, step) x sampled(columns, step) packed pixels. Output row i is
// canvas row rows - 1 - i * step (rows bottom-up), output column j is canvas
// column j * step. Output rows are split over the pool's threads.
inline void decode(const char* data, const Layout& at, Finish finish, std::size_t step, float* out) {
    const auto columns = static_cast<long long>(at.columns);
    const auto rows = static_cast<long long>(at.rows);
    // The canvas columns [x0, x1) and rows [y0, y1) that the data covers.
    const long long x0 = std::max(at.x, 0LL), x1 = std::min(at.x + static_cast<long long>(at.width), columns);
    const long long y0 = std::max(at.y, 0LL), y1 = std::min(at.y + static_cast<long long>(at.height), rows);
    const bool covered = x1 > x0 && y1 > y0;
    const std::size_t out_columns = sampled(at.columns, step);
    const std::size_t out_rows = sampled(at.rows, step);
    const std::size_t source_row = at.width * 4 * sizeof(float);

    const auto decode_row = [&](std::size_t i) {
        float* target = out + i * out_columns * 4;
        const long long canvas_row = rows - 1 - static_cast<long long>(i * step);
        if (!covered || canvas_row < y0 || canvas_row >= y1) {
            std::memset(target, 0, out_columns * 4 * sizeof(float));
            return;
        }
        const char* line = data + static_cast<std::size_t>(canvas_row - at.y) * source_row;
        if (step == 1) {
            std::memset(target, 0, static_cast<std::size_t>(x0) * 4 * sizeof(float));
            finish_run(line + static_cast<std::size_t>(x0 - at.x) * 16, target + x0 * 4,
                       static_cast<std::size_t>(x1 - x0), finish);
            std::memset(target + x1 * 4, 0, static_cast<std::size_t>(columns - x1) * 4 * sizeof(float));
            return;
        }
        for (std::size_t j = 0; j < out_columns; ++j) {
            float* pixel = target + j * 4;
            const auto canvas_column = static_cast<long long>(j * step);
            if (canvas_column < x0 || canvas_column >= x1) {
                std::memset(pixel, 0, 4 * sizeof(float));
                continue;
            }
            std::memcpy(pixel, line + static_cast<std::size_t>(canvas_column - at.x) * 16, 4 * sizeof(float));
            finish_pixel(pixel, finish);
        }
    };
    qm::parallel_for(out_rows, qm::grain_rows(out_columns), [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) decode_row(i);
    });
}

}  // namespace qm::passes
