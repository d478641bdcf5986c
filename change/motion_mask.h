#pragma once
// The motion mask of a frame pair: the difference of warped A and B, divided down
// near the corner matches that the transform predicts well, kept where B is
// non-zero and where warped A really covers B's frame, thresholded to 0/255. Its
// parts have files of their own (the warp and its coverage, the fill's share, the
// match density); their headers come with this one.

#include <opencv2/core.hpp>
#include <vector>

#include "align/corner_matching.h"
#include "change/fill_share.h"
#include "change/match_density.h"
#include "change/warp_coverage.h"
#include "numeric/matrix.h"

namespace scenediff {

// Largest match count the mask accepts; more ends the process (status 3).
constexpr int MaxMaskMatches = MatchCapacity - 1;

// The common start of both masks: more than MaxMaskMatches matches print "Too many
// Matches!!" and end the process with status 3 (before anything is smoothed); then
// warped A and B are smoothed in place twice each, in the order A, B, A, B, and diff1
// receives their absolute difference. Returns n clamped to at least 0.
int smoothedDifference(cv::Mat& warpedA, cv::Mat& imageB, int n, cv::Mat& diff1);

// Attenuated difference: v = d where m = 0, else d / m truncated. out becomes CV_8UC1.
void attenuateDifference(const cv::Mat& diff, const cv::Mat& levels, cv::Mat& out);

// The motion mask into out (CV_8UC1, warped A's size): 255 where the attenuated
// difference exceeds `threshold`, 0 elsewhere, and 0 wherever smoothed B is 0 or warped
// A does not cover fully (warpCoverage); near uncovered pixels the fill's share is
// taken out of the difference first (fillShare). The coverage is computed once for both.
// warpedA and imageB (same size, CV_8UC1) are left smoothed twice (5x5 Gaussian,
// replicated border). Prints "Sum of error = W". n > 999 prints "Too many Matches!!" and
// ends the process with status 3 before anything is touched. The fast path evaluates
// the share only on the band of fillShareBand and the density only at kept pixels whose
// difference exceeds the threshold (elsewhere neither can change the result); with fast
// paths off it is computeMotionMaskReference. coverage, when given (CV_8UC1 of B's
// size), is warpCoverageLevels(B's size, Mr) already computed, e.g. by the warp.
void computeMotionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                       const Match* matches, const Matrix& Mr, const cv::Mat* coverage = nullptr);
// The same mask with the density taken from matchDensityReference (for tests and the
// benchmark); output identical to computeMotionMask.
void computeMotionMaskReference(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold,
                                int n, const Match* matches, const Matrix& Mr);

}  // namespace scenediff
