#pragma once
// The alignment entry: corner matching, the robust estimate of the correction in
// the coordinates the initial transform predicts, and their composition.

#include "align/corner_matching.h"
#include "corners/corner_list.h"
#include "numeric/matrix.h"

namespace scenediff {

// Estimation uses only the first matches in matcher order (the topmost A corners).
constexpr int AlignMatchLimit = 30;

// Kind of the transform an alignment returned.
enum class AlignModel { Identity, Translation, Affine, Homography };
// "identity", "translation", "affine" or "homography".
const char* alignModelName(AlignModel model);

// Which stage of the robust alignment gave the prediction its fine stage refined: the
// coarse level's search, the feature-based estimate, or the previous pair's Mr; None
// when no model passed (and for the classic alignment).
enum class AlignInit { None, Coarse, Features, Previous };

const char* alignInitName(AlignInit init);

// What an alignment did, for the report: the model it returned, the matches that took
// part in the estimation and its inliers, and the root mean square distance in pixels
// between the inliers' B positions and where the returned transform carries their A
// positions (over all used matches when there are no inliers; 0 without matches).
// fellBack: the estimation failed or did not run, and the result is the initial transform.
struct AlignStats {
    AlignModel model = AlignModel::Identity;
    int found = 0;  // mutual matches the matcher counted
    int used = 0;
    int inliers = 0;
    double rmsPx = 0.0;
    bool fellBack = false;
    AlignInit init = AlignInit::None;
};

// Root mean square distance in pixels between (xB, yB) and M (xA, yA, 1) after the
// division by the third component, over matches[0..n-1]; 0 when n <= 0.
double transferRmsPx(const Match* matches, int n, const Matrix& M);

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
// nMatches = the matches used (at most 30). More than MatchCapacity matches: the
// stored first MatchCapacity go on (only the first 30 take part, so the result is the
// one a larger array would give), and a notice on standard error says that the count
// exceeds the ones kept. When stats is given it
// receives what the estimation did (the results are the same with or without it).
Matrix AlignAffine(CornerList& listA, CornerList& listB, const Matrix& Mc, int method, int scale,
                   Match* matches, int& nMatches, AlignStats* stats = nullptr);

}  // namespace scenediff
