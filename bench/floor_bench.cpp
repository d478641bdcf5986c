// The floor of a frame pair: the OpenCV operations any pipeline of this kind runs
// whatever it does between them, timed as OpenCV's own calls. Per pair: both colour
// conversions to gray, A's 5x5 smoothing, the four pyramid reductions (two levels of
// each image), one perspective warp of A into B's frame with the pair's true
// transform, the mask's four 5x5 smoothings (warped A and B, twice each), the
// absolute difference, the threshold (30) and the contours of the result. Corner
// detection, matching and the fit, the work that differs between pipelines, are not
// in it.
//
// Inputs: the pairs of each folder given by --dataset DIR (as make-real-scene or
// make-demo-scene write them: 4-25-10/orgB, 4-25-10/runB2 and truth.json with each
// frame's "M"), every pair read once and the iterations cycling through them; with no
// --dataset, the building and aero1 sequences of make-real-scene (8 pairs each) at
// 640x480 and 1280x960, rendered here from opencv-doc's photographs. One thread
// unless --default-threads.
//
//   bench_floor [--default-threads] [--dataset DIR ...] [benchmark options]
//   benchmark names: floor/NAME (the whole pair), and prepare/NAME, warp/NAME,
//   mask/NAME, contours/NAME for its parts; NAME is the folder's last component or
//   sequence-width.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tools/real_scene.h"

namespace scenediff {
namespace {

struct FloorPair {
    cv::Mat colourA, colourB;
    cv::Mat M;  // b_from_a, 3x3 CV_64F
};

struct FloorSet {
    std::string name;
    std::vector<FloorPair> pairs;
};

cv::Mat matrixOf(const std::array<double, 9>& m) {
    cv::Mat M(3, 3, CV_64F);
    for (int k = 0; k < 9; ++k) M.at<double>(k / 3, k % 3) = m[static_cast<std::size_t>(k)];
    return M;
}

// The pairs of a dataset folder with their true transforms; an error text, or "".
std::string readFolder(const std::string& dir, FloorSet& out) {
    std::ifstream in(dir + "/truth.json");
    if (!in) return "no truth.json in '" + dir + "'";
    nlohmann::json truth;
    try {
        in >> truth;
    } catch (const nlohmann::json::exception& e) {
        return dir + "/truth.json: " + e.what();
    }
    out.name = std::filesystem::path(dir).filename().string();
    if (out.name.empty()) out.name = std::filesystem::path(dir).parent_path().filename().string();
    for (const auto& f : truth.value("frames", nlohmann::json::array())) {
        const int n = f.value("frame", 0);
        const std::string shot = "/screenshot_" + std::to_string(n) + ".jpg";
        FloorPair p;
        p.colourA = cv::imread(dir + "/4-25-10/orgB" + shot, cv::IMREAD_COLOR);
        p.colourB = cv::imread(dir + "/4-25-10/runB2" + shot, cv::IMREAD_COLOR);
        if (p.colourA.empty() || p.colourB.empty() || !f.contains("M") || f["M"].size() != 9)
            continue;
        p.M = matrixOf(f["M"].get<std::array<double, 9>>());
        out.pairs.push_back(std::move(p));
    }
    if (out.pairs.empty()) return "no readable pair in '" + dir + "'";
    return "";
}

// Pairs of a make-real-scene sequence rendered in memory (no JPEG); "" on success.
std::string renderSequence(const char* sequence, int width, int height, FloorSet& out) {
    RealSceneOptions options;
    options.sequence = sequence;
    options.width = width;
    options.height = height;
    options.frames = 8;
    const RealScene scene(options);
    if (!scene.error().empty()) return scene.error();
    out.name = std::string(sequence) + std::to_string(width);
    for (int n = 1; n <= options.frames; ++n) {
        DemoFrame frame;
        scene.renderFrame(n, true, frame);
        out.pairs.push_back({frame.imageA, frame.imageB, matrixOf(frame.truth.M)});
    }
    return "";
}

// Every buffer of one pair's floor, kept across iterations as a pipeline keeps them.
struct FloorWork {
    cv::Mat grayA, grayB, a1, a2, b1, b2, warped, smoothA, smoothB, diff, mask;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;

    void prepare(const FloorPair& p) {
        cv::cvtColor(p.colourA, grayA, cv::COLOR_BGR2GRAY);
        cv::cvtColor(p.colourB, grayB, cv::COLOR_BGR2GRAY);
        cv::GaussianBlur(grayA, grayA, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::pyrDown(grayA, a1, cv::Size(grayA.cols / 2, grayA.rows / 2));
        cv::pyrDown(a1, a2, cv::Size(a1.cols / 2, a1.rows / 2));
        cv::pyrDown(grayB, b1, cv::Size(grayB.cols / 2, grayB.rows / 2));
        cv::pyrDown(b1, b2, cv::Size(b1.cols / 2, b1.rows / 2));
    }
    void warp(const FloorPair& p) {
        cv::warpPerspective(grayA, warped, p.M, grayB.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar(0));
    }
    void maskOf() {
        cv::GaussianBlur(warped, smoothA, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::GaussianBlur(smoothA, smoothA, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::GaussianBlur(grayB, smoothB, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::GaussianBlur(smoothB, smoothB, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::absdiff(smoothA, smoothB, diff);
        cv::threshold(diff, mask, 30, 255, cv::THRESH_BINARY);
    }
    void contoursOf() {
        cv::findContours(mask, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    }
};

std::vector<std::unique_ptr<FloorSet>>& sets() {
    static std::vector<std::unique_ptr<FloorSet>> s;
    return s;
}

enum class Part { Whole, Prepare, Warp, Mask, Contours };

void BM_floor(benchmark::State& state, const FloorSet* set, Part part) {
    FloorWork work;
    // Every buffer sized once, so that no iteration pays a first allocation.
    for (const FloorPair& p : set->pairs) {
        work.prepare(p);
        work.warp(p);
        work.maskOf();
        work.contoursOf();
    }
    std::size_t k = 0, contours = 0;
    for (auto _ : state) {
        const FloorPair& p = set->pairs[k++ % set->pairs.size()];
        if (part != Part::Whole) {
            // The inputs of the part come from the pair's earlier steps, untimed.
            state.PauseTiming();
            if (part != Part::Prepare) work.prepare(p);
            if (part == Part::Mask || part == Part::Contours) work.warp(p);
            if (part == Part::Contours) work.maskOf();
            state.ResumeTiming();
        }
        if (part == Part::Whole || part == Part::Prepare) work.prepare(p);
        if (part == Part::Whole || part == Part::Warp) work.warp(p);
        if (part == Part::Whole || part == Part::Mask) work.maskOf();
        if (part == Part::Whole || part == Part::Contours) work.contoursOf();
        contours += work.contours.size();
    }
    state.counters["pairs"] = static_cast<double>(set->pairs.size());
    if (part == Part::Whole || part == Part::Contours)
        state.counters["contours"] =
            benchmark::Counter(static_cast<double>(contours), benchmark::Counter::kAvgIterations);
}

}  // namespace
}  // namespace scenediff

int main(int argc, char** argv) {
    using namespace scenediff;
    bool defaultThreads = false;
    std::vector<std::string> folders;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--default-threads") {
            defaultThreads = true;
        } else if (a == "--dataset" && i + 1 < argc) {
            folders.push_back(argv[++i]);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (!defaultThreads) cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    if (folders.empty()) {
        for (const char* sequence : {"building", "aero1"})
            for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 960)}) {
                auto set = std::make_unique<FloorSet>();
                const std::string error = renderSequence(sequence, size.width, size.height, *set);
                if (!error.empty()) {
                    std::cerr << "bench_floor: " << sequence << " left out: " << error << "\n";
                    continue;
                }
                sets().push_back(std::move(set));
            }
    }
    for (const std::string& dir : folders) {
        auto set = std::make_unique<FloorSet>();
        const std::string error = readFolder(dir, *set);
        if (!error.empty()) {
            std::cerr << "bench_floor: " << error << "\n";
            return 2;
        }
        sets().push_back(std::move(set));
    }
    const std::pair<const char*, Part> parts[] = {{"floor", Part::Whole},
                                                  {"prepare", Part::Prepare},
                                                  {"warp", Part::Warp},
                                                  {"mask", Part::Mask},
                                                  {"contours", Part::Contours}};
    for (const auto& [partName, part] : parts)
        for (const auto& set : sets()) {
            const std::string name = std::string(partName) + "/" + set->name;
            benchmark::RegisterBenchmark(name.c_str(), BM_floor, set.get(), part)
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
