// Frame ranges and file-name patterns through the real binary: the default range for
// each kind of source, open and closed ranges at their ends, and which patterns are
// taken for a sequence of files.

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

// A small flat frame: the runs here count pairs, so each pair should cost little.
cv::Mat tiny(int) {
    return cv::Mat(48, 64, CV_8UC3, cv::Scalar(100, 100, 100));
}

int pairsShown(const RunResult& r) {
    int n = 0;
    for (const std::string& l : lines(r.out))
        n += l == "Showing the Real Camera Image and the Ogre Simulated Image..";
    return n;
}

// 25 frames of each kind: folders (the dataset), patterns a_%03d.jpg and b_%03d.jpg,
// an FFV1 video a.avi, and a still image.
void writeSources(const std::string& root) {
    writeDataset(root, 25, tiny, tiny);
    cv::VideoWriter va;
    const int ffv1 = cv::VideoWriter::fourcc('F', 'F', 'V', '1');
    ASSERT_TRUE(va.open(root + "/a.avi", cv::CAP_FFMPEG, ffv1, 10, cv::Size(64, 48)));
    for (int n = 1; n <= 25; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/a_%03d.jpg", n);
        ASSERT_TRUE(cv::imwrite(root + name, tiny(n)));
        std::snprintf(name, sizeof name, "/b_%03d.jpg", n);
        ASSERT_TRUE(cv::imwrite(root + name, tiny(n)));
        va.write(tiny(n));
    }
    ASSERT_TRUE(cv::imwrite(root + "/still.jpg", tiny(1)));
}

// Without --frames: 1-23 when neither side is counted (folders, still images), every
// frame up to the shorter side when one is a pattern or a video, but at most 23 when
// the other is a folder; two still images make one pair.
TEST(FrameRanges, TheDefaultRangeFollowsTheKindsOfSources) {
    const std::string root = freshDir("data");
    writeSources(root);
    const std::string folderA = root + "/4-25-10/orgB", folderB = root + "/4-25-10/runB2";
    const std::string patternA = root + "/a_%03d.jpg", patternB = root + "/b_%03d.jpg";
    const std::string videoA = root + "/a.avi", still = root + "/still.jpg";
    struct Case {
        const char* name;
        std::string real, sim;
        int pairs;
    } cases[] = {
        {"two folders", folderA, folderB, 23},
        {"pattern and folder", patternA, folderB, 23},
        {"folder and pattern", folderA, patternB, 23},
        {"video and folder", videoA, folderB, 23},
        {"two patterns", patternA, patternB, 25},
        {"video and pattern", videoA, patternB, 25},
        {"video and still image", videoA, still, 25},
        {"pattern and still image", patternA, still, 25},
        {"folder and still image", folderA, still, 23},
        {"two still images", still, still, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runScenediff({"--headless", "--real", c.real, "--sim", c.sim});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pairsShown(r), c.pairs) << r.err;
    }
}

// Frames 1-5 and 7-9 of A, 1-6 and 8 of B: an open range ends quietly (status 0, a
// notice naming the side) at the first frame after FIRST that a side lacks, but a
// FIRST that either side lacks is an error, as is any missing frame of a closed range.
TEST(FrameRanges, OpenAndClosedRangesAtTheirEnds) {
    const std::string root = freshDir("data");
    writeDataset(root, 9, tiny, tiny);
    const std::string real = root + "/4-25-10/orgB", sim = root + "/4-25-10/runB2";
    fs::remove(real + "/screenshot_6.jpg");
    fs::remove(sim + "/screenshot_7.jpg");
    fs::remove(sim + "/screenshot_9.jpg");
    struct Case {
        const char* name;
        const char* frames;
        int status, pairs;
        std::string message;
    } cases[] = {
        {"open from 3, A ends", "3-", 0, 3,
         "scenediff: stopped after frame 5: --real '" + real + "' has no frame 6 (no file '" +
             real + "/screenshot_6.jpg')"},
        {"open from 8, B ends", "8-", 0, 1,
         "scenediff: stopped after frame 8: --sim '" + sim + "' has no frame 9 (no file '" + sim +
             "/screenshot_9.jpg')"},
        {"open from the last frame", "5-", 0, 1, "stopped after frame 5"},
        {"open from a frame A lacks", "6-", 2, 0, real + "/screenshot_6.jpg' does not exist"},
        {"open from a frame B lacks", "7-", 2, 0, sim + "/screenshot_7.jpg' does not exist"},
        {"closed up to the last frame", "1-5", 0, 5, ""},
        {"closed one past the last frame", "1-6", 2, 5, real + "/screenshot_6.jpg' does not exist"},
        {"closed over a gap", "5-8", 2, 1, real + "/screenshot_6.jpg' does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runScenediff({"--headless", "--frames", c.frames, root});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(pairsShown(r), c.pairs);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Which names are taken as a pattern of frame files: one integer conversion with
// flags and a width of up to two digits; a file for frame 1 of each accepted pattern
// exists (a width of 100 too, so that taking it would find its file).
TEST(FrameRanges, FileNamePatterns) {
    const std::string root = freshDir("data");
    const cv::Mat img = tiny(1);
    for (const std::string& name : std::vector<std::string>{
             "img_1.jpg", "img_001.jpg", "img_1  .jpg", "img_+001.jpg", "img_%_001.jpg",
             "img_" + std::string(98, ' ') + "1.jpg", "img_" + std::string(99, ' ') + "1.jpg"})
        ASSERT_TRUE(cv::imwrite(root + "/" + name, img)) << name;
    ASSERT_TRUE(cv::imwrite(root + "/b.jpg", img));
    const std::string refused = "is no file-name pattern: it wants one integer conversion";
    struct Case {
        const char* name;
        std::string pattern;
        int status;
        std::string message;
    } cases[] = {
        {"%d", "img_%d.jpg", 0, ""},
        {"%03d", "img_%03d.jpg", 0, ""},
        {"%03i", "img_%03i.jpg", 0, ""},
        {"%03u", "img_%03u.jpg", 0, ""},
        {"left-aligned %-3d", "img_%-3d.jpg", 0, ""},
        {"signed %+04d", "img_%+04d.jpg", 0, ""},
        {"%% before the number", "img_%%_%03d.jpg", 0, ""},
        {"width 99", "img_%99d.jpg", 0, ""},
        {"width 100", "img_%100d.jpg", 2, refused},
        {"a file missing", "img_%05d.jpg", 2, "img_00001.jpg' does not exist"},
        {"two conversions", "img_%d_%d.jpg", 2, refused},
        {"a length modifier", "img_%ld.jpg", 2, refused},
        {"a precision", "img_%.3d.jpg", 2, refused},
        {"hexadecimal", "img_%x.jpg", 2, refused},
        {"a lone % at the end", "img_%", 2, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runScenediff({"--headless", "--frames", "1-1", "--real",
                                          root + "/" + c.pattern, "--sim", root + "/b.jpg"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(pairsShown(r), c.status == 0 ? 1 : 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace scenediff::e2e
