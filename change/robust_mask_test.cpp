#include "change/robust_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "change/object_side.h"
#include "tracking/robust_regions.h"

namespace scenediff {
namespace {

const std::string Data = "/usr/share/doc/opencv-doc/examples/data/";

// A 640x480 colour crop of a real photograph, scaled to cover the frame.
cv::Mat photo(const std::string& name) {
    cv::Mat img = cv::imread(Data + name, cv::IMREAD_COLOR);
    if (img.empty()) return img;
    const double s = std::max(640.0 / img.cols, 480.0 / img.rows);
    cv::resize(img, img, cv::Size(), s, s, cv::INTER_AREA);
    return img(cv::Rect((img.cols - 640) / 2, (img.rows - 480) / 2, 640, 480)).clone();
}

cv::Mat gray(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// What a camera adds to every frame: a slight optics blur and sensor noise (seeded).
void cameraFinish(cv::Mat& bgr, int seed) {
    cv::GaussianBlur(bgr, bgr, cv::Size(0, 0), 0.6);
    cv::Mat noise(bgr.size(), CV_16SC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(noise, cv::RNG::NORMAL, 0, 2.5);
    cv::Mat wide;
    bgr.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(bgr, CV_8UC3);
}

// value * field per pixel (field CV_32FC1 of the image's size), every channel.
void multiplyField(cv::Mat& bgr, const cv::Mat& field) {
    cv::Mat f, f3;
    bgr.convertTo(f, CV_32FC3);
    cv::cvtColor(field, f3, cv::COLOR_GRAY2BGR);
    cv::multiply(f, f3, f);
    f.convertTo(bgr, CV_8UC3);
}

// A soft shadow: 1 - depth inside an ellipse at (cx, cy), edges blurred by sigma px.
cv::Mat shadowField(cv::Size size, cv::Point centre, cv::Size axes, double depth, double sigma) {
    cv::Mat field(size, CV_32FC1, cv::Scalar(1.0));
    cv::ellipse(field, centre, axes, 0, 0, 360, cv::Scalar(1.0 - depth), cv::FILLED);
    cv::GaussianBlur(field, field, cv::Size(0, 0), sigma);
    return field;
}

cv::Mat vignetteField(cv::Size size, double corner) {
    cv::Mat field(size, CV_32FC1);
    const double cx = size.width / 2.0, cy = size.height / 2.0, r2 = cx * cx + cy * cy;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2;
            field.at<float>(y, x) = static_cast<float>(1.0 - (1.0 - corner) * d2);
        }
    return field;
}

// The pipeline of the robust mode after the warp: mask, regions, sides.
struct Found {
    std::vector<cv::Rect> boxes;
    std::vector<ObjectSide> sides;
    RobustMaskStats stats;
    int explained = 0;  // regions the photometric fit around them explained
};

Found runRobust(const cv::Mat& a, const cv::Mat& b) {
    RobustMask robust;
    cv::Mat coverage(b.size(), CV_8UC1, cv::Scalar(255)), mask, display;
    Found found;
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    const RobustMaskColour colour{a, b, identity};
    robust.compute(gray(a), gray(b), coverage, mask, found.stats, &colour);
    ObjectTable objects{};
    const RegionEvidence evidence{
        robust.toneA(),    robust.halfB(),           robust.halfValid(),      robust.halfMask(),
        found.stats.noise, &robust.quarterColourA(), &robust.quarterColourB()};
    const int k = extractRobustRegions(mask, objects, ObjectCapacity, display, RegionLimits{},
                                       false, &evidence, &found.explained);
    for (int i = 0; i < k; ++i) {
        const cv::Rect box = objects[static_cast<std::size_t>(i)].box;
        found.boxes.push_back(box);
        const cv::Rect half(box.x / 2, box.y / 2, (box.width + 1) / 2, (box.height + 1) / 2);
        SideContrast c;
        found.sides.push_back(objectSide(robust.correctedA(), robust.halfB(), robust.halfValid(),
                                         robust.halfMask(), half, found.stats.noise, &c,
                                         &robust.halfGrayMask()));
        std::printf(
            "  box %d,%d %dx%d side %s contrast camera %.2f render %.2f edge camera %.2f "
            "render %.2f step camera %.2f render %.2f texture camera %.2f render %.2f "
            "agreement %.2f\n",
            box.x, box.y, box.width, box.height, sideName(found.sides.back()), c.camera, c.render,
            c.cameraEdge, c.renderEdge, c.cameraStep, c.renderStep, c.cameraTexture,
            c.renderTexture, c.agreement);
    }
    return found;
}

// A render's other gamma, then its colours' distance from their gray scaled.
void renderTone(cv::Mat& b, double gamma, double saturation) {
    cv::Mat lut(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i)
        lut.at<std::uint8_t>(i) =
            cv::saturate_cast<std::uint8_t>(255.0 * std::pow(i / 255.0, 1.0 / gamma));
    cv::LUT(b, lut, b);
    cv::Mat g3, f, f3;
    cv::cvtColor(gray(b), g3, cv::COLOR_GRAY2BGR);
    b.convertTo(f, CV_32FC3);
    g3.convertTo(f3, CV_32FC3);
    f = f3 + (f - f3) * saturation;
    f.convertTo(b, CV_8UC3);
}

// A render's flat shading: `share` of the scene's large-scale brightness (a Gaussian of
// 64 px over the gray) divided out.
void flatShading(cv::Mat& b, double share) {
    cv::Mat g, s;
    gray(b).convertTo(g, CV_32F);
    cv::GaussianBlur(g, s, cv::Size(0, 0), 64);
    const double level = cv::mean(s)[0];
    cv::Mat field(b.size(), CV_32FC1);
    for (int y = 0; y < b.rows; ++y)
        for (int x = 0; x < b.cols; ++x)
            field.at<float>(y, x) = static_cast<float>(
                std::pow(level / std::max(1.0, static_cast<double>(s.at<float>(y, x))), share));
    multiplyField(b, field);
}

// A toon render: smoothed, its gray cut into `bands` bands (each pixel's colour scaled
// to its band's middle) and its strong edges drawn darkened by `outline`.
void toonRender(cv::Mat& b, int bands, double outline) {
    cv::Mat s;
    cv::bilateralFilter(b, s, -1, 40, 4);
    cv::Mat edges;
    cv::Canny(gray(s), edges, 60, 150);
    for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.cols; ++x) {
            cv::Vec3b& p = s.at<cv::Vec3b>(y, x);
            const double v = std::max(1.0, 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]);
            const int band = std::min(bands - 1, static_cast<int>(v * bands / 256.0));
            double f = (band + 0.5) * 256.0 / bands / v;
            if (edges.at<std::uint8_t>(y, x)) f *= 1.0 - outline;
            for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<std::uint8_t>(p[c] * f);
        }
    b = s;
}

// Looks that a real camera (on A) or a render (on B) adds, with no object: nothing
// may be found. The last six leave regions in the mask that the photometric fit on a
// ring around each explains (a local gain and offset, or a channel's; for the toon
// renders also the levels A shows a step away).
TEST(RobustMask, PhotometricChangesWithoutObjectFindNothing) {
    const cv::Size size(640, 480);
    struct Case {
        const char* name;
        const char* photo;
        std::function<void(cv::Mat& a, cv::Mat& b)> look;
    };
    const std::vector<Case> cases = {
        {"gain 1.3", "building.jpg", [](cv::Mat& a, cv::Mat&) { a.convertTo(a, -1, 1.3, 0); }},
        {"gain 0.7 offset +30", "aero1.jpg",
         [](cv::Mat& a, cv::Mat&) { a.convertTo(a, -1, 0.7, 30); }},
        {"gamma 0.6 on the render", "graf1.png",
         [](cv::Mat&, cv::Mat& b) {
             cv::Mat lut(1, 256, CV_8UC1);
             for (int i = 0; i < 256; ++i)
                 lut.at<std::uint8_t>(i) =
                     cv::saturate_cast<std::uint8_t>(255.0 * std::pow(i / 255.0, 0.6));
             cv::LUT(b, lut, b);
         }},
        {"vignetting to 55% at the corners", "building.jpg",
         [size](cv::Mat& a, cv::Mat&) { multiplyField(a, vignetteField(size, 0.55)); }},
        {"soft shadow of depth 0.45", "fruits.jpg",
         [size](cv::Mat& a, cv::Mat&) {
             multiplyField(a, shadowField(size, {300, 260}, {170, 110}, 0.45, 30));
         }},
        // A hard-edged shadow across a cluttered scene (an eighth of the width, depth
        // 0.25, edges of 1.5 px): its edge is a step in the camera's view alone, while
        // the scene's own edges bound the darkened surfaces in both.
        {"hard-edged shadow band", "box_in_scene.png",
         [size](cv::Mat& a, cv::Mat&) {
             cv::Mat field(size, CV_32FC1, cv::Scalar(1.0));
             field(cv::Rect(180, 0, 80, 480)).setTo(0.75);
             cv::GaussianBlur(field, field, cv::Size(0, 0), 1.5);
             multiplyField(a, field);
         }},
        {"white balance (R x1.25, B x0.8)", "aero1.jpg",
         [](cv::Mat& a, cv::Mat&) { cv::multiply(a, cv::Scalar(0.8, 1.0, 1.25), a); }},
        {"render quantised to 12 levels and smoothed", "building.jpg",
         [](cv::Mat&, cv::Mat& b) {
             cv::Mat s;
             cv::bilateralFilter(b, s, 9, 40, 5);
             s.convertTo(b, -1, 1.0 / 21.25);
             b.convertTo(b, -1, 21.25);
         }},
        {"render texture at a third of the resolution", "graf1.png",
         [size](cv::Mat&, cv::Mat& b) {
             cv::Mat s;
             cv::resize(b, s, cv::Size(), 1.0 / 3, 1.0 / 3, cv::INTER_AREA);
             cv::resize(s, b, size, 0, 0, cv::INTER_LINEAR);
         }},
        {"render shading flattened", "building.jpg",
         [](cv::Mat&, cv::Mat& b) { flatShading(b, 1.0); }},
        {"render shading 60% flattened", "leuvenA.jpg",
         [](cv::Mat&, cv::Mat& b) { flatShading(b, 0.6); }},
        {"render gamma 1.18, saturation 1.2", "fruits.jpg",
         [](cv::Mat&, cv::Mat& b) { renderTone(b, 1.18, 1.2); }},
        {"render gamma 1.3, saturation 1.35", "HappyFish.jpg",
         [](cv::Mat&, cv::Mat& b) { renderTone(b, 1.3, 1.35); }},
        // Band edges a pixel or two off A's levels, dark outlines on edges.
        {"toon render, 5 bands, outlines at 40%", "fruits.jpg",
         [](cv::Mat&, cv::Mat& b) { toonRender(b, 5, 0.6); }},
        {"toon render, 4 bands, outlines at 20%", "aero1.jpg",
         [](cv::Mat&, cv::Mat& b) { toonRender(b, 4, 0.8); }},
    };
    const std::size_t firstExplained = cases.size() - 6;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::printf("%s\n", c.name);
        cv::Mat b = photo(c.photo);
        ASSERT_FALSE(b.empty());
        cv::Mat a = b.clone();
        c.look(a, b);
        cameraFinish(a, 7);
        const Found found = runRobust(a, b);
        EXPECT_EQ(found.boxes.size(), 0u);
        if (i >= firstExplained) {
            EXPECT_GE(found.explained, 1);
        }
    }
}

// A patch of another photograph, its gray mean moved to `mean` and its contrast
// scaled by `contrast` (so parts of it match the background's brightness).
cv::Mat objectPatch(const std::string& name, cv::Size size, double mean, double contrast) {
    cv::Mat src = cv::imread(Data + name, cv::IMREAD_COLOR);
    cv::Mat p;
    cv::resize(src, p, size, 0, 0, cv::INTER_AREA);
    cv::Scalar m = cv::mean(gray(p));
    p.convertTo(p, CV_32FC3);
    p = (p - cv::Scalar::all(m[0])) * contrast + cv::Scalar::all(mean);
    p.convertTo(p, CV_8UC3);
    return p;
}

void paste(cv::Mat& img, const cv::Mat& patch, cv::Point at) {
    patch.copyTo(img(cv::Rect(at, patch.size())));
}

// The scorer's rule: the found box's centre inside the true box grown by 25%.
bool sameObject(const cv::Rect& found, const cv::Rect& truth) {
    const double cx = found.x + found.width / 2.0, cy = found.y + found.height / 2.0;
    const double gx = truth.width * 0.125, gy = truth.height * 0.125;
    return cx >= truth.x - gx && cx <= truth.x + truth.width + gx && cy >= truth.y - gy &&
           cy <= truth.y + truth.height + gy;
}

// Objects the mask must find once each, with the view that holds them.
TEST(RobustMask, ObjectsFoundOnceWithTheirSide) {
    const cv::Size size(640, 480);
    struct Case {
        const char* name;
        const char* photo;
        cv::Rect truth;
        ObjectSide side;
        std::function<void(cv::Mat& a, cv::Mat& b, cv::Rect r)> make;
    };
    auto meanAt = [](const cv::Mat& img, cv::Rect r) { return cv::mean(gray(img(r)))[0]; };
    const std::vector<Case> cases = {
        {"textured object with the background's mean",
         "building.jpg",
         {200, 180, 70, 64},
         ObjectSide::Camera,
         [&](cv::Mat& a, cv::Mat&, cv::Rect r) {
             paste(a, objectPatch("orange.jpg", r.size(), meanAt(a, r), 1.0), r.tl());
         }},
        {"low-contrast box in parts",
         "aero1.jpg",
         {300, 200, 60, 60},
         ObjectSide::Camera,
         [&](cv::Mat& a, cv::Mat&, cv::Rect r) {
             paste(a, objectPatch("box.png", r.size(), meanAt(a, r), 0.8), r.tl());
         }},
        {"thin upright band (a standing person's shape)",
         "building.jpg",
         {420, 120, 16, 110},
         ObjectSide::Camera,
         [&](cv::Mat& a, cv::Mat&, cv::Rect r) {
             paste(a, objectPatch("HappyFish.jpg", r.size(), meanAt(a, r) + 50, 1.0), r.tl());
         }},
        {"object touching the frame",
         "graf1.png",
         {0, 300, 60, 70},
         ObjectSide::Camera,
         [&](cv::Mat& a, cv::Mat&, cv::Rect r) {
             paste(a, objectPatch("orange.jpg", r.size(), meanAt(a, r) - 40, 1.0), r.tl());
         }},
        {"object next to a shadow edge",
         "fruits.jpg",
         {330, 150, 60, 60},
         ObjectSide::Camera,
         [&](cv::Mat& a, cv::Mat&, cv::Rect r) {
             paste(a, objectPatch("HappyFish.jpg", r.size(), meanAt(a, r) + 45, 1.0), r.tl());
             multiplyField(a, shadowField(size, {220, 180}, {110, 140}, 0.4, 12));
         }},
        {"object in the render only",
         "aero1.jpg",
         {150, 250, 64, 56},
         ObjectSide::Render,
         [&](cv::Mat&, cv::Mat& b, cv::Rect r) {
             paste(b, objectPatch("box.png", r.size(), meanAt(b, r) + 50, 1.0), r.tl());
         }},
        {"dark object in the render only, over the frame's darkest ground",
         "aero1.jpg",
         {470, 330, 64, 56},
         ObjectSide::Render,
         [&](cv::Mat&, cv::Mat& b, cv::Rect r) {
             paste(b, objectPatch("box.png", r.size(), 20, 0.4), r.tl());
         }},
        {"in both views but changed",
         "building.jpg",
         {260, 300, 64, 64},
         ObjectSide::Both,
         [&](cv::Mat& a, cv::Mat& b, cv::Rect r) {
             paste(a, objectPatch("orange.jpg", r.size(), meanAt(a, r) + 50, 1.0), r.tl());
             paste(b, objectPatch("HappyFish.jpg", r.size(), meanAt(b, r) - 50, 1.0), r.tl());
         }},
        // The same patch in both views, the render's level moved (its texture kept): the
        // structure of the two views agrees, their levels do not.
        {"the same object in both views, its level changed in the render",
         "box_in_scene.png",
         {120, 150, 56, 48},
         ObjectSide::Both,
         [&](cv::Mat& a, cv::Mat& b, cv::Rect r) {
             paste(a, objectPatch("HappyFish.jpg", r.size(), meanAt(a, r) + 100, 0.4), r.tl());
             paste(b, objectPatch("HappyFish.jpg", r.size(), meanAt(b, r) + 45, 0.4), r.tl());
         }},
        {"camera object in a cluttered scene",
         "box_in_scene.png",
         {300, 180, 60, 56},
         ObjectSide::Camera,
         [&](cv::Mat& a, cv::Mat&, cv::Rect r) {
             paste(a, objectPatch("orange.jpg", r.size(), meanAt(a, r) + 50, 1.0), r.tl());
         }},
        {"the same object in both views, recoloured in the render",
         "building.jpg",
         {150, 250, 64, 56},
         ObjectSide::Both,
         [&](cv::Mat& a, cv::Mat& b, cv::Rect r) {
             paste(a, objectPatch("HappyFish.jpg", r.size(), meanAt(a, r) + 60, 1.0), r.tl());
             cv::Mat recoloured;
             cv::cvtColor(objectPatch("HappyFish.jpg", r.size(), meanAt(b, r) + 30, 1.0),
                          recoloured, cv::COLOR_BGR2RGB);
             paste(b, recoloured, r.tl());
         }},
        {"camera object in a toon render of 5 bands",
         "fruits.jpg",
         {300, 200, 60, 56},
         ObjectSide::Camera,
         [&](cv::Mat& a, cv::Mat& b, cv::Rect r) {
             paste(a, objectPatch("orange.jpg", r.size(), meanAt(a, r) + 60, 0.4), r.tl());
             toonRender(b, 5, 0.6);
         }},
        {"render object in a toon render of 4 bands",
         "aero1.jpg",
         {150, 250, 64, 56},
         ObjectSide::Render,
         [&](cv::Mat&, cv::Mat& b, cv::Rect r) {
             paste(b, objectPatch("box.png", r.size(), meanAt(b, r) + 60, 0.4), r.tl());
             toonRender(b, 4, 0.8);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("%s\n", c.name);
        cv::Mat b = photo(c.photo);
        ASSERT_FALSE(b.empty());
        cv::Mat a = b.clone();
        c.make(a, b, c.truth);
        cameraFinish(a, 11);
        const Found found = runRobust(a, b);
        ASSERT_EQ(found.boxes.size(), 1u);
        EXPECT_TRUE(sameObject(found.boxes[0], c.truth))
            << found.boxes[0].x << "," << found.boxes[0].y << " " << found.boxes[0].width << "x"
            << found.boxes[0].height;
        EXPECT_EQ(sideName(found.sides[0]), std::string(sideName(c.side)));
    }
}

// B's half-size level handed in is B's own reduction: the mask is the one B gives
// when reduced here; a level of another size (a pyramid that truncated an odd size) is
// not used.
TEST(RobustMask, PreparedHalfSizeOfB) {
    cv::Mat b = photo("aero1.jpg");
    ASSERT_FALSE(b.empty());
    cv::Mat a = b.clone();
    cv::rectangle(a, cv::Rect(300, 200, 60, 50), cv::Scalar(20, 200, 240), cv::FILLED);
    cameraFinish(a, 5);
    const cv::Mat ga = gray(a), gb = gray(b);
    const cv::Mat coverage(b.size(), CV_8UC1, cv::Scalar(255));
    RobustMask robust;
    RobustMaskStats stats;
    cv::Mat own, given, halfB;
    robust.compute(ga, gb, coverage, own, stats);
    ASSERT_GT(cv::countNonZero(own), 0);
    cv::pyrDown(gb, halfB);
    robust.compute(ga, gb, coverage, given, stats, nullptr, &halfB);
    EXPECT_EQ(cv::countNonZero(own != given), 0);
    // A level of the wrong size (and wrong content) is ignored.
    const cv::Mat wrong(halfB.rows - 1, halfB.cols, CV_8UC1, cv::Scalar(0));
    robust.compute(ga, gb, coverage, given, stats, nullptr, &wrong);
    EXPECT_EQ(cv::countNonZero(own != given), 0);
}

// Its parts run side by side on OpenCV's threads, a large frame's half-size mask in
// row bands: the mask, the model's figures and the half-size images are the same at
// one thread and at several, with the colour term on a warped pair (a camera offset, a
// shadow, an object of another colour); at every size, odd ones included, no pixel
// outside the full coverage changes.
TEST(RobustMask, SameAtAnyThreadCount) {
    struct Case {
        const char* name;
        cv::Size size;  // empty: the photograph's own
    };
    const Case cases[] = {
        {"the photograph's size", {}},
        {"1280x960, the half size in bands", {1280, 960}},
        {"odd width and height", {643, 485}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat b = photo("building.jpg");
        ASSERT_FALSE(b.empty());
        if (!c.size.empty()) cv::resize(b, b, c.size, 0, 0, cv::INTER_LINEAR);
        const double k = b.cols / 640.0;
        cv::Mat a;
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 3.5, 0, 1, -2.25);
        cv::warpAffine(b, a, shift, b.size());
        multiplyField(
            a, shadowField(a.size(), {static_cast<int>(200 * k), static_cast<int>(300 * k)},
                           {static_cast<int>(120 * k), static_cast<int>(80 * k)}, 0.4, 20 * k));
        cv::rectangle(a,
                      cv::Rect(cv::Point(static_cast<int>(400 * k), static_cast<int>(120 * k)),
                               cv::Size(static_cast<int>(50 * k), static_cast<int>(70 * k))),
                      cv::Scalar(40, 160, 60), cv::FILLED);
        cameraFinish(a, 11);
        cv::Mat warp = cv::Mat::eye(3, 3, CV_64F), warped;
        warp.at<double>(0, 2) = -3.5;
        warp.at<double>(1, 2) = 2.25;
        cv::warpPerspective(gray(a), warped, warp, b.size());
        cv::Mat coverage;
        cv::warpPerspective(cv::Mat(b.size(), CV_8UC1, cv::Scalar(255)), coverage, warp, b.size());
        const RobustMaskColour colour{a, b, warp};
        const int before = cv::getNumThreads();
        cv::Mat mask[2], corrected[2];
        RobustMaskStats stats[2];
        for (int run = 0; run < 2; ++run) {
            cv::setNumThreads(run == 0 ? 1 : 4);
            RobustMask robust;
            robust.compute(warped, gray(b), coverage, mask[run], stats[run], &colour);
            robust.correctedA().copyTo(corrected[run]);
        }
        cv::setNumThreads(before);
        ASSERT_GT(cv::countNonZero(mask[0]), 0);
        EXPECT_EQ(cv::countNonZero(mask[0] != mask[1]), 0);
        EXPECT_EQ(cv::norm(corrected[0], corrected[1], cv::NORM_INF), 0.0);
        EXPECT_EQ(stats[0].gainMin, stats[1].gainMin);
        EXPECT_EQ(stats[0].gainMax, stats[1].gainMax);
        EXPECT_EQ(stats[0].noise, stats[1].noise);
        EXPECT_EQ(stats[0].toneShift, stats[1].toneShift);
        EXPECT_EQ(cv::countNonZero(mask[0] & (coverage < 255)), 0);
    }
}

}  // namespace
}  // namespace scenediff
