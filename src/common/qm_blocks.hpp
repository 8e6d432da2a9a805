// Pixel runs and row-strided views split over the worker pool.
//
//     qm::pixel_blocks(count, [&](std::size_t first, std::size_t last) { ... });
//     qm::row_blocks(view, [&](const qm::View3& rows, std::size_t first_row) { ... });
//
// `pixel_blocks` hands out disjoint runs of whole blocks of kBlockPixels
// pixels covering [0, count); `row_blocks` hands out views of disjoint runs
// of rows of a three-axis view, with the index of their first row. Small
// work runs inline on the caller. Bodies run with the GIL released and work
// out every pixel on its own, so the bits do not depend on the split.
#pragma once

#include "qm_pool.hpp"
#include "qm_scalar.hpp"

#include <algorithm>
#include <cstddef>

namespace qm {

// Pixels of a block.
inline constexpr std::size_t kBlockPixels = 4096;

template <class Body>
void pixel_blocks(std::size_t count, Body&& body) {
    const std::size_t blocks = (count + kBlockPixels - 1) / kBlockPixels;
    qm::parallel_for(blocks, kGrainPixels / kBlockPixels, [&](std::size_t b0, std::size_t b1) {
        body(b0 * kBlockPixels, std::min(count, b1 * kBlockPixels));
    });
}

template <class Body>
void row_blocks(const View3& view, Body&& body) {
    qm::parallel_for(view.shape[0], grain_rows(view.shape[1]), [&](std::size_t y0, std::size_t y1) {
        View3 rows = view;
        rows.data = view.data + static_cast<std::ptrdiff_t>(y0) * view.stride[0];
        rows.shape[0] = y1 - y0;
        body(static_cast<const View3&>(rows), y0);
    });
}

}  // namespace qm
