// The alignment modes on real footage: sequences made by make-real-scene from the
// opencv-doc package's photographs and videos, run through the real binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

std::string makeSequence(const std::string& dir, const std::string& sequence, int frames) {
    const std::string out = dir + "/" + sequence;
    const std::string cmd = std::string(MAKE_REAL_SCENE_BIN) + " --out " + out + " --sequence " +
                            sequence + " --frames " + std::to_string(frames) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
}

nlohmann::json scoreSummary(const std::string& report, const std::string& truth) {
    const auto scored =
        lines(commandOutput(std::string(SCORE_BIN) + " --report " + report + " --truth " + truth));
    return scored.empty() ? nlohmann::json() : nlohmann::json::parse(scored.back());
}

// The console lines every pair prints whatever it finds, by their first two words
// (the rows of Mr as "Mr row"); the object and pause lines, which follow what each
// mode finds, and the classic estimator's banner are left out.
std::vector<std::string> pairLines(const std::string& out) {
    const std::vector<std::string> fixed = {"Showing the", "Calculating Mr",  "Number of",
                                            "Warping A",   "Sum of",          "Region Size",
                                            "There are",   "Distance between"};
    std::vector<std::string> kinds;
    for (const std::string& l : lines(out)) {
        const std::string kind = l.substr(0, l.find(' ', l.find(' ') + 1));
        if (std::find(fixed.begin(), fixed.end(), kind) != fixed.end())
            kinds.push_back(kind);
        else if (!l.empty() && (std::isdigit(static_cast<unsigned char>(l[0])) || l[0] == '-'))
            kinds.push_back("Mr row");
    }
    return kinds;
}

TEST(RealScene, RobustAlignsAndRepeatsWithAFixedSeed) {
    const std::string dir = freshDir("real");
    const std::string scene = makeSequence(dir, "building", 3);
    RunResult runs[2];
    for (int k = 0; k < 2; ++k) {
        runs[k] =
            runScenediff({"--headless", "--seed", "5", "--frames", "1-3", "--align", "robust",
                          "--report", dir + "/robust-" + std::to_string(k) + ".jsonl", scene});
        ASSERT_EQ(runs[k].status, 0) << runs[k].err;
    }
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_EQ(runs[0].err.find("found no transform"), std::string::npos) << runs[0].err;
    const auto report = reportWithoutTimings(dir + "/robust-0.jsonl");
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report, reportWithoutTimings(dir + "/robust-1.jsonl"));
    for (const nlohmann::json& j : report) {
        const nlohmann::json& a = j.at("align");
        EXPECT_EQ(a.at("mode"), "robust");
        EXPECT_TRUE(a.at("model") == "affine" || a.at("model") == "homography") << a;
        EXPECT_GE(a.at("inliers").get<int>(), 100);
        EXPECT_LE(a.at("inliers").get<int>(), a.at("used").get<int>());
        EXPECT_LT(a.at("rms_px").get<double>(), 1.5);
    }
    const nlohmann::json s = scoreSummary(dir + "/robust-0.jsonl", scene + "/truth.json");
    EXPECT_LE(s.at("align_max_px").get<double>(), 1.0) << s;
    EXPECT_GE(s.at("recall").get<double>(), 0.95) << s;
    // The first pair searches from scratch, the next start from the pair before;
    // --no-previous-align makes every pair search from scratch, as accurately.
    EXPECT_EQ(report[0].at("align").at("init"), "coarse");
    EXPECT_EQ(report[1].at("align").at("init"), "previous");
    EXPECT_EQ(report[2].at("align").at("init"), "previous");
    const RunResult scratch =
        runScenediff({"--headless", "--seed", "5", "--frames", "1-3", "--align", "robust",
                      "--no-previous-align", "--report", dir + "/scratch.jsonl", scene});
    ASSERT_EQ(scratch.status, 0) << scratch.err;
    for (const nlohmann::json& j : reportWithoutTimings(dir + "/scratch.jsonl"))
        EXPECT_EQ(j.at("align").at("init"), "coarse");
    const nlohmann::json t = scoreSummary(dir + "/scratch.jsonl", scene + "/truth.json");
    EXPECT_LE(t.at("align_max_px").get<double>(), 1.0) << t;

    // The classic mode on the same pairs: the same console lines, and its banner.
    const RunResult classic =
        runScenediff({"--headless", "--seed", "5", "--frames", "1-3", "--align", "classic",
                      "--report", dir + "/classic.jsonl", scene});
    ASSERT_EQ(classic.status, 0) << classic.err;
    EXPECT_NE(classic.out.find("Affine3 RANSCAC"), std::string::npos);
    EXPECT_EQ(runs[0].out.find("Affine3 RANSCAC"), std::string::npos);
    EXPECT_EQ(pairLines(classic.out), pairLines(runs[0].out));
    EXPECT_EQ(pairLines(classic.out).size(), 3u * 11u);
    for (const nlohmann::json& j : reportWithoutTimings(dir + "/classic.jsonl")) {
        EXPECT_EQ(j.at("align").at("mode"), "classic");
        EXPECT_EQ(j.at("align").at("used"), 30);
    }
}

// Unrelated images: chance matches only. The notice names the frame, Mr is the
// initial transform (the identity), the report says "identity", the run goes on.
TEST(RealScene, UnrelatedImagesGiveTheNoticeAndTheIdentity) {
    const std::string dir = freshDir("real");
    const std::string data = "/usr/share/doc/opencv-doc/examples/data/";
    cv::Mat a = cv::imread(data + "aero1.jpg"), b = cv::imread(data + "building.jpg");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    cv::resize(b, b, a.size());
    for (const char* run : {"orgB", "runB2"})
        std::filesystem::create_directories(dir + "/scene/4-25-10/" + run);
    for (int n = 1; n <= 2; ++n) {
        const std::string name = "/screenshot_" + std::to_string(n) + ".jpg";
        cv::imwrite(dir + "/scene/4-25-10/orgB" + name, n == 1 ? a : b);
        cv::imwrite(dir + "/scene/4-25-10/runB2" + name, b);
    }
    const RunResult r = runScenediff({"--headless", "--seed", "1", "--align", "robust", "--frames",
                                      "1-2", "--report", dir + "/report.jsonl", dir + "/scene"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("frame 1: the alignment found no transform"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 2:"), std::string::npos) << r.err;  // B against itself
    EXPECT_NE(r.out.find("1.000000 0.000000 0.000000 \n0.000000 1.000000 0.000000 \n"
                         "0.000000 0.000000 1.000000 \n"),
              std::string::npos);
    const auto report = reportWithoutTimings(dir + "/report.jsonl");
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].at("align").at("model"), "identity");
    EXPECT_EQ(report[0].at("align").at("inliers"), 0);
    EXPECT_EQ(report[0].at("Mr"), nlohmann::json({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}));
    EXPECT_NE(report[1].at("align").at("model"), "identity");
    // The failed pair gives no prediction: the next one searches in full. B against
    // itself aligns exactly (within 0.01 px at the frame corners).
    EXPECT_EQ(report[0].at("align").at("init"), "none");
    EXPECT_EQ(report[1].at("align").at("init"), "coarse");
    const std::vector<double> Mr = report[1].at("Mr").get<std::vector<double>>();
    for (double x : {0.0, double(b.cols - 1)})
        for (double y : {0.0, double(b.rows - 1)}) {
            const double w = Mr[6] * x + Mr[7] * y + Mr[8];
            EXPECT_LE(std::hypot((Mr[0] * x + Mr[1] * y + Mr[2]) / w - x,
                                 (Mr[3] * x + Mr[4] * y + Mr[5]) / w - y),
                      0.01)
                << x << "," << y;
        }
}

// --align classic is the default, byte for byte, on the demo scene.
TEST(RealScene, ClassicIsTheDefault) {
    const std::string dir = freshDir("demo");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN, {"--out", dir + "/scene", "--frames", "6"}), 0);
    const RunResult plain = runScenediff({"--headless", "--seed", "2", "--frames", "1-6",
                                          "--report", dir + "/plain.jsonl", dir + "/scene"});
    const RunResult classic =
        runScenediff({"--headless", "--seed", "2", "--frames", "1-6", "--align", "classic",
                      "--report", dir + "/classic.jsonl", dir + "/scene"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, classic.out);
    // Standard error differs only in the run's timing.
    const std::regex timing("median [0-9.]+ ms per pair");
    EXPECT_EQ(std::regex_replace(plain.err, timing, ""),
              std::regex_replace(classic.err, timing, ""));
    EXPECT_EQ(reportWithoutTimings(dir + "/plain.jsonl"), reportWithoutTimings(dir + "/classic.jsonl"));
}

// On opencv-doc's building sequence (as in the golden run) the classic alignment fits
// frame 3 from 5 inliers of its 30 matches: the pair is flagged on standard error and
// in the report, the summary counts it and names the robust options once. The flag
// changes nothing else: the golden run pins the same Mr and objects.
TEST(RealScene, AnImplausibleClassicTransformIsFlaggedAndKept) {
    const std::string dir = freshDir("flag");
    const std::string scene = dir + "/building";
    ASSERT_EQ(runQuietly(MAKE_REAL_SCENE_BIN, {"--sequence", "building", "--frames", "4", "--size",
                                               "320x240", "--seed", "1", "--out", scene}),
              0);
    const RunResult classic =
        runScenediff({"--headless", "--seed", "1", "--threads", "1", "--frames", "1-4", "--report",
                      dir + "/classic.jsonl", scene});
    ASSERT_EQ(classic.status, 0) << classic.err;
    EXPECT_NE(classic.err.find("scenediff: frame 3: the transform looks implausible (5 inliers of "
                               "30 matches); Mr is kept as estimated\n"),
              std::string::npos)
        << classic.err;
    const std::vector<nlohmann::json> report = reportWithoutTimings(dir + "/classic.jsonl");
    ASSERT_EQ(report.size(), 4u);
    for (const nlohmann::json& line : report) {
        SCOPED_TRACE(line["frame"].dump());
        if (line["frame"] == 3) {
            EXPECT_EQ(line["align"]["plausible"], false);
            EXPECT_EQ(line["align"]["why"], "5 inliers of 30 matches");
        } else {
            EXPECT_FALSE(line["align"].contains("plausible"));
        }
    }
    const std::string summary = lines(classic.err).back();
    EXPECT_NE(summary.find("1 implausible transform, "), std::string::npos) << summary;
    const std::string hint = "try --mode robust";
    EXPECT_EQ(summary.size() - summary.rfind(hint), hint.size()) << summary;
    EXPECT_EQ(classic.err.find(hint), classic.err.rfind(hint)) << "said more than once";

    const RunResult robust =
        runScenediff({"--headless", "--seed", "1", "--align", "robust", "--frames", "1-4",
                      "--report", dir + "/robust.jsonl", scene});
    ASSERT_EQ(robust.status, 0) << robust.err;
    EXPECT_EQ(robust.err.find("implausible ("), std::string::npos) << robust.err;
    EXPECT_NE(robust.err.find("0 implausible transforms"), std::string::npos) << robust.err;
    EXPECT_EQ(robust.err.find(hint), std::string::npos) << robust.err;
}

}  // namespace
}  // namespace scenediff::e2e
