#pragma once
// The robust mask's gain-field windows over whole gray levels: the window means of w·a,
// w·b and w (w a 0/1 weight) and their frame totals, summed in integers. Every such sum
// is exact, so the order of the additions cannot show in the result: the frame is cut
// into row bands on OpenCV's threads and each band starts its column sums afresh, with
// the same bits at any thread count as the double sums of one pass.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace scenediff {

// Owns the bands' integer row and column sums, reused from call to call.
class GainWindows {
  public:
    // True when every one of `levels` (the values a and b can take: a look-up table's
    // entries; an 8-bit source needs no check) is a whole number in [0, 255] and the
    // frame is at most 65536 columns wide: every sum of compute is then exact.
    static bool fits(const float* levels, int count, int cols);

    // For a, b and w (CV_32FC1, one size, whole images; a and b whole levels in
    // [0, 255], w 0 or 1 everywhere) and an odd ksize of 3 to 181: meanWA, meanWB and
    // meanW (CV_32FC1) are the means of w·a, w·b and w over the ksize x ksize window
    // centred on each pixel, the border reflected (fedcba|abcdef), bit for bit what
    // cv::boxFilter(CV_32F, normalised, cv::BORDER_REFLECT) gives for those products;
    // totalWA and totalWB are the sums of w·a and w·b over the frame. The outputs must
    // not be the inputs. Up to `bands` row bands (each at least 32 rows) run on OpenCV's
    // threads; the bits are the same for any count.
    void compute(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, int ksize, cv::Mat& meanWA,
                 cv::Mat& meanWB, cv::Mat& meanW, double& totalWA, double& totalWB, int bands = 1);

  private:
    std::vector<int> columns_;           // source column of each column of a bordered row
    std::vector<std::int32_t> scratch_;  // per band: 3 bordered rows, 3 column sums, 3 work rows
    std::vector<std::int64_t> totals_;   // per band: the sums of w·a and w·b over its rows
};

}  // namespace scenediff
