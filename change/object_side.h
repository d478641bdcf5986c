#pragma once
// Which view holds an object the robust mask found: the camera's (A, not in the
// render: the simulation misses it), the render's (B, not in the camera: the
// simulation has something reality does not), or both (in both, but different).

#include <cstdint>
#include <opencv2/core.hpp>

namespace scenediff {

enum class ObjectSide : std::uint8_t { Unknown, Camera, Render, Both };

// "camera", "render", "both", or "" for Unknown.
const char* sideName(ObjectSide side);

// How much a view's region stands out from its own surroundings, per view.
struct SideContrast {
    double camera = 0.0;
    double render = 0.0;
};

// The view in which the region differs from its own surroundings: a pasted object
// stands out from the background around it in the view that holds it, while in the
// other view the same pixels continue that background. For each view (a: warped A
// with B's looks, b: B, both CV_32FC1 of one size; valid: CV_8UC1, the pixels both
// views cover) the contrast is (|mean(region) - mean(ring)| + |sd(region) - sd(ring)|)
// over the ring's spread plus `noise`, plus 1 - the Bhattacharyya coefficient of their
// 32-bin histograms; region = mask's pixels in box (CV_8UC1 0/255,
// the mask the region came from), ring = the valid pixels around the box, up to a
// quarter of its size (at least 3 px) away, outside the dilated mask. A view whose
// contrast exceeds `ratio` times the other's holds it alone; otherwise both. With
// grayMask (the mask's gray-term pixels), the region is those of them in the box when
// there are any. Unknown
// when the region or the ring has no pixel.
// A view holds an object alone when it stands out this many times more than the other
// (1.3 gave the right side to 80% of the objects found on four real sequences, 1.6 to
// 73%; 1.13 was the smallest ratio of an object changed in both views).
constexpr double SideRatio = 1.3;

ObjectSide objectSide(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid, const cv::Mat& mask,
                      cv::Rect box, double noise, double ratio = SideRatio,
                      SideContrast* contrast = nullptr, const cv::Mat* grayMask = nullptr);

}  // namespace scenediff
