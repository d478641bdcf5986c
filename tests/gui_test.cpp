// Real windows under Xvfb, driven with xdotool: the windows appear side by side, the
// run pauses first at the first pair with two objects, a key continues and every
// following pair pauses, and Esc ends the run with status 1; with --play the run
// goes to its end without a key.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

int count(const std::string& text, const std::string& line) {
    const auto all = lines(text);
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

bool haveXvfb() {
    return std::system("command -v xvfb-run >/dev/null && command -v xdotool >/dev/null") == 0;
}

// Sanitizer reports (sanitizer build only) go to files: the window system may have
// closed standard error by the time the leak check runs at exit.
std::string sanitizerEnv(const std::string& out) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":log_path=" + out + "/sanitizer' ";
}

std::string sanitizerReports(const std::string& out) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        if (entry.path().filename().string().rfind("sanitizer", 0) == 0)
            text += slurp(entry.path().string());
    return text;
}

struct Place {
    std::string name;
    cv::Rect rect;
};

std::vector<Place> places(const std::string& geometry) {
    std::vector<Place> out;
    for (const std::string& line : lines(geometry)) {
        std::istringstream in(line);
        Place p;
        in >> p.name >> p.rect.x >> p.rect.y >> p.rect.width >> p.rect.height;
        out.push_back(p);
    }
    return out;
}

TEST(Gui, WindowsPausesAndEscUnderXvfb) {
    if (!haveXvfb()) GTEST_SKIP() << "xvfb-run or xdotool missing";
    const std::string root = freshDir("data");
    writeDataset(root, 5, twoObjectsAtFrame3, flatScene);
    const std::string out = freshDir("gui");
    const std::string cmd =
        sanitizerEnv(out) + "timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' " +
        GUI_DRIVE_SCRIPT + " " + SCENEDIFF_BIN + " " + root + " " + out + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    EXPECT_EQ(slurp(out + "/problems"), "");
    EXPECT_EQ(slurp(out + "/windows"), "imageA\nimageB\nComponents\n");
    const std::string kShowing = "Showing the Real Camera Image and the Ogre Simulated Image..";
    const std::string kPrompt = "PRESS a key to continue.....";
    const std::string first = slurp(out + "/stdout-at-first-pause");
    EXPECT_EQ(count(first, kShowing), 3);  // frames 1 and 2 hold no objects: no pause
    EXPECT_EQ(count(first, kPrompt), 1);
    const std::string second = slurp(out + "/stdout-at-second-pause");
    EXPECT_EQ(count(second, kShowing), 4);  // frame 4 has no objects, yet pauses
    EXPECT_EQ(count(second, kPrompt), 2);
    EXPECT_EQ(slurp(out + "/status"), "1\n") << sanitizerReports(out);
    EXPECT_EQ(count(slurp(out + "/stdout"), kShowing), 4);  // nothing loaded after Esc
}

// With --show-overlay a fourth window, "overlay"; every window lies on a 1920x1080
// screen and none covers another.
TEST(Gui, WindowsSideBySideWithTheOverlay) {
    if (!haveXvfb()) GTEST_SKIP() << "xvfb-run or xdotool missing";
    const std::string root = freshDir("data");
    writeDataset(root, 5, twoObjectsAtFrame3, flatScene);
    const std::string out = freshDir("gui");
    const std::string cmd = sanitizerEnv(out) +
                            "timeout 120 xvfb-run -a -s '-screen 0 1920x1080x24' " +
                            GUI_DRIVE_SCRIPT + " " + SCENEDIFF_BIN + " " + root + " " + out +
                            " --show-overlay >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(out + "/windows"), "imageA\nimageB\nComponents\noverlay\n");
    const std::vector<Place> all = places(slurp(out + "/geometry"));
    ASSERT_EQ(all.size(), 4u) << slurp(out + "/geometry");
    const cv::Rect screen(0, 0, 1920, 1080);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        EXPECT_GT(all[i].rect.area(), 0);
        EXPECT_EQ(all[i].rect & screen, all[i].rect);
        for (std::size_t j = i + 1; j < all.size(); ++j)
            EXPECT_EQ((all[i].rect & all[j].rect).area(), 0) << all[j].name;
    }
    EXPECT_EQ(slurp(out + "/status"), "1\n") << sanitizerReports(out);
}

// --play: the pauses of frames 3, 4 and 5 print their prompt and go on by themselves.
TEST(Gui, PlayRunsToTheEndWithoutKeys) {
    if (!haveXvfb()) GTEST_SKIP() << "xvfb-run or xdotool missing";
    const std::string root = freshDir("data");
    writeDataset(root, 5, twoObjectsAtFrame3, flatScene);
    const std::string out = freshDir("gui");
    const std::string cmd = sanitizerEnv(out) +
                            "timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' sh -c \"'" +
                            SCENEDIFF_BIN + "' --play --show-overlay --frames 1-5 '" + root +
                            "' >'" + out + "/stdout' 2>'" + out + "/stderr'; echo \\$? >'" + out +
                            "/status'\" </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(out + "/status"), "0\n") << slurp(out + "/stderr") << sanitizerReports(out);
    const std::string stdoutText = slurp(out + "/stdout");
    EXPECT_EQ(count(stdoutText, "Showing the Real Camera Image and the Ogre Simulated Image.."), 5);
    EXPECT_EQ(count(stdoutText, "PRESS a key to continue....."), 3);
}

// The keys of every window at every pair, pressed with xdotool while a run plays at 4
// pairs per second over pairs that never pause (no objects), or at a pause.
TEST(Gui, KeysAtEveryPair) {
    if (!haveXvfb()) GTEST_SKIP() << "xvfb-run or xdotool missing";
    const std::string still = freshDir("still");
    writeDataset(still, 30, flatScene, flatScene);
    const std::string objects = freshDir("objects");
    writeDataset(objects, 5, twoObjectsAtFrame3, flatScene);
    const std::string kShowing = "Showing the Real Camera Image and the Ogre Simulated Image..";
    struct Case {
        const char* name;
        std::string data, args, steps;
        int status;
        int prompts;  // pause prompts printed, -1: not checked
    };
    const Case cases[] = {
        {"q while playing", still, "--play --fps 4 --frames 1-30", "pairs:2 key:q", 1, 0},
        {"Esc while playing", still, "--play --fps 4 --frames 1-30", "pairs:2 key:Escape", 1, 0},
        // Paused, no pair starts for 1.5 s; space again goes on, Esc then ends the run.
        {"space pauses and resumes", still, "--play --fps 4 --frames 1-30",
         "pairs:2 key:space err:paused sleep:0.5 mark:paused sleep:1.5 mark:still-paused "
         "key:space sleep:1 mark:resumed key:Escape",
         1, 0},
        // r at the first pause (frame 3): frames 4 and 5 print their prompts and go on.
        {"r at a pause plays on", objects, "--frames 1-5", "prompts:1 key:r", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = freshDir("keys");
        const std::string cmd = sanitizerEnv(out) +
                                "timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' " +
                                KEYS_DRIVE_SCRIPT + " " + SCENEDIFF_BIN + " " + out + " '" +
                                c.steps + "' " + c.args + " " + c.data + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(slurp(out + "/problems"), "") << slurp(out + "/stderr");
        EXPECT_EQ(slurp(out + "/status"), std::to_string(c.status) + "\n")
            << slurp(out + "/stderr") << sanitizerReports(out);
        const std::string all = slurp(out + "/stdout");
        if (c.status == 1) {
            EXPECT_LT(count(all, kShowing), 30) << "the run went to its end";
        }
        if (c.prompts >= 0) {
            EXPECT_EQ(count(all, "PRESS a key to continue....."), c.prompts);
        }
        if (std::string(c.name) == "space pauses and resumes") {
            EXPECT_EQ(slurp(out + "/paused"), slurp(out + "/still-paused"));
            EXPECT_GT(count(slurp(out + "/resumed"), kShowing),
                      count(slurp(out + "/paused"), kShowing));
        }
    }
}

}  // namespace
}  // namespace scenediff::e2e
