#pragma once
// The affine map and the homography that fit a set of point pairs best in the
// least-squares sense of the transfer distance: the affine map in closed form, the
// homography by Gauss-Newton steps from a close start.

#include <opencv2/core.hpp>

namespace scenediff {

// The affine map q = A p + t minimising the summed squared transfer distance over the
// pairs from[i] -> to[i] whose keep[i] is non-zero (all n when keep is nullptr), each
// weighing the same: the two rows of the map are independent least-squares problems
// in (x, y, 1) with one normal matrix. About the centroids that matrix splits into the
// 2x2 scatter of the points and their count, so A = C S^-1 (S the points' scatter
// about their centroid, C the cross scatter of to with from) and t = q̄ - A p̄, all
// summed and solved in long double. Into M (third row 0 0 1); false, M untouched,
// with fewer than 3 pairs or points (nearly) on one line (the scatter's determinant
// not above 1e-12 of the product of its diagonal), where the map is not determined.
bool affineLeastSquares(const cv::Point2f* from, const cv::Point2f* to, const unsigned char* keep,
                        int n, cv::Matx33d& M);

// The homography minimising the summed squared transfer distance |H(p) - q|^2 over the
// n pairs from[i] -> to[i] (H(2, 2) fixed at 1, eight parameters), from the start H:
// Gauss-Newton steps on the pairs in normalised coordinates (each set moved to its
// centroid and scaled to a mean distance of sqrt 2), the 8x8 normal equations solved
// by Gaussian elimination in long double. A step is taken only when it lowers the
// summed squared distance; the steps end when one does not, when a step changes no
// parameter by more than 1e-13 of its size, or after maxSteps. H becomes the result,
// normalised to H(2, 2) = 1; false, H untouched, with fewer than 4 pairs, a start
// whose normalised H(2, 2) is 0 or not finite, or normal equations that are singular
// at the start (the points do not determine a homography).
bool homographyLeastSquares(const cv::Point2f* from, const cv::Point2f* to, int n, cv::Matx33d& H,
                            int maxSteps = 20);

}  // namespace scenediff
