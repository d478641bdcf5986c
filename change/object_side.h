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

// How much a view's region stands out from its own surroundings, per view, and how
// much the two views' regions share their structure.
struct SideContrast {
    double camera = 0.0;         // the region against its ring, in A
    double render = 0.0;         // ... in B
    double cameraEdge = 1.0;     // steepness of the region's border over the ring's, in A
    double renderEdge = 1.0;     // ... in B
    double cameraStep = 0.0;     // median step of A's local means across the region's border
    double renderStep = 0.0;     // ... of B's
    double cameraTexture = 0.0;  // median local spread of A's ring along the border
    double renderTexture = 0.0;  // ... of B's
    double agreement = 0.0;      // correlation of A's and B's pixels in the region, -1..1
};

// The view in which the region differs from its own surroundings: a pasted object
// stands out from the background around it in the view that holds it, while in the
// other view the same pixels continue that background. For each view (a: warped A
// with B's looks, b: B, both CV_32FC1 of one size; valid: CV_8UC1, the pixels both
// views cover):
// - contrast: (|mean(region) - mean(ring)| + |sd(region) - sd(ring)|) over the ring's
//   spread plus `noise`, plus 1 - the Bhattacharyya coefficient of their 32-bin
//   histograms; region = mask's pixels in box (CV_8UC1 0/255, the mask the region came
//   from), ring = the valid pixels around the box, up to a quarter of its size (at
//   least 3 px) away, outside the dilated mask. With grayMask (the mask's gray-term
//   pixels), the region is those of them in the box when there are any.
// - edge: the mean over the border pixels of the mask's region in the box of the
//   largest gradient (|dx| + |dy|, Sobel / 4) within 1 px, over the ring's mean of the
//   same plus noise + 1 (1 when the region has no border).
// - step: at each border pixel, |mean of the region's pixels (eroded by 1) - mean of
//   the ring's pixels| within a (2 SideStepRadius + 1)^2 window, both with at least 3
//   pixels there; the median over the border (0 without any). Only the pixels next to
//   the border count, so clutter further out in the ring does not.
// - agreement: covariance of a and b over the region, over sd(a) sd(b) + noise^2 + 1.
// The decision is sideFromContrast's. Unknown when the region or the ring has no pixel.
ObjectSide objectSide(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid, const cv::Mat& mask,
                      cv::Rect box, double noise, SideContrast* contrast = nullptr,
                      const cv::Mat* grayMask = nullptr);

// The side from the figures: the evidence for the camera over the render is
//   lean = SideScoreWeight ln(score_A / score_B) + ln(step_A / step_B),
// score = contrast x edge^2, step = (step + 1) / (texture + SideTextureFloor). The
// object changed in both views (both) when |lean| < SideBothLean; or when the two
// regions share their structure (agreement above SideAgreement: the same thing,
// looking different) and |lean| < SideAgreedLean; or when each view's region stands out
// from its ring (both contrasts above SideBothContrast: two different things) and
// |lean| < SideContrastedLean. Otherwise the camera for lean > 0, the render for
// lean < 0. A figure at or below zero counts as 1e-3.
// (Over 440 generated sequences of 8 real sources, 12251 objects found, each pair's
// figures replayed through the track means of SideVotes: the rule before, contrast x
// edge^2 with a ratio of 1.2, gave 11442 the right side. Without texture and the
// contrast condition: SideScoreWeight 0, 0.25, 0.5 at SideBothLean 0.3: 11785, 11868,
// 11823; SideBothLean 0.2 / 0.4: 11848 / 11852; without agreement, at its best
// SideBothLean 0.5: 11719; SideAgreement 0.4 / 0.6: 11861 / 11815. The texture with
// floor 2, 5, 10: 11895, 11900, 11892. With the contrast condition at lean 1.0: 11995
// (0.9: 11999, 1.1: 11973); SideBothContrast 1.25 / 1.35: 11980 / 12006, but at 1.35 or
// lean 0.9 an object changed in both views by 50 levels, of contrasts 1.31 and 1.45 and
// lean -0.93, is called "render". The run itself gives 11979.)
constexpr double SideStepRadius = 4;
constexpr double SideTextureFloor = 5.0;
constexpr double SideScoreWeight = 0.25;
constexpr double SideBothLean = 0.3;
constexpr double SideAgreement = 0.5;
constexpr double SideAgreedLean = 1.6;
constexpr double SideBothContrast = 1.3;
constexpr double SideContrastedLean = 1.0;

ObjectSide sideFromContrast(const SideContrast& contrast);

}  // namespace scenediff
