#include "align/model_fits.h"

namespace scenediff {

bool fitAffineAndHomography(const std::vector<cv::Point2f>& from,
                            const std::vector<cv::Point2f>& to, const cv::UsacParams& affineParams,
                            const cv::UsacParams& homographyParams, cv::Mat& affine,
                            std::vector<unsigned char>& flagsA, cv::Mat& homography,
                            std::vector<unsigned char>& flagsH) {
    // One after the other on the calling thread: side by side on two of OpenCV's
    // threads they took longer at every size measured (medians 0.84-1.5 against
    // 0.50-0.76 ms per pair at 640x480 and 1280x960 on 15 threads; 1.5-2x as long at
    // 320x240 and 4-8x at 1280x960 on a loaded machine), the second thread's
    // allocations going to a heap of its own.
    try {
        affine = cv::estimateAffine2D(from, to, flagsA, affineParams);
    } catch (const cv::Exception&) {
        // A degenerate set (all points on a line, say) is refused by OpenCV; the
        // homography then counts as not attempted.
        affine.release();
        homography.release();
        flagsH.clear();
        return false;
    }
    try {
        homography = cv::findHomography(from, to, flagsH, homographyParams);
    } catch (const cv::Exception&) {
        homography.release();
        return false;
    }
    return true;
}

}  // namespace scenediff
