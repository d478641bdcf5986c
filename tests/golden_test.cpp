// Golden runs: the console output and the report (timings removed) of two fixed runs,
// compared byte for byte with the files under tests/golden/. They lock everything the
// program prints at once; a change that alters any of it fails here. Regenerate the
// files only on purpose, with scripts/regen-golden.sh, and say why in the commit.

#include <gtest/gtest.h>

#include <algorithm>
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
    std::string threads = "1";  // --threads; "" for OpenCV's default
};

void checkGolden(const Golden& g) {
    SCOPED_TRACE(g.name);
    const std::string dir = freshDir(g.name);
    const std::string scene = dir + "/scene";
    ASSERT_EQ(std::system((g.make + " " + scene + " >/dev/null 2>&1").c_str()), 0) << g.make;
    const std::string report = dir + "/report.jsonl";
    std::vector<std::string> args = {"--headless", "--seed", "1", "--frames",
                                     "1-" + std::to_string(g.frames), "--report", report, scene};
    if (!g.threads.empty()) args.insert(args.begin(), {"--threads", g.threads});
    const RunResult r = runScenediff(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string console = r.out;
    const std::string lines = withoutTimings(slurp(report));

    const fs::path golden = fs::path(GOLDEN_DIR);
    const fs::path consoleFile = golden / (std::string(g.name) + ".console.txt");
    const fs::path reportFile = golden / (std::string(g.name) + ".report.jsonl");
    if (std::getenv("SCENEDIFF_REGEN_GOLDEN") != nullptr) {
        if (g.threads != "1") return;  // written by the one-thread runs alone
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

// The real sequence's dataset command: a shifted crop sequence of opencv-doc's
// building.jpg with pasted objects.
std::string realBuilding() {
    return std::string(MAKE_REAL_SCENE_BIN) +
           " --sequence building --frames 4 --size 320x240 --seed 1 --data "
           "/usr/share/doc/opencv-doc/examples/data --out";
}

TEST(Golden, RealSequenceOfBuildingAtSeed1And320x240) {
    ASSERT_TRUE(fs::exists("/usr/share/doc/opencv-doc/examples/data/building.jpg"))
        << "needs Debian's opencv-doc package (scripts/setup.sh installs it)";
    checkGolden({"real-building-320x240-seed1", realBuilding(), 4});
}

// With several threads, A's and B's corners are found side by side and each stage
// splits its loops: the output must still be the one-thread golden output.
TEST(Golden, RealSequenceOfBuildingOnSeveralThreads) {
    ASSERT_TRUE(fs::exists("/usr/share/doc/opencv-doc/examples/data/building.jpg"))
        << "needs Debian's opencv-doc package (scripts/setup.sh installs it)";
    for (const char* threads : {"2", "4", ""}) {
        SCOPED_TRACE(std::string("--threads ") + (*threads ? threads : "(default)"));
        checkGolden({"real-building-320x240-seed1", realBuilding(), 4, threads});
    }
}

// The saved images (among them the corner marks of A and of B, which side-by-side
// corners write into two images) are the same, byte for byte, on one and on four
// threads.
TEST(Golden, SavedImagesDoNotDependOnTheThreadCount) {
    ASSERT_TRUE(fs::exists("/usr/share/doc/opencv-doc/examples/data/building.jpg"))
        << "needs Debian's opencv-doc package (scripts/setup.sh installs it)";
    const std::string dir = freshDir("saved");
    const std::string scene = dir + "/scene";
    ASSERT_EQ(std::system((realBuilding() + " " + scene + " >/dev/null 2>&1").c_str()), 0);
    for (const char* threads : {"1", "4"}) {
        const RunResult r = runScenediff({"--headless", "--seed", "1", "--threads", threads,
                                          "--frames", "1-3", "--save-images",
                                          dir + "/saved-" + threads, scene});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir + "/saved-1"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "cornerA-001.png") != names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "cornerB-003.png") != names.end());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string one = slurp(dir + "/saved-1/" + name);
        const std::string four = slurp(dir + "/saved-4/" + name);
        EXPECT_FALSE(one.empty());
        EXPECT_TRUE(one == four) << "differs on four threads";
    }
    // A's marks are drawn on A: their image is not B's.
    for (const char* frame : {"001", "002", "003"}) {
        SCOPED_TRACE(frame);
        EXPECT_NE(slurp(dir + "/saved-4/cornerA-" + frame + ".png"),
                  slurp(dir + "/saved-4/cornerB-" + frame + ".png"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/saved-4"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(names.size()));
}

}  // namespace
}  // namespace scenediff::e2e
