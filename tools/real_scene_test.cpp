#include "tools/real_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "tools/test_files.h"

namespace scenediff {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the test's working directory, apart from the other
// generator's test.
fs::path freshDir(const std::string& name) {
    return freshTestDir("real_scene_test_" + name);
}

RealSceneOptions smallOptions(const fs::path& out, const char* sequence, unsigned seed) {
    RealSceneOptions o;
    o.out = out.string();
    o.sequence = sequence;
    o.frames = 2;
    o.width = 240;
    o.height = 180;
    o.seed = seed;
    return o;
}

TEST(RealDataset, SameSeedSameBytesOtherSeedOtherBytes) {
    for (const char* sequence : {"aero1", "tree"}) {
        SCOPED_TRACE(sequence);
        const fs::path first = freshDir(std::string("first_") + sequence);
        const fs::path again = freshDir(std::string("again_") + sequence);
        const fs::path other = freshDir(std::string("other_") + sequence);
        ASSERT_EQ(writeRealDataset(smallOptions(first, sequence, 5)), "");
        ASSERT_EQ(writeRealDataset(smallOptions(again, sequence, 5)), "");
        ASSERT_EQ(writeRealDataset(smallOptions(other, sequence, 6)), "");
        for (const char* file :
             {"truth.json", "4-25-10/orgB/screenshot_1.jpg", "4-25-10/orgB/screenshot_2.jpg",
              "4-25-10/runB2/screenshot_2.jpg"}) {
            SCOPED_TRACE(file);
            const std::string bytes = readBytes(first / file);
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(bytes, readBytes(again / file));
        }
        // Another seed: another camera path and noise; B is the source and stays.
        EXPECT_NE(readBytes(first / "truth.json"), readBytes(other / "truth.json"));
        EXPECT_NE(readBytes(first / "4-25-10/orgB/screenshot_1.jpg"),
                  readBytes(other / "4-25-10/orgB/screenshot_1.jpg"));
        EXPECT_EQ(readBytes(first / "4-25-10/runB2/screenshot_1.jpg"),
                  readBytes(other / "4-25-10/runB2/screenshot_1.jpg"));
        const auto truth = nlohmann::json::parse(readBytes(first / "truth.json"));
        EXPECT_EQ(truth["width"], 240);
        EXPECT_EQ(truth["sequence"], sequence);
        ASSERT_EQ(truth["frames"].size(), 2u);
        const cv::Mat a = cv::imread((first / "4-25-10/orgB/screenshot_2.jpg").string());
        EXPECT_EQ(a.size(), cv::Size(240, 180));
    }
}

// The truth M is b_from_a: warping the plain geometric view A forward by M (the
// warp convention of the system) gives B back, away from the pasted objects and the
// uncovered border; the identity leaves a large difference. This catches a truth
// given in the wrong direction, about the wrong centre or without the crop offset.
TEST(RealScene, TruthTransformCarriesAOntoB) {
    struct Case {
        const char* sequence;
        int frame;
    };
    for (const Case& c : {Case{"aero1", 3}, Case{"building", 5}, Case{"megamind", 2}}) {
        SCOPED_TRACE(c.sequence);
        RealSceneOptions o;
        o.sequence = c.sequence;
        o.frames = 6;
        o.width = 320;
        o.height = 240;
        const RealScene scene(o);
        ASSERT_EQ(scene.error(), "");
        DemoFrame f;
        scene.renderFrame(c.frame, false, f);
        cv::Mat valid(f.imageB.size(), CV_8UC1, cv::Scalar(0));
        const int border = 40;
        valid(cv::Rect(border, border, o.width - 2 * border, o.height - 2 * border)).setTo(255);
        for (const ObjectTruth& t : f.truth.objects)
            valid(t.box + cv::Size(4, 4) - cv::Point(2, 2)).setTo(0);
        auto meanDiff = [&](const cv::Matx33d& H) {
            cv::Mat warped, diff;
            cv::warpPerspective(f.imageA, warped, H, f.imageB.size(), cv::INTER_LINEAR);
            cv::absdiff(warped, f.imageB, diff);
            cv::Mat gray;
            cv::cvtColor(diff, gray, cv::COLOR_BGR2GRAY);
            return cv::mean(gray, valid)[0];
        };
        const auto& M = f.truth.M;
        const double atTruth = meanDiff(cv::Matx33d(M.data()));
        const double atIdentity = meanDiff(cv::Matx33d::eye());
        EXPECT_LT(atTruth, 4.0);
        EXPECT_GT(atIdentity, 4.0 * atTruth);
    }
}

// The camera stays inside its stated range over a long run, and every object box
// keeps its clearance from B's edges, where the warp leaves A's uncovered border.
TEST(RealScene, CameraAndObjectsStayInRange) {
    RealSceneOptions o;
    o.sequence = "leuvenA";
    o.frames = 60;
    const RealScene scene(o);
    ASSERT_EQ(scene.error(), "");
    const double pi = 3.14159265358979323846;
    double maxCornerPersp = 0.0;
    for (int n = 1; n <= 60; ++n) {
        SCOPED_TRACE(n);
        const RealCamera k = scene.camera(n);
        EXPECT_LE(std::abs(k.angleRad), 3.0 * pi / 180.0 + 1e-12);
        EXPECT_GE(k.scale, 0.97);
        EXPECT_LE(k.scale, 1.03);
        EXPECT_LE(std::abs(k.shear), 0.02);
        EXPECT_LE(std::hypot(k.shiftX, k.shiftY), 20.0 * std::sqrt(2.0));
        EXPECT_LE(std::abs(k.shiftX), 20.0);
        EXPECT_LE(std::abs(k.shiftY), 20.0);
        maxCornerPersp = std::max(maxCornerPersp, std::abs(k.px * 320.0) + std::abs(k.py * 240.0));
        for (const ObjectTruth& t : scene.objects(n)) {
            EXPECT_GE(t.box.x, scene.clearance());
            EXPECT_GE(t.box.y, scene.clearance());
            EXPECT_LE(t.box.br().x, o.width - scene.clearance());
            EXPECT_LE(t.box.br().y, o.height - scene.clearance());
        }
    }
    EXPECT_GT(maxCornerPersp, 0.0);  // leuvenA is a sequence with perspective
}

// The camera speed stretches the path in time: at speed 0.5 frame 2k-1 has speed 1's
// camera of frame k; at speed 0 every frame has frame 1's.
TEST(RealScene, CameraSpeedStretchesThePath) {
    RealSceneOptions o;
    o.sequence = "aero1";
    const RealScene normal(o);
    o.cameraSpeed = 0.5;
    const RealScene half(o);
    o.cameraSpeed = 0.0;
    const RealScene fixed(o);
    ASSERT_EQ(normal.error(), "");
    for (int k : {1, 2, 5, 9}) {
        SCOPED_TRACE(k);
        const RealCamera a = normal.camera(k), b = half.camera(2 * k - 1), c = fixed.camera(k + 3);
        const RealCamera first = normal.camera(1);
        EXPECT_DOUBLE_EQ(b.angleRad, a.angleRad);
        EXPECT_DOUBLE_EQ(b.scale, a.scale);
        EXPECT_DOUBLE_EQ(b.shiftX, a.shiftX);
        EXPECT_DOUBLE_EQ(b.shiftY, a.shiftY);
        EXPECT_DOUBLE_EQ(c.shiftX, first.shiftX);
        EXPECT_DOUBLE_EQ(c.angleRad, first.angleRad);
    }
}

TEST(RealDataset, RefusesUnknownSequenceAndMissingData) {
    RealSceneOptions o = smallOptions(freshDir("bad"), "no-such-sequence", 1);
    EXPECT_NE(writeRealDataset(o).find("unknown sequence"), std::string::npos);
    o.sequence = "aero1";
    o.dataDir = (fs::current_path() / "no-such-folder").string();
    EXPECT_NE(writeRealDataset(o).find("cannot read"), std::string::npos);
    o.sequence = "vtest";
    EXPECT_NE(writeRealDataset(o).find("cannot open video"), std::string::npos);
}

}  // namespace
}  // namespace scenediff
