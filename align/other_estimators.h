#pragma once
// Alternative robust estimators beside those AlignAffine selects, with the same
// contract: they take the matches, their count n, a 3x3 Matrix to write and an int
// flag per match, move the inliers of their final model to the front of the array
// in the order they had (flags 1 for them, 0 for the others) and write the model.
// Thresholds and errors are squared distances in pixels squared. On failure they
// fall back to the identity with all flags 0 and the array untouched.

#include <string>

#include "align/corner_matching.h"
#include "corners/corner_list.h"
#include "numeric/matrix.h"

namespace scenediff {

// Sample history of each estimator call, in ints (s per sample): it bounds the
// iteration count to FamilyHistoryCapacity / s.
constexpr int FamilyHistoryCapacity = 4000;

// One index from each of s consecutive strata of 0..n-1: stratum i runs from
// floor(n*i/s) to floor(n*(i+1)/s) - 1 and the index is its lower bound + rand() mod
// its width. Seeds the generator from the clock on its own first call (a fixed seed
// wins). Returns false, ind untouched, when s < 1 or s > n (a stratum would be empty).
bool drawStratifiedSample(int n, int s, int* ind);

// The (n/2)-th smallest of values[0..n-1] (integer division, counted from 1, at least
// the smallest): the lower median. Reorders the array; 0 for n <= 0.
float medianOf(float* values, int n);

// The inlier threshold of a least-median score: 2.5 * 1.4826 * (1 + 5 / (count - s))
// * score, the quotient in integer division (count - s taken as at least 1), rounded to
// float; 0.5 when the result is not above 0.5 (an exact model, or NaN).
float leastMedianThreshold(int count, int s, float score);

// Iterations of the family's sampling loops: samplesForConfidence (no floor, no
// lowering to the pair count), never more than the distinct samples of size s that n
// matches offer, nor than the history holds.
int familyIterations(int n, int s, float outlierRatio, float confidence);

// Homography by the normalised direct linear transform, with the normalisation given:
// t = N1[0][0] xA + N1[0][2], u = N1[1][1] yA + N1[1][2] (only those entries are
// read), likewise v, w with N2 for B; the smallest eigenvector scaled to determinant 1
// gives dU, and M = N2^-1 dU N1. Needs 4 matches, no three collinear.
void fitHomographyFixed(const Match* matches, int n, Matrix& M, const Matrix& N1, const Matrix& N2);

// Least-median-of-squares over homography samples of s matches: a sample's score is
// the (n/2 + 4)-th smallest transferError (the largest when n/2 + 4 > n), the best is
// the strictly smallest below 10000. Inliers: leastMedianThreshold(n, s, best) > error;
// M is fitHomography on them (the best sample's model when fewer than 4 or when they
// do not determine it, fitIsDetermined). Samples that do not determine a homography
// are skipped. No sample scoring below 10000 gives the identity.
void lmedsHomography(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                     float confidence);

// RANSAC over affine samples of s matches (fitAffine), support = the matches with
// threshold > transferError, starting from the affine fit to all n; a strictly larger
// support wins. The inliers move to the front; M is the better of fitHomography (when
// at least 4) and fitAffine on them: the homography only when 1.1 times its summed
// transfer error is below the affine one's (the best model when fewer than 3 inliers).
// More than min(n, 10) matches with identical A and B positions give the identity.
void ransacAffine(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                  float confidence, float threshold);

// The cascade: writes the matches to tracePath ("%d %d %d %d \n" per match) when it
// can be opened; medianTranslation's k inliers, moved to the front, form the working
// set; up to 5 affine passes over its flagged matches with residual threshold 100,
// stopping once the support changes by at most 1. A median residual ((k/2)-th
// smallest) below 10 ends there with the pass's affine model. Otherwise least-median
// affine sampling of s over the working set; a best score above 100 (or undefined)
// gives the identity, else the matches under min(leastMedianThreshold, 100) move to
// the front and M is fitHomographyFixed on them with K^-1, K = [[120, 0, 160],
// [0, 90, 120], [0, 0, 1]] (the best affine model when fewer than 4 or when they do
// not determine it, fitIsDetermined). On failure the
// working set stays at the front where the median translation put it.
void cascadeEstimator(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                      float confidence, const std::string& tracePath = "matches.txt");

// AlignAffine's transform computed with a private match array of MatchCapacity
// entries, which is dropped: for callers that need only the transform.
Matrix alignAffineDiscard(CornerList& listA, CornerList& listB, const Matrix& Mc, int method,
                          int scale);

}  // namespace scenediff
