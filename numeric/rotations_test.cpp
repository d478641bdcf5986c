/*
 * Checks the rotation builders against matrices written out by hand or multiplied in another
 * grouping. Single-axis rotations come first, then the x-y-x product, then the image transform
 * built on both, so a failure in an early test usually explains the later ones. Tolerances are
 * loosest where the factor 350 and a matrix inverse add rounding.
 */
#include "numeric/rotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace scenediff {
namespace {

// Reads want in row-major order, so it must hold at least nine values. EXPECT_NEAR does not stop
// the test, so one run reports every element that differs.
void expectRows(const Matrix& m, const std::vector<double>& want, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(m[i][j], want[static_cast<std::size_t>(i * 3 + j)], tol)
                << "element (" << i << ", " << j << ")";
}

const std::vector<double> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(AxisRotation, Cases) {
    // The cosine of this value is about 6e-17 rather than 0, which the 1e-15 tolerance absorbs.
    const double h = std::acos(0.0);  // pi / 2
    struct Case {
        const char* name;
        double angle;
        char axis;
        std::vector<double> want;
    } cases[] = {
        {"zero about x", 0.0, 'x', kIdentity},
        {"zero about y", 0.0, 'y', kIdentity},
        {"zero about z", 0.0, 'z', kIdentity},
        {"pi/2 about z turns x into y", h, 'z', {0, -1, 0, 1, 0, 0, 0, 0, 1}},
        {"pi/2 about x turns y into z", h, 'x', {1, 0, 0, 0, 0, -1, 0, 1, 0}},
        {"pi/2 about y turns z into x", h, 'y', {0, 0, 1, 0, 1, 0, -1, 0, 0}},
        {"unknown axis gives zeros", 0.3, 'w', std::vector<double>(9, 0.0)},
        {"upper-case axis is unknown too", 0.0, 'X', std::vector<double>(9, 0.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRows(axisRotation(c.angle, c.axis), c.want, 1e-15);
    }
}

TEST(ComposeRotationXYX, ProductOrder) {
    expectRows(composeRotationXYX(0.7, 0.0, 0.0), kIdentity, 1e-15);
    const Matrix onlyGamma = composeRotationXYX(0.0, 0.0, 0.4);
    const Matrix rx = axisRotation(-0.4, 'x');
    expectRows(
        onlyGamma,
        {rx[0][0], rx[0][1], rx[0][2], rx[1][0], rx[1][1], rx[1][2], rx[2][0], rx[2][1], rx[2][2]},
        1e-15);
    // A general case against the product written out: Rx(a) Ry(b) Rx(-(a + g)).
    const double a = 0.3, b = -0.8, g = 1.1;
    // Grouped from the left, while the function multiplies from the right; the two agree only up
    // to rounding, hence a tolerance instead of equality.
    const Matrix want =
        multiply(multiply(axisRotation(a, 'x'), axisRotation(b, 'y')), axisRotation(-(a + g), 'x'));
    const Matrix got = composeRotationXYX(a, b, g);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-15);
}

TEST(RotationHomography, Cases) {
    for (int k : {1, -2, 3}) {
        SCOPED_TRACE(k);
        const double c = std::cos(k), s = std::sin(k);
        // Rotation k about y, with a and c entering as the difference c - a.
        expectRows(rotationHomography(0, 0, 0, k, 0), {c, 0, -350 * s, 0, 1, 0, s / 350, 0, c},
                   1e-12);
        // Shifting a and c by the same 5 leaves the difference k, and the 99 passed for u must
        // change nothing.
        expectRows(rotationHomography(5, 0, 99, k + 5, 0), {c, 0, -350 * s, 0, 1, 0, s / 350, 0, c},
                   1e-12);
    }
    expectRows(rotationHomography(0, 0, 0, 0, 0), kIdentity, 1e-15);
    // b = d: the two rotations about x cancel only when there is none about y.
    expectRows(rotationHomography(3, 2, 0, 3, 2), kIdentity, 1e-12);
    // Extreme integers must not overflow the difference c - a.
    const Matrix far = rotationHomography(-2147483647 - 1, 0, 0, 2147483647, 0);
    // The difference is 2147483647 + 2147483648 = 4294967295, beyond a 32-bit int but exact in a
    // double.
    EXPECT_TRUE(std::isfinite(far[0][0]));
}

}  // namespace
}  // namespace scenediff
