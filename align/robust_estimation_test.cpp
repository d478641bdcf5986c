/*
 * Tests the robust estimators from the bottom up: iteration counts, sample drawing with its
 * history, rank selection and sorting, then the two RANSAC drivers, the refit and the median
 * translation. The estimator tests build integer matches with a known motion, run the estimator,
 * and compare the model, the flags and the order of the array with what that motion implies.
 * Sampling takes its randomness from shared generator state, so tests that sample call
 * fixRandomSeed first and their results depend on the order of the draws.
 */
#include "align/robust_estimation.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric/random.h"

namespace scenediff {
namespace {

bool same(const Match& a, const Match& b) {
    return a.xA == b.xA && a.yA == b.yA && a.xB == b.xB && a.yB == b.yB;
}

// Matches scattered over a 640x480 view with random displacements of up to 100
// pixels: no five of them share a motion.
std::vector<Match> scattered(int n, std::mt19937& rng) {
    std::uniform_int_distribution<int> x(0, 639), y(0, 479), d(-100, 100);
    std::vector<Match> out;
    for (int i = 0; i < n; ++i) {
        // The declarators here and the braced elements below are evaluated left to right, so the
        // generator is read in a fixed order: xa, ya, x shift, y shift. The B position is not
        // clipped and may lie outside the view.
        const int xa = x(rng), ya = y(rng);
        out.push_back({xa, ya, xa + d(rng), ya + d(rng)});
    }
    return out;
}

TEST(IterationCounts, Cases) {
    struct Case {
        const char* name;
        // Either counting function; the fields below are its arguments in order: number of
        // matches, sample size, outlier fraction and confidence.
        int (*count)(int, int, float, float);
        int n, s;
        float e, c;
        int want;
    } cases[] = {
        {"affine3, 6 matches offer 15 pairs", affine3Iterations, 6, 2, 0.66f, 0.999f, 15},
        {"affine3, 7 matches: 21 pairs", affine3Iterations, 7, 2, 0.66f, 0.999f, 21},
        {"affine3, 11 matches: 55 pairs", affine3Iterations, 11, 2, 0.66f, 0.999f, 55},
        {"affine3, 12 matches: the confidence count 56", affine3Iterations, 12, 2, 0.66f, 0.999f,
         56},
        {"affine3, 30 matches", affine3Iterations, 30, 2, 0.66f, 0.999f, 56},
        {"affine3, a confidence of 1 is bounded by the history", affine3Iterations, 100, 2, 0.66f,
         1.0f, Affine3HistoryCapacity / 2},
        {"homography, 6 matches: 15 quadruples", homographyIterations, 6, 4, 0.4f, 0.999f, 15},
        {"homography, 7 matches: 35 quadruples", homographyIterations, 7, 4, 0.4f, 0.999f, 35},
        {"homography, 30 matches", homographyIterations, 30, 4, 0.4f, 0.999f, 50},
        {"homography, 0.99999 at 0.66 outliers is bounded by the history", homographyIterations, 30,
         4, 0.66f, 0.99999f, HomographyHistoryCapacity / 4},
    };
    // For pairs at 0.66 outliers a sample is free of outliers with probability 0.34^2 = 0.1156,
    // and ln(0.001) / ln(0.8844) = 56.2 gives 56. The 55 pairs of 11 matches are below that, the
    // 66 pairs of 12 are not. For quadruples at 0.4 the probability is 0.6^4 = 0.1296 and the
    // quotient 49.8 gives 50. A confidence of 1 makes the logarithm infinite, so a finite bound
    // has to take over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.count(c.n, c.s, c.e, c.c), c.want);
    }
}

TEST(Sampling, HistoriesAreDistinctBoundedAndExhaustible) {
    fixRandomSeed(5);
    // All 15 quadruples of 6 matches, then no more: the loop must not spin.
    std::vector<int> history(400);
    int ind[4];
    for (int k = 0; k < 15; ++k) {
        // ASSERT rather than EXPECT: without a new sample in ind the comparisons below would mean
        // nothing. The argument k is the number of samples already in the history, and the last
        // argument is its capacity in ints.
        ASSERT_TRUE(drawNewSample(6, 4, ind, history.data(), k, 400)) << k;
        for (int j = 0; j < k; ++j)
            EXPECT_FALSE(std::equal(ind, ind + 4, &history[static_cast<std::size_t>(4 * j)]));
        // Ascending indices give a set of matches a single spelling, so the elementwise comparison
        // above is enough to detect a repeat; otherwise {0, 1, 2, 3} could come back unnoticed as
        // {3, 2, 1, 0}.
        EXPECT_TRUE(ind[0] < ind[1] && ind[1] < ind[2] && ind[2] < ind[3]);
    }
    EXPECT_FALSE(drawNewSample(6, 4, ind, history.data(), 15, 400));
    // A history of 6 ints holds three pairs; the fourth has no room.
    std::vector<int> small(6, -1);
    // Thirty matches offer 435 pairs, so here the capacity ends the drawing: pair k takes ints 2k
    // and 2k + 1, and pair 3 would need ints 6 and 7 of a buffer that ends at 5.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(drawNewSample(30, 2, ind, small.data(), k, 6));
    EXPECT_FALSE(drawNewSample(30, 2, ind, small.data(), 3, 6));
    EXPECT_FALSE(drawSample(3, 4, ind));  // no 4 distinct indices among 3
}

TEST(Sampling, SameSeedSameSamplesAndLaterDrawsDiffer) {
    auto draw = [] {
        std::vector<int> seq;
        int ind[2];
        // Each draw picks one of 499500 pairs, so 20 draws in a row practically cannot repeat by
        // chance, and the inequality below shows that the generator state moves on between calls.
        for (int k = 0; k < 20; ++k) {
            drawSample(1000, 2, ind);
            seq.insert(seq.end(), ind, ind + 2);
        }
        return seq;
    };
    fixRandomSeed(42);
    const std::vector<int> first = draw();
    const std::vector<int> second = draw();  // no reseeding between calls
    EXPECT_NE(first, second);
    fixRandomSeed(42);
    EXPECT_EQ(draw(), first);
}

TEST(Selection, KthSmallestAndSort) {
    std::vector<float> v = {53, 1, 52, 3, 51, 2, 50};
    // The rank counts from 1. In order the values are 1, 2, 3, 50, 51, 52, 53, so rank 3 is 3,
    // where a zero-based index 3 would give 50.
    EXPECT_EQ(selectKth(3, 7, v.data()), 3.0f);
    std::vector<float> one = {4};
    EXPECT_EQ(selectKth(0, 1, one.data()), 4.0f);  // k clamped to 1
    // Includes a negative value and a duplicate; both 3s must survive the sort.
    std::vector<int> ints = {5, -1, 3, 3, 0};
    sortAscending(ints.data(), 5);
    EXPECT_EQ(ints, (std::vector<int>{-1, 0, 3, 3, 5}));
}

TEST(RansacAffine3, SixMatchesOfAShift) {
    fixRandomSeed(1);
    // B is A + (7, -2) throughout, so all six matches are inliers and moving inliers to the front
    // must leave the array as it was.
    std::vector<Match> m = {{10, 10, 17, 8},      {300, 40, 307, 38},   {50, 400, 57, 398},
                            {600, 450, 607, 448}, {320, 240, 327, 238}, {100, 200, 107, 198}};
    const std::vector<Match> before = m;
    // -1 is neither flag value, so an entry the estimator fails to write is caught by the checks
    // below.
    std::vector<int> flags(6, -1);
    Matrix M(3, 3);
    // Captures do not nest: this one has to be closed by GetCapturedStdout before another test or
    // loop pass starts the next.
    testing::internal::CaptureStdout();
    ransacAffine3(m.data(), 6, M, flags.data(), 2, 0.66f, 0.999f, 16.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Affine3 RANSCAC\n");
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(flags[static_cast<std::size_t>(i)], 1);
        EXPECT_TRUE(same(m[static_cast<std::size_t>(i)], before[static_cast<std::size_t>(i)]));
    }
    // Both final fits are exact; equal errors choose the affine fit.
    const double want[9] = {1, 0, 7, 0, 1, -2, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(M[i / 3][i % 3], want[i], 1e-9) << i;
}

TEST(RansacAffine3, TenInliersOfThirtyMoveToTheFrontInOrder) {
    fixRandomSeed(3);
    // The scene has its own generator, apart from the one seeded above, so a change in how many
    // samples are drawn does not change the matches.
    std::mt19937 rng(8);
    std::vector<Match> m = scattered(30, rng);
    // Ascending, because the test expects the inliers at the front in their original order, the
    // k-th of these at position k.
    const int inlierAt[10] = {1, 4, 5, 9, 12, 17, 20, 23, 27, 29};
    for (int i : inlierAt) {
        Match& k = m[static_cast<std::size_t>(i)];
        k.xB = k.xA + 3;
        k.yB = k.yA;
    }
    const std::vector<Match> before = m;
    std::vector<int> flags(30, -1);
    Matrix M(3, 3);
    testing::internal::CaptureStdout();
    ransacAffine3(m.data(), 30, M, flags.data(), 2, 0.66f, 0.999f, 16.0f);
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < 10; ++k) {
        EXPECT_TRUE(
            same(m[static_cast<std::size_t>(k)], before[static_cast<std::size_t>(inlierAt[k])]))
            << k;
        // The flags stay indexed by the original positions although the matches move.
        EXPECT_EQ(flags[static_cast<std::size_t>(inlierAt[k])], 1);
    }
    // Only the front is rewritten; the tail is not partitioned. The inlier from index 12 therefore
    // stands at position 4 and still at 12, while the outlier that was at index 0 is gone from the
    // array.
    for (int k = 10; k < 30; ++k)
        EXPECT_TRUE(same(m[static_cast<std::size_t>(k)], before[static_cast<std::size_t>(k)])) << k;
    int count = 0;
    for (int f : flags) count += f;
    // Ten flags are known to be 1, so a sum of 10 leaves nothing for the other twenty.
    EXPECT_EQ(count, 10);
    // Dividing by M[2][2] makes the check independent of the scale of a projective result.
    EXPECT_NEAR(M[0][2] / M[2][2], 3.0, 1e-6);
    EXPECT_NEAR(M[1][2] / M[2][2], 0.0, 1e-6);
}

TEST(RansacAffine3, FourInliersGiveTheIdentityAndLeaveTheArray) {
    fixRandomSeed(4);
    std::mt19937 rng(9);
    std::vector<Match> m = scattered(12, rng);
    // Four of twelve matches share the shift (-40, 25), too few to be accepted, whereas the six of
    // the first RANSAC test are enough.
    for (int i : {0, 3, 6, 9}) {
        m[static_cast<std::size_t>(i)].xB = m[static_cast<std::size_t>(i)].xA - 40;
        m[static_cast<std::size_t>(i)].yB = m[static_cast<std::size_t>(i)].yA + 25;
    }
    const std::vector<Match> before = m;
    std::vector<int> flags(12, -1);
    Matrix M(3, 3);
    testing::internal::CaptureStdout();
    ransacAffine3(m.data(), 12, M, flags.data(), 2, 0.66f, 0.999f, 16.0f);
    testing::internal::GetCapturedStdout();
    // i % 4 == 0 picks elements 0, 4 and 8, the diagonal. The comparison is exact because a
    // failure must give the identity itself and not a fit close to it.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(M[i / 3][i % 3], i % 4 == 0 ? 1.0 : 0.0);
    for (std::size_t i = 0; i < m.size(); ++i) {
        EXPECT_TRUE(same(m[i], before[i])) << i;
        // On failure the flags are cleared for the four agreeing matches too, so flags and model
        // tell the same story.
        EXPECT_EQ(flags[i], 0) << i;
    }
}

TEST(RansacHomography, RecoversAProjectiveMapAndFailsToTheIdentity) {
    fixRandomSeed(6);
    // x' = x / (1 + x/100), y' = y / (1 + x/100): whole pixels at these points.
    std::vector<Match> m = {{0, 0, 0, 0},       {0, 40, 0, 40},      {100, 0, 50, 0},
                            {100, 40, 50, 20},  {300, 80, 75, 20},   {300, 160, 75, 40},
                            {900, 400, 90, 40}, {100, 200, 50, 100}, {5, 5, 60, 90},
                            {7, 300, 200, 10},  {400, 9, 3, 3},      {250, 250, 500, 20}};
    const std::vector<Match> before = m;
    std::vector<int> flags(12, -1);
    Matrix M(3, 3);
    ransacHomography(m.data(), 12, M, flags.data(), 4, 0.4f, 0.999f, 16.0f);
    for (int k = 0; k < 8; ++k)
        EXPECT_TRUE(same(m[static_cast<std::size_t>(k)], before[static_cast<std::size_t>(k)]));
    // The first eight matches follow the map, for example (300, 80) to (300 / 4, 80 / 4) = (75,
    // 20). The last four do not: (5, 5) would go to about (4.8, 4.8) and not to (60, 90).
    for (int k = 0; k < 12; ++k) EXPECT_EQ(flags[static_cast<std::size_t>(k)], k < 8 ? 1 : 0);
    EXPECT_NEAR(M[2][0] / M[2][2], 0.01, 1e-7);
    EXPECT_NEAR(M[0][0] / M[2][2], 1.0, 1e-6);

    // Every A point the same: every sample is degenerate and gains no support.
    std::vector<Match> flat(8, Match{5, 5, 9, 9});
    // One A point with B positions 13 pixels apart, from 0 to 91: no transform can send it to all
    // of them.
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i].xB = static_cast<int>(i * 13);
    const std::vector<Match> flatBefore = flat;
    // M still holds the homography found above, so the identity checked next must have been
    // written by this call.
    ransacHomography(flat.data(), 8, M, flags.data(), 4, 0.4f, 0.999f, 16.0f);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(M[i / 3][i % 3], i % 4 == 0 ? 1.0 : 0.0);
    for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_TRUE(same(flat[i], flatBefore[i]));
}

// Matches whose image-A points lie on one row (or two neighbouring rows): the final
// refit is undetermined, so the model the samples found must be kept.
TEST(DegenerateRefit, CollinearInliersKeepTheSampleModel) {
    auto row = [](int wobbleA, bool noisyB, int dx, int dy) {
        std::vector<Match> out;
        for (int i = 0; i < 16; ++i) {
            // The x positions run from 20 to 575 while y stays on row 150, or alternates between
            // 150 and 150 + wobbleA. That leaves the scale and shear across the row almost free.
            const int x = 20 + 37 * i, y = 150 + (i % 2) * wobbleA;
            const int noise = noisyB ? (i % 3) - 1 : 0;  // -1, 0, +1 pixel
            out.push_back({x, y, x + dx, y + dy + noise});
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<Match> matches;
        bool homography;  // ransacHomography instead of ransacAffine3
        double tx, ty;    // the shift the result must carry
        double tolerance;  // pixels, at the view's far corner (639, 479)
    } cases[] = {
        {"one row shifted by (3, 4)", row(0, false, 3, 4), false, 3, 4, 1e-6},
        {"two rows, B rounded by a pixel", row(1, true, 3, 4), false, 3, 4, 2.0},
        {"homography, one row, A equal to B", row(0, false, 0, 0), true, 0, 0, 1e-9},
        {"homography, two rows, B rounded by a pixel", row(1, true, 0, 0), true, 0, 0, 1e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixRandomSeed(3);
        std::vector<Match> m = c.matches;
        std::vector<int> flags(m.size(), -1);
        Matrix M(3, 3);
        testing::internal::CaptureStdout();
        if (c.homography)
            ransacHomography(m.data(), static_cast<int>(m.size()), M, flags.data(), 4, 0.4f,
                             0.999f, 16.0f);
        else
            ransacAffine3(m.data(), static_cast<int>(m.size()), M, flags.data(), 2, 0.66f,
                          0.999f, 16.0f);
        testing::internal::GetCapturedStdout();
        // An error across the row hardly shows on the row itself but grows with the distance from
        // it: a scale error of 0.01 in y moves the row y = 479 by 0.01 * (479 - 150) = 3.3 pixels,
        // beyond the widest tolerance of 2.
        for (auto [x, y] : {std::pair<double, double>{0, 0}, {639, 0}, {0, 479}, {639, 479}}) {
            const double w = M[2][0] * x + M[2][1] * y + M[2][2];
            EXPECT_NEAR((M[0][0] * x + M[0][1] * y + M[0][2]) / w, x + c.tx, c.tolerance);
            EXPECT_NEAR((M[1][0] * x + M[1][1] * y + M[1][2]) / w, y + c.ty, c.tolerance);
        }
    }
}

TEST(DegenerateRefit, RefitLeavesTheModelWhenUndetermined) {
    const std::vector<Match> row = {{0, 5, 3, 9}, {50, 5, 53, 9}, {100, 5, 103, 9}, {150, 5, 153, 9}};
    std::vector<float> err(row.size());
    Matrix M(3, 3);
    M.setIdentity();
    M[0][2] = 3;
    M[1][2] = 4;
    // M already holds the exact shift of these matches, (3, 4). The comparison below is exact, so
    // a refit that recomputed nearly the same numbers would fail too.
    EXPECT_FALSE(refitHomographyOrAffine(row.data(), 4, err.data(), M));
    const double want[9] = {1, 0, 3, 0, 1, 4, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(M[i / 3][i % 3], want[i]) << i;
}

TEST(MedianTranslation, TakesTheThirdOfSevenDisplacements) {
    const int dx[7] = {1, 2, 3, 50, 51, 52, 53};
    const int dy[7] = {0, 5, -5, 0, 1, 30, 2};
    std::vector<Match> m;
    for (int i = 0; i < 7; ++i) m.push_back({100 + i, 50, 100 + i + dx[i], 50 + dy[i]});
    const std::vector<Match> before = m;
    std::vector<int> flags(7, -1);
    Matrix M(3, 3);
    medianTranslation(m.data(), 7, M, flags.data());
    // dx: the 3rd smallest is 3, so -17..23; dy: the 3rd smallest is 0, so -20..20.
    EXPECT_EQ(M[0][2], 3.0);
    EXPECT_EQ(M[1][2], 0.0);
    // Rank 3 of seven lies below the middle one, which is 50 for dx. With 3 as the centre the
    // first three matches fit in both coordinates, and the other four fail on dx alone.
    EXPECT_EQ(flags, (std::vector<int>{1, 1, 1, 0, 0, 0, 0}));
    for (int k = 0; k < 7; ++k)
        EXPECT_TRUE(same(m[static_cast<std::size_t>(k)], before[static_cast<std::size_t>(k)]));
}

TEST(MedianTranslation, DisplacementsFromTheIntLimitsDoNotOverflow) {
    // AlignAffine saturates A positions that an extreme Mc carries out of range; the
    // displacement 10 - INT_MIN must be the true 2^31 + 10, not a wrapped negative.
    const int lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    std::vector<Match> m(6, Match{lo, hi, 10, -10});
    std::vector<int> flags(6, -1);
    Matrix M(3, 3);
    medianTranslation(m.data(), 6, M, flags.data());
    // The literal 10.0 moves the subtraction to double, where 2147483658 is exact. Rounding to
    // float then gives 2147483648, since floats just above 2^31 are 256 apart, so the expected
    // value needs the same cast.
    EXPECT_EQ(M[0][2], static_cast<double>(static_cast<float>(10.0 - lo)));
    EXPECT_EQ(M[1][2], static_cast<double>(static_cast<float>(-10.0 - hi)));
    EXPECT_EQ(flags, std::vector<int>(6, 1));
}

}  // namespace
}  // namespace scenediff
