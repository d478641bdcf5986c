#include "driver/image_prep.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "change/smoothing.h"
#include "numeric/fast_paths.h"

namespace scenediff {

void prepareGrayPyramid(const cv::Mat& colour, bool smooth, GrayPyramid& out) {
    const int w = colour.cols, h = colour.rows;
    out.level0.create(h, w, CV_8UC1);
    out.level1.create(h / 2, w / 2, CV_8UC1);
    out.level2.create(h / 4, w / 4, CV_8UC1);
    cv::cvtColor(colour, out.level0, cv::COLOR_BGR2GRAY);
    out.level0.convertTo(out.level0, CV_8U, 1.0, 0.0);
    if (smooth) {
        // The fast form is the same 5x5 Gaussian in exact integers, vectorised.
        if (fastPaths()) {
            cv::Mat* level0[] = {&out.level0};
            smoothInPlace(level0, 1, 1);
        } else {
            cv::GaussianBlur(out.level0, out.level0, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        }
    }
    // pyrDown needs at least one pixel each way; smaller levels stay empty-sized.
    if (w / 2 > 0 && h / 2 > 0) cv::pyrDown(out.level0, out.level1, cv::Size(w / 2, h / 2));
    // Level 2 is (W/4) x (H/4) of level 0, which may differ from level 1 halved by
    // one pixel no more than the reduction accepts.
    if (w / 4 > 0 && h / 4 > 0) cv::pyrDown(out.level1, out.level2, cv::Size(w / 4, h / 4));
}

void prepareGrayPyramids(const cv::Mat& colourA, const cv::Mat& colourB, GrayPyramid& outA,
                         GrayPyramid& outB) {
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            if (i == 0)
                prepareGrayPyramid(colourA, true, outA);
            else
                prepareGrayPyramid(colourB, false, outB);
        }
    });
}

}  // namespace scenediff
