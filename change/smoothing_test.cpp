/*
 * Checks smoothInPlace, a 5x5 Gaussian smoothing of a list of images, against three references:
 * hand-computed values, the direct formula and cv::GaussianBlur. Comparisons are exact, so one
 * differing pixel fails a test. The random and photograph tests repeat the work for the vector
 * forms that simdForms finds and for several thread counts. Both settings are process-wide state,
 * so the guards Threads and Simd change them for one scope and put them back. Inputs are cloned
 * before smoothing wherever the untouched pixels are needed again for the reference.
 */
#include "change/smoothing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace scenediff {
namespace {

// The 5x5 Gaussian straight from its definition: (sum of k_i k_j p + 128) >> 8 over
// the replicated frame, k = (1 4 6 4 1).
cv::Mat gaussianByHand(const cv::Mat& src) {
    // The weights sum to 16 each way, 256 in all, so s is at most 256 * 255 = 65280 and (s + 128)
    // >> 8 at most 255, which fits the uchar.
    static const int k[5] = {1, 4, 6, 4, 1};
    cv::Mat out(src.size(), CV_8UC1);
    for (int y = 0; y < src.rows; ++y)
        for (int x = 0; x < src.cols; ++x) {
            int s = 0;
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 5; ++j)
                    s += k[i] * k[j] *
                         src.at<uchar>(std::clamp(y + i - 2, 0, src.rows - 1),
                                       std::clamp(x + j - 2, 0, src.cols - 1));
            out.at<uchar>(y, x) = static_cast<uchar>((s + 128) >> 8);
        }
    return out;
}

cv::Mat openCvSmoothed(const cv::Mat& src, int passes) {
    // The clone keeps src intact and owns its pixels, so the border is replicated even when src is
    // a view into a larger image.
    cv::Mat out = src.clone();
    for (int p = 0; p < passes; ++p)
        cv::GaussianBlur(out, out, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    return out;
}

// The member initialiser reads the old thread count before the constructor body sets the new one.
struct Threads {
    int saved = cv::getNumThreads();
    explicit Threads(int n) { cv::setNumThreads(n); }
    ~Threads() { cv::setNumThreads(saved); }
};

// img smoothed `passes` times.
cv::Mat smoothed(cv::Mat img, int passes = 1) {
    // Passing cv::Mat by value copies only the header, so the caller's image shares the pixels
    // smoothed here.
    cv::Mat* list[] = {&img};
    smoothInPlace(list, 1, passes);
    return img;
}

// A 7x7 image of zeros with row 3 set to v.
cv::Mat rowOf(int v) {
    cv::Mat img(7, 7, CV_8UC1, cv::Scalar(0));
    // row(3) is a view, so setTo writes into img itself.
    img.row(3).setTo(v);
    return img;
}

TEST(Smoothing, OnePixelAndAStepFromTheFormula) {
    // One bright pixel far from the frame spreads as k_i k_j / 256, rounded half up:
    // 36 * 200 / 256 = 28.125 -> 28 at the centre, 200 / 256 -> 1 at the corners.
    cv::Mat dot(9, 9, CV_8UC1, cv::Scalar(0));
    dot.at<uchar>(4, 4) = 200;
    const cv::Mat img = smoothed(dot);
    EXPECT_EQ(img.at<uchar>(4, 4), 28);
    EXPECT_EQ(img.at<uchar>(2, 2), 1);
    EXPECT_EQ(img.at<uchar>(4, 2), 5);  // 6 * 200 / 256 = 4.69
    // Three rows from the dot, beyond the kernel's reach of 2.
    EXPECT_EQ(img.at<uchar>(1, 4), 0);
    // A bright row: each pixel weighs 16 * 6 = 96 from its own row and 16 * 4 and
    // 16 * 1 from rows 1 and 2 away. 128 * 96 / 256 = 48, 128 * 64 / 256 = 32,
    // 128 * 16 / 256 = 8.
    const cv::Mat flat = smoothed(rowOf(128));
    EXPECT_EQ(flat.at<uchar>(3, 3), 48);
    EXPECT_EQ(flat.at<uchar>(2, 3), 32);
    EXPECT_EQ(flat.at<uchar>(1, 3), 8);
    EXPECT_EQ(flat.at<uchar>(0, 3), 0);
    // A tie: a row of 8 two rows away gives 8 * 16 / 256 = 0.5, rounded up to 1.
    const cv::Mat tie = smoothed(rowOf(8));
    // (128 + 128) >> 8 = 1, where rounding half down or half to even would give 0.
    EXPECT_EQ(tie.at<uchar>(1, 3), 1);
    EXPECT_EQ(tie.at<uchar>(3, 3), 3);  // 8 * 96 / 256 = 3 exactly
    // A uniform image stays as it is, frame included.
    const cv::Mat grey = smoothed(cv::Mat(5, 3, CV_8UC1, cv::Scalar(77)), 2);
    // With only 3 columns, the window of every pixel crosses the frame, so a border not replicated
    // would show here.
    EXPECT_EQ(cv::countNonZero(grey != 77), 0);
}

// Every vector form this processor has, against OpenCV.
std::vector<SmoothingSimd> simdForms() {
    std::vector<SmoothingSimd> forms{SmoothingSimd::Baseline};
    for (SmoothingSimd simd : {SmoothingSimd::Avx2, SmoothingSimd::Avx512}) {
        setSmoothingSimd(simd);
        // A form counts as available only if the setting reads back as requested.
        if (smoothingSimd() == simd) forms.push_back(simd);
    }
    // Leaves the best form selected, whatever was set before the call.
    setSmoothingSimd(bestSmoothingSimd());
    return forms;
}

struct Simd {
    SmoothingSimd saved = smoothingSimd();
    explicit Simd(SmoothingSimd s) { setSmoothingSimd(s); }
    ~Simd() { setSmoothingSimd(saved); }
};

TEST(Smoothing, EqualsOpenCvOnRandomImagesOfEverySizeAndThreadCount) {
    cv::RNG rng(7u);
    // simdForms runs once, before the first Simd guard exists, so its probing cannot disturb a
    // form under test.
    for (SmoothingSimd simd : simdForms())
        for (int threads : {1, 3, 0}) {
            Threads t(threads);
            Simd s(simd);
            for (int trial = 0; trial < 60; ++trial) {
                // Small sizes first (1 to 8 each way), then up to several strips high.
                const int w = trial < 40 ? 1 + trial % 8 : rng.uniform(1, 90);
                // Trials 0 to 39 pair widths 1 to 8 with heights 1, 3, 5, 7 and 9: trial 13 gives
                // 6x3. Later sizes stay below 90 and 300, as uniform excludes its upper bound.
                const int h = trial < 40 ? 1 + trial / 8 * 2 : rng.uniform(1, 300);
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", threads " +
                             std::to_string(threads) + ", simd " +
                             std::to_string(static_cast<int>(simd)));
                cv::Mat a(h, w, CV_8UC1), b(h, w, CV_8UC1);
                rng.fill(a, cv::RNG::UNIFORM, 0, 256);
                rng.fill(b, cv::RNG::UNIFORM, 0, 256);
                if (trial % 3 == 0) a = (a > 128) / 255 * 255;  // 0/255 edges everywhere
                for (int passes : {1, 2}) {
                    cv::Mat a1 = a.clone(), b1 = b.clone();
                    cv::Mat* list[] = {&a1, &b1};
                    smoothInPlace(list, 2, passes);
                    EXPECT_EQ(cv::countNonZero(a1 != openCvSmoothed(a, passes)), 0);
                    EXPECT_EQ(cv::countNonZero(b1 != openCvSmoothed(b, passes)), 0);
                    // The formula describes a single pass, so it is checked only there, on every
                    // tenth trial.
                    if (passes == 1 && trial % 10 == 0) {
                        EXPECT_EQ(cv::countNonZero(a1 != gaussianByHand(a)), 0);
                    }
                }
            }
        }
}

TEST(Smoothing, EqualsOpenCvOnARealPhotograph) {
    const cv::Mat photo =
        cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
    if (photo.empty()) GTEST_SKIP() << "opencv-doc's building.jpg is not installed";
    for (SmoothingSimd simd : simdForms())
        for (int threads : {1, 0}) {
            Threads t(threads);
            Simd s(simd);
            // A fresh copy for each combination, since smoothing overwrites it.
            cv::Mat img = photo.clone();
            cv::Mat* list[] = {&img};
            smoothInPlace(list, 1, 2);
            EXPECT_EQ(cv::countNonZero(img != openCvSmoothed(photo, 2)), 0);
        }
}

TEST(Smoothing, ViewsSharedPixelsAndOtherTypesAreOpenCvs) {
    cv::RNG rng(8u);
    cv::Mat big(60, 80, CV_8UC1);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    struct Case {
        const char* name;
        cv::Rect first, second;  // two views of `big`
    };
    const Case cases[] = {
        {"a view: its frame comes from the pixels around it", {10, 10, 30, 20}, {0, 0, 0, 0}},
        {"the same pixels twice, smoothed A, B, A, B", {0, 0, 80, 60}, {0, 0, 80, 60}},
        {"overlapping views", {0, 0, 50, 40}, {20, 20, 50, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat mine = big.clone(), theirs = big.clone();
        cv::Mat m1 = mine(c.first), m2 = c.second.empty() ? cv::Mat() : mine(c.second);
        cv::Mat t1 = theirs(c.first), t2 = c.second.empty() ? cv::Mat() : theirs(c.second);
        cv::Mat* list[] = {&m1, &m2};
        // An empty second rectangle shortens the list to one entry, so m2 is not smoothed.
        smoothInPlace(list, c.second.empty() ? 1 : 2, 2);
        for (int p = 0; p < 2; ++p) {
            // Without BORDER_ISOLATED, OpenCV reads the parent's pixels around a view and
            // replicates only at the parent's own edge.
            cv::GaussianBlur(t1, t1, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
            if (!c.second.empty())
                cv::GaussianBlur(t2, t2, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        }
        // Comparing the whole parents also catches writes outside the views.
        EXPECT_EQ(cv::countNonZero(mine != theirs), 0);
    }
    // A 16-bit image is smoothed by OpenCV too.
    cv::Mat wide(20, 20, CV_16UC1);
    rng.fill(wide, cv::RNG::UNIFORM, 0, 65536);
    cv::Mat want = wide.clone();
    cv::GaussianBlur(want, want, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    cv::Mat* list[] = {&wide};
    smoothInPlace(list, 1, 1);
    EXPECT_EQ(cv::countNonZero(wide != want), 0);
}

}  // namespace
}  // namespace scenediff
