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
            }
    }
}

}  // namespace
}  // namespace scenediff
