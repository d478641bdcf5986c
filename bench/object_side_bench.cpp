// The side of each object of one 640x480 pair: a real photograph (B) and the same view
// with a camera's looks (A) holding three pasted objects, its robust mask computed once;
// the benchmark times the three objects' figures and sides (objectSide at half size),
// on one OpenCV thread.

#include <benchmark/benchmark.h>

#include <array>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "change/object_side.h"
#include "change/robust_mask.h"

namespace scenediff {
namespace {

void BM_ObjectSides(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat img =
        cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg", cv::IMREAD_GRAYSCALE);
    if (img.empty()) img = cv::Mat(480, 640, CV_8UC1, cv::Scalar(128));
    cv::Mat a, b;
    cv::resize(img, b, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    b.convertTo(a, -1, 0.8, 20);
    const std::array<cv::Rect, 3> boxes = {cv::Rect(300, 200, 60, 60), cv::Rect(80, 320, 56, 48),
                                           cv::Rect(480, 100, 44, 50)};
    for (const cv::Rect& r : boxes) cv::rectangle(a, r, cv::Scalar(230), cv::FILLED);
    const cv::Mat coverage(b.size(), CV_8UC1, cv::Scalar(255));
    RobustMask robust;
    RobustMaskStats stats;
    cv::Mat mask;
    robust.compute(a, b, coverage, mask, stats);
    for (auto _ : state) {
        for (const cv::Rect& r : boxes) {
            const cv::Rect half(r.x / 2, r.y / 2, (r.width + 1) / 2, (r.height + 1) / 2);
            SideContrast c;
            benchmark::DoNotOptimize(objectSide(robust.correctedA(), robust.halfB(),
                                                robust.halfValid(), robust.halfMask(), half,
                                                stats.noise, &c, &robust.halfGrayMask()));
        }
    }
    cv::setNumThreads(-1);
}
BENCHMARK(BM_ObjectSides)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace scenediff

BENCHMARK_MAIN();
