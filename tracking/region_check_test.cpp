#include "tracking/region_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace scenediff {
namespace {

// A 60x60 pair: A a checkerboard of 100 and 120 (mean 110, variance 100), B = 0.5 A + 60
// outside the 20x20 box at (20, 20); inside the box B is `inside(a)`. The mask holds the
// box's pixels.
struct Pair {
    cv::Mat a, b, valid, mask;
};

template <class Inside>
Pair makePair(Inside inside) {
    Pair p;
    p.a.create(60, 60, CV_32FC1);
    p.b.create(60, 60, CV_32FC1);
    p.valid = cv::Mat(60, 60, CV_8UC1, cv::Scalar(255));
    p.mask = cv::Mat(60, 60, CV_8UC1, cv::Scalar(0));
    const cv::Rect box(20, 20, 20, 20);
    p.mask(box).setTo(255);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            const float a = (x + y) % 2 ? 120.0f : 100.0f;
            p.a.at<float>(y, x) = a;
            p.b.at<float>(y, x) = box.contains({x, y}) ? inside(a) : 0.5f * a + 60.0f;
        }
    return p;
}

// The ring's relation by hand: B's variance is a quarter of A's (25 against 100); with
// noise 0 each variance gains (0 + 1)^2 = 1, so gain = sqrt(26 / 101) = 0.507372 and
// offset = 115 - 0.507372 * 110 = 59.189. Its residual on the ring is +-(0.5 - 0.507372)
// * 10 = +-0.0737 around 0 (the means match): RMS 0.0737.
TEST(RegionCheck, RingFitByHandAndTheInsideAgainstIt) {
    struct Case {
        const char* name;
        float (*inside)(float);
        double insideRms;  // worked by hand from the ring's fit
        bool explained;
    };
    const std::vector<Case> cases = {
        // The same relation inside: residual as on the ring.
        {"inside follows the ring", [](float a) { return 0.5f * a + 60.0f; }, 0.0737, true},
        // An object: B flat at 160 inside. Residual 160 - (0.507372 a + 59.189): 50.074 for
        // a = 100, 39.927 for a = 120, half each: RMS sqrt((50.074^2 + 39.927^2) / 2).
        {"object 45 levels above the ring", [](float) { return 160.0f; }, 45.286, false},
        // A change of 1 level: within the ring's residual and noise.
        {"inside 1 level off", [](float a) { return 0.5f * a + 61.0f; }, 1.0027, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair p = makePair(c.inside);
        const RegionEvidence e{p.a, p.b, p.valid, p.mask, 0.0};
        const cv::Rect box(20, 20, 20, 20);
        RegionFit fit;
        ASSERT_TRUE(fitRegion(e, p.mask(box), box, fit));
        EXPECT_NEAR(fit.gain, 0.507372, 1e-5);
        EXPECT_NEAR(fit.offset, 59.189, 1e-3);
        EXPECT_NEAR(fit.ringRms, 0.0737, 1e-3);
        EXPECT_NEAR(fit.insideRms, c.insideRms, 2e-3);
        EXPECT_EQ(fit.insidePixels, 400);
        // Ring: the 5 px margin around the box (a quarter of 20), minus the mask dilated
        // by 2 px: (30x30 - 24x24) = 324 pixels.
        EXPECT_EQ(fit.ringPixels, 324);
        EXPECT_NEAR(fit.ratio, fit.insideRms / (fit.ringRms + 1.0), 1e-9);
        EXPECT_EQ(regionExplained(fit), c.explained);
    }
}

// Degenerate regions: no fit, so nothing is explained away.
TEST(RegionCheck, TooFewPixelsGiveNoFit) {
    const Pair p = makePair([](float a) { return a; });
    struct Case {
        const char* name;
        cv::Rect box;
        cv::Mat valid;
    };
    cv::Mat none(60, 60, CV_8UC1, cv::Scalar(0));
    const std::vector<Case> cases = {
        {"box outside the frame", cv::Rect(70, 70, 10, 10), p.valid},
        {"nothing covered", cv::Rect(20, 20, 20, 20), none},
        {"4 pixels deep inside the mask: no ring", cv::Rect(28, 28, 2, 2), p.valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RegionEvidence ev{p.a, p.b, c.valid, p.mask, 0.0};
        const cv::Mat region(c.box.size(), CV_8UC1, cv::Scalar(255));
        RegionFit fit;
        fit.ratio = -1.0;
        EXPECT_FALSE(fitRegion(ev, region, c.box, fit));
        EXPECT_EQ(fit.ratio, -1.0);
    }
}

// The colour fit: a region whose gray follows the ring but whose colour channels are
// swapped is not explained by the gray fit alone.
TEST(RegionCheck, ColourChannelsSwappedInsideAreNotExplained) {
    Pair p = makePair([](float a) { return 0.5f * a + 60.0f; });
    // Colour at half the size: A's channels (60, 120, 180) + texture, B the same
    // outside the box and with blue and red swapped inside it.
    cv::Mat ca(30, 30, CV_8UC3), cb(30, 30, CV_8UC3);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) {
            const int t = (x + y) % 2 ? 10 : 0;
            const cv::Vec3b pa(60 + t, 120 + t, 180 + t);
            ca.at<cv::Vec3b>(y, x) = pa;
            const bool inside = x >= 10 && x < 20 && y >= 10 && y < 20;
            cb.at<cv::Vec3b>(y, x) = inside ? cv::Vec3b(pa[2], pa[1], pa[0]) : pa;
        }
    RegionEvidence e{p.a, p.b, p.valid, p.mask, 0.0};
    e.colourA = &ca;
    e.colourB = &cb;
    const cv::Rect box(20, 20, 20, 20);
    RegionFit fit;
    ASSERT_TRUE(fitRegion(e, p.mask(box), box, fit));
    EXPECT_LT(fit.ratio, RegionExplainedRatio);
    // Blue and red move by 120 each, green not: RMS over the channels sqrt(2 * 120^2 / 3)
    // = 97.98 against a ring that fits exactly (RMS 0): ratio 97.98 / (0 + 0 + 1).
    EXPECT_NEAR(fit.colourRatio, 97.98, 0.05);
    EXPECT_FALSE(regionExplained(fit));
}

// The step range by hand, with noise 1: each variance gains (1 + 1)^2 = 4, so gain =
// sqrt(29 / 104) = 0.528059 and offset = 115 - 0.528059 * 110 = 56.91352; the ring's
// residual is +-(0.5 - 0.528059) * 10: RMS 0.28059, so the ratios divide by 2.28059.
// A's range within 2 px is 100..120 everywhere (a checkerboard), fitted 109.71942 to
// 120.28060. The core of the 20x20 region is its 16x16 middle.
TEST(RegionCheck, LevelsAStepAwayExplainOnlyWhatStandsOutNowhere) {
    struct Case {
        const char* name;
        float (*inside)(float);
        int width;  // of the region's columns, from the box's left
        double ratio, stepRatio, standOut;
        bool explained, explainedWithoutSteps;
    };
    const std::vector<Case> cases = {
        // The checkerboard's two levels swapped: each pixel shows its neighbours' level
        // (a band edge a pixel off). Plain residual +-10.28060: ratio 4.50787; inside
        // the range: step ratio 0; inside means as the ring's (110, 115): stand-out 0.
        {"levels swapped with the neighbours'", [](float a) { return 0.5f * (220.0f - a) + 60.0f; },
         20, 4.50787, 0.0, 0.0, true, false},
        // B flat at 123: 2.71940 above the range, step ratio 1.19241; but B's inside
        // mean is 8 above the ring's, whose spread is 5: stand-out 8 / (5 + 1 + 1).
        // Plain residual 13.28058 and 2.71940: RMS 9.58564, ratio 4.20315.
        {"flat level just above the range, standing out", [](float) { return 123.0f; }, 20, 4.20315,
         1.19241, 1.142857, false, false},
        // Swapped levels over a region 4 px wide: no core, so no step range.
        {"thin region, levels swapped", [](float a) { return 0.5f * (220.0f - a) + 60.0f; }, 4,
         4.50787, 1e9, 0.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair p = makePair(c.inside);
        const RegionEvidence e{p.a, p.b, p.valid, p.mask, 1.0};
        const cv::Rect box(20, 20, 20, 20);
        cv::Mat region(box.size(), CV_8UC1, cv::Scalar(0));
        region.colRange(0, c.width).setTo(255);
        RegionFit fit;
        ASSERT_TRUE(fitRegion(e, region, box, fit));
        EXPECT_NEAR(fit.gain, 0.528059, 1e-5);
        EXPECT_NEAR(fit.ringRms, 0.28059, 1e-4);
        EXPECT_NEAR(fit.ratio, c.ratio, 1e-4);
        EXPECT_NEAR(fit.stepRatio, c.stepRatio, 1e-4);
        EXPECT_NEAR(fit.standOut, c.standOut, 1e-5);
        EXPECT_EQ(regionExplained(fit), c.explained);
        EXPECT_EQ(regionExplained(fit, RegionExplainedRatio, false), c.explainedWithoutSteps);
    }
}

}  // namespace
}  // namespace scenediff
