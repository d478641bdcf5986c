#pragma once
// A second look at each candidate region of the robust mask, with evidence too dear to
// compute per pixel: does the photometric relation of the two views around the region
// (gain and offset fitted on a ring of background around it) explain the inside too?
// A render's banding, flat shading or tone and a camera's shadows change the views
// alike inside and around a region, so the ring's fit carries over; an object present
// in one view (or changed between them) breaks the relation inside only.

#include <opencv2/core.hpp>

namespace scenediff {

// The half-size views the robust mask compared: a = warped A through the global tone
// curve alone (the local gain is the ring's to fit), b = B (both CV_32FC1 of one size),
// valid = pixels both views cover and mask = the mask at that size (CV_8UC1 0/255),
// noise = the mask's robust residual spread in gray levels.
struct RegionEvidence {
    const cv::Mat& a;
    const cv::Mat& b;
    const cv::Mat& valid;
    const cv::Mat& mask;
    double noise;
    // Optional, both or neither: the two views in colour at half of that size (CV_8UC3,
    // A's channels each through its tone curve to B's), pixel (x, y) of it standing for
    // (2x, 2y) of the others.
    const cv::Mat* colourA = nullptr;
    const cv::Mat* colourB = nullptr;
};

// What the ring's fit says of one region.
struct RegionFit {
    double gain = 1.0, offset = 0.0;  // b ~ gain * a + offset on the ring (gray)
    double ringRms = 0.0;             // RMS of that fit's residual on the ring, gray levels
    double insideRms = 0.0;           // ... over the region's pixels
    double ratio = 0.0;               // insideRms / (ringRms + noise + 1)
    int insidePixels = 0, ringPixels = 0;
    // With colour: the same fit for each channel apart, the RMS over the three
    // channels inside over that on the ring plus noise + 1 (0 without colour).
    double colourRatio = 0.0;
    // The same two ratios over the region's core (its pixels farther than
    // RegionStepReach from its outside), each pixel's residual measured from B's level
    // to the range the fit makes of A's levels within RegionStepReach pixels of it
    // (half as far in colour, at its half size): 0 inside that range. 1e9 without a
    // core of 8 pixels (2 in colour).
    double stepRatio = 0.0, colourStepRatio = 0.0;
    // How far the inside stands out of the ring in either view: the larger, over A and
    // B, of |inside mean - ring mean| / (ring spread + noise + 1).
    double standOut = 0.0;
};

// How far a render's steps may move a level, in the evidence's (half-size) pixels. A
// toon render's band edges follow its own smoothed surface, not the camera's texture:
// where A's level lies near a band's limit B shows the level of the neighbouring band,
// which A shows a pixel or two away; its dark outlines lie on edges, one or two pixels
// off A's own, where A shows the edge's dark side. A camera's blur and a residual
// misalignment of a pixel move levels the same way.
constexpr int RegionStepReach = 2;

// The fit for one region: region is CV_8UC1 0/255 of box's size (the region's pixels
// in the box), box in evidence's pixels (clipped to the frame). The ring is the valid
// pixels of the box grown by a quarter of its larger side (at least 3 px), outside the
// box and away from every mask pixel (the mask dilated by 2 px): the parts of an
// object the mask missed are not background. The gain is the ratio of the ring's
// spreads, B's over A's, each with (noise + 1)^2 added to its variance (so a flat ring
// keeps 1), clamped to 0.25..4; a least-squares slope would shrink towards 0 by the
// views' unshared texture and noise and explain an object's offset away. The offset
// matches the ring's means. False, with fit untouched, when the region or its ring has
// fewer than 8 valid pixels.
bool fitRegion(const RegionEvidence& evidence, const cv::Mat& region, cv::Rect box, RegionFit& fit);

// Whether the ring's fit explains the region: neither the gray nor the colour ratio
// above `ratio`. (Over 13 real sequences with looks and placements, on the merged
// regions: 1.3 removes 85-93% of the false regions of flat shading, tone and the
// combined gap on a cartoon's frames and 89% on toon at the strong strength, and keeps
// every object found but for objects changed in both views, of which it drops 1 in 11.)
constexpr double RegionExplainedRatio = 1.3;
// With `steps`, a region is also a look when its step ratios are within `ratio` and it
// stands out of its ring by less than this in both views: a render's steps move levels
// between the surfaces around them, they make nothing that stands out of its
// surroundings, while an object changed in both views stands out in each (over the 8
// real sequences with looks and placements, limits 0.6 / 1.0 / 1.5 / none drop 95 /
// 185 / 236 / 273 of the 463 false merged regions the ratios above leave, 171 of 185 at
// 1.0 a toon's, and 6 / 12 / 27 / 37 of about 10400 objects found, 10 of the 12 at 1.0
// objects changed in both views).
constexpr double RegionStandOutLimit = 1.0;
inline bool regionExplained(const RegionFit& fit, double ratio = RegionExplainedRatio,
                            bool steps = true) {
    if (fit.ratio <= ratio && fit.colourRatio <= ratio) return true;
    return steps && fit.standOut < RegionStandOutLimit && fit.stepRatio <= ratio &&
           fit.colourStepRatio <= ratio;
}

}  // namespace scenediff
