#include "corners/detector_variants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "corners/corner_detector.h"

namespace scenediff {
namespace {

struct GreyImage {
    cv::Mat mat;
    RowTable rows;

    explicit GreyImage(cv::Mat m) : mat(std::move(m)) {
        rows = makeRowTable(mat.data, static_cast<std::ptrdiff_t>(mat.step), mat.rows);
    }
};

IntTable toIntTable(const cv::Mat& m) {
    IntTable t = allocIntTable(m.cols, m.rows);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) t[y][x] = m.at<std::uint8_t>(y, x);
    return t;
}

// A 7x7 image, centre (3, 3) = 100, with the radius-1 ring e = 130, w = 110, s = 110,
// n = 80 and bright diagonals: rH = 1000, rV = 500, anticorrelated row and column.
GreyImage ringImage() {
    GreyImage img(cv::Mat(7, 7, CV_8UC1, cv::Scalar(255)));
    img.mat.at<std::uint8_t>(3, 3) = 100;
    img.mat.at<std::uint8_t>(3, 4) = 130;
    img.mat.at<std::uint8_t>(3, 2) = 110;
    img.mat.at<std::uint8_t>(4, 3) = 110;
    img.mat.at<std::uint8_t>(2, 3) = 80;
    return img;
}

TEST(DetectorVariants, MeasuresAgainstHandComputedValues) {
    GreyImage dot(cv::Mat(7, 7, CV_8UC1, cv::Scalar(0)));
    dot.mat.at<std::uint8_t>(3, 3) = 255;
    GreyImage bar(dot.mat.clone());
    bar.mat.row(3).setTo(255);  // a line through the centre: no change along the row
    GreyImage ring = ringImage();
    const IntTable ringTable = toIntTable(ring.mat);
    const int dotLine = 2 * 255 * 255;
    struct Case {
        const char* name;
        int got, want;
    } cases[] = {
        {"R1 dot", minChangeR1(dot.rows, 3, 3, 10), dotLine},
        {"R2 dot", minChangeR2(dot.rows, 3, 3, 10), dotLine},
        {"R3 dot", minChangeR3(dot.rows, 3, 3, 10), dotLine},
        {"R3 dot, line equal to T", minChangeR3(dot.rows, 3, 3, dotLine), 0},
        {"R1 bar", minChangeR1(bar.rows, 3, 3, 10), 0},
        {"R3 bar", minChangeR3(bar.rows, 3, 3, 10), 0},
        {"R3 reach outside the rows", minChangeR3(dot.rows, 2, 3, 10), 0},
        // m = min(500 - 300 + 200, 500 + 600 - 100) = 400, t = 900: 500 - 160000 / 1300.
        {"int step", tableResponseInt(ringTable, 3, 3, 10, false), 377},
        {"int step, closed form gives 0", tableResponseInt(ringTable, 3, 3, 10, true), 0},
        {"int step, column line equal to T", tableResponseInt(ringTable, 3, 3, 500, false), 0},
        // P = -500 - 1000, t = 2000: 1000 - 1500^2 / 3500 = 357.14.
        {"HV step", pixelResponseHV(ring.rows, 3, 3, 10, false), 357},
        {"HV step below T", pixelResponseHV(ring.rows, 3, 3, 358, false), 0},
        // (1500 - (int)sqrt(500^2 + 4 * 500^2)) / 2.
        {"HV closed form", pixelResponseHV(ring.rows, 3, 3, 10, true), 191},
        {"table closed form", tableResponse(ringTable, 3, 3, 10, true), 191},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(DetectorVariants, TableResponseIsThePixelResponseWithoutConfirmation) {
    // On grey data every single-precision term is exact, so wherever the radius-2 test
    // confirms, the int-table response equals the detector's, in both forms.
    GreyImage image(cv::Mat(60, 80, CV_8UC1));
    cv::RNG rng(17);
    rng.fill(image.mat, cv::RNG::UNIFORM, 0, 256);
    cv::blur(image.mat, image.mat, cv::Size(3, 3));
    const IntTable table = toIntTable(image.mat);
    int compared = 0;
    for (bool closedForm : {false, true}) {
        for (int y = 2; y < 58; ++y)
            for (int x = 2; x < 78; ++x) {
                if (CornerDetector::radius2Response(image.rows, y, x, 10) == 0) continue;
                ASSERT_EQ(tableResponse(table, y, x, 10, closedForm),
                          CornerDetector::pixelResponse(image.rows, y, x, 10, closedForm))
                    << x << ", " << y << (closedForm ? " closed form" : "");
                ++compared;
            }
    }
    EXPECT_GT(compared, 500);
}

TEST(DetectorVariants, ExtremeTableValuesSaturateInsteadOfOverflowing) {
    // A peak of INT_MAX in a sea of INT_MIN: differences of 2^32 - 1.
    IntTable table = allocIntTable(3, 3);
    table.fill(std::numeric_limits<int>::min());
    table[1][1] = std::numeric_limits<int>::max();
    EXPECT_EQ(CornerDetector::blockResponse(table, 1, 1, 0), std::numeric_limits<int>::max());
    // Clamped differences of -2^14: rH = rV = 2^29 and m = 0.
    EXPECT_EQ(tableResponseInt(table, 1, 1, 0, false), 1 << 29);
    EXPECT_EQ(tableResponse(table, 1, 1, 0, false), std::numeric_limits<int>::max());
}

TEST(DetectorVariants, IndexOfExtremeTakesTheFirst) {
    const std::uint8_t bytes[] = {3, 1, 1};
    const float floats[] = {3.0f, 1.0f, 1.0f};
    const double doubles[] = {1.0, 3.0, 3.0};
    const std::int32_t ints[] = {-1, 5, 5, -7, -7};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double withNan[] = {2.0, nan, 1.0, nan};
    struct Case {
        const char* name;
        int got, want;
    } cases[6];
    int i = 0;
    auto run = [&](const char* name, auto fn, auto* a, int n, int want) {
        int index = 99;
        fn(a, n, index);
        cases[i++] = {name, index, want};
    };
    run(
        "min bytes {3, 1, 1}", [](auto* a, int n, int& k) { indexOfMin(a, n, k); }, bytes, 3, 1);
    run(
        "min floats {3, 1, 1}", [](auto* a, int n, int& k) { indexOfMin(a, n, k); }, floats, 3, 1);
    run(
        "max doubles {1, 3, 3}", [](auto* a, int n, int& k) { indexOfMax(a, n, k); }, doubles, 3,
        1);
    run(
        "min ints", [](auto* a, int n, int& k) { indexOfMin(a, n, k); }, ints, 5, 3);
    run(
        "NaN never wins", [](auto* a, int n, int& k) { indexOfMin(a, n, k); }, withNan, 4, 2);
    run(
        "empty array", [](auto* a, int n, int& k) { indexOfMax(a, n, k); }, ints, 0, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// The line ends of each group, written out from the definition of the measures:
// (row, column) of one end, the other end mirrored through the centre.
struct LineEnd {
    int dr, dc;
};
const std::vector<std::vector<LineEnd>> GroupsR1 = {{{0, 1}, {1, 0}}, {{1, 1}, {1, -1}}};
const std::vector<std::vector<LineEnd>> GroupsR2 = {
    {{0, 2}, {2, 0}}, {{1, 2}, {2, -1}}, {{2, 1}, {1, -2}}};
const std::vector<std::vector<LineEnd>> GroupsR3 = {
    {{0, 3}, {3, 0}}, {{1, 3}, {3, -1}}, {{2, 2}, {2, -2}}, {{3, 1}, {1, -3}}};

TEST(DetectorVariants, EveryLineOfEveryGroupIsReadAtItsOwnEnds) {
    // Centre 100 on a black 9x9 image: every line responds 2 * 100^2 = 20000. One line
    // at a time gets ends of 90 and 95, so it responds 10^2 + 5^2 = 125, which must be
    // the result; a line read at a wrong offset sees black and leaves 20000. With T at
    // 125 that line's group rejects.
    struct Measure {
        const char* name;
        int (*fn)(const RowTable&, int, int, int);
        const std::vector<std::vector<LineEnd>>* groups;
    } measures[] = {{"R1", minChangeR1, &GroupsR1},
                    {"R2", minChangeR2, &GroupsR2},
                    {"R3", minChangeR3, &GroupsR3}};
    for (const Measure& m : measures) {
        for (std::size_t g = 0; g < m.groups->size(); ++g)
            for (const LineEnd& l : (*m.groups)[g]) {
                SCOPED_TRACE(testing::Message() << m.name << " group " << g + 1 << " line (" << l.dr
                                                << ", " << l.dc << ")");
                GreyImage img(cv::Mat(9, 9, CV_8UC1, cv::Scalar(0)));
                img.mat.at<std::uint8_t>(4, 4) = 100;
                img.mat.at<std::uint8_t>(4 + l.dr, 4 + l.dc) = 90;
                img.mat.at<std::uint8_t>(4 - l.dr, 4 - l.dc) = 95;
                EXPECT_EQ(m.fn(img.rows, 4, 4, 10), 125);
                EXPECT_EQ(m.fn(img.rows, 4, 4, 125), 0);
                EXPECT_EQ(m.fn(img.rows, 4, 4, 124), 125);
            }
        SCOPED_TRACE(m.name);
        GreyImage plain(cv::Mat(9, 9, CV_8UC1, cv::Scalar(0)));
        plain.mat.at<std::uint8_t>(4, 4) = 100;
        EXPECT_EQ(m.fn(plain.rows, 4, 4, 10), 20000);
    }
}

TEST(DetectorVariants, SinglePixelResponsesStopAtTheRightEdge) {
    // A bright dot in the last columns of a 9-wide image: a measure that reached past
    // the row would read the next row's first pixels (or past the image on the last
    // rows) and call the dot a corner. Each must give 0 once its reach leaves the row.
    struct Measure {
        const char* name;
        int reach;
        int (*fn)(const RowTable&, int, int, int);
    } measures[] = {
        {"minChangeR1", 1, minChangeR1},
        {"minChangeR2", 2, minChangeR2},
        {"minChangeR3", 3, minChangeR3},
        {"pixelResponseHV", 1,
         [](const RowTable& t, int r, int c, int T) { return pixelResponseHV(t, r, c, T, false); }},
        {"pixelResponseHV closed form", 1,
         [](const RowTable& t, int r, int c, int T) { return pixelResponseHV(t, r, c, T, true); }},
        {"pixelResponse", 2,
         [](const RowTable& t, int r, int c, int T) {
             return CornerDetector::pixelResponse(t, r, c, T, false);
         }},
        {"radius2Response", 2, CornerDetector::radius2Response},
    };
    const int W = 9;
    for (const Measure& m : measures) {
        for (int c = W - m.reach - 1; c < W; ++c) {
            SCOPED_TRACE(testing::Message() << m.name << " at column " << c);
            GreyImage img(cv::Mat(9, W, CV_8UC1, cv::Scalar(0)));
            img.mat.at<std::uint8_t>(4, c) = 255;
            const int got = m.fn(img.rows, 4, c, 10);
            if (c + m.reach < W)
                EXPECT_NE(got, 0);
            else
                EXPECT_EQ(got, 0);
        }
    }
}

}  // namespace
}  // namespace scenediff
