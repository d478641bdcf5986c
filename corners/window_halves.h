#pragma once
// The two halves of the local-maximum windows (radius 2: the 5x5 square; radius 3:
// the 36-cell disc), shared by the int and byte window tests. The halves are mirror
// images through the centre: the centre must beat the strict half and at least equal
// the non-strict half, so of two equal cells exactly one wins, the right (or lower).
// Internal to the corner code: no bounds checks, the callers keep the window inside.

#include <cstddef>

namespace scenediff {
namespace window_halves {

struct Offset {
    int dr, dc;  // row, column
};

// Within each half the nearest cells come first: the order does not change the
// outcome (every cell must pass) but most candidates fail on a direct neighbour.
constexpr Offset Strict3[] = {{0, 1},  {1, -1}, {1, 0}, {1, 1},  {-1, 2}, {0, 2},
                              {1, 2},  {2, -1}, {2, 0}, {2, 1},  {2, -2}, {2, 2},
                              {-1, 3}, {0, 3},  {1, 3}, {3, -1}, {3, 0},  {3, 1}};
constexpr Offset Loose3[] = {{0, -1}, {-1, -1}, {-1, 0}, {-1, 1},  {0, -2},  {-1, -2},
                             {1, -2}, {-2, -1}, {-2, 0}, {-2, 1},  {-2, -2}, {-2, 2},
                             {0, -3}, {-1, -3}, {1, -3}, {-3, -1}, {-3, 0},  {-3, 1}};
constexpr Offset Strict2[] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}, {-1, 2}, {0, 2},
                              {1, 2}, {2, -1}, {2, 0}, {2, 1}, {2, -2}, {2, 2}};
constexpr Offset Loose2[] = {{0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2},  {-1, -2},
                             {1, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-2, -2}, {-2, 2}};

template <typename TableT, std::size_t NS, std::size_t NL>
bool windowMaximum(const TableT& t, int r, int c, const Offset (&strict)[NS],
                   const Offset (&loose)[NL]) {
    const auto a = t[r][c];
    if (!(a > 0)) return false;
    for (const Offset& o : strict)
        if (!(a > t[r + o.dr][c + o.dc])) return false;
    for (const Offset& o : loose)
        if (!(a >= t[r + o.dr][c + o.dc])) return false;
    return true;
}

// Radius 2 or 3; any other radius is never a maximum.
template <typename TableT>
bool isWindowMaximum(const TableT& t, int r, int c, int radius) {
    if (radius == 3) return windowMaximum(t, r, c, Strict3, Loose3);
    if (radius == 2) return windowMaximum(t, r, c, Strict2, Loose2);
    return false;
}

}  // namespace window_halves
}  // namespace scenediff
