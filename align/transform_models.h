#pragma once
// How a 3x3 transform moves a pixel, the error measures of a match under a
// transform, and the least-squares fits.

#include <cmath>
#include <limits>

#include "numeric/matrix.h"

namespace scenediff {

// Conversion toward zero of a double to int, saturating at the int range; NaN gives
// 0. Plain casts of such values are undefined, and a singular transform produces them.
inline int truncateToInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Maps pixel (x, y) of image A to image B: M * (x, y, 1), divided by the third
// component. u, v, w are evaluated in double and rounded to single precision; the
// division is in single precision and always made.
void transformPoint(const Matrix& M, int x, int y, float& outX, float& outY);

}  // namespace scenediff
