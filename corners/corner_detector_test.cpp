#include "corners/corner_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "numeric/fast_paths.h"
#include "tools/demo_scene.h"
#include "tools/photo_pairs.h"

namespace scenediff {
namespace {

using Points = std::vector<std::pair<int, int>>;  // (x, y)

// A grey image with its row table; the table points into the Mat's pixels.
struct GreyImage {
    cv::Mat mat;
    RowTable rows;

    explicit GreyImage(cv::Mat m) : mat(std::move(m)) {
        rows = makeRowTable(mat.data, static_cast<std::ptrdiff_t>(mat.step), mat.rows);
    }
};

GreyImage uniform(int width, int height, int value) {
    return GreyImage(cv::Mat(height, width, CV_8UC1, value));
}

GreyImage noise(int width, int height, unsigned seed) {
    cv::Mat m(height, width, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return GreyImage(m);
}

GreyImage fromPatch(const int (&p)[5][5]) {
    cv::Mat m(5, 5, CV_8UC1);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) m.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(p[r][c]);
    return GreyImage(m);
}

// Runs a fresh detector and returns the stored corners.
struct Detection {
    ByteTable map;
    CornerCoords xs{}, ys{};
    int count = 0;
    Points points;
};

Detection detect(const GreyImage& image, DetectionThresholds thr) {
    Detection d;
    d.map = allocByteTable(image.mat.cols, image.mat.rows);
    CornerDetector detector(image.mat.cols, image.mat.rows);
    detector.detect(image.rows, d.map, d.xs, d.ys, thr);
    d.count = detector.cornerCount();
    for (int i = 0; i < std::min(d.count, MaxCorners); ++i) d.points.emplace_back(d.xs[i], d.ys[i]);
    return d;
}

TEST(CornerDetector, FindsOnlyRealCornersWhateverTheSize) {
    GreyImage dot = uniform(40, 30, 20);
    dot.mat.at<std::uint8_t>(17, 23) = 230;
    GreyImage smallDot = uniform(8, 8, 0);
    smallDot.mat.at<std::uint8_t>(4, 4) = 255;
    GreyImage nineDot = uniform(9, 9, 0);
    nineDot.mat.at<std::uint8_t>(4, 4) = 255;
    struct Case {
        const char* name;
        GreyImage image;
        DetectionThresholds thr;
        Points want;
    } cases[] = {
        {"uniform, full resolution", uniform(64, 48, 128), {0, 10}, {}},
        {"uniform, coarse to fine", uniform(64, 48, 128), {1, 10}, {}},
        {"single bright pixel", dot, {0, 10}, {{23, 17}}},
        {"0x0", uniform(0, 0, 0), {0, 10}, {}},
        {"1x1", uniform(1, 1, 255), {0, 10}, {}},
        {"8x8 is below the margins", smallDot, {0, 10}, {}},
        {"9x9 has one examined pixel", nineDot, {0, 10}, {{4, 4}}},
        {"19x19 is below the coarse margins", noise(19, 19, 4), {1, 10}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Detection d = detect(c.image, c.thr);
        EXPECT_EQ(d.count, static_cast<int>(c.want.size()));
        EXPECT_EQ(d.points, c.want);
    }
}

TEST(CornerDetector, MapMarksTheCornerAndItsPositionCodes) {
    GreyImage image = uniform(20, 16, 0);
    image.mat.at<std::uint8_t>(7, 9) = 255;
    Detection d = detect(image, {0, 10});
    ASSERT_EQ(d.count, 1);
    const int want[3][3] = {{2, 3, 4}, {5, 1, 6}, {7, 8, 9}};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool near = std::abs(y - 7) <= 1 && std::abs(x - 9) <= 1;
            EXPECT_EQ(d.map[y][x], near ? want[y - 6][x - 8] : 0)
                << "at (" << x << ", " << y << ")";
        }
}

// Sizes that are not multiples of 4, so the coarse margin 4 * (size / 4) - 9 differs
// from size - 5 - 4.
constexpr int MarginW = 63, MarginH = 46;

TEST(CornerDetector, CornersStayInsideTheMarginsOfTheirMode) {
    struct Case {
        const char* name;
        DetectionThresholds thr;
        int lo, hiX, hiY;
    } cases[] = {
        {"full resolution, thr0 = 0", {0, 10}, 4, MarginW - 5, MarginH - 5},
        {"full resolution, thr0 = -5", {-5, 10}, 4, MarginW - 5, MarginH - 5},
        {"coarse to fine", {1, 10}, 8, 4 * (MarginW / 4) - 9, 4 * (MarginH / 4) - 9},
    };
    GreyImage image = noise(MarginW, MarginH, 7);
    Points fullResolution;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Detection d = detect(image, c.thr);
        ASSERT_GT(d.count, 20);
        for (std::size_t i = 0; i < d.points.size(); ++i) {
            const auto [x, y] = d.points[i];
            EXPECT_TRUE(x >= c.lo && x <= c.hiX && y >= c.lo && y <= c.hiY) << x << ", " << y;
            if (i > 0) {
                const auto [px, py] = d.points[i - 1];
                EXPECT_TRUE(py < y || (py == y && px < x)) << "raster order";
            }
        }
        if (c.thr[0] <= 0) {
            if (fullResolution.empty()) fullResolution = d.points;
            EXPECT_EQ(d.points, fullResolution);
        }
    }
    // A single dot right on, and right beyond, each margin of each mode.
    struct Dot {
        const char* name;
        DetectionThresholds thr;
        int x, y;
        bool found;
    } dots[] = {
        {"full: first row and column", {0, 10}, 4, 4, true},
        {"full: column 3", {0, 10}, 3, 10, false},
        {"full: row 3", {0, 10}, 10, 3, false},
        {"full: last row and column", {0, 10}, MarginW - 5, MarginH - 5, true},
        {"full: column width - 4", {0, 10}, MarginW - 4, 20, false},
        {"full: row height - 4", {0, 10}, 20, MarginH - 4, false},
        {"coarse: first row and column", {1, 10}, 8, 8, true},
        {"coarse: column 7", {1, 10}, 7, 20, false},
        {"coarse: row 7", {1, 10}, 20, 7, false},
        {"coarse: last row and column",
         {1, 10},
         4 * (MarginW / 4) - 9,
         4 * (MarginH / 4) - 9,
         true},
        {"coarse: one column beyond", {1, 10}, 4 * (MarginW / 4) - 8, 20, false},
        {"coarse: one row beyond", {1, 10}, 20, 4 * (MarginH / 4) - 8, false},
    };
    for (const Dot& c : dots) {
        SCOPED_TRACE(c.name);
        GreyImage dot = uniform(MarginW, MarginH, 0);
        dot.mat.at<std::uint8_t>(c.y, c.x) = 255;
        Detection d = detect(dot, c.thr);
        const Points want = c.found ? Points{{c.x, c.y}} : Points{};
        EXPECT_EQ(d.points, want);
    }
}

// 5x5 neighbourhoods, centre at (2, 2), chosen so that each threshold sits exactly on
// one boundary of the response.
constexpr int InterpixelPatch[5][5] = {{40, 100, 100, 140, 0},
                                       {60, 0, 160, 200, 100},
                                       {80, 200, 128, 120, 140},
                                       {160, 200, 40, 120, 160},
                                       {40, 60, 100, 255, 40}};  // refined row slot = 64 exactly
constexpr int RowLinePatch[5][5] = {{255, 255, 255, 255, 255},
                                    {255, 150, 150, 150, 255},
                                    {255, 110, 100, 110, 255},
                                    {255, 150, 150, 150, 255},
                                    {255, 255, 255, 255, 255}};  // rH = 200, the minimum
constexpr int Radius2LinePatch[5][5] = {
    {255, 120, 255, 255, 255},
    {255, 150, 150, 150, 255},
    {255, 150, 100, 150, 255},
    {255, 150, 150, 150, 255},
    {255, 255, 255, 120, 255}};  // radius-1 lines 5000, r4 = 800
constexpr int ClosedFormPatch[5][5] = {
    {255, 255, 255, 255, 255},
    {255, 100, 80, 100, 255},
    {255, 110, 100, 130, 255},
    {255, 100, 110, 100, 255},
    {255, 255, 255, 255, 255}};  // (1500 - (int)sqrt(1250000)) / 2 = 191

TEST(CornerDetector, PixelResponseThresholdBoundaries) {
    struct Case {
        const char* name;
        const int (&patch)[5][5];
        int T;
        bool closedForm;
        int want;
    } cases[] = {
        {"interpixel minimum equal to T passes and keeps T", InterpixelPatch, 64, false, 64},
        {"interpixel minimum below T", InterpixelPatch, 65, false, 0},
        {"row line response above T", RowLinePatch, 199, false, 200},
        {"row line response equal to T", RowLinePatch, 200, false, 0},
        {"radius-2 line above T confirms", Radius2LinePatch, 799, false, 5000},
        {"radius-2 line equal to T rejects", Radius2LinePatch, 800, false, 0},
        {"closed form equal to T passes", ClosedFormPatch, 191, true, 191},
        {"closed form below T", ClosedFormPatch, 192, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GreyImage image = fromPatch(c.patch);
        EXPECT_EQ(CornerDetector::pixelResponse(image.rows, 2, 2, c.T, c.closedForm), c.want);
    }
}

TEST(CornerDetector, Radius2SixthPairIsNotThresholdedAndSquaresIn64Bits) {
    // The closing pair (line 6 -> line 1 reversed) has P = -47250, so P^2 exceeds 32
    // bits; its value 97 is below T = 100 yet only takes part in the minimum.
    const int patch[5][5] = {{200, 100, 250, 100, 250},
                             {250, 50, 50, 50, 250},
                             {45, 50, 50, 50, 25},
                             {0, 50, 50, 50, 200},
                             {0, 200, 50, 0, 250}};
    GreyImage image = fromPatch(patch);
    EXPECT_EQ(CornerDetector::radius2Response(image.rows, 2, 2, 100), 97);
    // Reads that would leave the image are refused rather than made.
    EXPECT_EQ(CornerDetector::radius2Response(image.rows, 1, 2, 100), 0);
    EXPECT_EQ(CornerDetector::pixelResponse(image.rows, 3, 2, 100, false), 0);
}

TEST(CornerDetector, BlockResponseRejectsAtTheThreshold) {
    IntTable sums = allocIntTable(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) sums[r][c] = 0;
    sums[1][1] = 100;  // every pair sums to 2 * 100^2 = 20000
    EXPECT_EQ(CornerDetector::blockResponse(sums, 1, 1, 19999), 20000);
    EXPECT_EQ(CornerDetector::blockResponse(sums, 1, 1, 20000), 0);
    sums[0][0] = 100;  // first diagonal drops to 10000
    EXPECT_EQ(CornerDetector::blockResponse(sums, 1, 1, 9999), 10000);
    EXPECT_EQ(CornerDetector::blockResponse(sums, 0, 1, 0), 0) << "window outside the table";
}

// Two equal responses in one window: exactly one survives, the one that finds the
// other in its non-strict half.
class SuppressionTest : public ::testing::Test {
  protected:
    static constexpr int W = 16, H = 14;
    IntTable responses = allocIntTable(W, H);
    ByteTable map = allocByteTable(W, H);
    CornerCoords xs{}, ys{};
    int count = -1;

    Points suppress(int radius) {
        suppressNonMaxima(responses, map, xs, ys, count, W, H, radius);
        Points p;
        for (int i = 0; i < count; ++i) p.emplace_back(xs[i], ys[i]);
        return p;
    }
};

TEST_F(SuppressionTest, TieRuleKeepsExactlyOneOfTwoEqualCells) {
    struct Case {
        const char* name;
        int dx, dy;  // second cell relative to the first at (6, 6)
        int radius;
        Points want;
    } cases[] = {
        {"horizontal pair keeps the right one", 1, 0, 3, {{7, 6}}},
        {"vertical pair keeps the lower one", 0, 1, 3, {{6, 7}}},
        {"falling diagonal keeps the lower right", 1, 1, 3, {{7, 7}}},
        {"rising diagonal keeps the lower left", -1, 1, 3, {{5, 7}}},
        {"radius 2, horizontal", 1, 0, 2, {{7, 6}}},
        {"radius 2, vertical", 0, 1, 2, {{6, 7}}},
        {"3 apart: one window at radius 3", 3, 0, 3, {{9, 6}}},
        {"3 apart: two windows at radius 2", 3, 0, 2, {{6, 6}, {9, 6}}},
        {"(3, 2) lies outside the radius-3 disc", 3, 2, 3, {{6, 6}, {9, 8}}},
        {"any other radius finds nothing", 1, 0, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        responses.fill(0);
        map.fill(0);
        responses[6][6] = 50;
        responses[6 + c.dy][6 + c.dx] = 50;
        EXPECT_EQ(suppress(c.radius), c.want);
        for (const auto& [x, y] : c.want)
            EXPECT_EQ(isLocalMaximum(responses, y, x, c.radius), true);
    }
}

TEST_F(SuppressionTest, CountsEveryMaximumButStoresAtMostMaxCorners) {
    // A checkerboard of isolated peaks at spacing 4 on a larger table.
    const int size = 4 * 80;
    IntTable big = allocIntTable(size, size);
    ByteTable bigMap = allocByteTable(size, size);
    Points all;
    for (int y = 4; y < size - 4; y += 4)
        for (int x = 4; x < size - 4; x += 4) {
            big[y][x] = 1 + (x + y) % 7;
            all.emplace_back(x, y);
        }
    ASSERT_GT(all.size(), static_cast<std::size_t>(MaxCorners));
    suppressNonMaxima(big, bigMap, xs, ys, count, size, size, 3);
    EXPECT_EQ(count, static_cast<int>(all.size()));
    for (int i = 0; i < MaxCorners; ++i) {
        ASSERT_EQ(xs[i], all[static_cast<std::size_t>(i)].first) << i;
        ASSERT_EQ(ys[i], all[static_cast<std::size_t>(i)].second) << i;
    }
    int ones = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) ones += bigMap[y][x] == 1;
    EXPECT_EQ(ones, count) << "the map marks every maximum, stored or not";
}

}  // namespace
}  // namespace scenediff

namespace scenediff {
namespace {

// The window halves written out row by row, as the suppression is defined: for each
// row offset, the columns of the strict half; the rest of the window is non-strict.
bool referenceMaximum(const IntTable& t, int r, int c, int radius) {
    const int a = t[r][c];
    if (a <= 0 || (radius != 2 && radius != 3)) return false;
    for (int dr = -radius; dr <= radius; ++dr) {
        const int reach = radius == 2 ? 2 : (std::abs(dr) == 3 ? 1 : (std::abs(dr) == 2 ? 2 : 3));
        for (int dc = -reach; dc <= reach; ++dc) {
            if (dr == 0 && dc == 0) continue;
            const bool strict =
                dr > 1 || (dr == 1 && dc >= -1) || (dr == 0 && dc > 0) || (dr == -1 && dc >= 2);
            const int v = t[r + dr][c + dc];
            if (strict ? !(a > v) : !(a >= v)) return false;
        }
    }
    return true;
}

TEST(CornerDetector, FastPathsAgreeWithTheStraightforwardForms) {
    // Small values make ties frequent, so the tie rule is exercised everywhere.
    const int w = 90, h = 70;
    IntTable t = allocIntTable(w, h);
    cv::RNG rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t[y][x] = rng.uniform(-1, 4);
    for (int radius : {2, 3}) {
        SCOPED_TRACE(radius);
        int disagreements = 0;
        for (int y = radius; y < h - radius; ++y)
            for (int x = radius; x < w - radius; ++x)
                disagreements +=
                    isLocalMaximum(t, y, x, radius) != referenceMaximum(t, y, x, radius);
        EXPECT_EQ(disagreements, 0);
    }

    // detect's row pre-pass against pixelResponse pixel by pixel, on a blurred noise
    // image where every stage of the response has work to do.
    GreyImage image = noise(w, h, 9);
    cv::blur(image.mat, image.mat, cv::Size(3, 3));
    ByteTable map = allocByteTable(w, h);
    CornerCoords xs{}, ys{};
    CornerDetector detector(w, h);
    detector.detect(image.rows, map, xs, ys, {0, 10});
    int nonzero = 0, disagreements = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool inside = y >= 4 && y < h - 4 && x >= 4 && x < w - 4;
            const int want =
                inside ? CornerDetector::pixelResponse(image.rows, y, x, 10, false) : 0;
            disagreements += detector.responses()[y][x] != want;
            nonzero += want != 0;
        }
    EXPECT_EQ(disagreements, 0);
    EXPECT_GT(nonzero, 100);
}

// Everything a detection leaves behind, for comparing the fast and reference forms.
struct FullDetection {
    std::vector<std::int32_t> responses;
    std::vector<std::uint8_t> map;
    std::vector<std::int32_t> xs, ys;
    int count = 0;
};

FullDetection detectAll(CornerDetector& detector, const GreyImage& image, DetectionThresholds thr,
                        bool fast) {
    setFastPaths(fast);
    FullDetection d;
    ByteTable map = allocByteTable(image.mat.cols, image.mat.rows);
    CornerCoords xs{}, ys{};
    detector.detect(image.rows, map, xs, ys, thr);
    setFastPaths(true);
    const IntTable& r = detector.responses();
    if (r.block()) d.responses.assign(r.block(), r.block() + r.rowCount() * r.colCount());
    if (map.block()) d.map.assign(map.block(), map.block() + map.rowCount() * map.colCount());
    d.count = detector.cornerCount();
    d.xs.assign(xs.begin(), xs.begin() + std::min(d.count, MaxCorners));
    d.ys.assign(ys.begin(), ys.begin() + std::min(d.count, MaxCorners));
    return d;
}

void expectSameDetection(const FullDetection& fast, const FullDetection& ref) {
    EXPECT_EQ(fast.count, ref.count);
    EXPECT_EQ(fast.xs, ref.xs);
    EXPECT_EQ(fast.ys, ref.ys);
    EXPECT_TRUE(fast.responses == ref.responses) << "response tables differ";
    EXPECT_TRUE(fast.map == ref.map) << "corner maps differ";
}

// Every vector form of the detector this CPU runs, lowest first.
std::vector<DetectorSimd> supportedForms() {
    std::vector<DetectorSimd> forms = {DetectorSimd::Sse2};
    if (supportedDetectorSimd() >= DetectorSimd::Avx2) forms.push_back(DetectorSimd::Avx2);
    if (supportedDetectorSimd() >= DetectorSimd::Avx512) forms.push_back(DetectorSimd::Avx512);
    return forms;
}

const char* formName(DetectorSimd form) {
    return form == DetectorSimd::Avx512 ? "AVX-512" : form == DetectorSimd::Avx2 ? "AVX2" : "SSE2";
}

// The fast detection with each supported form against the reference one, on each of
// `threads` OpenCV thread counts (0: the count in force).
void expectEveryFormAsTheReference(const GreyImage& image, DetectionThresholds thr,
                                   int minCorners = 0, std::vector<int> threads = {0}) {
    const int w = image.mat.cols, h = image.mat.rows;
    CornerDetector ref(w, h);
    const FullDetection want = detectAll(ref, image, thr, false);
    EXPECT_GE(want.count, minCorners);
    const int before = cv::getNumThreads();
    for (const DetectorSimd form : supportedForms()) {
        for (const int n : threads) {
            SCOPED_TRACE(std::string(formName(form)) + ", threads " + std::to_string(n));
            if (n > 0) cv::setNumThreads(n);
            setDetectorSimd(form);
            CornerDetector fast(w, h);
            const FullDetection got = detectAll(fast, image, thr, true);
            setDetectorSimd(supportedDetectorSimd());
            cv::setNumThreads(before);
            expectSameDetection(got, want);
        }
    }
}

// Squares of random grey levels: many strong corners, some flat areas, exact ties.
GreyImage blocks(int width, int height, int cell, unsigned seed) {
    cv::Mat small((height + cell - 1) / cell, (width + cell - 1) / cell, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat m;
    cv::resize(small, m, cv::Size(small.cols * cell, small.rows * cell), 0, 0, cv::INTER_NEAREST);
    return GreyImage(m(cv::Rect(0, 0, width, height)).clone());
}

GreyImage blackAndWhite(int width, int height, unsigned seed) {
    GreyImage image = noise(width, height, seed);
    cv::threshold(image.mat, image.mat, 127, 255, cv::THRESH_BINARY);
    return image;
}

TEST(CornerDetectorFastPath, EqualsTheReferenceOnRandomImages) {
    struct Case {
        const char* name;
        DetectionThresholds thr;
    } cases[] = {
        {"the extraction's thresholds", {0, 10}},
        {"T = 0", {0, 0}},
        {"large T", {0, 3000}},
        {"largest T of the 16-bit line tests", {0, 65534}},
        {"T beyond the 16-bit tests (reference loop)", {0, 65535}},
        {"negative T (reference loop)", {0, -3}},
        {"coarse-to-fine mode", {4, 10}},
    };
    const int sizes[][2] = {{5, 5}, {9, 9}, {12, 30}, {25, 11}, {37, 40}, {64, 48}, {101, 77}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        for (const auto& s : sizes) {
            for (int kind = 0; kind < 4; ++kind) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(s[0]) + "x" +
                             std::to_string(s[1]) + ", kind " + std::to_string(kind));
                // Kind 3, pixels of 0 and 255 only, gives the largest differences and
                // pair terms of the refinements.
                const GreyImage image = kind == 0   ? noise(s[0], s[1], ++seed)
                                        : kind == 1 ? blocks(s[0], s[1], 3, ++seed)
                                        : kind == 2 ? blocks(s[0], s[1], 7, ++seed)
                                                    : blackAndWhite(s[0], s[1], ++seed);
                expectEveryFormAsTheReference(image, c.thr);
            }
        }
    }
}

TEST(CornerDetectorFastPath, ReusedDetectorClearsWhatAnotherModeLeft) {
    // A coarse run fills cells the fast full-resolution run only rewrites inside its
    // margins; the result must still be that of a fresh reference detection, also when
    // a fast run before the coarse one had already cleared the frame once.
    const GreyImage first = blocks(90, 70, 5, 11u), second = noise(90, 70, 12u);
    CornerDetector reused(90, 70), fresh(90, 70);
    detectAll(reused, second, {0, 10}, true);
    detectAll(reused, first, {3, 10}, true);
    detectAll(reused, first, {0, 10}, true);
    expectSameDetection(detectAll(reused, second, {0, 10}, true),
                        detectAll(fresh, second, {0, 10}, false));
}

TEST(CornerDetectorFastPath, EqualsTheReferenceOnDemoSceneFrames) {
    const DemoScene scene(640, 480, 1u, 23);
    DemoFrame frame;
    scene.renderFrame(7, RenderSettings{}, frame);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "image A, smoothed" : "image B");
        cv::Mat grey;
        cv::cvtColor(which == 0 ? frame.imageA : frame.imageB, grey, cv::COLOR_BGR2GRAY);
        if (which == 0) cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        expectEveryFormAsTheReference(GreyImage(grey), {0, 10}, 50);
    }
}

// Real photographs (Debian's opencv-doc package), textured enough that thousands of
// pixels reach the refinement and the radius-2 test: both images of a pair made from
// each, at the full and the half level's size.
TEST(CornerDetectorFastPath, EqualsTheReferenceOnRealPhotographs) {
    const std::string dir = "/usr/share/doc/opencv-doc/examples/data/";
    for (const char* name : {"building.jpg", "aero1.jpg"}) {
        const cv::Mat photo = cv::imread(dir + name, cv::IMREAD_COLOR);
        if (photo.empty()) GTEST_SKIP() << "no " << dir << name << " (package opencv-doc)";
        for (const cv::Size size : {cv::Size(640, 480), cv::Size(320, 240)}) {
            cv::Mat a, b;
            makePhotoPair(photo, size.width, size.height, 1, 3, a, b);
            for (const cv::Mat* colour : {&a, &b}) {
                SCOPED_TRACE(std::string(name) + (colour == &a ? " A " : " B ") +
                             std::to_string(size.width));
                cv::Mat grey;
                cv::cvtColor(*colour, grey, cv::COLOR_BGR2GRAY);
                expectEveryFormAsTheReference(GreyImage(grey), {0, 10}, 300, {1, 4, 15});
            }
        }
    }
}

// Single bright pixels on black at every `step` pixels from (x0, y0) on; each is one
// corner (its window never reaches the next), with a grey level of its own.
GreyImage dots(int width, int height, int x0, int y0, int step, bool equalLevels) {
    cv::Mat m(height, width, CV_8UC1, cv::Scalar(0));
    int i = 0;
    for (int y = y0; y < height; y += step)
        for (int x = x0; x < width; x += step, ++i)
            m.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(equalLevels ? 255 : 120 + i % 136);
    return GreyImage(m);
}

// The inputs a vector form can get wrong: responses of every size next to the image
// edges and the row ends, row lengths that are no multiple of sixteen, thresholds
// exactly at a line response or at a final response, ties, flat 0 and 255 images,
// and more maxima than the corner arrays hold.
TEST(CornerDetectorFastPath, EveryFormEqualsTheReferenceOnAdversarialImages) {
    // A corner as near the edges as detection allows, in each corner of the image,
    // for widths on both sides of the vector widths.
    // Widths 39..41 and 71..73 put 31..33 and 63..65 pixels between the margins, on
    // both sides of the 32-pixel blocks of the widest form.
    for (int w : {9, 15, 16, 20, 23, 24, 25, 31, 32, 33, 39, 40, 41, 47, 57, 71, 72, 73}) {
        SCOPED_TRACE("bright pixels at the first and last allowed positions, width " +
                     std::to_string(w));
        cv::Mat m(17, w, CV_8UC1, cv::Scalar(0));
        for (const cv::Point p : {cv::Point(4, 4), cv::Point(w - 5, 4), cv::Point(4, 12),
                                  cv::Point(w - 5, 12)})
            m.at<std::uint8_t>(p) = 200;
        const GreyImage image(m);
        expectEveryFormAsTheReference(image, {0, 10}, 1);
        // Pinned: each lone pixel inside the margins is a corner (they merge into one
        // window only where they lie within 3 of each other).
        const Detection d = detect(image, {0, 10});
        EXPECT_EQ(d.points.front(), std::make_pair(4, 4));
        EXPECT_EQ(d.points.back(), std::make_pair(w - 5, 12));
        // Worked by hand: all eight neighbours and all twelve radius-2 pixels of a
        // lone 200 differ by -200, so every line response is 2 * 200^2 = 80000, no pair
        // term is negative (B = 2 * 200^2 - 80000 = 0, P = 0) and the response is 80000.
        for (const DetectorSimd form : supportedForms()) {
            SCOPED_TRACE(formName(form));
            setDetectorSimd(form);
            CornerDetector det(w, 17);
            const FullDetection got = detectAll(det, image, {0, 10}, true);
            setDetectorSimd(supportedDetectorSimd());
            if (w >= 9) {
                EXPECT_EQ(got.responses[static_cast<std::size_t>(4 * w + 4)], 80000);
                EXPECT_EQ(got.responses[static_cast<std::size_t>(12 * w + w - 5)], 80000);
            }
        }
    }
    // Thresholds taken from the reference's own responses and line responses, so that
    // some pixels sit exactly at each boundary: a final minimum equal to T passes, a
    // line response equal to T fails. 65025 = 255^2 is a line response of every pixel
    // next to a 0/255 edge.
    {
        const GreyImage bw = blackAndWhite(61, 45, 7u);
        const GreyImage smooth = blocks(61, 45, 3, 8u);
        for (const GreyImage* image : {&bw, &smooth}) {
            CornerDetector ref(61, 45);
            const FullDetection base = detectAll(ref, *image, {0, 10}, false);
            std::vector<int> thresholds = {65024, 65025, 65026, 2 * 255 * 255 / 2};
            for (std::size_t i = 0; i < base.responses.size(); i += 97)
                if (base.responses[i] > 0) thresholds.push_back(base.responses[i]);
            for (const int T : thresholds) {
                SCOPED_TRACE((image == &bw ? "0/255 noise, T = " : "grey squares, T = ") +
                             std::to_string(T));
                expectEveryFormAsTheReference(*image, {0, T});
            }
        }
    }
    struct Case {
        const char* name;
        GreyImage image;
        int minCorners;
    } cases[] = {
        {"all 0", uniform(50, 37, 0), 0},
        {"all 255", uniform(50, 37, 255), 0},
        {"tiny 9x9 noise", noise(9, 9, 21u), 0},
        {"8x40 (too few rows)", noise(40, 8, 22u), 0},
        // Equal responses in every window: the tie rule decides every corner.
        {"pairs of equal bright pixels", [] {
             cv::Mat m(40, 53, CV_8UC1, cv::Scalar(0));
             for (int y = 5; y < 35; y += 9)
                 for (int x = 5; x < 47; x += 9) {
                     m.at<std::uint8_t>(y, x) = m.at<std::uint8_t>(y, x + 1) = 255;
                     m.at<std::uint8_t>(y + 4, x) = m.at<std::uint8_t>(y + 5, x) = 255;
                 }
             return GreyImage(m);
         }(), 10},
        {"equal dots 4 apart", dots(45, 39, 4, 4, 4, true), 50},
        {"6084 dots: more maxima than the arrays hold", dots(320, 320, 4, 4, 4, false),
         MaxCorners + 1},
        {"0/255 noise, width 1 past sixteen", blackAndWhite(4 + 16 + 5, 30, 23u), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectEveryFormAsTheReference(c.image, {0, 10}, c.minCorners);
    }
    // Pinned: two equal horizontal neighbours leave the right one, two equal vertical
    // ones the lower one.
    const Detection pairs = detect(cases[4].image, {0, 10});
    ASSERT_FALSE(pairs.points.empty());
    EXPECT_EQ(pairs.points[0], std::make_pair(6, 5));
    EXPECT_EQ(pairs.points[1], std::make_pair(15, 5));
    EXPECT_EQ(std::count(pairs.points.begin(), pairs.points.end(), std::make_pair(5, 9)), 0);
    EXPECT_EQ(std::count(pairs.points.begin(), pairs.points.end(), std::make_pair(5, 10)), 1);
    const Detection many = detect(cases[6].image, {0, 10});
    EXPECT_EQ(many.count, 78 * 78);
    EXPECT_EQ(many.points.back(), std::make_pair(4 + 4 * (MaxCorners % 78 - 1), 4 + 4 * (MaxCorners / 78)));
}

// The detector's own list of maxima is every cell of the map that holds 1, in raster
// order, after each form's full-resolution detection, also past MaxCorners, alone and
// in a joint detection; a detection that kept no such list says so.
TEST(CornerDetectorFastPath, MaximaListHoldsEveryMaximumOfTheMap) {
    struct Case {
        const char* name;
        GreyImage image;
        DetectionThresholds thr;
        bool fast, storedOnly, listed;
    };
    const Case cases[] = {
        {"squares", blocks(203, 97, 5, 3), {0, 10}, true, false, true},
        {"dots past MaxCorners", dots(320, 320, 4, 4, 4, false), {0, 10}, true, false, true},
        {"reference form", blocks(203, 97, 5, 3), {0, 10}, false, false, false},
        {"coarse-to-fine mode", blocks(203, 97, 5, 3), {5, 10}, true, false, false},
        {"ended at the stored corners", dots(320, 320, 4, 4, 4, false), {0, 10}, true, true, false},
    };
    const int before = cv::getNumThreads();
    for (const Case& c : cases)
        for (const DetectorSimd form : supportedForms())
            for (const int threads : {1, 4})
                for (const bool joint : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << c.name << ", " << formName(form) << ", " << threads
                                 << " threads" << (joint ? ", joint" : ""));
                    if (c.storedOnly && !joint) continue;  // only a job can ask for it
                    cv::setNumThreads(threads);
                    setDetectorSimd(form);
                    setFastPaths(c.fast);
                    const int w = c.image.mat.cols, h = c.image.mat.rows;
                    CornerDetector d(w, h);
                    ByteTable map = allocByteTable(w, h);
                    CornerCoords xs{}, ys{};
                    if (joint) {
                        DetectionJob job{&d, &c.image.rows, &map, &xs, &ys, c.storedOnly};
                        CornerDetector::detectAll(&job, 1, c.thr);
                    } else {
                        d.detect(c.image.rows, map, xs, ys, c.thr);
                    }
                    setFastPaths(true);
                    setDetectorSimd(supportedDetectorSimd());
                    cv::setNumThreads(before);
                    // The SSE2 form never ends a detection early: it lists every maximum.
                    const bool listed = c.listed || (c.storedOnly && form == DetectorSimd::Sse2);
                    ASSERT_EQ(d.maximaListed(), listed);
                    if (!listed) continue;
                    std::vector<std::int32_t> inMap;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            if (map[y][x] == 1) inMap.push_back(y * w + x);
                    EXPECT_EQ(static_cast<int>(inMap.size()), d.cornerCount());
                    EXPECT_TRUE(d.maxima() == inMap);
                    if (std::string(c.name) == "dots past MaxCorners") {
                        EXPECT_GT(d.cornerCount(), MaxCorners);
                    }
                }
}

TEST_F(SuppressionTest, FastPathEqualsTheReferenceAlsoPastMaxCorners) {
    // Isolated random peaks, sometimes more than MaxCorners (the position codes then
    // come from the map scan), with ties and neighbours that must lose.
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        const int size = trial < 2 ? 96 : 4 * 80;
        IntTable table = allocIntTable(size, size);
        cv::RNG rng(100u + static_cast<unsigned>(trial));
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (trial % 2 == 0 ? rng.uniform(0, 5) == 0 : (x % 4 == 0 && y % 4 == 0))
                    table[y][x] = rng.uniform(1, 4);
        ByteTable fastMap = allocByteTable(size, size), refMap = allocByteTable(size, size);
        CornerCoords fx{}, fy{}, rx{}, ry{};
        int fastCount = -1, refCount = -1;
        suppressNonMaxima(table, fastMap, fx, fy, fastCount, size, size, 3);
        setFastPaths(false);
        suppressNonMaxima(table, refMap, rx, ry, refCount, size, size, 3);
        setFastPaths(true);
        EXPECT_EQ(fastCount, refCount);
        if (trial == 3) {
            EXPECT_GT(refCount, MaxCorners);
        }
        EXPECT_TRUE(fx == rx && fy == ry);
        EXPECT_EQ(
            std::memcmp(fastMap.block(), refMap.block(), static_cast<std::size_t>(size) * size), 0);
    }
}

}  // namespace
}  // namespace scenediff
