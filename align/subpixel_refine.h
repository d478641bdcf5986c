#pragma once
// Sub-pixel displacements of corner matches by 5x5 patch correlation: the peak of a
// corner's patch in the other image, a parabola through the best position's row and
// column, the two directions averaged.

#include <opencv2/core.hpp>

#include "align/corner_matching.h"
#include "corners/corner_list.h"

namespace scenediff {

// The sub-pixel position in `image` (CV_8UC1) of the best correlation of `patch`
// near (x, y): the best of the 3x3 neighbourhood (up to two steps), then a parabola
// through its row and its column, each offset clamped to -0.5..0.5. False where the
// patch cannot be scored there (it leaves the image, or the image patch is uniform).
// The walk and the parabola stay within 3 cells of the start.
bool correlationPeak(const CornerRecord& patch, const cv::Mat& image, int x, int y,
                     cv::Point2d& peak);

// For each of the n matches whose corners are in both lists: to[i] becomes A's
// position plus the displacement of A's patch found in imageB (B's full level) and,
// with imageA (A's full level), of B's patch found in imageA, averaged. Matches whose
// corners are missing from a list, or whose A patch cannot be scored in imageB, keep
// to[i] as it was. The matches run in bands on OpenCV's threads; each is computed
// alone, so the result does not depend on the thread count.
void refineDisplacements(const Match* matches, int n, const CornerList& listA,
                         const CornerList& listB, const cv::Mat* imageA, const cv::Mat& imageB,
                         cv::Point2f* to);

}  // namespace scenediff
