// Bad and awkward input through the real binary: every case ends with the expected
// status, names the problem on standard error, and never crashes or hangs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

cv::Mat scene(int w = 160, int h = 120, int seed = 3) {
    cv::Mat img(h, w, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    for (int i = 0; i < 25; ++i) {
        const cv::Point p(rng.uniform(0, std::max(w, 1)), rng.uniform(0, std::max(h, 1)));
        const cv::Scalar c(rng.uniform(20, 240), rng.uniform(20, 240), rng.uniform(20, 240));
        cv::rectangle(img, cv::Rect(p, cv::Size(rng.uniform(3, 30), rng.uniform(3, 30))), c,
                      cv::FILLED);
    }
    return img;
}

fs::path framePath(const fs::path& root, bool a, int n) {
    return root / "4-25-10" / (a ? "orgB" : "runB2") / ("screenshot_" + std::to_string(n) + ".jpg");
}

void writePair(const fs::path& root, int n, const cv::Mat& a, const cv::Mat& b) {
    fs::create_directories(framePath(root, true, n).parent_path());
    fs::create_directories(framePath(root, false, n).parent_path());
    ASSERT_TRUE(cv::imwrite(framePath(root, true, n).string(), a));
    ASSERT_TRUE(cv::imwrite(framePath(root, false, n).string(), b));
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `img` in another format under a .jpg name.
void writeAs(const fs::path& path, const cv::Mat& img, const std::string& ext) {
    std::vector<unsigned char> buf;
    ASSERT_TRUE(cv::imencode(ext, img, buf));
    writeBytes(path, std::string(buf.begin(), buf.end()));
}

struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;  // writes frame 1 (and more)
    int status;
    const char* errorMentions;  // "" when any message (or none) will do
    std::vector<std::string> extraArgs = {};
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = freshDir("data");
        c.prepare(root);
        std::vector<std::string> args = {"--headless", "--frames", "1-1"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        args.push_back(root.string());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;  // sanitizers
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    }
}

TEST(BadInput, BrokenOrOddFiles) {
    const cv::Mat b = scene();
    runCases({
        {"empty file",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             writeBytes(framePath(r, true, 1), "");
         },
         2, "screenshot_1.jpg"},
        {"truncated JPEG",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             writeBytes(framePath(r, true, 1), fileBytes(framePath(r, true, 1)).substr(0, 100));
         },
         2, "cannot decode"},
        {"text file named .jpg",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             writeBytes(framePath(r, false, 1), "just some text\n");
         },
         2, "runB2"},
        {"PNG named .jpg is accepted",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             writeAs(framePath(r, true, 1), b, ".png");
         },
         0, ""},
        {"grayscale JPEG is accepted",
         [&](const fs::path& r) {
             cv::Mat gray;
             cv::cvtColor(b, gray, cv::COLOR_BGR2GRAY);
             writePair(r, 1, b, b);
             ASSERT_TRUE(cv::imwrite(framePath(r, true, 1).string(), gray));
         },
         0, ""},
        {"16-bit PNG is accepted",
         [&](const fs::path& r) {
             cv::Mat wide;
             b.convertTo(wide, CV_16UC3, 257.0);
             writePair(r, 1, b, b);
             writeAs(framePath(r, true, 1), wide, ".png");
         },
         0, ""},
        {"PNG with alpha is accepted",
         [&](const fs::path& r) {
             cv::Mat alpha;
             cv::cvtColor(b, alpha, cv::COLOR_BGR2BGRA);
             writePair(r, 1, b, b);
             writeAs(framePath(r, false, 1), alpha, ".png");
         },
         0, ""},
        {"A and B of different sizes",
         [&](const fs::path& r) { writePair(r, 1, scene(161, 120), b); }, 2, "differ in size"},
        {"screenshot is a directory",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             fs::remove(framePath(r, true, 1));
             fs::create_directories(framePath(r, true, 1));
         },
         2, "is a directory"},
        {"missing 4-25-10 folder", [](const fs::path&) {}, 2, "4-25-10"},
        {"dataset folder is a file",
         [&](const fs::path& r) { writeBytes(r / "4-25-10", "file, not folder"); }, 2, "4-25-10"},
    });
}

TEST(BadInput, MissingScreenshotMidRunKeepsEarlierReportLines) {
    const fs::path root = freshDir("data");
    for (int n = 1; n <= 4; ++n) writePair(root, n, scene(160, 120, n), scene(160, 120, n));
    fs::remove(framePath(root, false, 3));
    const std::string report = (root / "report.jsonl").string();
    const RunResult r =
        runScenediff({"--headless", "--frames", "1-4", "--report", report, root.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("screenshot_3.jpg"), std::string::npos) << r.err;
    std::ifstream in(report);
    std::string line;
    int frames = 0;
    while (std::getline(in, line)) EXPECT_EQ(nlohmann::json::parse(line).at("frame"), ++frames);
    EXPECT_EQ(frames, 2);
}

TEST(BadInput, FolderNamesWithSpacesAndNonAscii) {
    const fs::path root = fs::path(freshDir("data")) / "my scenes \xc3\xa9t\xc3\xa9 \xe2\x98\x80";
    writePair(root, 1, scene(), scene());
    const RunResult r = runScenediff({"--headless", "--frames", "1-1", root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(BadInput, UnreadableFolder) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const fs::path root = freshDir("data");
    writePair(root, 1, scene(), scene());
    fs::permissions(root / "4-25-10" / "orgB", fs::perms::none);
    const RunResult r = runScenediff({"--headless", "--frames", "1-1", root.string()});
    fs::permissions(root / "4-25-10" / "orgB", fs::perms::owner_all);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("screenshot_1.jpg"), std::string::npos) << r.err;
}

TEST(BadInput, AwkwardButValidFramesRunThrough) {
    auto uniform = [](int w, int h, int v) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(v)); };
    auto noise = [](int w, int h, int seed) {
        cv::Mat m(h, w, CV_8UC3);
        cv::RNG rng(static_cast<std::uint64_t>(seed));
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        return m;
    };
    struct Pair {
        const char* name;
        cv::Mat a, b;
    };
    std::vector<Pair> pairs = {
        {"all black", uniform(160, 120, 0), uniform(160, 120, 0)},
        {"all white", uniform(160, 120, 255), uniform(160, 120, 255)},
        {"uniform gray", uniform(160, 120, 128), uniform(160, 120, 128)},
        {"pure noise", noise(160, 120, 1), noise(160, 120, 2)},
        {"8x8", scene(8, 8), scene(8, 8)},
        {"9x9", scene(9, 9), scene(9, 9)},
        {"19x19", scene(19, 19), scene(19, 19)},
        {"20x20", scene(20, 20), scene(20, 20)},
        {"1x1", uniform(1, 1, 50), uniform(1, 1, 60)},
        {"641x481", scene(641, 481), scene(641, 481)},
        {"B entirely 0", scene(), uniform(160, 120, 0)},
        {"A identical to B", scene(), scene()},
        {"A and B unrelated", scene(160, 120, 11), scene(160, 120, 12)},
        {"4000x3000", scene(4000, 3000), scene(4000, 3000)},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        const fs::path root = freshDir("data");
        writePair(root, 1, p.a, p.b);
        const RunResult r = runScenediff({"--headless", "--frames", "1-1", root.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Distance between objects 0 and 1 is"), std::string::npos);
    }
}

// More than 1000 matches no longer end the run: the count line stays, one notice per
// such pair goes to standard error, and every pair gets its report line.
TEST(BadInput, TooManyMatchesGoOn) {
    // A dense texture shown identically in A and B: far more than 1000 mutual matches.
    cv::Mat coarse(160, 213, CV_8UC3), texture;
    cv::RNG rng(5);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::resize(coarse, texture, cv::Size(640, 480), 0, 0, cv::INTER_CUBIC);
    const fs::path root = freshDir("data");
    writePair(root, 1, scene(640, 480), scene(640, 480));
    writePair(root, 2, texture, texture);
    writePair(root, 3, texture, texture);
    const std::string report = (root / "report.jsonl").string();
    const RunResult r = runScenediff(
        {"--headless", "--seed", "1", "--frames", "1-3", "--report", report, root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Too many matches in AlignAffine"), std::string::npos);
    std::size_t notices = 0;
    for (std::size_t at = r.err.find("matches exceed the 1000 kept"); at != std::string::npos;
         at = r.err.find("matches exceed the 1000 kept", at + 1))
        ++notices;
    EXPECT_EQ(notices, 2u) << r.err;
    std::ifstream in(report);
    std::string line;
    for (int frame = 1; frame <= 3; ++frame) {
        ASSERT_TRUE(std::getline(in, line));
        const nlohmann::json j = nlohmann::json::parse(line);
        EXPECT_EQ(j.at("frame"), frame);
        if (frame > 1) {
            EXPECT_EQ(j.at("matches"), 30);
            EXPECT_EQ(j.at("align").at("used"), 30);
        }
    }
    EXPECT_FALSE(std::getline(in, line));
}

TEST(BadInput, OptionsThatCannotWork) {
    const fs::path root = freshDir("data");
    writePair(root, 1, scene(), scene());
    writeBytes(root / "a-file", "x");
    struct OptionCase {
        const char* name;
        std::vector<std::string> args;
        const char* errorMentions;
    } cases[] = {
        {"report into a missing folder",
         {"--report", (root / "no/such/dir/r.jsonl").string()},
         "no/such/dir"},
        {"report onto a folder", {"--report", root.string()}, "report"},
        {"save-images into a file", {"--save-images", (root / "a-file").string()}, "a-file"},
        {"unknown option", {"--frobnicate"}, "frobnicate"},
        {"frames out of order", {"--frames", "5-2"}, "--frames"},
        {"frames malformed", {"--frames", "1-x"}, "--frames"},
        {"frames without a first", {"--frames", "-7"}, "--frames"},
        {"aspect upside down", {"--aspect", "2-1"}, "--aspect"},
        {"diff threshold past 255", {"--diff-threshold", "256"}, "diff-threshold"},
        {"overlay video of no known kind", {"--overlay-video", (root / "o.xyz").string()},
         "o.xyz"},
        {"threads zero", {"--threads", "0"}, "threads"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(root.string());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace scenediff::e2e
