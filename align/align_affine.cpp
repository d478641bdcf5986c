#include "align/align_affine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "align/robust_estimation.h"
#include "align/transform_models.h"

namespace scenediff {

float inlierThreshold(int scale) {
    return static_cast<float>(16.0 / std::sqrt(static_cast<double>(scale < 1 ? 1 : scale)));
}

Matrix AlignAffine(CornerList& listA, CornerList& listB, const Matrix& Mc, int method, int scale,
                   Match* matches, int& nMatches) {
    int n = matchCorners(listA, listB, Mc, matches, MatchCapacity, 300);
    std::printf("Number of matches: %d\n", n);
    if (n > MatchCapacity) {
        // The array holds only the first MatchCapacity; this is a failure, not a
        // normal end, so the status says so.
        std::printf("Too many matches in AlignAffine\n\n");
        std::fflush(stdout);
        std::exit(TooManyMatchesStatus);
    }
    if (n > AlignMatchLimit) n = AlignMatchLimit;
    for (int i = 0; i < n; ++i) {
        float fx = 0.0f, fy = 0.0f;
        transformPoint(Mc, matches[i].xA, matches[i].yA, fx, fy);
        matches[i].xA = truncateToInt(fx + 0.5);  // -2.7 + 0.5 becomes -2
        matches[i].yA = truncateToInt(fy + 0.5);
    }
    nMatches = n;  // the matches used, not the inliers among them

    Matrix correction(3, 3);
    correction.setIdentity();
    if (n >= 6) {
        int inliers[MatchCapacity];
        const float threshold = inlierThreshold(scale);
        if (method == 0)
            medianTranslation(matches, n, correction, inliers);
        else if (method == 1)
            ransacAffine3(matches, n, correction, inliers, 2, 0.66f, 0.999f, threshold);
        else
            ransacHomography(matches, n, correction, inliers, 4, 0.4f, 0.999f, threshold);
    }
    // First the initial transform, then the correction found in its coordinates.
    return multiply(correction, Mc);
}

}  // namespace scenediff
