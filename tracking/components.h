#pragma once
// The white regions of a motion mask as the objects of a frame pair.

#include <array>
#include <opencv2/core.hpp>

#include "tracking/object_table.h"

namespace scenediff {

// Drawing colours of the kept regions, blue-green-red-alpha: red, green, blue,
// yellow, cyan, magenta. Kept region k is drawn in entry k % 6.
extern const std::array<cv::Scalar, 6> componentColors;

// Which regions become objects: area above minAreaFraction of the mask's width *
// height, and box height / width strictly between minAspect and maxAspect.
struct ComponentLimits {
    double minAreaFraction = 0.001;
    float minAspect = 0.5f;
    float maxAspect = 1.5f;
};

// Finds the outer contours of the mask's white regions (two-level hierarchy, simple
// chains, the mask's 1-pixel frame counted as black; the mask itself is left alone)
// and keeps, in contour order, those within limits (by default |area| > width *
// height * 0.001 and 0.5 < box height / width < 1.5). Kept region k goes to objects[k] (area,
// aspect, box, centre, valid; id and moved untouched) and, when `draw`, is drawn filled,
// holes open, into display, which becomes a black CV_8UC3 image of the mask's size;
// without `draw` (nothing will show or save the picture) display is left as it is.
// Returns the number kept; at most min(capacity, 100) slots are filled, and the
// extraction stops there.
int extractComponents(cv::Mat& mask, ObjectTable& objects, int capacity, cv::Mat& display,
                      const ComponentLimits& limits = ComponentLimits{}, bool draw = true);

}  // namespace scenediff
