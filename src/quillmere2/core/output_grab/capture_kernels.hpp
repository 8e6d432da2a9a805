// Pixel loop of result capture: a packed copy of an RGBA float32 image,
// turned from premultiplied into straight colour on the way when asked.
// Pure C++ without Python objects, so the binding runs it with the GIL
// released; the binding validates shape and element type, this trusts them.
// Rows (or, for packed images, blocks of pixels) are split over the pool's
// threads; every pixel is worked out on its own, so the bits do not depend
// on the split.
#pragma once

#include "qm_alpha.hpp"
#include "qm_blocks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm::capture {

// An (height, width, 4) float32 image with byte strides, which may be
// negative or zero, as the buffer protocol gives them.
struct PixelView {
    const char* data;
    std::ptrdiff_t stride[3];
    std::size_t height, width;
};

// `count` packed pixels from `in` to `out`, straightened when `unpremultiply`.
inline void copy_run(const float* in, float* out, std::size_t count, bool unpremultiply) {
    if (unpremultiply)
        qm::straight_run(in, out, count);
    else
        std::memcpy(out, in, count * 4 * sizeof(float));
}

// Row y of `in` into `target`; `packed_rows` when the row's floats are
// packed and aligned.
inline void copy_row(const PixelView& in, std::size_t y, float* target, bool packed_rows, bool unpremultiply) {
    const char* line = in.data + static_cast<std::ptrdiff_t>(y) * in.stride[0];
    if (packed_rows) {
        copy_run(reinterpret_cast<const float*>(line), target, in.width, unpremultiply);
        return;
    }
    for (std::size_t x = 0; x < in.width; ++x) {
        const char* pixel = line + static_cast<std::ptrdiff_t>(x) * in.stride[1];
        float values[4];
        for (int c = 0; c < 4; ++c)
            std::memcpy(&values[c], pixel + static_cast<std::ptrdiff_t>(c) * in.stride[2], sizeof(float));
        if (unpremultiply)
            qm::straight_pixel(values, target + 4 * x);
        else
            std::memcpy(target + 4 * x, values, sizeof values);
    }
}

// `count` packed pixels from `in` to `out` (which may be `in`), straightened
// when `unpremultiply`, in blocks over the pool's threads.
inline void copy_packed(const float* in, float* out, std::size_t count, bool unpremultiply) {
    if (in == out && !unpremultiply) return;
    qm::pixel_blocks(count, [&](std::size_t first, std::size_t last) {
        copy_run(in + 4 * first, out + 4 * first, last - first, unpremultiply);
    });
}

// Straightens `count` packed pixels in place.
inline void straighten(float* pixels, std::size_t count) { copy_packed(pixels, pixels, count, true); }

// Copies `in` into the packed array `out` of height * width * 4 floats.
inline void copy_pixels(const PixelView& in, float* out, bool unpremultiply) {
    const std::size_t row = in.width * 4;
    // Rows of packed, aligned floats are read as floats; anything else
    // element by element.
    const bool aligned = reinterpret_cast<std::uintptr_t>(in.data) % alignof(float) == 0 &&
                         in.stride[0] % static_cast<std::ptrdiff_t>(alignof(float)) == 0;
    const bool packed_rows = aligned && in.stride[2] == static_cast<std::ptrdiff_t>(sizeof(float)) &&
                             in.stride[1] == static_cast<std::ptrdiff_t>(4 * sizeof(float));
    if (packed_rows && in.stride[0] == static_cast<std::ptrdiff_t>(row * sizeof(float))) {
        copy_packed(reinterpret_cast<const float*>(in.data), out, in.height * in.width, unpremultiply);
        return;
    }
    qm::parallel_for(in.height, qm::grain_rows(in.width), [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) copy_row(in, y, out + y * row, packed_rows, unpremultiply);
    });
}

}  // namespace qm::capture
