#pragma once
// Frame pairs made from one real photograph, for speed measurements and regression
// runs on real texture: image B is the photograph (centre crop to 4:3, resized),
// image A the same view as a slightly moved camera with sensor noise sees it.

#include <opencv2/core.hpp>
#include <string>

namespace scenediff {

// Frame pair n (1-based) of a sequence of the given size: B is the 4:3 centre crop
// of `photo` panned n pixels to the right (at the photo's scale), resized to
// width x height; A is B rotated by 0.5 degrees and scaled by 1.01 about its centre,
// shifted by (3, 2) pixels, with uniform noise of -noise..noise grey levels (seeded by n).
// Both are 3-channel 8-bit; the photo must be 3-channel or grey.
void makePhotoPair(const cv::Mat& photo, int width, int height, int n, int noise, cv::Mat& a,
                   cv::Mat& b);

// Writes pairs 1..frames as JPEG files (quality 95) under
// root/4-25-10/orgB (A) and root/4-25-10/runB2 (B). Returns an error text, or "".
std::string writePhotoSequence(const std::string& photoPath, const std::string& root, int width,
                               int height, int frames, int noise);

}  // namespace scenediff
