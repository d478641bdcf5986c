#include "change/box_means.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace scenediff {
namespace {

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

TEST(BoxMeans, WorkedValuesWithReflectedBorder) {
    const float values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const cv::Mat src(3, 3, CV_32F, const_cast<float*>(values));
    const cv::Mat whole = src.clone();
    cv::Mat out;
    BoxMeans box;
    const cv::Mat* in[1] = {&whole};
    cv::Mat* means[1] = {&out};
    box.compute(in, means, 1, 3);
    // Top left: rows 0,0,1 and columns 0,0,1 -> 1+1+2 + 1+1+2 + 4+4+5 = 21.
    EXPECT_FLOAT_EQ(out.at<float>(0, 0), 21.0f / 9.0f);
    EXPECT_FLOAT_EQ(out.at<float>(1, 1), 5.0f);
    // Bottom right: rows 1,2,2 and columns 1,2,2 -> 5+6+6 + 2 * (8+9+9) = 69.
    EXPECT_FLOAT_EQ(out.at<float>(2, 2), 69.0f / 9.0f);
    // Top right: rows 0,0,1, columns 1,2,2 -> 2 * (2+3+3) + 5+6+6 = 33.
    EXPECT_FLOAT_EQ(out.at<float>(0, 2), 33.0f / 9.0f);
}

// Every plane bit for bit as OpenCV's box filter: window widths with their own sum
// order (3, 5, run along the row), images smaller than the window (reflected more
// than once), one row or column, odd sizes, several planes at once, in place.
TEST(BoxMeans, EqualsOpenCVBoxFilterBitForBit) {
    struct Case {
        const char* name;
        cv::Size size;
        int ksize;
        int planes;
        bool inPlace;
    };
    const Case cases[] = {
        {"half-size frame, gain window", {320, 240}, 25, 3, false},
        {"half-size frame, structure window", {320, 240}, 5, 5, true},
        {"quarter-size frame, 13", {160, 120}, 13, 3, false},
        {"odd size, 3", {321, 241}, 3, 2, true},
        {"odd size, 7", {161, 121}, 7, 4, false},
        {"smaller than the window", {7, 5}, 25, 2, true},
        {"one pixel", {1, 1}, 5, 1, false},
        {"one row", {13, 1}, 13, 1, true},
        {"one column", {1, 9}, 3, 2, false},
    };
    cv::RNG rng(7);
    BoxMeans box;  // one object for all cases: its buffers change size between them
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat src[BoxMeans::MaxPlanes], out[BoxMeans::MaxPlanes], want[BoxMeans::MaxPlanes];
        const cv::Mat* in[BoxMeans::MaxPlanes];
        cv::Mat* means[BoxMeans::MaxPlanes];
        for (int i = 0; i < c.planes; ++i) {
            src[i].create(c.size, CV_32F);
            // Values of the mask's statistics: levels, weights, products of levels.
            rng.fill(src[i], cv::RNG::UNIFORM, 0.0, i % 2 == 0 ? 255.0 : 1.0);
            if (i == 2) src[i] = src[0].mul(src[1]).mul(src[0]);
            want[i] = opencvMean(src[i], c.ksize);
            in[i] = &src[i];
            means[i] = c.inPlace ? &src[i] : &out[i];
        }
        box.compute(in, means, c.planes, c.ksize);
        for (int i = 0; i < c.planes; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(sameBits(*means[i], want[i]));
        }
    }
}

// Strips on the threads: the same bits as OpenCV at every strip count, including
// strips narrower than the window's reach and the window wider than the strips can
// take (a width run along the row stays one pass).
TEST(BoxMeans, StripsGiveTheSameBits) {
    struct Case {
        const char* name;
        cv::Size size;
        int ksize;
        int strips;
    };
    const Case cases[] = {
        {"structure window, 15 strips", {320, 240}, 5, 15},
        {"structure window, 2 strips, odd width", {97, 41}, 5, 2},
        {"width 3, more strips than 32-column pieces", {100, 20}, 3, 9},
        {"gain window: one pass whatever is asked", {160, 120}, 25, 8},
        {"narrower than two strips", {40, 7}, 5, 4},
    };
    cv::RNG rng(11);
    BoxMeans box;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            cv::setNumThreads(threads);
            cv::Mat src[3], out[3];
            const cv::Mat* in[3];
            cv::Mat* means[3];
            for (int i = 0; i < 3; ++i) {
                src[i].create(c.size, CV_32F);
                rng.fill(src[i], cv::RNG::UNIFORM, 0.0, i == 1 ? 1.0 : 255.0);
                if (i == 2) src[i] = src[0].mul(src[1]).mul(src[0]);
                in[i] = &src[i];
                means[i] = &out[i];
            }
            box.compute(in, means, 3, c.ksize, c.strips);
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(sameBits(out[i], opencvMean(src[i], c.ksize)));
            }
        }
    }
    cv::setNumThreads(-1);
}

}  // namespace
}  // namespace scenediff
