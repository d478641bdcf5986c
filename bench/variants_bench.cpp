/*
 * Times two corner matchers, three transform estimators and the logged motion mask with Google
 * Benchmark. Inputs are built before each timed loop, and the last four benchmarks share the 30
 * synthetic matches of matches30. Where a loop copies its input first, that copy is part of the
 * measured time.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "align/corner_list_fixtures.h"
#include "align/matching_variants.h"
#include "align/other_estimators.h"
#include "change/motion_mask_logged.h"
#include "numeric/random.h"
using namespace scenediff;
static void BM_MatchCornersTables(benchmark::State& st) {
    std::mt19937 rng(1);
    auto a = fixtures::randomList(640, 480, 1000, rng);
    auto b = fixtures::emptyList(640, 480);
    // b repeats a's corners at the same positions with the same patches, so each corner has an
    // exact counterpart.
    for (int i = 0; i < a->count; ++i)
        fixtures::addCorner(*b, a->corners[i].x, a->corners[i].y, a->corners[i].patch);
    for (auto _ : st)
        benchmark::DoNotOptimize(matchCornersTables(*a, *b, static_cast<int>(st.range(0))));
}
BENCHMARK(BM_MatchCornersTables)->Arg(10)->Arg(300)->Unit(benchmark::kMillisecond);
static void BM_MatchCornersProjective(benchmark::State& st) {
    std::mt19937 rng(1);
    auto a = fixtures::randomList(640, 480, 1000, rng);
    auto b = fixtures::emptyList(640, 480);
    for (int i = 0; i < a->count; ++i)
        fixtures::addCorner(*b, a->corners[i].x, a->corners[i].y, a->corners[i].patch);
    // The identity fits because b's corners sit exactly where a's do.
    const float id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (auto _ : st) benchmark::DoNotOptimize(matchCornersProjective(*a, *b, id, 10));
}
BENCHMARK(BM_MatchCornersProjective)->Unit(benchmark::kMillisecond);
static std::vector<Match> matches30() {
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> x(0, 639), y(0, 479), d(-50, 50);
    std::vector<Match> m;
    for (int i = 0; i < 30; ++i) {
        int a = x(rng), b = y(rng);
        // Indices 0, 3, ..., 27 get random offsets; the other 20 share the shift (5, -2), so (100,
        // 200) maps to (105, 198).
        bool in = i % 3 != 0;
        m.push_back({a, b, a + (in ? 5 : d(rng)), b + (in ? -2 : d(rng))});
    }
    return m;
}
static void BM_Lmeds(benchmark::State& st) {
    fixRandomSeed(3);
    auto base = matches30();
    Matrix M(3, 3);
    int flags[1000];
    for (auto _ : st) {
        // The estimator receives a mutable pointer, so every iteration starts from a fresh copy.
        auto m = base;
        lmedsHomography(m.data(), 30, M, flags, 4, 0.4f, 0.999f);
    }
}
BENCHMARK(BM_Lmeds)->Unit(benchmark::kMicrosecond);
static void BM_RansacAffine(benchmark::State& st) {
    fixRandomSeed(3);
    auto base = matches30();
    Matrix M(3, 3);
    int flags[1000];
    for (auto _ : st) {
        auto m = base;
        ransacAffine(m.data(), 30, M, flags, 3, 0.5f, 0.999f, 16.0f);
    }
}
BENCHMARK(BM_RansacAffine)->Unit(benchmark::kMicrosecond);
static void BM_Cascade(benchmark::State& st) {
    fixRandomSeed(3);
    auto base = matches30();
    Matrix M(3, 3);
    int flags[1000];
    for (auto _ : st) {
        auto m = base;
        cascadeEstimator(m.data(), 30, M, flags, 3, 0.5f, 0.999f, "/tmp/v/bench/matches.txt");
    }
}
BENCHMARK(BM_Cascade)->Unit(benchmark::kMicrosecond);
static void BM_LoggedMask(benchmark::State& st) {
    auto m = matches30();
    Matrix Mr(3, 3);
    Mr.setIdentity();
    // The same shift as the 20 consistent matches, which Mr therefore predicts exactly.
    Mr[0][2] = 5;
    Mr[1][2] = -2;
    cv::Mat a0(480, 640, CV_8UC1), b0(480, 640, CV_8UC1);
    // The upper bound is exclusive: pixels are 1..254, so none is the 0 that computeMotionMask
    // drops in B.
    cv::randu(a0, 1, 255);
    cv::randu(b0, 1, 255);

    for (auto _ : st) {
        // Cloned so that smoothing in place, as computeMotionMask does, cannot carry over between
        // iterations.
        cv::Mat a = a0.clone(), b = b0.clone(), out;
        computeMotionMaskLogged(a, b, out, 30, m.data(), Mr, MotionView{},
                                "/tmp/v/bench/mlogfile.csv");
    }
}
BENCHMARK(BM_LoggedMask)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
