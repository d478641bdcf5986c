#pragma once
// A global first estimate of the transform from A to B, for offsets beyond the reach of
// the corner matcher's search window (large rotations, scale changes, strong
// perspective): SIFT keypoints of both images, Lowe's ratio test on their two nearest
// neighbours, and a USAC (MAGSAC++) homography among the surviving matches. Its accuracy
// is that of the keypoints (a pixel or a few at the frame corners); the robust alignment
// refines it with its own fine stage. The keypoints are sought on the images reduced by
// half (while the half keeps a useful size), where SIFT costs about a quarter, and the
// homography is carried back to full-size pixels.

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace scenediff {

struct FeatureInitSettings {
    int maxFeatures = 1000;  // keypoints per image, the strongest
    double ratio = 0.75;     // a match's distance below this fraction of the second best
    int minInliers = 12;     // the homography needs this many inliers
    // Halvings of both images before the keypoints are sought (0: full size); a halving
    // is skipped when the half of either image would be narrower or lower than
    // minReduced.
    int levels = 1;
    cv::Size minReduced{320, 240};
};

struct FeatureInitStats {
    int keypointsA = 0, keypointsB = 0;
    int matches = 0;  // after the ratio test
    int inliers = 0;
};

// The homography between two images reduced by cv::resize (pixel centres kept in place:
// a reduced pixel x is the full-size position s (x + 0.5) - 0.5, s the full size over
// the reduced one per axis) as a homography between the full-size images:
// S_B * H * S_A^-1, normalised to H(2, 2) = 1.
cv::Matx33d homographyAtFullSize(const cv::Matx33d& H, cv::Size fullA, cv::Size reducedA,
                                 cv::Size fullB, cv::Size reducedB);

// The homography from grayA to grayB (8-bit single-channel images of any sizes) into H
// (3x3, double, in full-size pixels: the caller checks that it is a usable model),
// estimated by USAC with `params` (its threshold, iterations and seed; the method is the
// homography's). False, H untouched, when too few matches survive the ratio test or
// USAC finds no homography with minInliers inliers.
bool featureHomography(const cv::Mat& grayA, const cv::Mat& grayB, const cv::UsacParams& params,
                       const FeatureInitSettings& settings, cv::Mat& H, FeatureInitStats& stats);

}  // namespace scenediff
