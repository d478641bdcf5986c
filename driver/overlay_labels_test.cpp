#include "driver/overlay_labels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

namespace scenediff {
namespace {

double distance(const cv::Scalar& a, const cv::Scalar& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

// Hue 0 is red; 137.5 degrees (id 1) lies between green (120) and cyan (180): G full,
// B = 255 * 17.5 / 60 = 74, R 0. The six-colour table repeated every six ids (1, 7
// and 13 alike); here every two of the first 21 ids are over 40 apart in BGR (ids 21
// apart come back within 7.5 degrees of hue). Id 9, 20 degrees from id 1, is at two
// thirds of the brightness: hue 157.5, G 170, B = 170 * 37.5 / 60 = 106.
TEST(OverlayLabels, ColoursDifferBetweenIds) {
    EXPECT_EQ(idColour(0), cv::Scalar(0, 0, 255));
    EXPECT_EQ(idColour(1), cv::Scalar(74, 255, 0));
    EXPECT_EQ(idColour(9), cv::Scalar(106, 170, 0));
    for (int a = 0; a < 21; ++a)
        for (int b = a + 1; b < 21; ++b) {
            SCOPED_TRACE(std::to_string(a) + " and " + std::to_string(b));
            EXPECT_GT(distance(idColour(a), idColour(b)), 40.0);
        }
    EXPECT_GT(distance(idColour(1), idColour(7)), 150.0);
    EXPECT_GT(distance(idColour(7), idColour(13)), 150.0);
}

// Where a label goes: above its box; below it when the box touches the top or a
// neighbour sits above; inside the image at its right edge; never on a label before.
TEST(OverlayLabels, LabelsStayInsideTheImageAndOffOtherBoxes) {
    struct Case {
        const char* name;
        cv::Rect box;
        std::vector<cv::Rect> others;
        const char* where;  // "above", "below" or "inside"
    };
    const Case cases[] = {
        {"room above", cv::Rect(50, 50, 30, 30), {}, "above"},
        {"at the top edge", cv::Rect(50, 0, 30, 30), {}, "below"},
        {"a neighbour above", cv::Rect(50, 50, 30, 30), {cv::Rect(40, 30, 50, 18)}, "below"},
        {"at the right edge", cv::Rect(190, 50, 10, 10), {}, "above"},
        {"hemmed in", cv::Rect(50, 0, 30, 110), {}, "inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out(120, 200, CV_8UC3, cv::Scalar::all(0));
        std::vector<cv::Rect> avoid = c.others, placed;
        avoid.push_back(c.box);
        drawLabel(out, "id 12", c.box, cv::Scalar(0, 0, 255), avoid, placed);
        ASSERT_EQ(placed.size(), 1u);
        const cv::Rect label = placed[0];
        EXPECT_EQ(label & cv::Rect(0, 0, 200, 120), label);
        for (const cv::Rect& o : c.others) EXPECT_EQ((label & o).area(), 0);
        const std::string where = label.y + label.height <= c.box.y   ? "above"
                                  : label.y >= c.box.y + c.box.height ? "below"
                                                                      : "inside";
        EXPECT_EQ(where, c.where) << label;
        // The backing box is filled; red takes white text.
        EXPECT_EQ(out.at<cv::Vec3b>(label.y, label.x), cv::Vec3b(0, 0, 255));
        // A second label for the same box goes elsewhere.
        drawLabel(out, "id 13", c.box, cv::Scalar(0, 0, 255), avoid, placed);
        if (std::string(c.name) == "room above") {
            EXPECT_EQ((placed[0] & placed[1]).area(), 0);
        }
    }
}

// A label with no free place (a large region around its box, as a dropped region's
// outline often is) crosses the region rather than cover the label placed before.
TEST(OverlayLabels, ALabelWithNoFreePlaceLeavesEarlierLabelsReadable) {
    cv::Mat out(120, 200, CV_8UC3, cv::Scalar::all(0));
    const cv::Rect box(50, 50, 30, 30), region(0, 0, 200, 120);
    std::vector<cv::Rect> placed;
    drawLabel(out, "id 0", box, cv::Scalar(0, 0, 255), {box}, placed);
    ASSERT_EQ(placed.size(), 1u);
    ASSERT_LE(placed[0].y + placed[0].height, box.y);  // above the box
    drawLabel(out, "aspect", box, cv::Scalar(200, 200, 200), {box, region}, placed);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ((placed[0] & placed[1]).area(), 0) << placed[1];
    EXPECT_GE(placed[1].y, box.y + box.height) << placed[1];  // below it
}

}  // namespace
}  // namespace scenediff
