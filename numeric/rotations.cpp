/*
 * Builds rotation matrices from the cosine and sine of an angle, chains three of them into an
 * x-y-x rotation, and wraps that between a fixed diagonal matrix and its inverse to map image
 * points.
 */
#include "numeric/rotations.h"

#include <cmath>

namespace scenediff {

Matrix axisRotation(double angle, char axis) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    Matrix r(3, 3);  // zero
    switch (axis) {
        case 'x':
            r[0][0] = 1.0;
            r[1][1] = c;
            r[1][2] = -s;
            r[2][1] = s;
            r[2][2] = c;
            break;
        case 'y':
            r[0][0] = c;
            r[0][2] = s;
            r[1][1] = 1.0;
            r[2][0] = -s;
            r[2][2] = c;
            break;
        case 'z':
            r[0][0] = c;
            r[0][1] = -s;
            r[1][0] = s;
            r[1][1] = c;
            r[2][2] = 1.0;
            break;
        default:
            break;
    }
    return r;
}

Matrix composeRotationXYX(double alpha, double beta, double gamma) {
    // With beta = 0 both x rotations merge into Rx(alpha - (alpha + gamma)) = Rx(-gamma), so alpha
    // drops out.
    const Matrix first = axisRotation(-(alpha + gamma), 'x');
    const Matrix second = axisRotation(beta, 'y');
    const Matrix inner = multiply(second, first);
    const Matrix outer = axisRotation(alpha, 'x');
    return multiply(outer, inner);
}

Matrix rotationHomography(std::int32_t a, std::int32_t b, std::int32_t /*u*/, std::int32_t c,
                          std::int32_t d) {
    Matrix q(3, 3);
    q[0][0] = 350.0;
    q[1][1] = 350.0;
    q[2][2] = 1.0;
    const Matrix qInverse = q.inverse();
    // c - a is an integer difference; it is taken in 64 bits so that extreme
    // arguments cannot overflow, which gives the same value wherever 32 bits suffice.
    const double beta = static_cast<double>(static_cast<std::int64_t>(c) - a);
    // This choice makes alpha + gamma equal d: for b = 2 and d = 5, gamma is 3 and the innermost
    // rotation is Rx(-5).
    const double gamma = static_cast<double>(d) - static_cast<double>(b);
    const Matrix r = composeRotationXYX(static_cast<double>(b), beta, gamma);
    const Matrix m = multiply(q, multiply(r, qInverse));
    // The inverse reverses the rotation: for b = d = 0 and c - a = k, m has 350 sin k at the top
    // right and the result has -350 sin k.
    return m.inverse();
}

}  // namespace scenediff
