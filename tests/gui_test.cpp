// Real windows under Xvfb, driven with xdotool: the windows appear, the run pauses
// first at the first pair with two objects, a key continues and every following pair
// pauses, and Esc ends the run with status 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int count(const std::string& text, const std::string& line) {
    const auto all = lines(text);
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

TEST(Gui, WindowsPausesAndEscUnderXvfb) {
    if (std::system("command -v xvfb-run >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "xvfb-run or xdotool missing";
    const std::string root = freshDir("data");
    writeDataset(root, 5, twoObjectsAtFrame3, flatScene);
    const std::string out = freshDir("gui");
    // Sanitizer reports (sanitizer build only) go to files: the window system may have
    // closed standard error by the time the leak check runs at exit.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string env =
        "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":log_path=" + out + "/sanitizer' ";
    const std::string cmd = env + "timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' " +
                            GUI_DRIVE_SCRIPT + " " + SCENEDIFF_BIN + " " + root + " " + out +
                            " >/dev/null 2>&1";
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
    std::string sanitizer;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        if (entry.path().filename().string().rfind("sanitizer", 0) == 0)
            sanitizer += slurp(entry.path().string());
    EXPECT_EQ(slurp(out + "/status"), "1\n") << sanitizer;
    EXPECT_EQ(count(slurp(out + "/stdout"), kShowing), 4);  // nothing loaded after Esc
}

}  // namespace
}  // namespace scenediff::e2e
