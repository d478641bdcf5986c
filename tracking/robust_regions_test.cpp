#include "tracking/robust_regions.h"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(RobustRegions, HalfSizeMaskGivesTheFullSizeRegions) {
    // Fixtures drawn on a 40x30 half-size mask; the full-size mask is each pixel as a
    // 2x2 block. Expected boxes and areas are of the full size, worked out by hand.
    struct Case {
        const char* name;
        std::vector<cv::Rect> half;  // set rectangles, half-size pixels
        std::vector<cv::Point> cleared;
        std::vector<cv::Rect> boxes;
        std::vector<int> areas;
    };
    std::vector<Case> cases = {
        // Six pixels touching only at corners: one 8-connected piece of 6 blocks (each
        // block alone, 4 px, is below the piece limit of 4.8 px and would be left out).
        {"diagonal chain", {}, {}, {{10, 8, 12, 12}}, {24}},
        // A 6x6 ring around a 2x2 hole: filled, 36 blocks.
        {"ring with a hole",
         {{20, 10, 6, 6}},
         {{22, 12}, {23, 12}, {22, 13}, {23, 13}},
         {{40, 20, 12, 12}},
         {144}},
        // A 4x4 square without its corner (0,0) and without (1,1): (1,1) meets the
        // outside only at a corner, so it is a hole; 15 blocks.
        {"hole open at a corner only", {{4, 4, 4, 4}}, {{4, 4}, {5, 5}}, {{8, 8, 8, 8}}, {60}},
        // Against the right and bottom edges.
        {"frame corner", {{34, 24, 6, 6}}, {}, {{68, 48, 12, 12}}, {144}},
        // 4 empty half-size columns are 8 full-size ones: merged; 5 (10) are not.
        {"gap of 8", {{5, 5, 4, 4}, {13, 5, 4, 4}}, {}, {{10, 10, 24, 8}}, {128}},
        {"gap of 10",
         {{5, 5, 4, 4}, {14, 5, 4, 4}},
         {},
         {{10, 10, 8, 8}, {28, 10, 8, 8}},
         {64, 64}},
        // Equal areas keep the raster order of the first pixels: the right square's
        // top row (2) comes before the left one's (3), though its 2x2 block of the
        // half size comes later.
        {"tie in raster order",
         {{2, 3, 3, 3}, {20, 2, 3, 3}},
         {},
         {{40, 4, 6, 6}, {4, 6, 6, 6}},
         {36, 36}},
    };
    for (int i = 0; i < 6; ++i) cases[0].half.push_back({5 + i, 4 + i, 1, 1});
    RegionLimits limits;
    limits.minPieceFraction = 0.001;  // 4.8 px of the 80x60 frame
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat half(30, 40, CV_8UC1, cv::Scalar(0));
        for (const cv::Rect& r : c.half) fill(half, r);
        for (const cv::Point& p : c.cleared) half.at<std::uint8_t>(p) = 0;
        cv::Mat full;
        cv::resize(half, full, cv::Size(80, 60), 0, 0, cv::INTER_NEAREST);
        cv::Mat shown[2];
        for (int halved = 0; halved < 2; ++halved) {
            SCOPED_TRACE(halved ? "half-size path" : "full-size path");
            ObjectTable objects{};
            const int k = extractRobustRegions(full, objects, ObjectCapacity, shown[halved], limits,
                                               true, nullptr, nullptr, halved ? &half : nullptr);
            ASSERT_EQ(k, static_cast<int>(c.boxes.size()));
            for (int j = 0; j < k; ++j) {
                EXPECT_EQ(objects[static_cast<std::size_t>(j)].box, c.boxes[j]);
                EXPECT_EQ(objects[static_cast<std::size_t>(j)].area, c.areas[j]);
            }
        }
        // The filled regions drawn alike.
        EXPECT_EQ(cv::norm(shown[0], shown[1], cv::NORM_INF), 0.0);
    }
}

}  // namespace
}  // namespace scenediff
