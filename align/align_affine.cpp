#include "align/align_affine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "align/robust_estimation.h"
#include "align/transform_models.h"
#include "numeric/console.h"

namespace scenediff {

float inlierThreshold(int scale) {
    return static_cast<float>(16.0 / std::sqrt(static_cast<double>(scale < 1 ? 1 : scale)));
}

const char* alignModelName(AlignModel model) {
    switch (model) {
        case AlignModel::Translation:
            return "translation";
        case AlignModel::Affine:
            return "affine";
        case AlignModel::Homography:
            return "homography";
        case AlignModel::Identity:
            break;
    }
    return "identity";
}

const char* alignInitName(AlignInit init) {
    switch (init) {
        case AlignInit::Coarse:
            return "coarse";
        case AlignInit::Features:
            return "features";
        case AlignInit::Previous:
            return "previous";
        case AlignInit::None:
            break;
    }
    return "none";
}

double transferRmsPx(const Match* matches, int n, const Matrix& M) {
    if (n <= 0) return 0.0;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x = matches[i].xA, y = matches[i].yA;
        const double w = M[2][0] * x + M[2][1] * y + M[2][2];
        const double u = (M[0][0] * x + M[0][1] * y + M[0][2]) / w;
        const double v = (M[1][0] * x + M[1][1] * y + M[1][2]) / w;
        sum +=
            (u - matches[i].xB) * (u - matches[i].xB) + (v - matches[i].yB) * (v - matches[i].yB);
    }
    return std::sqrt(sum / n);
}

Matrix AlignAffine(CornerList& listA, CornerList& listB, const Matrix& Mc, int method, int scale,
                   Match* matches, int& nMatches, AlignStats* stats) {
    int n = matchCorners(listA, listB, Mc, matches, MatchCapacity, 300);
    consolePrintf("Number of matches: %d\n", n);
    if (stats) *stats = AlignStats{};
    if (stats) stats->found = n;
    if (n > MatchCapacity) {
        // The matcher stored the first MatchCapacity in its order and counted the rest;
        // only the first AlignMatchLimit of them take part, so going on gives exactly
        // the result a larger array would give.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "scenediff: %d matches exceed the %d kept; the first %d in matcher order "
                     "go on\n",
                     n, MatchCapacity, MatchCapacity);
        n = MatchCapacity;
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
    int inlierCount = 0;
    AlignModel model = AlignModel::Identity;
    if (n >= 6) {
        // Cleared, so that the flags count the inliers of the final model: each
        // estimator either compacts with every flag set, or (ransacAffine3 below 5
        // inliers) leaves at most the marks of a sample with fewer than 5 inliers.
        int inliers[MatchCapacity] = {};
        const float threshold = inlierThreshold(scale);
        if (method == 0)
            medianTranslation(matches, n, correction, inliers);
        else if (method == 1)
            ransacAffine3(matches, n, correction, inliers, 2, 0.66f, 0.999f, threshold);
        else
            ransacHomography(matches, n, correction, inliers, 4, 0.4f, 0.999f, threshold);
        for (int i = 0; i < n; ++i) inlierCount += inliers[i] == 1;
        if (method == 0) {
            model = AlignModel::Translation;
        } else if (method == 1) {
            if (inlierCount < 5) {
                inlierCount = 0;  // the identity correction: no model was found
            } else {
                // The final fit is the affine one unless the homography won.
                const bool affine =
                    correction[2][0] == 0.0 && correction[2][1] == 0.0 && correction[2][2] == 1.0;
                model = affine ? AlignModel::Affine : AlignModel::Homography;
            }
        } else {
            model = AlignModel::Homography;
        }
    }
    // First the initial transform, then the correction found in its coordinates.
    Matrix result = multiply(correction, Mc);
    if (stats) {
        stats->model = model;
        stats->used = n;
        stats->inliers = inlierCount;
        stats->fellBack = model == AlignModel::Identity;
        // The inliers stand first; positions in A went through Mc, so they are
        // measured against the correction.
        stats->rmsPx = inlierCount > 0 ? transferRmsPx(matches, inlierCount, correction)
                                       : transferRmsPx(matches, n, correction);
    }
    return result;
}

}  // namespace scenediff
