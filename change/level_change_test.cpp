#include "change/level_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scenediff {
namespace {

// Flat views (both 50) with one rectangle of A's level and B's level, the remaining
// difference d = B - A, and a found share of the rectangle's rows from the top. With a
// flat background every window's outside spread is 0, so a step is (raw + 1) / 5.
struct Scene {
    cv::Mat d, a, b, valid, found;
};

Scene scene(cv::Size size, cv::Rect r, float levelA, float levelB, double foundRows = 0.0) {
    Scene s;
    s.a = cv::Mat(size, CV_32FC1, cv::Scalar(50));
    s.b = cv::Mat(size, CV_32FC1, cv::Scalar(50));
    s.a(r).setTo(levelA);
    s.b(r).setTo(levelB);
    s.d = s.b - s.a;
    s.valid = cv::Mat(size, CV_8UC1, cv::Scalar(255));
    s.found = cv::Mat::zeros(size, CV_8UC1);
    s.found(cv::Rect(r.x, r.y, r.width, static_cast<int>(r.height * foundRows))).setTo(255);
    return s;
}

TEST(LevelChanges, RegionsKeptByTheirOutline) {
    struct Case {
        const char* name;
        cv::Size size;
        cv::Rect rect;
        float levelA, levelB;
        double foundRows;
        int sign, pixels, outline;
        double rawA, rawB;
        bool kept;
    };
    // A 20x20 square has 400 pixels and an outline of 4 x 20 - 4 = 76 (5.3 pixels per
    // outline pixel); at the frame's left edge the left column is no outline: 58.
    const std::vector<Case> cases = {
        {"square changed in both (A 150, B 100)",
         {120, 100},
         {40, 30, 20, 20},
         150,
         100,
         0.0,
         -1,
         400,
         76,
         100,
         50,
         true},
        {"the same at the frame's edge",
         {120, 100},
         {0, 30, 20, 20},
         150,
         100,
         0.0,
         -1,
         400,
         58,
         100,
         50,
         true},
        {"B above A", {120, 100}, {40, 30, 20, 20}, 100, 150, 0.0, 1, 400, 76, 50, 100, true},
        // A hard shadow that B does not have: a step in A alone.
        {"step in A only (a shadow)",
         {120, 100},
         {40, 30, 20, 20},
         20,
         50,
         0.0,
         1,
         400,
         76,
         30,
         0,
         false},
        // A's step of 20 is below the 24 levels a change must have.
        {"step of A below the difference that counts",
         {120, 100},
         {40, 30, 20, 20},
         70,
         100,
         0.0,
         1,
         400,
         76,
         20,
         50,
         false},
        // 6 x 60: 360 pixels over 2 x 60 + 2 x 4 = 128 outline pixels, 2.8 per pixel.
        {"thin band", {120, 100}, {40, 20, 6, 60}, 150, 100, 0.0, -1, 360, 128, 100, 50, false},
        // Longer than 75 pixels: not measured.
        {"larger than the side limit",
         {200, 160},
         {40, 30, 80, 40},
         150,
         100,
         0.0,
         -1,
         3200,
         0,
         0,
         0,
         false},
        // 12 of 20 rows found by the other terms: 60% of it, not measured.
        {"found mostly already",
         {120, 100},
         {40, 30, 20, 20},
         150,
         100,
         0.6,
         -1,
         400,
         0,
         0,
         0,
         false},
        // 6 x 6 = 36 seeds in the frame, below the 40 a region needs: none labelled.
        {"too few seeds", {120, 100}, {40, 30, 6, 6}, 150, 100, 0.0, -1, 0, 0, 0, 0, false},
    };
    // In one go; in two steps with the outlines measured before the found counts (the
    // figures of a region found mostly already are then dropped again); and in two
    // steps with the found pixels counted as the regions are labelled.
    const char* const ways[] = {"", ", outlines first", ", found counted first"};
    for (const Case& c : cases)
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(std::string(c.name) + ways[way]);
            const Scene s = scene(c.size, c.rect, c.levelA, c.levelB, c.foundRows);
            LevelChanges level;
            cv::Mat out;
            if (way > 0) {
                const cv::Mat* found = way == 2 ? &s.found : nullptr;
                level.measureSide(s.d, s.a, s.b, s.valid, 1, way == 1, found);
                level.measureSide(s.d, s.a, s.b, s.valid, 0, way == 1, found);
                level.select(s.found, out);
            } else {
                level.find(s.d, s.a, s.b, s.valid, s.found, out);
            }
            EXPECT_EQ(cv::countNonZero(out), c.kept ? c.pixels : 0);
            if (c.pixels == 0) {
                EXPECT_TRUE(level.regions().empty());
                continue;
            }
            ASSERT_EQ(level.regions().size(), 1u);
            const LevelRegion& r = level.regions()[0];
            EXPECT_EQ(r.box, c.rect);
            EXPECT_EQ(r.sign, c.sign);
            EXPECT_EQ(r.pixels, c.pixels);
            EXPECT_EQ(r.seeds, c.pixels);
            EXPECT_EQ(r.outline, c.outline);
            EXPECT_DOUBLE_EQ(r.rawA, c.rawA);
            EXPECT_DOUBLE_EQ(r.rawB, c.rawB);
            if (c.outline > 0) {
                EXPECT_NEAR(r.stepA, (c.rawA + 1.0) / 5.0, 1e-6);
                EXPECT_NEAR(r.stepB, (c.rawB + 1.0) / 5.0, 1e-6);
            }
            EXPECT_EQ(r.kept, c.kept);
            if (c.kept) {
                EXPECT_EQ(cv::countNonZero(out(c.rect)), c.pixels);
            }
        }
}

// Seeds above 24 levels grow over pixels above 12 of the same sign; a ring of the other
// sign around the region (the gain field's halo) stays apart, and pixels outside the
// coverage never count.
TEST(LevelChanges, GrowsOverTheLowerThresholdOfOneSign) {
    const cv::Size size(120, 100);
    Scene s = scene(size, {40, 30, 20, 20}, 150, 100);
    s.d = cv::Mat(size, CV_32FC1, cv::Scalar(0));
    s.d(cv::Rect(40, 30, 20, 20)).setTo(-16);  // grown over, not a seed
    s.d(cv::Rect(44, 34, 12, 12)).setTo(-30);  // 144 seeds
    cv::Mat halo = cv::Mat::zeros(size, CV_8UC1);
    halo(cv::Rect(37, 27, 26, 26)).setTo(255);
    halo(cv::Rect(40, 30, 20, 20)).setTo(0);
    s.d.setTo(20, halo);
    s.d(cv::Rect(37, 27, 26, 3)).setTo(30);  // the halo's top wall: 78 seeds
    s.valid(cv::Rect(0, 0, 120, 10)).setTo(0);
    s.d(cv::Rect(0, 0, 120, 10)).setTo(-60);
    LevelChanges level;
    cv::Mat out;
    level.find(s.d, s.a, s.b, s.valid, s.found, out);
    // The halo (positive, 26 x 26 with a 3-pixel wall: 26^2 - 20^2 = 276 pixels) and
    // the square.
    ASSERT_EQ(level.regions().size(), 2u);
    const LevelRegion& ring = level.regions()[0];
    EXPECT_EQ(ring.sign, 1);
    EXPECT_EQ(ring.pixels, 276);
    EXPECT_EQ(ring.seeds, 78);
    EXPECT_FALSE(ring.kept);
    const LevelRegion& square = level.regions()[1];
    EXPECT_EQ(square.sign, -1);
    EXPECT_EQ(square.box, cv::Rect(40, 30, 20, 20));
    EXPECT_EQ(square.pixels, 400);
    EXPECT_EQ(square.seeds, 144);
    EXPECT_TRUE(square.kept);
    EXPECT_EQ(cv::countNonZero(out), 400);
}

}  // namespace
}  // namespace scenediff
