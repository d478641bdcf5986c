#pragma once
// Robust estimation of the transform most matches agree on: RANSAC over
// rotation-and-translation or homography samples, and the median translation.
// Each estimator marks the inliers of its final model, moves them to the front of
// the match array in the order they had, and refits on them. Thresholds are
// squared distances in pixels squared; a match is an inlier when thr > err.

#include "align/corner_matching.h"
#include "numeric/matrix.h"

namespace scenediff {

// Sample histories of the two RANSAC estimators, in ints (s per sample).
constexpr int Affine3HistoryCapacity = 3000;
constexpr int HomographyHistoryCapacity = 400;

// s distinct indices in 0..n-1, sorted ascending, into ind, from the process-wide
// generator (the first call of the process seeds it from the clock; a seed fixed
// earlier wins). Returns false, ind untouched, when no such sample exists (s < 1 or
// s > n).
bool drawSample(int n, int s, int* ind);

// A sample equal to none of the k samples in the history, written into ind and into
// the history as sample k (ints k*s .. k*s+s-1). Returns false, drawing nothing, when
// the history (capacity ints) has no room for it or all C(n, s) distinct samples are
// already there; after many random misses it takes the first unused sample in
// lexicographic order, so it always terminates.
bool drawNewSample(int n, int s, int* ind, int* samples, int k, int capacity);

// Sorts values[0..count-1] ascending in place.
void sortAscending(int* values, int count);

// The k-th smallest of values[0..n-1], k counted from 1 and clamped to 1..n;
// reorders the array. 0 for n <= 0.
float selectKth(int k, int n, float* values);

// The number C(n, s) of distinct samples, saturating at a large value; 0 if none.
long long distinctSampleCount(int n, int s);

// Samples needed to draw one outlier-free sample of size s with the given confidence:
// the integer part of log(1 - c) / log(1 - (1 - e)^s) + 0.5, all in single
// precision. An undefined quotient (c or e out of range) gives the int maximum.
int samplesForConfidence(int s, float outlierRatio, float confidence);

// Iterations of ransacAffine3 for n matches: samplesForConfidence, lowered to the
// pair count (triple count for s > 2), raised to 20, but never more than the distinct
// samples that n matches offer (15 for n = 6), nor than the history holds.
int affine3Iterations(int n, int s, float outlierRatio, float confidence);
// Iterations of ransacHomography: samplesForConfidence, capped by the distinct
// samples and by the history.
int homographyIterations(int n, int s, float outlierRatio, float confidence);

// RANSAC over rotation-and-translation samples of s matches (fitAffine3); prints
// "Affine3 RANSCAC". Starts from the fit to all n matches; a sample whose own mean
// residual is not below thr is dropped; a model replaces the best only with strictly
// more inliers. With fewer than 5 inliers M is the identity, the array is untouched
// and flags are all 0. Otherwise the inliers move to the front (flags 1) and M is the
// better of fitHomography and fitAffine on them: the homography only when 1.1 times
// its summed transfer error is below the affine one's.
void ransacAffine3(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                   float confidence, float threshold);

// RANSAC over homography samples of s matches (fitHomography, transferError), the
// first model with the highest support winning; the inliers move to the front and M
// is refitted on them. Samples whose image-A points do not determine a homography
// (fitIsDetermined) are skipped. No sample with any inlier: M is the identity, the
// array is untouched and flags are 0. Fewer than 4 inliers, or inliers that do not
// determine the refit: M stays the best sample's model.
void ransacHomography(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                      float confidence, float threshold);

// Translation by the (n/2)-th smallest column and row displacements (separately);
// inliers are the matches whose displacement lies within 20 pixels of it on both
// axes, bounds included. M = identity with that translation.
void medianTranslation(Match* matches, int n, Matrix& M, int* flags);

// Moves the matches whose flag is set to the front, in their order, and returns their
// number; the entries behind them keep their values.
int compactInliers(Match* matches, int n, const int* flags);

// The final model of the rotation-and-translation estimators: fitHomography and
// fitAffine on the k matches, the homography kept only when 1.1 * its summed transfer
// error is below the affine's (an undefined error never wins; k < 4 keeps the affine).
// err receives k residuals. When the matches do not determine the fits
// (fitIsDetermined) or both come out undefined, M is left as it was, the model of
// the samples, and the result is false.
bool refitHomographyOrAffine(const Match* matches, int k, float* err, Matrix& M);

}  // namespace scenediff
