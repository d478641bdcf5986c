#include "tracking/robust_regions.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

namespace scenediff {
namespace {

struct Kept {
    std::vector<cv::Rect> boxes;
    std::vector<int> areas;
};

Kept run(const cv::Mat& mask, const RegionLimits& limits = RegionLimits{}) {
    ObjectTable objects{};
    cv::Mat display;
    const int k = extractRobustRegions(mask, objects, ObjectCapacity, display, limits, true);
    Kept kept;
    for (int i = 0; i < k; ++i) {
        kept.boxes.push_back(objects[static_cast<std::size_t>(i)].box);
        kept.areas.push_back(objects[static_cast<std::size_t>(i)].area);
    }
    return kept;
}

cv::Mat blank() {
    return cv::Mat(480, 640, CV_8UC1, cv::Scalar(0));
}

void fill(cv::Mat& m, cv::Rect r) {
    m(r).setTo(255);
}

TEST(RobustRegions, PiecesMergeWithinTheGapOnly) {
    struct Case {
        const char* name;
        int gap;  // empty columns between two 30x40 pieces
        std::size_t regions;
    };
    // Gap 8 merges: 8 empty columns still merge, 9 do not.
    for (const Case& c : {Case{"touching", 0, 1}, Case{"8 px apart", 8, 1},
                          Case{"9 px apart", 9, 2}, Case{"40 px apart", 40, 2}}) {
        SCOPED_TRACE(c.name);
        cv::Mat m = blank();
        fill(m, {100, 100, 30, 40});
        fill(m, {130 + c.gap, 100, 30, 40});
        const Kept kept = run(m);
        ASSERT_EQ(kept.boxes.size(), c.regions);
        if (c.regions == 1) {
            EXPECT_EQ(kept.boxes[0], cv::Rect(100, 100, 60 + c.gap, 40));
        }
    }
}

TEST(RobustRegions, PieceBoxesAndAreasReachTheFrameEdges) {
    // 61 columns (not a whole number of 8-pixel words): a full-height bar against the
    // right edge, an L whose leftmost pixels start below its top row, and a block in
    // the bottom-left corner.
    cv::Mat m(47, 61, CV_8UC1, cv::Scalar(0));
    fill(m, {55, 0, 6, 47});   // 282 px
    fill(m, {20, 5, 10, 5});   // the L's top: 50 px
    fill(m, {12, 10, 18, 5});  // its foot: 90 px
    fill(m, {0, 40, 5, 7});    // 35 px
    RegionLimits limits;
    limits.mergeGap = 2;
    const Kept kept = run(m, limits);
    ASSERT_EQ(kept.boxes.size(), 3u);
    EXPECT_EQ(kept.boxes[0], cv::Rect(55, 0, 6, 47));
    EXPECT_EQ(kept.areas[0], 282);
    EXPECT_EQ(kept.boxes[1], cv::Rect(12, 5, 18, 10));
    EXPECT_EQ(kept.areas[1], 140);
    EXPECT_EQ(kept.boxes[2], cv::Rect(0, 40, 5, 7));
    EXPECT_EQ(kept.areas[2], 35);
}

TEST(RobustRegions, ChainOfPiecesIsOneObjectWithItsHolesFilled) {
    cv::Mat m = blank();
    // A ring of four bars with a 20x20 hole, the bars 4 px apart, plus a piece that
    // only the grown box reaches.
    fill(m, {200, 200, 40, 8});
    fill(m, {200, 212, 8, 20});
    fill(m, {232, 212, 8, 20});
    fill(m, {200, 236, 40, 8});
    fill(m, {246, 236, 10, 8});
    const Kept kept = run(m);
    ASSERT_EQ(kept.boxes.size(), 1u);
    EXPECT_EQ(kept.boxes[0], cv::Rect(200, 200, 56, 44));
    // The bars, the piece, and the hole in between (the 4 px gaps open the ring to the
    // outside, so only what they enclose after merging is a hole: none here).
    EXPECT_EQ(kept.areas[0], 40 * 8 * 2 + 8 * 20 * 2 + 10 * 8);
    cv::Mat closed = blank();
    fill(closed, {300, 100, 40, 40});
    closed(cv::Rect(304, 104, 32, 32)).setTo(0);
    const Kept ring = run(closed);
    ASSERT_EQ(ring.boxes.size(), 1u);
    EXPECT_EQ(ring.areas[0], 40 * 40);  // hole filled
}

TEST(RobustRegions, ShapeWindowKeepsPeopleAndThinObjects) {
    struct Case {
        const char* name;
        cv::Rect box;
        bool kept;
    };
    const Case cases[] = {
        {"standing person, 1:3", {100, 100, 30, 90}, true},
        {"long band, 9:1 wide", {50, 300, 270, 30}, true},
        {"pole, 1:9.5", {400, 20, 12, 114}, true},
        {"line 3 px wide", {500, 100, 3, 200}, false},
        {"beyond 1:10", {600, 10, 10, 120}, false},
        {"area just above the threshold (320 > 307.2 at 640x480)", {10, 10, 16, 20}, true},
        {"area below the threshold", {10, 400, 15, 20}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat m = blank();
        fill(m, c.box);
        const Kept kept = run(m);
        EXPECT_EQ(kept.boxes.size(), c.kept ? 1u : 0u);
    }
}

// A look's pieces in a chain that reaches an object: each piece's ring explains it
// (B equals A there), so it joins nothing, and the object keeps its own box; without
// the test of the pieces the chain and the object merge into one box.
TEST(RobustRegions, ExplainedPiecesDoNotChainIntoTheObject) {
    cv::Mat m = blank();
    const cv::Rect object(100, 100, 60, 60);
    fill(m, object);
    // 18 pieces 6 px apart, the last at x = 166 + 17 * 26 = 608.
    for (int x = 166; x + 20 <= 640; x += 26) fill(m, {x, 120, 20, 20});
    // The views at half size: A a checkerboard of 100 and 120, B the same but 80
    // levels up inside the object.
    cv::Mat a(240, 320, CV_32FC1), b, valid(240, 320, CV_8UC1, cv::Scalar(255)), half;
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) a.at<float>(y, x) = (x + y) % 2 ? 120.0f : 100.0f;
    b = a.clone();
    b(cv::Rect(50, 50, 30, 30)) += 80.0f;
    cv::resize(m, half, a.size(), 0, 0, cv::INTER_NEAREST);
    const RegionEvidence evidence{a, b, valid, half, 0.0};
    struct Case {
        const char* name;
        bool testPieces;
        cv::Rect box;
    };
    for (const Case& c : {Case{"pieces tested", true, object},
                          Case{"pieces merged untested", false, cv::Rect(100, 100, 528, 60)}}) {
        SCOPED_TRACE(c.name);
        RegionLimits limits;
        limits.testPieces = c.testPieces;
        ObjectTable objects{};
        cv::Mat display;
        int explained = 0;
        ASSERT_EQ(extractRobustRegions(m, objects, ObjectCapacity, display, limits, false,
                                       &evidence, &explained),
                  1);
        EXPECT_EQ(objects[0].box, c.box);
        EXPECT_EQ(explained, c.testPieces ? 18 : 0);
    }
}

}  // namespace
}  // namespace scenediff
