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
    double camera = 0.0;      // the region against its ring, in A
    double render = 0.0;      // ... in B
    double cameraEdge = 1.0;  // steepness of the region's border over the ring's, in A
    double renderEdge = 1.0;  // ... in B
};

// The view in which the region differs from its own surroundings: a pasted object
// stands out from the background around it in the view that holds it, while in the
// other view the same pixels continue that background. For each view (a: warped A
// with B's looks, b: B, both CV_32FC1 of one size; valid: CV_8UC1, the pixels both
// views cover) the contrast is (|mean(region) - mean(ring)| + |sd(region) - sd(ring)|)
// over the ring's spread plus `noise`, plus 1 - the Bhattacharyya coefficient of their
// 32-bin histograms; region = mask's pixels in box (CV_8UC1 0/255,
// the mask the region came from), ring = the valid pixels around the box, up to a
// quarter of its size (at least 3 px) away, outside the dilated mask. With grayMask
// (the mask's gray-term pixels), the region is those of them in the box when there
// are any. The edge of a view is the mean over the border pixels of the mask's region
// in the box of the largest gradient (|dx| + |dy|, Sobel / 4) within 1 px, over the
// ring's mean of the same plus noise + 1 (1 when the region has no border).
// The decision is sideFromContrast's. Unknown when the region or the ring has no pixel.
// A view holds an object alone when its contrast x edge^2 exceeds `ratio` times the
// other's and either the other's contrast stays below SideBothContrast or the score
// exceeds SideAloneRatio times the other's; otherwise the object changed: both.
// (Over 18 real sequences, 1008 objects found, each pair on its own: contrast alone
// with ratio 1.3 gave the right side to 776; contrast x edge^2 with ratio 1.2 and
// SideBothContrast 1.3 to 817. 2.0 would give 899, but calls an object changed in both
// views by 50 levels, with contrasts 1.31 and 1.45, "render"; SideAloneRatio 4 instead
// gives 866 (2.5: 867, 2: 869 but that object "render", its scores 2.2 times apart);
// with the track means of SideVotes, 873 where 865 without SideAloneRatio.)
constexpr double SideRatio = 1.2;
constexpr double SideBothContrast = 1.3;
constexpr double SideAloneRatio = 4.0;

ObjectSide sideFromContrast(const SideContrast& contrast, double ratio = SideRatio);

ObjectSide objectSide(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid, const cv::Mat& mask,
                      cv::Rect box, double noise, double ratio = SideRatio,
                      SideContrast* contrast = nullptr, const cv::Mat* grayMask = nullptr);

}  // namespace scenediff
