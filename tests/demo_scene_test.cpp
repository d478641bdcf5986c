// The whole job on the bundled demo scene, headless: the console lines of every pair
// come in the system's order, and the report scores within bounds a little beyond
// what the method achieves (alignment error, detection, identity keeping).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/run_binary.h"
#include "tools/photo_pairs.h"

namespace scenediff::e2e {
namespace {

// Checks the order of one run's console lines, pair by pair.
void expectSystemOrder(const std::vector<std::string>& out, int pairs) {
    const std::regex number("-?[0-9]+\\.[0-9]{6}");
    const std::regex mrRow("(-?[0-9]+\\.[0-9]{6} ){3}");
    std::size_t i = 0;
    auto next = [&]() -> const std::string& {
        static const std::string end = "<end of output>";
        return i < out.size() ? out[i++] : end;
    };
    auto startsWith = [](const std::string& s, const char* p) { return s.rfind(p, 0) == 0; };
    for (int pair = 1; pair <= pairs; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        ASSERT_EQ(next(), "Showing the Real Camera Image and the Ogre Simulated Image..");
        ASSERT_EQ(next(), "Calculating Mr from the two high resolution images....");
        ASSERT_TRUE(startsWith(next(), "Number of matches: "));
        std::string l = next();
        if (l == "Affine3 RANSCAC") l = next();
        ASSERT_EQ(l, "Warping A to B at scale 1");
        for (int r = 0; r < 3; ++r) ASSERT_TRUE(std::regex_match(next(), mrRow));
        ASSERT_TRUE(startsWith(next(), "Sum of error = "));
        ASSERT_TRUE(startsWith(next(), "Region Size threshold is "));
        l = next();
        while (startsWith(l, "Filtered Region ")) l = next();
        ASSERT_TRUE(startsWith(l, "There are a total of ")) << l;
        l = next();
        while (startsWith(l, "Corresponding old ID") || startsWith(l, "New object seen: ID") ||
               startsWith(l, "Unmatched old ID") || startsWith(l, "Could be new ID"))
            l = next();
        ASSERT_TRUE(startsWith(l, "Distance between objects 0 and 1 is ")) << l;
        if (i < out.size() && out[i].empty()) {
            ++i;
            ASSERT_EQ(next(), "PRESS a key to continue.....");
        }
    }
    EXPECT_EQ(i, out.size());
}

TEST(DemoScene, WholeJobScoresWithinBounds) {
    const std::string dir = freshDir("demo");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN, {"--out", dir + "/scene"}), 0);
    const std::string report = dir + "/report.jsonl";
    const RunResult r =
        runScenediff({"--headless", "--seed", "1", "--report", report, dir + "/scene"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectSystemOrder(lines(r.out), 23);

    const std::string scored = commandOutput(std::string(SCORE_BIN) + " --report " + report +
                                             " --truth " + dir + "/scene/truth.json");
    const auto scoredLines = lines(scored);
    ASSERT_FALSE(scoredLines.empty());
    const nlohmann::json s = nlohmann::json::parse(scoredLines.back());
    RecordProperty("summary", scoredLines.back());
    std::printf("%s", scored.c_str());
    EXPECT_EQ(s.at("frames"), 23);
    // Bounds a little beyond the method's figures on this scene (seed 1).
    EXPECT_LE(s.at("align_mean_px").get<double>(), 3.5);
    EXPECT_LE(s.at("align_max_px").get<double>(), 8.0);
    EXPECT_GE(s.at("precision").get<double>(), 0.9);
    EXPECT_GE(s.at("recall").get<double>(), 0.95);
    EXPECT_LE(s.at("id_switches").get<int>(), 5);
}

// Runs the binary on `scene` with and without the fast paths and expects the same
// console output and the same report, timings aside, for `pairs` frame pairs.
void expectFastPathsChangeNothing(const std::string& dir, const std::string& scene, int pairs) {
    RunResult runs[2];
    std::vector<std::string> reports[2];
    for (int k = 0; k < 2; ++k) {
        const std::string report = dir + "/report-" + std::to_string(k) + ".jsonl";
        std::vector<std::string> args = {
            "--headless", "--seed", "7",  "--frames", "1-" + std::to_string(pairs),
            "--report",   report,   scene};
        if (k == 1) args.insert(args.begin(), "--no-fast-paths");
        runs[k] = runScenediff(args);
        ASSERT_EQ(runs[k].status, 0) << runs[k].err;
        for (const std::string& line : lines(commandOutput("cat '" + report + "'"))) {
            nlohmann::json j = nlohmann::json::parse(line);
            j.erase("timing_ms");
            reports[k].push_back(j.dump());
        }
    }
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_EQ(reports[0].size(), static_cast<std::size_t>(pairs));
    EXPECT_EQ(reports[0], reports[1]);
}

// The fast paths change nothing: console output and report (timings aside) are
// byte-identical to those of the straightforward forms.
TEST(DemoScene, FastPathsGiveIdenticalOutput) {
    const std::string dir = freshDir("demo");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN, {"--out", dir + "/scene"}), 0);
    expectFastPathsChangeNothing(dir, dir + "/scene", 23);
}

// The same on real texture: three pairs made from a photograph of Debian's opencv-doc
// package (thousands of corners per image, hundreds of matches), small enough that
// the straightforward forms take about a second.
TEST(RealPhotograph, FastPathsGiveIdenticalOutput) {
    const std::string photo = "/usr/share/doc/opencv-doc/examples/data/building.jpg";
    if (!std::filesystem::is_regular_file(photo))
        GTEST_SKIP() << "no " << photo << " (package opencv-doc)";
    const std::string dir = freshDir("photo");
    ASSERT_EQ(writePhotoSequence(photo, dir + "/scene", 400, 300, 3, 3), "");
    expectFastPathsChangeNothing(dir, dir + "/scene", 3);
}

// The other estimators run the whole scene and give a report the scorer reads.
TEST(DemoScene, OtherMethodsCompleteAndScore) {
    const std::string dir = freshDir("demo");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN, {"--out", dir + "/scene", "--frames", "6"}), 0);
    for (const char* method : {"0", "2"}) {
        SCOPED_TRACE(method);
        const std::string report = dir + "/report-" + method + ".jsonl";
        const RunResult r = runScenediff({"--headless", "--seed", "1", "--frames", "1-6",
                                          "--method", method, "--report", report, dir + "/scene"},
                                         ".");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("Affine3 RANSCAC"), std::string::npos);  // method 1's banner only
        const auto scored = lines(commandOutput(std::string(SCORE_BIN) + " --report " + report +
                                                " --truth " + dir + "/scene/truth.json"));
        ASSERT_FALSE(scored.empty());
        const nlohmann::json s = nlohmann::json::parse(scored.back());
        EXPECT_EQ(s.at("frames"), 6);
        EXPECT_TRUE(s.at("align_mean_px").is_number());
    }
}

// --inspect-frame: the logged mask of one frame writes its log beside the saved images
// (in the working folder without them) and its six steps as images; Esc at its first
// pause ends the run before any log.
TEST(DemoScene, InspectFrameLogsAndStopsOnEsc) {
    const std::string dir = freshDir("demo");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN,
                         {"--out", dir + "/scene", "--frames", "2", "--size", "160x120"}),
              0);
    const RunResult r =
        runScenediff({"--headless", "--seed", "1", "--frames", "1-2", "--inspect-frame", "2",
                      "--save-images", dir + "/img", dir + "/scene"},
                     dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("This is the direct difference of warped A and B \n"), std::string::npos);
    const auto log = lines(commandOutput("cat '" + dir + "/img/mlogfile.csv'"));
    EXPECT_EQ(log.size(), 120u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/mlogfile.csv"));
    for (int step = 1; step <= 6; ++step)
        EXPECT_TRUE(
            std::filesystem::exists(dir + "/img/motionAB-002-" + std::to_string(step) + ".png"));

    ASSERT_EQ(std::system(("echo earlier > '" + dir + "/mlogfile.csv'").c_str()), 0);
    const RunResult esc = runScenediff(
        {"--headless", "--frames", "2-2", "--inspect-frame", "2", "--keys", "27", dir + "/scene"},
        dir);
    EXPECT_EQ(esc.status, 1);
    EXPECT_EQ(commandOutput("cat '" + dir + "/mlogfile.csv'"), "earlier\n");
}

// --save-images DIR:KINDS writes only the kinds listed (in any case); an unknown kind
// is refused before the run.
TEST(DemoScene, SaveImagesKeepsTheKindsListed) {
    const std::string dir = freshDir("demo");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN,
                         {"--out", dir + "/scene", "--frames", "2", "--size", "160x120"}),
              0);
    const RunResult r = runScenediff({"--headless", "--seed", "1", "--frames", "1-2",
                                      "--save-images", dir + "/img:objects,MASK", dir + "/scene"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/img"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mask-001.png", "mask-002.png", "objects-001.png",
                                               "objects-002.png"}));
    const RunResult bad = runScenediff({"--headless", "--frames", "1-2", "--save-images",
                                        dir + "/img2:objects,masks", dir + "/scene"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("'masks' is no image kind"), std::string::npos) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

}  // namespace
}  // namespace scenediff::e2e
