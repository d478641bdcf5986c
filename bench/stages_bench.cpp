// Speed of each stage of the frame-pair path, fast paths against the reference forms:
// prepare, corners, align (AlignAffine), the matcher alone and its search indexes, warp,
// mask, components, and the whole pair after decoding (prepare to components).
// Inputs: a demo-scene frame pair at 640x480 and 1280x960 (frame 7 of the folder in
// SCENEDIFF_BENCH_DATASET when set, as written by make-demo-scene at that size; else
// rendered here), a dense textured pair with several thousand corners per image, and
// pairs made from real photographs of the opencv-doc package (pair 1 of
// make-photo-pairs; left out when the photographs are absent).
// Single-threaded as in the goal (OpenCV set to one thread) unless the first
// argument is --default-threads.
//
//   bench_stages --benchmark_filter='demo640'      one data set, all stages
//   bench_stages --benchmark_filter='mask/.*/fast' one stage, every data set

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_matching.h"
#include "align/robust_align.h"
#include "change/motion_mask.h"
#include "corners/corner_extraction.h"
#include "driver/image_prep.h"
#include "numeric/fast_paths.h"
#include "numeric/random.h"
#include "tools/demo_scene.h"
#include "tools/photo_pairs.h"
#include "tracking/components.h"
#include "tracking/object_table.h"
#include "tracking/tracker.h"

namespace scenediff {
namespace {

struct DataSet {
    const char* name;
    int width, height;
    bool dense;
    const char* photo;  // a real photograph the pair is made from, or nullptr
};

// Real photographs of Debian's opencv-doc package; their data sets are left out when
// the files are absent.
#define SCENEDIFF_PHOTOS "/usr/share/doc/opencv-doc/examples/data/"
constexpr DataSet DataSets[] = {
    {"demo640", 640, 480, false, nullptr},
    {"demo1280", 1280, 960, false, nullptr},
    {"dense640", 640, 480, true, nullptr},
    {"dense1280", 1280, 960, true, nullptr},
    {"building640", 640, 480, false, SCENEDIFF_PHOTOS "building.jpg"},
    {"building1280", 1280, 960, false, SCENEDIFF_PHOTOS "building.jpg"},
    {"aero640", 640, 480, false, SCENEDIFF_PHOTOS "aero1.jpg"},
    {"graf1280", 1280, 960, false, SCENEDIFF_PHOTOS "graf1.png"},
};

bool available(const DataSet& set) {
    return set.photo == nullptr || std::filesystem::is_regular_file(set.photo);
}

RowTable rowTableOf(cv::Mat& img) {
    return makeRowTable(img.data, static_cast<std::ptrdiff_t>(img.step[0]), img.rows);
}

// A print-like texture of random grey squares of 3 to 6 pixels: thousands of corners.
// A is B shifted by (3, 2) with a little sensor noise.
void densePair(int w, int h, cv::Mat& a, cv::Mat& b) {
    cv::RNG rng(99u);
    cv::Mat grey(h, w, CV_8UC1, cv::Scalar(128));
    for (int k = 0; k < w * h / 12; ++k) {
        const int s = rng.uniform(3, 7);
        cv::rectangle(grey, cv::Rect(rng.uniform(0, w), rng.uniform(0, h), s, s),
                      cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
    }
    cv::cvtColor(grey, b, cv::COLOR_GRAY2BGR);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, 2);
    cv::Mat moved, noise(h, w, CV_8UC1);
    cv::warpAffine(grey, moved, shift, grey.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 6);
    cv::add(moved, noise, moved);
    cv::cvtColor(moved, a, cv::COLOR_GRAY2BGR);
}

void demoPair(const DataSet& set, cv::Mat& a, cv::Mat& b) {
    if (const char* dir = std::getenv("SCENEDIFF_BENCH_DATASET")) {
        const std::string root = std::string(dir) + "/4-25-10/";
        a = cv::imread(root + "orgB/screenshot_7.jpg",
                       cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        b = cv::imread(root + "runB2/screenshot_7.jpg",
                       cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        if (a.cols == set.width && a.rows == set.height && b.size() == a.size()) return;
        std::fprintf(stderr, "bench_stages: no %dx%d frame 7 in '%s'; rendering one\n", set.width,
                     set.height, dir);
    }
    const DemoScene scene(set.width, set.height, 1u, 23);
    DemoFrame frame;
    scene.renderFrame(7, RenderSettings{}, frame);
    a = frame.imageA;
    b = frame.imageB;
}

// The state of one frame pair after every stage, computed once per data set with the
// fast paths; each benchmark reruns one stage from the state before it.
struct Pipeline {
    cv::Mat colourA, colourB;
    GrayPyramid pyrA, pyrB;
    std::vector<CornerList> lists = std::vector<CornerList>(6);
    CornerLevelExtractors extractors;
    cv::Mat work;
    std::vector<Match> matches = std::vector<Match>(MatchCapacity);
    int nMatches = 0;
    Matrix Mr{3, 3};
    cv::Mat warp, warpedA, mask;
    bool tooManyMatches = false;  // AlignAffine would end the process on this pair

    void corners() {
        RowTable a0 = rowTableOf(pyrA.level0), a1 = rowTableOf(pyrA.level1),
                 a2 = rowTableOf(pyrA.level2);
        RowTable b0 = rowTableOf(pyrB.level0), b1 = rowTableOf(pyrB.level1),
                 b2 = rowTableOf(pyrB.level2);
        RowTable w = rowTableOf(work);
        pyrA.level0.copyTo(work);
        extractCornerLevels(a0, a1, a2, w, work.cols, work.rows, lists[0], lists[1], lists[2],
                            extractors);
        pyrB.level0.copyTo(work);
        extractCornerLevels(b0, b1, b2, w, work.cols, work.rows, lists[3], lists[4], lists[5],
                            extractors);
    }

    // Both images' corners as the frame loop finds them: each image with its own
    // extractors and mark image, the two in one extractCornerLevelsTogether call.
    CornerLevelExtractors extractorsA, extractorsB;
    cv::Mat marksA, marksB;
    // storedOnly: as a classic run extracts, the lists and markers alone.
    void cornersTogether(bool storedOnly = false) {
        marksA.create(pyrA.level0.size(), CV_8UC1);
        marksB.create(pyrB.level0.size(), CV_8UC1);
        pyrA.level0.copyTo(marksA);
        pyrB.level0.copyTo(marksB);
        RowTable a0 = rowTableOf(pyrA.level0), a1 = rowTableOf(pyrA.level1),
                 a2 = rowTableOf(pyrA.level2), ma = rowTableOf(marksA);
        RowTable b0 = rowTableOf(pyrB.level0), b1 = rowTableOf(pyrB.level1),
                 b2 = rowTableOf(pyrB.level2), mb = rowTableOf(marksB);
        const CornerLevelsJob jobs[2] = {{&a0, &a1, &a2, &ma, marksA.cols, marksA.rows, &lists[0],
                                          &lists[1], &lists[2], &extractorsA, storedOnly},
                                         {&b0, &b1, &b2, &mb, marksB.cols, marksB.rows, &lists[3],
                                          &lists[4], &lists[5], &extractorsB, storedOnly}};
        extractCornerLevelsTogether(jobs, 2);
    }

    void resetMatchFields() {
        for (CornerList* l : {&lists[0], &lists[3]})
            for (int i = 0; i < l->count; ++i) {
                l->corners[static_cast<std::size_t>(i)].matchIndex = -1;
                l->corners[static_cast<std::size_t>(i)].reverseMatchIndex = -1;
            }
    }

    explicit Pipeline(const DataSet& set) {
        if (set.dense)
            densePair(set.width, set.height, colourA, colourB);
        else if (set.photo)
            makePhotoPair(cv::imread(set.photo, cv::IMREAD_COLOR), set.width, set.height, 1, 3,
                          colourA, colourB);
        else
            demoPair(set, colourA, colourB);
        prepareGrayPyramid(colourA, true, pyrA);
        prepareGrayPyramid(colourB, false, pyrB);
        work.create(pyrA.level0.size(), CV_8UC1);
        corners();
        Mr.setIdentity();
        const int all = matchCorners(lists[0], lists[3], Mr, nullptr, 0, 300);
        resetMatchFields();
        tooManyMatches = all > MatchCapacity;
        if (set.dense || tooManyMatches) {
            // Far more than MatchCapacity matches, which would end AlignAffine: the true
            // shift stands in for its result.
            Mr[0][2] = -3.0;
            Mr[1][2] = -2.0;
            nMatches = std::min(
                matchCorners(lists[0], lists[3], Mr, matches.data(), MatchCapacity, 300), 30);
        } else {
            Matrix Mc(3, 3);
            Mc.setIdentity();
            fixRandomSeed(1u);
            Mr.assign(AlignAffine(lists[0], lists[3], Mc, 1, 1, matches.data(), nMatches));
        }
        warp.create(3, 3, CV_64FC1);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) warp.at<double>(i, j) = Mr[i][j];
        warpLinear(pyrA.level0, warp, pyrA.level0.size(), warpedA);
        cv::Mat a = warpedA.clone(), b = pyrB.level0.clone();
        computeMotionMask(a, b, mask, 30, nMatches, matches.data(), Mr);
    }
};

Pipeline& pipeline(int set) {
    static std::unique_ptr<Pipeline> cache[std::size(DataSets)];
    auto& p = cache[static_cast<std::size_t>(set)];
    if (!p) p = std::make_unique<Pipeline>(DataSets[set]);
    return *p;
}

// The data set and the form of the benchmark being run; main sets them before each
// registered benchmark runs (benchmarks run one after another on one thread).
struct Selection {
    int set = 0;
    bool fast = true;
};
Selection& selection() {
    static Selection s;
    return s;
}

struct Run {
    Pipeline& p;
    const DataSet& set;
    explicit Run(benchmark::State&) : p(pipeline(selection().set)), set(DataSets[selection().set]) {
        setFastPaths(selection().fast);
    }
    ~Run() { setFastPaths(true); }
};

void BM_prepare(benchmark::State& state) {
    Run run(state);
    GrayPyramid a, b;
    for (auto _ : state) {
        prepareGrayPyramid(run.p.colourA, true, a);
        prepareGrayPyramid(run.p.colourB, false, b);
    }
}

// Both pyramids at once, as the frame loop makes them.
void BM_preparePair(benchmark::State& state) {
    Run run(state);
    GrayPyramid a, b;
    for (auto _ : state) prepareGrayPyramids(run.p.colourA, run.p.colourB, a, b);
}

void BM_corners(benchmark::State& state) {
    Run run(state);
    for (auto _ : state) run.p.corners();
    state.counters["cornersA"] = run.p.lists[0].count;
    state.counters["cornersB"] = run.p.lists[3].count;
}

void BM_cornersTogether(benchmark::State& state) {
    Run run(state);
    for (auto _ : state) run.p.cornersTogether();
    run.p.corners();
}

void BM_cornersStoredOnly(benchmark::State& state) {
    Run run(state);
    for (auto _ : state) run.p.cornersTogether(true);
    run.p.corners();
}

void BM_matchCorners(benchmark::State& state) {
    Run run(state);
    std::vector<Match> out(MatchCapacity);
    int n = 0;
    for (auto _ : state) {
        run.p.resetMatchFields();
        n = matchCorners(run.p.lists[0], run.p.lists[3], run.p.Mr, out.data(), MatchCapacity, 300);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = n;
}

// The two search indexes the matcher builds before its searches.
void BM_searchIndex(benchmark::State& state) {
    Run run(state);
    for (auto _ : state) {
        const CornerSearchIndex a(run.p.lists[0]), b(run.p.lists[3]);
        benchmark::DoNotOptimize(a.usable() && b.usable());
    }
}

void BM_align(benchmark::State& state) {
    Run run(state);
    if (run.p.tooManyMatches) {
        state.SkipWithError("more matches than AlignAffine takes");
        return;
    }
    Matrix Mc(3, 3);
    Mc.setIdentity();
    std::vector<Match> out(MatchCapacity);
    int n = 0;
    for (auto _ : state) {
        run.p.resetMatchFields();
        fixRandomSeed(1u);
        Matrix Mr = AlignAffine(run.p.lists[0], run.p.lists[3], Mc, 1, 1, out.data(), n);
        benchmark::DoNotOptimize(Mr[0][0]);
    }
}

// --align robust's estimate on the same lists (level 0 as the extraction left it).
void BM_alignRobust(benchmark::State& state) {
    Run run(state);
    Matrix Mc(3, 3);
    Mc.setIdentity();
    std::vector<Match> out(MatchCapacity);
    RobustAligner aligner;
    AlignStats stats;
    int n = 0;
    for (auto _ : state) {
        fixRandomSeed(1u);
        Matrix Mr = aligner.align(run.p.lists[0], run.p.lists[3], run.p.lists[2], run.p.lists[5], 2,
                                  Mc, out.data(), MatchCapacity - 1, n, stats, &run.p.pyrB.level0);
        benchmark::DoNotOptimize(Mr[0][0]);
    }
    state.counters["matches"] = stats.used;
    state.counters["inliers"] = stats.inliers;
}

void BM_warp(benchmark::State& state) {
    Run run(state);
    cv::Mat out(run.p.pyrA.level0.size(), CV_8UC1);
    for (auto _ : state) warpLinear(run.p.pyrA.level0, run.p.warp, out.size(), out);
}

void BM_mask(benchmark::State& state) {
    Run run(state);
    cv::Mat a, b, out;
    for (auto _ : state) {
        state.PauseTiming();
        run.p.warpedA.copyTo(a);  // the mask smooths its inputs in place
        run.p.pyrB.level0.copyTo(b);
        state.ResumeTiming();
        computeMotionMask(a, b, out, 30, run.p.nMatches, run.p.matches.data(), run.p.Mr);
    }
    state.counters["maskPixels"] = cv::countNonZero(out);
}

void BM_components(benchmark::State& state) {
    Run run(state);
    ObjectTable objects{};
    cv::Mat display;
    for (auto _ : state) {
        clearObjectTable(objects);
        benchmark::DoNotOptimize(extractComponents(run.p.mask, objects, ObjectCapacity, display));
    }
}

// One whole pair after decoding, as the frame loop runs it (tracking aside, which
// takes microseconds): the matcher alone where AlignAffine would end the process.
void BM_pair(benchmark::State& state) {
    Run run(state);
    Pipeline& p = run.p;
    Matrix Mc(3, 3);
    Mc.setIdentity();
    std::vector<Match> out(MatchCapacity);
    cv::Mat warped(p.pyrA.level0.size(), CV_8UC1), b, mask, display;
    ObjectTable objects{};
    for (auto _ : state) {
        prepareGrayPyramid(p.colourA, true, p.pyrA);
        prepareGrayPyramid(p.colourB, false, p.pyrB);
        p.corners();
        int n = 0;
        Matrix Mr(3, 3);
        Mr.setIdentity();
        fixRandomSeed(1u);
        if (p.tooManyMatches)
            n = std::min(matchCorners(p.lists[0], p.lists[3], Mr, out.data(), MatchCapacity, 300),
                         30);
        else
            Mr.assign(AlignAffine(p.lists[0], p.lists[3], Mc, 1, 1, out.data(), n));
        cv::Mat warp(3, 3, CV_64FC1);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) warp.at<double>(i, j) = Mr[i][j];
        warpLinear(p.pyrA.level0, warp, warped.size(), warped);
        p.pyrB.level0.copyTo(b);
        computeMotionMask(warped, b, mask, 30, n, out.data(), Mr);
        clearObjectTable(objects);
        benchmark::DoNotOptimize(extractComponents(mask, objects, ObjectCapacity, display));
    }
}

}  // namespace
}  // namespace scenediff

int main(int argc, char** argv) {
    using namespace scenediff;
    // --default-threads: OpenCV's own thread count instead of one thread.
    bool defaultThreads = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--default-threads") {
            defaultThreads = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    if (!defaultThreads) cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    // AlignAffine and the mask print on every call: keep that off the report, which
    // goes to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    // Names as stage/dataset/fast|reference, so that filters read naturally.
    struct Stage {
        const char* name;
        void (*fn)(benchmark::State&);
    } stages[] = {{"prepare", BM_prepare},
                  {"preparePair", BM_preparePair},
                  {"corners", BM_corners},
                  {"cornersTogether", BM_cornersTogether},
                  {"cornersStoredOnly", BM_cornersStoredOnly},
                  {"matchCorners", BM_matchCorners},
                  {"searchIndex", BM_searchIndex},
                  {"align", BM_align},
                  {"alignRobust", BM_alignRobust},
                  {"warp", BM_warp},
                  {"mask", BM_mask},
                  {"components", BM_components},
                  {"pair", BM_pair}};
    for (const Stage& s : stages)
        for (int set = 0; set < static_cast<int>(std::size(DataSets)); ++set)
            for (int fast : {1, 0}) {
                if (!available(DataSets[set])) continue;
                // The dense pair has far more than MatchCapacity matches, which end
                // AlignAffine's process: the matcher alone is measured there.
                if (std::string(s.name) == "align" && DataSets[set].dense) continue;
                const std::string name = std::string(s.name) + "/" + DataSets[set].name + "/" +
                                         (fast ? "fast" : "reference");
                auto fn = s.fn;
                benchmark::RegisterBenchmark(name.c_str(), [fn, set,
                                                            fast](benchmark::State& state) {
                    selection() = {set, fast != 0};
                    fn(state);
                })->Unit(benchmark::kMillisecond);
            }
    // The matcher on each of its search routes this processor runs, as
    // matchCorners/dataset/route (fast uses the widest).
    const std::pair<MatchScan, const char*> routes[] = {{MatchScan::Grouped, "grouped"},
                                                        {MatchScan::Portable, "portable"},
                                                        {MatchScan::Avx512Vnni, "avx512vnni"}};
    for (int set = 0; set < static_cast<int>(std::size(DataSets)); ++set)
        for (const auto& [route, routeName] : routes) {
            if (!available(DataSets[set]) || !matchScanSupported(route)) continue;
            const std::string name =
                std::string("matchCorners/") + DataSets[set].name + "/" + routeName;
            benchmark::RegisterBenchmark(name.c_str(), [set,
                                                        route = route](benchmark::State& state) {
                selection() = {set, true};
                setMatchScan(route);
                BM_matchCorners(state);
                setMatchScan(MatchScan::Auto);
            })->Unit(benchmark::kMillisecond);
        }
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
