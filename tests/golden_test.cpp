// Golden runs: the console output and the report (timings removed) of two fixed runs,
// compared byte for byte with the files under tests/golden/. They lock everything the
// program prints at once; a change that alters any of it fails here. Regenerate the
// files only on purpose, with scripts/regen-golden.sh, and say why in the commit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

namespace fs = std::filesystem;

const char* const Regenerate =
    "If the change is meant, regenerate the golden files with scripts/regen-golden.sh and "
    "say why in the commit message.";

void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The report with each line's "timing_ms" removed (the only part that varies from run
// to run), one compact JSON object per line.
std::string withoutTimings(const std::string& report) {
    std::string out;
    for (const std::string& line : lines(report)) {
        if (line.empty()) continue;
        nlohmann::json j = nlohmann::json::parse(line);
        j.erase("timing_ms");
        out += j.dump() + "\n";
    }
    return out;
}

// First line where two texts differ, for the failure message.
std::string firstDifference(const std::string& want, const std::string& got) {
    const auto a = lines(want), b = lines(got);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "<end>", y = i < b.size() ? b[i] : "<end>";
        if (x != y)
            return "line " + std::to_string(i + 1) + ":\n  golden: " + x + "\n  now:    " + y;
    }
    return want.size() == got.size() ? "" : "trailing bytes differ";
}

struct Golden {
    const char* name;  // file stem under tests/golden/
    std::string make;  // command that writes the dataset into the folder given last
    int frames;
};

void checkGolden(const Golden& g) {
    SCOPED_TRACE(g.name);
    const std::string dir = freshDir(g.name);
    const std::string scene = dir + "/scene";
    ASSERT_EQ(std::system((g.make + " " + scene + " >/dev/null 2>&1").c_str()), 0) << g.make;
    const std::string report = dir + "/report.jsonl";
    const RunResult r = runScenediff({"--headless", "--seed", "1", "--threads", "1", "--frames",
                                      "1-" + std::to_string(g.frames), "--report", report, scene});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string console = r.out;
    const std::string lines = withoutTimings(slurp(report));

    const fs::path golden = fs::path(GOLDEN_DIR);
    const fs::path consoleFile = golden / (std::string(g.name) + ".console.txt");
    const fs::path reportFile = golden / (std::string(g.name) + ".report.jsonl");
    if (std::getenv("SCENEDIFF_REGEN_GOLDEN") != nullptr) {
        fs::create_directories(golden);
        spit(consoleFile, console);
        spit(reportFile, lines);
        std::fprintf(stderr, "wrote %s and %s\n", consoleFile.c_str(), reportFile.c_str());
        return;
    }
    // This run's output beside the golden files' names, for a diff.
    spit(dir + "/" + consoleFile.filename().string(), console);
    spit(dir + "/" + reportFile.filename().string(), lines);
    ASSERT_TRUE(fs::exists(consoleFile)) << consoleFile << " is missing. " << Regenerate;
    ASSERT_TRUE(fs::exists(reportFile)) << reportFile << " is missing. " << Regenerate;
    EXPECT_TRUE(slurp(consoleFile) == console)
        << "The console output differs from " << consoleFile << " at "
        << firstDifference(slurp(consoleFile), console) << "\nThis run's output: " << dir << "\n"
        << Regenerate;
    EXPECT_TRUE(slurp(reportFile) == lines)
        << "The report differs from " << reportFile << " at "
        << firstDifference(slurp(reportFile), lines) << "\nThis run's report: " << dir << "\n"
        << Regenerate;
}

TEST(Golden, DemoSceneAtSeed1And640x480) {
    // The whole demo scene: 23 pairs of 640 x 480.
    checkGolden({"demo-640x480-seed1",
                 std::string(MAKE_DEMO_SCENE_BIN) + " --frames 23 --size 640x480 --seed 1 --out",
                 23});
}

TEST(Golden, RealSequenceOfBuildingAtSeed1And320x240) {
    // A shifted crop sequence of opencv-doc's building.jpg with pasted objects.
    const std::string data = "/usr/share/doc/opencv-doc/examples/data";
    ASSERT_TRUE(fs::exists(data + "/building.jpg"))
        << "needs Debian's opencv-doc package (scripts/setup.sh installs it)";
    checkGolden({"real-building-320x240-seed1",
                 std::string(MAKE_REAL_SCENE_BIN) +
                     " --sequence building --frames 4 --size 320x240 --seed 1 --data " + data +
                     " --out",
                 4});
}

}  // namespace
}  // namespace scenediff::e2e
