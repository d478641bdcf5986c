#include "align/feature_init.h"

#include <algorithm>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <vector>

namespace scenediff {

bool featureHomography(const cv::Mat& grayA, const cv::Mat& grayB, const cv::UsacParams& params,
                       const FeatureInitSettings& settings, cv::Mat& H, FeatureInitStats& stats) {
    stats = FeatureInitStats{};
    if (grayA.empty() || grayB.empty() || grayA.type() != CV_8UC1 || grayB.type() != CV_8UC1)
        return false;
    const cv::Ptr<cv::SIFT> sift = cv::SIFT::create(settings.maxFeatures);
    std::vector<cv::KeyPoint> kpA, kpB;
    cv::Mat descA, descB;
    sift->detectAndCompute(grayA, cv::noArray(), kpA, descA);
    sift->detectAndCompute(grayB, cv::noArray(), kpB, descB);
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
        if (pair.size() < 2 || !(pair[0].distance < settings.ratio * pair[1].distance)) continue;
        from.push_back(kpA[static_cast<std::size_t>(pair[0].queryIdx)].pt);
        to.push_back(kpB[static_cast<std::size_t>(pair[0].trainIdx)].pt);
    }
    stats.matches = static_cast<int>(from.size());
    if (stats.matches < std::max(settings.minInliers, 4)) return false;

    std::vector<unsigned char> flags;
    cv::Mat estimate;
    try {
        estimate = cv::findHomography(from, to, flags, params);
    } catch (const cv::Exception&) {
        return false;
    }
    if (estimate.empty()) return false;
    int k = 0;
    for (unsigned char f : flags) k += f != 0;
    stats.inliers = k;
    if (k < settings.minInliers) return false;
    estimate.copyTo(H);
    return true;
}

}  // namespace scenediff
