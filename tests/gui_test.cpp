// Real windows under Xvfb, driven with xdotool: the windows appear, the run pauses
// first at the first pair with two objects, a key continues and every following pair
// pauses, and Esc ends the run with status 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

cv::Mat flatScene(int) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(100, 100, 100)); }
cv::Mat twoObjectsAtFrame3(int n) {
    cv::Mat img = flatScene(n);
    if (n == 3) {
        cv::rectangle(img, cv::Rect(30, 40, 20, 20), cv::Scalar(250, 250, 250), cv::FILLED);
        cv::rectangle(img, cv::Rect(100, 50, 22, 20), cv::Scalar(250, 250, 250), cv::FILLED);
    }
    return img;
}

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
    const std::string cmd = std::string("timeout 120 xvfb-run -a -s '-screen 0 1280x1024x24' ") +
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
    EXPECT_EQ(slurp(out + "/status"), "1\n");
    EXPECT_EQ(count(slurp(out + "/stdout"), kShowing), 4);  // nothing loaded after Esc
}

}  // namespace
}  // namespace scenediff::e2e
