// --mode robust and --mask robust through the real binary: the mode is its three
// stage options, a stage option overrides the mode, a failed alignment gives no
// objects and says why, and the console keeps its lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

std::string makeSequence(const std::string& dir, const std::string& sequence, int frames) {
    const std::string out = dir + "/" + sequence;
    const std::string cmd = std::string(MAKE_REAL_SCENE_BIN) + " --out " + out + " --sequence " +
                            sequence + " --frames " + std::to_string(frames) +
                            " --size 320x240 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
}

struct ModeRun {
    RunResult result;
    std::vector<nlohmann::json> report;
};

ModeRun runWith(const std::string& dir, const std::string& data, std::vector<std::string> options,
                const std::string& tag) {
    const std::string report = dir + "/" + tag + ".jsonl";
    std::vector<std::string> args = {"--headless", "--seed", "1",  "--threads", "2",
                                     "--frames",   "1-4",    data, "--report",  report};
    args.insert(args.end(), options.begin(), options.end());
    ModeRun run;
    run.result = runScenediff(args);
    run.report = reportWithoutTimings(report);
    return run;
}

TEST(RobustMode, IsItsThreeStagesAndAStageOptionOverridesIt) {
    const std::string dir = freshDir("robust_mode");
    const std::string data = makeSequence(dir, "building", 4);
    const ModeRun mode = runWith(dir, data, {"--mode", "robust"}, "mode");
    const ModeRun stages = runWith(
        dir, data, {"--align", "robust", "--mask", "robust", "--tracker", "optimal"}, "stages");
    ASSERT_EQ(mode.result.status, 0) << mode.result.err;
    ASSERT_EQ(mode.report.size(), 4u);
    EXPECT_EQ(mode.result.out, stages.result.out);
    EXPECT_EQ(mode.report, stages.report);
    for (const nlohmann::json& line : mode.report) {
        EXPECT_EQ(line["align"]["mode"], "robust");
        EXPECT_EQ(line["mask"]["mode"], "robust");
        for (const nlohmann::json& o : line["objects"]) EXPECT_TRUE(o.contains("side")) << o;
    }

    struct Case {
        const char* name;
        std::vector<std::string> withMode;  // --mode robust plus these
        std::vector<std::string> alone;     // the same stages, without --mode
    };
    const Case cases[] = {
        {"classic mask", {"--mask", "classic"}, {"--align", "robust", "--tracker", "optimal"}},
        {"classic alignment", {"--align", "classic"}, {"--mask", "robust", "--tracker", "optimal"}},
        {"greedy tracker", {"--tracker", "greedy"}, {"--align", "robust", "--mask", "robust"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> withMode = {"--mode", "robust"};
        withMode.insert(withMode.end(), c.withMode.begin(), c.withMode.end());
        const ModeRun a = runWith(dir, data, withMode, "a");
        const ModeRun b = runWith(dir, data, c.alone, "b");
        EXPECT_EQ(a.result.status, 0) << a.result.err;
        EXPECT_EQ(a.result.out, b.result.out);
        EXPECT_EQ(a.report, b.report);
    }
    // The classic mask's report has no mask field and no sides: it is the classic one.
    const ModeRun classic =
        runWith(dir, data, {"--mode", "robust", "--mask", "classic"}, "classic");
    for (const nlohmann::json& line : classic.report) {
        EXPECT_FALSE(line.contains("mask"));
        for (const nlohmann::json& o : line["objects"]) EXPECT_FALSE(o.contains("side"));
    }
}

// Image A a photograph, image B an unrelated one: no transform is found, the robust
// mask gives no objects and every channel says why.
cv::Mat photoA(int) {
    cv::Mat img = cv::imread("/usr/share/doc/opencv-doc/examples/data/building.jpg");
    cv::resize(img, img, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    return img;
}
cv::Mat photoB(int) {
    cv::Mat img = cv::imread("/usr/share/doc/opencv-doc/examples/data/baboon.jpg");
    cv::resize(img, img, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    return img;
}

TEST(RobustMode, FailedAlignmentGivesNoObjectsAndTheReason) {
    const std::string dir = freshDir("robust_failed");
    writeDataset(dir, 4, photoA, photoB);
    const std::string save = dir + "/saved";
    ModeRun run = runWith(dir, dir, {"--mode", "robust", "--save-images", save}, "failed");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.report.size(), 4u);
    for (const nlohmann::json& line : run.report) {
        EXPECT_EQ(line["objects"].size(), 0u);
        EXPECT_EQ(line["objects_skipped"], "alignment failed");
    }
    EXPECT_NE(run.result.err.find("frame 1: no objects (alignment failed)"), std::string::npos)
        << run.result.err;
    EXPECT_NE(run.result.err.find("4 pairs without objects (alignment failed)"), std::string::npos)
        << run.result.err;
    // The console still has the pair's lines, with no region kept.
    EXPECT_NE(run.result.out.find("There are a total of 0 components above min size & shape."),
              std::string::npos);
    EXPECT_NE(run.result.out.find("Sum of error = "), std::string::npos);
    // The overlay picture is written (its text says why there are no boxes).
    EXPECT_FALSE(cv::imread(save + "/objects-001.png").empty());
}

}  // namespace
}  // namespace scenediff::e2e
