// The robust regions of one 640x480 pair on one OpenCV thread, without (/0) and with
// (/1) the photometric re-test of each region on a ring around it: B a real
// photograph with its shading flattened (a render's look that leaves regions in the
// mask), A the photograph with a soft shadow and three pasted objects.

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "change/robust_mask.h"
#include "tracking/robust_regions.h"

namespace scenediff {
namespace {

struct Pair {
    cv::Mat a, b, grayA, grayB, coverage, warp;
};

Pair makePair() {
    Pair p;
    cv::Mat img = cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg");
    if (img.empty()) img = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128));
    cv::resize(img, p.b, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    p.a = p.b.clone();
    // B: the large-scale brightness divided out.
    cv::Mat g, s;
    cv::cvtColor(p.b, g, cv::COLOR_BGR2GRAY);
    g.convertTo(g, CV_32F);
    cv::GaussianBlur(g, s, cv::Size(0, 0), 64);
    const double level = cv::mean(s)[0];
    cv::Mat f(p.b.size(), CV_32FC3);
    for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.cols; ++x)
            f.at<cv::Vec3f>(y, x) = cv::Vec3f::all(
                static_cast<float>(level / std::max(1.0, static_cast<double>(s.at<float>(y, x)))));
    cv::Mat bf;
    p.b.convertTo(bf, CV_32FC3);
    bf = bf.mul(f);
    bf.convertTo(p.b, CV_8UC3);
    // A: a soft shadow and three objects.
    cv::Mat shade(p.a.size(), CV_32FC1, cv::Scalar(1.0));
    cv::ellipse(shade, {300, 260}, {170, 110}, 0, 0, 360, cv::Scalar(0.6), cv::FILLED);
    cv::GaussianBlur(shade, shade, cv::Size(0, 0), 30);
    cv::Mat af, s3;
    p.a.convertTo(af, CV_32FC3);
    cv::cvtColor(shade, s3, cv::COLOR_GRAY2BGR);
    af = af.mul(s3);
    af.convertTo(p.a, CV_8UC3);
    cv::rectangle(p.a, cv::Rect(100, 140, 56, 48), cv::Scalar(30, 40, 50), cv::FILLED);
    cv::rectangle(p.a, cv::Rect(420, 230, 44, 50), cv::Scalar(220, 210, 200), cv::FILLED);
    cv::rectangle(p.a, cv::Rect(260, 320, 64, 56), cv::Scalar(40, 200, 220), cv::FILLED);
    cv::cvtColor(p.a, p.grayA, cv::COLOR_BGR2GRAY);
    cv::cvtColor(p.b, p.grayB, cv::COLOR_BGR2GRAY);
    p.coverage = cv::Mat(p.b.size(), CV_8UC1, cv::Scalar(255));
    p.warp = cv::Mat::eye(3, 3, CV_64F);
    return p;
}

void BM_RobustRegions(benchmark::State& state) {
    cv::setNumThreads(1);
    const Pair p = makePair();
    RobustMask robust;
    RobustMaskStats stats;
    cv::Mat mask, display;
    const RobustMaskColour colour{p.a, p.b, p.warp};
    robust.compute(p.grayA, p.grayB, p.coverage, mask, stats, &colour);
    const RegionEvidence evidence{robust.toneA(),          robust.halfB(), robust.halfValid(),
                                  robust.halfMask(),       stats.noise,    &robust.quarterColourA(),
                                  &robust.quarterColourB()};
    ObjectTable objects{};
    int kept = 0, explained = 0;
    for (auto _ : state) {
        kept = extractRobustRegions(mask, objects, ObjectCapacity, display, RegionLimits{}, false,
                                    state.range(0) ? &evidence : nullptr, &explained);
        benchmark::DoNotOptimize(objects.data());
    }
    state.counters["kept"] = kept;
    state.counters["explained"] = explained;
    cv::setNumThreads(-1);
}
BENCHMARK(BM_RobustRegions)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace scenediff

BENCHMARK_MAIN();
