// Bad and awkward input through the real binary: every case ends with the expected
// status, names the problem on standard error, and never crashes or hangs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

// Draws a flat ground with 25 filled rectangles whose places, sizes and colours come from a
// generator seeded with `seed`. Equal arguments give equal pixels within one build, so two calls
// of scene() make an A and a B without any difference, while a different seed gives an unrelated
// picture.
cv::Mat scene(int w = 160, int h = 120, int seed = 3) {
    cv::Mat img(h, w, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    for (int i = 0; i < 25; ++i) {
        // The upper bound of uniform() is exclusive, so a corner falls inside the image, and
        // max(…, 1) keeps the range from being empty. A rectangle may still reach past the right
        // or bottom edge, where the drawing clips it; this is what lets 8x8 pictures be made with
        // blocks of up to 29 pixels.
        const cv::Point p(rng.uniform(0, std::max(w, 1)), rng.uniform(0, std::max(h, 1)));
        const cv::Scalar c(rng.uniform(20, 240), rng.uniform(20, 240), rng.uniform(20, 240));
        cv::rectangle(img, cv::Rect(p, cv::Size(rng.uniform(3, 30), rng.uniform(3, 30))), c,
                      cv::FILLED);
    }
    return img;
}

// Maps a side and a frame number to the dataset layout: `a` true gives image A under orgB, false
// gives image B under runB2. The number is not padded, so framePath(root, true, 1) ends in
// orgB/screenshot_1.jpg. Cases that expect "runB2" or "orgB" in a message rely on this mapping.
fs::path framePath(const fs::path& root, bool a, int n) {
    return root / "4-25-10" / (a ? "orgB" : "runB2") / ("screenshot_" + std::to_string(n) + ".jpg");
}

// Creates both folders if needed and writes the two images as JPEG, so the stored pixels differ
// slightly from the ones passed in. Tests that need another format or exact pixels still call this
// first, because writeBytes and writeAs create no folder, and then overwrite a frame.
void writePair(const fs::path& root, int n, const cv::Mat& a, const cv::Mat& b) {
    fs::create_directories(framePath(root, true, n).parent_path());
    fs::create_directories(framePath(root, false, n).parent_path());
    // A failed ASSERT returns from this helper only. The calling test goes on, already marked as
    // failed.
    ASSERT_TRUE(cv::imwrite(framePath(root, true, n).string(), a));
    ASSERT_TRUE(cv::imwrite(framePath(root, false, n).string(), b));
}

// Replaces the file's content with exactly these bytes, zero bytes included, as the string carries
// its length. The stream is a temporary that is closed at the end of the statement, so the data is
// in the file before the binary is started.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Writes `img` in another format under a .jpg name.
void writeAs(const fs::path& path, const cv::Mat& img, const std::string& ext) {
    // Encoding in memory lets `ext` choose the format. cv::imwrite would choose it from the file
    // name, and that has to stay .jpg.
    std::vector<unsigned char> buf;
    ASSERT_TRUE(cv::imencode(ext, img, buf));
    writeBytes(path, std::string(buf.begin(), buf.end()));
}

// One run of the binary on a dataset of its own. The default for extraArgs lets a row stop after
// errorMentions.
struct Case {
    const char* name;
    // Called with the new root before the run. It may also leave the root without any frame, as
    // the row for the missing 4-25-10 folder does.
    std::function<void(const fs::path& root)> prepare;  // writes frame 1 (and more)
    int status;
    const char* errorMentions;  // "" when any message (or none) will do
    std::vector<std::string> extraArgs = {};
};

// Runs each case on a new root: prepare, run on frame 1 only, then compare status and standard
// error. The checks are EXPECTs, so one failing case does not hide those after it, and
// SCOPED_TRACE puts the case's name into each failure.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name is used in each round, so this relies on freshDir giving an empty folder.
        // Otherwise the missing-folder case would find the frames of the case before it.
        const fs::path root = freshDir("data");
        // An ASSERT that fails inside the lambda leaves only the lambda. The binary still runs, on
        // a half-made dataset, so the first failure in the log is the one to read.
        c.prepare(root);
        std::vector<std::string> args = {"--headless", "--frames", "1-1"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        args.push_back(root.string());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // find("") gives position 0, so a case with an empty errorMentions passes here whatever
        // was printed.
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        // The undefined behaviour sanitizer by default prints its report and lets the program go
        // on, so the exit status alone would not show it.
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;  // sanitizers
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    }
}

TEST(BadInput, BrokenOrOddFiles) {
    const cv::Mat b = scene();
    // The refused cases damage one side after writing a good pair, so the message can be traced to
    // that file. The accepted ones show that the content decides the format, not the .jpg name.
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
             // The first 100 bytes still begin with the JPEG signature, so the file is recognised
             // as a JPEG and has to be refused for being cut, not for its format.
             writeBytes(framePath(r, true, 1), slurp(framePath(r, true, 1)).substr(0, 100));
         },
         2, "truncated or corrupt"},
        {"text file named .jpg",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             // The damage is in B here, so the message has to name the runB2 side.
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
             // Overwrites A with a one-channel JPEG while B keeps three channels. The pair has to
             // be accepted although the files differ in channel count.
             ASSERT_TRUE(cv::imwrite(framePath(r, true, 1).string(), gray));
         },
         0, ""},
        {"16-bit PNG is accepted",
         [&](const fs::path& r) {
             cv::Mat wide;
             // The factor 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 100
             // becomes 25700, which is the same byte twice (0x6464). Reducing it to 8 bits by the
             // high byte gives the old value back.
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
             // The file has to go first, because a directory cannot be created under a name that a
             // file already has.
             fs::remove(framePath(r, true, 1));
             fs::create_directories(framePath(r, true, 1));
         },
         2, "is a directory"},
        {"missing 4-25-10 folder", [](const fs::path&) {}, 2, "4-25-10"},
        {"dataset folder is a file",
         [&](const fs::path& r) { writeBytes(r / "4-25-10", "file, not folder"); }, 2, "4-25-10"},
    });
}

// BMP, TIFF, PNM and WebP frames are size-checked from their headers, then decoded:
// lossless ones give the run of the same pixels as PNG files; a cut file and a size
// above the limit are refused.
TEST(BadInput, OtherImageFormatsAreSizeCheckedThenDecoded) {
    const cv::Mat a = scene(160, 120, 3), b = scene(160, 120, 4);
    // The matching seed and frame range make runs on different roots comparable: the format of the
    // files is then the one thing that changes between them.
    auto runOf = [](const fs::path& root, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--headless", "--seed", "1", "--frames", "1-1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(root.string());
        return runScenediff(args);
    };
    // The reference uses PNG for both sides because the JPEGs made by writePair have lost pixel
    // detail. Only a lossless file can be expected to give the same output as the other lossless
    // formats below.
    const fs::path reference = freshDir("png");
    writePair(reference, 1, a, b);
    writeAs(framePath(reference, true, 1), a, ".png");
    writeAs(framePath(reference, false, 1), b, ".png");
    const RunResult png = runOf(reference, {});
    // An ASSERT, since without a good reference run the comparisons of `out` below would mean
    // nothing.
    ASSERT_EQ(png.status, 0) << png.err;
    struct FormatCase {
        const char* name;
        const char* ext;
        // Flag and value pairs for cv::imencode. A WebP quality above 100 selects lossless
        // compression, which the comparison with the PNG run needs; a PXM_BINARY of 0 writes the
        // numbers of a PPM as text.
        std::vector<int> params;
    } formats[] = {
        {"BMP", ".bmp", {}},
        {"TIFF", ".tiff", {}},
        {"PPM (binary PNM)", ".ppm", {}},
        {"PPM in ASCII", ".ppm", {cv::IMWRITE_PXM_BINARY, 0}},
        {"WebP, lossless", ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}},
    };
    for (const FormatCase& f : formats) {
        SCOPED_TRACE(f.name);
        const fs::path root = freshDir("data");
        writePair(root, 1, a, b);
        std::vector<unsigned char> bytesA, bytesB;
        // Encoded here instead of through writeAs, because the parameters have to be passed and
        // bytesA is needed again below to make the cut file.
        ASSERT_TRUE(cv::imencode(f.ext, a, bytesA, f.params));
        ASSERT_TRUE(cv::imencode(f.ext, b, bytesB, f.params));
        writeBytes(framePath(root, true, 1), std::string(bytesA.begin(), bytesA.end()));
        writeBytes(framePath(root, false, 1), std::string(bytesB.begin(), bytesB.end()));
        const RunResult r = runOf(root, {});
        EXPECT_EQ(r.status, 0) << r.err;
        // Equal text on standard output stands for equal decoded pixels. It also means that the
        // output must hold nothing that depends on the root folder, since the two runs use
        // different ones.
        EXPECT_EQ(r.out, png.out);
        // Its header read: a limit below its 19200 pixels refuses it before decoding.
        const RunResult limited = runOf(root, {"--max-pixels", "10000"});
        EXPECT_EQ(limited.status, 2);
        // The size comes from the header: 160 x 120 = 19200 pixels, above the limit of 10000 given
        // to this run.
        EXPECT_NE(limited.err.find("is 160x120 pixels (19200), more than the limit of 10000"),
                  std::string::npos)
            << limited.err;
        // Cut to half: refused, by its header reader or its decoder.
        writeBytes(framePath(root, true, 1),
                   std::string(bytesA.begin(), bytesA.begin() + bytesA.size() / 2));
        // Only A is cut and B stays whole. Some formats may notice the lack of data while the
        // header is read and others while decoding, so the test asks for the same words from both
        // routes.
        const RunResult cut = runOf(root, {});
        EXPECT_EQ(cut.status, 2) << cut.err;
        EXPECT_NE(cut.err.find("truncated or corrupt"), std::string::npos) << cut.err;
        EXPECT_EQ(cut.err.find("runtime error"), std::string::npos) << cut.err;
    }
}

// Four frames are requested and B of frame 3 is removed. The run has to end with status 2 and name
// that file, yet the lines of frames 1 and 2 must already be in the report.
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
    // Serves as both counter and expected value: it is raised before each comparison, so the first
    // line must say frame 1 and the second frame 2. The final value is then the number of lines.
    int frames = 0;
    while (std::getline(in, line)) EXPECT_EQ(nlohmann::json::parse(line).at("frame"), ++frames);
    EXPECT_EQ(frames, 2);
}

TEST(BadInput, FolderNamesWithSpacesAndNonAscii) {
    // The escapes are UTF-8 for é, t, é and a sun sign, so multi-byte characters and blanks both
    // occur in the path. A hex escape takes in every hex digit that follows it, so the next
    // character must not be a digit or a letter from a to f.
    const fs::path root = fs::path(freshDir("data")) / "my scenes \xc3\xa9t\xc3\xa9 \xe2\x98\x80";
    writePair(root, 1, scene(), scene());
    const RunResult r = runScenediff({"--headless", "--frames", "1-1", root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(BadInput, UnreadableFolder) {
    // Root may enter a folder whatever its mode bits say, so the run would succeed and the
    // expectation of status 2 would be wrong.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const fs::path root = freshDir("data");
    writePair(root, 1, scene(), scene());
    fs::permissions(root / "4-25-10" / "orgB", fs::perms::none);
    const RunResult r = runScenediff({"--headless", "--frames", "1-1", root.string()});
    // Given back straight after the run and ahead of the checks, so the folder can be entered and
    // removed again whatever the checks say.
    fs::permissions(root / "4-25-10" / "orgB", fs::perms::owner_all);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("screenshot_1.jpg"), std::string::npos) << r.err;
}

// Frames with no texture, almost no pixels, odd sizes or nothing in common are still valid input.
// Each must end with status 0 and print its distance line, even where the images offer nothing to
// match.
TEST(BadInput, AwkwardButValidFramesRunThrough) {
    // cv::Mat takes rows before columns, hence h before w. The lambdas keep the order width,
    // height that scene uses.
    auto uniform = [](int w, int h, int v) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(v)); };
    auto noise = [](int w, int h, int seed) {
        cv::Mat m(h, w, CV_8UC3);
        cv::RNG rng(static_cast<std::uint64_t>(seed));
        // The upper bound 256 is exclusive for integers, so the bytes cover 0 to 255.
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        return m;
    };
    // Copying a cv::Mat shares its pixels, so building the list from these pairs does not
    // duplicate the large images. The test only reads them.
    struct Pair {
        const char* name;
        cv::Mat a, b;
    };
    // The sizes come in close steps (8, 9, 19, 20) to cover both sides of limits on small images.
    // 641x481 has odd sides, and 4000x3000 exercises a large frame of 12 million pixels.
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
        // Checked besides the status, because a run that skipped the pair without a word could
        // also end with 0.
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
    // Enlarging the coarse noise about three times (213 to 640, 160 to 480) turns single random
    // pixels into smooth blobs of some three pixels, which gives corners all over the picture.
    cv::resize(coarse, texture, cv::Size(640, 480), 0, 0, cv::INTER_CUBIC);
    const fs::path root = freshDir("data");
    // Frame 1 is an ordinary scene, so it must cause no notice. Frames 2 and 3 hold the dense
    // texture: two of them show that the first overflow does not stop the run or silence the
    // second notice.
    writePair(root, 1, scene(640, 480), scene(640, 480));
    writePair(root, 2, texture, texture);
    writePair(root, 3, texture, texture);
    const std::string report = (root / "report.jsonl").string();
    const RunResult r = runScenediff(
        {"--headless", "--seed", "1", "--frames", "1-3", "--report", report, root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // This text must not appear on standard output; the notice counted below goes to standard
    // error instead.
    EXPECT_EQ(r.out.find("Too many matches in AlignAffine"), std::string::npos);
    // Counts the notices by searching again from one character past the last hit. Exactly 2 are
    // expected, one for each textured pair.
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
        // Frame 1 has no fixed match count here. Only for the overfull pairs does the test pin
        // both numbers at 30.
        if (frame > 1) {
            EXPECT_EQ(j.at("matches"), 30);
            EXPECT_EQ(j.at("align").at("used"), 30);
        }
    }
    // A fourth line would mean that a pair was reported twice or that something else got into the
    // report.
    EXPECT_FALSE(std::getline(in, line));
}

// The dataset is valid, so the option alone is to blame for status 2. Many rows sit just outside a
// limit: 256 for a threshold that ends at 255, and 2147483648 for an int that ends at 2147483647.
TEST(BadInput, OptionsThatCannotWork) {
    const fs::path root = freshDir("data");
    writePair(root, 1, scene(), scene());
    // A plain file, used as the target of --save-images, which needs a folder.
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
        {"overlay video of no known kind", {"--overlay-video", (root / "o.xyz").string()}, "o.xyz"},
        {"threads zero", {"--threads", "0"}, "threads"},
        {"frames beyond the largest int", {"--frames", "1-99999999999"}, "out of range"},
        {"first frame beyond the largest int",
         {"--frames", "2147483648-2147483648"},
         "out of range"},
        {"key code above 255", {"--keys", "283"}, "0 to 255"},
        {"empty report path", {"--report", ""}, "--report is an empty path"},
        {"empty real-camera folder", {"--real", ""}, "--real is an empty path"},
        {"empty simulation folder", {"--sim", ""}, "--sim is an empty path"},
        {"empty save folder", {"--save-images", ""}, "--save-images is an empty path"},
        {"pixel limit zero", {"--max-pixels", "0"}, "max-pixels"},
        {"smallest area not a number", {"--min-area", "nan"}, "--min-area"},
        {"frames given empty", {"--frames", ""}, "--frames"},
        {"aspect given empty", {"--aspect", ""}, "--aspect"},
        {"keys ending in a comma", {"--keys", "1,"}, "--keys"},
        {"keys given empty", {"--keys", ""}, "--keys"},
        // Permissions do not bind root, but no one may make a folder in /sys.
        {"save-images where no folder can be made",
         {"--save-images", "/sys/scenediff-test/saved"},
         "cannot create the folder '/sys/scenediff-test/saved': Operation not permitted"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No --frames here, unlike in runCases, because several rows pass their own.
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(root.string());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        // Nothing on standard output shows that the option was refused before a pair was
        // processed.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace scenediff::e2e

namespace scenediff::e2e {
namespace {

// Runs `script` with sh, in which $BIN is the scenediff binary and $ERR a file for
// its standard error; the script makes its own redirections. Returns the script's
// status and what was written to $ERR.
RunResult runScript(const std::string& script) {
    // A folder of its own for the error file, apart from the "data" root that holds the caller's
    // frames.
    const std::string dir = freshDir("script");
    const std::string errPath = dir + "/err";
    // BIN and ERR are set in the environment of this one sh. Quoting the script keeps it a single
    // argument, so its own $BIN, quotes and redirections are left for the inner shell to expand.
    // Standard input is /dev/null, so nothing can wait for a terminal.
    const std::string cmd = "BIN=" + shellQuote(SCENEDIFF_BIN) + " ERR=" + shellQuote(errPath) +
                            " sh -c " + shellQuote(script) + " </dev/null";
    RunResult r;
    const int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. An end by signal is turned into 128
    // plus its number, as shells do: signal 11 gives 139, which cannot be mistaken for the
    // expected 0 or 2.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // Only `err` is collected. `out` is not set here, so tests using this helper must not draw
    // conclusions from it.
    r.err = slurp(errPath);
    return r;
}

// The sanitizer checks of runCases for tests that start the binary themselves. A non-zero status
// is often expected there, so a sanitizer report has to be looked for in the text.
void expectClean(const RunResult& r) {
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;  // sanitizers
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}

// The report's lines, each checked to be one whole JSON object.
std::vector<nlohmann::json> reportLines(const fs::path& path) {
    const std::string text = slurp(path);
    // A line that was cut by a failed write would lack its newline. An empty report passes, so
    // callers check the number of lines themselves. EXPECT is used because ASSERT needs a function
    // returning void.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the report ends inside a line";
    std::vector<nlohmann::json> out;
    for (const std::string& line : lines(text)) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
        // parse() throws on bad input, so a line is parsed only when accept() takes it. A broken
        // line is recorded as a failure and left out, which also makes the returned list shorter
        // than the file.
        if (nlohmann::json::accept(line)) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Random bytes hardly compress, so the files made from this are large. The tests with a file size
// limit depend on that to reach it.
cv::Mat noise(int w, int h, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A valid 64x48 JPEG whose frame header claims w x h: nothing but the header may be
// read before it is refused (its data is far too short for the claim).
std::string jpegClaiming(int w, int h) {
    std::vector<unsigned char> b;
    cv::imencode(".jpg", scene(64, 48), b);
    // Walks the JPEG segments, starting after the two-byte start marker. Each has a marker of two
    // bytes and then a big-endian length. The bound i + 9 keeps the furthest byte used, b[i + 8],
    // inside the buffer.
    for (std::size_t i = 2; i + 9 < b.size();) {
        // 0xc0 marks a baseline frame header: after marker and length come one byte of sample
        // precision, then height and width in two bytes each, height first. A width of 16000
        // (0x3e80) is stored as 0x3e, 0x80.
        if (b[i + 1] == 0xc0) {
            b[i + 5] = static_cast<unsigned char>(h >> 8);
            b[i + 6] = static_cast<unsigned char>(h);
            b[i + 7] = static_cast<unsigned char>(w >> 8);
            b[i + 8] = static_cast<unsigned char>(w);
            break;
        }
        // The stored length counts its own two bytes but not the marker, hence the extra 2: a
        // segment of length 16 moves i on by 18.
        i += 2 + static_cast<std::size_t>(b[i + 2] << 8 | b[i + 3]);
    }
    return std::string(b.begin(), b.end());
}

TEST(BadInput, SizesAreCheckedFromTheHeadersBeforeDecoding) {
    const cv::Mat b = scene();
    // The last two rows show that the pixel limit is inclusive: 160 x 120 = 19200 pixels pass at a
    // limit of 19200 and are refused at 19199. The rows with 32767 and 32766 do the same for the
    // longest side.
    runCases({
        {"PNG of 32767x8: side too long for the warp",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             // Both sides get the same size here, so the refusal can come only from the side
             // length and not from a difference between A and B. The pixel count, 262136, is far
             // below the limit.
             writeAs(framePath(r, true, 1), noise(32767, 8, 1), ".png");
             writeAs(framePath(r, false, 1), noise(32767, 8, 1), ".png");
         },
         2, "sides above 32766"},
        {"PNG of 65536x2",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             // 65536 is one more than 16 bits can hold, so a size cut to 16 bits would read as 0.
             // The two size bytes of a JPEG could not state it, hence the PNG.
             writeAs(framePath(r, true, 1), noise(65536, 2, 1), ".png");
             writeAs(framePath(r, false, 1), noise(65536, 2, 1), ".png");
         },
         2, "65536x2"},
        {"PNG of 32766x8 runs through",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             writeAs(framePath(r, true, 1), noise(32766, 8, 1), ".png");
             writeAs(framePath(r, false, 1), noise(32766, 8, 2), ".png");
         },
         0, ""},
        {"JPEG header claiming 16000x12000",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             // 16000 x 12000 = 192000000 pixels is above the limit of 100000000, while both sides
             // are below 32766. The refusal is therefore about the area.
             writeBytes(framePath(r, true, 1), jpegClaiming(16000, 12000));
         },
         2, "16000x12000 pixels (192000000), more than the limit of 100000000"},
        {"JPEG header claiming 32000x32000 in B",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             // The forged header is in B while A is good, so B has to be checked too and named in
             // the message.
             writeBytes(framePath(r, false, 1), jpegClaiming(32000, 32000));
         },
         2, "runB2/screenshot_1.jpg' is 32000x32000"},
        // With the limit raised, the sizes of the headers differ: refused on that
        // before either image is decoded (decoding A would find it truncated).
        {"32000x32000 A against 640x480 B, limit raised",
         [&](const fs::path& r) {
             writePair(r, 1, b, scene(640, 480));
             // The claim of 1024000000 pixels is within the raised limit of 2000000000, so the
             // size comparison is the next check that can refuse the pair.
             writeBytes(framePath(r, true, 1), jpegClaiming(32000, 32000));
         },
         2,
         "differ in size",
         {"--max-pixels", "2000000000"}},
        {"accepted forged header fails as truncated",
         [&](const fs::path& r) {
             writePair(r, 1, b, scene(1000, 800));
             // The claimed size agrees with the real 1000x800 of B and is within the limits, so
             // the header checks pass. The data, which is that of a 64x48 picture, then runs out
             // during decoding.
             writeBytes(framePath(r, true, 1), jpegClaiming(1000, 800));
         },
         2, "orgB/screenshot_1.jpg' is truncated or corrupt"},
        {"image above a lowered pixel limit",
         [&](const fs::path& r) { writePair(r, 1, b, b); },
         2,
         "--max-pixels",
         {"--max-pixels", "19199"}},
        {"image at a lowered pixel limit",
         [&](const fs::path& r) { writePair(r, 1, b, b); },
         0,
         "",
         {"--max-pixels", "19200"}},
    });
}

TEST(BadInput, DamagedJpegDataIsRefused) {
    const cv::Mat b = scene(320, 240);
    // Turns a change of bytes into a prepare function for a Case: it writes a good pair, reads B
    // back, applies the change and stores the result. A stays intact, so the messages must name
    // runB2.
    auto damaged = [&](std::function<void(std::string&)> damage) {
        // Captured by value because the returned lambda outlives this call. A reference to the
        // parameter `damage` would dangle by the time runCases uses it.
        return [=](const fs::path& r) {
            writePair(r, 1, b, b);
            std::string bytes = slurp(framePath(r, false, 1));
            damage(bytes);
            writeBytes(framePath(r, false, 1), bytes);
        };
    };
    // The cuts range from half the file to its last two bytes, which are the JPEG end marker.
    // Decoders often fill in what is missing and return a picture, so each of these has to be
    // refused explicitly.
    runCases({
        {"cut at 50%", damaged([](std::string& s) { s.resize(s.size() / 2); }), 2,
         "runB2/screenshot_1.jpg' is truncated or corrupt"},
        {"cut at 95%", damaged([](std::string& s) { s.resize(s.size() * 95 / 100); }), 2,
         "truncated or corrupt"},
        {"no end marker", damaged([](std::string& s) { s.resize(s.size() - 2); }), 2,
         "truncated or corrupt"},
        {"stray marker in the data", damaged([](std::string& s) {
             // 0xff 0xd5 is a restart marker in the middle of the picture data. The file keeps its
             // length and its end marker, so a look at the end of the file would not find this
             // damage.
             s[s.size() / 2] = '\xff';
             s[s.size() / 2 + 1] = '\xd5';
         }),
         2, "truncated or corrupt"},
        {"GIF named .jpg",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             // The length 10 is given because the text holds zero bytes, at which a plain C string
             // would stop. After the signature follow width 8 and height 8, low byte first.
             writeBytes(framePath(r, true, 1), std::string("GIF89a\x08\x00\x08\x00", 10));
         },
         2, "not an image of a format read here"},
    });
}

TEST(BadInput, OnlyRegularFilesAreRead) {
    const cv::Mat b = scene();
    // None of these may be opened and read like a file: a FIFO without a writer blocks the reader,
    // and /dev/zero never ends. The links have to be followed to see what they lead to, and the
    // message says which kind was found.
    runCases({
        {"screenshot is a FIFO",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             // mkfifo and create_symlink both fail when the name is taken, so the JPEG is removed
             // first here and in the link cases below.
             fs::remove(framePath(r, true, 1));
             ASSERT_EQ(mkfifo(framePath(r, true, 1).c_str(), 0600), 0);
         },
         2, "FIFO"},
        {"screenshot is a link to a device",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             fs::remove(framePath(r, false, 1));
             fs::create_symlink("/dev/zero", framePath(r, false, 1));
         },
         2, "character device"},
        {"screenshot is a symbolic link loop",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             fs::remove(framePath(r, true, 1));
             // loop2 points to loop and loop points back to loop2, so the screenshot's link never
             // reaches a file. The targets are relative and are looked up in the folder of the
             // link.
             fs::create_symlink("loop", framePath(r, true, 1).parent_path() / "loop2");
             fs::create_symlink("loop2", framePath(r, true, 1).parent_path() / "loop");
             fs::create_symlink("loop", framePath(r, true, 1));
         },
         2, "loop of symbolic links"},
        {"screenshot is a dangling link",
         [&](const fs::path& r) {
             writePair(r, 1, b, b);
             fs::remove(framePath(r, true, 1));
             // The link itself exists but its target does not. The message has to tell this apart
             // from a screenshot that is simply missing.
             fs::create_symlink("gone.jpg", framePath(r, true, 1));
         },
         2, "symbolic link to a file that does not exist"},
        {"real-camera folder path too long",
         [&](const fs::path& r) { writePair(r, 1, b, b); },
         2,
         "too long",
         {"--real", "/tmp/" + std::string(5000, 'x')}},
    });
}

// Covers the sources named by --real and --sim. The runs only read, so all cases share one root
// with a FIFO, a short video and a still image in it.
TEST(BadInput, SourcesThatCannotBeReadSafely) {
    const fs::path root = freshDir("data");
    writePair(root, 1, scene(), scene());
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    cv::VideoWriter video;
    // An ASSERT, because without a video from the FFmpeg backend the pixel limit case would fail
    // for another reason.
    ASSERT_TRUE(video.open((root / "a.avi").string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(160, 120)));
    for (int n = 0; n < 3; ++n) video.write(scene(160, 120, n));
    // Finishes the file. Until then the container may be incomplete and the binary could not be
    // expected to open it.
    video.release();
    // A copy of a 160x120 screenshot: its 19200 pixels are above the 10000 allowed in the last
    // case, just as each video frame is.
    fs::copy_file(framePath(root, true, 1), root / "still.jpg");
    struct SourceCase {
        const char* name;
        std::vector<std::string> args;
        const char* errorMentions;
    } cases[] = {
        {"--real names a FIFO", {"--real", (root / "fifo").string()}, "FIFO"},
        {"--sim names a device", {"--sim", "/dev/zero"}, "character device"},
        {"video frames above the pixel limit",
         {"--real", (root / "a.avi").string(), "--sim", (root / "a.avi").string(), "--max-pixels",
          "10000"},
         "the frames of video"},
        {"still image above the pixel limit",
         {"--real", (root / "still.jpg").string(), "--max-pixels", "10000"},
         "more than the limit of 10000"},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--headless", "--frames", "1-1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(root.string());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        expectClean(r);
    }
}

// The last frame is the largest int, so a loop that counts up and then compares would overflow
// after it. The run has to process both frames and stop.
TEST(BadInput, FramesUpToTheLargestInt) {
    const fs::path root = freshDir("data");
    writePair(root, 2147483646, scene(), scene());
    writePair(root, 2147483647, scene(), scene());
    const RunResult r =
        runScenediff({"--headless", "--frames", "2147483646-2147483647", root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    int pairs = 0;
    // rfind with position 0 tests whether the line starts with the text, and the result adds 0 or
    // 1. One distance line is expected for each pair.
    for (const std::string& l : lines(r.out)) pairs += l.rfind("Distance between", 0) == 0;
    EXPECT_EQ(pairs, 2);
}

// Frame arithmetic at the ends of the int range, clean under the sanitizers: the
// read-ahead of the frame after INT_MAX, the pair count of 0-2147483647.
TEST(BadInput, FrameArithmeticAtTheEndsOfTheRange) {
    const fs::path root = freshDir("data");
    // Only the largest frame exists. The open range must end after it, with 1 pair done. The range
    // from 0 covers 2147483648 numbers, one more than an int can hold, and must stop at its first
    // missing file, screenshot_0.jpg.
    writePair(root, 2147483647, scene(), scene());
    struct RangeCase {
        const char* name;
        const char* frames;
        int status;
        const char* errorMentions;
    } cases[] = {
        {"open range from the largest frame", "2147483647-", 0, "1 pair done"},
        {"every frame number from 0", "0-2147483647", 2, "screenshot_0.jpg"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runScenediff({"--headless", "--frames", c.frames, root.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        expectClean(r);
    }
}

// Frame 5 is never reached in a run of 1-1. That is reported on standard error but is no error, so
// the status stays 0.
TEST(BadInput, InspectFrameOutsideTheRangeGivesANotice) {
    const fs::path root = freshDir("data");
    writePair(root, 1, scene(), scene());
    const RunResult r =
        runScenediff({"--headless", "--frames", "1-1", "--inspect-frame", "5", root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("--inspect-frame 5 is outside the frames 1-1"), std::string::npos)
        << r.err;
}

// Each case points an output at a file the run would read, by its own name, through a link or
// through a pattern. The run must refuse with status 2 and leave the input as it was, since
// opening it for writing would already empty it.
TEST(BadInput, AnOutputThatIsAnInputIsRefusedUntouched) {
    struct OutputCase {
        const char* name;
        // Makes the output path (or the save folder) from the dataset root.
        std::function<std::vector<std::string>(const fs::path& root)> args;
        const char* errorMentions;
    } cases[] = {
        {"report onto screenshot A",
         [](const fs::path& r) {
             return std::vector<std::string>{"--report", framePath(r, true, 1).string()};
         },
         "is one of the input files"},
        {"report through a symbolic link to screenshot B",
         [](const fs::path& r) {
             // The two paths differ as text, so the clash shows only once the link is followed.
             fs::create_symlink(framePath(r, false, 1), r / "report.jsonl");
             return std::vector<std::string>{"--report", (r / "report.jsonl").string()};
         },
         "is one of the input files"},
        {"report onto a hard link of screenshot B of a later frame",
         [](const fs::path& r) {
             // A hard link is a second name for the same file, and no link can be followed to find
             // that out: the files themselves have to be compared. It belongs to frame 2, so
             // checking the first frame is not enough.
             fs::create_hard_link(framePath(r, false, 2), r / "report.jsonl");
             return std::vector<std::string>{"--report", (r / "report.jsonl").string()};
         },
         "is one of the input files"},
        {"tracks onto screenshot B",
         [](const fs::path& r) {
             return std::vector<std::string>{"--tracks", framePath(r, false, 1).string()};
         },
         "is one of the input files"},
        {"overlay video onto a hard link of screenshot A",
         [](const fs::path& r) {
             fs::create_hard_link(framePath(r, true, 1), r / "overlay.avi");
             return std::vector<std::string>{"--overlay-video", (r / "overlay.avi").string()};
         },
         "is one of the input files"},
        {"report onto a frame of a file-name pattern",
         [](const fs::path& r) {
             // The pattern img_%03d.jpg gives img_001.jpg and img_002.jpg for the frames 1 and 2.
             // The report is aimed at the second, which the pattern names only when the number is
             // filled in.
             fs::create_directories(r / "frames");
             fs::copy_file(framePath(r, true, 1), r / "frames" / "img_001.jpg");
             fs::copy_file(framePath(r, true, 2), r / "frames" / "img_002.jpg");
             return std::vector<std::string>{"--real", (r / "frames" / "img_%03d.jpg").string(),
                                             "--report", (r / "frames" / "img_002.jpg").string()};
         },
         "is one of the input files"},
        {"saved image onto a hard link of screenshot A",
         [](const fs::path& r) {
             fs::create_directories(r / "saved");
             // The output is given as a folder here, so the clash lies in a name the run would
             // form itself: imageA-001.png for frame 1.
             fs::create_hard_link(framePath(r, true, 1), r / "saved" / "imageA-001.png");
             return std::vector<std::string>{"--save-images", (r / "saved").string()};
         },
         "is one of the input files"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = freshDir("data");
        writePair(root, 1, scene(160, 120, 1), scene(160, 120, 2));
        writePair(root, 2, scene(160, 120, 3), scene(160, 120, 4));
        std::vector<std::string> args = {"--headless", "--frames", "1-2"};
        // Has to come after the pairs are written, since the links and copies need existing files,
        // and before the snapshot, so that the files it makes are part of it.
        const std::vector<std::string> extra = c.args(root);
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(root.string());
        // Every file of the dataset, byte for byte, must be as it was.
        std::map<std::string, std::string> before;
        // is_regular_file follows symbolic links, so a link to a screenshot is recorded too, under
        // its own path and with the bytes of its target.
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) before[e.path().string()] = slurp(e.path());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        for (const auto& [path, bytes] : before) EXPECT_EQ(slurp(path), bytes) << path;
    }
}

// Outputs are checked against each other and against every frame a source may read
// (also one not reached yet) before any of them is created or truncated.
TEST(BadInput, OutputsThatClashAreRefusedBeforeAnyIsOpened) {
    struct ClashCase {
        const char* name;
        std::function<std::vector<std::string>(const fs::path& root)> args;
        const char* errorMentions;
    } cases[] = {
        {"report and tracks on one file",
         [](const fs::path& r) {
             // Adding "." spells the same file differently. out.txt does not exist yet, so the
             // paths have to be normalised to see that they are one.
             return std::vector<std::string>{"--report", (r / "out.txt").string(), "--tracks",
                                             (r / "." / "out.txt").string()};
         },
         "--tracks '"},
        {"tracks through a symbolic link to the report",
         [](const fs::path& r) {
             fs::create_symlink(r / "old.jsonl", r / "tracks.txt");
             return std::vector<std::string>{"--report", (r / "old.jsonl").string(), "--tracks",
                                             (r / "tracks.txt").string()};
         },
         "is the file of --report"},
        {"report onto the overlay video",
         [](const fs::path& r) {
             return std::vector<std::string>{"--report", (r / "old.avi").string(),
                                             "--overlay-video", (r / "old.avi").string()};
         },
         "is the file of --report"},
        {"tracks through a link to the overlay video, neither made yet",
         [](const fs::path& r) {
             // Neither the link's target nor the video exists, so there is no file to compare. The
             // link has to be resolved as a path, to new.mkv beside it, which is where the tracks
             // would be created.
             fs::create_symlink("new.mkv", r / "tracks.txt");
             return std::vector<std::string>{"--tracks", (r / "tracks.txt").string(),
                                             "--overlay-video", (r / "new.mkv").string()};
         },
         "is the file of --tracks"},
        {"overlay video kept when the tracks cannot be written",
         [](const fs::path& r) {
             // The first two outputs are fine and only the third cannot be written. The old video
             // and report must survive, so no output may be emptied before all have been checked.
             return std::vector<std::string>{
                 "--overlay-video", (r / "old.avi").string(),
                 "--report",        (r / "old.jsonl").string(),
                 "--tracks",        (r / "no" / "such" / "t.txt").string()};
         },
         "cannot write tracks"},
        {"report kept when the overlay video is a folder",
         [](const fs::path& r) {
             fs::create_directories(r / "folder.avi");
             return std::vector<std::string>{"--report", (r / "old.jsonl").string(),
                                             "--overlay-video", (r / "folder.avi").string()};
         },
         "folder.avi"},
        {"overlay video through a link to a device",
         [](const fs::path& r) {
             // Refused for what the link leads to, a device, before the existing report is
             // touched.
             fs::create_symlink("/dev/full", r / "full.mkv");
             return std::vector<std::string>{"--report", (r / "old.jsonl").string(),
                                             "--overlay-video", (r / "full.mkv").string()};
         },
         "is not a regular file"},
        {"report onto a later frame whose number is in a folder name",
         [](const fs::path& r) {
             // The pattern d%d/img.jpg puts the number into the folder name, giving d1/img.jpg and
             // d2/img.jpg. A check that looks only at the last part of the path would miss the
             // clash.
             for (int n = 1; n <= 2; ++n) {
                 fs::create_directories(r / ("d" + std::to_string(n)));
                 fs::copy_file(framePath(r, true, n), r / ("d" + std::to_string(n)) / "img.jpg");
             }
             return std::vector<std::string>{"--real", (r / "d%d" / "img.jpg").string(), "--report",
                                             (r / "d2" / "img.jpg").string()};
         },
         "is one of the input files"},
        {"tracks onto a screenshot not written yet",
         [](const fs::path& r) {
             // Frame 9 does not exist and lies outside the requested 1-2. Its name still fits the
             // dataset, so the output is refused by where it would be placed, not by what is
             // there.
             return std::vector<std::string>{"--report", (r / "old.jsonl").string(), "--tracks",
                                             framePath(r, false, 9).string()};
         },
         "is one of the input files"},
        {"overlay video onto the video source through a link",
         [](const fs::path& r) {
             cv::VideoWriter video;
             // EXPECT instead of ASSERT, because this lambda returns a value and ASSERT returns
             // without one.
             EXPECT_TRUE(video.open((r / "real.avi").string(), cv::CAP_FFMPEG,
                                    cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                                    cv::Size(160, 120)));
             for (int n = 1; n <= 2; ++n) video.write(scene(160, 120, n));
             video.release();
             fs::create_symlink(r / "real.avi", r / "overlay.avi");
             return std::vector<std::string>{"--real", (r / "real.avi").string(), "--overlay-video",
                                             (r / "overlay.avi").string()};
         },
         "is one of the input files"},
    };
    for (const ClashCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = freshDir("data");
        writePair(root, 1, scene(160, 120, 1), scene(160, 120, 2));
        writePair(root, 2, scene(160, 120, 3), scene(160, 120, 4));
        // Outputs of an earlier run, which a refused run must leave as they were.
        writeBytes(root / "old.jsonl", "{\"frame\": 1}\n");
        writeBytes(root / "old.avi", "an earlier overlay video");
        std::vector<std::string> args = {"--headless", "--frames", "1-2"};
        const std::vector<std::string> extra = c.args(root);
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(root.string());
        // Taken after c.args has made its links and files, so they count as being there before the
        // run.
        std::map<std::string, std::string> before;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) before[e.path().string()] = slurp(e.path());
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.errorMentions), std::string::npos) << r.err;
        // No console line may appear either: the refusal has to come before the first pair.
        EXPECT_EQ(r.out, "");
        // Counted again because the comparison by content covers only files known beforehand. An
        // output that was newly created shows up as a higher number.
        std::size_t files = 0;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
            files += e.is_regular_file();
        EXPECT_EQ(files, before.size()) << "a file was made";
        for (const auto& [path, bytes] : before) EXPECT_EQ(slurp(path), bytes) << path;
    }
}

TEST(BadInput, ClosedStandardStreamsNeverReachTheReport) {
    const fs::path root = freshDir("data");
    for (int n = 1; n <= 2; ++n) writePair(root, n, scene(160, 120, n), scene(160, 120, n));
    // Each entry closes standard streams in the shell before the program starts. A new file gets
    // the lowest free descriptor, so without protection the report could become descriptor 1 or 2
    // and receive the console lines.
    for (const char* closing : {">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        const fs::path report = root / "report.jsonl";
        // Removed in each round, so that a good report from the round before cannot pass for this
        // one's.
        fs::remove(report);
        const RunResult r =
            runScript("\"$BIN\" --headless --frames 1-2 --report " + shellQuote(report.string()) +
                      " " + shellQuote(root.string()) + " " + closing);
        EXPECT_EQ(r.status, 0);
        // reportLines fails on any line that is not JSON, which is how console text in the report
        // would be noticed.
        const std::vector<nlohmann::json> got = reportLines(report);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].at("frame"), 2);
    }
}

TEST(BadInput, ConsoleWriteErrorsEndTheRunWithStatus2) {
    const fs::path root = freshDir("data");
    for (int n = 1; n <= 3; ++n) writePair(root, n, scene(160, 120, n), scene(160, 120, n));
    const std::string run = "\"$BIN\" --headless --frames 1-3 " + shellQuote(root.string());
    // In the pipe case the shell would give the status of `true`, the last command. The program's
    // own status is therefore written to $ERR.status and used for the final exit.
    struct ConsoleCase {
        const char* name;
        std::string script;
    } cases[] = {
        {"standard output on /dev/full", run + " >/dev/full 2>\"$ERR\""},
        // The reader is gone before the first line; SIGPIPE ignored, so the writes
        // fail with EPIPE instead of ending the program.
        {"broken pipe, SIGPIPE ignored", "trap '' PIPE; { " + run +
                                             " 2>\"$ERR\"; echo $? >\"$ERR.status\"; } | true; "
                                             "exit $(cat \"$ERR.status\")"},
    };
    for (const ConsoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runScript(c.script);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("cannot write the console lines to standard output"),
                  std::string::npos)
            << r.err;
        expectClean(r);
    }
}

// A file size limit stands in for a full disk: writes beyond it fail part-way with
// EFBIG (the signal that would end the program is ignored); standard output goes to
// /dev/null, which the limit does not bind.
std::string onSmallDisk(int kilobytes, const std::string& args) {
    // ulimit -f counts blocks of 512 bytes in a POSIX sh, hence the factor 2: 40 kilobytes become
    // 80 blocks, or 40960 bytes. The limit holds for each file separately, not for their sum.
    // `args` is inserted as it is, so callers quote their paths.
    return "trap '' XFSZ; ulimit -f " + std::to_string(kilobytes * 2) + " && \"$BIN\" " + args +
           " >/dev/null 2>\"$ERR\"";
}

TEST(BadInput, AFailedImageSaveEndsTheRunAndLeavesNoEmptyFiles) {
    const fs::path root = freshDir("data");
    // Noise of 320x240 is 230400 bytes of pixels and barely shrinks, so a saved image does not fit
    // into 40960 bytes.
    for (int n = 1; n <= 3; ++n) writePair(root, n, noise(320, 240, n), noise(320, 240, n + 10));
    const fs::path saved = root / "saved";
    const RunResult r = runScript(onSmallDisk(40, "--headless --frames 1-3 --save-images " +
                                                      shellQuote(saved.string()) + " " +
                                                      shellQuote(root.string())));
    EXPECT_EQ(r.status, 2) << r.err;
    int messages = 0;
    for (const std::string& l : lines(r.err))
        messages += l.find("cannot write image") != std::string::npos;
    // One message, not one for each image or frame, shows that the run stopped at the first
    // failure.
    EXPECT_EQ(messages, 1) << r.err;
    // What is left in the folder may only be files that hold something and open as images, so no
    // empty remains of the failed save.
    for (const fs::directory_entry& e : fs::directory_iterator(saved)) {
        SCOPED_TRACE(e.path().string());
        EXPECT_GT(e.file_size(), 0u);
        EXPECT_FALSE(cv::imread(e.path().string(), cv::IMREAD_UNCHANGED).empty());
    }
    expectClean(r);
}

TEST(BadInput, ReportLinesStayWholeOnAFullDisk) {
    const fs::path root = freshDir("data");
    for (int n = 1; n <= 8; ++n) writePair(root, n, scene(160, 120, n), scene(160, 120, n));
    const fs::path report = root / "report.jsonl";
    // 2048 bytes hold some of the eight report lines but not all, so the write fails part-way
    // through the run.
    const RunResult r =
        runScript(onSmallDisk(2, "--headless --frames 1-8 --report " + shellQuote(report.string()) +
                                     " " + shellQuote(root.string())));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot write report"), std::string::npos) << r.err;
    // Also checks that the file ends with a newline, so the line that did not fit must have left
    // no fragment behind.
    const std::vector<nlohmann::json> got = reportLines(report);
    ASSERT_GE(got.size(), 1u);
    // Fewer than 8 proves that the limit was reached; at least 1 that the earlier lines were kept.
    // The loop below then checks that they are frames 1, 2 and so on without a gap.
    ASSERT_LT(got.size(), 8u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].at("frame"), i + 1);
    expectClean(r);
}

// The overlay video is read back when it is finished: a write the video writer let
// pass (a full disk) ends the run with status 2 and a message.
TEST(BadInput, AnOverlayVideoCutShortByAFullDiskIsAnError) {
    const fs::path root = freshDir("data");
    for (int n = 1; n <= 4; ++n) writePair(root, n, noise(320, 240, n), noise(320, 240, n + 10));
    // Three containers, because each is written and finished in its own way and a lost write may
    // show at a different point.
    for (const char* name : {"overlay.avi", "overlay.webm", "overlay.mkv"}) {
        SCOPED_TRACE(name);
        const fs::path video = root / name;
        // 100 kilobytes become 200 blocks, or 102400 bytes, too few for four frames of noise.
        const RunResult r = runScript(onSmallDisk(100, "--headless --frames 1-4 --overlay-video " +
                                                           shellQuote(video.string()) + " " +
                                                           shellQuote(root.string())));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("cannot write overlay video"), std::string::npos) << r.err;
        // The pairs themselves all succeed. The failure concerns only the video and must not hide
        // the count of work done.
        EXPECT_NE(r.err.find("4 pairs done"), std::string::npos) << r.err;
        expectClean(r);
        // Without the limit the same run writes the whole video.
        const RunResult whole = runScenediff(
            {"--headless", "--frames", "1-4", "--overlay-video", video.string(), root.string()});
        // Shows that the failure above came from the limit and not from the format or codec.
        EXPECT_EQ(whole.status, 0) << whole.err;
    }
}

TEST(BadInput, RunningOutOfMemoryInAPairEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
    // 4000x3000 needs about 350 MB of address space with one thread, a small pair
    // less than 100 MB (the program maps only OpenCV's computing libraries at start):
    // at 250 MB the pair cannot be processed but the program starts.
    const fs::path root = freshDir("data");
    // A flat picture has nothing to match, so the memory needed comes from the image size alone.
    const cv::Mat flat(3000, 4000, CV_8UC3, cv::Scalar(90, 100, 110));
    writePair(root, 1, flat, flat);
    // ulimit -v counts kilobytes of address space, so 250000 is about 250 MB. One thread is
    // requested because each further thread takes address space for its stack, and the need would
    // then depend on the machine.
    const RunResult r =
        runScript("ulimit -v 250000 && \"$BIN\" --headless --threads 1 --frames 1-1 " +
                  shellQuote(root.string()) + " >/dev/null 2>\"$ERR\"");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("screenshot_1.jpg"), std::string::npos) << r.err;
#endif
}

// A row of small textured blocks on a flat ground: every corner lies within a few
// rows of one line, so no affine or projective refit is determined.
cv::Mat blockRow(int dx, int dy) {
    cv::Mat img(240, 320, CV_8UC3, cv::Scalar::all(128));
    // The fixed seed gives the same blocks in each call, so two images differ only by dx and dy.
    cv::RNG rng(1);
    // Blocks of 6 pixels every 14 pixels, from x = 12 to x = 292. With a shift of 3 the last one
    // ends before column 301, well inside the 320 columns.
    for (int x = 12; x + 6 < 310; x += 14) {
        cv::Mat cells(3, 3, CV_8UC1), block, colour;
        rng.fill(cells, cv::RNG::UNIFORM, 0, 256);
        // Nearest-neighbour enlargement makes each of the 3x3 cells a sharp square of 2x2 pixels,
        // so the corners stay crisp.
        cv::resize(cells, block, cv::Size(6, 6), 0, 0, cv::INTER_NEAREST);
        cv::cvtColor(block, colour, cv::COLOR_GRAY2BGR);
        // The region shares its pixels with img, so the copy lands in the picture. Size and type
        // have to match the region exactly, or copyTo would allocate new memory and img would stay
        // unchanged.
        colour.copyTo(img(cv::Rect(x + dx, 117 + dy, 6, 6)));
    }
    return img;
}

TEST(BadInput, CornersOnOneLineKeepTheSamplesModel) {
    struct GeometryCase {
        const char* name;
        int dx, dy;
        const char* method;
    } cases[] = {
        {"A shifted by (3, 4), rotation and translation", 3, 4, "1"},
        {"A equal to B, homography", 0, 0, "2"},
    };
    // A holds the unshifted row and B the shifted one, so the reported matrix Mr has to carry A's
    // points to B's.
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = freshDir("data");
        writePair(root, 1, blockRow(0, 0), blockRow(0, 0));
        // Lossless, so that the blocks' corners are where they were drawn.
        writeAs(framePath(root, true, 1), blockRow(0, 0), ".png");
        writeAs(framePath(root, false, 1), blockRow(c.dx, c.dy), ".png");
        const fs::path report = root / "report.jsonl";
        const RunResult r =
            runScenediff({"--headless", "--frames", "1-1", "--seed", "1", "--method", c.method,
                          "--report", report.string(), root.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<nlohmann::json> got = reportLines(report);
        ASSERT_EQ(got.size(), 1u);
        // Makes sure that the pair was really matched, so that the matrix below rests on found
        // corners.
        ASSERT_GE(got[0].at("matches").get<int>(), 6);
        const std::vector<double> M = got[0].at("Mr").get<std::vector<double>>();
        // The view's four corners land where the true shift puts them.
        for (auto [x, y] : {std::pair<double, double>{0, 0}, {319, 0}, {0, 239}, {319, 239}}) {
            // Mr is read as a 3x3 matrix, row by row, with w as the divisor of a projective map.
            // For the shift (3, 4) the corner (0, 0) has to land within half a pixel of (3, 4).
            // The view's corners lie over 100 rows away from the blocks, so a badly determined fit
            // would go far wrong there.
            const double w = M[6] * x + M[7] * y + M[8];
            EXPECT_NEAR((M[0] * x + M[1] * y + M[2]) / w, x + c.dx, 0.5) << x << "," << y;
            EXPECT_NEAR((M[3] * x + M[4] * y + M[5]) / w, y + c.dy, 0.5) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace scenediff::e2e
