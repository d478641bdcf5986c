/*
 * Tests the step-by-step mask end to end, along with the two helpers that make its density levels
 * and write them as text. The fixture's run() feeds images and matches to computeMotionMaskLogged,
 * and its view callback stands in for the window: it stores a copy of what is shown and answers
 * with a scripted key. Each fixture test then checks some of the traces left behind: the returned
 * code, the mask, the shown images, the captured text and the log file in a private folder.
 * Expected values are worked out by hand from the formulas, so a changed gain, threshold or
 * message fails here.
 */
#include "change/motion_mask_logged.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace scenediff {
namespace {

constexpr int W = 40;
constexpr int H = 30;

const char* const Prompt = "\nPRESS a key to continue.....\n";

Matrix identity() {
    Matrix m(3, 3);
    m.setIdentity();
    return m;
}

// A file that cannot be opened reads as an empty string, so a log that was never written fails the
// comparison with expected text instead of throwing.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The log of an all-zero density image of W x H.
std::string zeroLog() {
    // The last column ends the line in place of the comma: 39 times "0 ," and then "0 \n" for W =
    // 40.
    std::string row;
    for (int x = 0; x < W; ++x) row += x + 1 < W ? "0 ," : "0 \n";
    std::string all;
    for (int y = 0; y < H; ++y) all += row;
    return all;
}

class LoggedMaskTest : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    std::filesystem::path log;
    // Copies of the images in pause order, so the index is the step: 0 is the difference, 1 the
    // match marks. Its size also picks the next key, so a test that calls run() twice must clear
    // it in between.
    std::vector<cv::Mat> shown;
    std::vector<int> keys;  // answers to the pauses in order; -1 after them
    std::string printed;

    void SetUp() override {
        // One folder per process: builds tested side by side on one machine share /tmp.
        dir = std::filesystem::temp_directory_path() /
              (std::string("scenediff-logged-") + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process numbers are reused, so a run that died before TearDown may have left this folder
        // behind with an old log in it.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        log = dir / "mlogfile.csv";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Passing cv::Mat by value copies only the header; the pixels stay shared with the caller's
    // images. An empty match list gives n = 0, the case without any density.
    int run(cv::Mat a, cv::Mat b, cv::Mat& out, const std::vector<Match>& matches,
            const std::string& logPath, const Matrix& Mr = identity()) {
        const MotionView view = [this](const cv::Mat& image) {
            // The clone is needed because a plain cv::Mat copy would share pixels that later steps
            // may overwrite.
            shown.push_back(image.clone());
            const std::size_t k = shown.size() - 1;
            return k < keys.size() ? keys[k] : -1;
        };
        testing::internal::CaptureStdout();
        const int r = computeMotionMaskLogged(a, b, out, static_cast<int>(matches.size()),
                                              matches.data(), Mr, view, logPath);
        printed = testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST(DensityLog, ValuesWithASpaceSeparatedByCommas) {
    cv::Mat levels = (cv::Mat_<std::uint8_t>(2, 3) << 12, 0, 255, 1, 2, 3);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    writeDensityLog(f, levels);
    // C requires repositioning between writing and reading the same stream; it also takes the read
    // back to the first byte.
    std::rewind(f);
    char buf[64] = {};
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, got), "12 ,0 ,255 \n1 ,2 ,3 \n");
}

TEST(LoggedDensityLevels, GainTruncationCapAndNoMatches) {
    // m = density * 1000 * 255, truncated, 255 above.
    cv::Mat density = (cv::Mat_<double>(1, 4) << 12.9 / 255000.0, 0.0, 1.0, 10.5 / 255000.0);
    cv::Mat levels;
    loggedDensityLevels(density, 1.0, levels);
    EXPECT_EQ(levels.at<std::uint8_t>(0, 0), 12);
    EXPECT_EQ(levels.at<std::uint8_t>(0, 1), 0);
    EXPECT_EQ(levels.at<std::uint8_t>(0, 2), 255);
    EXPECT_EQ(levels.at<std::uint8_t>(0, 3), 10);
    // The density still holds the values that gave 12, 255 and 10 above, so only W = 0 can explain
    // the zeros, and levels left from the first call must be overwritten.
    loggedDensityLevels(density, 0.0, levels);
    EXPECT_EQ(cv::countNonZero(levels), 0);
}

TEST_F(LoggedMaskTest, AMaskedDifferenceAboveFiftyIsKept) {
    // Uniform images stay uniform under the smoothing: the difference is exact.
    struct Case {
        const char* name;
        int difference;
        int want;
    } cases[] = {{"difference 50 is not above the threshold", 50, 0},
                 {"difference 51 is", 51, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        // A is 100 everywhere, so the non-zero rule keeps every pixel, and without matches the
        // density level is 0: the threshold alone decides.
        cv::Mat a(H, W, CV_8UC1, cv::Scalar(100)), b(H, W, CV_8UC1, cv::Scalar(100 + c.difference));
        cv::Mat out;
        ASSERT_EQ(run(a, b, out, {}, log.string()), 0);
        EXPECT_EQ(cv::countNonZero(out != c.want), 0);
        EXPECT_EQ(printed,
                  std::string("This is the direct difference of warped A and B \n") + Prompt +
                      "This is the set of matches used to calculate the mask on the "
                      "image difference\n" +
                      Prompt + "Sum of error = 0.000000\n" + "This is the mask based on imgA\n" +
                      Prompt + "This is the mask thresholded based on imgA\n" + Prompt +
                      "And this is the direct subtracted image masked by bw_mask AND "
                      "imgA \n" +
                      Prompt + "And this is the thresholded subtracted image \n" + Prompt);
        // One image for each of the six prompts in the expected text.
        ASSERT_EQ(shown.size(), 6u);
        EXPECT_EQ(shown[0].at<std::uint8_t>(5, 5), c.difference);
        EXPECT_EQ(slurp(log), zeroLog());
    }
}

TEST_F(LoggedMaskTest, ThePixelsNearAMatchAreRemovedAndWarpedAZeroIsKeptOut) {
    cv::Mat a(H, W, CV_8UC1, cv::Scalar(30)), b(H, W, CV_8UC1, cv::Scalar(230));
    // The end of colRange is exclusive: columns 34 to 39 are zeroed.
    a.colRange(34, 40).setTo(0);  // no warped A here: 0 in out whatever the difference
    // Predicted exactly by the identity: weight 1, so the density at the match is 1.
    const std::vector<Match> matches = {{10, 12, 10, 12}, {0, H - 1, 0, H - 1}};
    cv::Mat out;
    ASSERT_EQ(run(a, b, out, matches, log.string()), 0);
    EXPECT_NE(printed.find("Sum of error = 2.000000\n"), std::string::npos);
    EXPECT_EQ(out.at<std::uint8_t>(12, 10), 0);
    // 20 columns from the first match, which has half of the total weight 2: 255000 * 0.5 *
    // exp(-400 / 50) = 42.8, level 42, above 10, so the difference of 200 is removed.
    EXPECT_EQ(out.at<std::uint8_t>(12, 30), 0) << "within the density's reach";
    // The squared distance to the nearer match is 23^2 + 12^2 = 673, which gives about 0.18 and so
    // level 0: the difference stays.
    EXPECT_EQ(out.at<std::uint8_t>(0, 33), 255) << "far from both matches";
    // The density is 0 here too, so only the zero in warped A can hold this pixel at 0.
    EXPECT_EQ(out.at<std::uint8_t>(0, 37), 0);
    // The marks, clipped at the image border for the second match.
    const cv::Mat& marks = shown[1];
    EXPECT_EQ(marks.at<std::uint8_t>(12, 10), 0);
    EXPECT_EQ(marks.at<std::uint8_t>(13, 9), 255);
    EXPECT_EQ(marks.at<std::uint8_t>(13, 11), 255);
    EXPECT_EQ(marks.at<std::uint8_t>(12, 11), 255);
    EXPECT_EQ(marks.at<std::uint8_t>(H - 1, 0), 0);
    EXPECT_EQ(marks.at<std::uint8_t>(H - 1, 1), 255);
    // Row 12 of the log holds W values; at the first match the density is capped.
    std::ifstream in(log);
    std::string line;
    // Leaves line holding row 12, the thirteenth line of the log.
    for (int y = 0; y <= 12; ++y) std::getline(in, line);
    std::vector<int> values;
    std::stringstream ss(line);
    // std::stoi stops at the space after each number. The last value has no comma after it, so the
    // row splits into exactly W cells with no empty one at the end.
    for (std::string cell; std::getline(ss, cell, ',');) values.push_back(std::stoi(cell));
    ASSERT_EQ(values.size(), static_cast<std::size_t>(W));
    EXPECT_EQ(values[10], 255);
}

TEST_F(LoggedMaskTest, WeightsFollowHowWellMrPredictsEachMatch) {
    // Mr shifts by (3, 4). Match 1, (10, 10) -> (13, 14), is predicted exactly: weight
    // 1. Match 2, (20, 5) -> (26, 13), is predicted at (23, 9), 5 pixels off: weight
    // 1 / 5. W = 1.2. The log then holds m = trunc(255000 * (exp(-d1^2 / 50) / 1.2 +
    // exp(-d2^2 / 50) * 0.2 / 1.2)), at most 255, d1 and d2 the distances to (13, 14)
    // and (26, 13): by hand, 131 at (43, 13), 65 at (44, 13), 174 at (26, 30).
    Matrix Mr = identity();
    Mr[0][2] = 3;
    Mr[1][2] = 4;
    // Equal images: this test reads only the log and the printed sum, and the mask plays no part.
    const cv::Mat a(40, 80, CV_8UC1, cv::Scalar(100)), b(40, 80, CV_8UC1, cv::Scalar(100));
    cv::Mat out;
    ASSERT_EQ(run(a, b, out, {{10, 10, 13, 14}, {20, 5, 26, 13}}, log.string(), Mr), 0);
    EXPECT_NE(printed.find("Sum of error = 1.200000\n"), std::string::npos) << printed;
    std::vector<std::vector<int>> levels;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<int> row;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) row.push_back(std::stoi(cell));
        levels.push_back(row);
    }
    ASSERT_EQ(levels.size(), 40u);
    ASSERT_EQ(levels[13].size(), 80u);
    // The log is indexed row first, so this is the point (43, 13), 17 columns from match 2: 42500
    // * exp(-289 / 50) = 131.3. Match 1 is 30 columns away and adds practically nothing.
    EXPECT_EQ(levels[13][43], 131);
    EXPECT_EQ(levels[13][44], 65);
    // The one value that needs both matches: 131.3 from match 2, 17 rows above, plus 212500 *
    // exp(-425 / 50) = 43.2 from match 1, together 174.5.
    EXPECT_EQ(levels[30][26], 174);
    EXPECT_EQ(levels[14][13], 255);
}

TEST_F(LoggedMaskTest, EscEndsAtOnceAndTheLogIsNeverOpenAtAPause) {
    struct Case {
        const char* name;
        int escAt;  // pause number, from 1
        bool logWritten;
    } cases[] = {{"Esc at the first pause leaves an earlier log", 1, false},
                 {"Esc at the third pause finds the log complete", 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(log) << "earlier\n"; }
        shown.clear();
        // Ordinary keys answer the pauses before escAt: for 3 the answers are 'x', 'x', Esc.
        // assign also drops the keys of the previous case.
        keys.assign(static_cast<std::size_t>(c.escAt - 1), 'x');
        keys.push_back(EscapeKey);
        cv::Mat a(H, W, CV_8UC1, cv::Scalar(10)), b(H, W, CV_8UC1, cv::Scalar(200));
        cv::Mat out;
        EXPECT_EQ(run(a, b, out, {}, log.string()), 1);
        // No image may be shown after the one answered with Esc.
        EXPECT_EQ(shown.size(), static_cast<std::size_t>(c.escAt));
        EXPECT_EQ(slurp(log), c.logWritten ? zeroLog() : "earlier\n");
        if (c.escAt == 1) {
            EXPECT_EQ(printed,
                      std::string("This is the direct difference of warped A and B \n") + Prompt);
        }
    }
}

TEST_F(LoggedMaskTest, AnUnwritableLogIsReportedAndSkipped) {
    cv::Mat a(H, W, CV_8UC1, cv::Scalar(10)), b(H, W, CV_8UC1, cv::Scalar(200));
    cv::Mat out;
    testing::internal::CaptureStderr();
    // The folder "missing" is never created, so opening the log fails, yet the call must still
    // return 0.
    EXPECT_EQ(run(a, b, out, {}, (dir / "missing" / "mlogfile.csv").string()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot write the density log"), std::string::npos);
    // Searches again from one character past the first hit; finding nothing proves a single
    // report.
    EXPECT_EQ(err.find("cannot write", err.find("cannot write") + 1), std::string::npos)
        << "said once";
    // The difference of 190 passes everywhere, so the lost log did not affect the mask.
    EXPECT_EQ(cv::countNonZero(out), W * H);
}

TEST(LoggedMaskDeathTest, TooManyMatchesEndWithStatus3) {
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork, which matters when libraries have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<Match> matches(MatchCapacity);
    cv::Mat a(H, W, CV_8UC1, cv::Scalar(1)), b = a.clone(), out;
    // Calling an empty MotionView would throw std::bad_function_call, so status 3 also shows that
    // the process ends before the first pause.
    EXPECT_EXIT(computeMotionMaskLogged(a, b, out, MatchCapacity, matches.data(), identity(),
                                        MotionView{}, "unused.csv"),
                ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace scenediff
