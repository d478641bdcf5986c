#pragma once
// How a 3x3 transform moves a pixel, the error measures of a match under a
// transform, and the least-squares fits.

#include "numeric/matrix.h"

namespace scenediff {

// Maps pixel (x, y) of image A to image B: M * (x, y, 1), divided by the third
// component. u, v, w are evaluated in double and rounded to single precision; the
// division is in single precision and always made.
void transformPoint(const Matrix& M, int x, int y, float& outX, float& outY);

}  // namespace scenediff
