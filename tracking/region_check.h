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
};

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
inline bool regionExplained(const RegionFit& fit, double ratio = RegionExplainedRatio) {
    return fit.ratio <= ratio && fit.colourRatio <= ratio;
}

}  // namespace scenediff
