#pragma once
// Box means of several float images of one size in one pass: the local statistics of
// the robust mask (sums of A, B, A^2, B^2, AB, or of the weighted views and their
// weights) read each image once instead of once per OpenCV call.

#include <opencv2/core.hpp>
#include <vector>

namespace scenediff {

// Owns the row sums of the images it filters, reused from call to call.
class BoxMeans {
  public:
    static constexpr int MaxPlanes = 5;

    // dst[i] (CV_32FC1, src[i]'s size) = the mean of src[i] (CV_32FC1, whole images,
    // all of one size) over a ksize x ksize window centred on each pixel, the border
    // reflected (fedcba|abcdef), for i < n (1 to MaxPlanes; dst[i] may be src[i]). Bit
    // for bit what cv::boxFilter(src, dst, CV_32F, {ksize, ksize}, {-1, -1}, true,
    // cv::BORDER_REFLECT) gives: the same sums in double in the same order (a row's
    // window added left to right for widths 3 and 5, else run along the row; the
    // columns run down the image), scaled by 1 / ksize^2 and rounded to float.
    // ksize is odd, at least 3. With strips > 1 and a width of 3 or 5, the columns are
    // cut into that many strips (each at least 32 wide) on OpenCV's threads: every
    // column's sums are its own, so the bits are the same; no dst may then be a src.
    void compute(const cv::Mat* const* src, cv::Mat* const* dst, int n, int ksize, int strips = 1);

  private:
    // Per strip:
    std::vector<int> columns_;  // source column of each column of a bordered row
    std::vector<double> row_;   // one bordered source row per plane
    std::vector<double> ring_;  // the last ksize rows' row sums, per plane
    std::vector<double> sums_;  // the column sums running down the image, per plane
};

}  // namespace scenediff
