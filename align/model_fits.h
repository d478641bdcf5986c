#pragma once
// The affine map and the homography of one set of matches.

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

namespace scenediff {

// What cv::estimateAffine2D (into affine, inlier flags flagsA) and then
// cv::findHomography (into homography, flagsH) give on from -> to with their own USAC
// parameters, one after the other on the calling thread (side by side on two of OpenCV's
// threads they took longer at every size measured). As inside one try block: an estimate that
// throws leaves its matrix empty, and when the affine estimate throws, the homography counts as not
// attempted (its matrix empty too, flagsH emptied). Returns false when either threw. Each estimate
// draws from its own generator state (params.randomGeneratorState), so the results do not depend on
// the thread count.
bool fitAffineAndHomography(const std::vector<cv::Point2f>& from,
                            const std::vector<cv::Point2f>& to, const cv::UsacParams& affineParams,
                            const cv::UsacParams& homographyParams, cv::Mat& affine,
                            std::vector<unsigned char>& flagsA, cv::Mat& homography,
                            std::vector<unsigned char>& flagsH);

}  // namespace scenediff
