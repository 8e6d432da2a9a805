// Pixel loops of the native pixel buffer: RGBA float32 pixels, one after
// another in C order, written from a colour plane and an alpha plane that
// are read through byte strides (negative row strides read rows in reverse,
// which is how the bottom-up pixel arrays and the top-down buffer meet).
// Pure C++ without Python objects; the binding checks sizes and element
// types and then runs these with the GIL released.
#pragma once

#include <cstddef>
#include <cstring>

namespace qm::effects {

// float32 colour triples at `data` + y * row + x * col + c * chan.
struct ColourPlane {
    const char* data;
    std::ptrdiff_t row, col, chan;
};

// One float32 number a pixel at `data` + y * row + x * col.
struct AlphaPlane {
    const char* data;
    std::ptrdiff_t row, col;
};

// Writes `height` * `width` pixels of four float32 numbers to `out` (C
// order, 16 bytes a pixel): R, G, B from `rgb`, A from `alpha`. Values are
// copied bit for bit; reads and writes go through memcpy, so no buffer needs
// float alignment.
inline void interleave(const ColourPlane& rgb, const AlphaPlane& alpha, std::size_t height, std::size_t width,
                       char* out) {
    constexpr std::size_t kFloat = sizeof(float);
    const bool packed = rgb.chan == static_cast<std::ptrdiff_t>(kFloat) &&
                        rgb.col == static_cast<std::ptrdiff_t>(3 * kFloat);
    for (std::size_t y = 0; y < height; ++y) {
        const char* colour = rgb.data + static_cast<std::ptrdiff_t>(y) * rgb.row;
        const char* cover = alpha.data + static_cast<std::ptrdiff_t>(y) * alpha.row;
        char* dst = out + y * width * 4 * kFloat;
        if (packed) {
            // Straight path: a contiguous row of colour triples.
            for (std::size_t x = 0; x < width; ++x) {
                std::memcpy(dst + x * 4 * kFloat, colour + x * 3 * kFloat, 3 * kFloat);
                std::memcpy(dst + x * 4 * kFloat + 3 * kFloat, cover + static_cast<std::ptrdiff_t>(x) * alpha.col, kFloat);
            }
        } else {
            for (std::size_t x = 0; x < width; ++x) {
                const char* px = colour + static_cast<std::ptrdiff_t>(x) * rgb.col;
                for (std::size_t c = 0; c < 3; ++c)
                    std::memcpy(dst + (x * 4 + c) * kFloat, px + static_cast<std::ptrdiff_t>(c) * rgb.chan, kFloat);
                std::memcpy(dst + (x * 4 + 3) * kFloat, cover + static_cast<std::ptrdiff_t>(x) * alpha.col, kFloat);
            }
        }
    }
}

}  // namespace qm::effects
