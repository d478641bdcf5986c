#include "align/affine_least_squares.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace scenediff
