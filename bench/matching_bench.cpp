// Speed of the corner matcher: the row-indexed search against the index-plane scan
// on synthetic lists of a 640x480 level, image B being image A shifted by (3, 2)
// with every patch slightly disturbed.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "align/corner_list_fixtures.h"
#include "align/corner_matching.h"

namespace scenediff {
namespace {

struct Scene {
    std::unique_ptr<CornerList> a, b;
    Matrix T{3, 3};
};

Scene makeScene(int corners) {
    // The fixed seed gives both matchers the same scene for a given corner count.
    std::mt19937 rng(2024);
    Scene s;
    s.a = fixtures::randomList(640, 480, corners, rng);
    s.b = fixtures::emptyList(640, 480);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int i = 0; i < s.a->count; ++i) {
        const CornerRecord& r = s.a->corners[static_cast<std::size_t>(i)];
        // Drops corners that would land within four pixels of the right or bottom border of B: x =
        // 632 moves to 635 and stays, 633 moves to 636 and is skipped. B can therefore hold fewer
        // corners than A.
        if (r.x + 3 >= 636 || r.y + 2 >= 476) continue;
        // A copy of the 25 bytes, so that the noise leaves the patch in A unchanged.
        fixtures::Patch p(r.patch, r.patch + 25);
        // The sum is formed in int and clamped before narrowing: 3 - 6 becomes 0 and does not wrap
        // to 253.
        for (auto& v : p) v = static_cast<std::uint8_t>(std::clamp(v + noise(rng), 0, 255));
        fixtures::addCorner(*s.b, r.x + 3, r.y + 2, p.data());
    }
    s.T.setIdentity();
    // The transform equals the shift applied above, so it predicts each position in B exactly.
    s.T[0][2] = 3.0;
    s.T[1][2] = 2.0;
    return s;
}

void resetMatchFields(CornerList& l) {
    for (int i = 0; i < l.count; ++i) {
        l.corners[static_cast<std::size_t>(i)].matchIndex = -1;
        l.corners[static_cast<std::size_t>(i)].reverseMatchIndex = -1;
    }
}

template <int (*Matcher)(CornerList&, CornerList&, const Matrix&, Match*, int, int)>
void BM_match(benchmark::State& state) {
    Scene s = makeScene(static_cast<int>(state.range(0)));
    std::vector<Match> out(MatchCapacity);
    int n = 0;
    for (auto _ : state) {
        // Clears the results of the previous iteration. This happens inside the timed loop, so
        // both matchers carry the same extra cost.
        resetMatchFields(*s.a);
        resetMatchFields(*s.b);
        n = Matcher(*s.a, *s.b, s.T, out.data(), MatchCapacity, 300);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = n;
}

BENCHMARK_TEMPLATE(BM_match, matchCorners)
    ->Arg(500)
    ->Arg(3000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_match, matchCornersReference)
    ->Arg(500)
    ->Arg(3000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scenediff

BENCHMARK_MAIN();
