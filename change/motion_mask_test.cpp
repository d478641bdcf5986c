#include "change/motion_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "numeric/random.h"

namespace scenediff {
namespace {

constexpr int W = 96;
constexpr int H = 72;
constexpr int Frame = 4;  // reach of the two smoothings

Matrix identity() {
    Matrix m(3, 3);
    m.setIdentity();
    return m;
}

Matrix translation(double tx, double ty) {
    Matrix m = identity();
    m[0][2] = tx;
    m[1][2] = ty;
    return m;
}

// A smooth, non-zero texture, so that integer shifts and smoothing keep it exact enough
// to compare and no pixel of B is 0.
cv::Mat texture(int w, int h) {
    cv::Mat img(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at<uchar>(y, x) = static_cast<uchar>(60 + (x * 3 + y * 2) % 120);
    return img;
}

std::string maskWithOutput(cv::Mat a, cv::Mat b, cv::Mat& out, int threshold,
                           const std::vector<Match>& matches, const Matrix& Mr) {
    testing::internal::CaptureStdout();
    computeMotionMask(a, b, out, threshold, static_cast<int>(matches.size()), matches.data(), Mr);
    return testing::internal::GetCapturedStdout();
}

// With the identity every pixel is covered: the image frame is no fill.
bool inInterior(int x, int y, int w, int h) { return x >= 0 && y >= 0 && x < w && y < h; }

TEST(MotionMask, NoMatchesIsTheThresholdedDifferenceWhereBIsNonZero) {
    cv::Mat a = texture(W, H), b = texture(W, H);
    cv::rectangle(a, cv::Rect(20, 20, 30, 20), cv::Scalar(250), cv::FILLED);
    cv::rectangle(b, cv::Rect(60, 10, 20, 40), cv::Scalar(0), cv::FILLED);
    cv::rectangle(a, cv::Rect(60, 10, 20, 40), cv::Scalar(200), cv::FILLED);

    // Independent expectation: smooth copies twice, difference, keep where B != 0.
    cv::Mat sa = a.clone(), sb = b.clone();
    for (int i = 0; i < 2; ++i) {
        cv::GaussianBlur(sa, sa, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::GaussianBlur(sb, sb, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    }
    cv::Mat out;
    const std::string printed = maskWithOutput(a, b, out, 30, {}, identity());
    EXPECT_EQ(printed, "Sum of error = 0.000000\n");

    int white = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int d = std::abs(sa.at<uchar>(y, x) - sb.at<uchar>(y, x));
            const bool want = inInterior(x, y, W, H) && sb.at<uchar>(y, x) != 0 && d > 30;
            ASSERT_EQ(out.at<uchar>(y, x), want ? 255 : 0) << "at (" << x << ", " << y << ")";
            white += want;
        }
    EXPECT_GT(white, 400);                // the bright rectangle is found
    EXPECT_EQ(out.at<uchar>(30, 70), 0);  // B = 0 there, whatever the difference
}

TEST(MotionMask, ThresholdIsExclusive) {
    struct Case {
        const char* name;
        int difference;
        int expected;
    } cases[] = {
        {"equal to the threshold stays 0", 30, 0},
        {"one above becomes 255", 31, 255},
        {"far above becomes 255", 200, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a(H, W, CV_8UC1, cv::Scalar(50 + c.difference)), b(H, W, CV_8UC1, cv::Scalar(50));
        cv::Mat out;
        maskWithOutput(a, b, out, 30, {}, identity());
        EXPECT_EQ(out.at<uchar>(H / 2, W / 2), c.expected);
        EXPECT_EQ(cv::countNonZero(out), c.expected ? W * H : 0);
    }
}

TEST(MotionMask, DifferenceIsDividedByTheDensityLevel) {
    struct Case {
        const char* name;
        int d, m, v;
    } cases[] = {
        {"20 / 40 truncates to 0", 20, 40, 0},
        {"200 / 3 truncates to 66", 200, 3, 66},
        {"no density passes unchanged", 200, 0, 200},
        {"level 1 keeps the value", 255, 1, 255},
        {"equal values give 1", 7, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat diff(1, 1, CV_8UC1, cv::Scalar(c.d)), levels(1, 1, CV_8UC1, cv::Scalar(c.m)), v;
        attenuateDifference(diff, levels, v);
        EXPECT_EQ(v.at<uchar>(0, 0), c.v);
    }
}

TEST(MotionMask, DensityLevelsTruncateAndClamp) {
    struct Case {
        const char* name;
        double density;
        int level;
    } cases[] = {
        {"zero", 0.0, 0},
        {"just below one level", 0.999 / 12750.0, 0},
        {"two levels and a bit", 2.5 / 12750.0, 2},
        {"clamped at 255", 1.0, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat density(1, 1, CV_64FC1, cv::Scalar(c.density)), levels;
        densityLevels(density, levels);
        EXPECT_EQ(levels.at<uchar>(0, 0), c.level);
    }
}

TEST(MotionMask, MatchWeightsMeasureTheTruePredictionError) {
    Matrix rotation(3, 3);  // (x, y) -> (100 - y, x)
    rotation[0][1] = -1.0;
    rotation[0][2] = 100.0;
    rotation[1][0] = 1.0;
    rotation[2][2] = 1.0;
    struct Case {
        const char* name;
        Matrix Mr;
        Match match;
        double weight;
    } cases[] = {
        {"exact prediction weighs 1", identity(), {40, 30, 40, 30}, 1.0},
        {"identity, error (3, 4)", identity(), {40, 30, 43, 34}, 0.2},
        {"translation predicted exactly", translation(3, 4), {40, 30, 43, 34}, 1.0},
        {"translation, match where A was", translation(3, 4), {40, 30, 40, 30}, 0.2},
        {"rotation predicted exactly", rotation, {10, 20, 80, 10}, 1.0},
        {"rotation, error (3, 4)", rotation, {10, 20, 83, 14}, 0.2},
        {"prediction 10.7 truncates to 10", translation(0.7, 0), {10, 5, 10, 5}, 1.0},
        {"prediction -0.7 truncates toward zero", translation(-0.7, 0), {0, 5, 2, 5}, 0.5},
        {"error of one pixel weighs 1", identity(), {10, 5, 11, 5}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double w = -1.0;
        EXPECT_DOUBLE_EQ(matchWeights(1, &c.match, c.Mr, &w), c.weight);
        EXPECT_DOUBLE_EQ(w, c.weight);
    }

    // A degenerate Mr predicts nowhere: the weight is tiny, finite and positive.
    Matrix zero(3, 3);
    const Match m{10, 20, 30, 40};
    double w = -1.0;
    matchWeights(1, &m, zero, &w);
    EXPECT_GT(w, 0.0);
    EXPECT_LT(w, 1e-8);
}

TEST(MotionMask, SumLineShowsTheWeightSum) {
    const std::vector<Match> matches = {{40, 30, 43, 34}, {20, 20, 20, 20}};
    cv::Mat a = texture(W, H), out;
    const std::string printed = maskWithOutput(a.clone(), a.clone(), out, 30, matches, identity());
    EXPECT_EQ(printed, "Sum of error = 1.200000\n");
}

TEST(MotionMask, ExactlyPredictedMatchAttenuatesAroundIt) {
    // A difference of 100 everywhere; one exactly predicted match at (48, 36) divides
    // it below the threshold near the match, while far away it passes.
    cv::Mat a(H, W, CV_8UC1, cv::Scalar(150)), b(H, W, CV_8UC1, cv::Scalar(50)), out;
    maskWithOutput(a, b, out, 30, {{48, 36, 48, 36}}, identity());
    EXPECT_EQ(out.at<uchar>(36, 48), 0);
    EXPECT_EQ(out.at<uchar>(36, 60), 0);    // 12 pixels off: m is still large
    EXPECT_EQ(out.at<uchar>(36, 88), 255);  // 40 pixels off: m is 0
    EXPECT_EQ(out.at<uchar>(10, 10), 255);
}

TEST(MotionMask, UncoveredBorderOfAShiftedAIsLeftOut) {
    // A's pixel (0, 0) shows the scene point that B shows at (12, 8); warped by that
    // shift A equals B wherever it covers B, and the uncovered strip (filled with 0)
    // must not show.
    const int tx = 12, ty = 8;
    cv::Mat big = texture(W + tx, H + ty);
    cv::Mat b = big(cv::Rect(0, 0, W, H)).clone();
    cv::Mat original = big(cv::Rect(tx, ty, W, H)).clone();
    cv::Mat shiftBack = (cv::Mat_<double>(3, 3) << 1, 0, tx, 0, 1, ty, 0, 0, 1);
    cv::Mat warped;
    cv::warpPerspective(original, warped, shiftBack, original.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // The fill is there: a naive difference would be a large object.
    ASSERT_EQ(warped.at<uchar>(H - 1, 0), 0);
    cv::Mat naive;
    cv::absdiff(warped, b, naive);
    ASSERT_GT(cv::countNonZero(naive > 30), 1000);

    cv::Mat out;
    maskWithOutput(warped, b, out, 30, {}, translation(tx, ty));
    EXPECT_EQ(cv::countNonZero(out), 0);
}

TEST(MotionMask, CoverageShrinksByTheSmoothingReach) {
    struct Case {
        const char* name;
        Matrix Mr;
        int x0, y0;  // first covered column and row
    } cases[] = {
        {"identity covers everything, the image frame included", identity(), 0, 0},
        {"shift (12, 8) uncovers the left and top", translation(12, 8), 12 + Frame, 8 + Frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat covered;
        warpCoverage(cv::Size(W, H), c.Mr, covered);
        ASSERT_EQ(covered.type(), CV_8UC1);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool want = x >= c.x0 && y >= c.y0;
                ASSERT_EQ(covered.at<uchar>(y, x), want ? 255 : 0)
                    << "at (" << x << ", " << y << ")";
            }
    }
}

TEST(MotionMask, FastDensityAndMaskEqualTheReferenceBitForBit) {
    fixRandomSeed(20240611u);
    auto uniform = [](int lo, int hi) { return lo + randomInt() % (hi - lo + 1); };
    for (int trial = 0; trial < 24; ++trial) {
        SCOPED_TRACE(trial);
        const int w = uniform(8, 110), h = uniform(8, 90);
        const int n = trial == 0 ? 0 : uniform(1, 40);
        std::vector<Match> matches(static_cast<std::size_t>(n));
        for (Match& m : matches) {
            // Many in the image, some outside it, some beyond the Gaussian's reach.
            const int spread = trial % 3 == 0 ? 260 : 10;
            m.xA = uniform(0, w - 1);
            m.yA = uniform(0, h - 1);
            m.xB = uniform(-spread, w - 1 + spread);
            m.yB = uniform(-spread, h - 1 + spread);
            if (randomInt() % 4 == 0 && &m != matches.data()) m = *(&m - 1);  // duplicates
        }
        const Matrix Mr = translation(uniform(-6, 6) + 0.25, uniform(-6, 6) - 0.5);
        std::vector<double> weights(static_cast<std::size_t>(n) + 1);
        const double sum = matchWeights(n, matches.data(), Mr, weights.data());

        cv::Mat fast, slow;
        matchDensity(cv::Size(w, h), n, matches.data(), weights.data(), sum, fast);
        matchDensityReference(cv::Size(w, h), n, matches.data(), weights.data(), sum, slow);
        ASSERT_EQ(fast.type(), CV_64FC1);
        ASSERT_EQ(slow.size(), fast.size());
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(fast.ptr(y), slow.ptr(y), sizeof(double) * w), 0) << "row " << y;

        cv::Mat a(h, w, CV_8UC1), b(h, w, CV_8UC1);
        cv::randu(a, 0, 256);
        cv::randu(b, 0, 256);
        cv::Mat outFast, outSlow;
        testing::internal::CaptureStdout();
        cv::Mat a1 = a.clone(), b1 = b.clone(), a2 = a.clone(), b2 = b.clone();
        computeMotionMask(a1, b1, outFast, 30, n, matches.data(), Mr);
        computeMotionMaskReference(a2, b2, outSlow, 30, n, matches.data(), Mr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(cv::countNonZero(outFast != outSlow), 0);
    }
}

TEST(MotionMaskDeathTest, ThousandMatchesEndTheProcessWithStatus3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<Match> matches(MatchCapacity);
    cv::Mat a(H, W, CV_8UC1, cv::Scalar(1)), b = a.clone(), out;
    EXPECT_EXIT(computeMotionMask(a, b, out, 30, MatchCapacity, matches.data(), identity()),
                testing::ExitedWithCode(TooManyMatchesStatus), "");
}

TEST(MotionMask, NineHundredNinetyNineMatchesAreProcessed) {
    std::vector<Match> matches(MaxMaskMatches, Match{5, 5, 5, 5});
    cv::Mat a(16, 16, CV_8UC1, cv::Scalar(9)), b = a.clone(), out;
    const std::string printed = maskWithOutput(a, b, out, 30, matches, identity());
    EXPECT_EQ(printed, "Sum of error = 999.000000\n");
    EXPECT_EQ(cv::countNonZero(out), 0);
}

}  // namespace
}  // namespace scenediff
