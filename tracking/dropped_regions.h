#pragma once
// The regions of a motion mask that the component limits left out, so that a user
// can see why a visible difference got no object. A search of its own beside the
// component extraction: the extraction and its console lines are untouched.

#include <opencv2/core.hpp>
#include <vector>

#include "tracking/components.h"

namespace scenediff {

// One region of the mask that is not an object, and the limit it failed.
struct DroppedRegion {
    cv::Rect box;             // upright bounding rectangle, level-0 pixels
    int area = 0;             // area enclosed by its outer contour, truncated
    float aspect = 0.0f;      // box height / box width
    const char* reason = "";  // "area" (not above the area threshold), "aspect" (outside the
                              // aspect limits), or "area,aspect"
};

// At most this many regions are listed per pair, the largest first.
constexpr int DroppedCapacity = 50;

// The outer contours of the mask's white regions, found as extractComponents finds
// them (the 1-pixel frame counted as black, two-level hierarchy, simple chains, same
// area and aspect rules), that fail the limits and whose area is at least a quarter
// of the area threshold (smaller specks are the mask's noise); the largest
// DroppedCapacity by area, in decreasing area (ties in contour order). The mask is
// left alone.
void findDroppedRegions(const cv::Mat& mask, const ComponentLimits& limits,
                        std::vector<DroppedRegion>& out);

}  // namespace scenediff
