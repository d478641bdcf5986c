/*
 * Checks the demo generator by the files it writes, by its parsing of a size, and by the geometry
 * of a scene held in memory. The dataset tests write small frames into directories of their own
 * and read them back. The DefaultScene tests each get a newly built 640x480 scene with seed 1 and
 * 23 frames, so they share no state and can run in any order. The last two hold the truth against
 * pixels: one carries image A into B's frame through M, the other follows a single dot.
 */
#include "tools/demo_scene.h"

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
    return freshTestDir("demo_scene_test_" + name);
}

std::vector<fs::path> datasetFiles(int frames) {
    std::vector<fs::path> files{"truth.json"};
    for (int n = 1; n <= frames; ++n) {
        const std::string name = "screenshot_" + std::to_string(n) + ".jpg";
        files.push_back(fs::path("4-25-10") / "orgB" / name);
        files.push_back(fs::path("4-25-10") / "runB2" / name);
    }
    return files;
}

DemoOptions smallOptions(const fs::path& out, unsigned seed) {
    DemoOptions o;
    o.out = out.string();
    o.frames = 3;
    o.width = 192;
    o.height = 144;
    o.seed = seed;
    return o;
}

TEST(DemoDataset, SameSeedSameBytesOtherSeedOtherBytes) {
    const fs::path first = freshDir("first");
    const fs::path again = freshDir("again");
    const fs::path other = freshDir("other");
    ASSERT_EQ(writeDemoDataset(smallOptions(first, 7)), "");
    ASSERT_EQ(writeDemoDataset(smallOptions(again, 7)), "");
    ASSERT_EQ(writeDemoDataset(smallOptions(other, 8)), "");
    for (const fs::path& file : datasetFiles(3)) {
        SCOPED_TRACE(file.string());
        const std::string bytes = readBytes(first / file);
        // Two empty strings would compare equal, so the content has to be proved first.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, readBytes(again / file));
        // Must hold for truth.json too, which records the seed itself.
        EXPECT_NE(bytes, readBytes(other / file));
    }
    // Numbering runs from 1 to frames, so neither 0 nor 4 may appear for three frames.
    EXPECT_FALSE(fs::exists(first / "4-25-10" / "orgB" / "screenshot_0.jpg"));
    EXPECT_FALSE(fs::exists(first / "4-25-10" / "orgB" / "screenshot_4.jpg"));
}

TEST(DemoDataset, TruthAndImagesAsTheProgramReadsThem) {
    const fs::path dir = freshDir("layout");
    ASSERT_EQ(writeDemoDataset(smallOptions(dir, 3)), "");
    const auto truth = nlohmann::json::parse(readBytes(dir / "truth.json"));
    EXPECT_EQ(truth["width"], 192);
    EXPECT_EQ(truth["height"], 144);
    EXPECT_EQ(truth["seed"], 3);
    ASSERT_EQ(truth["frames"].size(), 3u);
    EXPECT_EQ(truth["frames"][2]["frame"], 3);
    EXPECT_EQ(truth["frames"][0]["M"].size(), 9u);
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "screenshot_" + std::to_string(n) + ".jpg";
        const cv::Mat b = cv::imread((dir / "4-25-10" / "runB2" / name).string(),
                                     cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        ASSERT_EQ(b.size(), cv::Size(192, 144));
        // The motion mask ignores pixels where B is 0: none may be, even after JPEG.
        cv::Mat gray;
        cv::cvtColor(b, gray, cv::COLOR_BGR2GRAY);
        double lo = 0.0;
        cv::minMaxLoc(gray, &lo);
        EXPECT_GE(lo, 10.0) << name;
    }
}

TEST(DemoDataset, UnwritableOutputIsReported) {
    const fs::path dir = freshDir("blocked");
    fs::create_directories(dir);
    // A regular file with the folder's name makes creating the folders fail whatever the user's
    // permissions are. The temporary stream closes at the end of this statement, before the
    // generator runs.
    std::ofstream(dir / "4-25-10") << "a file where a folder must go";
    EXPECT_NE(writeDemoDataset(smallOptions(dir, 1)), "");
}

TEST(ParseSize, AcceptsOnlyWidthXHeight) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        int w, h;
    };
    const Case cases[] = {
        {"default", "640x480", true, 640, 480},
        {"odd size", "641x481", true, 641, 481},
        {"capital X", "640X480", false, 0, 0},
        {"no width", "x480", false, 0, 0},
        {"no height", "640x", false, 0, 0},
        {"letters", "64ax48", false, 0, 0},
        {"sign", "-640x480", false, 0, 0},
        {"too many digits", "6400000x480", false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int w = 0, h = 0;
        EXPECT_EQ(parseSize(c.text, w, h), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
    }
}

// The full-size scene of the default run.
class DefaultScene : public ::testing::Test {
  protected:
    DemoScene scene{640, 480, 1, 23};
};

TEST_F(DefaultScene, CameraStaysSmallSmoothAndInsideTheSurround) {
    // A corner is the pixel farthest from the rotation centre, here 400 px away, and angle times
    // distance is an upper bound on how far it moves. At 3 degrees that is about 0.0524 * 400 = 21
    // px, before the shift is added.
    const double halfDiag = 0.5 * std::hypot(640.0, 480.0);
    for (int n = 1; n <= 23; ++n) {
        SCOPED_TRACE(n);
        const CameraPose p = scene.pose(n);
        EXPECT_LE(std::abs(p.angleRad), 3.0 * M_PI / 180.0);
        EXPECT_LE(std::hypot(p.shiftX, p.shiftY), 15.0 * std::sqrt(2.0));
        EXPECT_LE(std::abs(p.shiftX), 15.0);
        EXPECT_LE(std::abs(p.shiftY), 15.0);
        // The zero fill of the warp must only ever meet the dark surround of B.
        EXPECT_LT(std::abs(p.angleRad) * halfDiag + std::hypot(p.shiftX, p.shiftY),
                  scene.surround());
        const auto M = transformFromPose(p, 640, 480);
        // The determinant of the upper-left 2x2 part is the square of the scale.
        EXPECT_NEAR(M[0] * M[4] - M[1] * M[3], 1.0, 1e-12);  // scale exactly 1
        if (n > 1) {
            const CameraPose q = scene.pose(n - 1);
            EXPECT_LT(std::abs(p.angleRad - q.angleRad), 0.5 * M_PI / 180.0);
            EXPECT_LT(std::hypot(p.shiftX - q.shiftX, p.shiftY - q.shiftY), 4.0);
        }
    }
}

TEST_F(DefaultScene, ObjectsEnterLeavePassCloseAndStayClearOfTheBorder) {
    // 24 slots so that frame number n, 1 to 23, is the index; slot 0 stays unused.
    std::vector<bool> has2(24, false), has3(24, false);
    // Starts huge, so the closeness check at the end also fails if object 3 is never seen.
    double closest13 = 1e9;
    for (int n = 1; n <= 23; ++n) {
        SCOPED_TRACE(n);
        const auto objects = scene.objects(n);
        const ObjectTruth* o1 = nullptr;
        const ObjectTruth* o3 = nullptr;
        for (const ObjectTruth& o : objects) {
            const cv::Rect& b = o.box;
            EXPECT_GE(b.x, 25);
            EXPECT_GE(b.y, 480 / 4);  // out of the top quarter, where alignment looks
            EXPECT_LE(b.x + b.width, 640 - 25);
            EXPECT_LE(b.y + b.height, 480 - 25);
            EXPECT_GE(std::min(b.width, b.height), 30);
            EXPECT_LE(std::max(b.width, b.height), 70);
            const double aspect = double(b.height) / b.width;
            EXPECT_GT(aspect, 0.6);
            EXPECT_LT(aspect, 1.4);
            EXPECT_DOUBLE_EQ(o.cx, b.x + b.width / 2.0);
            if (o.truthId == 1) o1 = &o;
            if (o.truthId == 2) has2[n] = true;
            if (o.truthId == 3) o3 = &o, has3[n] = true;
        }
        // Object 1 must be present in each frame; the gap below reads through this pointer.
        ASSERT_NE(o1, nullptr);
        for (std::size_t i = 0; i < objects.size(); ++i)
            for (std::size_t j = i + 1; j < objects.size(); ++j)
                EXPECT_EQ((objects[i].box & objects[j].box).area(), 0);
        if (o3) {
            // Gap between the two boxes (0 when they touch).
            const cv::Rect a = o1->box, b = o3->box;
            // At most one of the two differences is positive, the one for the side where b lies;
            // overlapping spans give 0. For a.x = 100, a.width = 40 and b.x = 152, gx = 152 - 140
            // = 12; with gy = 5 the gap is 13.
            const int gx = std::max({0, b.x - (a.x + a.width), a.x - (b.x + b.width)});
            const int gy = std::max({0, b.y - (a.y + a.height), a.y - (b.y + b.height)});
            const double gap = std::hypot(gx, gy);
            EXPECT_GE(gap, 10.0);
            closest13 = std::min(closest13, gap);
        }
    }
    EXPECT_FALSE(has2[1]) << "object 2 must enter part-way";
    EXPECT_TRUE(has2[23]);
    EXPECT_TRUE(has3[1]);
    EXPECT_FALSE(has3[23]) << "object 3 must leave before the end";
    EXPECT_LE(closest13, 16.0) << "objects 1 and 3 must pass close to each other";
}

TEST_F(DefaultScene, TruthBoxesAreWhereTheObjectsWereDrawn) {
    RenderSettings geometric;
    // Without blur, gain and noise, only the objects and the resampling can make A differ from B.
    geometric.cameraEffects = false;
    for (int n : {1, 12, 23}) {
        SCOPED_TRACE(n);
        DemoFrame f;
        scene.renderFrame(n, geometric, f);
        // Bring A into B's frame with the true transform, compare with the sharp scene.
        const auto& M = f.truth.M;
        cv::Mat aInB;
        // Without WARP_INVERSE_MAP, warpAffine takes the matrix as source to destination, which is
        // what b_from_a is. Its first two rows are enough for a rotation with a shift.
        cv::warpAffine(f.imageA, aInB, cv::Matx23d(M[0], M[1], M[2], M[3], M[4], M[5]),
                       f.imageA.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::Mat ga, gb, diff;
        cv::cvtColor(aInB, ga, cv::COLOR_BGR2GRAY);
        cv::cvtColor(scene.sceneB(), gb, cv::COLOR_BGR2GRAY);
        cv::absdiff(ga, gb, diff);
        const cv::Mat large = diff > 30;
        cv::Mat outside(diff.size(), CV_8U, cv::Scalar(0));
        const int margin = scene.surround() + 2;
        // 255 marks pixels where A and B must agree. The image's edge is left out because the warp
        // may fill it with zeros, and 2 px more for interpolation.
        outside(cv::Rect(margin, margin, 640 - 2 * margin, 480 - 2 * margin)).setTo(255);
        for (const ObjectTruth& o : f.truth.objects) {
            // Shrunk by 2 px a side, since interpolation mixes object and background at the edge.
            // A 40x40 box leaves 36x36 = 1296 pixels, of which more than 1231 must differ.
            const cv::Rect inner(o.box.x + 2, o.box.y + 2, o.box.width - 4, o.box.height - 4);
            EXPECT_GT(cv::countNonZero(large(inner)), 0.95 * inner.area()) << o.truthId;
            // Stays inside the image because boxes keep at least 25 px from each edge; a rectangle
            // reaching outside would make the Mat view throw.
            const cv::Rect grown(o.box.x - 2, o.box.y - 2, o.box.width + 4, o.box.height + 4);
            outside(grown).setTo(0);
        }
        cv::Mat strayLarge;
        cv::bitwise_and(large, outside, strayLarge);
        // Resampling twice softens sharp edges a little; nothing else may differ.
        EXPECT_LT(cv::countNonZero(strayLarge), 0.005 * cv::countNonZero(outside));
    }
}

TEST_F(DefaultScene, TrueTransformCarriesALandmarkOfAOntoItsPlaceInB) {
    struct Case {
        const char* name;
        int frame;
        cv::Point b;
    };
    // Places far from the centre make a wrong angle visible: (50, 300) lies about 277 px from
    // (320, 240), so an error of 0.2 degrees would move it by nearly 1 px, beyond the 0.5 px
    // allowed.
    const Case cases[] = {
        {"centre of the wall", 5, {330, 250}},
        {"near the left edge", 17, {50, 300}},
        {"low right", 20, {560, 420}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderSettings plain;
        plain.cameraEffects = false;
        // Copied from plain, so the two renders differ in the landmark alone and their difference
        // is just the dot.
        RenderSettings marked = plain;
        marked.landmarks.push_back(c.b);
        DemoFrame without, with;
        scene.renderFrame(c.frame, plain, without);
        scene.renderFrame(c.frame, marked, with);
        cv::Mat d;
        cv::absdiff(with.imageA, without.imageA, d);
        cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
        // With false the moments weigh each pixel by its grey difference, which gives the dot's
        // centre to a fraction of a pixel.
        const cv::Moments m = cv::moments(d, false);
        // Zero would mean that no dot was drawn, and the divisions below need a non-zero sum.
        ASSERT_GT(m.m00, 0.0);
        const double ax = m.m10 / m.m00;
        const double ay = m.m01 / m.m00;
        const auto& M = with.truth.M;
        const double w = M[6] * ax + M[7] * ay + M[8];
        const double bx = (M[0] * ax + M[1] * ay + M[2]) / w;
        const double by = (M[3] * ax + M[4] * ay + M[5]) / w;
        EXPECT_NEAR(bx, c.b.x, 0.5);
        EXPECT_NEAR(by, c.b.y, 0.5);
    }
}

}  // namespace
}  // namespace scenediff
