/*
 * Turns ids into colours and draws labels and dashed outlines straight into the caller's picture.
 * Nothing is kept here between calls: labels know of each other only through the caller's placed
 * list, which drawLabel reads to find room and then extends. Call order therefore matters, as
 * earlier labels get the preferred places, and one list has to run through all labels of a
 * picture.
 */
#include "driver/overlay_labels.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace scenediff {

cv::Scalar idColour(int id) {
    if (id < 0) return cv::Scalar(160, 160, 160);
    // HSV with S = 1 and V = 1, the hue stepped by the golden angle, to BGR (id 0 is
    // pure red, as the first of the component colours).
    const double hue = std::fmod(static_cast<double>(id) * 137.50776405, 360.0) / 60.0;
    // Ids 8 apart are 20 degrees apart in hue: every other run of 8 ids is darker.
    const double s = 1.0, v = (id / 8) % 2 == 0 ? 255.0 : 170.0;
    const int sector = static_cast<int>(hue) % 6;
    const double f = hue - std::floor(hue);
    // With s at 1, p is 0, q falls from v to 0 across the sector and t rises from 0 to v. Id 2 has
    // hue 275.02 / 60 = 4.58, so sector 4 and t = 255 * 0.58 = 149, giving BGR (255, 0, 149).
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    double r = v, g = t, b = p;
    switch (sector) {
        case 0:
            r = v;
            g = t;
            b = p;
            break;
        case 1:
            r = q;
            g = v;
            b = p;
            break;
        case 2:
            r = p;
            g = v;
            b = t;
            break;
        case 3:
            r = p;
            g = q;
            b = v;
            break;
        case 4:
            r = t;
            g = p;
            b = v;
            break;
        default:
            r = v;
            g = p;
            b = q;
            break;
    }
    return cv::Scalar(std::round(b), std::round(g), std::round(r));
}

void drawLabel(cv::Mat& out, const std::string& text, const cv::Rect& anchor,
               const cv::Scalar& fill, const std::vector<cv::Rect>& avoid,
               std::vector<cv::Rect>& placed) {
    const double fontScale = out.cols >= 480 ? 0.45 : 0.35;
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, fontScale, 1, &baseline);
    const int w = size.width + 4, h = size.height + baseline + 3;
    const cv::Rect image(0, 0, out.cols, out.rows);
    // Shifted sideways into the image when the anchor sits at its left or right edge.
    auto at = [&](int y) {
        // The inner max keeps the upper bound from going below 0, which clamp requires; a label
        // wider than the image starts at x 0.
        const int x = std::clamp(anchor.x, 0, std::max(0, out.cols - w));
        return cv::Rect(x, y, w, h);
    };
    // In order of preference. With h 15 and an anchor at y 50, 30 high, the tops are 35, 80 and
    // 51.
    const cv::Rect candidates[] = {at(anchor.y - h), at(anchor.y + anchor.height),
                                   at(anchor.y + 1)};
    auto free = [&](const cv::Rect& r) {
        if ((r & image) != r) return false;
        // The anchor is recognised by value, so callers can pass one list of all boxes for each
        // label.
        for (const cv::Rect& a : avoid)
            if (a != anchor && (a & r).area() > 0) return false;
        for (const cv::Rect& p : placed)
            if ((p & r).area() > 0) return false;
        return true;
    };
    // Width 0 means nothing chosen yet; a candidate is at least 4 wide.
    cv::Rect chosen(-1, -1, 0, 0);
    for (const cv::Rect& r : candidates)
        if (free(r)) {
            chosen = r;
            break;
        }
    // Crossing a box reads better than covering a label drawn before.
    if (chosen.width == 0)
        for (const cv::Rect& r : candidates)
            if ((r & image) == r &&
                std::none_of(placed.begin(), placed.end(),
                             [&](const cv::Rect& p) { return (p & r).area() > 0; })) {
                chosen = r;
                break;
            }
    if (chosen.width == 0)
        for (const cv::Rect& r : candidates)
            if ((r & image) == r) {
                chosen = r;
                break;
            }
    // No candidate fits whole, so the place above is clipped; if that leaves nothing, no label is
    // drawn or recorded.
    if (chosen.width == 0) chosen = candidates[0] & image;
    if (chosen.area() <= 0) return;
    placed.push_back(chosen);
    cv::rectangle(out, chosen, fill, cv::FILLED, cv::LINE_8);
    // Rec. 601 luma of the fill decides the text colour.
    const double luma = 0.114 * fill[0] + 0.587 * fill[1] + 0.299 * fill[2];
    // Pure red has luma 76 and takes white; id 1, BGR (74, 255, 0), has 158 and takes black.
    const cv::Scalar ink = luma > 140 ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
    cv::putText(out, text, cv::Point(chosen.x + 2, chosen.y + size.height + 1),
                cv::FONT_HERSHEY_SIMPLEX, fontScale, ink, 1, cv::LINE_AA);
}

void drawDashedRect(cv::Mat& out, const cv::Rect& box, const cv::Scalar& colour) {
    const cv::Point corners[4] = {{box.x, box.y},
                                  {box.x + box.width - 1, box.y},
                                  {box.x + box.width - 1, box.y + box.height - 1},
                                  {box.x, box.y + box.height - 1}};
    for (int side = 0; side < 4; ++side) {
        const cv::Point a = corners[side], b = corners[(side + 1) % 4];
        const int length = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
        const int dx = (b.x > a.x) - (b.x < a.x), dy = (b.y > a.y) - (b.y < a.y);
        // Both ends of a line are drawn, so s to s + 3 is 4 pixels. A side 20 pixels long has
        // length 19 and dashes 0-3, 8-11 and 16-19; the min stops a dash at the corner.
        for (int s = 0; s <= length; s += 8) {
            const int e = std::min(length, s + 3);
            cv::line(out, a + cv::Point(dx * s, dy * s), a + cv::Point(dx * e, dy * e), colour, 1,
                     cv::LINE_8);
        }
    }
}

}  // namespace scenediff
