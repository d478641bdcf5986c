// The robust motion mask of one 640x480 pair of a real photograph (B) and the same
// view with a camera's looks and a pasted object (A), beside the classic mask of the
// same pair, on one OpenCV thread (/1/...) or OpenCV's default threads (/-1/...); the
// robust mask without (/x/0/) and with (/x/1/) its colour term, reducing B itself (/0)
// or given B's half-size level (/1).

#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "change/motion_mask.h"
#include "change/robust_mask.h"

namespace scenediff {
namespace {

struct Pair {
    cv::Mat a, b, coverage, colourA, colourB, warp;
};

Pair makePair() {
    Pair p;
    cv::Mat img =
        cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
    if (img.empty()) img = cv::Mat(480, 640, CV_8UC1, cv::Scalar(128));
    cv::resize(img, p.b, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    p.b.convertTo(p.a, -1, 0.8, 20);
    cv::rectangle(p.a, cv::Rect(300, 200, 60, 60), cv::Scalar(230), cv::FILLED);
    p.coverage = cv::Mat(p.b.size(), CV_8UC1, cv::Scalar(255));
    cv::cvtColor(p.a, p.colourA, cv::COLOR_GRAY2BGR);
    cv::cvtColor(p.b, p.colourB, cv::COLOR_GRAY2BGR);
    p.warp = cv::Mat::eye(3, 3, CV_64F);
    return p;
}

void BM_RobustMask(benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
    const Pair p = makePair();
    RobustMask robust;
    RobustMaskStats stats;
    cv::Mat out;
    const RobustMaskColour colour{p.colourA, p.colourB, p.warp};
    cv::Mat halfB;
    cv::pyrDown(p.b, halfB);
    for (auto _ : state) {
        robust.compute(p.a, p.b, p.coverage, out, stats, state.range(1) ? &colour : nullptr,
                       state.range(2) ? &halfB : nullptr);
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(-1);
}
BENCHMARK(BM_RobustMask)
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({-1, 1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_ClassicMask(benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
    const Pair p = makePair();
    std::vector<Match> matches(30);
    for (int k = 0; k < 30; ++k)
        matches[static_cast<std::size_t>(k)] = {20 * k, 10 * k, 20 * k, 10 * k};
    Matrix Mr(3, 3);
    Mr.setIdentity();
    cv::Mat a, b, out;
    for (auto _ : state) {
        state.PauseTiming();
        p.a.copyTo(a);
        p.b.copyTo(b);
        state.ResumeTiming();
        computeMotionMask(a, b, out, 30, 30, matches.data(), Mr);
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(-1);
}
BENCHMARK(BM_ClassicMask)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scenediff

BENCHMARK_MAIN();
