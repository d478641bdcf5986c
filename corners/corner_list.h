#pragma once
// The corners of one pyramid level, ready for matching: positions in raster order,
// 5x5 grey patches with their sums and norms, the match fields the matcher fills,
// and an index plane that tells which corner, if any, sits at each pixel.

#include <array>
#include <cstdint>

#include "corners/page_block.h"
#include "corners/tables.h"

namespace scenediff {

constexpr int MaxCorners = 5000;

struct CornerRecord {
    std::int32_t x = 0;  // column on the level
    std::int32_t y = 0;  // row on the level
    std::int32_t patchSum = 0;
    std::int32_t reverseMatchIndex = -1;  // on B's list: index of the matched corner of A
    std::int32_t matchIndex = -1;         // on A's list: index of the match in B's list
    std::uint8_t patch[25] = {};          // patch[5 * (dy + 2) + (dx + 2)] = I(y + dy, x + dx)
    std::int8_t matchDx = 0;              // low 8 bits of xB - x
    std::int8_t matchDy = 0;              // low 8 bits of yB - y
    float patchNorm = 0.0f;               // sqrt(25 * sum p^2 - (sum p)^2)
};

// Entries 0..count-1 of `corners` are valid, in raster order; indexPlane[y][x] is
// the index of the corner at (x, y) plus 1, or 0. The list owns its index plane; the
// list itself (about 260 KB) is the caller's and is refilled frame after frame.
// planeStorage holds the plane when the list's filling made it (otherwise the plane
// owns its own block).
struct CornerList {
    std::array<CornerRecord, MaxCorners> corners;
    std::int32_t width = 0;
    std::int32_t height = 0;
    PageBlock planeStorage;
    ShortTable indexPlane;
    std::int32_t count = 0;
};

}  // namespace scenediff
