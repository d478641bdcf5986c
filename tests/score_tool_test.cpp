// tools/score through its binary: inputs it cannot use are refused with one line that
// names the file (status 2, never an abort), and MOTChallenge ground truth written
// from a demo scene's truth.json scores a run as truth.json does.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

struct ScoreRun {
    int status = -1;
    std::string out, err;
};

// Each call overwrites out.txt and err.txt in dir, so inputs kept in the same folder need other
// names, and the streams must be read before the next call, as is done here.
ScoreRun runScore(const std::vector<std::string>& args, const std::string& dir) {
    std::string cmd = std::string(SCORE_BIN);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    cmd += " >" + shellQuote(dir + "/out.txt") + " 2>" + shellQuote(dir + "/err.txt");
    const int raw = std::system(cmd.c_str());
    ScoreRun r;
    // An abort of the tool (signal 6) shows up as 134 by either branch, so it cannot be mistaken
    // for the status 2 of a refusal.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = slurp(dir + "/out.txt");
    r.err = slurp(dir + "/err.txt");
    return r;
}

void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a tool is started on it.
    std::ofstream(path, std::ios::binary) << text;
}

// Each case runs the tool once on files from the same folder. The well-formed truth, report and
// gt.txt are shared, so that in most cases a single argument is the reason for the refusal.
TEST(ScoreTool, InputsItCannotUseGiveOneLineAndStatus2) {
    const std::string dir = freshDir("bad");
    const std::string truth = dir + "/truth.json", report = dir + "/run.jsonl";
    writeFile(truth,
              R"({"width": 20, "height": 20, "frames": [{"frame": 1, "M": [1,0,0,0,1,0,0,0,1],
                  "objects": []}]})");
    writeFile(report, "{\"frame\": 1}\n");
    // 18446744073709551615 is the largest unsigned 64-bit value, which JSON can carry but a signed
    // frame number cannot; a plain conversion would wrap it to -1. It stands on the second line,
    // so the message has to point at big.jsonl:2.
    writeFile(dir + "/big.jsonl", "{\"frame\": 1}\n{\"frame\": 18446744073709551615}\n");
    writeFile(dir + "/bigtruth.json",
              R"({"width": 20, "height": 20, "frames": [{"frame": 18446744073709551615,
                  "M": [1,0,0,0,1,0,0,0,1], "objects": []}]})");
    writeFile(dir + "/gt.txt", "1,1,1,1,10,10,1,1,1\n");
    // The object has a centre but no box, and MOT ground truth consists of boxes, so this report
    // is refused although its JSON is valid.
    writeFile(dir + "/centres.jsonl", "{\"frame\": 1, \"objects\": [{\"cx\": 5, \"cy\": 5}]}\n");
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string named;  // what the message must name
    } cases[] = {
        {"truth is a folder", {"--report", report, "--truth", dir}, dir + " is a folder"},
        {"report is a folder", {"--report", dir, "--truth", truth}, dir + " is a folder"},
        {"tracks is a folder", {"--tracks", dir, "--mot-truth", dir + "/gt.txt"}, dir},
        {"MOT truth is a folder", {"--report", report, "--mot-truth", dir}, dir},
        {"a missing truth", {"--report", report, "--truth", dir + "/none.json"}, "none.json"},
        {"a frame of 2^64 - 1 in the report",
         {"--report", dir + "/big.jsonl", "--truth", truth},
         "big.jsonl:2: "},
        {"a frame of 2^64 - 1 in the truth",
         {"--report", report, "--truth", dir + "/bigtruth.json"},
         "bigtruth.json"},
        {"objects without boxes against MOT truth",
         {"--report", dir + "/centres.jsonl", "--mot-truth", dir + "/gt.txt"},
         "centres.jsonl:1: "},
        {"both truths",
         {"--report", report, "--truth", truth, "--mot-truth", dir + "/gt.txt"},
         "--mot-truth"},
        {"no truth", {"--report", report}, "--truth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScoreRun r = runScore(c.args, dir);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with the tool's prefix. Text printed ahead of it would fail the check.
        EXPECT_EQ(r.err.rfind("score: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// One tracks file is scored twice, against gt.txt built here and against the truth.json it was
// built from. Both scorings see the same tracks, so a difference in the results can come only from
// how the truth is given.
TEST(ScoreTool, MotTruthFromTheDemoTruthScoresTheTracksAsTheTruthDoes) {
    const std::string dir = freshDir("mot");
    ASSERT_EQ(runQuietly(MAKE_DEMO_SCENE_BIN,
                         {"--out", dir + "/scene", "--size", "320x240", "--frames", "12"}),
              0);
    // The seed is fixed and the frame range covers all 12 frames of the scene, the number that the
    // summary must report further down.
    const RunResult run =
        runScenediff({"--headless", "--seed", "1", "--frames", "1-12", "--tracker", "optimal",
                      "--tracks", dir + "/t.txt", dir + "/scene"});
    ASSERT_EQ(run.status, 0) << run.err;
    // gt.txt in the format's convention: boxes counted from 1.
    const nlohmann::json truth = nlohmann::json::parse(slurp(dir + "/scene/truth.json"));
    std::string gt;
    for (const nlohmann::json& f : truth.at("frames"))
        for (const nlohmann::json& o : f.at("objects")) {
            const auto& b = o.at("box");
            // Only the corner moves by one; width and height are sizes and stay as they are. A box
            // [0, 0, 10, 10] with truth_id 3 in frame 1 becomes "1,3,1,1,10,10,1,1,1". Without the
            // shift, the boxes would lie one pixel off those of truth.json.
            gt += std::to_string(f.at("frame").get<int>()) + "," +
                  std::to_string(o.at("truth_id").get<int>()) + "," +
                  std::to_string(b[0].get<int>() + 1) + "," + std::to_string(b[1].get<int>() + 1) +
                  "," + std::to_string(b[2].get<int>()) + "," + std::to_string(b[3].get<int>()) +
                  ",1,1,1\n";
        }
    writeFile(dir + "/gt.txt", gt);
    nlohmann::json summaries[2];
    // The order of the loop's list fixes the indices used below: summaries[0] comes from
    // --mot-truth and summaries[1] from --truth.
    int k = 0;
    for (const std::vector<std::string>& truthArgs :
         {std::vector<std::string>{"--mot-truth", dir + "/gt.txt"},
          std::vector<std::string>{"--truth", dir + "/scene/truth.json"}}) {
        std::vector<std::string> args = {"--tracks", dir + "/t.txt"};
        args.insert(args.end(), truthArgs.begin(), truthArgs.end());
        const ScoreRun r = runScore(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = lines(r.out);
        // back() on an empty vector is undefined, so the test has to stop here if nothing was
        // printed. The summary is the last line of the output, and lines before it are ignored.
        ASSERT_FALSE(out.empty());
        summaries[k++] = nlohmann::json::parse(out.back());
    }
    // Stores the summary as a property in GoogleTest's XML or JSON report, so the scores can be
    // read even when the test passes.
    RecordProperty("mot", summaries[0].dump());
    EXPECT_EQ(summaries[0].at("frames"), 12);
    EXPECT_EQ(summaries[0].at("mot_truth"), summaries[1].at("mot_truth"));
    // Equality alone would also hold for two equally poor scores; this floor makes sure that the
    // tracks really match the truth.
    EXPECT_GE(summaries[0].at("mota").get<double>(), 0.7);
    // The scores are compared exactly, without a tolerance, so both forms of the truth must lead
    // to the same values.
    EXPECT_EQ(summaries[0].at("mota"), summaries[1].at("mota"));
    EXPECT_EQ(summaries[0].at("idf1"), summaries[1].at("idf1"));
    // These runs pass --tracks without --report, and the alignment error has to be null rather
    // than a number such as 0. The key must still be there, since at() throws when it is absent.
    EXPECT_TRUE(summaries[0].at("align_mean_px").is_null());
}

}  // namespace
}  // namespace scenediff::e2e
