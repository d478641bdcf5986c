#include "tracking/components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

struct Extraction {
    int count = 0;
    std::string out;
    std::string err;
    cv::Mat display;
};

Extraction extract(cv::Mat mask, ObjectTable& objects, int capacity = ObjectCapacity) {
    Extraction e;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    e.count = extractComponents(mask, objects, capacity, e.display);
    e.err = testing::internal::GetCapturedStderr();
    e.out = testing::internal::GetCapturedStdout();
    return e;
}

cv::Mat maskWith(cv::Size size, const std::vector<cv::Rect>& rects) {
    cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
    for (const cv::Rect& r : rects) mask(r).setTo(255);
    return mask;
}

cv::Scalar pixel(const cv::Mat& display, int x, int y) {
    const cv::Vec3b p = display.at<cv::Vec3b>(y, x);
    return cv::Scalar(p[0], p[1], p[2], 0);
}

TEST(Components, EmptyMaskKeepsNothing) {
    ObjectTable objects{};
    const Extraction e = extract(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)), objects);
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(e.out,
              "Region Size threshold is 307.200000\n"
              "There are a total of 0 components above min size & shape.\n");
    EXPECT_EQ(e.display.type(), CV_8UC3);
    EXPECT_EQ(e.display.size(), cv::Size(640, 480));
    EXPECT_EQ(cv::countNonZero(e.display.reshape(1)), 0);
    for (const TrackedObject& o : objects) EXPECT_FALSE(o.valid);

    // A mask without pixels at all is no region either.
    EXPECT_EQ(extract(cv::Mat(), objects).count, 0);
}

TEST(Components, SingleRegionAcceptance) {
    struct Case {
        const char* name;
        cv::Size size;
        cv::Rect rect;
        bool kept;
        int area;
        cv::Rect box;
    } cases[] = {
        {"20x20 square: area 361, aspect 1",
         {640, 480},
         {100, 200, 20, 20},
         true,
         361,
         {100, 200, 20, 20}},
        {"40 wide, 20 high: aspect exactly 0.5", {640, 480}, {100, 200, 40, 20}, false, 0, {}},
        {"20 wide, 30 high: aspect exactly 1.5", {640, 480}, {100, 200, 20, 30}, false, 0, {}},
        {"20 wide, 29 high: just inside",
         {640, 480},
         {100, 200, 20, 29},
         true,
         532,
         {100, 200, 20, 29}},
        {"area equal to the threshold 100", {500, 200}, {50, 50, 11, 11}, false, 0, {}},
        {"area one step above the threshold",
         {500, 200},
         {50, 50, 12, 11},
         true,
         110,
         {50, 50, 12, 11}},
        {"touching the corner loses the frame",
         {640, 480},
         {0, 0, 20, 20},
         true,
         324,
         {1, 1, 19, 19}},
        {"centre by truncating division", {100, 100}, {10, 20, 5, 7}, true, 24, {10, 20, 5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectTable objects{};
        objects[0].id = 77;
        objects[0].moved = 3.5;
        const Extraction e = extract(maskWith(c.size, {c.rect}), objects);
        EXPECT_EQ(e.count, c.kept ? 1 : 0);
        EXPECT_EQ(objects[0].valid, c.kept);
        EXPECT_FALSE(objects[1].valid);
        EXPECT_EQ(objects[0].id, 77);  // left for the tracker
        EXPECT_EQ(objects[0].moved, 3.5);
        if (!c.kept) continue;
        const TrackedObject& o = objects[0];
        EXPECT_EQ(o.area, c.area);
        EXPECT_EQ(o.box, c.box);
        EXPECT_FLOAT_EQ(o.aspect, static_cast<float>(c.box.height) / c.box.width);
        EXPECT_EQ(o.cx, c.box.x + c.box.width / 2);
        EXPECT_EQ(o.cy, c.box.y + c.box.height / 2);
        EXPECT_EQ(pixel(e.display, o.cx, o.cy), componentColors[0]);
    }
}

// A region 20 wide and 40 high in a 640x480 mask: aspect 2, area 19 * 39 = 741.
TEST(Components, LimitsDecideWhatIsKept) {
    struct Case {
        const char* name;
        ComponentLimits limits;
        bool kept;
        const char* thresholdLine;
    } cases[] = {
        {"default limits: aspect 2 is too tall",
         {},
         false,
         "Region Size threshold is 307.200000\n"},
        {"aspect 0.3-3", {0.001, 0.3f, 3.0f}, true, "Region Size threshold is 307.200000\n"},
        {"aspect 0.3-2: the upper end excluded",
         {0.001, 0.3f, 2.0f},
         false,
         "Region Size threshold is 307.200000\n"},
        {"aspect 2-3: the lower end excluded",
         {0.001, 2.0f, 3.0f},
         false,
         "Region Size threshold is 307.200000\n"},
        {"area fraction 0.0024: threshold 737.28 < 741",
         {0.0024, 0.3f, 3.0f},
         true,
         "Region Size threshold is 737.280000\n"},
        {"area fraction 0.0025: threshold 768 > 741",
         {0.0025, 0.3f, 3.0f},
         false,
         "Region Size threshold is 768.000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectTable objects{};
        testing::internal::CaptureStdout();
        cv::Mat display, mask = maskWith({640, 480}, {{100, 100, 20, 40}});
        const int k = extractComponents(mask, objects, ObjectCapacity, display, c.limits);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(k, c.kept ? 1 : 0);
        EXPECT_EQ(out.rfind(c.thresholdLine, 0), 0u) << out;
        EXPECT_EQ(objects[0].area, c.kept ? 741 : 0);
    }
}

TEST(Components, CentreAndPrintedLines) {
    ObjectTable objects{};
    const Extraction e = extract(maskWith({100, 100}, {{10, 20, 5, 7}}), objects);
    EXPECT_EQ(objects[0].cx, 12);
    EXPECT_EQ(objects[0].cy, 23);
    EXPECT_EQ(e.out,
              "Region Size threshold is 10.000000\n"
              "Filtered Region 0: Size  is 24.000000 aspect is 1.400000 \n"
              "There are a total of 1 components above min size & shape.\n");
}

TEST(Components, RingIsOneRegionWithItsHoleOpen) {
    cv::Mat mask = maskWith({640, 480}, {{200, 100, 40, 40}});
    mask(cv::Rect(210, 110, 20, 20)).setTo(0);
    ObjectTable objects{};
    const Extraction e = extract(mask, objects);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(objects[0].area, 39 * 39);  // the outer boundary's area
    EXPECT_EQ(pixel(e.display, 202, 102), componentColors[0]);
    EXPECT_EQ(pixel(e.display, 220, 120), cv::Scalar(0, 0, 0, 0));  // the hole
}

TEST(Components, SlotsFollowTheKeptRegionsOnly) {
    // Seven kept squares with dropped shapes between them: slots and colours count
    // the kept ones, and the seventh colour wraps round to the first.
    std::vector<cv::Rect> rects;
    for (int i = 0; i < 7; ++i) {
        rects.push_back({20 + 80 * i, 40, 20, 20});   // kept
        rects.push_back({20 + 80 * i, 200, 60, 20});  // too wide
        rects.push_back({20 + 80 * i, 300, 4, 4});    // too small
    }
    ObjectTable objects{};
    const Extraction e = extract(maskWith({640, 480}, rects), objects);
    ASSERT_EQ(e.count, 7);
    std::vector<bool> seen(7, false);
    for (int k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        ASSERT_TRUE(o.valid);
        EXPECT_EQ(o.box.y, 40);
        EXPECT_EQ(pixel(e.display, o.cx, o.cy), componentColors[static_cast<std::size_t>(k) % 6]);
        const std::string line =
            "Filtered Region " + std::to_string(k) + ": Size  is 361.000000 aspect is 1.000000 \n";
        EXPECT_NE(e.out.find(line), std::string::npos);
        seen[static_cast<std::size_t>((o.box.x - 20) / 80)] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 7);
    EXPECT_FALSE(objects[7].valid);
    EXPECT_EQ(pixel(e.display, 30, 210), cv::Scalar(0, 0, 0, 0));  // dropped: not drawn
}

TEST(Components, StopsAtTheTableCapacity) {
    std::vector<cv::Rect> rects;
    for (int row = 0; row < 11; ++row)
        for (int col = 0; col < 15; ++col) rects.push_back({10 + 40 * col, 10 + 40 * row, 20, 20});
    struct Case {
        const char* name;
        int capacity;
        int kept;
    } cases[] = {
        {"165 regions fill the 100 slots", ObjectCapacity, 100},
        {"a larger capacity is still 100 slots", 500, 100},
        {"a capacity of 3", 3, 3},
        {"no capacity", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectTable objects{};
        const Extraction e = extract(maskWith({640, 480}, rects), objects, c.capacity);
        EXPECT_EQ(e.count, c.kept);
        for (int k = 0; k < ObjectCapacity; ++k)
            EXPECT_EQ(objects[static_cast<std::size_t>(k)].valid, k < c.kept) << "slot " << k;
        // Said once, on standard error only.
        EXPECT_NE(e.err.find("the rest are dropped"), std::string::npos);
        EXPECT_EQ(e.err.find("the rest are dropped"), e.err.rfind("the rest are dropped"));
        EXPECT_NE(e.out.find("There are a total of " + std::to_string(c.kept) + " components"),
                  std::string::npos);
    }
}

TEST(Components, SlotsFollowTheContourFindersOrder) {
    // Four kept squares in a 200 x 160 mask. The slots follow the finder's list of
    // outer contours (RETR_CCOMP, CHAIN_APPROX_SIMPLE), which OpenCV 4.6 gives in the
    // reverse of its raster scan: the square found last (lowest start) comes first.
    const std::vector<cv::Rect> rects = {
        {20, 20, 20, 20}, {120, 10, 20, 20}, {60, 100, 20, 20}, {150, 60, 20, 20}};
    const cv::Mat mask = maskWith({200, 160}, rects);
    // The finder's own order on the same mask.
    cv::Mat work = mask.clone();
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(work, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    std::vector<int> finderY;
    for (int i = 0; i >= 0; i = hierarchy[static_cast<std::size_t>(i)][0])
        finderY.push_back(cv::boundingRect(contours[static_cast<std::size_t>(i)]).y);
    ASSERT_EQ(finderY, (std::vector<int>{100, 60, 20, 10}));

    ObjectTable objects{};
    const Extraction e = extract(mask, objects);
    ASSERT_EQ(e.count, 4);
    const int wantX[4] = {60, 150, 20, 120}, wantY[4] = {100, 60, 20, 10};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(objects[static_cast<std::size_t>(k)].box.x, wantX[k]);
        EXPECT_EQ(objects[static_cast<std::size_t>(k)].box.y, wantY[k]);
    }
}

// A mask like a misaligned real pair gives: the thresholded difference of a
// photograph and itself shifted, with hundreds of regions, holes and regions on the
// frame. Without drawing, the printed lines and the table are the same and the
// picture is left alone; drawing after a call that did not draw, or after a mask of
// another size, gives the same picture as before.
TEST(Components, DrawingOnlyWhenAskedChangesNothingElse) {
    const cv::Mat photo =
        cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
    if (photo.empty()) GTEST_SKIP() << "opencv-doc's building.jpg is not installed";
    cv::Mat small, shifted, diff, mask;
    cv::resize(photo, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.5, 0, 1, -1.5);
    cv::warpAffine(small, shifted, shift, small.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::absdiff(small, shifted, diff);
    cv::GaussianBlur(diff, diff, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    cv::threshold(diff, mask, 20, 255, cv::THRESH_BINARY);
    const cv::Mat original = mask.clone();

    auto run = [&](const cv::Mat& m, bool draw, cv::Mat& display, ObjectTable& objects) {
        cv::Mat input = m.clone();
        testing::internal::CaptureStdout();
        ComponentLimits limits;
        limits.minAreaFraction = 0.0001;  // about 8 pixels and a wide aspect: many kept
        limits.minAspect = 0.2f;
        limits.maxAspect = 5.0f;
        const int k = extractComponents(input, objects, ObjectCapacity, display, limits, draw);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cv::countNonZero(input != m), 0) << "the mask itself is left alone";
        return std::make_pair(k, out);
    };
    ObjectTable drawn{}, plain{}, again{};
    const cv::Mat sentinel(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat first, untouched = sentinel.clone(), second, other;
    const auto a = run(mask, true, first, drawn);
    const auto b = run(mask, false, untouched, plain);
    ASSERT_GT(a.first, 6);  // 11 on this photograph
    EXPECT_EQ(a, b);
    for (int k = 0; k < ObjectCapacity; ++k) {
        SCOPED_TRACE(k);
        const TrackedObject& x = drawn[static_cast<std::size_t>(k)];
        const TrackedObject& y = plain[static_cast<std::size_t>(k)];
        EXPECT_EQ(x.valid, y.valid);
        EXPECT_EQ(x.box, y.box);
        EXPECT_EQ(x.area, y.area);
        EXPECT_EQ(x.aspect, y.aspect);
        EXPECT_EQ(x.cx, y.cx);
        EXPECT_EQ(x.cy, y.cy);
    }
    ASSERT_EQ(untouched.size(), sentinel.size());
    EXPECT_EQ(cv::countNonZero(untouched.reshape(1) != sentinel.reshape(1)), 0);
    // A mask of another size in between, then the first again, drawn.
    ObjectTable scratch{};
    run(maskWith({200, 160}, {{0, 0, 30, 30}}), false, other, scratch);
    const auto c = run(mask, true, second, again);
    EXPECT_EQ(a, c);
    EXPECT_EQ(cv::countNonZero(first.reshape(1) != second.reshape(1)), 0);
    // Every kept region is drawn in its colour where the mask is white, and nothing
    // is drawn where the mask is black.
    cv::Mat anyColour;
    cv::cvtColor(first, anyColour, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::countNonZero((anyColour != 0) & (original == 0)), 0);
    for (int k = 0; k < a.first; ++k) {
        const cv::Rect box = drawn[static_cast<std::size_t>(k)].box;
        cv::Mat inBox = first(box).clone().reshape(1, box.area());
        const cv::Scalar colour = componentColors[static_cast<std::size_t>(k) % 6];
        int hits = 0;
        for (int i = 0; i < box.area(); ++i)
            hits += inBox.at<uchar>(i, 0) == colour[0] && inBox.at<uchar>(i, 1) == colour[1] &&
                    inBox.at<uchar>(i, 2) == colour[2];
        EXPECT_GT(hits, 0) << "region " << k;
    }
}

// The fast extraction leaves regions that their box rules out out of the contour
// search. Against the straightforward form: masks from a real photograph's
// difference at several thresholds (hundreds of regions, holes, regions on the
// frame), random noise of several densities, nested rings with islands in their
// holes, and limits and capacities that keep many, few or none. Printed lines, table
// and picture must be the same.
TEST(Components, FastPathEqualsTheReference) {
    std::vector<std::pair<std::string, cv::Mat>> masks;
    const cv::Mat photo =
        cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
    if (!photo.empty()) {
        cv::Mat small, shifted, diff;
        cv::resize(photo, small, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0.01, 2.5, -0.01, 1, -1.5);
        cv::warpAffine(small, shifted, shift, small.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::absdiff(small, shifted, diff);
        cv::GaussianBlur(diff, diff, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        for (int t : {4, 10, 20, 30}) {
            cv::Mat m;
            cv::threshold(diff, m, t, 255, cv::THRESH_BINARY);
            masks.emplace_back("photograph difference above " + std::to_string(t), m);
        }
    }
    cv::RNG rng(61u);
    for (int density : {30, 50, 70}) {
        cv::Mat noise(97, 131, CV_8UC1);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
        cv::Mat m = noise < density;
        cv::Mat grown;
        cv::dilate(m, grown, cv::Mat());  // clumps of a few pixels up to large ones
        masks.emplace_back("noise " + std::to_string(density) + "%", m);
        masks.emplace_back("grown noise " + std::to_string(density) + "%", grown);
    }
    cv::Mat rings(200, 200, CV_8UC1, cv::Scalar(0));
    for (int r = 95; r > 5; r -= 12) cv::circle(rings, {100, 100}, r, cv::Scalar(255), 4);
    rings(cv::Rect(0, 0, 200, 3)).setTo(7);  // on the frame, and not 255
    masks.emplace_back("nested rings, islands in holes", rings);
    // Two combs whose teeth interleave: each box holds much of the other region.
    cv::Mat combs(120, 160, CV_8UC1, cv::Scalar(0));
    combs(cv::Rect(10, 10, 140, 6)).setTo(255);
    combs(cv::Rect(10, 104, 140, 6)).setTo(255);
    for (int x = 10; x < 150; x += 16) {
        combs(cv::Rect(x, 16, 5, 80)).setTo(255);      // from the top bar
        combs(cv::Rect(x + 8, 24, 5, 80)).setTo(255);  // from the bottom bar
    }
    masks.emplace_back("interlocking combs", combs);
    // Runs of every length from 1 to 139 pixels, starting at every offset in the
    // row's blocks of 64 columns, one row apart (each its own region).
    cv::Mat spans(300, 330, CV_8UC1, cv::Scalar(0));
    for (int y = 1, len = 1; y < 299; y += 2, len = len % 139 + 1)
        spans(cv::Rect((y * 37) % (329 - len) + 1, y, len, 1)).setTo(255);
    spans(cv::Rect(1, 200, 328, 1)).setTo(255);  // a run over the whole row inside the frame
    masks.emplace_back("runs of every length and offset", spans);
    masks.emplace_back("all white", cv::Mat(50, 40, CV_8UC1, cv::Scalar(255)));
    masks.emplace_back("all white, 64 wide", cv::Mat(20, 64, CV_8UC1, cv::Scalar(255)));
    masks.emplace_back("all white, 130 wide", cv::Mat(20, 130, CV_8UC1, cv::Scalar(255)));
    masks.emplace_back("all white, 66 wide", cv::Mat(20, 66, CV_8UC1, cv::Scalar(255)));
    masks.emplace_back("3x3 white", cv::Mat(3, 3, CV_8UC1, cv::Scalar(255)));

    struct Limits {
        const char* name;
        ComponentLimits limits;
        int capacity;
    };
    const Limits cases[] = {
        {"default", {}, ObjectCapacity},
        {"small and any shape", {0.00005, 0.1f, 10.0f}, ObjectCapacity},
        {"small, capacity 5", {0.00005, 0.1f, 10.0f}, 5},
        {"only tall", {0.0, 1.5f, 100.0f}, ObjectCapacity},
        {"none", {2.0, 0.5f, 1.5f}, ObjectCapacity},
    };
    // On one thread the candidates are searched together, on more each one alone.
    const int threadsBefore = cv::getNumThreads();
    for (int threads : {1, 4})
        for (const auto& [name, mask] : masks)
            for (const Limits& c : cases) {
                SCOPED_TRACE(name + ", " + c.name + ", threads " + std::to_string(threads));
                cv::setNumThreads(threads);
                Extraction got[2];
                ObjectTable tables[2] = {};
                for (int ref = 0; ref < 2; ++ref) {
                    setFastPaths(ref == 0);
                    cv::Mat input = mask.clone();
                    testing::internal::CaptureStdout();
                    got[ref].count = extractComponents(input, tables[ref], c.capacity,
                                                       got[ref].display, c.limits);
                    got[ref].out = testing::internal::GetCapturedStdout();
                    EXPECT_EQ(cv::countNonZero(input != mask), 0);
                }
                setFastPaths(true);
                EXPECT_EQ(got[0].count, got[1].count);
                EXPECT_EQ(got[0].out, got[1].out);
                EXPECT_EQ(cv::countNonZero(got[0].display.reshape(1) != got[1].display.reshape(1)),
                          0);
                for (int k = 0; k < ObjectCapacity; ++k) {
                    const TrackedObject& a = tables[0][static_cast<std::size_t>(k)];
                    const TrackedObject& b = tables[1][static_cast<std::size_t>(k)];
                    EXPECT_TRUE(a.valid == b.valid && a.box == b.box && a.area == b.area &&
                                a.aspect == b.aspect && a.cx == b.cx && a.cy == b.cy)
                        << "slot " << k;
                }
            }
    cv::setNumThreads(threadsBefore);
}

// Limits set exactly to one region's own aspect or area, in both forms and on one and
// four threads: both ends are excluded, so that region goes and the others' fate
// follows from their own values. The mask is 1024x1024, so an area fraction of
// k / 2^20 is a threshold of exactly k pixels. The regions, w x h (aspect h / w, area
// (w - 1)(h - 1)): 20x30 (1.5, 551), 40x20 (0.5, 741), 30x30 (1, 841), 25x35 (1.4,
// 816), 50x30 (0.6, 1421).
TEST(Components, LimitsAtARegionsOwnValuesInBothForms) {
    const std::vector<cv::Rect> regions = {{100, 100, 20, 30},
                                           {300, 100, 40, 20},
                                           {500, 100, 30, 30},
                                           {100, 400, 25, 35},
                                           {300, 400, 50, 30}};
    const cv::Mat mask = maskWith({1024, 1024}, regions);
    const float aspect14 = static_cast<float>(35.0 / 25.0), aspect06 = static_cast<float>(0.6);
    const double pixel = 1.0 / (1024.0 * 1024.0);
    struct Case {
        const char* name;
        ComponentLimits limits;
        std::vector<int> kept;  // indexes into regions
    } cases[] = {
        {"MAX at 1.4, the 25x35 region's", {0.0, 0.1f, aspect14}, {1, 2, 4}},
        {"MAX one float step above 1.4", {0.0, 0.1f, std::nextafter(aspect14, 2.0f)}, {1, 2, 3, 4}},
        {"MIN at 0.6, the 50x30 region's", {0.0, aspect06, 10.0f}, {0, 2, 3}},
        {"MIN one float step below 0.6",
         {0.0, std::nextafter(aspect06, 0.0f), 10.0f},
         {0, 2, 3, 4}},
        {"MIN 0.5 and MAX 1.5, both regions' own", {0.0, 0.5f, 1.5f}, {2, 3, 4}},
        {"area threshold 841, the 30x30 region's", {841 * pixel, 0.1f, 10.0f}, {4}},
        {"area threshold 840", {840 * pixel, 0.1f, 10.0f}, {2, 4}},
        {"area threshold 551, the 20x30 region's", {551 * pixel, 0.1f, 10.0f}, {1, 2, 3, 4}},
    };
    const int threadsBefore = cv::getNumThreads();
    for (const Case& c : cases)
        for (int threads : {1, 4})
            for (bool fast : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ", reference") +
                             ", threads " + std::to_string(threads));
                cv::setNumThreads(threads);
                setFastPaths(fast);
                ObjectTable objects{};
                cv::Mat input = mask.clone(), display;
                testing::internal::CaptureStdout();
                const int count =
                    extractComponents(input, objects, ObjectCapacity, display, c.limits);
                testing::internal::GetCapturedStdout();
                setFastPaths(true);
                std::vector<cv::Rect> got, want;
                for (int k = 0; k < count; ++k)
                    got.push_back(objects[static_cast<std::size_t>(k)].box);
                for (int i : c.kept) want.push_back(regions[static_cast<std::size_t>(i)]);
                const auto byPosition = [](const cv::Rect& a, const cv::Rect& b) {
                    return std::make_pair(a.y, a.x) < std::make_pair(b.y, b.x);
                };
                std::sort(got.begin(), got.end(), byPosition);
                std::sort(want.begin(), want.end(), byPosition);
                EXPECT_EQ(got, want);
            }
    cv::setNumThreads(threadsBefore);
}

}  // namespace
}  // namespace scenediff
