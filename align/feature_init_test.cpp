#include "align/feature_init.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace scenediff {
namespace {

const std::string DataDir = "/usr/share/doc/opencv-doc/examples/data/";

cv::Point2d apply(const cv::Matx33d& M, double x, double y) {
    const double w = M(2, 0) * x + M(2, 1) * y + M(2, 2);
    return {(M(0, 0) * x + M(0, 1) * y + M(0, 2)) / w, (M(1, 0) * x + M(1, 1) * y + M(1, 2)) / w};
}

// A reduced pixel x sits at 2x + 0.5 in an image twice its size (the centre of the 2x2
// block it averages), so every value below follows from that by hand.
TEST(FeatureInit, CarriesAReducedHomographyToFullSizePixels) {
    const cv::Size full(640, 480), half(320, 240), graf(800, 640), grafHalf(400, 320);
    struct Case {
        const char* name;
        cv::Matx33d reduced;
        cv::Size fullA, smallA, fullB, smallB;
        cv::Matx33d want;
    };
    const Case cases[] = {
        {"identity", cv::Matx33d::eye(), full, half, full, half, cv::Matx33d::eye()},
        // x + 10 on the half level: 2 (x + 10) + 0.5 = (2x + 0.5) + 20.
        {"shift doubles", cv::Matx33d(1, 0, 10, 0, 1, -4, 0, 0, 1), full, half, full, half,
         cv::Matx33d(1, 0, 20, 0, 1, -8, 0, 0, 1)},
        // x / 2 on the half level: 2 ((X - 0.5) / 4) + 0.5 = X / 2 + 0.25.
        {"scale about the origin", cv::Matx33d(0.5, 0, 0, 0, 0.5, 0, 0, 0, 1), full, half, full,
         half, cv::Matx33d(0.5, 0, 0.25, 0, 0.5, 0.25, 0, 0, 1)},
        // A halved, B not: B's pixel is A's reduced one, (X - 0.5) / 2.
        {"A reduced only", cv::Matx33d::eye(), graf, grafHalf, full, full,
         cv::Matx33d(0.5, 0, -0.25, 0, 0.5, -0.25, 0, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Matx33d got =
            homographyAtFullSize(c.reduced, c.fullA, c.smallA, c.fullB, c.smallB);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(got.val[k], c.want.val[k], 1e-12) << k;
    }
    // A perspective row: full (100.5, 40.5) is reduced (50, 20); the reduced map sends it
    // to (50, 20) / 1.05 = (47.6190476, 19.0476190), at full size (95.7380952, 38.5952381).
    const cv::Matx33d P(1, 0, 0, 0, 1, 0, 0.001, 0, 1);
    const cv::Point2d q = apply(homographyAtFullSize(P, full, half, full, half), 100.5, 40.5);
    EXPECT_NEAR(q.x, 95.7380952, 1e-6);
    EXPECT_NEAR(q.y, 38.5952381, 1e-6);
}

// On a real pair through a 30 degree rotation the estimate lands within a few pixels of
// the truth at the frame corners whether SIFT runs at full size or on the halves (a
// homography left in reduced pixels would be off by hundreds).
TEST(FeatureInit, EstimatesAtFullSizeFromTheReducedImages) {
    cv::Mat photo = cv::imread(DataDir + "building.jpg", cv::IMREAD_GRAYSCALE), world;
    ASSERT_FALSE(photo.empty()) << "the opencv-doc package provides building.jpg";
    cv::resize(photo, world, cv::Size(960, 720), 0, 0, cv::INTER_AREA);
    const double r = 30 * CV_PI / 180, c = std::cos(r), s = std::sin(r);
    // b = centre + t + R (a - centre), centre (319.5, 239.5), t = (8, 4).
    const cv::Matx33d truth(c, -s, 319.5 + 8 - c * 319.5 + s * 239.5, s, c,
                            239.5 + 4 - s * 319.5 - c * 239.5, 0, 0, 1);
    const cv::Matx33d offset(1, 0, 160, 0, 1, 120, 0, 0, 1);
    const cv::Mat b = world(cv::Rect(160, 120, 640, 480)).clone();
    cv::Mat a;
    cv::warpPerspective(world, a, offset * truth, cv::Size(640, 480),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    cv::UsacParams params;
    params.threshold = 3.0;
    params.maxIterations = 5000;
    params.randomGeneratorState = 7;
    for (int levels : {0, 1}) {
        SCOPED_TRACE(levels);
        FeatureInitSettings settings;
        settings.levels = levels;
        cv::Mat H;
        FeatureInitStats stats;
        ASSERT_TRUE(featureHomography(a, b, params, settings, H, stats));
        ASSERT_EQ(H.type(), CV_64F);
        const cv::Matx33d M(H.ptr<double>());
        for (double x : {0.0, 639.0})
            for (double y : {0.0, 479.0}) {
                const cv::Point2d got = apply(M, x, y), want = apply(truth, x, y);
                EXPECT_LE(std::hypot(got.x - want.x, got.y - want.y), 4.0) << x << "," << y;
            }
        EXPECT_GE(stats.inliers, 50);
    }
}

}  // namespace
}  // namespace scenediff
