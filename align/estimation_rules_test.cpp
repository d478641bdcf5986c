// The selection rules of the robust estimators and of AlignAffine's composition,
// pinned on constructed cases whose outcome follows from the rule alone.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_list_fixtures.h"
#include "align/other_estimators.h"
#include "align/robust_estimation.h"
#include "align/transform_models.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

class RansacRules : public ::testing::Test {
  protected:
    void SetUp() override { fixRandomSeed(23); }
    // Runs ransacAffine3 as AlignAffine does (threshold 16), banner swallowed.
    void run(std::vector<Match>& m) {
        testing::internal::CaptureStdout();
        ransacAffine3(m.data(), static_cast<int>(m.size()), M, flags.data(), 2, 0.66f, 0.999f,
                      16.0f);
        testing::internal::GetCapturedStdout();
    }
    Matrix M{3, 3};
    std::vector<int> flags = std::vector<int>(MatchCapacity, -1);
};

// Eight matches; every one within 4 pixels of the rotation-and-translation fit of all
// of them (so all eight are the final inliers), with their image-B positions:
// - nearAffine: a shift of (5, 3) with integer jitter; on them the homography's summed
//   squared transfer error is 32.68 and the affine fit's 35.28, less than 10 % more;
// - perspective: the homography x' = (x + 5) / w, y' = (y + 3) / w with w = 1 + 1e-5 x
//   + 0.5e-5 y, rounded; the affine fit's error (2.26) is far more than 1.1 times the
//   homography's (0.62).
const std::vector<Match> nearAffine = {
    {40, 60, 47, 65},   {200, 80, 207, 85},   {360, 50, 363, 55},   {520, 70, 523, 72},
    {60, 300, 63, 301}, {220, 320, 227, 324}, {380, 290, 383, 293}, {540, 310, 545, 314}};
const std::vector<Match> perspective = {
    {40, 60, 45, 63},   {200, 80, 205, 83},   {360, 50, 364, 53},   {520, 70, 522, 73},
    {60, 300, 65, 302}, {220, 320, 224, 322}, {380, 290, 383, 291}, {540, 310, 541, 311}};

double summedError(const std::vector<Match>& m, const Matrix& T) {
    std::vector<float> err(m.size());
    return transferError(m.data(), err.data(), static_cast<int>(m.size()), T);
}

TEST_F(RansacRules, TheHomographyWinsOnlyWhenMoreThanATenthBetter) {
    {
        SCOPED_TRACE("within 10 %: the affine fit");
        std::vector<Match> m = nearAffine;
        Matrix Ma(3, 3), Mh(3, 3);
        fitAffine(m.data(), 8, Ma);
        fitHomography(m.data(), 8, Mh);
        const double ea = summedError(m, Ma), eh = summedError(m, Mh);
        ASSERT_LT(eh, ea);
        ASSERT_LT(ea, 1.1 * eh);
        run(m);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(flags[static_cast<std::size_t>(i)], 1) << i;
        EXPECT_EQ(M[2][0], 0.0);
        EXPECT_EQ(M[2][1], 0.0);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(M[i][j], Ma[i][j], 1e-9) << i << ", " << j;
    }
    {
        SCOPED_TRACE("clearly better: the homography");
        std::vector<Match> m = perspective;
        Matrix Ma(3, 3), Mh(3, 3);
        fitAffine(m.data(), 8, Ma);
        fitHomography(m.data(), 8, Mh);
        ASSERT_LT(1.1 * summedError(m, Mh), summedError(m, Ma));
        run(m);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(flags[static_cast<std::size_t>(i)], 1) << i;
        // Only a homography has a perspective row; compared up to scale.
        EXPECT_NE(M[2][0], 0.0);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(M[i][j] / M[2][2], Mh[i][j] / Mh[2][2], 1e-9) << i << ", " << j;
    }
}

TEST_F(RansacRules, ATieKeepsTheFitOfAllMatches) {
    // Five matches on a circle of radius 40 about (320, 240), each moved outward by 3
    // to 3.6 pixels, then five shifted by (+10, 0) and five by (-10, 0) from the same
    // image-A positions. The two shifted groups pull the fit of all fifteen equally
    // both ways, so it is (nearly) the identity, which holds the five on the circle
    // within 4 pixels: support 5. A pair inside a shifted group gives that shift, also
    // supported by five: a tie, which keeps the earlier model. A pair on the circle
    // gives the shift of its mean move and leaves others out, so no later model can
    // bring the circle back: the inliers must be the circle's five.
    std::vector<Match> m = {
        {320, 280, 320, 283}, {282, 252, 279, 253}, {296, 208, 294, 205},
        {344, 208, 346, 205}, {358, 252, 361, 253},
    };
    const int xs[5] = {60, 250, 480, 130, 400}, ys[5] = {50, 90, 70, 300, 380};
    for (int i = 0; i < 5; ++i) m.push_back({xs[i], ys[i], xs[i] + 10, ys[i]});
    for (int i = 0; i < 5; ++i) m.push_back({xs[i], ys[i], xs[i] - 10, ys[i]});
    const std::vector<Match> before = m;
    run(m);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(flags[static_cast<std::size_t>(i)], i < 5 ? 1 : 0) << i;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(m[static_cast<std::size_t>(i)].xB, before[static_cast<std::size_t>(i)].xB);
        EXPECT_EQ(m[static_cast<std::size_t>(i)].yB, before[static_cast<std::size_t>(i)].yB);
    }
    // Refitted on the circle: its centre stays where it was, not 10 pixels aside.
    float x = 0.0f, y = 0.0f;
    transformPoint(M, 320, 240, x, y);
    EXPECT_NEAR(x, 320.0, 1.0);
    EXPECT_NEAR(y, 240.0, 1.0);
}

TEST_F(RansacRules, ASampleItsOwnModelDoesNotFitIsNeverScored) {
    // Five matches on a circle of radius 40 about (320, 240), each moved outward by
    // 3 to 3.6 pixels: the identity keeps all five within 4 pixels, a pair of them
    // (no two are opposite) gives the shift of their mean move, which leaves the
    // others out. a and b, 150 pixels left and right of the centre, are 330 apart in B
    // and 300 in A: their pair's own residual is 15^2 > 16, so it is dropped, although
    // its model (the identity) would gain the five. c, far below, pulls the fit of all
    // matches down by 7.5 pixels, so it does not hold the five either. No model reaches
    // five inliers: the identity, with no inliers.
    std::vector<Match> m = {
        {170, 240, 155, 240},  // a
        {470, 240, 485, 240},  // b
        {320, 440, 320, 500},  // c
        {320, 280, 320, 283}, {282, 252, 279, 253}, {296, 208, 294, 205},
        {344, 208, 346, 205}, {358, 252, 361, 253},
    };
    run(m);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(M[i][j], i == j ? 1.0 : 0.0) << i << ", " << j;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(flags[static_cast<std::size_t>(i)], 0) << i;
}

TEST(LeastMedianRules, BelowEightMatchesTheLargestErrorIsTheScore) {
    // Seven matches, six on a shift of (7, -3) and one 30 pixels off (error 900). The
    // score's rank n/2 + 4 = 7 is the largest error, so an exact model scores 900 and
    // the threshold is 2.5 * 1.4826 * (1 + 5 / 3) * 900 = 6671.7: all seven are inliers.
    // (A median score would be 0, the threshold 0.5, and the far match an outlier.)
    fixRandomSeed(3);
    std::vector<Match> m;
    const int xs[6] = {40, 300, 120, 560, 200, 450}, ys[6] = {30, 60, 250, 200, 400, 420};
    for (int i = 0; i < 6; ++i) m.push_back({xs[i], ys[i], xs[i] + 7, ys[i] - 3});
    m.push_back({320, 240, 327 + 30, 237});
    Matrix M(3, 3);
    std::vector<int> flags(7, -1);
    lmedsHomography(m.data(), 7, M, flags.data(), 4, 0.4f, 0.999f);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(flags[static_cast<std::size_t>(i)], 1) << i;
    EXPECT_FLOAT_EQ(leastMedianThreshold(7, 4, 900.0f), 6671.7f);
}

TEST(AlignmentConversions, TruncationSaturatesAtTheIntRange) {
    constexpr int Max = std::numeric_limits<int>::max(), Min = std::numeric_limits<int>::min();
    struct Case {
        const char* name;
        double v;
        int want;
    } cases[] = {
        {"-2.7 + 0.5 toward zero", -2.7 + 0.5, -2},
        {"2.2 + 0.5", 2.2 + 0.5, 2},
        {"just below the top", 2147483646.9, 2147483646},
        {"the top", 2147483647.0, Max},
        {"past the top", 1e300, Max},
        {"+infinity", std::numeric_limits<double>::infinity(), Max},
        {"just above the bottom", -2147483647.9, -2147483647},
        {"the bottom", -2147483648.0, Min},
        {"past the bottom", -1e300, Min},
        {"-infinity", -std::numeric_limits<double>::infinity(), Min},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncateToInt(c.v), c.want);
    }
}

TEST(AlignAffineRules, CarriedPositionsSaturateAtTheIntRange) {
    // The matcher predicts with Mc's first two rows only, while the carrying divides by
    // the third: with Mc the identity but for a third row of (0, 0, +-1e-12), every
    // corner is found at its own place and then carried 1e12 times as far, beyond the
    // int range. Those positions saturate: INT_MAX for +1e-12, INT_MIN for -1e-12.
    for (double w : {1e-12, -1e-12}) {
        SCOPED_TRACE(w);
        std::mt19937 rng(9);
        auto a = fixtures::randomList(200, 150, 10, rng);
        auto b = fixtures::emptyList(200, 150);
        for (int i = 0; i < a->count; ++i) {
            const CornerRecord& r = a->corners[static_cast<std::size_t>(i)];
            fixtures::addCorner(*b, r.x, r.y, r.patch);
        }
        Matrix Mc(3, 3);
        Mc.setIdentity();
        Mc[2][2] = w;
        fixRandomSeed(2);
        std::vector<Match> matches(MatchCapacity);
        int nMatches = -1;
        testing::internal::CaptureStdout();
        AlignAffine(*a, *b, Mc, 1, 1, matches.data(), nMatches);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(nMatches, a->count);
        const int want = w > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
        for (int k = 0; k < nMatches; ++k) {
            EXPECT_EQ(matches[static_cast<std::size_t>(k)].xA, want) << k;
            EXPECT_EQ(matches[static_cast<std::size_t>(k)].yA, want) << k;
        }
    }
}

TEST(AlignAffineRules, TheCorrectionFollowsARotatingFractionalStart) {
    // Mc: the rotation c = 0.96, s = 0.28 (16.26 degrees) about the origin, then a
    // shift of (0.6, 0.7). A's corners lie on a grid of multiples of 25, where the
    // rotation gives whole pixels, so Mc puts every corner 0.6 and 0.7 past a whole
    // pixel and AlignAffine carries it to that pixel + 1 (+ 0.5, then truncation).
    // B holds each patch at Mc's position plus the correction S, a shift of (100, 20),
    // rounded: exactly the carried position + S. So the estimate is S exactly and the
    // result is T = S * Mc: rotation Mc's, translation (100.6, 20.7).
    // (Mc * S rotates S: 33 pixels off. Without the + 0.5 the carried positions are
    // one pixel short and the result one pixel off.)
    const double c = 0.96, s = 0.28;
    Matrix Mc(3, 3);
    Mc.setIdentity();
    Mc[0][0] = c;
    Mc[0][1] = -s;
    Mc[1][0] = s;
    Mc[1][1] = c;
    Mc[0][2] = 0.6;
    Mc[1][2] = 0.7;
    std::mt19937 rng(77);
    auto a = fixtures::emptyList(640, 480);
    auto b = fixtures::emptyList(700, 640);
    std::vector<std::tuple<int, int, int>> moved;  // y, x in B, index in A
    // Columns 150..500 and rows 50..300 keep every carried position positive.
    for (int y = 50; y <= 300; y += 50)
        for (int x = 150; x <= 500; x += 50) {
            const fixtures::Patch p = fixtures::randomPatch(rng);
            const int i = fixtures::addCorner(*a, x, y, p.data());
            // c x - s y and s x + c y are whole here: (0.96 * 25 = 24, 0.28 * 25 = 7).
            const int rx = static_cast<int>(std::lround(c * x - s * y));
            const int ry = static_cast<int>(std::lround(s * x + c * y));
            moved.emplace_back(ry + 1 + 20, rx + 1 + 100, i);
        }
    std::sort(moved.begin(), moved.end());
    for (auto [y, x, i] : moved)
        fixtures::addCorner(*b, x, y, a->corners[static_cast<std::size_t>(i)].patch);

    fixRandomSeed(5);
    std::vector<Match> matches(MatchCapacity);
    int nMatches = -1;
    testing::internal::CaptureStdout();
    const Matrix Mr = AlignAffine(*a, *b, Mc, 1, 1, matches.data(), nMatches);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Number of matches: 48\nAffine3 RANSCAC\n");
    ASSERT_EQ(nMatches, 30);
    // All 30 are exact inliers, so they keep the matcher's order (A's raster order),
    // with A's positions carried through Mc.
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE(k);
        const int x = 150 + 50 * (k % 8), y = 50 + 50 * (k / 8);
        EXPECT_EQ(matches[static_cast<std::size_t>(k)].xA, std::lround(c * x - s * y) + 1);
        EXPECT_EQ(matches[static_cast<std::size_t>(k)].yA, std::lround(s * x + c * y) + 1);
    }
    const double T[3][3] = {{c, -s, 100.6}, {s, c, 20.7}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(Mr[i][j] / Mr[2][2], T[i][j], 1e-4) << i << ", " << j;
}

}  // namespace
}  // namespace scenediff
