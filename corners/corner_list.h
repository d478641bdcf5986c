#pragma once
// The corners of one pyramid level, ready for matching: positions in raster order,
// 5x5 grey patches with their sums and norms, the match fields the matcher fills,
// and an index plane that tells which corner, if any, sits at each pixel.

#include <array>
#include <cstdint>
#include <type_traits>

#include "corners/page_block.h"
#include "corners/tables.h"

namespace scenediff {

constexpr int MaxCorners = 5000;

// A record has no default values: the list's filling writes every field of the
// records it counts, and nothing reads a record at or above the list's count, so the
// list's records are never written in advance (six lists are about 1.5 MB whose first
// touch costs more than the first pair's matching). A record made alone is made with
// {} (all 0) and given its fields.
struct CornerRecord {
    std::int32_t x;  // column on the level
    std::int32_t y;  // row on the level
    std::int32_t patchSum;
    std::int32_t reverseMatchIndex;  // on B's list: index of the matched corner of A, or -1
    std::int32_t matchIndex;         // on A's list: index of the match in B's list, or -1
    std::uint8_t patch[25];          // patch[5 * (dy + 2) + (dx + 2)] = I(y + dy, x + dx)
    std::int8_t matchDx;             // low 8 bits of xB - x
    std::int8_t matchDy;             // low 8 bits of yB - y
    float patchNorm;                 // sqrt(25 * sum p^2 - (sum p)^2)
};
static_assert(std::is_trivially_default_constructible_v<CornerRecord>,
              "a list's records stay unwritten until filled");

// Entries 0..count-1 of `corners` are valid, in raster order; indexPlane[y][x] is
// the index of the corner at (x, y) plus 1, or 0. The list owns its index plane; the
// list itself (about 260 KB) is the caller's and is refilled frame after frame.
// planeStorage holds the plane when the list's filling made it (otherwise the plane
// owns its own block).
struct CornerList {
    // Given so that a list made with () or in a vector leaves its records unwritten
    // (an implicit constructor would have them zero-filled first).
    CornerList() {}

    std::array<CornerRecord, MaxCorners> corners;
    std::int32_t width = 0;
    std::int32_t height = 0;
    PageBlock planeStorage;
    ShortTable indexPlane;
    std::int32_t count = 0;
};

}  // namespace scenediff
