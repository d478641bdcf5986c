#include "driver/disagreement_map.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace scenediff {
namespace {

// Four pairs of 40x30: the left half of the mask is on in every pair, a 10x10 square
// in pairs 1 and 3 only, nothing else. Shares of 1, 0.5 and 0, worked out by hand.
TEST(DisagreementMap, ShareCountsThePairsEachPixelWasInTheMask) {
    DisagreementMap map;
    const cv::Mat b(30, 40, CV_8UC3, cv::Scalar(90, 90, 90));
    for (int pair = 1; pair <= 4; ++pair) {
        cv::Mat mask = cv::Mat::zeros(30, 40, CV_8UC1);
        mask(cv::Rect(0, 0, 20, 30)) = 255;
        if (pair % 2 == 1) mask(cv::Rect(25, 5, 10, 10)) = 255;
        EXPECT_TRUE(map.add(mask, b));
    }
    EXPECT_EQ(map.pairs(), 4);
    const cv::Mat share = map.share();
    ASSERT_EQ(share.size(), cv::Size(40, 30));
    const struct Case {
        const char* name;
        cv::Point at;
        float share;
    } cases[] = {
        {"left half, every pair", {3, 20}, 1.0f},       {"left half's last column", {19, 0}, 1.0f},
        {"square, pairs 1 and 3", {25, 5}, 0.5f},       {"square's last pixel", {34, 14}, 0.5f},
        {"right of the square", {35, 14}, 0.0f},        {"below the square", {30, 15}, 0.0f},
        {"first column past the half", {20, 29}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(share.at<float>(c.at), c.share);
    }
    // Another size than the first pair's is not counted.
    EXPECT_FALSE(map.add(cv::Mat::zeros(31, 40, CV_8UC1), cv::Mat(31, 40, CV_8UC3)));
    EXPECT_EQ(map.pairs(), 4);
}

// B's median over frames whose gray level is the pair's number: with every frame kept
// it is the middle one; past the sample limit the kept frames stay evenly spread, so
// the median stays near the run's middle.
TEST(DisagreementMap, MedianFrameIsTheMiddleOfFramesSpreadOverTheRun) {
    const struct Case {
        const char* name;
        int pairs;
        std::size_t budget;  // bytes for the samples
        int lowest, highest;
    } cases[] = {
        {"five pairs, all kept: the middle value", 5, 1 << 20, 3, 3},
        {"four pairs, all kept: the lower middle", 4, 1 << 20, 2, 2},
        // 100 pairs: every 4th pair is kept in the end (1, 5, ..., 97): median 49.
        {"100 pairs, 31 samples at most", 100, 1 << 20, 49, 49},
        // A budget of 3 frames: every 64th pair (1, 65): the lower, 1.
        {"a budget of 3 frames", 100, 3 * 20 * 10, 1, 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisagreementMap map(c.budget);
        const cv::Mat mask = cv::Mat::zeros(10, 20, CV_8UC1);
        for (int n = 1; n <= c.pairs; ++n)
            ASSERT_TRUE(map.add(mask, cv::Mat(10, 20, CV_8UC3, cv::Scalar::all(n))));
        const cv::Mat median = map.medianFrame();
        ASSERT_EQ(median.size(), cv::Size(20, 10));
        double low = 0, high = 0;
        cv::minMaxLoc(median, &low, &high);
        EXPECT_EQ(low, high);  // every pixel alike
        EXPECT_GE(low, c.lowest);
        EXPECT_LE(low, c.highest);
    }
}

// The picture: B's median where the mask never was, a tint elsewhere, and a colour
// bar right of it that runs from the colour map's 100% at the top to its 0%.
TEST(DisagreementMap, PictureTintsOnlyMaskedPixelsAndCarriesAColourBar) {
    DisagreementMap map;
    cv::Mat mask = cv::Mat::zeros(240, 320, CV_8UC1);
    mask(cv::Rect(100, 100, 40, 40)) = 255;
    map.add(mask, cv::Mat(240, 320, CV_8UC3, cv::Scalar(70, 70, 70)));
    cv::Mat out;
    map.draw(out);
    ASSERT_GT(out.cols, 320);
    ASSERT_GT(out.rows, 240);
    EXPECT_EQ(out.at<cv::Vec3b>(50, 50), cv::Vec3b(70, 70, 70));
    EXPECT_NE(out.at<cv::Vec3b>(120, 120), cv::Vec3b(70, 70, 70));
    cv::Mat ends(2, 1, CV_8UC1), endColours;
    ends.at<unsigned char>(0) = 255;
    ends.at<unsigned char>(1) = 0;
    cv::applyColorMap(ends, endColours, cv::COLORMAP_TURBO);
    // The bar's column at its middle, just inside the top and bottom ends.
    int barX = -1;
    for (int x = 320; x < out.cols && barX < 0; ++x)
        if (out.at<cv::Vec3b>(120, x) != cv::Vec3b(255, 255, 255)) barX = x + 3;
    ASSERT_GT(barX, 0);
    int top = 0, bottom = 239;
    while (out.at<cv::Vec3b>(top, barX) == cv::Vec3b(255, 255, 255)) ++top;
    while (out.at<cv::Vec3b>(bottom, barX) == cv::Vec3b(255, 255, 255)) --bottom;
    // Inside the bar's black frame the ramp's first and last rows are within a level
    // or two of 100% and 0%.
    auto distance = [](const cv::Vec3b& a, const cv::Vec3b& b) {
        return cv::norm(cv::Vec3i(a) - cv::Vec3i(b));
    };
    EXPECT_LT(distance(out.at<cv::Vec3b>(top + 1, barX), endColours.at<cv::Vec3b>(0)), 12.0);
    EXPECT_LT(distance(out.at<cv::Vec3b>(bottom - 1, barX), endColours.at<cv::Vec3b>(1)), 12.0);
    EXPECT_GT(distance(endColours.at<cv::Vec3b>(0), endColours.at<cv::Vec3b>(1)), 60.0);
}

}  // namespace
}  // namespace scenediff
