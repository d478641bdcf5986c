#pragma once
// Row-strip work over one image, sized for the images of the mask's stages.

#include <cstddef>

#include "numeric/parallel_strips.h"

namespace scenediff {

// body(first, end) over rows 0..rows-1 of an image of `pixels` pixels whose rows are
// independent: in strips of 32 rows on OpenCV's threads from 250,000 pixels (these
// images were just written by those threads), else at once on this thread.
template <typename Body>
void forImageRows(int rows, std::size_t pixels, Body&& body) {
    constexpr int StripRows = 32;
    if (pixels < 250000 || rows < 2 * StripRows) {
        body(0, rows);
        return;
    }
    forStrips(rows, StripRows, body);
}

}  // namespace scenediff
