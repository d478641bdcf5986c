// The detector's response rules pinned on hand-computed neighbourhoods: which slot each
// interpixel pair refines, and what a slot holds when its pair does not refine.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "corners/corner_detector.h"

namespace scenediff {
namespace {

// A 7x7 image, centre (3, 3) = 100, its eight neighbours 100 + the given differences,
// the twelve pixels at distance 2 (and the rest) 0: every radius-2 line responds
// 2 * 100^2 with no interpixel term, so the confirmation never rejects.
struct Neighbourhood {
    int e, w, s, n, se, nw, sw, ne;
};

int responseOf(const Neighbourhood& d, int T) {
    cv::Mat img(7, 7, CV_8UC1, cv::Scalar(0));
    auto set = [&](int dr, int dc, int diff) { img.at<std::uint8_t>(3 + dr, 3 + dc) = 100 + diff; };
    set(0, 0, 0);
    set(0, 1, d.e);
    set(0, -1, d.w);
    set(1, 0, d.s);
    set(-1, 0, d.n);
    set(1, 1, d.se);
    set(-1, -1, d.nw);
    set(1, -1, d.sw);
    set(-1, 1, d.ne);
    const RowTable rows = makeRowTable(img.data, static_cast<std::ptrdiff_t>(img.step), img.rows);
    EXPECT_NE(CornerDetector::radius2Response(rows, 3, 3, T), 0);
    return CornerDetector::pixelResponse(rows, 3, 3, T, false);
}

TEST(CornerResponseRules, SlotsOfPairsThatDoNotRefineKeepTheirDiagonals) {
    struct Case {
        const char* name;
        Neighbourhood d;
        int want;
    } cases[] = {
        // rH = 45^2 + 35^2 = 3250, rV = 15^2 + 5^2 = 250, rD1 = 5^2 + 5^2 = 50,
        // rD2 = 60^2 + 5^2 = 3625. B1 = 225 + 175 - 3250 = -2850, rD1 - rH - B1 = -350:
        // slot1 stays 3250. B2 = 75 + 25 - 250 = -150, rD1 - rV - B2 = -50: slot2 stays
        // 250. B3 = 900 - 25 - 250 = 625 >= 0: slot3 stays at its start, rD1 = 50.
        // B4 = 2100 - 225 - 3250 = -1375, rD2 - rH - B4 = 1750: slot4 = 3250 - 1375^2 /
        // (3625 - 3250 + 2750) = 2645. R = 50 (a slot 3 starting from rV would give 250).
        {"third pair does not refine: slot 3 is rD1", {45, 35, 15, 5, 5, 5, 60, -5}, 50},
        // rH = 925, rV = 1525, rD1 = 425, rD2 = 250. B1 = -100 + 150 - 925 = -875,
        // rD1 - rH - B1 = 375: slot1 = 925 - 875^2 / 1250 = 312.5. B2 = 500 - 150 - 1525
        // = -1175, rD1 - rV - B2 = 75: slot2 = 1525 - 1175^2 / 1250 = 420.5. B3 = 375 +
        // 150 - 1525 = -1000, rD2 - rV - B3 = -275: slot3 stays rD1 = 425. B4 = 450 + 25
        // - 925 = -450, rD2 - rH - B4 = -225: slot4 stays rD2 = 250. R = 250 (a slot 4
        // starting from rH would give 312).
        {"fourth pair does not refine: slot 4 is rD2", {-5, 30, 25, -30, 20, 5, 15, -5}, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(responseOf(c.d, 10), c.want);
        // The smallest line response is the result here, so a T just below it passes
        // and a T equal to it rejects the line itself.
        EXPECT_EQ(responseOf(c.d, c.want - 1), c.want);
        EXPECT_EQ(responseOf(c.d, c.want), 0);
    }
}

}  // namespace
}  // namespace scenediff
