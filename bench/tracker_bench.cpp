// Time per frame pair of the two trackers: n objects drifting at steady speeds with
// a pixel of jitter, on a pre-built sequence of pairs, plus one false detection at a
// random place every pair. The console lines go to /dev/null (they are part of the
// cost); and the assignment solver alone at the largest size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "numeric/assignment.h"
#include "numeric/random.h"
#include "tracking/optimal_tracker.h"
#include "tracking/tracker.h"

namespace scenediff {
namespace {

constexpr int SequencePairs = 500;

std::vector<ObjectTable> makeSequence(int objects) {
    fixRandomSeed(11);
    std::vector<ObjectTable> pairs(SequencePairs);
    for (int k = 0; k < SequencePairs; ++k) {
        ObjectTable& t = pairs[static_cast<std::size_t>(k)];
        int slot = 0;
        auto add = [&](int cx, int cy) {
            if (slot >= ObjectCapacity) return;
            TrackedObject& o = t[static_cast<std::size_t>(slot++)];
            o.valid = true;
            o.box = cv::Rect(cx - 20, cy - 20, 40, 40);
            o.cx = cx;
            o.cy = cy;
        };
        for (int i = 0; i < objects; ++i) {
            // A grid of starting points 150 px apart; speeds of -3..3 px per pair.
            const int vx = i % 7 - 3, vy = (i / 7) % 7 - 3;
            add(150 * (i % 10) + vx * k + randomInt() % 3 - 1,
                150 * (i / 10) + vy * k + randomInt() % 3 - 1);
        }
        add(randomInt() % 1500, randomInt() % 1500);
    }
    return pairs;
}

void BM_GreedyTracker(benchmark::State& state) {
    const std::vector<ObjectTable> pairs = makeSequence(static_cast<int>(state.range(0)));
    ObjectTable previous{}, current{};
    int nextId = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        current = pairs[k];
        benchmark::DoNotOptimize(trackObjects(previous, current, nextId));
        previous = current;
        if (++k == pairs.size()) {
            k = 0;
            clearObjectTable(previous);
        }
    }
}
BENCHMARK(BM_GreedyTracker)->Arg(3)->Arg(10)->Arg(30)->Arg(99)->Unit(benchmark::kMicrosecond);

void BM_OptimalTracker(benchmark::State& state) {
    const std::vector<ObjectTable> pairs = makeSequence(static_cast<int>(state.range(0)));
    OptimalTracker tracker;
    ObjectTable current{};
    std::size_t k = 0;
    for (auto _ : state) {
        current = pairs[k];
        benchmark::DoNotOptimize(tracker.track(current));
        if (++k == pairs.size()) {
            k = 0;
            state.PauseTiming();
            tracker = OptimalTracker();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_OptimalTracker)->Arg(3)->Arg(10)->Arg(30)->Arg(99)->Unit(benchmark::kMicrosecond);

void BM_Assignment100(benchmark::State& state) {
    fixRandomSeed(5);
    std::vector<double> cost(100 * 100);
    for (double& c : cost) c = randomInt() % 1000;
    AssignmentSolver solver;
    std::vector<int> rowToCol;
    for (auto _ : state) benchmark::DoNotOptimize(solver.solve(cost, 100, 100, rowToCol));
}
BENCHMARK(BM_Assignment100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace scenediff

// The trackers' console lines go to /dev/null; the benchmark's table goes to the
// original standard output.
int main(int argc, char** argv) {
    const int console = dup(1);
    if (console < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
    std::ofstream table("/dev/fd/" + std::to_string(console));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&table);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
}
