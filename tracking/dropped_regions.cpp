/*
 * Measures the outer contours in a black-framed copy of the mask and keeps those that fail a limit
 * without being specks. Each result carries its box, area, aspect and reason. Sorting comes before
 * the cut to capacity, so only the smallest are lost.
 */
#include "tracking/dropped_regions.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace scenediff {

void findDroppedRegions(const cv::Mat& mask, const ComponentLimits& limits,
                        std::vector<DroppedRegion>& out) {
    CV_Assert(mask.type() == CV_8UC1);
    out.clear();
    // Below three pixels a side, blackening the frame would leave nothing to find.
    if (mask.cols < 3 || mask.rows < 3) return;
    const double threshold =
        static_cast<double>(mask.cols) * static_cast<double>(mask.rows) * limits.minAreaFraction;
    // The contour finder sees the frame as background, as the extraction does.
    cv::Mat work = mask.clone();
    work.row(0).setTo(0);
    work.row(work.rows - 1).setTo(0);
    work.col(0).setTo(0);
    work.col(work.cols - 1).setTo(0);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(work, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    for (std::size_t i = 0; i < contours.size(); ++i) {
        if (hierarchy[i][3] >= 0) continue;  // a hole
        const cv::Rect box = cv::boundingRect(contours[i]);
        // A contour's box is at least one pixel wide, so the division is defined.
        const float aspect =
            static_cast<float>(static_cast<double>(box.height) / static_cast<double>(box.width));
        const double area = std::fabs(cv::contourArea(contours[i]));
        const bool areaFails = !(area > threshold);
        const bool aspectFails = !(aspect > limits.minAspect && aspect < limits.maxAspect);
        if ((!areaFails && !aspectFails) || area < threshold / 4) continue;
        DroppedRegion r;
        r.box = box;
        // The sort sees truncated areas: 7.5 and 7.0 both become 7 and keep contour order.
        r.area = static_cast<int>(area);
        r.aspect = aspect;
        // String literals outlive the call, so the stored pointer stays valid.
        r.reason = areaFails && aspectFails ? "area,aspect" : areaFails ? "area" : "aspect";
        out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const DroppedRegion& a, const DroppedRegion& b) {
        return a.area > b.area;
    });
    if (out.size() > static_cast<std::size_t>(DroppedCapacity))
        out.resize(static_cast<std::size_t>(DroppedCapacity));
}

}  // namespace scenediff
