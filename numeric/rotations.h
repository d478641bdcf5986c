#pragma once
// Rotations about the coordinate axes and the image-to-image transform that a pure
// rotation of a camera with a fixed intrinsic matrix induces. Angles are radians;
// every result is a new 3x3 Matrix.

#include <cstdint>

#include "numeric/matrix.h"

namespace scenediff {

// Rotation by `angle` about axis 'x', 'y' or 'z' (right-handed, acting on column
// vectors); any other axis character gives the zero matrix.
Matrix axisRotation(double angle, char axis);

// Rx(alpha) * Ry(beta) * Rx(-(alpha + gamma)), multiplied right to left: the inner
// product Ry * Rx first, then Rx(alpha) on the left.
Matrix composeRotationXYX(double alpha, double beta, double gamma);

// Inverse of Q R Q^-1 with Q = diag(350, 350, 1) (focal length 350 pixels, principal
// point at the image origin) and R = Rx(b) Ry(c - a) Rx(-d). The integer arguments are
// radians, converted without scaling; u is not used.
Matrix rotationHomography(std::int32_t a, std::int32_t b, std::int32_t u, std::int32_t c,
                          std::int32_t d);

}  // namespace scenediff
