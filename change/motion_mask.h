#pragma once
// The motion mask of a frame pair: the difference of warped A and B, divided down
// near the corner matches that the transform predicts well, kept where B is
// non-zero and where warped A really covers B's frame, thresholded to 0/255.

#include <opencv2/core.hpp>
#include <vector>

#include "align/corner_matching.h"
#include "numeric/matrix.h"

namespace scenediff {

// Largest match count the mask accepts; more ends the process (status 3).
constexpr int MaxMaskMatches = MatchCapacity - 1;
// The match density becomes gray levels as density * gain * DensityScale.
constexpr double DensityGain = 50.0;
constexpr double DensityScale = 255.0;

// Weight of each of the n matches by how well Mr predicts it: the prediction is
// transformPoint(Mr, xA, yA) truncated toward zero, e2 the squared pixel error, and
// w = 1 / sqrt(max(e2, 1)), so an exact prediction weighs 1. Writes weights[0..n-1]
// (caller-owned, n entries) and returns their sum W.
double matchWeights(int n, const Match* matches, const Matrix& Mr, double* weights);

// The common start of both masks: more than MaxMaskMatches matches print "Too many
// Matches!!" and end the process with status 3 (before anything is smoothed); then
// warped A and B are smoothed in place twice each, in the order A, B, A, B, and diff1
// receives their absolute difference. Returns n clamped to at least 0.
int smoothedDifference(cv::Mat& warpedA, cv::Mat& imageB, int n, cv::Mat& diff1);

// Weighted match density before its gain: at pixel (x, y) the sum over k ascending of
// exp(-(dx^2 / 50 + dy^2 / 50)) * (weights[k] / W), dx = x - xB, dy = y - yB. Written
// straight from the formula: the reference for matchDensity. density becomes a
// CV_64FC1 image of `size`. With n = 0 it is all zero (W is then never divided by).
void matchDensityReference(cv::Size size, int n, const Match* matches, const double* weights,
                           double W, cv::Mat& density);
// The same density, bit for bit, from a table of the Gaussian over integer offsets,
// skipping exactly the offsets where it underflows to 0; terms still added in
// ascending k, so every sum rounds as in the reference.
void matchDensity(cv::Size size, int n, const Match* matches, const double* weights, double W,
                  cv::Mat& density);

// Gray-level density m: density * gain * 255 truncated toward zero, clamped to 0..255
// (NaN gives 0). The mask's gain is 50. levels becomes CV_8UC1.
void densityLevels(const cv::Mat& density, cv::Mat& levels, double gain = DensityGain);

// Attenuated difference: v = d where m = 0, else d / m truncated. out becomes CV_8UC1.
void attenuateDifference(const cv::Mat& diff, const cv::Mat& levels, cv::Mat& out);

// How much of each pixel of B's frame (`size`) A covers, warped by Mr exactly as the
// driver warps it (linear, constant 0 fill): an all-255 image of `size` warped by Mr,
// 255 where no fill is blended in. coverage becomes CV_8UC1. The fast path takes the
// levels from the warp's own fixed-point map (warpLinear) instead of warping an image.
void warpCoverageLevels(cv::Size size, const Matrix& Mr, cv::Mat& coverage);
// The pixels A covers with no fill blended in: warpCoverageLevels == 255. covered
// becomes CV_8UC1 0/255.
void warpCoverage(cv::Size size, const Matrix& Mr, cv::Mat& covered);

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

// src (CV_8UC1) warped by the 3x3 H (source to destination) into dst of `size`, bit
// for bit as cv::warpPerspective(src, dst, H, size, INTER_LINEAR, BORDER_CONSTANT, 0):
// the driver's warp of A. The fast path repeats OpenCV 4.6's fixed-point map and
// weights, on OpenCV's threads; with fast paths off, for another type, a map that
// overflows to NaN, or dst sharing src's pixels, it is that OpenCV call itself.
void warpLinear(const cv::Mat& src, const cv::Mat& H, cv::Size size, cv::Mat& dst);

// The motion mask into out (CV_8UC1, warped A's size): 255 where the attenuated
// difference exceeds `threshold`, 0 elsewhere, and 0 wherever smoothed B is 0 or warped
// A does not cover fully (warpCoverage); near uncovered pixels the fill's share is
// taken out of the difference first (fillShare). The coverage is computed once for both.
// warpedA and imageB (same size, CV_8UC1) are left smoothed twice (5x5 Gaussian,
// replicated border). Prints "Sum of error = W". n > 999 prints "Too many Matches!!" and
// ends the process with status 3 before anything is touched. The fast path evaluates
// the share only on the band of fillShareBand and the density only at kept pixels whose
// difference exceeds the threshold (elsewhere neither can change the result); with fast
// paths off it is computeMotionMaskReference.
void computeMotionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                       const Match* matches, const Matrix& Mr);
// The same mask with the density taken from matchDensityReference (for tests and the
// benchmark); output identical to computeMotionMask.
void computeMotionMaskReference(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold,
                                int n, const Match* matches, const Matrix& Mr);

}  // namespace scenediff
