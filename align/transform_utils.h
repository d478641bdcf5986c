#pragma once
// Small utilities around 3x3 transforms: the point transform for other matrix
// storages, the inverse of a single-precision 3x3 matrix, a nearest-neighbour warp
// of byte tables and the rescaling of a transform to another image scale.

#include "corners/tables.h"
#include "numeric/matrix.h"

namespace scenediff {

// Maps pixel (x, y) of image A to image B exactly as transformPoint(const Matrix&)
// does: each row dotted with (x, y, 1) in double and rounded to float, then u / w and
// v / w in float. Overloads by storage: three float rows, with int or float input.
void transformPoint(const float M[3][3], int x, int y, float& outX, float& outY);
void transformPoint(const float M[3][3], float x, float y, float& outX, float& outY);
// Three double rows, float input.
void transformPoint(const double M[3][3], float x, float y, float& outX, float& outY);
// Nine values row by row (M[3 * row + col]), int input.
void transformPoint(const float* M9, int x, int y, float& outX, float& outY);
void transformPoint(const double* M9, int x, int y, float& outX, float& outY);

// Inverse of a single-precision 3x3 matrix: the adjugate (transposed cofactors)
// divided by the determinant, all in float. A zero determinant is not tested for and
// gives inf/NaN entries. out may be M itself.
void invert3x3f(const float M[3][3], float out[3][3]);

// Nearest-neighbour warp: every destination pixel (column j, row i) takes the source
// byte at T(j, i) (transformPoint, plus 0.5, truncated toward zero) when that lies
// inside the width x height source; otherwise, and for undefined positions, the
// destination byte keeps its value. Only the parts of width x height that both tables
// actually hold are read or written.
void warpNearest(const ByteTable& src, ByteTable& dst, const Matrix& T, int width, int height);

// In place: the same transform for images scaled by s (coordinates times s). The
// translation M[0][2], M[1][2] is multiplied by s, the perspective terms M[2][0],
// M[2][1] divided by s; the 2x2 linear part and M[2][2] are unchanged.
void scaleTransform(Matrix& M, double s);
// Copies the nine entries of M into out (3x3, caller-owned), then scales out.
void scaleTransformCopy(const Matrix& M, Matrix& out, double s);

}  // namespace scenediff
