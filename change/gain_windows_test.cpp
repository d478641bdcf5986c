/*
 * Checks GainWindows in three ways: a 3x3 frame worked by hand, random frames compared bit for bit
 * with cv::boxFilter at several band counts, and a table of levels and widths for fits. The random
 * frames hold whole levels and 0/1 weights, as compute requires.
 */
#include "change/gain_windows.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace scenediff {
namespace {

// Compares raw bytes, so even 0 and -0 would differ. memcmp runs over the pixels as one block,
// which needs matrices without gaps between rows, as freshly created ones are.
bool sameBits(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

cv::Mat opencvMean(const cv::Mat& src, int ksize) {
    cv::Mat out;
    cv::boxFilter(src, out, CV_32F, cv::Size(ksize, ksize), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT);
    return out;
}

// Drawn as integers so that the values are whole; the upper bound of the fill is exclusive, hence
// top + 1. With top = 1 the result serves as a weight.
cv::Mat wholeLevels(cv::Size size, cv::RNG& rng, int top) {
    cv::Mat m(size, CV_32S);
    rng.fill(m, cv::RNG::UNIFORM, 0, top + 1);
    m.convertTo(m, CV_32F);
    return m;
}

TEST(GainWindows, WorkedMeansAndTotals) {
    // a = 1..9 row by row, b = 10 a, w leaves out the centre: the reflected 3x3
    // window at the top left holds a at rows 0,0,1 and columns 0,0,1.
    const float av[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float wv[9] = {1, 1, 1, 1, 0, 1, 1, 1, 1};
    const cv::Mat a = cv::Mat(3, 3, CV_32F, const_cast<float*>(av)).clone();
    const cv::Mat w = cv::Mat(3, 3, CV_32F, const_cast<float*>(wv)).clone();
    const cv::Mat b = a * 10;
    GainWindows windows;
    cv::Mat ma, mb, mw;
    double ta = 0, tb = 0;
    windows.compute(a, b, w, 3, ma, mb, mw, ta, tb);
    // Top left: 1+1+2 + 1+1+2 + 4+4+0 (the centre left out) = 16 of 8 weights.
    EXPECT_FLOAT_EQ(ma.at<float>(0, 0), 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(mb.at<float>(0, 0), 160.0f / 9.0f);
    EXPECT_FLOAT_EQ(mw.at<float>(0, 0), 8.0f / 9.0f);
    // Centre: everything but 5.
    EXPECT_FLOAT_EQ(ma.at<float>(1, 1), 40.0f / 9.0f);
    // 1 to 9 add up to 45, less the centre's 5; the reflected border must not count in the totals.
    EXPECT_DOUBLE_EQ(ta, 40.0);
    EXPECT_DOUBLE_EQ(tb, 400.0);
}

// Bit for bit what OpenCV's box filter gives for w·a, w·b and w, and the exact totals,
// in one band and several on as many threads (each band restarts its column sums).
TEST(GainWindows, EqualsOpenCVBoxFilterAtAnyThreadCount) {
    struct Case {
        const char* name;
        cv::Size size;
        int ksize;
    };
    // The small cases make the reflection fold more than once: 7 columns under a window of 25 need
    // 12 beyond each side. The rows also limit the bands: with 8 asked for, 240 rows give 7, 121
    // give 3 and a single row gives 1.
    const Case cases[] = {
        {"half-size frame, gain window", {320, 240}, 25},
        {"1280x960's half size", {640, 480}, 25},
        {"odd size, 13", {161, 121}, 13},
        {"smaller than the window", {7, 5}, 25},
        {"one row", {40, 1}, 5},
        {"one column", {1, 70}, 3},
        {"widest window", {200, 190}, 181},
    };
    cv::RNG rng(5);
    GainWindows windows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat a = wholeLevels(c.size, rng, 255), b = wholeLevels(c.size, rng, 255);
        const cv::Mat w = wholeLevels(c.size, rng, 1);
        const cv::Mat wa = w.mul(a), wb = w.mul(b);
        const double sa = cv::sum(wa)[0], sb = cv::sum(wb)[0];
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            cv::setNumThreads(threads);
            cv::Mat ma, mb, mw;
            // Real totals cannot be negative, so -1 shows up if compute leaves them unset.
            double ta = -1, tb = -1;
            windows.compute(a, b, w, c.ksize, ma, mb, mw, ta, tb, threads);
            EXPECT_TRUE(sameBits(ma, opencvMean(wa, c.ksize)));
            EXPECT_TRUE(sameBits(mb, opencvMean(wb, c.ksize)));
            EXPECT_TRUE(sameBits(mw, opencvMean(w, c.ksize)));
            EXPECT_EQ(ta, sa);
            EXPECT_EQ(tb, sb);
        }
    }
    // The thread count is global to OpenCV; a negative value restores its default for the tests
    // that follow.
    cv::setNumThreads(-1);
}

TEST(GainWindows, FitsOnlyWholeLevelsInRange) {
    struct Case {
        const char* name;
        float level;
        int cols;
        bool fits;
    };
    const Case cases[] = {
        {"whole level", 200.0f, 640, true}, {"255", 255.0f, 640, true},
        {"a half", 17.5f, 640, false},      {"above 255", 256.0f, 640, false},
        {"below 0", -1.0f, 640, false},     {"too wide for exact row sums", 3.0f, 65537, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The level under test sits third among valid ones, so fits has to look past the first
        // entries.
        std::array<float, 4> levels{0.0f, 1.0f, c.level, 9.0f};
        EXPECT_EQ(GainWindows::fits(levels.data(), 4, c.cols), c.fits);
    }
}

}  // namespace
}  // namespace scenediff
