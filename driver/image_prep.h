#pragma once
// Image preparation: a colour screenshot becomes a three-level pyramid of 8-bit
// gray images (full, half and quarter size).

#include <opencv2/core.hpp>

namespace scenediff {

struct GrayPyramid {
    cv::Mat level0;  // W x H
    cv::Mat level1;  // W/2 x H/2
    cv::Mat level2;  // W/4 x H/4, sizes taken from level 0 directly
};

// BGR to gray into level 0, an identity scale-and-convert, the 5x5 Gaussian on
// level 0 when `smooth` (image A only), then two pyramid reductions with sizes given
// explicitly so that odd sizes truncate (641 -> 320 -> 160). The levels are new images.
// A gray (1-channel) image gives the levels its BGR copy (g, g, g) would give.
void prepareGrayPyramid(const cv::Mat& colour, bool smooth, GrayPyramid& out);

// `in` as image A is prepared: level 0 copied and smoothed as prepareGrayPyramid
// smooths it, levels 1 and 2 reduced from that. The robust alignment finds B's corners
// on it, so that both views' corners and patches come from equally prepared images.
void smoothedPyramid(const GrayPyramid& in, GrayPyramid& out);

// Both images of a pair at once: A smoothed, B not, as two prepareGrayPyramid calls
// would make them, the two on OpenCV's threads side by side (each then runs its own
// steps on one thread). From 700,000 pixels each (1280x960, not 640x480) every step
// runs on all the threads instead: both colour conversions in one loop of row strips,
// then A's smoothing and the reductions one after the other. With one thread, A
// first, then B.
void prepareGrayPyramids(const cv::Mat& colourA, const cv::Mat& colourB, GrayPyramid& outA,
                         GrayPyramid& outB);

// Whether an image has the 700,000 pixels from which the preparation takes its
// large-image forms.
bool largeImage(const cv::Mat& image);

}  // namespace scenediff
