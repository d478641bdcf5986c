// Motion mask of one frame pair, density from the formula (reference) against the
// table-driven exact fast path, with 30 matches as on the driver's path; and the
// fill's share over the whole frame against its band.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <opencv2/core.hpp>
#include <vector>

#include "change/motion_mask.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

struct Pair {
    cv::Mat a, b;
    std::vector<Match> matches;
    Matrix Mr{3, 3};
};

Pair makePair(int w, int h) {
    Pair p;
    p.a.create(h, w, CV_8UC1);
    p.b.create(h, w, CV_8UC1);
    cv::randu(p.a, 0, 256);
    cv::randu(p.b, 1, 256);
    p.Mr.setIdentity();
    p.Mr[0][2] = 2.5;
    p.Mr[1][2] = -1.5;
    fixRandomSeed(7u);
    for (int k = 0; k < 30; ++k) {
        Match m;
        m.xA = randomInt() % w;
        m.yA = randomInt() % h;
        m.xB = m.xA + 2 + randomInt() % 3 - 1;
        m.yB = m.yA - 2 + randomInt() % 3 - 1;
        p.matches.push_back(m);
    }
    return p;
}

template <bool Reference>
void BM_MotionMask(benchmark::State& state) {
    const Pair p = makePair(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat a, b, out;
    for (auto _ : state) {
        state.PauseTiming();
        p.a.copyTo(a);  // the mask smooths its inputs in place
        p.b.copyTo(b);
        state.ResumeTiming();
        if (Reference)
            computeMotionMaskReference(a, b, out, 30, 30, p.matches.data(), p.Mr);
        else
            computeMotionMask(a, b, out, 30, 30, p.matches.data(), p.Mr);
        benchmark::DoNotOptimize(out.data);
    }
}

BENCHMARK_TEMPLATE(BM_MotionMask, true)
    ->Name("MotionMask/reference")
    ->Args({640, 480})
    ->Args({1280, 960})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MotionMask, false)
    ->Name("MotionMask/fast")
    ->Args({640, 480})
    ->Args({1280, 960})
    ->Unit(benchmark::kMillisecond);

// The fill's share of one pair: over the whole frame (the reference form) against
// the band near the uncovered strips only, and the coverage both start from.
template <int Form>
void BM_FillShare(benchmark::State& state) {
    const Pair p = makePair(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat coverage, share;
    warpCoverageLevels(p.b.size(), p.Mr, coverage);
    FillShareBand band;
    for (auto _ : state) {
        if (Form == 0) warpCoverageLevels(p.b.size(), p.Mr, coverage);
        if (Form == 1) fillShare(p.b, coverage, share);
        if (Form == 2) fillShareBand(p.b, coverage, band);
        benchmark::DoNotOptimize(coverage.data);
        benchmark::DoNotOptimize(band.values.data());
    }
}

BENCHMARK_TEMPLATE(BM_FillShare, 0)
    ->Name("FillShare/coverage")
    ->Args({640, 480})
    ->Args({1280, 960})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillShare, 1)
    ->Name("FillShare/whole-frame")
    ->Args({640, 480})
    ->Args({1280, 960})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FillShare, 2)
    ->Name("FillShare/band")
    ->Args({640, 480})
    ->Args({1280, 960})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scenediff

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The mask prints its weight sum on every call: keep that off the report, which
    // goes to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
