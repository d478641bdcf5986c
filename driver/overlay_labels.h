#pragma once
// The marks of the overlay picture: a colour per object identifier, labels on a
// filled backing box placed inside the image and off the other boxes, and the thin
// dashed outline of a region that is not an object.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace scenediff {

// The colour of identifier id (BGR): hues a golden angle (137.5 degrees) apart, so
// that neighbouring ids differ most; saturated, fully bright for ids 0-7, 16-23, ...
// and at two thirds for 8-15, 24-31, ... (ids 8 apart are only 20 degrees apart in
// hue), to read on the blended picture; id 0 is red. Negative ids are gray.
cv::Scalar idColour(int id);

// Draws `text` on a box filled with `fill` (black or white text, whichever reads
// better on it) next to `anchor`: above it, else below, else inside its top edge,
// at the first of these places that lies inside the image and overlaps neither a
// rectangle of `avoid` (other than anchor itself) nor a label placed before
// (`placed`, to which the label's box is added); when none is free, the first place
// inside the image that is off the labels placed before, else the first place inside
// the image. fontScale follows the image size.
void drawLabel(cv::Mat& out, const std::string& text, const cv::Rect& anchor,
               const cv::Scalar& fill, const std::vector<cv::Rect>& avoid,
               std::vector<cv::Rect>& placed);

// A 1-pixel rectangle outline of dashes 4 px long with 4 px gaps.
void drawDashedRect(cv::Mat& out, const cv::Rect& box, const cv::Scalar& colour);

}  // namespace scenediff
