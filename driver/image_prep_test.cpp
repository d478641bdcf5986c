#include "driver/image_prep.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

cv::Mat texturedColour(int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

TEST(ImagePrep, PyramidSizesTruncateFromLevelZero) {
    struct Case {
        const char* name;
        int w, h;
        cv::Size l1, l2;
    } cases[] = {
        {"640x480", 640, 480, {320, 240}, {160, 120}},
        {"641x481 odd", 641, 481, {320, 240}, {160, 120}},
        {"643x487", 643, 487, {321, 243}, {160, 121}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrayPyramid p;
        prepareGrayPyramid(texturedColour(c.w, c.h), false, p);
        EXPECT_EQ(p.level0.size(), cv::Size(c.w, c.h));
        EXPECT_EQ(p.level1.size(), c.l1);
        EXPECT_EQ(p.level2.size(), c.l2);
        EXPECT_EQ(p.level2.type(), CV_8UC1);
    }
}

TEST(ImagePrep, OnlyImageAIsSmoothed) {
    const cv::Mat colour = texturedColour(64, 48);
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    cv::Mat smoothed;
    cv::GaussianBlur(gray, smoothed, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);

    GrayPyramid b, a;
    prepareGrayPyramid(colour, false, b);
    prepareGrayPyramid(colour, true, a);
    EXPECT_EQ(cv::countNonZero(b.level0 != gray), 0);
    EXPECT_EQ(cv::countNonZero(a.level0 != smoothed), 0);
    // Level 1 of A is reduced from the smoothed level 0.
    cv::Mat half;
    cv::pyrDown(smoothed, half, cv::Size(32, 24));
    EXPECT_EQ(cv::countNonZero(a.level1 != half), 0);
}

// The fast and the straightforward preparation of real photographs, bit for bit,
// at sizes even and odd.
TEST(ImagePrep, FastPathEqualsTheReferenceOnRealPhotographs) {
    const std::string dir = "/usr/share/doc/opencv-doc/examples/data/";
    for (const char* name : {"building.jpg", "aero1.jpg"}) {
        const cv::Mat photo = cv::imread(dir + name, cv::IMREAD_COLOR);
        if (photo.empty()) GTEST_SKIP() << "opencv-doc's " << name << " is not installed";
        for (cv::Size size : {cv::Size(640, 480), cv::Size(333, 251)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size.width));
            cv::Mat colour;
            cv::resize(photo, colour, size, 0, 0, cv::INTER_AREA);
            for (bool smooth : {true, false}) {
                GrayPyramid fast, ref;
                prepareGrayPyramid(colour, smooth, fast);
                setFastPaths(false);
                prepareGrayPyramid(colour, smooth, ref);
                setFastPaths(true);
                EXPECT_EQ(cv::countNonZero(fast.level0 != ref.level0), 0);
                EXPECT_EQ(cv::countNonZero(fast.level1 != ref.level1), 0);
                EXPECT_EQ(cv::countNonZero(fast.level2 != ref.level2), 0);
            }
        }
    }
}

// Both at once equal the two one at a time, whatever the thread count: small images
// side by side, large ones (odd sizes, A and B of different sizes, strips of rows
// ending early) step by step on all the threads, with the fast smoothing or without.
TEST(ImagePrep, BothImagesAtOnceAreTheTwoCalls) {
    struct Case {
        cv::Size a, b;
        bool fast;
    };
    const Case cases[] = {{{203, 157}, {203, 157}, true},
                          {{1283, 961}, {1001, 701}, true},
                          {{1283, 961}, {1283, 961}, false}};
    const int threads = cv::getNumThreads();
    for (const Case& c : cases)
        for (int t : {1, 2, threads}) {
            SCOPED_TRACE(testing::Message() << c.a << " " << c.b << (c.fast ? "" : " reference")
                                            << ", " << t << " threads");
            setFastPaths(c.fast);
            const cv::Mat a = texturedColour(c.a.width, c.a.height),
                          b = texturedColour(c.b.width, c.b.height) * 0.5;
            cv::setNumThreads(1);
            GrayPyramid wantA, wantB;
            prepareGrayPyramid(a, true, wantA);
            prepareGrayPyramid(b, false, wantB);
            cv::setNumThreads(t);
            GrayPyramid gotA, gotB;
            prepareGrayPyramids(a, b, gotA, gotB);
            for (int level = 0; level < 3; ++level) {
                const cv::Mat* w[] = {&wantA.level0, &wantA.level1, &wantA.level2,
                                      &wantB.level0, &wantB.level1, &wantB.level2};
                const cv::Mat* g[] = {&gotA.level0, &gotA.level1, &gotA.level2,
                                      &gotB.level0, &gotB.level1, &gotB.level2};
                for (int k : {level, level + 3}) {
                    ASSERT_EQ(g[k]->size(), w[k]->size());
                    EXPECT_EQ(cv::countNonZero(*g[k] != *w[k]), 0);
                }
            }
            setFastPaths(true);
        }
    cv::setNumThreads(threads);
}

// The pyramid as OpenCV's own steps make it: gray, the optional smoothing, two
// reductions to sizes taken from level 0.
GrayPyramid openCvPyramid(const cv::Mat& colour, bool smooth) {
    GrayPyramid p;
    cv::cvtColor(colour, p.level0, cv::COLOR_BGR2GRAY);
    if (smooth) cv::GaussianBlur(p.level0, p.level0, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    const int w = colour.cols, h = colour.rows;
    p.level1.create(h / 2, w / 2, CV_8UC1);
    p.level2.create(h / 4, w / 4, CV_8UC1);
    if (w / 2 > 0 && h / 2 > 0) cv::pyrDown(p.level0, p.level1, p.level1.size());
    if (w / 4 > 0 && h / 4 > 0) cv::pyrDown(p.level1, p.level2, p.level2.size());
    return p;
}

void expectSamePyramid(const GrayPyramid& got, const GrayPyramid& want) {
    const cv::Mat* g[] = {&got.level0, &got.level1, &got.level2};
    const cv::Mat* w[] = {&want.level0, &want.level1, &want.level2};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "level " << k);
        ASSERT_EQ(g[k]->size(), w[k]->size());
        ASSERT_EQ(g[k]->type(), CV_8UC1);
        if (!w[k]->empty()) {
            EXPECT_EQ(cv::countNonZero(*g[k] != *w[k]), 0);
        }
    }
}

// The preparation on the calling thread against OpenCV's cvtColor, GaussianBlur and
// pyrDown: every one of the 2^24 colours, then textured images of every size class
// the reductions treat apart (1 to 7 pixels, where the reflected frame folds more
// than once, even and odd sizes, 1280x960).
TEST(ImagePrep, PreparedHereIsOpenCVsPyramid) {
    cv::Mat everyColour(4096, 4096, CV_8UC3);
    for (int y = 0; y < 4096; ++y)
        for (int x = 0; x < 4096; ++x) {
            const int v = y * 4096 + x;
            everyColour.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(v & 255), static_cast<uchar>((v >> 8) & 255),
                          static_cast<uchar>(v >> 16));
        }
    for (bool smooth : {false, true}) {
        SCOPED_TRACE(smooth ? "every colour, smoothed" : "every colour");
        GrayPyramid got;
        ASSERT_TRUE(prepareGrayPyramidHere(everyColour, smooth, got));
        expectSamePyramid(got, openCvPyramid(everyColour, smooth));
    }
    const cv::Size sizes[] = {{1, 1},   {2, 2},     {3, 3},     {4, 5},     {5, 4},   {6, 7},
                              {7, 6},   {8, 3},     {9, 17},    {16, 16},   {33, 17}, {64, 48},
                              {65, 49}, {641, 481}, {643, 487}, {1280, 960}};
    for (const cv::Size& size : sizes)
        for (bool smooth : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << (smooth ? " smoothed" : ""));
            const cv::Mat colour = texturedColour(size.width, size.height);
            GrayPyramid got;
            ASSERT_TRUE(prepareGrayPyramidHere(colour, smooth, got));
            expectSamePyramid(got, openCvPyramid(colour, smooth));
        }
    // Only 3-channel 8-bit images.
    GrayPyramid none;
    EXPECT_FALSE(prepareGrayPyramidHere(cv::Mat(8, 8, CV_8UC1, cv::Scalar(9)), false, none));
    EXPECT_FALSE(prepareGrayPyramidHere(cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(9)), false, none));
    EXPECT_FALSE(prepareGrayPyramidHere(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(9)), false, none));
}

TEST(ImagePrep, TinyImagesDoNotCrash) {
    for (int s : {1, 2, 3, 4}) {
        SCOPED_TRACE(s);
        GrayPyramid p;
        prepareGrayPyramid(texturedColour(s, s), true, p);
        EXPECT_EQ(p.level0.size(), cv::Size(s, s));
        EXPECT_EQ(p.level2.cols, s / 4);
    }
}

}  // namespace
}  // namespace scenediff
