#include "tracking/components.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace scenediff {

const std::array<cv::Scalar, 6> componentColors = {
    cv::Scalar(0, 0, 255, 0),   cv::Scalar(0, 255, 0, 0),   cv::Scalar(255, 0, 0, 0),
    cv::Scalar(0, 255, 255, 0), cv::Scalar(255, 255, 0, 0), cv::Scalar(255, 0, 255, 0),
};

int extractComponents(cv::Mat& mask, ObjectTable& objects, int capacity, cv::Mat& display,
                      const ComponentLimits& limits, bool draw) {
    CV_Assert(mask.type() == CV_8UC1);
    const int slots = std::clamp(capacity, 0, ObjectCapacity);

    // The contour finder treats the image's outer frame as background: search a copy
    // with that frame cleared, so regions touching the border are closed off there.
    // The copy's storage is kept from call to call (one per thread).
    thread_local cv::Mat work;
    mask.copyTo(work);
    if (!work.empty()) {
        work.row(0).setTo(0);
        work.row(work.rows - 1).setTo(0);
        work.col(0).setTo(0);
        work.col(work.cols - 1).setTo(0);
    }
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    if (!work.empty())
        cv::findContours(work, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);

    if (draw) {
        display.create(mask.size(), CV_8UC3);
        display.setTo(cv::Scalar::all(0));
    }

    const double threshold =
        static_cast<double>(mask.cols) * static_cast<double>(mask.rows) * limits.minAreaFraction;
    std::printf("Region Size threshold is %lf\n", threshold);

    int k = 0;
    // Top level only, in the finder's order; holes hang below and are not visited.
    for (int i = contours.empty() ? -1 : 0; i >= 0; i = hierarchy[static_cast<std::size_t>(i)][0]) {
        const std::vector<cv::Point>& contour = contours[static_cast<std::size_t>(i)];
        const cv::Rect box = cv::boundingRect(contour);
        const float aspect =
            static_cast<float>(static_cast<double>(box.height) / static_cast<double>(box.width));
        const double area = std::fabs(cv::contourArea(contour));
        if (!(area > threshold && aspect > limits.minAspect && aspect < limits.maxAspect)) continue;

        if (k == slots) {
            std::fprintf(stderr,
                         "extractComponents: more regions kept than the %d table slots; "
                         "the rest are dropped\n",
                         slots);
            break;
        }
        // Drawn with its holes (one level down) so a ring stays open in the middle.
        if (draw)
            cv::drawContours(display, contours, i,
                             componentColors[static_cast<std::size_t>(k) % 6], cv::FILLED,
                             cv::LINE_8, hierarchy, 1);
        std::printf("Filtered Region %d: Size  is %lf aspect is %lf \n", k, area,
                    static_cast<double>(aspect));

        TrackedObject& slot = objects[static_cast<std::size_t>(k)];
        slot.area = static_cast<int>(area);
        slot.aspect = aspect;
        slot.box = box;
        slot.cx = box.x + box.width / 2;
        slot.cy = box.y + box.height / 2;
        slot.valid = true;
        ++k;
    }
    std::printf("There are a total of %d components above min size & shape.\n", k);
    return k;
}

}  // namespace scenediff
