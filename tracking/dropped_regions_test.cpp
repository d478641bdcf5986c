#include "tracking/dropped_regions.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>

namespace scenediff {
namespace {

// A 100x100 mask: the area threshold is 10 px (0.001 of the frame), a quarter of it
// 2.5 px. A filled w x h rectangle's outer contour runs through its border pixels'
// centres and encloses (w - 1)(h - 1).
TEST(DroppedRegions, TheRegionsTheLimitsLeaveOutWithTheirReasons) {
    cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(0));
    auto fill = [&](int x, int y, int w, int h) { mask(cv::Rect(x, y, w, h)).setTo(255); };
    fill(10, 10, 20, 20);  // 361, aspect 1: an object, not listed
    fill(40, 10, 40, 5);   // 156, aspect 0.125: too flat
    fill(10, 50, 3, 3);    // 4, aspect 1: too small
    fill(30, 50, 2, 8);    // 7, aspect 4: both
    fill(60, 60, 1, 1);    // 0: a speck under a quarter of the threshold, not listed
    fill(50, 80, 10, 10);  // 81, aspect 1: an object
    const cv::Mat before = mask.clone();
    std::vector<DroppedRegion> dropped;
    findDroppedRegions(mask, ComponentLimits{}, dropped);
    EXPECT_EQ(cv::norm(mask, before, cv::NORM_INF), 0.0) << "the mask is left alone";
    struct Want {
        cv::Rect box;
        int area;
        float aspect;
        std::string reason;
    };
    const Want want[] = {
        {cv::Rect(40, 10, 40, 5), 156, 0.125f, "aspect"},
        {cv::Rect(30, 50, 2, 8), 7, 4.0f, "area,aspect"},
        {cv::Rect(10, 50, 3, 3), 4, 1.0f, "area"},
    };
    ASSERT_EQ(dropped.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].reason);
        EXPECT_EQ(dropped[i].box, want[i].box);
        EXPECT_EQ(dropped[i].area, want[i].area);
        EXPECT_FLOAT_EQ(dropped[i].aspect, want[i].aspect);
        EXPECT_EQ(dropped[i].reason, want[i].reason);
    }
}

// The limits are the extraction's: a wider aspect range keeps the flat bar, and a
// region exactly at an aspect limit (excluded) is dropped.
TEST(DroppedRegions, TheLimitsDecide) {
    cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(40, 10, 40, 5)).setTo(255);   // aspect 0.125
    mask(cv::Rect(10, 40, 20, 10)).setTo(255);  // aspect 0.5, area 171
    std::vector<DroppedRegion> dropped;
    findDroppedRegions(mask, ComponentLimits{}, dropped);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].box, cv::Rect(10, 40, 20, 10));  // the larger first
    ComponentLimits wide;
    wide.minAspect = 0.1f;
    findDroppedRegions(mask, wide, dropped);
    EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace scenediff
