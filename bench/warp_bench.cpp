// The warp of A into B's frame and the coverage levels of that warp, on one thread,
// for each vector form of the source positions: a homography of real footage's size
// (every pixel one division) and an affine map (one division per block).

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "change/warp_coverage.h"

namespace scenediff {
namespace {

cv::Mat photo(int w, int h) {
    cv::Mat grey =
        cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
    if (grey.empty()) {
        grey.create(h, w, CV_8UC1);
        cv::randu(grey, 0, 256);
    }
    cv::Mat out;
    cv::resize(grey, out, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    return out;
}

// The transform of a pair of building at 1280x960 (a homography), scaled to the size,
// or its affine part.
Matrix transformFor(int w, bool homography) {
    const double s = w / 1280.0;
    Matrix M(3, 3);
    const double v[9] = {0.9721,
                         -0.00405,
                         23.13 * s,
                         -0.01672,
                         0.9737,
                         19.47 * s,
                         homography ? -2.28e-6 / s : 0.0,
                         homography ? -4.87e-7 / s : 0.0,
                         1.0};
    for (int k = 0; k < 9; ++k) M[k / 3][k % 3] = v[k];
    return M;
}

const WarpSimd Forms[] = {WarpSimd::Baseline, WarpSimd::Avx2, WarpSimd::Avx512};

// Arguments: width (height 3/4 of it), form (0 SSE2, 1 AVX2, 2 AVX-512), homography.
void BM_WarpLinear(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = w * 3 / 4;
    const WarpSimd saved = warpSimd();
    setWarpSimd(Forms[state.range(1)]);
    if (warpSimd() != Forms[state.range(1)]) state.SkipWithError("form not on this processor");
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const cv::Mat src = photo(w, h);
    const Matrix M = transformFor(w, state.range(2) != 0);
    cv::Mat H(3, 3, CV_64FC1), dst;
    for (int k = 0; k < 9; ++k) H.at<double>(k / 3, k % 3) = M[k / 3][k % 3];
    for (auto _ : state) {
        warpLinear(src, H, src.size(), dst);
        benchmark::DoNotOptimize(dst.data);
    }
    cv::setNumThreads(threads);
    setWarpSimd(saved);
}
BENCHMARK(BM_WarpLinear)
    ->ArgsProduct({{640, 1280}, {0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

void BM_WarpCoverageLevels(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = w * 3 / 4;
    const WarpSimd saved = warpSimd();
    setWarpSimd(Forms[state.range(1)]);
    if (warpSimd() != Forms[state.range(1)]) state.SkipWithError("form not on this processor");
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const Matrix M = transformFor(w, state.range(2) != 0);
    cv::Mat coverage;
    for (auto _ : state) {
        warpCoverageLevels(cv::Size(w, h), M, coverage);
        benchmark::DoNotOptimize(coverage.data);
    }
    cv::setNumThreads(threads);
    setWarpSimd(saved);
}
BENCHMARK(BM_WarpCoverageLevels)
    ->ArgsProduct({{640, 1280}, {0, 1, 2}, {1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scenediff

BENCHMARK_MAIN();
