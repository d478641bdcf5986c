#include "change/motion_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "align/transform_models.h"
#include "numeric/fast_paths.h"
#include "numeric/random.h"
#include "tools/demo_scene.h"

namespace scenediff {
namespace {

constexpr int W = 96;
constexpr int H = 72;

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
bool inInterior(int x, int y, int w, int h) {
    return x >= 0 && y >= 0 && x < w && y < h;
}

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

TEST(MotionMask, CoverageIsWhereTheWarpBlendsInNoFill) {
    struct Case {
        const char* name;
        Matrix Mr;
        int x0, y0;  // first covered column and row
    } cases[] = {
        {"identity covers everything, the image frame included", identity(), 0, 0},
        {"shift (12, 8) uncovers the left and top", translation(12, 8), 12, 8},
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

TEST(MotionMask, FillShareIsTheSmoothedBOverTheUncoveredPixels) {
    // A shift by 12 columns leaves columns 0..11 uncovered. The two 5x5 smoothings are
    // one 9-tap kernel (1 8 28 56 70 56 28 8 1) / 256 per axis, so the uncovered zeros
    // take B * 93/256, B * 37/256, B * 9/256 and B / 256 from the difference 1, 2, 3
    // and 4 columns out (inside the strip the share is B * (1 - tail)).
    const double tail[] = {93, 37, 9, 1, 0, 0};  // /256, at 1..6 columns from the strip
    for (int bv : {255, 100}) {
        SCOPED_TRACE(testing::Message() << "B = " << bv);
        const cv::Mat b(H, W, CV_8UC1, cv::Scalar(bv));
        cv::Mat share;
        fillShare(b, translation(12, 0), share);
        ASSERT_EQ(share.type(), CV_32FC1);
        for (int j = 1; j <= 6; ++j)
            EXPECT_NEAR(share.at<float>(30, 11 + j), bv * tail[j - 1] / 256.0, 1e-3) << j;
        EXPECT_NEAR(share.at<float>(30, 11), bv * (256.0 - 93.0) / 256.0, 1e-3);
        EXPECT_NEAR(share.at<float>(30, 0), bv, 1e-3);  // the frame replicates the strip
        EXPECT_NEAR(share.at<float>(30, W - 1), 0.0, 1e-3);
    }
    // The corner of two uncovered strips: 3 columns and 3 rows from the corner the
    // covered weight is (247/256)^2.
    const cv::Mat b(H, W, CV_8UC1, cv::Scalar(255));
    cv::Mat share;
    fillShare(b, translation(12, 8), share);
    EXPECT_NEAR(share.at<float>(10, 14), 255.0 * (1.0 - (247.0 / 256) * (247.0 / 256)), 1e-3);
    // Half a pixel: column 11 is half fill (its coverage rounds to 128 of 255), so the
    // first whole column gets 56/256 of that half and the 37/256 beyond it.
    fillShare(b, translation(11.5, 0), share);
    EXPECT_NEAR(share.at<float>(30, 12), 255.0 * (56.0 * (1.0 - 128.0 / 255.0) + 37.0) / 256.0,
                1e-3);
    EXPECT_NEAR(share.at<float>(30, 40), 0.0, 1e-3);
}

TEST(MotionMask, FillShareComesOutOfTheDifference) {
    // d = |A - B + share| where the share reaches, d untouched elsewhere.
    cv::Mat a(2, 3, CV_8UC1, cv::Scalar(100)), b(2, 3, CV_8UC1, cv::Scalar(140));
    cv::Mat share(2, 3, CV_32FC1, cv::Scalar(0.0f));
    share.at<float>(0, 0) = 40.0f;   // the whole difference was fill: 0
    share.at<float>(0, 1) = 10.4f;   // |100 - 140 + 10.4| = 29.6 -> 30
    share.at<float>(0, 2) = 300.0f;  // saturates at 255
    cv::Mat diff(2, 3, CV_8UC1, cv::Scalar(40));
    removeFillShare(a, b, share, diff);
    EXPECT_EQ(diff.at<uchar>(0, 0), 0);
    EXPECT_EQ(diff.at<uchar>(0, 1), 30);
    EXPECT_EQ(diff.at<uchar>(0, 2), 255);
    EXPECT_EQ(diff.at<uchar>(1, 0), 40);
}

TEST(MotionMask, FillShareOfOnePixelFromTheFormula) {
    // One pixel of coverage c and B = b gives the raw share b (255 - c) there. Inside the
    // frame the two smoothings are (1 8 28 56 70 56 28 8 1) per axis, so
    // share = b (255 - c) / 255 * w[dx] w[dy] / 65536. At the frame corner each smoothing
    // replicates the frame: (1 4 6 4 1) over the replicated pixel gives 11, 5, 1 at 0, 1,
    // 2, and again 142, 89, 37, 9, 1 at 0..4 (one replication of the 9-tap kernel would
    // give 163 at 0). With c = 0 every value below is exact in float.
    const int w9[] = {1, 8, 28, 56, 70, 56, 28, 8, 1};  // dx = -4..4
    const int corner[] = {142, 89, 37, 9, 1, 0};        // 0..5 from the frame corner
    struct Case {
        const char* name;
        int px, py, b, c;  // the pixel, B and its coverage
        int x, y;          // where the share is read
        double want;
    } cases[] = {
        {"at the pixel", 40, 30, 200, 0, 40, 30, 200.0 * 70 * 70 / 65536},
        {"one right", 40, 30, 200, 0, 41, 30, 200.0 * 56 * 70 / 65536},
        {"three left, two down", 40, 30, 200, 0, 37, 32, 200.0 * w9[1] * w9[6] / 65536},
        {"4 out on both axes", 40, 30, 200, 0, 44, 26, 200.0 / 65536},
        {"5 out: nothing", 40, 30, 200, 0, 45, 30, 0.0},
        {"frame corner", 0, 0, 255, 0, 0, 0, 255.0 * corner[0] * corner[0] / 65536},
        {"frame corner, (2, 1)", 0, 0, 255, 0, 2, 1, 255.0 * corner[2] * corner[1] / 65536},
        {"frame corner, (4, 0)", 0, 0, 255, 0, 4, 0, 255.0 * corner[4] * corner[0] / 65536},
        {"opposite corner", W - 1, H - 1, 255, 0, W - 4, H - 1,
         255.0 * corner[3] * corner[0] / 65536},
        {"B = 0 takes nothing out", 40, 30, 0, 0, 40, 30, 0.0},
        {"covered: nothing", 40, 30, 200, 255, 40, 30, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat b(H, W, CV_8UC1, cv::Scalar(77)), coverage(H, W, CV_8UC1, cv::Scalar(255));
        b.at<uchar>(c.py, c.px) = static_cast<uchar>(c.b);
        coverage.at<uchar>(c.py, c.px) = static_cast<uchar>(c.c);
        cv::Mat share;
        fillShare(b, coverage, share);
        ASSERT_EQ(share.type(), CV_32FC1);
        EXPECT_EQ(share.at<float>(c.y, c.x), static_cast<float>(c.want));
    }
    // Half covered (c = 128), B = 100: 100 * 127 / 255 * 4900 / 65536 = 3.72374292.
    cv::Mat b(H, W, CV_8UC1, cv::Scalar(100)), coverage(H, W, CV_8UC1, cv::Scalar(255)), share;
    coverage.at<uchar>(30, 40) = 128;
    fillShare(b, coverage, share);
    EXPECT_NEAR(share.at<float>(30, 40), 3.72374292, 1e-6);
}

// fillShareBand against fillShare over the whole frame: rectangles inside the frame
// and disjoint, holding every pixel within 4 of a coverage below 255, and values bit
// for bit fillShare's, which is exactly 0 outside them.
void expectBandIsTheShare(const cv::Mat& b, const cv::Mat& coverage) {
    cv::Mat full;
    fillShare(b, coverage, full);
    FillShareBand band;
    fillShareBand(b, coverage, band);
    const cv::Rect frame(0, 0, b.cols, b.rows);
    cv::Mat owner(b.size(), CV_32SC1, cv::Scalar(-1));
    cv::Mat fromBand(b.size(), CV_32FC1, cv::Scalar(0.0f));
    std::size_t at = 0;
    for (std::size_t k = 0; k < band.rects.size(); ++k) {
        const cv::Rect r = band.rects[k];
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(r & frame, r);
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x, ++at) {
                ASSERT_EQ(owner.at<int>(y, x), -1) << "rectangles overlap at " << x << ", " << y;
                owner.at<int>(y, x) = static_cast<int>(k);
                ASSERT_LT(at, band.values.size());
                fromBand.at<float>(y, x) = band.values[at];
            }
    }
    ASSERT_EQ(at, band.values.size());
    for (int y = 0; y < b.rows; ++y)
        for (int x = 0; x < b.cols; ++x) {
            if (coverage.at<uchar>(y, x) == 255) continue;
            for (int dy = -4; dy <= 4; ++dy)
                for (int dx = -4; dx <= 4; ++dx)
                    if (frame.contains(cv::Point(x + dx, y + dy))) {
                        ASSERT_GE(owner.at<int>(y + dy, x + dx), 0)
                            << "fill at " << x << ", " << y << " reaches outside the band";
                    }
        }
    for (int y = 0; y < b.rows; ++y)
        ASSERT_EQ(std::memcmp(full.ptr(y), fromBand.ptr(y), sizeof(float) * b.cols), 0) << y;
}

TEST(MotionMask, FillShareBandHoldsTheWholeShare) {
    // 100 x 75: the last tile column and row are partial.
    constexpr int BW = 100, BH = 75;
    struct Case {
        const char* name;
        std::vector<cv::Rect> fill;  // set to coverage 0
    } cases[] = {
        {"no fill", {}},
        {"one pixel inside a tile", {{40, 30, 1, 1}}},
        {"a pixel at a tile corner", {{47, 47, 1, 1}}},
        {"a pixel right after a tile corner", {{48, 32, 1, 1}}},
        {"frame corners", {{0, 0, 1, 1}, {BW - 1, BH - 1, 1, 1}, {BW - 1, 0, 1, 1}}},
        {"strips along the left and top", {{0, 0, 5, BH}, {0, 0, BW, 9}}},
        {"strips along the right and bottom", {{BW - 13, 0, 13, BH}, {0, BH - 3, BW, 3}}},
        {"two pixels a tile apart", {{20, 20, 1, 1}, {37, 20, 1, 1}}},
        {"everything", {{0, 0, BW, BH}}},
    };
    cv::RNG rng(31u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat b(BH, BW, CV_8UC1), coverage(BH, BW, CV_8UC1, cv::Scalar(255));
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        for (const cv::Rect& r : c.fill) coverage(r).setTo(0);
        expectBandIsTheShare(b, coverage);
    }
    // Scattered partial coverage of any level below 255, on frames of awkward sizes.
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("scattered, trial " + std::to_string(trial));
        const int w = rng.uniform(1, 90), h = rng.uniform(1, 70);
        cv::Mat b(h, w, CV_8UC1), coverage(h, w, CV_8UC1, cv::Scalar(255));
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        for (int k = rng.uniform(0, 6); k > 0; --k)
            coverage.at<uchar>(rng.uniform(0, h), rng.uniform(0, w)) =
                static_cast<uchar>(rng.uniform(0, 255));
        expectBandIsTheShare(b, coverage);
    }
}

TEST(MotionMask, ObjectNextToTheUncoveredStripKeepsItsWidth) {
    // B shows a 20 x 28 object of 180 on a background of 60 that A does not show, and
    // A is shifted by 12 columns, so columns 0..11 are uncovered. Touching the strip or
    // 3 columns from it, the object's mask must keep its width: trimmed by 2 columns
    // its height / width would pass 1.5 and the object would be dropped.
    for (int gap : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "gap " << gap);
        const int x0 = 12 + gap, y0 = 20;
        cv::Mat big(H, W + 12, CV_8UC1, cv::Scalar(60));
        cv::Mat b = big(cv::Rect(0, 0, W, H)).clone();
        cv::rectangle(b, cv::Rect(x0, y0, 20, 28), cv::Scalar(180), cv::FILLED);
        const cv::Mat original = big(cv::Rect(12, 0, W, H)).clone();
        const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, 12, 0, 1, 0, 0, 0, 1);
        cv::Mat warped;
        cv::warpPerspective(original, warped, shift, original.size(), cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::Mat out;
        maskWithOutput(warped, b, out, 30, {}, translation(12, 0));
        const cv::Rect box = cv::boundingRect(out);
        // A difference of 120 grows one pixel past each edge after the smoothings
        // (120 * 93/256 = 43.6 > 30, 120 * 37/256 = 17.3 < 30).
        EXPECT_EQ(box.y, y0 - 1);
        EXPECT_EQ(box.height, 30);
        EXPECT_EQ(box.x, gap == 0 ? x0 : x0 - 1);  // the strip itself never shows
        EXPECT_EQ(box.x + box.width, x0 + 21);
        EXPECT_LT(static_cast<double>(box.height) / box.width, 1.5);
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

TEST(MotionMask, SmoothingReplicatesTheFrame) {
    // A = B = 10 except a line of 90 in A along the frame. The 5x5 kernel is
    // (1 4 6 4 1) / 16 per axis. Across the line, with the frame replicated, the first
    // smoothing gives 65, 35, 15 in the first three pixels ((90 * 11 + 10 * 5) / 16 ...)
    // and the second 54 and 38: differences 44 and 28, so only the line itself passes
    // 30. Reflecting the frame instead (OpenCV's default) would give 40, 30, 15 and then
    // 32: a difference of 22, no pass.
    struct Case {
        const char* name;
        bool column;  // the line is column 0, else row 0
    } cases[] = {{"left column", true}, {"top row", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a(H, W, CV_8UC1, cv::Scalar(10)), b(H, W, CV_8UC1, cv::Scalar(10)), out;
        (c.column ? a.col(0) : a.row(0)).setTo(90);
        maskWithOutput(a, b, out, 30, {}, identity());
        EXPECT_EQ(a.at<uchar>(c.column ? 36 : 0, c.column ? 0 : 48), 54);
        EXPECT_EQ(a.at<uchar>(c.column ? 36 : 1, c.column ? 1 : 48), 38);
        for (int k = 0; k < (c.column ? H : W); ++k) {
            const int x0 = c.column ? 0 : k, y0 = c.column ? k : 0;
            const int x1 = c.column ? 1 : k, y1 = c.column ? k : 1;
            ASSERT_EQ(out.at<uchar>(y0, x0), 255) << k;
            ASSERT_EQ(out.at<uchar>(y1, x1), 0) << k;
        }
    }
}

TEST(MotionMask, FarTermIsTheKernelJustBeyondTheCloseReach) {
    // exp(-(31^2 / (2 * 5^2))): one axis at CloseReach + 1, the other at 0, the
    // largest Gaussian value outside the close square (about 4.5e-9).
    EXPECT_EQ(farTerm(), std::exp(-(961.0 / 50.0)));
    EXPECT_NEAR(farTerm(), 4.50e-9, 0.01e-9);
}

TEST(MotionMask, DensityLevelsFromTheFormula) {
    // One match at (40, 30), so its share w / W is 1: m = trunc(exp(-(dx^2 + dy^2) / 50)
    // * 50 * 255), at most 255, worked out by hand: dx = 14: exp(-3.92) * 12750 = 252.97;
    // 15: 141.64; 16: 76.19; 19: 9.33; 20: 4.28; (10, 10): exp(-4) * 12750 = 233.52.
    const std::vector<Match> one = {{37, 29, 40, 30}};
    double weights[1];
    const double W0 = matchWeights(1, one.data(), identity(), weights);
    cv::Mat density, levels;
    matchDensity(cv::Size(W, H), 1, one.data(), weights, W0, density);
    densityLevels(density, levels);
    struct Case {
        int dx, dy, m;
    } cases[] = {{0, 0, 255}, {14, 0, 252}, {15, 0, 141},  {16, 0, 76},  {19, 0, 9},
                 {20, 0, 4},  {-20, 0, 4},  {10, 10, 233}, {0, -15, 141}};
    for (const Case& c : cases)
        EXPECT_EQ(levels.at<uchar>(30 + c.dy, 40 + c.dx), c.m) << c.dx << ", " << c.dy;

    // Through the whole mask: a difference of 250 divided by m passes 30 for m <= 8.
    cv::Mat a(H, W, CV_8UC1, cv::Scalar(255)), b(H, W, CV_8UC1, cv::Scalar(5)), out;
    maskWithOutput(a, b, out, 30, one, identity());
    EXPECT_EQ(out.at<uchar>(30, 59), 0);    // m = 9: 250 / 9 = 27
    EXPECT_EQ(out.at<uchar>(30, 60), 255);  // m = 4: 62
    EXPECT_EQ(out.at<uchar>(30, 21), 0);
    EXPECT_EQ(out.at<uchar>(30, 20), 255);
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

namespace scenediff {
namespace {

cv::Mat toMat(const Matrix& m) {
    cv::Mat H(3, 3, CV_64FC1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H.at<double>(i, j) = m[i][j];
    return H;
}

// Transforms the warp meets: the driver's (rotation and shift, nearly affine
// homographies), exact integer shifts and the identity (taps on whole pixels),
// strong perspective, a zoom, a singular matrix, one mapping everything far outside.
Matrix randomTransform(int kind, cv::RNG& rng) {
    Matrix m(3, 3);
    m.setIdentity();
    const double a = rng.uniform(-0.1, 0.1), s = 1.0 + rng.uniform(-0.05, 0.05);
    switch (kind % 7) {
        case 0:  // affine rotation and shift
            m[0][0] = s * std::cos(a);
            m[0][1] = -s * std::sin(a);
            m[1][0] = s * std::sin(a);
            m[1][1] = s * std::cos(a);
            m[0][2] = rng.uniform(-20.0, 20.0);
            m[1][2] = rng.uniform(-20.0, 20.0);
            break;
        case 1:  // nearly affine homography
            m[0][0] = s;
            m[0][1] = a;
            m[1][0] = -a;
            m[1][1] = s;
            m[0][2] = rng.uniform(-20.0, 20.0);
            m[1][2] = rng.uniform(-20.0, 20.0);
            m[2][0] = rng.uniform(-2e-4, 2e-4);
            m[2][1] = rng.uniform(-2e-4, 2e-4);
            break;
        case 2:  // integer shift
            m[0][2] = rng.uniform(-6, 7);
            m[1][2] = rng.uniform(-6, 7);
            break;
        case 3:  // strong perspective: the horizon crosses the image
            m[2][0] = rng.uniform(-0.02, 0.02);
            m[2][1] = rng.uniform(-0.03, 0.03);
            break;
        case 4:  // zoom about a point
            m[0][0] = m[1][1] = rng.uniform(0.3, 3.0);
            m[0][2] = rng.uniform(-30.0, 30.0);
            break;
        case 5:  // singular: OpenCV inverts it to zeros
            m[1][0] = m[0][0];
            m[1][1] = m[0][1];
            m[1][2] = m[0][2];
            break;
        default:  // everything lands far outside
            m[0][2] = 1e7;
            break;
    }
    return m;
}

TEST(MotionMaskFastPath, WarpEqualsOpenCvAndCoverageEqualsTheReference) {
    cv::RNG rng(77u);
    const int sizes[][2] = {{1, 1},   {2, 3},   {7, 5},   {63, 15},   {64, 16},
                            {65, 17}, {130, 9}, {97, 71}, {200, 150}, {333, 97}};
    int trial = 0;
    for (const auto& s : sizes) {
        for (int kind = 0; kind < 14; ++kind, ++trial) {
            SCOPED_TRACE("size " + std::to_string(s[0]) + "x" + std::to_string(s[1]) +
                         ", transform kind " + std::to_string(kind % 7));
            const Matrix M = randomTransform(kind, rng);
            cv::Mat src(s[1], s[0], CV_8UC1);
            rng.fill(src, cv::RNG::UNIFORM, 0, 256);
            if (kind % 2) src.setTo(255);  // the coverage's own source
            // The destination may be another size than the source.
            const cv::Size dstSize =
                trial % 5 == 4 ? cv::Size(s[0] + 3, s[1] + 1) : cv::Size(s[0], s[1]);
            cv::Mat fast, want;
            warpLinear(src, toMat(M), dstSize, fast);
            cv::warpPerspective(src, want, toMat(M), dstSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                cv::Scalar::all(0));
            ASSERT_EQ(fast.size(), want.size());
            ASSERT_EQ(cv::countNonZero(fast != want), 0);

            cv::Mat fastCover, refCover;
            warpCoverage(cv::Size(s[0], s[1]), M, fastCover);
            setFastPaths(false);
            warpCoverage(cv::Size(s[0], s[1]), M, refCover);
            setFastPaths(true);
            ASSERT_EQ(cv::countNonZero(fastCover != refCover), 0);

            // The levels are the warp of an all-255 image, bit for bit, whether their
            // rows are split over threads or not; so is the band of the fill's share
            // over them.
            const cv::Mat full(s[1], s[0], CV_8UC1, cv::Scalar::all(255));
            cv::Mat levels, wantLevels;
            cv::warpPerspective(full, wantLevels, toMat(M), full.size(), cv::INTER_LINEAR,
                                cv::BORDER_CONSTANT, cv::Scalar::all(0));
            const int threads = cv::getNumThreads();
            for (const int t : {1, threads}) {
                cv::setNumThreads(t);
                warpCoverageLevels(cv::Size(s[0], s[1]), M, levels);
                cv::setNumThreads(threads);
                ASSERT_EQ(cv::countNonZero(levels != wantLevels), 0) << t << " threads";
            }
            expectBandIsTheShare(src, levels);
        }
    }
}

// Whole-pixel shifts (the identity when the alignment falls back, among them) are
// copied; shifts a hair off whole pixels are not. Both must be OpenCV's pixels,
// including shifts that leave nothing of the source and destinations of another size.
TEST(MotionMaskFastPath, WholePixelShiftsAreOpenCvs) {
    cv::RNG rng(91u);
    const double shifts[][2] = {{0, 0},  {3, -2},   {-5, 7},  {40, 0},    {0, -30},      {-41, 0},
                                {0, 31}, {1e-9, 0}, {0.5, 0}, {-2, 1e-7}, {1000, -1000}, {-1, -1}};
    // 700x400: copied in strips of rows on OpenCV's threads.
    const cv::Size sizes[] = {{1, 1}, {2, 3}, {40, 30}, {97, 71}, {700, 400}};
    for (const cv::Size size : sizes)
        for (const auto& t : shifts) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         " shift " + std::to_string(t[0]) + "," + std::to_string(t[1]));
            cv::Mat big(size.height + 4, size.width + 6, CV_8UC1);
            rng.fill(big, cv::RNG::UNIFORM, 0, 256);
            const cv::Mat src = big(cv::Rect(3, 2, size.width, size.height));  // a view
            for (const cv::Size dstSize : {size, cv::Size(size.width + 5, size.height + 2)}) {
                cv::Mat fast, want;
                warpLinear(src, toMat(translation(t[0], t[1])), dstSize, fast);
                cv::warpPerspective(src, want, toMat(translation(t[0], t[1])), dstSize,
                                    cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
                ASSERT_EQ(fast.size(), want.size());
                EXPECT_EQ(cv::countNonZero(fast != want), 0);
            }
        }
}

TEST(MotionMaskFastPath, WarpOfAwkwardInputIsOpenCvs) {
    cv::Mat src(40, 50, CV_8UC1);
    cv::randu(src, 0, 256);
    Matrix nan = identity();
    nan[0][1] = std::nan("");
    Matrix huge = identity();
    huge[2][2] = 1e-320;  // 32 / W overflows to infinity
    for (const Matrix& M : {nan, huge}) {
        cv::Mat fast, want;
        warpLinear(src, toMat(M), src.size(), fast);
        cv::warpPerspective(src, want, toMat(M), src.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        EXPECT_EQ(cv::countNonZero(fast != want), 0);
    }
    cv::Mat inPlace = src.clone(), want;
    const cv::Mat shift = toMat(translation(2.5, -1.25));
    cv::warpPerspective(src, want, shift, src.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    warpLinear(inPlace, shift, src.size(), inPlace);
    EXPECT_EQ(cv::countNonZero(inPlace != want), 0);

    // A source that is a window of a larger image: rows one stride apart, not packed.
    cv::Mat big(90, 120, CV_8UC1);
    cv::randu(big, 0, 256);
    const cv::Mat window = big(cv::Rect(17, 9, 61, 47));
    cv::RNG rng(5u);
    const cv::Mat rotate = toMat(randomTransform(0, rng));
    cv::Mat fast;
    warpLinear(window, rotate, window.size(), fast);
    cv::warpPerspective(window, want, rotate, window.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    EXPECT_EQ(cv::countNonZero(fast != want), 0);
}

// Both forms of the whole mask from copies of the same inputs; also the smoothed
// inputs they leave behind must agree.
void expectSameMask(const cv::Mat& a, const cv::Mat& b, int threshold,
                    const std::vector<Match>& matches, const Matrix& Mr) {
    cv::Mat a1 = a.clone(), b1 = b.clone(), a2 = a.clone(), b2 = b.clone();
    cv::Mat fast, ref;
    const int n = static_cast<int>(matches.size());
    testing::internal::CaptureStdout();
    computeMotionMask(a1, b1, fast, threshold, n, matches.data(), Mr);
    const std::string fastOut = testing::internal::GetCapturedStdout();
    setFastPaths(false);
    testing::internal::CaptureStdout();
    computeMotionMask(a2, b2, ref, threshold, n, matches.data(), Mr);
    const std::string refOut = testing::internal::GetCapturedStdout();
    setFastPaths(true);
    EXPECT_EQ(fastOut, refOut);
    ASSERT_EQ(fast.size(), ref.size());
    EXPECT_EQ(cv::countNonZero(fast != ref), 0);
    EXPECT_EQ(cv::countNonZero(a1 != a2) + cv::countNonZero(b1 != b2), 0);
}

TEST(MotionMaskFastPath, SparseMaskEqualsTheReferenceOnRandomPairs) {
    cv::RNG rng(4242u);
    const int thresholds[] = {30, 0, -1, 1, 254, 255, 400};
    for (int trial = 0; trial < 28; ++trial) {
        const int w = rng.uniform(6, 120), h = rng.uniform(6, 90);
        const int threshold = thresholds[trial % 7];
        SCOPED_TRACE("trial " + std::to_string(trial) + ", threshold " + std::to_string(threshold));
        // Smooth images with a few bright and dark (0) regions, so that the kept
        // pixels, the differences and the density levels all vary.
        cv::Mat a(h, w, CV_8UC1), b(h, w, CV_8UC1);
        rng.fill(a, cv::RNG::UNIFORM, 0, 256);
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(a, a, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::rectangle(a, cv::Rect(rng.uniform(0, w), rng.uniform(0, h), 15, 12), cv::Scalar(250),
                      cv::FILLED);
        cv::rectangle(b, cv::Rect(rng.uniform(0, w), rng.uniform(0, h), 10, 14), cv::Scalar(0),
                      cv::FILLED);
        std::vector<Match> matches(
            static_cast<std::size_t>(trial % 9 == 0 ? 0 : rng.uniform(1, 60)));
        for (Match& m : matches) {
            // Exact predictions weigh most and attenuate most: mix them with poor ones
            // and with matches beyond the Gaussian's reach.
            m.xA = rng.uniform(0, w);
            m.yA = rng.uniform(0, h);
            const int off = rng.uniform(0, 3) == 0 ? 250 : rng.uniform(-2, 3);
            m.xB = m.xA + 1 + off;
            m.yB = m.yA - 1 + (rng.uniform(0, 2) ? 0 : off);
        }
        Matrix Mr = randomTransform(trial % 5 == 2 ? 1 : 0, rng);
        if (trial % 3 == 0) Mr = translation(1.0, -1.0);
        expectSameMask(a, b, threshold, matches, Mr);
    }
}

// Matches 30 or more pixels away along an axis add at most about 1.5e-8 each to a
// pixel's density, yet they can lift it to the next level. Each fixture puts a pixel
// just below a level boundary without them and on it with them: one match nearby with
// weight 1, then n matches at (fx, fy) from the pixel, 30 or 31 pixels along one axis,
// with prediction error (a, b), found by a search over such errors. A uniform
// difference then passes at the lower level and fails at the higher one. As the only
// pixel of its image the pixel is a tile of its own, whose bounds must leave it
// undecided; inside a larger image it is one candidate among many.
TEST(MotionMaskFastPath, FarMatchesThatLiftTheLevelCount) {
    const Matrix identity = translation(0.0, 0.0);
    struct Fixture {
        int fx, fy, n, a, b, dx, dy;
    } fixtures[] = {{31, 0, 60, 38, 0, 18, 2},   {31, 0, 40, 14, 38, 15, 12},
                    {31, 0, 40, 130, 35, 20, 5}, {0, 31, 40, 14, 38, 15, 12},
                    {30, 0, 80, 2, 21, 18, 1},   {0, 30, 80, 2, 21, 18, 1}};
    for (const Fixture& f : fixtures) {
        // Positions relative to the pixel.
        std::vector<Match> found(static_cast<std::size_t>(f.n) + 1);
        found[0] = {f.dx - 1, f.dy, f.dx, f.dy};  // error 1: weight 1
        for (int k = 1; k <= f.n; ++k)
            found[static_cast<std::size_t>(k)] = {f.fx - f.a, f.fy - f.b, f.fx, f.fy};
        // The premise, from the density formula: the near match alone (with every
        // match's weight in W) gives one level less than all of them.
        std::vector<double> w(found.size());
        const double W = matchWeights(f.n + 1, found.data(), identity, w.data());
        int level[2];
        for (int all = 0; all < 2; ++all) {
            cv::Mat density, levels;
            matchDensityReference(cv::Size(1, 1), all ? f.n + 1 : 1, found.data(), w.data(), W,
                                  density);
            densityLevels(density, levels);
            level[all] = levels.at<std::uint8_t>(0, 0);
        }
        const int lower = level[0];
        ASSERT_EQ(level[1], lower + 1) << "fixture at " << f.fx << ", " << f.fy << ", n " << f.n;
        ASSERT_GE(lower, 1);
        // trunc(d / lower) > 30 but trunc(d / (lower + 1)) = 30.
        const int d = 31 * (lower + 1) - 1;
        for (const cv::Size size : {cv::Size(1, 1), cv::Size(48, 40)}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         ", level " + std::to_string(lower) + " without the far matches");
            const int px = size.width / 2, py = size.height / 2;
            std::vector<Match> matches = found;
            for (Match& m : matches) {
                m.xA += px, m.xB += px;
                m.yA += py, m.yB += py;
            }
            cv::Mat a(size, CV_8UC1, cv::Scalar(200 - d)), b(size, CV_8UC1, cv::Scalar(200));
            expectSameMask(a, b, 30, matches, identity);
            cv::Mat out;
            testing::internal::CaptureStdout();
            computeMotionMask(a, b, out, 30, static_cast<int>(matches.size()), matches.data(),
                              identity);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(out.at<std::uint8_t>(py, px), 0);
        }
    }
}

TEST(MotionMaskFastPath, EqualsTheReferenceOnADemoSceneFrame) {
    const DemoScene scene(640, 480, 1u, 23);
    DemoFrame frame;
    scene.renderFrame(12, RenderSettings{}, frame);
    cv::Mat greyA, greyB;
    cv::cvtColor(frame.imageA, greyA, cv::COLOR_BGR2GRAY);
    cv::cvtColor(frame.imageB, greyB, cv::COLOR_BGR2GRAY);
    Matrix Mr(3, 3);
    for (int k = 0; k < 9; ++k) Mr[k / 3][k % 3] = frame.truth.M[static_cast<std::size_t>(k)];
    cv::Mat warped;
    warpLinear(greyA, toMat(Mr), greyA.size(), warped);
    // Thirty matches of landmarks at their true positions, a few off by some pixels.
    std::vector<Match> matches;
    cv::RNG rng(12u);
    for (int k = 0; k < 30; ++k) {
        Match m;
        m.xA = rng.uniform(20, 620);
        m.yA = rng.uniform(20, 460);
        float fx = 0.0f, fy = 0.0f;
        transformPoint(Mr, m.xA, m.yA, fx, fy);
        m.xB = static_cast<int>(fx) + (k % 7 == 0 ? 3 : 0);
        m.yB = static_cast<int>(fy);
        matches.push_back(m);
    }
    expectSameMask(warped, greyB, 30, matches, Mr);
}

// A real photograph against itself shifted by a pixel and a half: the difference is
// textured throughout. Matches cluster in a few places (so the density levels run
// from 0 to 255 inside single tiles of the fast path's bound) and scatter elsewhere,
// and the thresholds include ones where many differences lie just at the bound.
TEST(MotionMaskFastPath, EqualsTheReferenceOnARealPhotograph) {
    const cv::Mat photo =
        cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
    if (photo.empty()) GTEST_SKIP() << "opencv-doc's building.jpg is not installed";
    cv::Mat b;
    cv::resize(photo(cv::Rect(0, 0, photo.cols, photo.cols * 3 / 4) &
                     cv::Rect(0, 0, photo.cols, photo.rows)),
               b, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    const Matrix Mr = translation(1.5, 1.0);
    cv::Mat a;
    warpLinear(b, toMat(translation(-1.5, -1.0)), b.size(), a);
    cv::RNG rng(16u);
    std::vector<Match> matches;
    const cv::Point clusters[] = {{40, 40}, {41, 42}, {200, 120}, {315, 235}, {160, 3}};
    for (int k = 0; k < 30; ++k) {
        Match m;
        if (k < 20) {
            const cv::Point c = clusters[k % 5];
            m.xB = c.x + rng.uniform(-3, 4);
            m.yB = c.y + rng.uniform(-3, 4);
        } else {
            m.xB = rng.uniform(0, 320);
            m.yB = rng.uniform(0, 240);
        }
        // Prediction errors of 0 to 3 pixels: weights from 1 to about 0.24.
        m.xA = m.xB - 1 + rng.uniform(-2, 3);
        m.yA = m.yB - 1;
        matches.push_back(m);
    }
    const int threads = cv::getNumThreads();
    for (int t : {1, 3, threads}) {
        cv::setNumThreads(t);
        for (int threshold : {30, 3, 12, 100}) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", threads " +
                         std::to_string(t));
            expectSameMask(a, b, threshold, matches, Mr);
        }
    }
    cv::setNumThreads(threads);

    // Many matches (as the robust alignment hands over) take the form without tile
    // bounds: a quarter of the photograph, 250 matches.
    cv::Mat smallB, smallA;
    cv::resize(b, smallB, cv::Size(160, 120), 0, 0, cv::INTER_AREA);
    warpLinear(smallB, toMat(translation(-1.5, -1.0)), smallB.size(), smallA);
    std::vector<Match> many;
    for (int k = 0; k < 250; ++k) {
        Match m;
        m.xB = rng.uniform(0, 160);
        m.yB = rng.uniform(0, 120);
        m.xA = m.xB - 1 + rng.uniform(-2, 3);
        m.yA = m.yB - 1;
        many.push_back(m);
    }
    for (int threshold : {30, 3}) {
        SCOPED_TRACE("250 matches, threshold " + std::to_string(threshold));
        expectSameMask(smallA, smallB, threshold, many, Mr);
    }
}

// --diff-threshold at its ends and exactly at the difference, in both forms: a pixel
// is motion when its difference exceeds the threshold. B is never 0 here (a 0 of B is
// never motion), so the largest difference is 254 and a threshold of 254 or 255
// leaves every pixel still.
TEST(MotionMask, ThresholdIsExclusiveAtItsEndsInBothForms) {
    struct Case {
        const char* name;
        int threshold, a, b;
        bool motion;
    } cases[] = {
        {"0, no difference", 0, 50, 50, false},
        {"0, a difference of 1", 0, 51, 50, true},
        {"30, a difference of 30", 30, 80, 50, false},
        {"30, a difference of 31", 30, 81, 50, true},
        {"253, a difference of 254", 253, 255, 1, true},
        {"254, a difference of 254", 254, 255, 1, false},
        {"255, a difference of 254", 255, 255, 1, false},
    };
    for (const Case& c : cases)
        for (bool fast : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ", reference"));
            cv::Mat a(H, W, CV_8UC1, cv::Scalar(c.a)), b(H, W, CV_8UC1, cv::Scalar(c.b)), out;
            setFastPaths(fast);
            maskWithOutput(a, b, out, c.threshold, {}, identity());
            setFastPaths(true);
            EXPECT_EQ(cv::countNonZero(out), c.motion ? W * H : 0);
        }
}

}  // namespace
}  // namespace scenediff
