#include "tools/report_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace scenediff {
namespace {

using nlohmann::json;

// Six frames of 200x100: a rotation-and-shift transform, two objects, object 2 only
// from frame 3 on.
class SmallTruth : public ::testing::Test {
  protected:
    // Builds the truth as JSON and reads it back with parseTruth, so the tests score against a
    // parsed truth, not a hand-filled one. Object 1 is in six frames and object 2 in four (3 to
    // 6), which gives the 10 truth objects that the expected counts rest on.
    void SetUp() override {
        json doc = {{"width", 200}, {"height", 100}, {"seed", 1}, {"frames", json::array()}};
        for (int n = 1; n <= 6; ++n) {
            const double a = 0.01 * n;
            json objects = json::array();
            // The objects approach each other but their grown boxes stay apart: in frame 6 object
            // 1's ends at x = 113.75 and object 2's starts at 117.5. A centre can therefore match
            // one object at most.
            objects.push_back(object(1, 20 + 10 * n, 40, 30, 30));
            if (n >= 3) objects.push_back(object(2, 150 - 5 * n, 50, 20, 24));
            // M is row-major, so its shift sits at indices 2 and 5: (4, -2) in frame 1. The last
            // row is 0, 0, 1, which makes the perspective divisor 1.
            doc["frames"].push_back({{"frame", n},
                                     {"M",
                                      {std::cos(a), -std::sin(a), 3.0 + n, std::sin(a), std::cos(a),
                                       -2.0, 0.0, 0.0, 1.0}},
                                     {"objects", objects}});
        }
        truthJson = doc;
        std::istringstream in(doc.dump());
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so no test scores against a
        // half-read truth.
        ASSERT_TRUE(parseTruth(in, "truth.json", truth, error)) << error;
    }

    // The centre is derived from the box, so the two cannot disagree: object 1 in frame 1 has its
    // box at (30, 40), 30 by 30, and its centre at (45, 55).
    static json object(int id, int x, int y, int w, int h) {
        return {{"truth_id", id}, {"box", {x, y, w, h}}, {"cx", x + w / 2.0}, {"cy", y + h / 2.0}};
    }

    // A report that reproduces the truth, object ids = truth id + 10.
    std::vector<json> perfectLines() const {
        // The lines are built afresh on each call, so a test can edit them without touching
        // truthJson. Line i holds frame i + 1, and its objects keep the truth's order, which is
        // why tests can address objects[0] as truth object 1 and objects[1] as truth object 2.
        std::vector<json> lines;
        for (const json& f : truthJson["frames"]) {
            json objects = json::array();
            int slot = 0;
            for (const json& o : f["objects"])
                objects.push_back({{"slot", slot++},
                                   {"id", o["truth_id"].get<int>() + 10},
                                   {"cx", o["cx"]},
                                   {"cy", o["cy"]},
                                   {"box", o["box"]}});
            lines.push_back({{"frame", f["frame"]},
                             {"matches", 30},
                             {"Mr", f["M"]},
                             {"objects", objects},
                             {"distance", 0.0}});
        }
        return lines;
    }

    // Sends the lines through parseReport and scoreReport. The per-frame scores go to the member
    // perFrame, so a test must call this before it reads them.
    ScoreSummary score(const std::vector<json>& lines) {
        std::string text;
        // dump() without an indent writes no line breaks, so one object stays one line. Ending the
        // last line too keeps it out of the rule for cut-off lines.
        for (const json& l : lines) text += l.dump() + "\n";
        std::istringstream in(text);
        std::vector<ReportFrame> report;
        std::string error;
        // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(parseReport(in, "run.jsonl", report, error)) << error;
        return scoreReport(truth, report, perFrame);
    }

    // Kept beside the parsed truth because reports are derived from the JSON form.
    json truthJson;
    Truth truth;
    std::vector<FrameScore> perFrame;
};

TEST_F(SmallTruth, PerfectReportScoresZeroPixelsFullPrecisionRecallNoSwitches) {
    const ScoreSummary s = score(perfectLines());
    EXPECT_EQ(s.frames, 6);
    EXPECT_EQ(s.alignFrames, 6);
    // The report's Mr is written from the same numbers as the truth's M, and doubles survive the
    // JSON round trip, so both carry the corners to identical points.
    EXPECT_DOUBLE_EQ(s.alignMeanPx, 0.0);
    EXPECT_DOUBLE_EQ(s.alignMaxPx, 0.0);
    EXPECT_EQ(s.truePositives, 10);
    EXPECT_EQ(*s.precision, 1.0);
    EXPECT_EQ(*s.recall, 1.0);
    EXPECT_EQ(*s.idConsistency, 1.0);
    EXPECT_EQ(s.idSwitches, 0);
}

TEST_F(SmallTruth, AnIdTakenOverMidRunCountsOneSwitch) {
    auto lines = perfectLines();
    // Object 1 keeps id 11 in frames 1 to 3 and has 99 afterwards. The one change lies between
    // frames 3 and 4.
    for (int n = 4; n <= 6; ++n) lines[n - 1]["objects"][0]["id"] = 99;
    const ScoreSummary s = score(lines);
    EXPECT_EQ(s.idSwitches, 1);
    ASSERT_EQ(s.identities.size(), 2u);
    EXPECT_EQ(s.identities[0].truthId, 1);
    EXPECT_EQ(s.identities[0].switches, 1);
    EXPECT_EQ(s.identities[0].modeCount, 3);  // 11 three times, 99 three times: 11 wins
    EXPECT_EQ(s.identities[0].modeId, 11);
    // Object 1 adds 3 of 6 frames and object 2, which keeps id 12, adds 4 of 4. The sums are
    // divided, giving 0.7; the mean of the two ratios would be 0.75.
    EXPECT_DOUBLE_EQ(*s.idConsistency, (3.0 + 4.0) / (6.0 + 4.0));
}

TEST_F(SmallTruth, TwoObjectsExchangingIdsCountASwitchEach) {
    auto lines = perfectLines();
    // The swap covers the last two frames, so each object changes id once, between frames 4 and 5,
    // and there is no change back.
    for (int n = 5; n <= 6; ++n)
        std::swap(lines[n - 1]["objects"][0]["id"], lines[n - 1]["objects"][1]["id"]);
    EXPECT_EQ(score(lines).idSwitches, 2);
}

// Report frames outside the truth (0 and 7 of a truth of 1-6) are counted apart and
// scored nowhere: the one frame inside is scored as if alone.
TEST_F(SmallTruth, FramesOutsideTheTruthAreCountedAndSkipped) {
    std::vector<json> lines = perfectLines();
    json outside = lines[0];
    outside["frame"] = 0;
    json after = lines[0];
    after["frame"] = 7;
    const ScoreSummary s = score({outside, lines[2], after});
    EXPECT_EQ(s.frames, 1);
    EXPECT_EQ(s.unknownFrames, 2);
    EXPECT_EQ(s.truePositives, 2);
    EXPECT_EQ(s.falsePositives, 0);
    EXPECT_EQ(s.motTruth, 2);
    ASSERT_EQ(perFrame.size(), 1u);
    EXPECT_EQ(perFrame[0].frame, 3);
}

TEST_F(SmallTruth, MissingFieldsScoreWhatExists) {
    // Frames 1 and 2 have nothing to score, frame 3 has a transform alone, and frame 4 has an
    // empty object list. An empty list is a scored frame with no detections; an absent one leaves
    // the frame out of the detection figures.
    std::vector<json> lines = {
        {{"frame", 1}},
        {{"frame", 2}, {"matches", 12}},
        {{"frame", 3}, {"Mr", {1, 0, 0, 0, 1, 0, 0, 0, 1}}},
        {{"frame", 4}, {"objects", json::array()}},
    };
    const ScoreSummary s = score(lines);
    EXPECT_EQ(s.frames, 4);
    EXPECT_EQ(s.alignFrames, 1);
    // The identity differs from the true transform of frame 3, which turns by 0.03 rad and shifts
    // by (6, -2).
    EXPECT_GT(s.alignMeanPx, 0.0);
    EXPECT_EQ(s.detectionFrames, 1);
    EXPECT_FALSE(s.precision.has_value());  // nothing detected
    EXPECT_EQ(*s.recall, 0.0);              // two truth objects missed in frame 4
    EXPECT_FALSE(s.idConsistency.has_value());
    std::ostringstream out;
    printScores(out, perFrame, s);
    const std::string text = out.str();
    // Takes the last line: the search starts at size - 2 to pass over the final line end, and + 1
    // steps past the one before it. If there is no earlier line end, npos + 1 wraps to 0 and the
    // whole text is taken.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const json summary = json::parse(last);
    // Null keeps "nothing was detected" apart from a precision of 0.
    EXPECT_TRUE(summary["precision"].is_null());
    EXPECT_EQ(summary["frames"], 4);
    EXPECT_EQ(summary["id_switches"], 0);
}

TEST_F(SmallTruth, EachTruthObjectMatchedOncePerFrameNearestFirst) {
    auto lines = perfectLines();
    // Frame 3: a second detection near object 1, and one far from everything.
    json extra = lines[2]["objects"][0];
    // The copy is 4 px from object 1's centre, well inside the grown box with its half-side of
    // 18.75, so it is a real candidate and loses on distance alone.
    extra["cx"] = extra["cx"].get<double>() + 4.0;
    extra["id"] = 50;
    // Put first in the list so that matching in file order would pick id 50. Object 1 would then
    // go from 11 to 50 and back, which is two switches.
    lines[2]["objects"].insert(lines[2]["objects"].begin(), extra);
    lines[2]["objects"].push_back({{"id", 60}, {"cx", 5.0}, {"cy", 5.0}});
    const ScoreSummary s = score(lines);
    EXPECT_EQ(s.falsePositives, 2);
    EXPECT_EQ(s.truePositives, 10);
    EXPECT_EQ(s.idSwitches, 0);  // the exact detection, not the shifted one, was taken
}

// Side: scored over the detected true objects where truth and report both name one;
// a false positive's side and a detection without one take no part.
TEST_F(SmallTruth, SideAccuracyCountsDetectedObjectsWithASideOnBothParts) {
    for (json& f : truthJson["frames"])
        for (json& o : f["objects"]) o["side"] = o["truth_id"] == 1 ? "camera" : "render";
    std::istringstream in(truthJson.dump());
    std::string error;
    truth = Truth{};
    ASSERT_TRUE(parseTruth(in, "truth.json", truth, error)) << error;
    auto lines = perfectLines();
    for (json& l : lines)
        for (json& o : l["objects"]) o["side"] = o["id"] == 11 ? "camera" : "render";
    lines[3]["objects"][1]["side"] = "both";  // frame 4, object 2: wrong
    lines[4]["objects"][1].erase("side");     // frame 5, object 2: not scored
    lines[5]["objects"].push_back({{"id", 70}, {"cx", 5.0}, {"cy", 5.0}, {"side", "camera"}});
    const ScoreSummary s = score(lines);
    EXPECT_EQ(s.sideScored, 9);  // 10 detected true objects, one without a side
    EXPECT_EQ(s.sideCorrect, 8);
    EXPECT_DOUBLE_EQ(*s.sideAccuracy, 8.0 / 9.0);
    // Object 1 (camera) in frames 1-6; object 2 (render) in 3-6, "both" in frame 4.
    const std::map<std::string, std::map<std::string, int>> confusion = {
        {"camera", {{"camera", 6}}}, {"render", {{"both", 1}, {"render", 2}}}};
    EXPECT_EQ(s.sideConfusion, confusion);
    // No side anywhere in the report: nothing scored, the ratio undefined.
    EXPECT_FALSE(score(perfectLines()).sideAccuracy.has_value());
    lines[0]["objects"][0]["side"] = 3;
    std::string text;
    for (const json& l : lines) text += l.dump() + "\n";
    std::istringstream bad(text);
    std::vector<ReportFrame> report;
    EXPECT_FALSE(parseReport(bad, "run.jsonl", report, error));
    EXPECT_NE(error.find("run.jsonl:1: \"side\" must be a string"), std::string::npos) << error;
}

TEST_F(SmallTruth, AlignmentErrorIsTheMeanCornerDistance) {
    auto lines = perfectLines();
    // Frame 1 reported with the true transform shifted by (3, 4): 5 px at every corner.
    auto M = truthJson["frames"][0]["M"].get<std::vector<double>>();
    // With a divisor of 1, adding to the shift moves every corner by the same (3, 4), whose length
    // is 5.
    M[2] += 3.0;
    M[5] += 4.0;
    lines[0]["Mr"] = M;
    // Frame 2 with a zero third row: no finite error.
    lines[1]["Mr"] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    const ScoreSummary s = score(lines);
    EXPECT_NEAR(*perFrame[0].alignPx, 5.0, 1e-9);
    EXPECT_EQ(s.alignInvalid, 1);
    EXPECT_EQ(s.alignFrames, 5);
    EXPECT_NEAR(s.alignMaxPx, 5.0, 1e-9);
    // Frame 2 has no finite error and stays out of the mean: (5 + 0 + 0 + 0 + 0) / 5 = 1.
    EXPECT_NEAR(s.alignMeanPx, 1.0, 1e-9);
}

TEST(GrownBox, BordersAreAt125PercentAboutTheCentre) {
    struct Case {
        const char* name;
        double x, y;
        bool inside;
    };
    // Box 40x20 at (100, 50): centre (120, 60), grown half-sides 25 and 12.5.
    const Case cases[] = {
        {"centre", 120, 60, true},
        {"right border", 145, 60, true},
        {"just past right", 145.01, 60, false},
        {"left border", 95, 60, true},
        {"bottom border", 120, 72.5, true},
        {"just past top", 120, 47.49, false},
        {"inside grown corner", 144, 72, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The border values are exact in binary, so the inclusive edges can be tested without a
        // tolerance. The corner case (144, 72) lies at 0.96 of both half-sides: inside the
        // rectangle, but outside an ellipse of the same size.
        EXPECT_EQ(insideGrownBox(c.x, c.y, {100, 50, 40, 20}), c.inside);
    }
}

TEST(ParseReport, MalformedLinesNameTheFileAndLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* where;
    };
    const Case cases[] = {
        {"broken JSON", "{\"frame\": 1}\n{\"frame\": 2,\n", "run.jsonl:2: "},
        {"no frame", "{\"frame\": 1}\n\n{\"matches\": 3}\n", "run.jsonl:3: "},
        {"Mr of 8 numbers", "{\"frame\": 1, \"Mr\": [1,0,0,0,1,0,0,0]}\n", "run.jsonl:1: "},
        {"frame as text", "{\"frame\": \"1\"}\n", "run.jsonl:1: "},
        {"duplicate frame", "{\"frame\": 1}\n{\"frame\": 1}\n", "run.jsonl:2: "},
        {"object without a centre", "{\"frame\": 1, \"objects\": [{\"id\": 1}]}\n",
         "run.jsonl:1: "},
        {"array line", "[1, 2]\n", "run.jsonl:1: "},
        // Read as a signed number this is frame -1.
        {"frame of 2^64 - 1", "{\"frame\": 18446744073709551615}\n", "run.jsonl:1: "},
        {"frame beyond the int range", "{\"frame\": 2147483648}\n", "run.jsonl:1: "},
        {"fractional id", "{\"frame\": 1, \"objects\": [{\"id\": 1.5, \"cx\": 1, \"cy\": 2}]}\n",
         "run.jsonl:1: "},
        {"objects not an array", "{\"frame\": 1}\n{\"frame\": 2, \"objects\": {}}\n",
         "run.jsonl:2: "},
        {"cx without cy or box", "{\"frame\": 1, \"objects\": [{\"id\": 1, \"cx\": 4}]}\n",
         "run.jsonl:1: "},
        {"a box of three numbers", "{\"frame\": 1, \"objects\": [{\"box\": [1, 2, 3]}]}\n",
         "run.jsonl:1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        std::vector<ReportFrame> frames;
        std::string error;
        EXPECT_FALSE(parseReport(in, "run.jsonl", frames, error));
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
}

// An object's centre is its cx and cy, or the centre of its box when either is absent.
TEST(ParseReport, CentreFromCxCyOrFromTheBox) {
    std::istringstream in(
        "{\"frame\": 1, \"objects\": [{\"id\": 3, \"box\": [10, 20, 30, 40]}, "
        "{\"cx\": 7, \"box\": [0, 0, 5, 5]}, {\"cx\": 7, \"cy\": 8, \"box\": [0, 0, 5, 5]}]}\n");
    std::vector<ReportFrame> frames;
    std::string error;
    ASSERT_TRUE(parseReport(in, "run.jsonl", frames, error)) << error;
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<ReportObject>& o = *frames[0].objects;
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(*o[0].id, 3);
    EXPECT_DOUBLE_EQ(o[0].cx, 25.0);
    EXPECT_DOUBLE_EQ(o[0].cy, 40.0);
    EXPECT_FALSE(o[1].id.has_value());
    EXPECT_DOUBLE_EQ(o[1].cx, 2.5);
    EXPECT_DOUBLE_EQ(o[1].cy, 2.5);
    EXPECT_DOUBLE_EQ(o[2].cx, 7.0);
    EXPECT_DOUBLE_EQ(o[2].cy, 8.0);
}

TEST(ParseReport, ACutOffLastLineIsSkippedWithAWarning) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t frames;
        bool warned;
    };
    // What decides is whether the unended last line parses: a whole object without its line end is
    // kept and gives no warning, while a fragment as short as one byte is dropped with one.
    const Case cases[] = {
        {"cut in the middle", "{\"frame\": 1}\n{\"frame\": 2}\n{\"frame\": 3, \"Mr\": [1, 0", 2,
         true},
        {"cut after one byte", "{\"frame\": 1}\n{", 1, true},
        {"whole last line without its line end", "{\"frame\": 1}\n{\"frame\": 2}", 2, false},
        {"every line whole", "{\"frame\": 1}\n{\"frame\": 2}\n", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        std::vector<ReportFrame> frames;
        std::string error, warning;
        EXPECT_TRUE(parseReport(in, "run.jsonl", frames, error, &warning)) << error;
        EXPECT_EQ(frames.size(), c.frames);
        EXPECT_EQ(!warning.empty(), c.warned) << warning;
        if (c.warned) {
            EXPECT_NE(warning.find("incomplete"), std::string::npos) << warning;
        }
    }
}

TEST(ParseTruth, BrokenTruthNamesTheFileAndLine) {
    std::istringstream broken("{\n \"width\": 10,\n \"height\": ,\n}");
    Truth truth;
    std::string error;
    EXPECT_FALSE(parseTruth(broken, "truth.json", truth, error));
    // The truth is one JSON document spread over several lines, so the line named is the one where
    // parsing stopped: the third, where a value is missing after "height".
    EXPECT_EQ(error.rfind("truth.json:3: ", 0), 0u) << error;

    // This is valid JSON with an M of one number, so the fault is in the content and the message
    // must name the element, here frames[0].
    std::istringstream badM(
        R"({"width": 10, "height": 10, "frames": [{"frame": 1, "M": [1], "objects": []}]})");
    EXPECT_FALSE(parseTruth(badM, "truth.json", truth, error));
    EXPECT_NE(error.find("frames[0]"), std::string::npos) << error;
}

// Two still truth objects, 20x20 boxes at x = 0 and x = 100 (centres (10, 10) and
// (110, 10)), in frames 1..frames.
Truth twoStillObjects(int frames) {
    Truth truth;
    truth.width = 400;
    truth.height = 400;
    for (int n = 1; n <= frames; ++n) {
        TruthFrame f;
        f.M = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        f.objects.push_back({1, {0, 0, 20, 20}, 10, 10, std::nullopt});
        f.objects.push_back({2, {100, 0, 20, 20}, 110, 10, std::nullopt});
        truth.frames.emplace(n, f);
    }
    return truth;
}

// Scores a tracks file's text against the truth, every truth frame scored.
ScoreSummary scoreTracks(const Truth& truth, const char* tracks,
                         std::vector<FrameScore>& perFrame) {
    std::istringstream in(tracks);
    std::vector<ReportFrame> frames;
    std::string error;
    EXPECT_TRUE(parseTracks(in, "tracks.txt", frames, error)) << error;
    addTruthFramesWithoutTracks(truth, frames);
    return scoreReport(truth, frames, perFrame);
}

// MOTA and IDF1 worked out by hand from the CLEAR MOT and identity definitions. The
// tracks lines are 1-based, as the format has them: "1,7,1,1,20,20" is the box at 0, 0.
TEST(TrackingFigures, HandComputedCases) {
    struct Case {
        const char* name;
        int frames;
        const char* tracks;  // MOTChallenge lines
        int truth, misses, falsePositives, switches;
        double mota;
        int idtp, idfp, idfn;
        double idf1;
    } cases[] = {
        {"a miss, a false positive, then both objects under new ids",
         // Frame 3 misses object 2; frame 2 has a stray 9; in frame 4 object 1 takes
         // 8 (it had 7) and object 2 takes 5 (it had 8): two switches. Identity: 1-7
         // in 3 frames and 2-8 in 2 beat 1-8 and 2-5 in one each.
         4,
         "1,7,1,1,20,20,1,-1,-1,-1\n1,8,101,1,20,20,1,-1,-1,-1\n"
         "2,7,1,1,20,20,1,-1,-1,-1\n2,8,101,1,20,20,1,-1,-1,-1\n2,9,291,291,20,20,1,-1,-1,-1\n"
         "3,7,1,1,20,20,1,-1,-1,-1\n"
         "4,8,1,1,20,20,1,-1,-1,-1\n4,5,101,1,20,20,1,-1,-1,-1\n",
         8, 1, 1, 2, 0.5, 5, 3, 3, 10.0 / 16.0},
        {"ids paired over the whole run, not the largest overlap first",
         // id 1 is on object 1 in frames 1-3, then on object 2; id 2 on object 1 in
         // frames 4-5. Pairing 1-1 (3 frames) first would leave 2-2 with none; 1-2
         // and 2-1 give 2 + 2.
         5,
         "1,1,1,1,20,20\n2,1,1,1,20,20\n3,1,1,1,20,20\n"
         "4,1,101,1,20,20\n4,2,1,1,20,20\n5,1,101,1,20,20\n5,2,1,1,20,20\n",
         10, 3, 0, 1, 0.6, 4, 3, 6, 8.0 / 17.0},
        {"the previous frame's pairing is kept while it holds, though another is nearer",
         // Frame 2: id 7 moved 8 px right, still inside the grown box; id 9 sits
         // exactly on object 1 and is the false positive.
         2, "1,7,1,1,20,20\n1,20,101,1,20,20\n2,7,9,1,20,20\n2,9,1,1,20,20\n2,20,101,1,20,20\n", 4,
         0, 1, 0, 0.75, 4, 1, 0, 8.0 / 9.0},
        {"truth frames without lines count every object as missed", 4,
         "1,7,1,1,20,20\n1,8,101,1,20,20\n", 8, 6, 0, 0, 0.25, 2, 0, 6, 4.0 / 10.0},
        {"a kept id that leaves its object is a false positive and the object a miss",
         // Frame 2: id 7, paired with object 1 in frame 1, sits at x = 50, outside both
         // grown boxes; the pairing is not kept.
         2, "1,7,1,1,20,20\n1,8,101,1,20,20\n2,7,41,1,20,20\n2,8,101,1,20,20\n", 4, 1, 1, 0, 0.5, 3,
         1, 1, 0.75},
        {"an object missed for a frame and then under another id counts one switch",
         // Object 1 has id 7 in frame 1, nothing in frame 2, id 9 in frame 3.
         3, "1,7,1,1,20,20\n1,8,101,1,20,20\n2,8,101,1,20,20\n3,9,1,1,20,20\n3,8,101,1,20,20\n", 6,
         1, 0, 1, 1.0 - 2.0 / 6.0, 4, 1, 2, 8.0 / 11.0},
        {"a centre just outside the grown box does not count",
         // 25% growth: object 1's grown box ends at x = 22.5; this centre is at 23.
         1, "1,7,14,1,20,20\n1,8,101,1,20,20\n", 2, 1, 1, 0, 0.0, 1, 1, 1, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FrameScore> perFrame;
        const ScoreSummary s = scoreTracks(twoStillObjects(c.frames), c.tracks, perFrame);
        EXPECT_EQ(s.frames, c.frames);
        EXPECT_EQ(s.motTruth, c.truth);
        EXPECT_EQ(s.motMisses, c.misses);
        EXPECT_EQ(s.motFalsePositives, c.falsePositives);
        EXPECT_EQ(s.motSwitches, c.switches);
        ASSERT_TRUE(s.mota.has_value());
        EXPECT_DOUBLE_EQ(*s.mota, c.mota);
        EXPECT_EQ(s.idTruePositives, c.idtp);
        EXPECT_EQ(s.idFalsePositives, c.idfp);
        EXPECT_EQ(s.idFalseNegatives, c.idfn);
        ASSERT_TRUE(s.idf1.has_value());
        EXPECT_DOUBLE_EQ(*s.idf1, c.idf1);
    }
}

// A tracking figure with nothing to measure is null: MOTA without truth objects, the
// identity ratios without objects on their side. Truth frames 1-2 without objects, or
// with two; tracks with an output in frame 1, or none.
TEST(TrackingFigures, NothingToMeasureIsNull) {
    struct Case {
        const char* name;
        bool truthObjects;
        const char* tracks;
        bool mota, idf1, idp, idr;
    } cases[] = {
        {"no truth objects, no output", false, "", false, false, false, false},
        {"no truth objects, one output", false, "1,7,1,1,20,20\n", false, true, true, false},
        {"truth objects, no output", true, "", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Truth truth = twoStillObjects(2);
        if (!c.truthObjects)
            for (auto& [n, f] : truth.frames) f.objects.clear();
        std::vector<FrameScore> perFrame;
        const ScoreSummary s = scoreTracks(truth, c.tracks, perFrame);
        EXPECT_EQ(s.mota.has_value(), c.mota);
        EXPECT_EQ(s.idf1.has_value(), c.idf1);
        EXPECT_EQ(s.idPrecision.has_value(), c.idp);
        EXPECT_EQ(s.idRecall.has_value(), c.idr);
        if (c.idf1) {
            EXPECT_EQ(*s.idf1, 0.0);
        }
        if (c.mota) {
            EXPECT_EQ(*s.mota, 0.0);  // every truth object missed
        }
        std::ostringstream out;
        printScores(out, perFrame, s);
        const std::string text = out.str();
        const json summary = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
        EXPECT_EQ(summary["mota"].is_null(), !c.mota);
        EXPECT_EQ(summary["idf1"].is_null(), !c.idf1);
        EXPECT_NE(text.find(c.mota ? "MOTA 0.000;" : "MOTA -;"), std::string::npos) << text;
    }
}

// In a report, an object without an id (an unconfirmed track) is detected but is not
// tracker output.
TEST(TrackingFigures, ReportObjectsWithoutIdAreNotTrackerOutput) {
    // The truth has three frames but the report has one, and the others are not filled in here, so
    // the figures cover two truth objects.
    const Truth truth = twoStillObjects(3);
    std::istringstream in(
        "{\"frame\": 1, \"objects\": [{\"cx\": 10, \"cy\": 10}, "
        "{\"id\": 3, \"cx\": 110, \"cy\": 10}]}\n");
    std::vector<ReportFrame> frames;
    std::string error;
    ASSERT_TRUE(parseReport(in, "run.jsonl", frames, error)) << error;
    std::vector<FrameScore> perFrame;
    const ScoreSummary s = scoreReport(truth, frames, perFrame);
    EXPECT_EQ(s.truePositives, 2);  // only the report's frame is scored
    EXPECT_EQ(s.motTruth, 2);
    // Object 1 is found by the detection without an id, which counts as a true positive but leaves
    // the object missed for tracking. With IDTP 1, IDFP 0 and IDFN 1, IDF1 is 2 / 3.
    EXPECT_EQ(s.motMisses, 1);
    EXPECT_DOUBLE_EQ(*s.mota, 0.5);
    EXPECT_DOUBLE_EQ(*s.idf1, 2.0 / 3.0);

    std::ostringstream out;
    printScores(out, perFrame, s);
    const std::string text = out.str();
    const json summary = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
    EXPECT_DOUBLE_EQ(summary["mota"].get<double>(), 0.5);
    EXPECT_EQ(summary["mot_misses"], 1);
    // 2/3 has no short decimal form, so this also requires the summary to print ratios at full
    // double precision.
    EXPECT_DOUBLE_EQ(summary["idf1"].get<double>(), 2.0 / 3.0);
}

TEST(ParseTracks, ReadsMotLines) {
    // Nine or ten columns, CRLF line ends, blank lines, frames out of order.
    std::istringstream in("2,4,11.5,21,30,40,1,-1,-1,-1\r\n\n1,3,1,1,8,6,0.9,-1,-1\n2,5,1,1,2,2\n");
    std::vector<ReportFrame> frames;
    std::string error;
    ASSERT_TRUE(parseTracks(in, "tracks.txt", frames, error)) << error;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame, 2);
    EXPECT_EQ(frames[0].line, 1);
    ASSERT_EQ(frames[0].objects->size(), 2u);
    EXPECT_EQ(*(*frames[0].objects)[0].id, 4);
    EXPECT_DOUBLE_EQ((*frames[0].objects)[0].cx, 25.5);
    EXPECT_DOUBLE_EQ((*frames[0].objects)[0].cy, 40.0);
    // The 1-based box made 0-based.
    EXPECT_EQ(*(*frames[0].objects)[0].box, (std::array<double, 4>{10.5, 20, 30, 40}));
    EXPECT_EQ(*(*frames[0].objects)[1].id, 5);
    EXPECT_EQ(frames[1].frame, 1);
    EXPECT_FALSE(frames[1].Mr.has_value());
}

TEST(ParseTracks, MalformedLinesNameTheFileAndLine) {
    const struct Case {
        const char* name;
        const char* text;
        const char* where;
    } cases[] = {
        {"too few columns", "1,2,0,0,5,5\n1,3,0,0\n", "tracks.txt:2: "},
        {"a word", "1,x,0,0,5,5\n", "tracks.txt:1: "},
        {"fractional frame", "1.5,2,0,0,5,5\n", "tracks.txt:1: "},
        {"not finite", "1,2,0,0,nan,5\n", "tracks.txt:1: "},
        {"empty field", "1,2,,0,5,5\n", "tracks.txt:1: "},
        {"an id twice in a frame", "1,2,0,0,5,5\n2,2,0,0,5,5\n1,2,9,9,5,5\n", "tracks.txt:3: "},
        {"five columns", "1,2,0,0,5\n", "tracks.txt:1: "},
        {"an id beyond the int range", "1,2147483648,0,0,5,5\n", "tracks.txt:1: "},
        {"a frame beyond the int range", "1,2,0,0,5,5\n-2147483649,2,0,0,5,5\n", "tracks.txt:2: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        std::vector<ReportFrame> frames;
        std::string error;
        EXPECT_FALSE(parseTracks(in, "tracks.txt", frames, error));
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
}

TEST(BoxIou, OverlapOverUnion) {
    const struct Case {
        const char* name;
        std::array<double, 4> a, b;
        double iou;
    } cases[] = {
        {"the same box", {10, 20, 30, 40}, {10, 20, 30, 40}, 1.0},
        {"the left half", {0, 0, 20, 20}, {0, 0, 10, 20}, 0.5},
        {"shifted 5 of 20", {0, 0, 20, 20}, {5, 0, 20, 20}, 300.0 / 500.0},
        {"shifted both ways", {0, 0, 20, 20}, {10, 10, 20, 20}, 100.0 / 700.0},
        {"edges touching", {0, 0, 20, 20}, {20, 0, 20, 20}, 0.0},
        {"apart", {0, 0, 20, 20}, {50, 50, 5, 5}, 0.0},
        {"an empty box", {0, 0, 20, 20}, {5, 5, 0, 10}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(boxIou(c.a, c.b), c.iou);
        EXPECT_DOUBLE_EQ(boxIou(c.b, c.a), c.iou);
    }
}

TEST(ParseMotTruth, FramesFromOneBoxesZeroBasedUnconsideredLinesLeftOut) {
    std::istringstream in(
        "3,2,11,21,30,40,1,1,1.0\n1,1,1,1,8,6,1,1,0.5\n3,7,50,50,9,9,0,8,1.0\n3,1,1,1,8,6\n");
    Truth truth;
    std::string error;
    ASSERT_TRUE(parseMotTruth(in, "gt.txt", truth, error)) << error;
    EXPECT_TRUE(truth.boxesOnly);
    ASSERT_EQ(truth.frames.size(), 3u);  // 1, 2 (no lines) and 3
    EXPECT_TRUE(truth.frames.at(2).objects.empty());
    const auto& f3 = truth.frames.at(3).objects;
    ASSERT_EQ(f3.size(), 2u);  // id 7 has a 0 in its seventh field
    EXPECT_EQ(f3[0].truthId, 2);
    EXPECT_EQ(f3[0].box, (std::array<double, 4>{10, 20, 30, 40}));
    EXPECT_DOUBLE_EQ(f3[0].cx, 25.0);
    EXPECT_DOUBLE_EQ(f3[0].cy, 40.0);

    const struct Case {
        const char* name;
        const char* text;
        const char* where;
    } bad[] = {
        {"frame 0", "1,1,1,1,5,5\n0,2,1,1,5,5\n", "gt.txt:2: "},
        {"no width", "1,1,1,1,0,5\n", "gt.txt:1: "},
        {"a word", "1,1,1,1,5,five\n", "gt.txt:1: "},
        {"an id twice in a frame", "1,1,1,1,5,5\n1,1,9,9,5,5\n", "gt.txt:2: "},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        std::istringstream text(c.text);
        EXPECT_FALSE(parseMotTruth(text, "gt.txt", truth, error));
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
}

// Scoring against MOTChallenge truth, worked out by hand. Objects 1 and 2 are 20x20
// at 0-based (0, 0) and (100, 0); frame 3 has no truth line, frame 4 a third object
// that the evaluation leaves out (seventh field 0).
//  frame 1: id 1 on object 1; id 2 on object 2's left half (IoU exactly 0.5): both count.
//  frame 2: id 1 shifted 7 px (IoU 260/540 < 0.5, though its centre is inside the
//           grown box): a false positive and a miss; id 2 on object 2.
//  frame 3: id 5 where nothing is: a false positive.
//  frame 4: ids 1 and 2 exchanged: two switches.
// Truth 6, misses 1, false positives 2, switches 2: MOTA = 1 - 5/6. Identity: 1-1 (1
// frame) and 2-2 (2) beat 1-2 and 2-1 (1 each): IDTP 3, IDFP 7 - 3, IDFN 6 - 3,
// IDF1 = 6 / 13.
TEST(TrackingFigures, MotTruthPairsBoxesByIou) {
    std::istringstream gt(
        "1,1,1,1,20,20,1,1,1\n1,2,101,1,20,20,1,1,1\n2,1,1,1,20,20,1,1,1\n"
        "2,2,101,1,20,20,1,1,1\n4,1,1,1,20,20,1,1,1\n4,2,101,1,20,20,1,1,1\n"
        "4,3,201,1,20,20,0,8,1\n");
    std::istringstream tracks(
        "1,1,1,1,20,20,1,-1,-1,-1\n1,2,101,1,10,20,1,-1,-1,-1\n"
        "2,1,8,1,20,20,1,-1,-1,-1\n2,2,101,1,20,20,1,-1,-1,-1\n"
        "3,5,51,51,20,20,1,-1,-1,-1\n"
        "4,2,1,1,20,20,1,-1,-1,-1\n4,1,101,1,20,20,1,-1,-1,-1\n");
    Truth truth;
    std::vector<ReportFrame> frames;
    std::string error;
    ASSERT_TRUE(parseMotTruth(gt, "gt.txt", truth, error)) << error;
    ASSERT_TRUE(parseTracks(tracks, "tracks.txt", frames, error)) << error;
    addTruthFramesWithoutTracks(truth, frames);
    std::vector<FrameScore> perFrame;
    const ScoreSummary s = scoreReport(truth, frames, perFrame);
    EXPECT_EQ(s.frames, 4);
    EXPECT_EQ(s.alignFrames, 0);
    EXPECT_EQ(s.truePositives, 5);
    EXPECT_EQ(s.falsePositives, 2);
    EXPECT_EQ(s.falseNegatives, 1);
    EXPECT_EQ(s.motTruth, 6);
    EXPECT_EQ(s.motMisses, 1);
    EXPECT_EQ(s.motFalsePositives, 2);
    EXPECT_EQ(s.motSwitches, 2);
    EXPECT_DOUBLE_EQ(*s.mota, 1.0 / 6.0);
    EXPECT_EQ(s.idTruePositives, 3);
    EXPECT_EQ(s.idFalsePositives, 4);
    EXPECT_EQ(s.idFalseNegatives, 3);
    EXPECT_DOUBLE_EQ(*s.idf1, 6.0 / 13.0);
}

}  // namespace
}  // namespace scenediff
