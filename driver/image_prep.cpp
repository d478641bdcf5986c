#include "driver/image_prep.h"

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "change/smoothing.h"
#include "numeric/fast_paths.h"

namespace scenediff {

// Images of at least this many pixels are prepared step by step on all the threads.
constexpr long long SplitPixels = 1000LL * 700;

namespace {

// The three levels of a w x h image, allocated unless they already have their sizes.
void createLevels(int w, int h, GrayPyramid& out) {
    out.level0.create(h, w, CV_8UC1);
    out.level1.create(h / 2, w / 2, CV_8UC1);
    out.level2.create(h / 4, w / 4, CV_8UC1);
}

// The 5x5 Gaussian on level 0, in place; the fast form is the same Gaussian in exact
// integers, vectorised.
void smoothLevel0(GrayPyramid& out) {
    if (fastPaths()) {
        cv::Mat* level0[] = {&out.level0};
        smoothInPlace(level0, 1, 1);
    } else {
        cv::GaussianBlur(out.level0, out.level0, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    }
}

// Levels 1 and 2 of a w x h level 0.
void reduceLevels(int w, int h, GrayPyramid& out) {
    // pyrDown needs at least one pixel each way; smaller levels stay empty-sized.
    if (w / 2 > 0 && h / 2 > 0) cv::pyrDown(out.level0, out.level1, cv::Size(w / 2, h / 2));
    // Level 2 is (W/4) x (H/4) of level 0, which may differ from level 1 halved by
    // one pixel no more than the reduction accepts.
    if (w / 4 > 0 && h / 4 > 0) cv::pyrDown(out.level1, out.level2, cv::Size(w / 4, h / 4));
}

}  // namespace

void prepareGrayPyramid(const cv::Mat& colour, bool smooth, GrayPyramid& out) {
    const int w = colour.cols, h = colour.rows;
    createLevels(w, h, out);
    // A gray image is its own conversion: the gray of (g, g, g) is g.
    if (colour.channels() == 1)
        colour.copyTo(out.level0);
    else
        cv::cvtColor(colour, out.level0, cv::COLOR_BGR2GRAY);
    out.level0.convertTo(out.level0, CV_8U, 1.0, 0.0);
    if (smooth) smoothLevel0(out);
    reduceLevels(w, h, out);
}

void smoothedPyramid(const GrayPyramid& in, GrayPyramid& out) {
    const int w = in.level0.cols, h = in.level0.rows;
    createLevels(w, h, out);
    in.level0.copyTo(out.level0);
    smoothLevel0(out);
    reduceLevels(w, h, out);
}

namespace {

// prepareGrayPyramid of A (smoothed) and B with every step on all of OpenCV's threads:
// the colour conversions of both images in strips of rows in one loop (a pixel's gray
// value depends on that pixel alone), then A's smoothing and the four reductions, each
// split by OpenCV or the smoothing itself. Both images must be 3-channel.
void prepareSplit(const cv::Mat& colourA, const cv::Mat& colourB, GrayPyramid& outA,
                  GrayPyramid& outB) {
    const cv::Mat* colour[2] = {&colourA, &colourB};
    GrayPyramid* out[2] = {&outA, &outB};
    int strips[3] = {0, 0, 0};
    constexpr int StripRows = 32;
    for (int i = 0; i < 2; ++i) {
        createLevels(colour[i]->cols, colour[i]->rows, *out[i]);
        strips[i + 1] = strips[i] + (colour[i]->rows + StripRows - 1) / StripRows;
    }
    cv::parallel_for_(cv::Range(0, strips[2]), [&](const cv::Range& r) {
        for (int s = r.start; s < r.end; ++s) {
            const int i = s < strips[1] ? 0 : 1;
            const int y0 = (s - strips[i]) * StripRows;
            const int y1 = std::min(colour[i]->rows, y0 + StripRows);
            cv::Mat rows = out[i]->level0.rowRange(y0, y1);
            cv::cvtColor(colour[i]->rowRange(y0, y1), rows, cv::COLOR_BGR2GRAY);
        }
    });
    for (int i = 0; i < 2; ++i) out[i]->level0.convertTo(out[i]->level0, CV_8U, 1.0, 0.0);
    smoothLevel0(outA);
    for (int i = 0; i < 2; ++i) reduceLevels(colour[i]->cols, colour[i]->rows, *out[i]);
}

}  // namespace

void prepareGrayPyramids(const cv::Mat& colourA, const cv::Mat& colourB, GrayPyramid& outA,
                         GrayPyramid& outB) {
    // At 1280x960 and above, each step on all the threads beats the two pyramids side
    // by side on one thread each; below, waking the pool for every step costs more.
    const bool large = largeImage(colourA) && largeImage(colourB);
    if (large && cv::getNumThreads() > 1 && colourA.type() == CV_8UC3 &&
        colourB.type() == CV_8UC3) {
        prepareSplit(colourA, colourB, outA, outB);
        return;
    }
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            if (i == 0)
                prepareGrayPyramid(colourA, true, outA);
            else
                prepareGrayPyramid(colourB, false, outB);
        }
    });
}

bool largeImage(const cv::Mat& image) {
    return static_cast<long long>(image.cols) * image.rows >= SplitPixels;
}

}  // namespace scenediff
