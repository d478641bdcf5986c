// --heatmap through the real binary on a small demo scene: the picture is B's median
// frame wherever no pair's motion mask was on (the masks saved by the same run) and
// tinted where one was, with the colour bar beside it; it is written after an Esc
// too, and a path that can't be written stops the run before the first pair.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

class Heatmap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scene_ = new std::string(freshDir("scene"));
        ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN,
                             {"--out", *scene_, "--size", "320x240", "--frames", "9"}),
                  0);
    }
    static void TearDownTestSuite() {
        delete scene_;
        scene_ = nullptr;
    }
    static std::string* scene_;
};
std::string* Heatmap::scene_ = nullptr;

TEST_F(Heatmap, MedianOfBWhereNoMaskWasTintedWhereOneWas) {
    const std::string dir = freshDir("map");
    const RunResult r =
        runScenediff({"--headless", "--seed", "1", "--frames", "1-9", "--save-images",
                      dir + "/images", "--heatmap", dir + "/heat.png", *scene_});
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat heat = cv::imread(dir + "/heat.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(heat.empty());
    ASSERT_GT(heat.cols, 320);  // the colour bar at the right
    ASSERT_GT(heat.rows, 240);  // the caption below
    cv::Mat everMasked = cv::Mat::zeros(240, 320, CV_8UC1);
    std::vector<cv::Mat> grays;
    for (int n = 1; n <= 9; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/mask-%03d.png", n);
        const cv::Mat mask = cv::imread(dir + "/images" + name, cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(mask.size(), cv::Size(320, 240)) << name;
        everMasked |= mask;
        const cv::Mat b =
            cv::imread(*scene_ + "/4-25-10/runB2/screenshot_" + std::to_string(n) + ".jpg");
        cv::Mat gray;
        cv::cvtColor(b, gray, cv::COLOR_BGR2GRAY);
        grays.push_back(gray);
    }
    // B's median by hand: the 5th of 9 values per pixel.
    int plainDiffering = 0, plain = 0, tinted = 0, tintedLikeB = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            std::vector<int> v;
            for (const cv::Mat& g : grays) v.push_back(g.at<unsigned char>(y, x));
            std::nth_element(v.begin(), v.begin() + 4, v.end());
            const cv::Vec3b p = heat.at<cv::Vec3b>(y, x);
            // Gray within a level or two of B's median (the PNG is lossless; the JPEG
            // decoders may differ by a level).
            const bool likeB = p[0] == p[1] && p[1] == p[2] && std::abs(p[0] - v[4]) <= 2;
            if (everMasked.at<unsigned char>(y, x) == 0) {
                ++plain;
                plainDiffering += !likeB;
            } else {
                ++tinted;
                tintedLikeB += likeB;
            }
        }
    EXPECT_GT(tinted, 1000);  // the three objects' paths at least
    EXPECT_GT(plain, 50000);
    EXPECT_EQ(plainDiffering, 0);
    EXPECT_EQ(tintedLikeB, 0);
}

TEST_F(Heatmap, WrittenAfterEscRefusedWhenUnwritable) {
    const std::string dir = freshDir("stops");
    const RunResult esc = runScenediff({"--headless", "--seed", "1", "--frames", "1-9", "--keys",
                                        "27", "--heatmap", dir + "/esc.png", *scene_});
    EXPECT_EQ(esc.status, 1) << esc.err;
    EXPECT_FALSE(cv::imread(dir + "/esc.png").empty());

    const struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"a missing folder", dir + "/none/heat.png"},
        {"a folder", dir},
        {"an input", *scene_ + "/4-25-10/runB2/screenshot_3.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r =
            runScenediff({"--headless", "--frames", "1-9", "--heatmap", c.path, *scene_});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");  // no pair ran
    }
    EXPECT_FALSE(cv::imread(*scene_ + "/4-25-10/runB2/screenshot_3.jpg").empty());

    // The report's file: refused, the report left as it was.
    const std::string report = dir + "/report.jsonl";
    std::FILE* f = std::fopen(report.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"frame\": 1}\n", f);
    std::fclose(f);
    const RunResult same = runScenediff(
        {"--headless", "--frames", "1-9", "--report", report, "--heatmap", report, *scene_});
    EXPECT_EQ(same.status, 2) << same.err;
    EXPECT_NE(same.err.find("--heatmap"), std::string::npos) << same.err;
    EXPECT_EQ(slurp(report), "{\"frame\": 1}\n");
}

}  // namespace
}  // namespace scenediff::e2e
