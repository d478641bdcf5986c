// SIGINT and SIGTERM in the middle of a run with every output on: the pair in flight
// is finished, every output is closed whole (the overlay video plays, one frame per
// pair done), the summary is printed and the status is 128 + the signal; a second
// signal ends the program at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

cv::Mat texture(int w, int h, int shift) {
    cv::Mat img(h, w, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::RNG rng(7);
    for (int i = 0; i < w * h / 500; ++i) {
        const cv::Point p(rng.uniform(-20, w) + shift, rng.uniform(-20, h));
        const cv::Scalar c(rng.uniform(20, 240), rng.uniform(20, 240), rng.uniform(20, 240));
        cv::rectangle(img, cv::Rect(p, cv::Size(rng.uniform(4, 25), rng.uniform(4, 25))), c,
                      cv::FILLED);
    }
    return img;
}

// The program started with `args`, its standard output and error into files of dir.
pid_t start(const std::vector<std::string>& args, const std::string& dir) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv = {const_cast<char*>(SCENEDIFF_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(SCENEDIFF_BIN, argv.data());
    ::_exit(127);
}

// Waits until the file holds at least `count` lines (false after 120 s).
bool waitForLines(const std::string& path, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        if (lines(slurp(path)).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int framesDecoded(const std::string& video) {
    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    if (!capture.isOpened()) return -1;
    int frames = 0;
    cv::Mat img;
    while (capture.read(img)) ++frames;
    return frames;
}

TEST(Signals, StopAfterThePairInFlightWithEveryOutputWhole) {
    const std::string root = freshDir("data");
    const int total = 2000;
    {
        cv::VideoWriter video;
        ASSERT_TRUE(video.open(root + "/real.avi", cv::CAP_FFMPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                               cv::Size(160, 120)));
        for (int n = 0; n < total; ++n) video.write(texture(160, 120, n % 40));
    }
    ASSERT_TRUE(cv::imwrite(root + "/render.png", texture(160, 120, 0)));
    struct Case {
        const char* name;
        int signal;
        const char* overlay;
    } cases[] = {
        {"SIGINT, H.264 in MP4", SIGINT, "overlay.mp4"},
        {"SIGTERM, H.264 in Matroska", SIGTERM, "overlay.mkv"},
        {"SIGINT, Motion JPEG in AVI", SIGINT, "overlay.avi"},
        {"SIGTERM, VP8 in WebM", SIGTERM, "overlay.webm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = freshDir(std::string("run-") + c.overlay);
        const std::string report = dir + "/report.jsonl", tracks = dir + "/tracks.txt",
                          overlay = dir + "/" + c.overlay, saved = dir + "/saved";
        const pid_t pid =
            start({"--headless", "--seed", "1", "--aspect", "0.1-10", "--real", root + "/real.avi",
                   "--sim", root + "/render.png", "--report", report, "--tracks", tracks,
                   "--overlay-video", overlay, "--save-images", saved},
                  dir);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForLines(report, 5));
        ASSERT_EQ(kill(pid, c.signal), 0);
        int raw = 0;
        ASSERT_EQ(waitpid(pid, &raw, 0), pid);
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
        EXPECT_EQ(WEXITSTATUS(raw), 128 + c.signal);

        // The report: whole lines, frames 1..n without a gap.
        const std::string text = slurp(report);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const std::vector<std::string> reportLines = lines(text);
        const int pairs = static_cast<int>(reportLines.size());
        EXPECT_LT(pairs, total);
        for (int i = 0; i < pairs; ++i) {
            ASSERT_TRUE(nlohmann::json::accept(reportLines[static_cast<std::size_t>(i)]));
            EXPECT_EQ(nlohmann::json::parse(reportLines[static_cast<std::size_t>(i)]).at("frame"),
                      i + 1);
        }
        // The summary counts the same pairs; the console has every pair's last line.
        const std::string err = slurp(dir + "/err");
        EXPECT_NE(err.find("scenediff: " + std::to_string(pairs) + " pairs done"),
                  std::string::npos)
            << err;
        int distances = 0;
        for (const std::string& l : lines(slurp(dir + "/out")))
            distances += l.rfind("Distance between objects", 0) == 0;
        EXPECT_EQ(distances, pairs);
        // Tracks: whole lines of ten fields, of the pairs done only.
        const std::string trackText = slurp(tracks);
        ASSERT_FALSE(trackText.empty());
        EXPECT_EQ(trackText.back(), '\n');
        for (const std::string& l : lines(trackText)) {
            EXPECT_EQ(std::count(l.begin(), l.end(), ','), 9) << l;
            EXPECT_LE(std::stoi(l), pairs) << l;
        }
        // The overlay video decodes, one frame per pair done; every pair's images saved.
        EXPECT_EQ(framesDecoded(overlay), pairs);
        int objects = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(saved))
            objects += e.path().filename().string().rfind("objects-", 0) == 0;
        EXPECT_EQ(objects, pairs);
    }
}

TEST(Signals, ASecondSignalEndsTheProgramAtOnce) {
    const std::string root = freshDir("data");
    // Large frames, so that a pair takes long enough for both signals to arrive in it.
    ASSERT_TRUE(cv::imwrite(root + "/a.png", texture(3000, 2250, 3)));
    ASSERT_TRUE(cv::imwrite(root + "/b.png", texture(3000, 2250, 0)));
    const std::string report = root + "/report.jsonl";
    const pid_t pid = start({"--headless", "--seed", "1", "--frames", "1-100", "--real",
                             root + "/a.png", "--sim", root + "/b.png", "--report", report},
                            root);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForLines(report, 1));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    // The first is taken (its notice written) before the second is sent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slurp(root + "/err").find("a second signal ends at once") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(slurp(root + "/err").find("a second signal ends at once"), std::string::npos);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(raw)) << "exited with " << WEXITSTATUS(raw) << ": "
                                  << slurp(root + "/err");
    EXPECT_EQ(WTERMSIG(raw), SIGINT);
    // Only whole report lines, even so.
    const std::string text = slurp(report);
    EXPECT_EQ(text.back(), '\n');
}

// At a pause of a run with windows (under Xvfb) the wait for a key ends on SIGTERM:
// the run stops there with every pair done written. (A shell's background job, as
// here, ignores SIGINT, and so does the program then.)
TEST(Signals, APauseWithWindowsEndsOnSigterm) {
    if (std::system("command -v xvfb-run >/dev/null") != 0) GTEST_SKIP() << "no xvfb-run";
    const std::string root = freshDir("data");
    writeDataset(root, 5, twoObjectsAtFrame3, flatScene);
    const std::string script =
        "\"$BIN\" --frames 1-5 --report \"$OUT/report.jsonl\" \"$OUT\" >\"$OUT/stdout\" "
        "2>\"$OUT/stderr\" & pid=$!; "
        "for i in $(seq 600); do grep -q 'PRESS a key' \"$OUT/stdout\" && break; sleep 0.1; done; "
        "sleep 0.5; kill -TERM $pid; "
        "for i in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
        "if kill -0 $pid 2>/dev/null; then kill -KILL $pid; echo hung >\"$OUT/status\"; "
        "else wait $pid; echo $? >\"$OUT/status\"; fi";
    const std::string cmd = "BIN=" + shellQuote(SCENEDIFF_BIN) + " OUT=" + shellQuote(root) +
                            " xvfb-run -a sh -c " + shellQuote(script) + " </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(lines(slurp(root + "/status")), std::vector<std::string>{"143"})
        << slurp(root + "/stderr");
    EXPECT_EQ(lines(slurp(root + "/report.jsonl")).size(), 3u);
    EXPECT_NE(slurp(root + "/stderr").find("3 pairs done"), std::string::npos)
        << slurp(root + "/stderr");
}

}  // namespace
}  // namespace scenediff::e2e
