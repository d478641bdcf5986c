// The program's start-up: a headless run over JPEG folders maps only OpenCV's
// computing libraries, never the window, video or codec libraries (nor the module
// that holds them); a run that needs them loads the module from beside the binary;
// and a binary without its module says so and ends with status 2 where it needs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

// Libraries that only windows, videos and image codecs need.
const char* const heavyLibraries[] = {
    "libopencv_highgui", "libopencv_videoio", "libopencv_imgcodecs", "scenediff-media",
    "libgtk",            "libQt",             "libavcodec",          "libgstreamer",
    "libgdal",           "libpng",            "libtiff",             "libwebp",
};

// The shared objects the dynamic loader opened, from its LD_DEBUG=files lines
// ("file=<name> [0];  needed by ..." or "... dynamically loaded by ...").
std::vector<std::string> loadedFiles(const std::string& err) {
    std::vector<std::string> files;
    for (const std::string& line : lines(err)) {
        const std::size_t at = line.find("file=");
        if (at == std::string::npos) continue;
        const std::size_t end = line.find_first_of(" [;", at + 5);
        files.push_back(line.substr(at + 5, end == std::string::npos ? end : end - at - 5));
    }
    return files;
}

std::vector<std::string> heavyAmong(const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const std::string& f : files)
        for (const char* heavy : heavyLibraries)
            if (f.find(heavy) != std::string::npos) found.push_back(f);
    return found;
}

cv::Mat textured(int n) {
    cv::Mat img(120, 160, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::RNG rng(3);
    for (int i = 0; i < 30; ++i)
        cv::rectangle(img, cv::Rect(rng.uniform(0, 150) + n, rng.uniform(0, 110), 9, 7),
                      cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                      cv::FILLED);
    return img;
}

TEST(MediaModule, HeadlessJpegFoldersMapNoWindowVideoOrCodecLibrary) {
    const std::string root = freshDir("data");
    writeDataset(root, 3, textured, textured);
    const RunResult r =
        runScenediff({"--headless", "--seed", "1", "--frames", "1-3", root}, ".", "LD_DEBUG=files");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> files = loadedFiles(r.err);
    // The loader's lines are there: the program's own libraries are among them.
    bool sawCore = false;
    for (const std::string& f : files) sawCore |= f.find("libopencv_core") != std::string::npos;
    ASSERT_TRUE(sawCore) << r.err.substr(0, 2000);
    const std::vector<std::string> heavy = heavyAmong(files);
    EXPECT_TRUE(heavy.empty()) << "first: " << heavy.front();
}

TEST(MediaModule, APngSourceLoadsTheModuleFromBesideTheProgram) {
    const std::string dir = freshDir("data");
    const std::string a = dir + "/a.png", b = dir + "/b.png";
    ASSERT_TRUE(cv::imwrite(a, textured(0)) && cv::imwrite(b, textured(2)));
    const RunResult r = runScenediff({"--headless", "--seed", "1", "--real", a, "--sim", b}, ".",
                                     "LD_DEBUG=files");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string beside = (fs::path(SCENEDIFF_BIN).parent_path() / "scenediff-media.so").string();
    bool loaded = false;
    for (const std::string& f : loadedFiles(r.err))
        loaded |= fs::weakly_canonical(f) == fs::weakly_canonical(beside);
    EXPECT_TRUE(loaded) << "no " << beside << " among the loaded files";
}

// The program copied alone into a folder, without its module.
struct Case {
    const char* name;
    std::vector<std::string> args;  // after "--headless --seed 1"
    bool needsModule;
    bool inPair;  // the module is first needed inside a frame pair
};

TEST(MediaModule, WithoutItsModuleTheProgramSaysSoWhereItNeedsIt) {
    const std::string dir = freshDir("data");
    const std::string bin = dir + "/scenediff";
    fs::copy_file(SCENEDIFF_BIN, bin);
    writeDataset(dir + "/set", 2, textured, textured);
    ASSERT_TRUE(cv::imwrite(dir + "/still.png", textured(1)));
    ASSERT_TRUE(cv::imwrite(dir + "/still1.png", textured(1)));
    {
        cv::VideoWriter video(dir + "/clip.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                              cv::Size(160, 120));
        ASSERT_TRUE(video.isOpened());
        for (int n = 1; n <= 2; ++n) video.write(textured(n));
    }
    const std::string set = dir + "/set";
    const Case cases[] = {
        {"a JPEG folder, headless", {"--frames", "1-2", set}, false, false},
        {"a PNG still image", {"--real", dir + "/still.png", "--sim", dir + "/still.png"}, true,
         false},
        {"a PNG pattern", {"--real", dir + "/still%d.png", "--sim", dir + "/still%d.png"}, true,
         true},
        {"a video", {"--real", dir + "/clip.avi", "--sim", set + "/4-25-10/runB2"}, true, false},
        {"saved images", {"--frames", "1-2", "--save-images", dir + "/saved", set}, true, true},
        {"the overlay video", {"--frames", "1-2", "--overlay-video", dir + "/o.avi", set}, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = shellQuote(bin) + " --headless --seed 1";
        for (const std::string& a : c.args) cmd += " " + shellQuote(a);
        // Standard error into the pipe, standard output away.
        cmd += " </dev/null 2>&1 >/dev/null; echo \"status $?\"";
        const std::string out = commandOutput(cmd);
        if (!c.needsModule) {
            EXPECT_NE(out.find("status 0"), std::string::npos) << out;
            continue;
        }
        EXPECT_NE(out.find("status 2"), std::string::npos) << out;
        EXPECT_NE(out.find("cannot load the media module '" + dir + "/scenediff-media.so'"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("cannot open shared object file"), std::string::npos) << out;
        // Inside a pair, the message names the pair's files.
        if (c.inPair) {
            EXPECT_NE(out.find("frame 1 ('"), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace scenediff::e2e
