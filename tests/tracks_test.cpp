// The tracks file (--tracks) and the optimal tracker through the real binary, on a
// small demo scene: the MOT lines are numbers, agree with the report frame by frame,
// survive an Esc and a stop on bad input, and the optimal tracker keeps its ids.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// id, x, y, w, h of one object with an identifier.
using Box = std::tuple<int, int, int, int, int>;

// Reads the tracks file, checking that every line is ten integers ending in
// 1,-1,-1,-1, and compares it with the report: per frame, the same objects as the
// report's objects that have an id, the id and the box's left and top one more (the
// format counts from 1, the report from 0). Returns the report's frames.
std::vector<int> expectTracksAgreeWithReport(const std::string& tracks, const std::string& report) {
    std::map<int, std::set<Box>> fromTracks, fromReport;
    const std::regex mot(
        "(-?[0-9]+),(-?[0-9]+),(-?[0-9]+),(-?[0-9]+),(-?[0-9]+),(-?[0-9]+),"
        "1,-1,-1,-1");
    for (const std::string& line : fileLines(tracks)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, mot)) << line;
        if (m.empty()) continue;
        const int frame = std::stoi(m[1]);
        EXPECT_TRUE(fromTracks[frame]
                        .emplace(std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                                 std::stoi(m[6]))
                        .second)
            << "repeated: " << line;
    }
    std::vector<int> frames;
    for (const std::string& line : fileLines(report)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        const int frame = j.at("frame");
        frames.push_back(frame);
        for (const nlohmann::json& o : j.at("objects")) {
            if (!o.contains("id")) continue;
            const auto& b = o.at("box");
            fromReport[frame].emplace(o.at("id").get<int>() + 1, b[0].get<int>() + 1,
                                      b[1].get<int>() + 1, b[2].get<int>(), b[3].get<int>());
        }
    }
    EXPECT_EQ(fromTracks, fromReport);
    return frames;
}

class Tracks : public ::testing::Test {
  protected:
    // One small demo scene for the whole suite: 12 frames at 320x240.
    static void SetUpTestSuite() {
        scene_ = new std::string(freshDir("scene"));
        ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN,
                             {"--out", *scene_, "--size", "320x240", "--frames", "12"}),
                  0);
    }
    static void TearDownTestSuite() {
        delete scene_;
        scene_ = nullptr;
    }
    static std::string* scene_;
};
std::string* Tracks::scene_ = nullptr;

TEST_F(Tracks, LinesAgreeWithTheReportInBothModes) {
    for (const char* tracker : {"greedy", "optimal"}) {
        SCOPED_TRACE(tracker);
        const std::string dir = freshDir(tracker);
        const RunResult r =
            runScenediff({"--headless", "--seed", "1", "--frames", "1-12", "--tracker", tracker,
                          "--report", dir + "/r.jsonl", "--tracks", dir + "/t.txt", *scene_});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(expectTracksAgreeWithReport(dir + "/t.txt", dir + "/r.jsonl").size(), 12u);
        EXPECT_FALSE(fileLines(dir + "/t.txt").empty());
        // The summary counts the identifiers the run handed out, the ones in the tracks
        // file; objects still waiting for one (optimal tracker) add none.
        std::set<int> ids;
        for (const std::string& line : fileLines(dir + "/t.txt"))
            ids.insert(std::stoi(line.substr(line.find(',') + 1)));
        const std::string counted = ", " + std::to_string(ids.size()) + " distinct id";
        EXPECT_NE(r.err.find(counted), std::string::npos) << counted << "\n" << r.err;
    }
}

// The optimal tracker prints the same console lines, in the same order, as the
// classic one: only their numbers differ.
TEST_F(Tracks, OptimalTrackerConsoleHasTheSystemsLineForms) {
    const RunResult r = runScenediff(
        {"--headless", "--seed", "1", "--frames", "1-12", "--tracker", "optimal", *scene_});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex trackerLine(
        "Corresponding old ID[0-9]+ \\(-?[0-9]+,-?[0-9]+\\) to new ID [0-9]+ "
        "\\(-?[0-9]+,-?[0-9]+\\); distanced moved [0-9]+\\.[0-9]{6}\\.|"
        "New object seen: ID[0-9]+ \\(-?[0-9]+,-?[0-9]+\\)\\.|"
        "Unmatched old ID[0-9]+ \\(-?[0-9]+,-?[0-9]+\\)\\.");
    const auto out = lines(r.out);
    int trackerLines = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].rfind("There are a total of ", 0) != 0) continue;
        std::size_t k = i + 1;
        for (; k < out.size() && std::regex_match(out[k], trackerLine); ++k) ++trackerLines;
        ASSERT_LT(k, out.size());
        EXPECT_EQ(out[k].rfind("Distance between objects 0 and 1 is ", 0), 0u) << out[k];
    }
    EXPECT_GT(trackerLines, 12);
}

// Esc at the third pause, and a stop with status 2 at a missing screenshot: the
// tracks file holds every finished pair, like the report.
TEST_F(Tracks, LinesSurviveEscAndABadInputStop) {
    const std::string dir = freshDir("stops");
    const RunResult esc = runScenediff({"--headless", "--seed", "1", "--frames", "1-12",
                                        "--tracker", "optimal", "--keys", "13,13,27", "--report",
                                        dir + "/esc.jsonl", "--tracks", dir + "/esc.txt", *scene_});
    EXPECT_EQ(esc.status, 1) << esc.err;
    const std::vector<int> escFrames =
        expectTracksAgreeWithReport(dir + "/esc.txt", dir + "/esc.jsonl");
    ASSERT_FALSE(escFrames.empty());
    EXPECT_LT(escFrames.back(), 12);
    EXPECT_FALSE(fileLines(dir + "/esc.txt").empty());

    // A copy of the scene without A's screenshot 9.
    const std::string broken = dir + "/broken";
    fs::copy(*scene_, broken, fs::copy_options::recursive);
    fs::remove(broken + "/4-25-10/orgB/screenshot_9.jpg");
    const RunResult stop =
        runScenediff({"--headless", "--seed", "1", "--frames", "1-12", "--report",
                      dir + "/stop.jsonl", "--tracks", dir + "/stop.txt", broken});
    EXPECT_EQ(stop.status, 2) << stop.err;
    const std::vector<int> stopFrames =
        expectTracksAgreeWithReport(dir + "/stop.txt", dir + "/stop.jsonl");
    EXPECT_EQ(stopFrames, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(fileLines(dir + "/stop.txt").back().rfind("8,", 0), 0u);
}

TEST_F(Tracks, TheReportCannotBeTheTracksFile) {
    const std::string dir = freshDir("same");
    const RunResult r = runScenediff({"--headless", "--frames", "1-1", "--report", dir + "/out.txt",
                                      "--tracks", dir + "/out.txt", *scene_});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--tracks"), std::string::npos) << r.err;
}

// The whole demo scene: the optimal tracker keeps every true object's id, whether
// the tracks are scored from the report or from the tracks file.
TEST(TracksDemo, OptimalTrackerKeepsIdsOnTheDemoScene) {
    const std::string dir = freshDir("demo");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN, {"--out", dir + "/scene"}), 0);
    const RunResult r =
        runScenediff({"--headless", "--seed", "1", "--tracker", "optimal", "--report",
                      dir + "/r.jsonl", "--tracks", dir + "/t.txt", dir + "/scene"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json summaries[2];
    int k = 0;
    for (const std::string& input :
         {"--report '" + dir + "/r.jsonl'", "--tracks '" + dir + "/t.txt'"}) {
        const auto scored = lines(commandOutput(std::string(SCORE_BIN) + " " + input +
                                                " --truth '" + dir + "/scene/truth.json'"));
        ASSERT_FALSE(scored.empty());
        summaries[k++] = nlohmann::json::parse(scored.back());
    }
    for (const nlohmann::json& s : summaries) {
        RecordProperty("summary", s.dump());
        EXPECT_GE(s.at("id_consistency").get<double>(), 0.95);
        EXPECT_LE(s.at("id_switches").get<int>(), 1);
        EXPECT_GE(s.at("idf1").get<double>(), 0.9);
    }
    EXPECT_EQ(summaries[0].at("mota"), summaries[1].at("mota"));
    EXPECT_EQ(summaries[0].at("idf1"), summaries[1].at("idf1"));
}

}  // namespace
}  // namespace scenediff::e2e
