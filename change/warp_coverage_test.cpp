#include "change/warp_coverage.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace scenediff {
namespace {

// Every vector form this processor runs (the baseline always).
std::vector<WarpSimd> simdForms() {
    const WarpSimd saved = warpSimd();
    std::vector<WarpSimd> forms{WarpSimd::Baseline};
    for (WarpSimd simd : {WarpSimd::Avx2, WarpSimd::Avx512}) {
        setWarpSimd(simd);
        if (warpSimd() == simd) forms.push_back(simd);
    }
    setWarpSimd(saved);
    return forms;
}

struct Simd {
    WarpSimd saved = warpSimd();
    explicit Simd(WarpSimd s) { setWarpSimd(s); }
    ~Simd() { setWarpSimd(saved); }
};

const char* nameOf(WarpSimd simd) {
    return simd == WarpSimd::Avx512 ? "avx512" : simd == WarpSimd::Avx2 ? "avx2" : "baseline";
}

cv::Mat matrix(std::initializer_list<double> v) {
    return cv::Mat(std::vector<double>(v), true).reshape(1, 3);
}

// Each vector form against OpenCV's own warp, pixel for pixel, and the coverage levels
// against OpenCV's warp of an all-255 image. The transforms are the ones whose source
// positions take the vector lanes' every branch: perspective (one division per
// pixel), its horizon inside the frame, W exactly 0 at a column that starts a lane
// (1 - x / 64 and 1 - x / 32: powers of two, so both inversions are exact), positions
// far beyond the int range (clamped), and an affine map (one division per block).
// Widths that leave every kind of tail behind the widest vectors.
TEST(WarpSimd, EveryFormGivesOpenCvsPixelsAndCoverage) {
    struct Case {
        const char* name;
        cv::Mat H;
    };
    const Case cases[] = {
        {"perspective", matrix({0.97, -0.004, 23.1, -0.017, 0.974, 19.5, -2.3e-4, -4.9e-5, 1.0})},
        {"horizon inside", matrix({1.0, 0.1, 5.0, -0.05, 1.0, 3.0, 0.011, -0.013, 1.0})},
        {"W zero at column 64", matrix({1, 0, 0, 0, 1, 0, 1.0 / 64, 0, 1})},
        {"W zero at column 32", matrix({1, 0, 0, 0, 1, 0, 1.0 / 32, 0, 1})},
        {"far outside", matrix({1e-7, 0, 0, 0, 1e-7, 0, 1e-9, 0, 1})},
        {"affine rotation", matrix({0.95, -0.31, 40.2, 0.31, 0.95, -12.7, 0, 0, 1})},
        {"whole-pixel shift", matrix({1, 0, 3, 0, 1, -2, 0, 0, 1})},
        {"identity", matrix({1, 0, 0, 0, 1, 0, 0, 0, 1})},
    };
    const cv::Size sizes[] = {{1, 1}, {7, 3}, {67, 9}, {333, 41}, {1283, 5}};
    cv::RNG rng(2027u);
    for (const WarpSimd simd : simdForms()) {
        const Simd chosen(simd);
        for (const Case& c : cases)
            for (const cv::Size size : sizes) {
                SCOPED_TRACE(std::string(nameOf(simd)) + ", " + c.name + ", " +
                             std::to_string(size.width) + "x" + std::to_string(size.height));
                cv::Mat src(size, CV_8UC1);
                rng.fill(src, cv::RNG::UNIFORM, 0, 256);
                cv::Mat fast, want;
                warpLinear(src, c.H, size, fast);
                cv::warpPerspective(src, want, c.H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                    cv::Scalar::all(0));
                ASSERT_EQ(fast.size(), want.size());
                EXPECT_EQ(cv::countNonZero(fast != want), 0);

                Matrix M(3, 3);
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) M[i][j] = c.H.at<double>(i, j);
                const cv::Mat full(size, CV_8UC1, cv::Scalar::all(255));
                cv::Mat levels, wantLevels;
                warpCoverageLevels(size, M, levels);
                cv::warpPerspective(full, wantLevels, c.H, size, cv::INTER_LINEAR,
                                    cv::BORDER_CONSTANT, cv::Scalar::all(0));
                EXPECT_EQ(cv::countNonZero(levels != wantLevels), 0);

                // The warp and the coverage from the same positions.
                cv::Mat both, bothLevels;
                warpLinear(src, c.H, size, both, bothLevels);
                EXPECT_EQ(cv::countNonZero(both != want), 0);
                ASSERT_EQ(bothLevels.size(), size);
                EXPECT_EQ(cv::countNonZero(bothLevels != wantLevels), 0);
            }
    }
}

// The coverage beside the warp when the source is not of the destination's size (its
// positions then are not the all-255 image's) and when the coverage's storage is the
// source's or the destination's before the call (reused images): always the warp of
// an all-255 image of the destination's size, the warp untouched.
TEST(WarpSimd, CoverageBesideTheWarpWhateverTheImagesShare) {
    const cv::Mat H = matrix({0.97, -0.004, 23.1, -0.017, 0.974, 19.5, -2.3e-4, -4.9e-5, 1.0});
    const cv::Size size(333, 41);
    cv::RNG rng(32u);
    cv::Mat src(size, CV_8UC1);
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat original = src.clone();
    const cv::Mat full(size, CV_8UC1, cv::Scalar::all(255));
    cv::Mat want, wantLevels;
    cv::warpPerspective(src, want, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    cv::warpPerspective(full, wantLevels, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));

    struct Case {
        const char* name;
        cv::Size srcSize;
        bool coverageIsSource, coverageIsOutput;
    };
    const Case cases[] = {
        {"smaller source", {200, 30}, false, false},
        {"larger source", {400, 60}, false, false},
        {"coverage held the source", size, true, false},
        {"coverage held the output", size, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat in = c.srcSize == size ? src : cv::Mat(c.srcSize, CV_8UC1);
        if (c.srcSize != size) rng.fill(in, cv::RNG::UNIFORM, 0, 256);
        cv::Mat wantHere = want.clone();
        if (c.srcSize != size)
            cv::warpPerspective(in, wantHere, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                cv::Scalar::all(0));
        cv::Mat out(size, CV_8UC1, cv::Scalar::all(7));
        cv::Mat levels;
        if (c.coverageIsSource) levels = in;
        if (c.coverageIsOutput) levels = out;
        warpLinear(in, H, size, out, levels);
        EXPECT_EQ(cv::countNonZero(out != wantHere), 0);
        ASSERT_EQ(levels.size(), size);
        EXPECT_EQ(cv::countNonZero(levels != wantLevels), 0);
        if (c.srcSize == size) {
            EXPECT_EQ(cv::countNonZero(src != original), 0);
        }
    }
}

}  // namespace
}  // namespace scenediff
