#include "change/object_locator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace scenediff {
namespace {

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

Matrix scaling(double s) {
    Matrix m = identity();
    m[0][0] = s;
    m[1][1] = s;
    return m;
}

// Scene brightness at a real position: a soft wave under a 16-pixel checkerboard, so
// the frame has both smooth shading and sharp edges for a sub-pixel warp to blur.
double scene(double x, double y) {
    const bool odd =
        (static_cast<int>(std::floor(x / 16.0)) + static_cast<int>(std::floor(y / 16.0))) % 2 != 0;
    return 90.0 + 30.0 * std::sin(0.3 * x) * std::cos(0.2 * y) + (odd ? 40.0 : 0.0);
}

// A w x h frame of the scene seen shifted by (tx, ty): pixel (x, y) shows the scene at
// (x - tx, y - ty), each pixel the mean of 4 x 4 samples as a camera integrates it. A
// bright disc of radius r at (bx, by) stands in front (r = 0: none).
cv::Mat renderFrame(int w, int h, double tx, double ty, double bx, double by, double r) {
    cv::Mat img(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0.0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const double px = x + (i + 0.5) / 4.0 - 0.5, py = y + (j + 0.5) / 4.0 - 0.5;
                    const bool onDisc = std::hypot(px - bx, py - by) <= r;
                    sum += onDisc ? 240.0 : scene(px - tx, py - ty);
                }
            img.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(sum / 16.0);
        }
    return img;
}

cv::Mat flat(int w, int h, int value) {
    return cv::Mat(h, w, CV_8UC1, cv::Scalar(value));
}

TEST(ObjectLocator, StartsAtTheFrameCentre) {
    struct Case {
        const char* name;
        int w, h, cx, cy;
    } cases[] = {
        {"320 x 240", 320, 240, 160, 120},
        {"odd size halves by integer division", 7, 5, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectLocator locator(c.w, c.h);
        EXPECT_EQ(locator.cx, c.cx);
        EXPECT_EQ(locator.cy, c.cy);
        EXPECT_EQ(cv::countNonZero(locator.mask()), 0);
    }
}

TEST(ObjectLocator, ValidRegionIsInsideTheMappedFrame) {
    Matrix zero(3, 3);
    struct Case {
        const char* name;
        Matrix M;
        Region roi;
    } cases[] = {
        {"identity covers the frame", identity(), {0, 0, 320, 240}},
        {"shift right and up: left truncated, top and right clipped",
         translation(5.7, -3.2),
         {5, 0, 320, 236}},
        {"shift left and down: -5.7 truncates toward zero, then 0",
         translation(-5.7, 3.2),
         {0, 3, 314, 240}},
        {"half scale", scaling(0.5), {0, 0, 160, 120}},
        {"far shift: left clamped past right, empty",
         translation(1e12, 0.0),
         {1073741824, 0, 320, 240}},
        {"degenerate transform is empty", zero, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validRegion(c.M, 320, 240), c.roi);
    }
}

TEST(ObjectLocator, MedianIndexReturnsTheIndexBeforeTheCrossing) {
    struct Case {
        const char* name;
        int half;
        std::vector<int> hist;
        int index;
    } cases[] = {
        {"running sums 0, 3, 7 cross 5 at index 2", 5, {0, 3, 4, 3}, 1},
        {"a heavy first entry is only tested after the second", 2, {9, 1, 0}, 0},
        {"equal to half is not past it", 3, {1, 2, 0, 1}, 2},
        {"never past half gives the last index", 50, {1, 2, 3}, 2},
        {"empty histogram", 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(medianIndex(c.half, c.hist.data(), static_cast<int>(c.hist.size())), c.index);
    }
}

TEST(ObjectLocator, EdgesRemoveChangeByTheirTruncatedGradient) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int d, gx, gy, mask;
        float f;
        int kept;
    } cases[] = {
        {"|g| 100, f 1: 40 - 12 = 28 < 30 removes", 40, 100, 0, 255, 1.0f, 0},
        {"|g| 100, f 0.5: 40 - 6 = 34 keeps", 40, 100, 0, 255, 0.5f, 255},
        {"gradient (60, -80) has the same magnitude", 40, 60, -80, 255, 1.0f, 0},
        {"e truncates: |g| 15 gives 1, 40 - 10 = 30 is not below 30", 40, 15, 0, 255, 10.0f, 255},
        {"just past the boundary removes", 40, 15, 0, 255, 10.5f, 0},
        {"|g| 7 truncates to 0 whatever f", 40, 7, 0, 255, 100.0f, 255},
        {"f 0 keeps change above t", 31, 1000, 1000, 255, 0.0f, 255},
        {"NaN f removes nothing", 40, 100, 0, 255, nan, 255},
        {"no change stays no change", 40, 0, 0, 0, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat diff(1, 1, CV_8UC1, cv::Scalar(c.d)), mask(1, 1, CV_8UC1, cv::Scalar(c.mask));
        cv::Mat gx(1, 1, CV_16SC1, cv::Scalar(c.gx)), gy(1, 1, CV_16SC1, cv::Scalar(c.gy));
        suppressEdges(diff, gx, gy, 30, c.f, mask);
        EXPECT_EQ(mask.at<std::uint8_t>(0, 0), c.kept);
    }
}

TEST(ObjectLocator, SecondTransformMustWinByTheMargin) {
    struct Case {
        const char* name;
        int count1, count2;
        bool wins;
    } cases[] = {
        {"89 against 100 wins (limit 90)", 100, 89, true},
        {"90 against 100 loses", 100, 90, false},
        {"no change under either loses", 0, 0, false},
        {"small counts: 13 against 20 wins (limit 14)", 20, 13, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(secondTransformWins(c.count1, c.count2), c.wins);
    }
}

TEST(ObjectLocator, CompareTransformsPrefersTheTrueWarp) {
    const cv::Mat a = renderFrame(160, 120, 0.0, 0.0, 0, 0, 0);
    const cv::Mat b = renderFrame(160, 120, 4.0, 3.0, 0, 0, 0);
    ObjectLocator locator(160, 120);
    struct Case {
        const char* name;
        Matrix M1, M2;
        int result;
    } cases[] = {
        {"the true shift beats the identity", identity(), translation(4, 3), 1},
        {"the identity loses to the true shift", translation(4, 3), identity(), 0},
        {"a transform does not beat itself", identity(), identity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(locator.compareTransforms(a.data, b.data, c.M1, c.M2, 20), c.result);
    }
}

TEST(ObjectLocator, WarpDifferenceComparesGrayValuesAndZeroesUncoveredPixels) {
    // B shows A shifted by (6, 4): warped by that shift A equals B wherever it reaches,
    // and where it does not, the reference under the warp makes the difference 0. One
    // pixel of B differs by 37: the difference is that, not a saturated 255.
    const cv::Mat a = renderFrame(64, 48, 0.0, 0.0, 0, 0, 0);
    cv::Mat b = renderFrame(64, 48, 6.0, 4.0, 0, 0, 0);
    b.at<std::uint8_t>(20, 30) = static_cast<std::uint8_t>(b.at<std::uint8_t>(20, 30) - 37);
    cv::Mat warped, diff;
    warpDifference(a, b, warped, diff, translation(6, 4));
    EXPECT_EQ(diff.at<std::uint8_t>(20, 30), 37);
    diff.at<std::uint8_t>(20, 30) = 0;
    EXPECT_EQ(cv::countNonZero(diff), 0);
    EXPECT_EQ(warped.at<std::uint8_t>(0, 0), b.at<std::uint8_t>(0, 0));  // uncovered: B's
    EXPECT_EQ(warped.at<std::uint8_t>(30, 40), a.at<std::uint8_t>(26, 34));
}

TEST(ObjectLocator, FewChangePixelsCarryThePositionByTheTransform) {
    Matrix zero(3, 3);
    struct Case {
        const char* name;
        Matrix M;
        int cx, cy;
    } cases[] = {
        {"identity stays", identity(), 160, 120},
        {"162.6 + 0.5 and 118.6 + 0.5 truncate", translation(2.6, -1.4), 163, 119},
        {"-10.4 + 0.5 truncates toward zero to -9, -0.2 to 0", translation(-170.4, -120.7), -9, 0},
        {"degenerate transform keeps the position", zero, 160, 120},
    };
    const cv::Mat frame = flat(320, 240, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectLocator locator(320, 240);
        EXPECT_EQ(locator.locate(frame.data, frame.data, c.M, 10, 1.0f), 0);
        EXPECT_EQ(locator.cx, c.cx);
        EXPECT_EQ(locator.cy, c.cy);
    }
}

// Flat frames and bright specks in B: each speck of +32 leaves exactly its plus shape
// of 5 pixels above threshold 2 after smoothing, one of +24 only its centre. No
// gradient in warped A, so no edge takes anything away.
class SpeckFixture : public testing::Test {
  protected:
    void speck(int x, int y, int step) {
        b.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(100 + step);
    }
    cv::Mat a = flat(320, 240, 100);
    cv::Mat b = flat(320, 240, 100);
    ObjectLocator locator{320, 240};
};

TEST_F(SpeckFixture, TwentyPixelsStillCarryTheOldPosition) {
    for (int y : {80, 90})
        for (int x : {100, 110}) speck(x, y, 32);
    EXPECT_EQ(locator.locate(a.data, b.data, identity(), 2, 1.0f), 20);
    EXPECT_EQ(locator.cx, 160);
    EXPECT_EQ(locator.cy, 120);
}

TEST_F(SpeckFixture, TwentyOnePixelsGiveTheMedian) {
    for (int y : {80, 90})
        for (int x : {100, 110}) speck(x, y, 32);
    speck(105, 85, 24);
    EXPECT_EQ(locator.locate(a.data, b.data, identity(), 2, 1.0f), 21);
    // Column sums 2, 8, 10 over columns 99..101 pass 10 only at column 105.
    EXPECT_EQ(locator.cx, 104);
    EXPECT_EQ(locator.cy, 84);
}

TEST(ObjectLocator, FindsAMovingObjectOnATexturedScene) {
    // The camera pans by (12.5, -3.25) pixels; the object moves from A's right edge
    // (where the pan takes it out of view) to (150, 100) in B. An estimated pan a pixel
    // off leaves the checkerboard's edges in the difference: low thresholds then need
    // the edge suppression.
    const cv::Mat a = renderFrame(320, 240, 0.0, 0.0, 316.0, 60.0, 9.0);
    const cv::Mat b = renderFrame(320, 240, 12.5, -3.25, 150.0, 100.0, 9.0);
    struct Case {
        const char* name;
        Matrix M;
        int t;
        float f;
        bool found;
    } cases[] = {
        {"true pan", translation(12.5, -3.25), 30, 1.0f, true},
        {"pan off by (1, 0.75), edges suppressed", translation(11.5, -2.5), 10, 1.0f, true},
        {"pan off by (1, 0.75), edges kept: the texture wins", translation(11.5, -2.5), 10, 0.0f,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectLocator locator(320, 240);
        const int count = locator.locate(a.data, b.data, c.M, c.t, c.f);
        const bool near = std::abs(locator.cx - 150) <= 2 && std::abs(locator.cy - 100) <= 2;
        EXPECT_EQ(near, c.found) << "at (" << locator.cx << ", " << locator.cy << ")";
        if (!c.found) continue;
        EXPECT_GT(count, 150);
        EXPECT_LT(count, 400);  // the disc (about 250 pixels), not the texture
        EXPECT_EQ(locator.mask().at<std::uint8_t>(locator.cy, locator.cx + 5), 128);
    }
}

TEST(ObjectLocator, AnyFrameSizeIsCountedInsideItsHistograms) {
    struct Case {
        const char* name;
        int w, h, bx, by;
    } cases[] = {
        {"640 x 480, object beyond column 320 and row 240", 640, 480, 520, 410},
        {"333 x 251, width not a multiple of 4", 333, 251, 300, 230},
        {"8 x 6, no room inside the margins", 8, 6, -100, -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat a = flat(c.w, c.h, 100);
        cv::Mat b = flat(c.w, c.h, 100);
        cv::circle(b, cv::Point(c.bx, c.by), 8, cv::Scalar(220), cv::FILLED);
        ObjectLocator locator(c.w, c.h);
        const int count = locator.locate(a.data, b.data, identity(), 30, 1.0f);
        if (c.bx < 0) {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(locator.cx, c.w / 2);
            EXPECT_EQ(locator.cy, c.h / 2);
            continue;
        }
        EXPECT_GT(count, 100);
        EXPECT_NEAR(locator.cx, c.bx, 2);
        EXPECT_NEAR(locator.cy, c.by, 2);
        EXPECT_EQ(locator.compareTransforms(a.data, b.data, identity(), translation(3, 3), 30), 0);
    }
}

TEST(ObjectLocator, BrightnessRatioOverTheCommonRegion) {
    struct Case {
        const char* name;
        int src, ref;
        Matrix M;
        float ratio;
    } cases[] = {
        {"twice as bright", 120, 60, identity(), 2.0f},
        {"shifted: only covered pixels count", 120, 60, translation(10, 7), 2.0f},
        {"zero reference sum gives 1", 120, 0, identity(), 1.0f},
        {"empty region gives 1", 120, 60, translation(400, 0), 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat warped;  // created zeroed: uncovered pixels would pull the ratio down
        EXPECT_FLOAT_EQ(brightnessRatio(flat(64, 48, c.src), flat(64, 48, c.ref), warped, c.M),
                        c.ratio);
    }
}

}  // namespace
}  // namespace scenediff
