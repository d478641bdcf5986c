// Frame sources, frame ranges, detection settings and the overlay through the real
// binary: the same frames as a folder, a file-name pattern and a lossless video give
// the same run; sources of mixed kinds and a still image; open ranges; videos that
// end early or can't be read; the settings change what is kept; the overlay video
// and picture.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int W = 160, H = 120;

// A textured background shifted by n pixels, so that every frame differs.
cv::Mat background(int n) {
    cv::Mat img(H, W, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::RNG rng(7);
    for (int i = 0; i < 40; ++i) {
        const cv::Point p(rng.uniform(-20, W), rng.uniform(-20, H));
        const cv::Scalar c(rng.uniform(20, 240), rng.uniform(20, 240), rng.uniform(20, 240));
        cv::rectangle(
            img, cv::Rect(p + cv::Point(n, 0), cv::Size(rng.uniform(4, 25), rng.uniform(4, 25))), c,
            cv::FILLED);
    }
    return img;
}

// Image A: the background with a flat bright square that B lacks.
cv::Mat withObject(int n) {
    cv::Mat img = background(n);
    cv::rectangle(img, cv::Rect(60 + 2 * n, 50, 22, 20), cv::Scalar(250, 250, 250), cv::FILLED);
    return img;
}

// The report's lines without their timings, which differ from run to run.
std::vector<std::string> reportLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : lines(slurp(path))) {
        nlohmann::json j = nlohmann::json::parse(line);
        j.erase("timing_ms");
        out.push_back(j.dump());
    }
    return out;
}

int countLines(const std::string& out, const std::string& line) {
    const auto all = lines(out);
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

const char* const kShowing = "Showing the Real Camera Image and the Ogre Simulated Image..";

// The folder dataset of `frames` pairs under root, and the same decoded pixels as PNG
// files (root/png/a_%03d.png, b_%03d.png) and as lossless FFV1 videos (root/a.avi,
// root/b.avi).
void writeAllKinds(const std::string& root, int frames) {
    writeDataset(root, frames, withObject, background);
    fs::create_directories(root + "/png");
    cv::VideoWriter va, vb;
    const int ffv1 = cv::VideoWriter::fourcc('F', 'F', 'V', '1');
    ASSERT_TRUE(va.open(root + "/a.avi", cv::CAP_FFMPEG, ffv1, 10, cv::Size(W, H)));
    ASSERT_TRUE(vb.open(root + "/b.avi", cv::CAP_FFMPEG, ffv1, 10, cv::Size(W, H)));
    for (int n = 1; n <= frames; ++n) {
        const std::string name = "/screenshot_" + std::to_string(n) + ".jpg";
        const cv::Mat a = cv::imread(root + "/4-25-10/orgB" + name);
        const cv::Mat b = cv::imread(root + "/4-25-10/runB2" + name);
        char png[64];
        std::snprintf(png, sizeof png, "/png/a_%03d.png", n);
        ASSERT_TRUE(cv::imwrite(root + png, a));
        std::snprintf(png, sizeof png, "/png/b_%03d.png", n);
        ASSERT_TRUE(cv::imwrite(root + png, b));
        va.write(a);
        vb.write(b);
    }
}

TEST(FrameSources, FolderPatternAndVideoGiveTheSameRun) {
    const std::string root = freshDir("data");
    writeAllKinds(root, 4);
    const std::string folderA = root + "/4-25-10/orgB", folderB = root + "/4-25-10/runB2";
    const std::string patternA = root + "/png/a_%03d.png", patternB = root + "/png/b_%03d.png";
    const std::string videoA = root + "/a.avi", videoB = root + "/b.avi";
    fs::copy(root + "/png", root + "/png 100%");
    struct Case {
        const char* name;
        std::string real, sim;
    } cases[] = {
        {"folder", folderA, folderB},
        {"pattern", patternA, patternB},
        {"video", videoA, videoB},
        {"video and folder", videoA, folderB},
        {"pattern and video", patternA, videoB},
        {"pattern in a folder with a % in its name", root + "/png 100%%/a_%03d.png",
         root + "/png 100%%/b_%03d.png"},
        {"glob", root + "/png/a_*.png", root + "/png/b_00?.png"},
        // b_1 ... b_4 are unpadded copies, and b_10.png comes after b_4.png, by its number.
        {"glob in number order", root + "/png/a_*.png", root + "/unpadded/b_*.png"},
    };
    fs::create_directories(root + "/unpadded");
    for (int n = 1; n <= 4; ++n) {
        char from[64];
        std::snprintf(from, sizeof from, "/png/b_%03d.png", n);
        fs::copy(root + from, root + "/unpadded/b_" + std::to_string(n) + ".png");
    }
    fs::copy(root + "/png/b_001.png", root + "/unpadded/b_10.png");  // frame 5, never read
    RunResult reference;
    std::vector<std::string> referenceReport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = root + "/report.jsonl";
        const RunResult r = runScenediff({"--headless", "--seed", "5", "--frames", "1-4", "--real",
                                          c.real, "--sim", c.sim, "--report", report});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(countLines(r.out, kShowing), 4);
        if (reference.out.empty()) {
            reference = r;
            referenceReport = reportLines(report);
            // The run is worth comparing: an object is found and followed.
            EXPECT_NE(r.out.find("There are a total of 1 components"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.out, reference.out);
        EXPECT_EQ(reportLines(report), referenceReport);
    }
    // Without --frames a video runs every frame it has, and says where it stopped.
    const RunResult all =
        runScenediff({"--headless", "--seed", "5", "--real", videoA, "--sim", videoB});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, reference.out);
    EXPECT_NE(all.err.find("has no frame 5"), std::string::npos) << all.err;
}

TEST(FrameSources, StillImageServesEveryFrame) {
    const std::string root = freshDir("data");
    writeDataset(root, 3, withObject, withObject);
    const std::string still = root + "/render.png";
    ASSERT_TRUE(cv::imwrite(still, background(0)));
    const RunResult r = runScenediff(
        {"--headless", "--frames", "1-3", "--real", root + "/4-25-10/orgB", "--sim", still});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(countLines(r.out, kShowing), 3);
    // Two still images make one pair by default, and one pair for an open range.
    for (const std::vector<std::string>& frames :
         {std::vector<std::string>{}, std::vector<std::string>{"--frames", "1-"}}) {
        std::vector<std::string> args = {"--headless", "--real", still, "--sim", still};
        args.insert(args.end(), frames.begin(), frames.end());
        const RunResult both = runScenediff(args);
        EXPECT_EQ(both.status, 0) << both.err;
        EXPECT_EQ(countLines(both.out, kShowing), 1);
    }
}

TEST(FrameSources, OpenRangeEndsAtTheShorterSource) {
    const std::string root = freshDir("data");
    writeAllKinds(root, 5);
    // B's pattern stops at frame 3.
    fs::remove(root + "/png/b_004.png");
    fs::remove(root + "/png/b_005.png");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int pairs;
        std::string notice;
    } cases[] = {
        {"video A, pattern B, from 2",
         {"--frames", "2-", "--real", root + "/a.avi", "--sim", root + "/png/b_%03d.png"},
         2,
         "stopped after frame 3: --sim"},
        {"pattern B shorter by default",
         {"--real", root + "/a.avi", "--sim", root + "/png/b_%03d.png"},
         3,
         "b_004.png"},
        {"folders from 4", {"--frames", "4-", root}, 2, "has no frame 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(countLines(r.out, kShowing), c.pairs);
        EXPECT_NE(r.err.find(c.notice), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::to_string(c.pairs) + " pair"), std::string::npos) << r.err;
    }
}

TEST(FrameSources, MissingFramesInsideAClosedRangeAreErrors) {
    const std::string root = freshDir("data");
    writeAllKinds(root, 3);
    // A video cut off in the middle of its data.
    const std::string whole = slurp(root + "/a.avi");
    std::ofstream(root + "/cut.avi", std::ios::binary) << whole.substr(0, whole.size() / 2);
    std::ofstream(root + "/noise.mp4", std::ios::binary) << std::string(5000, '\x5a');
    struct Case {
        const char* name;
        std::string real, frames;
        std::string errorMentions;
        int pairs;
    } cases[] = {
        // The AVI's index counts its frames: a range past them is refused before the run.
        {"range past the video's end", root + "/a.avi", "1-5",
         "--frames 1-5: --real '" + root + "/a.avi' has 3 frames (use --frames 1-3, or 1- to "
         "stop where a source ends)",
         0},
        {"video cut in half", root + "/cut.avi", "1-3", "cut.avi", -1},
        {"not a video", root + "/noise.mp4", "1-3", "noise.mp4", 0},
        {"no such video", root + "/none.mp4", "1-3", "none.mp4", 0},
        {"frame 0 of a video", root + "/a.avi", "0-2", "frames count from 1", 0},
        {"pattern with two conversions", root + "/png/a_%03d_%d.png", "1-3", "%05d", 0},
        {"pattern file missing", root + "/png/a_%04d.png", "1-3", "a_0001.png", 0},
        {"glob that matches nothing", root + "/png/z_*.png", "1-3", "no file matches", 0},
        {"glob with too few files", root + "/png/a_00[12].png", "1-3",
         "has no frame 3 (the pattern matches 2 files)", 2},
    };
    // An overlay video onto the input video is refused before it is touched.
    const std::string before = slurp(root + "/b.avi");
    const RunResult onto =
        runScenediff({"--headless", "--frames", "1-3", "--real", root + "/a.avi", "--sim",
                      root + "/b.avi", "--overlay-video", root + "/b.avi"});
    EXPECT_EQ(onto.status, 2);
    EXPECT_NE(onto.err.find("is one of the input files"), std::string::npos) << onto.err;
    EXPECT_EQ(slurp(root + "/b.avi"), before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runScenediff(
            {"--headless", "--frames", c.frames, "--real", c.real, "--sim", root + "/b.avi"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        if (c.pairs >= 0) {
            EXPECT_EQ(countLines(r.out, kShowing), c.pairs);
        }
    }
}

// A flat scene; image A carries one bright region of the given box and brightness.
struct RegionScene {
    cv::Rect box;
    int brightness;
};
RegionScene regionScene{};
cv::Mat flatB(int) {
    return cv::Mat(H, W, CV_8UC3, cv::Scalar(100, 100, 100));
}
cv::Mat flatA(int) {
    cv::Mat img = flatB(0);
    cv::rectangle(img, regionScene.box, cv::Scalar::all(regionScene.brightness), cv::FILLED);
    return img;
}

TEST(FrameSources, SettingsChangeWhatIsKept) {
    struct Case {
        const char* name;
        cv::Rect box;
        int brightness;
        std::vector<std::string> args;
        int objects;
        std::string threshold;  // the "Region Size threshold" value in force
    } cases[] = {
        // 20 wide, 40 tall: h/w 2 is outside 0.5-1.5, inside 0.3-3.
        {"tall region, default aspect", {60, 30, 20, 40}, 250, {}, 0, "19.200000"},
        {"tall region, --aspect 0.3-3",
         {60, 30, 20, 40},
         250,
         {"--aspect", "0.3-3"},
         1,
         "19.200000"},
        // 30x30 = 900 pixels: above 0.001 of the frame, below 0.05 (960).
        {"square, default area", {60, 40, 30, 30}, 250, {}, 1, "19.200000"},
        {"square, --min-area 0.05", {60, 40, 30, 30}, 250, {"--min-area", "0.05"}, 0, "960.000000"},
        // 20 gray levels brighter: under the default threshold of 30, over 10.
        {"faint square, default threshold", {60, 40, 30, 30}, 120, {}, 0, "19.200000"},
        {"faint square, --diff-threshold 10",
         {60, 40, 30, 30},
         120,
         {"--diff-threshold", "10"},
         1,
         "19.200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = freshDir("data");
        regionScene = {c.box, c.brightness};
        writeDataset(root, 1, flatA, flatB);
        std::vector<std::string> args = {"--headless", "--frames", "1-1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(root);
        const RunResult r = runScenediff(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(countLines(r.out, "There are a total of " + std::to_string(c.objects) +
                                        " components above min size & shape."),
                  1)
            << r.out;
        EXPECT_EQ(countLines(r.out, "Region Size threshold is " + c.threshold), 1) << r.out;
    }
}

TEST(FrameSources, OverlayVideoHasOneFramePerPair) {
    const std::string root = freshDir("data");
    writeAllKinds(root, 3);
    for (const char* name : {"overlay.mp4", "overlay.avi", "overlay.mkv"}) {
        SCOPED_TRACE(name);
        const std::string video = root + "/" + name;
        const RunResult r =
            runScenediff({"--headless", "--frames", "1-3", "--overlay-video", video, root});
        ASSERT_EQ(r.status, 0) << r.err;
        cv::VideoCapture cap(video, cv::CAP_FFMPEG);
        ASSERT_TRUE(cap.isOpened());
        int frames = 0;
        cv::Mat img;
        while (cap.read(img)) {
            ++frames;
            EXPECT_EQ(img.size(), cv::Size(W, H));
        }
        EXPECT_EQ(frames, 3);
    }
}

// The saved objects picture: the box is drawn where the object is (the bright
// square of A, blended over B), in the colour of its identifier; the names carry
// the frame number padded to the last frame's width.
TEST(FrameSources, ObjectsPictureBoxesTheObjectAndNamesSortPastFrame999) {
    const std::string root = freshDir("data");
    regionScene = {cv::Rect(60, 40, 30, 30), 250};
    const std::string a = root + "/a.png", b = root + "/b.png";
    ASSERT_TRUE(cv::imwrite(a, flatA(0)));
    ASSERT_TRUE(cv::imwrite(b, flatB(0)));
    const std::string images = root + "/images";
    const RunResult r = runScenediff(
        {"--headless", "--frames", "999-1000", "--real", a, "--sim", b, "--save-images", images});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(images + "/mask-0999.png"));
    const cv::Mat pic = cv::imread(images + "/objects-1000.png");
    ASSERT_FALSE(pic.empty());
    // Half A (250) and half B (100) inside the square, B alone outside it.
    EXPECT_NEAR(pic.at<cv::Vec3b>(55, 75)[1], 175, 2);
    EXPECT_NEAR(pic.at<cv::Vec3b>(100, 20)[1], 50 + 50, 2);
    // Frame 999's object took id 0 (red), frame 1000 keeps it; its box runs along the
    // square's edge.
    int red = 0;
    for (int x = 60; x < 90; ++x)
        if (pic.at<cv::Vec3b>(40, x) == cv::Vec3b(0, 0, 255)) ++red;
    EXPECT_GT(red, 20);
}

TEST(FrameSources, SummaryLineAndTheHintAboutMoreFrames) {
    const std::string root = freshDir("data");
    writeDataset(root, 25, background, background);
    const RunResult r = runScenediff({"--headless", root});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(countLines(r.out, kShowing), 23);
    // A plain background gives the alignment too little to fit: one notice per pair,
    // then the summary as the last line.
    const auto err = lines(r.err);
    ASSERT_EQ(err.size(), 24u) << r.err;
    EXPECT_EQ(std::count_if(err.begin(), err.end(),
                            [](const std::string& l) {
                                return l.find("the alignment found no transform") !=
                                       std::string::npos;
                            }),
              23)
        << r.err;
    const std::string summary = err.back();
    EXPECT_EQ(summary.rfind("scenediff: 23 pairs done, median ", 0), 0u) << summary;
    EXPECT_NE(summary.find("23 alignment failures"), std::string::npos) << summary;
    EXPECT_NE(summary.find("0.00 objects per pair, 0 distinct ids"), std::string::npos) << summary;
    EXPECT_NE(summary.find("frames 24-25 exist too"), std::string::npos) << summary;
    EXPECT_NE(summary.find("--frames 1-25"), std::string::npos) << summary;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);  // no progress line into a file

    const RunResult some = runScenediff({"--headless", "--frames", "1-2", root});
    EXPECT_EQ(lines(some.err).size(), 3u) << some.err;
    EXPECT_EQ(some.err.find("exist too"), std::string::npos) << some.err;
}

// The next pair is decoded while one is processed, and A and B at the same time;
// messages still come as a run that reads one image after the other tells them. A
// and B of pair 3 have sound headers but damaged data: the run ends after pair 2
// with status 2, with A's message after pair 2's own and nothing about B, which that
// run would not have decoded. A missing A of pair 3 is found before any decoding.
TEST(FrameSources, ReadingAheadKeepsTheOrderOfMessagesAndStops) {
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "A missing" : "A and B damaged");
        const std::string root = freshDir(missing ? "missing" : "damaged");
        writeDataset(root, 4, background, background);
        const fs::path a3 = fs::path(root) / "4-25-10/orgB/screenshot_3.jpg";
        const fs::path b3 = fs::path(root) / "4-25-10/runB2/screenshot_3.jpg";
        if (missing) {
            fs::remove(a3);
        } else {
            for (const fs::path& p : {a3, b3}) {
                const std::string whole = slurp(p.string());
                std::ofstream(p, std::ios::binary | std::ios::trunc)
                    << whole.substr(0, whole.size() / 2);
            }
        }
        const RunResult r = runScenediff({"--headless", "--frames", "1-4", root});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(countLines(r.out, kShowing), 2);
        const std::size_t last = r.err.find("frame 2:");
        const std::size_t aAt = r.err.find("'" + a3.string() + "'");
        EXPECT_NE(aAt, std::string::npos) << r.err;
        if (last != std::string::npos) {
            EXPECT_GT(aAt, last) << r.err;
        }
        EXPECT_EQ(r.err.find(b3.string()), std::string::npos) << r.err;
    }
}

// The frames above at 1024x704, large enough for the read-ahead to prepare them.
cv::Mat large(const cv::Mat& small) {
    cv::Mat out;
    cv::resize(small, out, cv::Size(1024, 704), 0, 0, cv::INTER_NEAREST);
    return out;
}
cv::Mat largeWithObject(int n) {
    return large(withObject(n));
}
cv::Mat largeBackground(int n) {
    return large(background(n));
}

// On one thread a pair of large images read ahead also gets its gray pyramids there.
// They must be the pyramids of that very pair: a run on one thread and one on three
// (which prepares each pair in turn) save the same images, the half levels among
// them, and report the same pairs; and the half levels and corner images of each
// frame are those of a run of that frame alone on one thread, which reads nothing
// ahead. Every frame differs from the others, so a pyramid taken from the wrong pair
// would show.
TEST(FrameSources, PyramidsMadeAheadBelongToTheirPair) {
    const std::string root = freshDir("ahead");
    writeDataset(root, 5, largeWithObject, largeBackground);
    std::vector<std::string> reports[2];
    std::map<std::string, std::string> saved[2];
    const char* threads[2] = {"1", "3"};
    for (int k = 0; k < 2; ++k) {
        const std::string out = root + "/saved-" + threads[k];
        const std::string report = root + "/report-" + threads[k] + ".jsonl";
        // One seed for both runs: the estimator's samples are random.
        const RunResult r =
            runScenediff({"--headless", "--seed", "1", "--threads", threads[k], "--frames", "1-5",
                          "--save-images", out, "--report", report, root});
        ASSERT_EQ(r.status, 0) << r.err;
        reports[k] = reportLines(report);
        for (const auto& e : fs::directory_iterator(out))
            saved[k][e.path().filename().string()] = slurp(e.path().string());
    }
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(reports[0].size(), 5u);
    ASSERT_EQ(saved[0].size(), saved[1].size());
    EXPECT_TRUE(saved[0].count("imageA-005.png") == 1 && saved[0].count("imageB-005.png") == 1);
    for (const auto& [name, bytes] : saved[0]) EXPECT_TRUE(saved[1][name] == bytes) << name;
    for (int n = 1; n <= 5; ++n) {
        const std::string frames = std::to_string(n) + "-" + std::to_string(n);
        const std::string out = root + "/alone-" + std::to_string(n);
        const RunResult r = runScenediff({"--headless", "--seed", "1", "--threads", "1", "--frames",
                                          frames, "--save-images", out, root});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* window : {"imageA", "imageB", "cornerA", "cornerB"}) {
            const std::string name = std::string(window) + "-00" + std::to_string(n) + ".png";
            const std::string alone = slurp(out + "/" + name);
            EXPECT_FALSE(alone.empty()) << name;
            EXPECT_TRUE(saved[0][name] == alone) << name;
        }
    }
}

// On a terminal standard error carries one line that rewrites itself: carriage
// return, erase to the end of the line, the pair of the total.
TEST(FrameSources, ProgressLineOnATerminal) {
    if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1)";
    const std::string root = freshDir("data");
    writeDataset(root, 3, withObject, background);
    const std::string typescript = root + "/typescript";
    const std::string cmd = "script -qec \"'" + std::string(SCENEDIFF_BIN) +
                            "' --headless --frames 1-3 '" + root + "' >/dev/null\" '" + typescript +
                            "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string screen = slurp(typescript);
    for (const char* part : {"\r\033[Kscenediff: pair 1 of 3 (frame 1), ",
                             "\r\033[Kscenediff: pair 3 of 3 (frame 3), ", " left",
                             "\r\033[Kscenediff: 3 pairs done, median "})
        EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
}

// Frames whose content is their number: A's frame n carries a bright square at
// x = 4 + 28 n, B's frame n the one of A's frame n - 1, so that A's frame n equals B's
// frame n + 1 and no two other frames agree.
cv::Mat squareAt(int n) {
    cv::Mat img(H, W, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::rectangle(img, cv::Rect(4 + 28 * n, 50, 12, 12), cv::Scalar(250, 250, 250), cv::FILLED);
    return img;
}
cv::Mat squareBefore(int n) {
    return squareAt(n - 1);
}

// --sim-offset and --step against a table: which pairs run, which frame of B each
// takes (A's frame n against B's n + 1 leaves nothing to find), where a run stops.
TEST(FrameSources, OffsetAndStep) {
    const std::string root = freshDir("data");
    writeDataset(root, 5, squareAt, squareBefore);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<int> frames;  // the report's frames
        int emptyPairs;           // pairs with no object
        std::string errorMentions;
    };
    const Case cases[] = {
        {"no offset: every pair differs", {"--frames", "1-4"}, 0, {1, 2, 3, 4}, 0, ""},
        {"offset 1: A's frame n with B's n + 1", {"--frames", "1-4", "--sim-offset", "1"}, 0,
         {1, 2, 3, 4}, 4, ""},
        {"open range stops at B's end", {"--frames", "1-", "--sim-offset", "1"}, 0, {1, 2, 3, 4},
         4, "stopped after frame 4: --sim '" + root + "/4-25-10/runB2' has no frame 6"},
        {"negative offset", {"--frames", "2-5", "--sim-offset", "-1"}, 0, {2, 3, 4, 5}, 0, ""},
        {"B's frame 0 does not exist", {"--frames", "1-3", "--sim-offset", "-1"}, 2, {}, 0,
         "screenshot_0.jpg"},
        {"step 2", {"--frames", "1-5", "--step", "2"}, 0, {1, 3, 5}, 0, ""},
        {"step and offset", {"--frames", "1-", "--step", "2", "--sim-offset", "1"}, 0, {1, 3}, 2,
         "has no frame 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--headless", "--report", root + "/r.jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(root);
        fs::remove(root + "/r.jsonl");
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<int> frames;
        for (const std::string& line : lines(slurp(root + "/r.jsonl")))
            frames.push_back(nlohmann::json::parse(line)["frame"].get<int>());
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(countLines(r.out, "There are a total of 0 components above min size & shape."),
                  c.emptyPairs);
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
    }
}

// A folder without screenshot_<n>.jpg that holds numbered images: the message names
// the pattern that reads them.
TEST(FrameSources, AFolderOfNumberedImagesGetsItsPatternNamed) {
    const std::string root = freshDir("data");
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* pattern;
    };
    const Case cases[] = {
        {"zero-padded", {"img_0001.png", "img_0002.png", "notes.txt"}, "img_%04d.png"},
        {"plain numbers", {"cam7-frame1.jpg", "cam7-frame2.jpg", "cam7-frame10.jpg"},
         "cam7-frame%d.jpg"},
        {"a percent sign", {"100% 01.png", "100% 02.png"}, "100%% %02d.png"},
    };
    const cv::Mat img = squareAt(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root + "/" + c.name;
        fs::create_directories(dir);
        for (const std::string& f : c.files) {
            if (f.size() > 4 && f.substr(f.size() - 4) == ".txt")
                std::ofstream(dir + "/" + f) << "x";
            else
                ASSERT_TRUE(cv::imwrite(dir + "/" + f, img));
        }
        const RunResult r = runScenediff({"--headless", "--real", dir, "--sim", dir});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("the folder holds numbered images: name them with --real '" + dir +
                             "/" + c.pattern + "'"),
                  std::string::npos)
            << r.err;
        // The pattern named reads them.
        const RunResult again = runScenediff({"--headless", "--frames", "1-2", "--real",
                                              dir + "/" + c.pattern, "--sim", dir + "/" + c.pattern});
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

// --resize-to against a table: a 320x240 camera image with a bright 20x20 square at
// (100, 100) and a flat 160x120 render; the object's box comes out in the named frame.
TEST(FrameSources, ResizeToBringsBothViewsToTheNamedFrame) {
    const std::string root = freshDir("data");
    cv::Mat a(240, 320, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::rectangle(a, cv::Rect(100, 100, 20, 20), cv::Scalar(250, 250, 250), cv::FILLED);
    ASSERT_TRUE(cv::imwrite(root + "/a.png", a));
    ASSERT_TRUE(cv::imwrite(root + "/b.png", cv::Mat(120, 160, CV_8UC3, cv::Scalar(100, 100, 100))));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        cv::Rect box;  // where the square lands, give or take the smoothing
        const char* errorMentions;
    };
    const Case cases[] = {
        {"sizes differ", {}, 2, {}, "differ in size"},
        {"camera", {"--resize-to", "camera"}, 0, cv::Rect(100, 100, 20, 20), ""},
        {"render", {"--resize-to", "render"}, 0, cv::Rect(50, 50, 10, 10), ""},
        {"640x480", {"--resize-to", "640x480"}, 0, cv::Rect(200, 200, 40, 40), ""},
        {"too small", {"--resize-to", "12x12"}, 2, {}, "--resize-to wants camera, render or WxH"},
        {"malformed", {"--resize-to", "cam"}, 2, {}, "--resize-to wants"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--headless", "--real", root + "/a.png", "--sim",
                                         root + "/b.png", "--report", root + "/r.jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        fs::remove(root + "/r.jsonl");
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        if (c.status != 0) continue;
        const nlohmann::json line = nlohmann::json::parse(lines(slurp(root + "/r.jsonl")).at(0));
        ASSERT_EQ(line["objects"].size(), 1u) << line.dump();
        const nlohmann::json& b = line["objects"][0]["box"];
        const cv::Rect box(b[0], b[1], b[2], b[3]);
        EXPECT_NEAR(box.x, c.box.x, 3) << box;
        EXPECT_NEAR(box.y, c.box.y, 3) << box;
        EXPECT_NEAR(box.width, c.box.width, 4) << box;
        EXPECT_NEAR(box.height, c.box.height, 4) << box;
    }
}

}  // namespace
}  // namespace scenediff::e2e
