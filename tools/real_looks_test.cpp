#include "tools/real_looks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>

#include "tools/real_scene.h"
#include "tools/test_files.h"

namespace scenediff {
namespace {

namespace fs = std::filesystem;

// A small aero1 scene with the given looks and placement.
RealSceneOptions lookOptions(unsigned looks, LookStrength strength,
                             ObjectPlacement placement = ObjectPlacement::Camera) {
    RealSceneOptions o;
    o.sequence = "aero1";
    o.frames = 6;
    o.width = 320;
    o.height = 240;
    o.looks = looks;
    o.strength = strength;
    o.placement = placement;
    return o;
}

DemoFrame render(const RealSceneOptions& o, int n, bool cameraEffects) {
    const RealScene scene(o);
    EXPECT_EQ(scene.error(), "");
    DemoFrame f;
    scene.renderFrame(n, cameraEffects, f);
    return f;
}

double meanGrayIn(const cv::Mat& bgr, const cv::Rect& r) {
    cv::Mat gray;
    cv::cvtColor(bgr(r), gray, cv::COLOR_BGR2GRAY);
    return cv::mean(gray)[0];
}

double meanAbsDiff(const cv::Mat& a, const cv::Mat& b, const cv::Rect& r) {
    cv::Mat d;
    cv::absdiff(a(r), b(r), d);
    const cv::Scalar m = cv::mean(d);
    return (m[0] + m[1] + m[2]) / 3.0;
}

// Each look does what it says, measured on real texture against the same frame
// without it, at every strength. The camera looks are compared with camera effects
// on both sides so only the look differs; the light looks are measured before JPEG.
TEST(RealLooks, EachLookDoesWhatItSays) {
    for (LookStrength s : {LookStrength::Mild, LookStrength::Strong, LookStrength::Harsh}) {
        SCOPED_TRACE(lookStrengthName(s));
        const LookParams& p = lookParams(s);
        const DemoFrame plain = render(lookOptions(0, s), 3, false);
        const cv::Rect all(0, 0, 320, 240);

        // Vignetting: a corner block darker by the corner factor, the centre kept.
        {
            const DemoFrame f = render(lookOptions(LookVignette, s), 3, false);
            cv::Mat a = plain.imageA.clone();
            applyCameraLight(a, LookVignette, p, cameraLookPath(1), 3, 6);
            const cv::Rect corner(0, 0, 3, 3), centre(158, 118, 4, 4);
            EXPECT_NEAR(meanGrayIn(a, corner) / meanGrayIn(plain.imageA, corner), p.vignetteCorner,
                        0.03);
            EXPECT_NEAR(meanGrayIn(a, centre), meanGrayIn(plain.imageA, centre), 0.6);
            EXPECT_EQ(cv::norm(f.imageA, plain.imageA, cv::NORM_INF), 0.0);  // effects off
        }
        // White balance: red up and blue down by the factor, green kept.
        {
            cv::Mat a = plain.imageA.clone();
            applyCameraLight(a, LookWhiteBalance, p, cameraLookPath(1), 3, 6);
            const cv::Scalar before = cv::mean(plain.imageA), after = cv::mean(a);
            EXPECT_NEAR(after[2] / before[2], 1.0 + p.whiteBalance, 0.02);
            EXPECT_NEAR(after[0] / before[0], 1.0 - p.whiteBalance, 0.02);
            EXPECT_NEAR(after[1], before[1], 0.01);
        }
        // Exposure: over a run the gain stays within 1 +- amplitude and comes near both ends.
        {
            double lo = 2.0, hi = 0.0;
            for (int n = 1; n <= 12; ++n) {
                const double g = exposureGain(p.exposure, cameraLookPath(7), n, 12);
                lo = std::min(lo, g);
                hi = std::max(hi, g);
            }
            EXPECT_LE(hi, 1.0 + p.exposure + 1e-12);
            EXPECT_GE(lo, 1.0 - p.exposure - 1e-12);
            EXPECT_GT(hi - lo, 2.0 * 0.9 * p.exposure);
        }
        // Shadow: darkens part of the frame by up to its depth, never brightens.
        {
            cv::Mat a = plain.imageA.clone();
            applyCameraLight(a, LookShadow, p, cameraLookPath(1), 3, 6);
            cv::Mat ratio, fa, fp;
            a.convertTo(fa, CV_32F);
            plain.imageA.convertTo(fp, CV_32F);
            cv::Mat darker = fa < fp - 1.0f;
            cv::Mat brighter = fa > fp + 0.5f;
            EXPECT_GT(cv::countNonZero(darker.reshape(1)), 320 * 240 * 3 / 10);
            EXPECT_EQ(cv::countNonZero(brighter.reshape(1)), 0);
            double minRatio = 1.0;
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 320; ++x) {
                    const cv::Vec3b q = plain.imageA.at<cv::Vec3b>(y, x);
                    if (q[1] < 60) continue;
                    minRatio = std::min(minRatio, a.at<cv::Vec3b>(y, x)[1] / double(q[1]));
                }
            // At least one shadow's full depth, at most both overlapping.
            const double both = (1.0 - p.shadowDepth) * (1.0 - p.hardShadowDepth);
            const double one = 1.0 - std::max(p.shadowDepth, p.hardShadowDepth);
            EXPECT_GT(minRatio, both - 0.03);
            EXPECT_LT(minRatio, one + 0.08);
        }
        // Quantisation: at most N levels per channel in B.
        {
            const DemoFrame f = render(lookOptions(LookQuantise, s), 3, false);
            for (int c = 0; c < 3; ++c) {
                std::set<int> levels;
                for (int y = 0; y < 240; ++y)
                    for (int x = 0; x < 320; ++x) levels.insert(f.imageB.at<cv::Vec3b>(y, x)[c]);
                EXPECT_LE(int(levels.size()), p.quantLevels);
                EXPECT_GE(int(levels.size()), p.quantLevels / 2);
            }
        }
        // Low resolution: B keeps a third (harsh) of its fine detail or less: the
        // energy of the Laplacian falls below the factor's square of the plain one's.
        {
            const DemoFrame f = render(lookOptions(LookLowRes, s), 3, false);
            auto detail = [](const cv::Mat& bgr) {
                cv::Mat gray, lap;
                cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
                cv::Laplacian(gray, lap, CV_64F);
                return cv::norm(lap);
            };
            EXPECT_LT(detail(f.imageB), detail(plain.imageB) * std::sqrt(p.lowResFactor));
            EXPECT_NEAR(cv::mean(f.imageB)[1], cv::mean(plain.imageB)[1], 1.0);
        }
        // Tone: gamma above 1 brightens the middle grays; the picture moves overall.
        {
            const DemoFrame f = render(lookOptions(LookTone, s), 3, false);
            EXPECT_GT(meanGrayIn(f.imageB, all), meanGrayIn(plain.imageB, all) + 5.0);
        }
        // Every render look changes B and leaves A; every camera look the reverse.
        for (std::size_t bit = 0; bit < lookNames().size(); ++bit) {
            SCOPED_TRACE(lookNames()[bit]);
            const unsigned look = 1u << bit;
            const DemoFrame base = render(lookOptions(0, s), 3, true);
            const DemoFrame f = render(lookOptions(look, s), 3, true);
            const bool onB = (look & RenderLooks) != 0;
            EXPECT_EQ(meanAbsDiff(f.imageB, base.imageB, all) > 0.5, onB);
            EXPECT_EQ(meanAbsDiff(f.imageA, base.imageA, all) > 0.5, !onB);
            if (look == LookNoise) {  // the added noise's spread is its sigma
                cv::Mat fa, fb;
                f.imageA.convertTo(fa, CV_64F);
                base.imageA.convertTo(fb, CV_64F);
                const cv::Mat d = fa - fb;
                cv::Scalar mean, dev;
                cv::meanStdDev(d.reshape(1), mean, dev);
                EXPECT_NEAR(dev[0], p.noiseSigma, 0.1 * p.noiseSigma + 0.3);
            }
            // The truth stays: same transform, same boxes.
            EXPECT_EQ(f.truth.M, base.truth.M);
            ASSERT_EQ(f.truth.objects.size(), base.truth.objects.size());
            for (std::size_t i = 0; i < f.truth.objects.size(); ++i)
                EXPECT_EQ(f.truth.objects[i].box, base.truth.objects[i].box);
        }
    }
}

// A stronger look moves its view further from the plain one: the three strengths are
// ordered for every look.
TEST(RealLooks, StrengthsAreOrdered) {
    const DemoFrame base = render(lookOptions(0, LookStrength::Mild), 2, true);
    const cv::Rect all(0, 0, 320, 240);
    for (std::size_t bit = 0; bit < lookNames().size(); ++bit) {
        SCOPED_TRACE(lookNames()[bit]);
        const unsigned look = 1u << bit;
        double last = 0.0;
        for (LookStrength s : {LookStrength::Mild, LookStrength::Strong, LookStrength::Harsh}) {
            const DemoFrame f = render(lookOptions(look, s), 2, true);
            const double d = (look & RenderLooks) ? meanAbsDiff(f.imageB, base.imageB, all)
                                                  : meanAbsDiff(f.imageA, base.imageA, all);
            EXPECT_GT(d, last) << lookStrengthName(s);
            last = d;
        }
    }
}

// Where each object is pasted: camera objects in A only, render objects in B only,
// "both" objects in both and different. Inside each true box, the mixed scene is
// compared with scenes whose view holds no object: all objects in the render leave A
// empty, all in the camera leave B empty (A is warped into B's frame first).
TEST(RealLooks, ObjectsAppearInTheViewsThatHoldThem) {
    auto frameWith = [](ObjectPlacement placement) {
        RealSceneOptions o = lookOptions(0, LookStrength::Mild, placement);
        o.frames = 12;
        return render(o, 6, false);
    };
    const DemoFrame mixed = frameWith(ObjectPlacement::Mixed);
    const DemoFrame emptyA = frameWith(ObjectPlacement::Render);
    const DemoFrame emptyB = frameWith(ObjectPlacement::Camera);
    const cv::Matx33d M(mixed.truth.M.data());
    auto warped = [&](const cv::Mat& a) {
        cv::Mat out;
        cv::warpPerspective(a, out, M, mixed.imageB.size());
        return out;
    };
    const cv::Mat mixedA = warped(mixed.imageA), noneA = warped(emptyA.imageA);
    struct Case {
        int truthId;
        bool inA;
        bool inB;
    };
    ASSERT_EQ(mixed.truth.objects.size(), 3u);
    for (const Case c : {Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
        SCOPED_TRACE(c.truthId);
        const ObjectTruth& t = mixed.truth.objects[std::size_t(c.truthId - 1)];
        ASSERT_EQ(t.truthId, c.truthId);
        const cv::Rect inner(t.box.x + 2, t.box.y + 2, t.box.width - 4, t.box.height - 4);
        const double changeA = meanAbsDiff(mixedA, noneA, inner);
        const double changeB = meanAbsDiff(mixed.imageB, emptyB.imageB, inner);
        EXPECT_EQ(changeA > 30.0, c.inA) << changeA;
        EXPECT_EQ(changeB > 30.0, c.inB) << changeB;
        if (!c.inA) {
            EXPECT_LT(changeA, 1.0);
        }
        if (!c.inB) {
            EXPECT_EQ(changeB, 0.0);
        }
        EXPECT_GT(meanAbsDiff(mixedA, mixed.imageB, inner), 30.0);  // the views differ there
    }
}

// Two runs with the same looks, placement and seed write the same bytes; the truth
// names the looks, their strength and each object's side.
TEST(RealLooks, SameSeedSameBytesAndTruthNamesTheLooks) {
    RealSceneOptions o = lookOptions(0, LookStrength::Harsh, ObjectPlacement::Mixed);
    std::string error;
    ASSERT_TRUE(parseLooks("gap,toon,flat,blur,jpeg", LookStrength::Harsh, o.looks, error));
    o.frames = 2;
    o.width = 240;
    o.height = 180;
    const fs::path first = freshTestDir("real_looks_test_first");
    const fs::path again = freshTestDir("real_looks_test_again");
    o.out = first.string();
    ASSERT_EQ(writeRealDataset(o), "");
    o.out = again.string();
    ASSERT_EQ(writeRealDataset(o), "");
    for (const char* file :
         {"truth.json", "4-25-10/orgB/screenshot_2.jpg", "4-25-10/runB2/screenshot_2.jpg"}) {
        SCOPED_TRACE(file);
        const std::string bytes = readBytes(first / file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, readBytes(again / file));
    }
    const auto truth = nlohmann::json::parse(readBytes(first / "truth.json"));
    EXPECT_EQ(truth["looks"],
              "smooth,quantise,flat,toon,lowres,tone,vignette,wb,exposure,shadow,noise,blur,jpeg");
    EXPECT_EQ(truth["strength"], "harsh");
    EXPECT_EQ(truth["placement"], "mixed");
    for (const auto& obj : truth["frames"][0]["objects"]) {
        const int id = obj["truth_id"];
        EXPECT_EQ(obj["side"], id == 1 ? "camera" : id == 2 ? "render" : "both");
    }
}

TEST(RealLooks, ParsesNamesAndRefusesUnknownOnes) {
    struct Case {
        const char* name;
        const char* list;
        LookStrength strength;
        bool ok;
        unsigned looks;
    };
    const unsigned gap = LookSmooth | LookQuantise | LookTone | LookVignette | LookWhiteBalance |
                         LookShadow | LookGap;
    for (const Case& c : {
             Case{"none", "none", LookStrength::Mild, true, 0u},
             Case{"empty", "", LookStrength::Mild, true, 0u},
             Case{"two", "vignette,quantise", LookStrength::Mild, true,
                  LookVignette | LookQuantise},
             Case{"gap mild", "gap", LookStrength::Mild, true, gap},
             Case{"gap harsh adds", "gap", LookStrength::Harsh, true,
                  gap | LookLowRes | LookExposure | LookNoise},
             Case{"unknown", "vignette,sepia", LookStrength::Mild, false, 0u},
         }) {
        SCOPED_TRACE(c.name);
        unsigned looks = 99;
        std::string error;
        EXPECT_EQ(parseLooks(c.list, c.strength, looks, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(looks, c.looks);
        } else {
            EXPECT_NE(error.find("sepia"), std::string::npos);
        }
    }
    LookStrength s;
    EXPECT_FALSE(parseLookStrength("medium", s));
    EXPECT_TRUE(parseLookStrength("harsh", s));
    EXPECT_EQ(s, LookStrength::Harsh);
    // The harsh gap is the strong one with the harsh texture resolution, hard shadow,
    // exposure drift and noise; a harsh look on its own takes the harsh row.
    const LookParams g = lookParamsFor(LookGap | LookVignette, LookStrength::Harsh);
    EXPECT_EQ(g.vignetteCorner, 0.70);
    EXPECT_EQ(g.quantLevels, 12);
    EXPECT_EQ(g.lowResFactor, 1.0 / 3.0);
    EXPECT_EQ(g.hardShadowDepth, 0.25);
    EXPECT_EQ(g.exposure, 0.15);
    EXPECT_EQ(lookParamsFor(LookVignette, LookStrength::Harsh).vignetteCorner, 0.55);
    EXPECT_EQ(lookParamsFor(LookGap, LookStrength::Mild).vignetteCorner, 0.85);
}

}  // namespace
}  // namespace scenediff
