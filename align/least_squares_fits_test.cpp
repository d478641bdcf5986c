#include "align/least_squares_fits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <string>
#include <vector>

namespace scenediff {
namespace {

struct Case {
    std::string name;
    std::vector<cv::Point2f> from, to;
    std::vector<unsigned char> keep;  // empty: every pair
    bool solvable;
    double want[6];  // the map's two rows, when solvable
};

std::vector<Case> cases() {
    std::vector<Case> list;
    // The unit square's corners. x' = 1, 3, 2, 5 is no affine image of them: about the
    // centroid (0.5, 0.5) the scatter is the identity, so (a, b) = (sum (x - 0.5) x',
    // sum (y - 0.5) x') = (2.5, 1.5) and c = 2.75 - 0.5 a - 0.5 b = 0.75 (residuals
    // -0.25, 0.25, 0.25, -0.25, orthogonal to 1, x and y). y' = 10 - x + 3y is one.
    list.push_back({"unit square",
                    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                    {{1, 10}, {3, 9}, {2, 13}, {5, 12}},
                    {},
                    true,
                    {2.5, 1.5, 0.75, -1.0, 3.0, 10.0}});
    // The same with a wild pair left out by its flag, and one that weighs as any other.
    list.push_back({"flagged pairs only",
                    {{0, 0}, {500, 7}, {1, 0}, {0, 1}, {1, 1}},
                    {{1, 10}, {-90, 4000}, {3, 9}, {2, 13}, {5, 12}},
                    {1, 0, 1, 1, 1},
                    true,
                    {2.5, 1.5, 0.75, -1.0, 3.0, 10.0}});
    // An exact map of quarter-pixel points at the far corner of a 1280x960 frame, every
    // float exact: x' = x + 0.5 y + 3, y' = -0.25 x + y - 7. Sums of squares of such
    // coordinates without the centroids lose the map's last digits.
    Case far{"far corner, exact map", {}, {}, {}, true, {1.0, 0.5, 3.0, -0.25, 1.0, -7.0}};
    for (int i = 0; i < 40; ++i) {
        const float x = 1100.25f + 4.5f * static_cast<float>(i % 8);
        const float y =
            800.75f + 3.25f * static_cast<float>(i / 8) + 0.5f * static_cast<float>(i % 3);
        far.from.push_back({x, y});
        far.to.push_back({x + 0.5f * y + 3.0f, -0.25f * x + y - 7.0f});
    }
    list.push_back(far);
    list.push_back({"points on a line",
                    {{0, 0}, {1, 1}, {2, 2}, {3, 3}},
                    {{0, 0}, {1, 2}, {2, 4}, {3, 6}},
                    {},
                    false,
                    {}});
    list.push_back({"two pairs", {{0, 0}, {1, 0}}, {{0, 0}, {1, 0}}, {}, false, {}});
    list.push_back({"three flagged out of four",
                    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                    {1, 1, 0, 0},
                    false,
                    {}});
    return list;
}

TEST(AffineLeastSquares, SolvesTheNormalEquationsOfHandWorkedSets) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const cv::Matx33d before(9, 9, 9, 9, 9, 9, 9, 9, 9);
        cv::Matx33d M = before;
        const bool ok =
            affineLeastSquares(c.from.data(), c.to.data(), c.keep.empty() ? nullptr : c.keep.data(),
                               static_cast<int>(c.from.size()), M);
        ASSERT_EQ(ok, c.solvable);
        if (!ok) {
            EXPECT_EQ(cv::norm(M - before), 0.0);
            continue;
        }
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(M(k / 3, k % 3), c.want[k], 1e-12) << k;
        EXPECT_EQ(M(2, 0), 0.0);
        EXPECT_EQ(M(2, 1), 0.0);
        EXPECT_EQ(M(2, 2), 1.0);
    }
}

// The largest and the summed squared transfer distance of the pairs under H.
void transfer(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
              const cv::Matx33d& H, double& worst, double& sum) {
    worst = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const cv::Vec3d p = H * cv::Vec3d(from[i].x, from[i].y, 1.0);
        const double d = std::hypot(p[0] / p[2] - to[i].x, p[1] / p[2] - to[i].y);
        worst = std::max(worst, d), sum += d * d;
    }
}

// A grid over a 1280x960 frame carried by a strong homography, the targets rounded to
// floats (a tenth of a thousandth of a pixel at most), from a start that is off by
// pixels; then the same with a pixel of noise, where no homography fits: the result
// must have the least summed squared distance, no more than OpenCV's least-squares fit
// (its normalised DLT refined by Levenberg-Marquardt) leaves, and a gradient of that
// sum that is zero to rounding (each of the eight derivatives against the size of the
// sum's terms). Too few pairs and points on a line are refused, H untouched.
TEST(HomographyLeastSquares, FindsTheLeastTransferDistanceFromACloseStart) {
    const cv::Matx33d truth(0.97, -0.04, 23.1, 0.017, 1.02, -19.5, 6e-5, -4e-5, 1.0);
    std::vector<cv::Point2f> from, exact, noisy;
    cv::RNG rng(7u);
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 9; ++j) {
            const cv::Point2f p(20.0f + 110.0f * i + 0.25f * j, 15.0f + 112.5f * j);
            const cv::Vec3d q = truth * cv::Vec3d(p.x, p.y, 1.0);
            from.push_back(p);
            exact.emplace_back(float(q[0] / q[2]), float(q[1] / q[2]));
            noisy.emplace_back(exact.back().x + float(rng.gaussian(1.0)),
                               exact.back().y + float(rng.gaussian(1.0)));
        }
    cv::Matx33d start = truth;
    start(0, 2) += 3.0, start(1, 2) -= 2.0, start(2, 0) += 1e-5;

    cv::Matx33d H = start;
    ASSERT_TRUE(homographyLeastSquares(from.data(), exact.data(), int(from.size()), H));
    double worst = 0.0, sum = 0.0;
    transfer(from, exact, H, worst, sum);
    EXPECT_LT(worst, 2e-4);
    EXPECT_EQ(H(2, 2), 1.0);

    H = start;
    ASSERT_TRUE(homographyLeastSquares(from.data(), noisy.data(), int(from.size()), H));
    double openCvWorst = 0.0, openCvSum = 0.0;
    transfer(from, noisy, H, worst, sum);
    transfer(from, noisy, cv::Matx33d(cv::findHomography(from, noisy, 0)), openCvWorst, openCvSum);
    EXPECT_LE(sum, openCvSum * (1.0 + 1e-12));
    // The gradient of the sum by each entry of H (H(2, 2) held), by central differences
    // of a relative step small enough for the sum to be quadratic there.
    for (int k = 0; k < 8; ++k) {
        const double step = 1e-7 * std::max(std::abs(H.val[k]), k >= 6 ? 1e-4 : 1e-2);
        cv::Matx33d up = H, down = H;
        up.val[k] += step, down.val[k] -= step;
        double w = 0.0, sUp = 0.0, sDown = 0.0;
        transfer(from, noisy, up, w, sUp);
        transfer(from, noisy, down, w, sDown);
        EXPECT_LT(std::abs(sUp - sDown), 1e-6 * sum) << "entry " << k;
    }

    const cv::Matx33d before = start;
    H = before;
    EXPECT_FALSE(homographyLeastSquares(from.data(), exact.data(), 3, H));
    const std::vector<cv::Point2f> line{{0, 0}, {10, 10}, {20, 20}, {30, 30}, {45, 45}};
    EXPECT_FALSE(homographyLeastSquares(line.data(), line.data(), int(line.size()), H));
    EXPECT_EQ(cv::norm(H - before), 0.0);
}

}  // namespace
}  // namespace scenediff
