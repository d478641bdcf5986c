#pragma once
// Helpers of the end-to-end tests: small datasets written as real JPEG files, and a
// run of the real scenediff binary with its exit status and both output streams.

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace scenediff::e2e {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the scenediff binary with `args` (each quoted for the shell) in `workDir`.
RunResult runScenediff(const std::vector<std::string>& args, const std::string& workDir = ".",
                       const std::string& envPrefix = "");

// s as one word for the shell: in single quotes, each ' written as '\''.
std::string shellQuote(const std::string& s);

// The whole content of the file at path ("" when it cannot be read).
std::string slurp(const std::string& path);

// Runs the program `bin` with `args` (each quoted for the shell), its output
// discarded; std::system's result, 0 when it exited with status 0.
int runQuietly(const std::string& bin, const std::vector<std::string>& args);

// Runs `cmd` through the shell and returns its standard output (empty when the shell
// cannot start); the exit status is not looked at.
std::string commandOutput(const std::string& cmd);

// A fresh, empty temporary folder named after the current test.
std::string freshDir(const std::string& tag);

// Writes screenshots 1..frames of a dataset under root/4-25-10/{orgB,runB2}; image A
// of frame n is `a(n)`, image B is `b(n)`, both 3-channel.
void writeDataset(const std::string& root, int frames, cv::Mat (*a)(int), cv::Mat (*b)(int));

std::vector<std::string> lines(const std::string& text);
// The report file's lines as JSON, each without its "timing_ms" (the only part that
// differs from run to run).
std::vector<nlohmann::json> reportWithoutTimings(const std::string& path);

// A flat 160x120 gray frame (image B of the pause tests).
cv::Mat flatScene(int n);
// The flat frame, with two bright squares (objects only in A) at frame 3 alone.
cv::Mat twoObjectsAtFrame3(int n);

}  // namespace scenediff::e2e
