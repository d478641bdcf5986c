#include "driver/plausibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scenediff {
namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();

std::array<double, 9> rotationAboutCentre(double degrees, double cx, double cy) {
    const double r = degrees * M_PI / 180.0, c = std::cos(r), s = std::sin(r);
    return {c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, 0, 0, 1};
}

// A 640x480 frame (diagonal 800 px), 30 matches of which `inliers` are inliers.
TEST(Plausibility, CameraOffsetsPassAndTransformsNoOffsetExplainsFail) {
    struct Case {
        const char* name;
        std::array<double, 9> M;
        int inliers;
        bool plausible;
        double cornerMove, scale, stretch;  // worked out by hand; NaN: not checked
        const char* why;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 30, true, 0.0, 1.0, 1.0, ""},
        // 20 px right and down: every corner moves 28.28 px of 800.
        {"shift of 20 px", {1, 0, 20, 0, 1, 20, 0, 0, 1}, 15, true, 0.035355, 1.0, 1.0, ""},
        // A 3 degree turn about the centre moves the corners 2 * 400 * sin(1.5 deg) = 20.94 px.
        {"rotation of 3 degrees", rotationAboutCentre(3, 320, 240), 15, true, 0.026177, 1.0, 1.0,
         ""},
        // 96 px of 800 is 12%; the bound is 10%.
        {"shift of 96 px",
         {1, 0, 96, 0, 1, 0, 0, 0, 1},
         15,
         false,
         0.12,
         1.0,
         1.0,
         "a frame corner moves 12% of the diagonal"},
        // Scale 1.2 about the origin: the far corner moves by 0.2 * 800 = 160 px (20%).
        {"scale 1.2",
         {1.2, 0, 0, 0, 1.2, 0, 0, 0, 1},
         15,
         false,
         0.2,
         1.2,
         1.0,
         "a frame corner moves 20% of the diagonal, scale 1.20"},
        // 1.05 along x and 1 / 1.05 along y about the centre: area kept, stretch 1.05^2.
        {"stretch 1.1025",
         {1.05, 0, -16, 0, 1 / 1.05, 240 - 240 / 1.05, 0, 0, 1},
         15,
         false,
         nan,
         1.0,
         1.1025,
         "shear/stretch 1.10"},
        // Corner (0, 0) goes to (640, 0): 640 px of 800.
        {"mirror",
         {-1, 0, 640, 0, 1, 0, 0, 0, 1},
         15,
         false,
         0.8,
         1.0,
         Inf,
         "a frame corner moves 80% of the diagonal, a singular or mirrored map"},
        // The third row sends x = 640 to the line at infinity.
        {"corner to infinity",
         {1, 0, 0, 0, 1, 0, -1.0 / 640, 0, 1},
         15,
         false,
         Inf,
         nan,
         nan,
         nullptr},
        // 10 of 30 is a share of 0.333, below 0.35; 11 of 30 (0.367) passes.
        {"10 inliers of 30",
         {1, 0, 0, 0, 1, 0, 0, 0, 1},
         10,
         false,
         0.0,
         1.0,
         1.0,
         "10 inliers of 30 matches"},
        {"11 inliers of 30", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 11, true, 0.0, 1.0, 1.0, ""},
        // At the centre z = 1.032: the linear part is [1/z^2 * (z - 0.032), 0; -0.024/z^2, 1/z],
        // det 0.939 * 0.969 = 0.9098, scale 0.9538.
        {"perspective", {1, 0, 0, 0, 1, 0, 0.0001, 0, 1}, 15, true, nan, 0.95385, nan, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plausibility p = judgeTransform(c.M, 640, 480, 30, c.inliers);
        EXPECT_EQ(p.plausible, c.plausible) << p.why;
        if (!std::isnan(c.cornerMove)) {
            if (std::isinf(c.cornerMove))
                EXPECT_TRUE(std::isinf(p.cornerMove));
            else
                EXPECT_NEAR(p.cornerMove, c.cornerMove, 1e-5);
        }
        if (!std::isnan(c.scale)) {
            EXPECT_NEAR(p.scale, c.scale, 1e-4);
        }
        if (!std::isnan(c.stretch)) {
            if (std::isinf(c.stretch))
                EXPECT_TRUE(std::isinf(p.stretch));
            else
                EXPECT_NEAR(p.stretch, c.stretch, 1e-6);
        }
        if (c.why) {
            EXPECT_EQ(p.why, c.why);
        }
    }
}

// No matches took part (a translation of the median, or nothing to count): the share
// does not count against the transform.
TEST(Plausibility, NoMatchesUsedIsNoLowShare) {
    const Plausibility p = judgeTransform({1, 0, 3, 0, 1, 4, 0, 0, 1}, 640, 480, 0, 0);
    EXPECT_TRUE(p.plausible) << p.why;
    EXPECT_EQ(p.inlierShare, 1.0);
}

}  // namespace
}  // namespace scenediff
