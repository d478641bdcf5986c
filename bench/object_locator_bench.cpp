// Gradient object locator on a random-textured frame pair with a sub-pixel pan.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <string>

#include "change/object_locator.h"

namespace scenediff {
namespace {

struct Frames {
    cv::Mat a, b;
    Matrix M{3, 3};
};

Frames makeFrames(int w, int h) {
    Frames p;
    p.a.create(h, w, CV_8UC1);
    // Reseeding before the fill gives every benchmark of the same size identical pixels, whichever
    // ones ran earlier.
    cv::setRNGSeed(7);
    cv::randu(p.a, 0, 256);
    p.b = p.a.clone();
    p.M.setIdentity();
    // Both offsets end in one half, so mapped pixel positions fall midway between pixel centres.
    p.M[0][2] = 2.5;
    p.M[1][2] = -1.5;
    return p;
}

void BM_Locate(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Frames p = makeFrames(w, h);
    // Constructed outside the loop, so only the locate calls are timed, all on the same object.
    ObjectLocator locator(w, h);
    for (auto _ : state)
        benchmark::DoNotOptimize(locator.locate(p.a.data, p.b.data, p.M, 30, 1.0f));
}
BENCHMARK(BM_Locate)->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMillisecond);

void BM_CompareTransforms(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Frames p = makeFrames(w, h);
    // The identity is the first of the two transforms compared, the pan in p.M the second.
    Matrix I(3, 3);
    I.setIdentity();
    ObjectLocator locator(w, h);
    for (auto _ : state)
        benchmark::DoNotOptimize(locator.compareTransforms(p.a.data, p.b.data, I, p.M, 30));
}
BENCHMARK(BM_CompareTransforms)->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMillisecond);

void BM_BrightnessRatio(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Frames p = makeFrames(w, h);
    // Declared outside the loop so that the same Mat is handed to every call.
    cv::Mat warped;
    for (auto _ : state) benchmark::DoNotOptimize(brightnessRatio(p.a, p.b, warped, p.M));
}
BENCHMARK(BM_BrightnessRatio)->Args({640, 480})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scenediff

int main(int argc, char** argv) {
    // The flag is recognised only as the last argument, since lowering argc can drop only the
    // final entry. It is removed before Initialize, which then parses the remaining arguments.
    // Limiting OpenCV to one thread gives timings without its parallel loops.
    if (argc > 1 && std::string(argv[argc - 1]) == "--single") {
        cv::setNumThreads(1);
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
}
