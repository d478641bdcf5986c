// The pause rule through the real binary: a pair pauses only when it holds more than
// one object, so a run whose pairs hold at most one object never waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

// The flat frame with one bright square (an object only in A) at frame 2.
cv::Mat oneObjectAtFrame2(int n) {
    cv::Mat img = flatScene(n);
    if (n == 2) cv::rectangle(img, cv::Rect(30, 40, 20, 20), cv::Scalar(250, 250, 250), cv::FILLED);
    return img;
}

int count(const std::vector<std::string>& all, const std::string& line) {
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

TEST(PauseRule, APairWithOneObjectDoesNotPause) {
    const std::string root = freshDir("data");
    writeDataset(root, 3, oneObjectAtFrame2, flatScene);
    // A key is ready for a pause, so a pause would be answered and show its prompt.
    RunResult r = runScenediff({"--headless", "--frames", "1-3", "--keys", "13", root});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    EXPECT_EQ(count(out, "There are a total of 1 components above min size & shape."), 1) << r.out;
    EXPECT_EQ(count(out, "There are a total of 0 components above min size & shape."), 2);
    EXPECT_EQ(count(out, "PRESS a key to continue....."), 0) << r.out;
    EXPECT_EQ(count(out, "Distance between objects 0 and 1 is 0.000000 pixels."), 3);
}

// The keys that answer a pause, scripted: any key steps (every pair pauses from then
// on), Esc and q end the run, r goes on without waiting at the pauses that follow
// (their prompts still print, and the keys after it are never read).
TEST(PauseRule, KeysAtAPause) {
    const std::string root = freshDir("data");
    writeDataset(root, 5, twoObjectsAtFrame3, flatScene);
    struct Case {
        const char* name;
        const char* keys;
        int status;
        int pairs, prompts;
    };
    const Case cases[] = {
        {"Return steps", "13,13,13", 0, 5, 3},
        {"Esc ends", "27", 1, 3, 1},
        {"q ends", "113", 1, 3, 1},
        {"r plays on", "114,27,27", 0, 5, 3},
        {"Return, then r", "13,114,27", 0, 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runScenediff({"--headless", "--frames", "1-5", "--keys", c.keys, root});
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto out = lines(r.out);
        EXPECT_EQ(count(out, "Showing the Real Camera Image and the Ogre Simulated Image.."),
                  c.pairs);
        EXPECT_EQ(count(out, "PRESS a key to continue....."), c.prompts);
    }
}

}  // namespace
}  // namespace scenediff::e2e
