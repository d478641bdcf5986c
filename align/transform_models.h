#pragma once
// How a 3x3 transform moves a pixel, the error measures of a match under a
// transform, and the least-squares fits.

#include <cmath>
#include <limits>

#include "align/corner_matching.h"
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

// Squared residual, in pixels squared, of each match under the affine part of M
// (its first two rows as floats; the third row is ignored), all in single
// precision, into err[0..n-1]. With flags: flags[i] = 1 when thr > err[i]
// (strictly, so a residual equal to thr is an outlier), else 0, and *support =
// the number of inliers.
void affineResiduals(const Match* matches, float* err, int n, const Matrix& M, float thr,
                     int* flags = nullptr, int* support = nullptr);

// Squared transfer error of each match under the full projective M (transformPoint,
// then the squared distance to the B position, in single precision) into err[0..n-1];
// returns their sum, accumulated in single precision.
double transferError(const Match* matches, float* err, int n, const Matrix& M);

// Least-squares rotation and translation (no scale) from A to B in closed form:
// centroids, then angle = atan(S1 / S2) in single precision, so it always lies
// strictly between -90 and +90 degrees (a half turn folds back to 0). Writes
// M = [[c, s, tx], [-s, c, ty], [0, 0, 1]], the squared residuals into err when given,
// and returns their mean in pixels squared. Any n >= 1; n <= 0 gives the identity
// and NaN.
float fitAffine3(const Match* matches, int n, Matrix& M, float* err = nullptr);

// Least-squares affine transform, solved as the identity plus a displacement field
// from the 3x3 normal equations (gaussJordan). Needs 3 matches, not collinear; on a
// singular system M holds whatever the partial elimination left.
void fitAffine(const Match* matches, int n, Matrix& M);
// fitAffine over the matches whose flag is non-zero (all of them when flags is null):
// the normal equations count only those, N[2][2] being their number.
void fitAffineFlagged(const Match* matches, int n, const int* flags, Matrix& M);

// Homography by the normalised direct linear transform: coordinates centred and
// divided by half their variance, the eigenvector of the smallest eigenvalue of the
// 9x9 normal matrix (jacobiEigen), scaled to determinant 1, then mapped back to
// pixels. Needs 4 matches, no three collinear; degenerate input gives inf/NaN entries.
void fitHomography(const Match* matches, int n, Matrix& M);
// The core of the normalised direct linear transform: from the normalised positions
// (t[i], u[i]) in A and (v[i], w[i]) in B of n matches, the eigenvector of the smallest
// eigenvalue of A^T A read as a 3x3 matrix, signed and scaled to determinant 1, into dU.
void normalisedDlt(const double* t, const double* u, const double* v, const double* w, int n,
                   Matrix& dU);

// Spread of image-A positions below which an affine or projective fit is not
// determined: the standard deviation across the positions' main direction (the
// square root of the smaller eigenvalue of their covariance), in pixels, and its
// ratio to the standard deviation along it. Positions on one row, or within a few
// rows of a long line, leave the scale and shear across the line to pixel rounding.
constexpr double MinFitSpreadPx = 3.0;
constexpr double MinFitSpreadRatio = 0.01;

// Whether the image-A positions of the n matches spread in two dimensions enough for
// fitAffine or fitHomography to be well conditioned: at least 3 matches, spread
// across of at least MinFitSpreadPx and at least MinFitSpreadRatio times the spread
// along. False for non-finite input.
bool fitIsDetermined(const Match* matches, int n);

}  // namespace scenediff
