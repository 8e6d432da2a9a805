// Pixel work of the maker credit: a raster level (rows top row first, 0 to
// 255 per channel) turned into texture rows, bottom row first, on a 0 to 1
// scale. Pure C++; the caller has checked the shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm::logo {

// Source elements of type T at byte strides (row, column, channel); `out`
// holds rows * cols * 4 floats, row-major, its row 0 the source's last row.
template <class T>
void level_to_texture_rows(const char* src, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                           std::ptrdiff_t col_stride, std::ptrdiff_t channel_stride, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const char* row = src + static_cast<std::ptrdiff_t>(rows - 1 - r) * row_stride;
        float* dst = out + r * cols * 4;
        for (std::size_t c = 0; c < cols; ++c) {
            const char* texel = row + static_cast<std::ptrdiff_t>(c) * col_stride;
            for (std::size_t k = 0; k < 4; ++k) {
                T value;
                std::memcpy(&value, texel + static_cast<std::ptrdiff_t>(k) * channel_stride, sizeof(T));
                *dst++ = static_cast<float>(value) / 255.0f;
            }
        }
    }
}

}  // namespace qm::logo
