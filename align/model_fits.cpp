#include "align/model_fits.h"

#include <opencv2/core/utility.hpp>

namespace scenediff {

bool fitAffineAndHomography(const std::vector<cv::Point2f>& from,
                            const std::vector<cv::Point2f>& to, const cv::UsacParams& affineParams,
                            const cv::UsacParams& homographyParams, cv::Mat& affine,
                            std::vector<unsigned char>& flagsA, cv::Mat& homography,
                            std::vector<unsigned char>& flagsH) {
    bool threw[2] = {false, false};
    cv::Mat result[2];
    const auto fit = [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
            try {
                result[k] = k == 0 ? cv::estimateAffine2D(from, to, flagsA, affineParams)
                                   : cv::findHomography(from, to, flagsH, homographyParams);
            } catch (const cv::Exception&) {
                // A degenerate set (all points on a line, say) is refused by OpenCV.
                threw[k] = true;
                result[k].release();
            }
        }
    };
    // One after the other on this thread: side by side on two of OpenCV's threads they
    // took 1.5-2x as long at 320x240 and 4-8x at 1280x960 (15 threads, a loaded
    // machine), at every size measured.
    fit(cv::Range(0, 2));
    affine = result[0];
    homography = threw[0] ? cv::Mat() : result[1];
    if (threw[0]) flagsH.clear();
    return !threw[0] && !threw[1];
}

}  // namespace scenediff
