#pragma once
// The regions of a robust motion mask as objects: the pieces of one object (an object
// whose parts look like the background comes out of the mask in pieces) are merged
// into one, its holes filled, and the shape window keeps people and thin objects.

#include <opencv2/core.hpp>

#include "tracking/object_table.h"
#include "tracking/region_check.h"

namespace scenediff {

// Which merged regions become objects.
struct RegionLimits {
    double minAreaFraction = 0.001;  // filled area above this share of the frame
    float minAspect = 0.1f;          // box height / width strictly between these
    float maxAspect = 10.0f;
    int minSide = 4;                   // box width and height at least this, pixels
    int mergeGap = 8;                  // pieces whose boxes come within this merge, pixels
    double minPieceFraction = 0.0001;  // smaller pieces are left out before merging
    double explainedRatio = RegionExplainedRatio;  // with evidence: regionExplained's; 0: none
    bool testPieces = true;  // with evidence: each piece re-tested (gain and offset) before merging
};

// Merges the 8-connected pieces of the mask (0/255, left as it is) whose boxes
// overlap or lie at most mergeGap pixels apart (again and again, so a chain of
// pieces is one object), fills each merged region's holes and keeps, largest filled
// area first, those within limits; with `evidence` (the views the mask came from, at
// half the mask's size), only those the photometric fit around them does not explain
// (fitRegion, regionExplained; their count into `explained`), and, with testPieces,
// only pieces whose ring's gain and offset do not explain them take part in merging
// (counted into `explained` as well). Kept region k goes to
// objects[k] (area = filled pixel count, aspect, box, centre, valid; id and moved
// untouched) and, when `draw`, is drawn filled into display (black CV_8UC3 of the
// mask's size) in componentColors[k % 6]. Prints the component extraction's three
// kinds of console line with these regions' values. Returns the number kept (at most
// min(capacity, 100); the rest are dropped with a message on standard error).
// `half`, when given with exactly half the mask's width and height, must be the mask
// before its 2x2 nearest enlargement (the mask is then each of its pixels repeated
// into a 2x2 block): the work is done on it, with the same results.
int extractRobustRegions(const cv::Mat& mask, ObjectTable& objects, int capacity, cv::Mat& display,
                         const RegionLimits& limits = RegionLimits{}, bool draw = true,
                         const RegionEvidence* evidence = nullptr, int* explained = nullptr,
                         const cv::Mat* half = nullptr);

}  // namespace scenediff
