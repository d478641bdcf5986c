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

#include "change/box_means.h"
#include "change/gain_windows.h"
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

// The gain field's window means of one iteration at half size of a 1280x960 pair
// (25x25 windows over w·a, w·b and w): in whole numbers in row bands (/x/1), or as
// doubles in one pass (/x/0), on one thread (/1/) or default threads (/-1/).
void BM_GainWindows(benchmark::State& state) {
    cv::setNumThreads(static_cast<int>(state.range(0)));
    cv::Mat a(480, 640, CV_32F), b(480, 640, CV_32F), w(480, 640, CV_32F);
    cv::RNG rng(1);
    rng.fill(a, cv::RNG::UNIFORM, 0, 256);
    rng.fill(b, cv::RNG::UNIFORM, 0, 256);
    rng.fill(w, cv::RNG::UNIFORM, 0, 2);
    for (cv::Mat* m : {&a, &b, &w}) m->convertTo(*m, CV_32S), m->convertTo(*m, CV_32F);
    GainWindows windows;
    BoxMeans box;
    cv::Mat wa, wb, ma, mb, mw;
    double ta = 0, tb = 0;
    for (auto _ : state) {
        if (state.range(1)) {
            windows.compute(a, b, w, 25, ma, mb, mw, ta, tb, cv::getNumThreads());
        } else {
            cv::multiply(a, w, wa);
            cv::multiply(b, w, wb);
            const cv::Mat* in[3] = {&wa, &wb, &w};
            cv::Mat* means[3] = {&ma, &mb, &mw};
            box.compute(in, means, 3, 25);
        }
        benchmark::DoNotOptimize(ma.data);
    }
    cv::setNumThreads(-1);
}
BENCHMARK(BM_GainWindows)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({-1, 0})
    ->Args({-1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace scenediff

BENCHMARK_MAIN();
