// The frame loop through the real binary, headless, on small JPEG datasets.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

// A plain textured scene: the same for A and B, so nothing differs.
cv::Mat plainScene(int) {
    // The frame number is not used, so each frame of a dataset built from this is the same
    // picture. cv::Mat takes rows first: the image is 64 wide and 48 high.
    cv::Mat img(48, 64, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::rectangle(img, cv::Rect(10, 10, 12, 9), cv::Scalar(200, 210, 220), cv::FILLED);
    cv::rectangle(img, cv::Rect(36, 20, 9, 14), cv::Scalar(30, 40, 50), cv::FILLED);
    return img;
}

// Counts whole lines that equal the given text, so a line that merely contains it is not counted.
// The cast keeps the comparison with plain int literals free of a signed/unsigned mix.
int countLines(const std::string& out, const std::string& line) {
    const auto all = lines(out);
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

// Printed once for a pair that was read and passed its checks, so counting it tells how many pairs
// a run got through. It has to match the program's text to the last dot, since countLines compares
// whole lines.
const char* const kShowing = "Showing the Real Camera Image and the Ogre Simulated Image..";

TEST(FrameLoop, RunsExactlyTheRequestedFramesWithPlainNames) {
    const std::string root = freshDir("data");
    writeDataset(root, 23, plainScene, plainScene);
    // A screenshot 24 that can't be decoded would end the run if it were opened.
    std::ofstream(fs::path(root) / "4-25-10/orgB/screenshot_24.jpg") << "not an image";
    // Guards the lower end as screenshot 24 guards the upper one: a range that began at 0 would
    // run into this file.
    std::ofstream(fs::path(root) / "4-25-10/orgB/screenshot_0.jpg") << "not an image";

    // No --frames here, so the 23 lines expected below check the default range, not one that was
    // asked for.
    RunResult all = runScenediff({"--headless", root});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(countLines(all.out, kShowing), 23);

    // Frames 7..9 only: screenshot_7.jpg, not screenshot_07.jpg.
    fs::remove_all(root + "/4-25-10/orgB/screenshot_1.jpg");
    // Both ends count: 7, 8 and 9 make three pairs. With A of frame 1 already deleted, status 0
    // also shows that frames before the range are not needed.
    RunResult some = runScenediff({"--headless", "--frames", "7-9", root});
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(countLines(some.out, kShowing), 3);
}

TEST(FrameLoop, ConsoleLinesOfAPairInOrder) {
    const std::string root = freshDir("data");
    writeDataset(root, 1, plainScene, plainScene);
    RunResult r = runScenediff({"--headless", "--frames", "1-1", root});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    auto at = [&](const std::string& l) {
        // Index of the first equal line, or out.size() when there is none. The assertions below
        // rely on that: a missing first or second line fails its "less than" check, and a missing
        // third one fails the bounds check.
        return std::find(out.begin(), out.end(), l) - out.begin();
    };
    const auto showing = at(kShowing);
    const auto calculating = at("Calculating Mr from the two high resolution images....");
    const auto warping = at("Warping A to B at scale 1");
    ASSERT_LT(showing, calculating);
    ASSERT_LT(calculating, warping);
    // Keeps the row indices warping + 1 to warping + 3 inside the output; it has to be an ASSERT
    // because the loop reads those elements.
    ASSERT_LT(static_cast<std::size_t>(warping + 3), out.size());
    // Three rows of Mr, each three "%lf " numbers.
    for (int i = 1; i <= 3; ++i) {
        const std::string& row = out[static_cast<std::size_t>(warping + i)];
        // A space follows each number, the last one included, so three numbers give three spaces
        // and not two.
        EXPECT_EQ(std::count(row.begin(), row.end(), ' '), 3) << row;
    }
    // A and B are identical, so there is nothing to measure between, yet the distance line is
    // still expected, with zero, as the end of the output.
    EXPECT_EQ(out.back(), "Distance between objects 0 and 1 is 0.000000 pixels.");
}

TEST(FrameLoop, BadInputEndsWithStatus2AndNamesTheFile) {
    const std::string root = freshDir("data");
    writeDataset(root, 3, plainScene, plainScene);
    const std::string b2 = root + "/4-25-10/runB2/screenshot_2.jpg";
    const std::string a3 = root + "/4-25-10/orgB/screenshot_3.jpg";

    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below can't capture anything; that is why both
        // paths are passed as arguments.
        void (*prepare)(const std::string& b2, const std::string& a3);
        const char* frames;
        std::string expectInError;
        int framesShown;
    } cases[] = {
        {"missing B of frame 2", [](const std::string& b, const std::string&) { fs::remove(b); },
         "1-3", "screenshot_2.jpg", 1},
        {"A of frame 3 is text",
         [](const std::string&, const std::string& a) { std::ofstream(a) << "hello"; }, "1-3",
         "screenshot_3.jpg", 2},
        {"A of frame 3 larger than B",
         [](const std::string&, const std::string& a) {
             // A valid JPEG of 50 rows against B's 48, so decoding succeeds and the size
             // comparison is what has to fail.
             cv::imwrite(a, cv::Mat(50, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
         },
         "3-3", "differ in size", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the damage of the case before. Otherwise B of frame 2 would still be missing in
        // the second case, and its run would stop after one pair instead of two.
        writeDataset(root, 3, plainScene, plainScene);
        c.prepare(b2, a3);
        RunResult r = runScenediff({"--headless", "--frames", c.frames, root});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.expectInError), std::string::npos) << r.err;
        EXPECT_EQ(countLines(r.out, kShowing), c.framesShown);
    }
}

TEST(FrameLoop, ArgumentErrorsGiveUsageAndStatus2) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"unknown option", {"--no-such-option"}},  {"frames out of order", {"--frames", "9-3"}},
        {"frames malformed", {"--frames", "x-3"}}, {"frames without range", {"--frames", "7"}},
        {"negative seed", {"--seed", "-4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = runScenediff(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
        // Errors go to standard error alone. Help, below, is the opposite: it was asked for, so it
        // comes on standard output with status 0.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    RunResult help = runScenediff({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--report"), std::string::npos);
}

// A mistyped option is named with the nearest one, the dataset never blamed and no
// help printed; a run that read no pair prints no summary; the usage line names
// the program.
TEST(FrameLoop, MistypedOptionsAndRunsThatNeverStarted) {
    const std::string root = freshDir("data");
    writeDataset(root, 1, plainScene, plainScene);
    const RunResult typo = runScenediff({"--aling", "robust", root});
    EXPECT_EQ(typo.status, 2);
    // Compares the whole text, so an extra line, such as a complaint about the dataset or the
    // help, would fail here.
    EXPECT_EQ(typo.err,
              "scenediff: unknown option '--aling'; did you mean --align? (scenediff --help "
              "lists them all)\n");
    const RunResult missing = runScenediff({"--headless", root + "/none"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(lines(missing.err).size(), 1u) << missing.err;
    EXPECT_EQ(missing.err.find("pairs done"), std::string::npos) << missing.err;
    const RunResult done = runScenediff({"--headless", "--frames", "1-1", root});
    // The singular matters: "1 pair done" is not found in "1 pairs done".
    EXPECT_NE(lines(done.err).back().find("1 pair done"), std::string::npos) << done.err;
    const RunResult help = runScenediff({"--help"});
    EXPECT_NE(help.out.find("Usage: scenediff [OPTIONS]"), std::string::npos) << help.out;
}

TEST(FrameLoop, ReportHasOneParsableLinePerPair) {
    const std::string root = freshDir("data");
    writeDataset(root, 4, plainScene, plainScene);
    const std::string report = root + "/report.jsonl";
    RunResult r = runScenediff({"--headless", "--frames", "2-4", "--report", report, root});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(report);
    std::string line;
    // The frame number due next. Lines for frames 2, 3 and 4 raise it to 5, so the check after the
    // loop catches a report that is empty or too short, which the loop alone would let pass.
    int expected = 2;
    while (std::getline(in, line)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        EXPECT_EQ(j.at("frame").get<int>(), expected++);
    }
    EXPECT_EQ(expected, 5);
}

TEST(FrameLoop, NoDisplayFallsBackToHeadless) {
    const std::string root = freshDir("data");
    writeDataset(root, 1, plainScene, plainScene);
    // The env prefix removes the variables for both X11 and Wayland, and --headless is left out on
    // purpose: the program has to find out by itself that there is no display.
    RunResult r = runScenediff({"--frames", "1-1", root}, ".", "env -u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("headless"), std::string::npos);
}

TEST(FrameLoop, PausesFromTheFirstPairWithTwoObjectsThenEveryPair) {
    const std::string root = freshDir("data");
    writeDataset(root, 5, twoObjectsAtFrame3, flatScene);
    const std::string kPrompt = "PRESS a key to continue.....";

    // The one code given to --keys answers the prompts of all three pausing frames; 13 lets the
    // run go on, while 27 in the second run ends it.
    RunResult r = runScenediff({"--headless", "--frames", "1-5", "--keys", "13", root});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    // The prompt follows the distance lines of frames 3, 4 and 5, after a blank line.
    std::vector<std::string> afterDistance;
    // Written as i + 2 < size because size() - 2 would wrap around to a huge number for output of
    // fewer than two lines. In the condition, rfind with position 0 is a "starts with" test.
    for (std::size_t i = 0; i + 2 < out.size(); ++i)
        if (out[i].rfind("Distance between objects 0 and 1 is", 0) == 0 && out[i + 1].empty())
            afterDistance.push_back(out[i + 2]);
    EXPECT_EQ(afterDistance, std::vector<std::string>(3, kPrompt));
    // The same count over the whole output: no prompt appears anywhere but after those distance
    // lines, so frames 1 and 2 did not pause.
    EXPECT_EQ(countLines(r.out, kPrompt), 3);
    EXPECT_EQ(countLines(r.out, "Distance between objects 0 and 1 is 71.700767 pixels."), 1)
        << r.out;

    const std::string report = root + "/report.jsonl";
    RunResult esc =
        runScenediff({"--headless", "--frames", "1-5", "--keys", "27", "--report", report, root});
    // Stopping by key has its own status, apart from 0 for a finished run and 2 for bad input.
    EXPECT_EQ(esc.status, 1);
    // Every pair that finished before Esc has its line, the paused pair included.
    std::ifstream in(report);
    std::string line;
    // Incremented inside the comparison, so it counts the lines and also checks that they are
    // frames 1, 2, 3 in that order.
    int frames = 0;
    while (std::getline(in, line)) EXPECT_EQ(nlohmann::json::parse(line).at("frame"), ++frames);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(countLines(esc.out, kShowing), 3);  // nothing after frame 3 is loaded
    EXPECT_EQ(countLines(esc.out, kPrompt), 1);
}

TEST(FrameLoop, SavesShownImages) {
    const std::string root = freshDir("data");
    writeDataset(root, 2, plainScene, plainScene);
    const std::string images = root + "/images";
    RunResult r = runScenediff({"--headless", "--frames", "2-2", "--save-images", images, root});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"imageA-002.png", "imageB-002.png", "warped-002.png", "mask-002.png",
                             "Components-002.png", "objects-002.png"}) {
        SCOPED_TRACE(name);
        // imread gives an empty image for a missing file as well as for one it can't decode, so
        // one check covers both.
        const cv::Mat img = cv::imread(images + "/" + name, cv::IMREAD_UNCHANGED);
        EXPECT_FALSE(img.empty());
    }
}

// A: the flat scene with a square (an object) and a flat bar, which the default
// aspect limits (0.5-1.5) leave out.
cv::Mat squareAndBar(int n) {
    cv::Mat img = flatScene(n);
    cv::rectangle(img, cv::Rect(20, 70, 20, 20), cv::Scalar(250, 250, 250), cv::FILLED);
    // Height over width is 8 / 60, about 0.13: under the default lower limit of 0.5 but over the
    // 0.1 used in the last run of the test. The square's ratio is 1, inside both ranges.
    cv::rectangle(img, cv::Rect(60, 40, 60, 8), cv::Scalar(250, 250, 250), cv::FILLED);
    return img;
}

// The bar is listed in the report's "dropped" with its reason and drawn dashed in the
// overlay; the console is that of a run without either; wider limits make it an
// object, and nothing is listed.
TEST(FrameLoop, RegionsTheLimitsLeaveOutAreReportedAndDrawn) {
    const std::string root = freshDir("data");
    writeDataset(root, 1, squareAndBar, flatScene);
    const std::string report = root + "/report.jsonl", images = root + "/images";
    const RunResult plain = runScenediff({"--headless", "--frames", "1-1", root});
    const RunResult r = runScenediff({"--headless", "--frames", "1-1", "--report", report,
                                      "--save-images", images, root});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(countLines(r.out, "There are a total of 1 components above min size & shape."), 1);
    const nlohmann::json line = nlohmann::json::parse(lines(slurp(report)).at(0));
    ASSERT_EQ(line["objects"].size(), 1u);
    // The parsed line is const, and operator[] on a const json object must not be given a key it
    // lacks, so the key is asserted before it is used.
    ASSERT_TRUE(line.contains("dropped")) << line.dump();
    ASSERT_EQ(line["dropped"].size(), 1u) << line.dump();
    const nlohmann::json& d = line["dropped"][0];
    EXPECT_EQ(d["reason"], "aspect");
    const cv::Rect box(d["box"][0], d["box"][1], d["box"][2], d["box"][3]);
    // The mask's region is the bar give or take the smoothing.
    EXPECT_LE((box & cv::Rect(60, 40, 60, 8)).area(), 60 * 8);
    // At least 300 of the bar's 480 pixels have to lie in the reported box, which leaves room for
    // edges eaten by the smoothing.
    EXPECT_GE((box & cv::Rect(60, 40, 60, 8)).area(), 50 * 6) << box;
    // Pins the ratio down as height over width, computed from the very box that is reported.
    EXPECT_FLOAT_EQ(d["aspect"].get<float>(),
                    static_cast<float>(static_cast<double>(box.height) / box.width));
    // The area is that of the region itself, which doesn't fill its bounding box.
    EXPECT_LT(d["area"].get<int>(), box.area());
    // The top edge of the outline: dashes of 4 px, gaps of 4 px.
    const cv::Mat overlay = cv::imread(images + "/objects-001.png");
    ASSERT_FALSE(overlay.empty());
    const cv::Vec3b dash(200, 200, 200);
    // With a period of 8 px, offsets 0-3 and 8-11 are dashes and 4-7 a gap, so 1 and 9 hit dashes
    // and 5 the gap between them. Mat::at takes the row first, hence y before x.
    EXPECT_EQ(overlay.at<cv::Vec3b>(box.y, box.x + 1), dash);
    EXPECT_EQ(overlay.at<cv::Vec3b>(box.y, box.x + 9), dash);
    EXPECT_NE(overlay.at<cv::Vec3b>(box.y, box.x + 5), dash);

    const RunResult wide = runScenediff({"--headless", "--frames", "1-1", "--aspect", "0.1-1.5",
                                         "--report", report, root});
    ASSERT_EQ(wide.status, 0) << wide.err;
    const nlohmann::json wideLine = nlohmann::json::parse(lines(slurp(report)).at(0));
    EXPECT_EQ(wideLine["objects"].size(), 2u);
    EXPECT_FALSE(wideLine.contains("dropped")) << wideLine.dump();
}

}  // namespace
}  // namespace scenediff::e2e
