// Damaged and indirect video sources through the real binary: a video cut short, one
// with garbage in its stream, frames that change size midway, and files with a video
// name that are really concat lists or playlists pointing at a FIFO. Damage is an
// error naming the file and the frame, never a silent end; nothing hangs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

cv::Mat frame(cv::Size size, int n) {
    cv::Mat img(size, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::RNG rng(7);
    for (int i = 0; i < 30; ++i) {
        const cv::Point p(rng.uniform(-20, size.width) + n, rng.uniform(-20, size.height));
        const cv::Scalar c(rng.uniform(20, 240), rng.uniform(20, 240), rng.uniform(20, 240));
        cv::rectangle(img, cv::Rect(p, cv::Size(rng.uniform(4, 25), rng.uniform(4, 25))), c,
                      cv::FILLED);
    }
    return img;
}

void writeVideo(const std::string& path, int fourcc, cv::Size size, int frames) {
    cv::VideoWriter video;
    ASSERT_TRUE(video.open(path, cv::CAP_FFMPEG, fourcc, 10, size)) << path;
    for (int n = 1; n <= frames; ++n) video.write(frame(size, n));
}

std::string bytesOf(const std::string& path) {
    return slurp(path);
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The file with its last 40% cut off.
void cutShort(const std::string& from, const std::string& to) {
    const std::string b = bytesOf(from);
    writeBytes(to, b.substr(0, b.size() * 6 / 10));
}

// The file with 300 random bytes in its middle.
void withGarbage(const std::string& from, const std::string& to) {
    std::string b = bytesOf(from);
    std::mt19937 rng(1);
    for (std::size_t i = b.size() / 2; i < b.size() / 2 + 300; ++i)
        b[i] = static_cast<char>(rng() & 0xff);
    writeBytes(to, b);
}

// Whether text holds one of the '|'-separated phrases of `phrases`.
bool mentionsOneOf(const std::string& text, const std::string& phrases) {
    std::size_t from = 0;
    while (true) {
        const std::size_t bar = phrases.find('|', from);
        if (text.find(phrases.substr(from, bar - from)) != std::string::npos) return true;
        if (bar == std::string::npos) return false;
        from = bar + 1;
    }
}

TEST(VideoInput, DamageIsAnErrorNamingTheFrame) {
    const std::string root = freshDir("data");
    const cv::Size size(160, 120);
    const int mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    const int h264 = cv::VideoWriter::fourcc('a', 'v', 'c', '1');
    writeVideo(root + "/sound.avi", mjpg, size, 23);
    writeVideo(root + "/sound.mkv", h264, size, 23);
    writeVideo(root + "/sound.mp4", h264, size, 23);
    // Two raw H.264 streams of different sizes, one after the other.
    writeVideo(root + "/small.h264", h264, size, 5);
    writeVideo(root + "/large.h264", h264, cv::Size(192, 144), 5);
    writeBytes(root + "/sizes.h264", bytesOf(root + "/small.h264") + bytesOf(root + "/large.h264"));
    for (const char* ext : {"avi", "mkv", "mp4"}) {
        cutShort(root + "/sound." + ext, root + "/cut." + ext);
        withGarbage(root + "/sound." + ext, root + "/garbage." + ext);
    }
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    writeBytes(root + "/concat.mp4", "ffconcat version 1.0\nfile 'fifo'\n");
    writeBytes(root + "/playlist.mkv",
               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfifo\n"
               "#EXT-X-ENDLIST\n");
    struct Case {
        const char* name;
        const char* video;
        int status;
        const char* errorMentions;
    } cases[] = {
        {"sound AVI", "sound.avi", 0, "23 pairs done"},
        {"sound Matroska", "sound.mkv", 0, "23 pairs done"},
        {"sound MP4", "sound.mp4", 0, "23 pairs done"},
        {"AVI cut short: its header declares 23 frames", "cut.avi", 2, "is damaged: frame "},
        {"MP4 cut short: no index", "cut.mp4", 2, "cannot open"},
        {"Matroska cut short: past its duration's count", "cut.mkv", 2,
         "though its duration gives 23 frames: it is cut short or damaged"},
        {"garbage in an AVI", "garbage.avi", 2, "is damaged: frame "},
        // Where the decoder first trips over the garbage depends on the encoder's bytes,
        // which differ between runs of a threaded H.264 encoder: either message names a frame.
        {"garbage in a Matroska file: damaged, or it ends far before its duration",
         "garbage.mkv", 2, "is damaged: frame |ends after frame "},
        {"garbage in an MP4", "garbage.mp4", 2, "is damaged: frame "},
        {"frames that change size", "sizes.h264", 2,
         "is damaged: frame 6 is 192x144, the frames before it 160x120"},
        {"concat list pointing at a FIFO", "concat.mp4", 2, "no playlist or concat list"},
        {"playlist pointing at a FIFO", "playlist.mkv", 2, "no playlist or concat list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string video = root + "/" + c.video;
        // The time limit turns a hang into a failure instead of a stuck test.
        const RunResult r =
            runScenediff({"--headless", "--real", video, "--sim", video}, ".", "timeout 60");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(mentionsOneOf(r.err, c.errorMentions)) << r.err;
        EXPECT_NE(r.err.find("'" + video + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace scenediff::e2e
