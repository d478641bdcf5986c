/*
 * Estimates a homography between two grey images by matching SIFT keypoints found on reduced
 * copies. Control runs straight down featureHomography: shrink each image, detect, match, drop
 * ambiguous pairs, fit, count inliers, then rescale the result through homographyAtFullSize. Each
 * stage can end the run with false, and H is written only once every check has passed.
 */
#include "align/feature_init.h"

#include <algorithm>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace scenediff {
namespace {

// A reduced by half `levels` times (area averaging), each halving only while the half
// keeps minReduced; `out` shares A's pixels when no halving is made.
void reduced(const cv::Mat& image, int levels, cv::Size minReduced, cv::Mat& out) {
    out = image;
    for (int k = 0; k < levels; ++k) {
        // Odd sizes round up: 641 columns become 321, a scale of 641/321 rather than 2, which is
        // why fromReduced divides the real sizes.
        const cv::Size half((out.cols + 1) / 2, (out.rows + 1) / 2);
        if (half.width < minReduced.width || half.height < minReduced.height) break;
        cv::Mat next;
        cv::resize(out, next, half, 0, 0, cv::INTER_AREA);
        out = next;
    }
}

// Reduced pixels to full-size ones: x_full = s (x + 0.5) - 0.5 per axis.
cv::Matx33d fromReduced(cv::Size full, cv::Size small) {
    // With 640 columns reduced to 320, s is 2 and reduced pixel 0 lands at 0.5, midway between
    // full-size pixels 0 and 1.
    const double sx = double(full.width) / small.width, sy = double(full.height) / small.height;
    return cv::Matx33d(sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5, 0, 0, 1);
}

}  // namespace

cv::Matx33d homographyAtFullSize(const cv::Matx33d& H, cv::Size fullA, cv::Size reducedA,
                                 cv::Size fullB, cv::Size reducedB) {
    // Read right to left: full-size A to reduced A, across by H, then reduced B to full-size B.
    cv::Matx33d M = fromReduced(fullB, reducedB) * H * fromReduced(fullA, reducedA).inv();
    if (M(2, 2) != 0.0) M *= 1.0 / M(2, 2);
    return M;
}

bool featureHomography(const cv::Mat& grayA, const cv::Mat& grayB, const cv::UsacParams& params,
                       const FeatureInitSettings& settings, cv::Mat& H, FeatureInitStats& stats) {
    // Cleared first, so after a false return the counts show how far the run got.
    stats = FeatureInitStats{};
    if (grayA.empty() || grayB.empty() || grayA.type() != CV_8UC1 || grayB.type() != CV_8UC1)
        return false;
    cv::Mat smallA, smallB;
    reduced(grayA, settings.levels, settings.minReduced, smallA);
    reduced(grayB, settings.levels, settings.minReduced, smallB);
    const cv::Ptr<cv::SIFT> sift = cv::SIFT::create(settings.maxFeatures);
    std::vector<cv::KeyPoint> kpA, kpB;
    cv::Mat descA, descB;
    sift->detectAndCompute(smallA, cv::noArray(), kpA, descA);
    sift->detectAndCompute(smallB, cv::noArray(), kpB, descB);
    stats.keypointsA = static_cast<int>(kpA.size());
    stats.keypointsB = static_cast<int>(kpB.size());
    if (kpA.size() < 2 || kpB.size() < 2) return false;

    // Brute force gives the same neighbours every run (an approximate search would not
    // repeat for a fixed seed without its own seeding).
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(descA, descB, knn, 2);
    std::vector<cv::Point2f> from, to;
    for (const auto& pair : knn) {
        // The test is strict: at ratio 0.75, distances 30 and 50 pass (30 < 37.5), while two equal
        // distances fail, even 0 and 0.
        if (pair.size() < 2 || !(pair[0].distance < settings.ratio * pair[1].distance)) continue;
        from.push_back(kpA[static_cast<std::size_t>(pair[0].queryIdx)].pt);
        to.push_back(kpB[static_cast<std::size_t>(pair[0].trainIdx)].pt);
    }
    stats.matches = static_cast<int>(from.size());
    // Four pairs are the least that fix a homography, so a smaller minInliers doesn't lower this
    // bound.
    if (stats.matches < std::max(settings.minInliers, 4)) return false;

    std::vector<unsigned char> flags;
    cv::Mat estimate;
    try {
        // The points are in reduced pixels, so the threshold in params is measured in those too.
        estimate = cv::findHomography(from, to, flags, params);
    } catch (const cv::Exception&) {
        return false;
    }
    if (estimate.empty()) return false;
    int k = 0;
    for (unsigned char f : flags) k += f != 0;
    stats.inliers = k;
    if (k < settings.minInliers) return false;
    // The nine values are read below through a raw double pointer, so shape and type must hold
    // first.
    if (estimate.rows != 3 || estimate.cols != 3 || estimate.type() != CV_64F) return false;
    if (smallA.size() == grayA.size() && smallB.size() == grayB.size()) {
        estimate.copyTo(H);
        return true;
    }
    cv::Mat(homographyAtFullSize(cv::Matx33d(estimate.ptr<double>()), grayA.size(), smallA.size(),
                                 grayB.size(), smallB.size()))
        .copyTo(H);
    return true;
}

}  // namespace scenediff
