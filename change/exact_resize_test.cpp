#include "change/exact_resize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

namespace scenediff {
namespace {

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    return true;
}

TEST(ExactResize, BlockMeansRoundHalvesToEven) {
    struct Case {
        const char* name;
        int ones;  // pixels of the 4x4 block at 1, the rest 0: the block's sum
        int mean;  // sum / 16 rounded, a half to even
    };
    for (const Case& c :
         {Case{"half of 0 stays 0", 8, 0}, Case{"just above a half", 9, 1}, Case{"1.5 to 2", 24, 2},
          Case{"2.5 to 2", 40, 2}, Case{"under a half", 7, 0}}) {
        SCOPED_TRACE(c.name);
        // The ones as 16 levels spread over the block's pixels in channel 1 only.
        cv::Mat src(4, 4, CV_8UC3, cv::Scalar::all(0));
        for (int k = 0; k < 16; ++k)
            src.at<cv::Vec3b>(k / 4, k % 4)[1] =
                static_cast<std::uint8_t>(c.ones / 16 + (k < c.ones % 16));
        cv::Mat out;
        std::vector<std::uint16_t> sums;
        areaQuarter(src, out, {1, 1}, sums);
        EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(0, static_cast<std::uint8_t>(c.mean), 0));
    }
}

// Both equal cv::resize byte for byte, on the exact factors and on the sizes that go
// to it (odd, not a multiple), and in a region of a larger image.
TEST(ExactResize, EqualsOpenCVResize) {
    struct Case {
        const char* name;
        cv::Size src, dst;
    };
    const Case quarters[] = {{"640x480 to 160x120", {640, 480}, {160, 120}},
                             {"1280x960 to 320x240", {1280, 960}, {320, 240}},
                             {"not four times", {642, 481}, {161, 121}},
                             {"4x4 to one pixel", {4, 4}, {1, 1}}};
    cv::RNG rng(3);
    std::vector<std::uint16_t> sums;
    for (const Case& c : quarters) {
        SCOPED_TRACE(c.name);
        cv::Mat big(c.src.height + 2, c.src.width + 3, CV_8UC3);
        rng.fill(big, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat src = big(cv::Rect({1, 2}, c.src));
        cv::Mat want, out;
        cv::resize(src, want, c.dst, 0, 0, cv::INTER_AREA);
        areaQuarter(src, out, c.dst, sums);
        EXPECT_TRUE(sameBytes(out, want));
    }
    const Case doubles[] = {{"320x240 to 640x480", {320, 240}, {640, 480}},
                            {"160x120 to 320x240", {160, 120}, {320, 240}},
                            {"odd target", {320, 240}, {639, 479}},
                            {"one pixel", {1, 1}, {2, 2}}};
    for (const Case& c : doubles) {
        SCOPED_TRACE(c.name);
        cv::Mat src(c.src, CV_8UC1);
        rng.fill(src, cv::RNG::UNIFORM, 0, 2);
        src *= 255;
        cv::Mat want, out;
        cv::resize(src, want, c.dst, 0, 0, cv::INTER_NEAREST);
        nearestTwice(src, out, c.dst);
        EXPECT_TRUE(sameBytes(out, want));
    }
}

}  // namespace
}  // namespace scenediff
