// Corner extraction of one frame pair as the driver runs it: both images, three
// pyramid levels each, into six long-lived CornerLists and a full-size mark image; and
// as the robust alignment has it: the full and quarter levels alone, each full level
// spread to its strongest corners, no markers.

#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "align/corner_spread.h"
#include "corners/corner_extraction.h"

namespace scenediff {
namespace {

// Builds a repeatable grey test image with many corners: a wrapped ramp, filled shapes, light
// grain, then a blur. All random draws come from one generator, so within one build a given seed
// yields the same image and runs stay comparable.
cv::Mat texturedFrame(int width, int height, unsigned seed) {
    cv::Mat img(height, width, CV_8UC1);
    // The ramp climbs by 1 per column and 2 per row and drops from 199 to 0, so diagonal edges
    // cross the background even where no shape lands.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            img.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x + 2 * y) % 200);
    cv::RNG rng(seed);
    // Shapes may run past the border, where OpenCV clips them. At width 640 a rectangle's second
    // corner lies 5 to 85 pixels right of the first.
    for (int i = 0; i < 120; ++i) {
        const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
        const cv::Point b(a.x + rng.uniform(5, width / 8 + 6),
                          a.y + rng.uniform(5, height / 8 + 6));
        if (i % 2 == 0)
            cv::rectangle(img, a, b, cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
        else
            cv::circle(img, a, rng.uniform(3, 40), cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
    }
    cv::Mat grain(height, width, CV_8UC1);
    rng.fill(grain, cv::RNG::UNIFORM, 0, 16);
    // The addition saturates, so a pixel of 250 with grain 15 becomes 255 instead of wrapping to a
    // dark value.
    img += grain;
    cv::GaussianBlur(img, img, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    return img;
}

// Three pyramid levels with their row tables. The tables are built from the pixel buffers of mats,
// so those must stay allocated while rows is in use.
struct Levels {
    cv::Mat mats[3];
    RowTable rows[3];

    Levels(int width, int height, unsigned seed) {
        mats[0] = texturedFrame(width, height, seed);
        cv::pyrDown(mats[0], mats[1], cv::Size(width / 2, height / 2));
        cv::pyrDown(mats[1], mats[2], cv::Size(width / 4, height / 4));
        for (int l = 0; l < 3; ++l)
            rows[l] =
                makeRowTable(mats[l].data, static_cast<std::ptrdiff_t>(mats[l].step), mats[l].rows);
    }
};

// Images, mark image and lists are set up before the loop, so only extraction and the small count
// are timed. Both images share one mark image, which is not reset between calls.
void BM_ExtractCornerLevelsFramePair(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    Levels a(width, height, 1), b(width, height, 2);
    cv::Mat work(height, width, CV_8UC1, cv::Scalar(0));
    RowTable mark = makeRowTable(work.data, static_cast<std::ptrdiff_t>(work.step), work.rows);
    auto lists = std::make_unique<CornerList[]>(6);
    long corners = 0;
    for (auto _ : state) {
        extractCornerLevels(a.rows[0], a.rows[1], a.rows[2], mark, width, height, lists[0],
                            lists[1], lists[2]);
        extractCornerLevels(b.rows[0], b.rows[1], b.rows[2], mark, width, height, lists[3],
                            lists[4], lists[5]);
        benchmark::DoNotOptimize(lists[0].count);
        // Restarted each iteration, so the counter reports one frame pair rather than a total that
        // grows with the iteration count.
        corners = 0;
        for (int i = 0; i < 6; ++i) corners += lists[i].count;
    }
    state.counters["corners"] = static_cast<double>(corners);
}
BENCHMARK(BM_ExtractCornerLevelsFramePair)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_RobustCornerLevelsFramePair(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    Levels a(width, height, 1), b(width, height, 2);
    const RowTable noMarks;
    auto lists = std::make_unique<CornerList[]>(6);
    CornerLevelExtractors ea, eb;
    // The jobs hold pointers to tables, lists and extractors declared above, all of which outlive
    // the loop. The mask 5u has bits 0 and 2 set, for the full and quarter levels.
    const CornerLevelsJob jobs[2] = {{&a.rows[0], &a.rows[1], &a.rows[2], &noMarks, width, height,
                                      &lists[0], &lists[1], &lists[2], &ea, false, 5u},
                                     {&b.rows[0], &b.rows[1], &b.rows[2], &noMarks, width, height,
                                      &lists[3], &lists[4], &lists[5], &eb, false, 5u}};
    long corners = 0;
    for (auto _ : state) {
        extractCornerLevelsTogether(jobs, 2);
        // Spreading follows extraction because it takes the level 0 extractor together with the
        // list just filled; its cost is part of the measured time, and the count below is taken
        // afterwards.
        spreadStrongestCorners(*ea.levels[0], lists[0]);
        spreadStrongestCorners(*eb.levels[0], lists[3]);
        benchmark::DoNotOptimize(lists[0].count);
        corners = 0;
        for (int i = 0; i < 6; ++i) corners += lists[i].count;
    }
    state.counters["corners"] = static_cast<double>(corners);
}
BENCHMARK(BM_RobustCornerLevelsFramePair)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scenediff

BENCHMARK_MAIN();
