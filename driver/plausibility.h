#pragma once
// Whether an estimated transform is one a camera offset can explain. The classic
// alignment fits 30 matches and can return a transform far from the truth whose
// residual over its few inliers still looks small; this judges the transform itself
// and is only told, never applied: Mr stays as it was estimated.

#include <array>
#include <string>

namespace scenediff {

// The bounds of a plausible transform. Measured on the demo scene (seeds 1-5 at
// 320x240, 640x480 and 1280x960) and on 30 pairs of each make-real-scene sequence at
// 640x480 (camera offsets up to 3 degrees, scale 0.97..1.03, shear 0.02, 20 px): the
// true transforms move a frame corner by at most 6.3% of the diagonal, scale by
// 0.972..1.030 and stretch by at most 1.020. Of the classic fits of the demo, those
// from 10 or fewer inliers of 30 are more than 3 px off in 26 of 32, those from more in
// 115 of 311; the real sequences' fits that did not fail have 5 to 8 inliers and all
// lie more than 3 px off (3.7 to 550).
struct PlausibilityBounds {
    double maxCornerMove = 0.10;  // largest move of a frame corner, as a share of the diagonal
    double minScale = 0.9;        // sqrt(|det|) of the map's linear part at the frame centre
    double maxScale = 1.1;
    double maxStretch = 1.1;       // larger over smaller singular value of that linear part
    double minInlierShare = 0.35;  // inliers over the matches that took part
};

// What was measured of a transform, and the verdict.
struct Plausibility {
    bool plausible = true;
    double cornerMove = 0.0;   // share of the diagonal; infinite when a corner goes to infinity
    double scale = 1.0;        // sqrt(|det|) of the linear part at the centre
    double stretch = 1.0;      // singular value ratio (>= 1; infinite when singular)
    double inlierShare = 1.0;  // inliers / used (1 when used is 0)
    std::string why;           // "" when plausible, else the failed tests, e.g.
                               // "a frame corner moves 31% of the diagonal"
};

// Judges M (row-major, A's pixel (x, y) to B's as M (x, y, 1) divided by the third
// component) for a frame of width x height pixels, from `inliers` of `used` matches.
Plausibility judgeTransform(const std::array<double, 9>& M, int width, int height, int used,
                            int inliers, const PlausibilityBounds& bounds = PlausibilityBounds{});

}  // namespace scenediff
