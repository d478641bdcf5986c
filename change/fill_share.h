#pragma once
// The share of the smoothed difference that comes from the warp's black fill where
// warped A does not cover B's frame, computed exactly and taken out of the difference.

#include <opencv2/core.hpp>
#include <vector>

#include "numeric/matrix.h"

namespace scenediff {

// The fill's share of the smoothed difference. Smoothing is linear, so smoothed warped
// A minus smoothed B is the smoothing of (warped A - c B) minus the smoothing of
// (1 - c) B, c being the part of each pixel that A covers (coverage / 255). share is
// that last term, in exact integers: S = B (255 - coverage), B before its smoothing,
// smoothed twice as the mask smooths ((1 4 6 4 1) per axis, each smoothing replicating
// the frame) as integer sums, then share = S / (255 * 65536), divided once in double
// and rounded to float. Next to a straight uncovered strip of B = 255 it is
// 255 * 93/256, 255 * 37/256, 255 * 9/256 and 255 / 256 at 1, 2, 3 and 4 pixels out, 0
// beyond. share becomes CV_32FC1 of B's size; coverage is warpCoverageLevels'.
void fillShare(const cv::Mat& imageB, const cv::Mat& coverage, cv::Mat& share);
// The same with the coverage of Mr.
void fillShare(const cv::Mat& imageB, const Matrix& Mr, cv::Mat& share);

// The fill's share only where it can be non-zero: rectangles of B's frame, not
// overlapping, that hold every pixel within 4 pixels (along each axis) of one whose
// coverage is below 255, and fillShare's values on them, rectangle after rectangle,
// each row by row. Each value is bit for bit fillShare's at that pixel.
struct FillShareBand {
    std::vector<cv::Rect> rects;
    std::vector<float> values;
};
void fillShareBand(const cv::Mat& imageB, const cv::Mat& coverage, FillShareBand& band);

// diff = |smoothed A - smoothed B + share|, rounded and at most 255, wherever share is
// above 0 (elsewhere diff is left as it is): the difference that A's fill does not make.
void removeFillShare(const cv::Mat& smoothedA, const cv::Mat& smoothedB, const cv::Mat& share,
                     cv::Mat& diff);
// The same with the share of a band: outside its rectangles the share is 0.
void removeFillShare(const cv::Mat& smoothedA, const cv::Mat& smoothedB, const FillShareBand& band,
                     cv::Mat& diff);

}  // namespace scenediff
