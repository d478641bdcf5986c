/*
 * Checks the gray pyramid preparation on generated noise and on photographs: the level sizes, the
 * smoothing of image A alone, and the agreement between the different ways of computing the same
 * levels. Expected values come either from plain OpenCV calls or from a second run of the
 * preparation in another mode. The mode is process-wide state, namely the fast-path switch and
 * OpenCV's thread count, so the tests that change it set it again before they end. Pixel
 * comparisons are exact, with no tolerance.
 */
#include "driver/image_prep.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

// The generator starts from the same seed on each call, so two calls with equal sizes return
// identical pixels. The upper bound 256 is exclusive, which gives values from 0 to 255.
cv::Mat texturedColour(int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

// Odd sizes must round down: 643x487 gives 321x243 and then 160x121, whereas pyrDown's own default
// would round up to 322x244.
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
    // Comparing two matrices yields a mask that is nonzero where they differ, so a count of 0
    // means every pixel matches.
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
        // A missing photograph ends the whole test as skipped, not just this round of the loop.
        if (photo.empty()) GTEST_SKIP() << "opencv-doc's " << name << " is not installed";
        // 333x251 is odd both ways and reduces to 166x125 and 83x62.
        for (cv::Size size : {cv::Size(640, 480), cv::Size(333, 251)}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size.width));
            cv::Mat colour;
            cv::resize(photo, colour, size, 0, 0, cv::INTER_AREA);
            for (bool smooth : {true, false}) {
                GrayPyramid fast, ref;
                prepareGrayPyramid(colour, smooth, fast);
                setFastPaths(false);
                prepareGrayPyramid(colour, smooth, ref);
                // Back on before the next round, whose first pyramid has to come from the fast
                // form.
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
    // 203x157 is 31,871 pixels and stays below the 700,000 limit, while 1001x701 is 701,701 and
    // just passes it. In strips of 32 rows, 961 rows end in a strip of one row and 701 rows in one
    // of 29.
    const Case cases[] = {{{203, 157}, {203, 157}, true},
                          {{1283, 961}, {1001, 701}, true},
                          {{1283, 961}, {1283, 961}, false}};
    const int threads = cv::getNumThreads();
    for (const Case& c : cases)
    for (int t : {1, 2, threads}) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << (c.fast ? "" : " reference") << ", "
                                        << t << " threads");
        setFastPaths(c.fast);
        // Halving B's values keeps the two images different even at equal sizes, where the same
        // seed would make them identical and a swap of A and B would go unnoticed.
        const cv::Mat a = texturedColour(c.a.width, c.a.height),
                      b = texturedColour(c.b.width, c.b.height) * 0.5;
        cv::setNumThreads(1);
        GrayPyramid wantA, wantB;
        prepareGrayPyramid(a, true, wantA);
        prepareGrayPyramid(b, false, wantB);
        // With one thread even the large pairs take the side-by-side route, because the split
        // route needs more than one.
        cv::setNumThreads(t);
        GrayPyramid gotA, gotB;
        prepareGrayPyramids(a, b, gotA, gotB);
        for (int level = 0; level < 3; ++level) {
            const cv::Mat* w[] = {&wantA.level0, &wantA.level1, &wantA.level2,
                                  &wantB.level0, &wantB.level1, &wantB.level2};
            const cv::Mat* g[] = {&gotA.level0, &gotA.level1, &gotA.level2,
                                  &gotB.level0, &gotB.level1, &gotB.level2};
            for (int k : {level, level + 3}) {
                // An assertion, not an expectation, because comparing matrices of different sizes
                // on the next line would throw.
                ASSERT_EQ(g[k]->size(), w[k]->size());
                EXPECT_EQ(cv::countNonZero(*g[k] != *w[k]), 0);
            }
        }
        setFastPaths(true);
    }
    cv::setNumThreads(threads);
}

// Sides 1 to 3 leave level 2 empty and side 1 leaves level 1 empty too, so the reductions into
// them must be left out; side 4 is the first with a 1x1 level 2.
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
