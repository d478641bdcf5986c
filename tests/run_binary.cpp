/*
 * Builds shell commands from quoted words, runs programs with them and reads back what they wrote,
 * and supplies the scratch folders, images and report parsing that the end-to-end tests work on.
 * runScenediff sends both streams to files in a freshDir folder and loads them with slurp, so a
 * second run in the same test wipes the first run's files but not its RunResult. The scratch
 * folders share one root named after the process id, which the environment registered at the end
 * deletes once the tests have passed.
 */
#include "tests/run_binary.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

namespace scenediff::e2e {

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // When the file did not open, nothing is inserted and only ss's failbit is set, so str() still
    // gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

RunResult runScenediff(const std::vector<std::string>& args, const std::string& workDir,
                       const std::string& envPrefix) {
    const std::string tmp = freshDir("run-output");
    // envPrefix stays unquoted so that the shell reads NAME=value words as assignments. The cd
    // comes first, so a relative program path would be looked up from workDir.
    std::string cmd =
        "cd " + shellQuote(workDir) + " && " + envPrefix + " " + shellQuote(SCENEDIFF_BIN);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    cmd += " </dev/null >" + shellQuote(tmp + "/out") + " 2>" + shellQuote(tmp + "/err");
    RunResult r;
    const int raw = std::system(cmd.c_str());
    // The shell turns a program's death by signal into its own exit status, 128 + signal; the
    // second branch gives the same number when the shell process itself was ended. If neither
    // holds, status stays -1.
    if (WIFEXITED(raw))
        r.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        r.status = 128 + WTERMSIG(raw);
    r.out = slurp(tmp + "/out");
    r.err = slurp(tmp + "/err");
    return r;
}

int runQuietly(const std::string& bin, const std::vector<std::string>& args) {
    std::string cmd = shellQuote(bin);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    // This is a wait status, not an exit code: on Linux a program that exits with 2 gives 512
    // here.
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string commandOutput(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string freshDir(const std::string& tag) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = tag;
    if (info) name = std::string(info->test_suite_name()) + "." + info->name() + "." + tag;
    // Parameterised tests have slashes in their names, which would make nested folders:
    // Suite.Name/0.data becomes Suite.Name_0.data. Outside a running test, info is null and the
    // tag alone is the name.
    for (char& c : name)
        if (c == '/') c = '_';
    // One folder per test process, so that builds tested side by side never share one.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("scenediff-tests-" + std::to_string(getpid())) / name;
    // The same tag in the same test gives the same path, emptied again, so folders needed at the
    // same time must have different tags.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void writeDataset(const std::string& root, int frames, cv::Mat (*a)(int), cv::Mat (*b)(int)) {
    const std::filesystem::path base = std::filesystem::path(root) / "4-25-10";
    std::filesystem::create_directories(base / "orgB");
    std::filesystem::create_directories(base / "runB2");
    for (int n = 1; n <= frames; ++n) {
        const std::string name = "screenshot_" + std::to_string(n) + ".jpg";
        cv::imwrite((base / "orgB" / name).string(), a(n));
        cv::imwrite((base / "runB2" / name).string(), b(n));
    }
}

cv::Mat flatScene(int) {
    return cv::Mat(120, 160, CV_8UC3, cv::Scalar(100, 100, 100));
}

cv::Mat twoObjectsAtFrame3(int n) {
    cv::Mat img = flatScene(n);
    if (n == 3) {
        // The rectangles cover 400 and 440 pixels, are 150 levels brighter than the ground and lie
        // 50 columns apart.
        cv::rectangle(img, cv::Rect(30, 40, 20, 20), cv::Scalar(250, 250, 250), cv::FILLED);
        cv::rectangle(img, cv::Rect(100, 50, 22, 20), cv::Scalar(250, 250, 250), cv::FILLED);
    }
    return img;
}

// A final newline adds no empty entry, and empty text gives no lines: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

std::vector<nlohmann::json> reportWithoutTimings(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // parse throws on a line that is not whole JSON, which fails the calling test; a report
        // that cannot be opened gives an empty vector instead.
        nlohmann::json j = nlohmann::json::parse(line);
        j.erase("timing_ms");
        out.push_back(j);
    }
    return out;
}

}  // namespace scenediff::e2e

namespace scenediff::e2e {
namespace {

// Removes this process's temporary folders after a run whose tests all passed; a
// failed run keeps them for inspection.
class TempCleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!::testing::UnitTest::GetInstance()->Passed()) return;
        // With ec passed, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("scenediff-tests-" + std::to_string(getpid())),
                                    ec);
    }
};

// GoogleTest takes ownership of the environment. Initialising this variable is what makes the
// registration happen, so a test program gets the clean-up by linking this file.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new TempCleanup);

}  // namespace
}  // namespace scenediff::e2e
