#pragma once
// The alignment entry: corner matching, the robust estimate of the correction in
// the coordinates the initial transform predicts, and their composition.

#include "align/corner_matching.h"
#include "corners/corner_list.h"
#include "numeric/matrix.h"

namespace scenediff {

// Estimation uses only the first matches in matcher order (the topmost A corners).
constexpr int AlignMatchLimit = 30;

// Inlier threshold of the estimators, in squared pixels: 16 / sqrt(scale) in double,
// rounded to float (16 at scale 1, 8 at scale 4). A scale below 1 counts as 1, since
// it would make the threshold infinite or undefined.
float inlierThreshold(int scale);

// The 3x3 transform from image A to image B: matches the lists around Mc's
// predictions (radius 300), prints "Number of matches: %d", keeps the first 30,
// carries their A positions through Mc (+0.5, truncated), estimates the correction
// by method (0 median translation, 1 ransacAffine3, other ransacHomography; none
// below 6 matches) with threshold 16/sqrt(scale) squared pixels, and returns
// correction * Mc. matches (MatchCapacity entries) ends with the inliers first;
// nMatches = the matches used (at most 30). More than MatchCapacity matches print
// "Too many matches in AlignAffine" and end the process with TooManyMatchesStatus.
Matrix AlignAffine(CornerList& listA, CornerList& listB, const Matrix& Mc, int method, int scale,
                   Match* matches, int& nMatches);

}  // namespace scenediff
