#pragma once
// The affine map that fits a set of point pairs best in the least-squares sense, solved
// in closed form.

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

}  // namespace scenediff
