// scenediff: compares a real camera's view of a scene with a simulated view of the
// same scene, frame by frame.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <opencv2/core/utility.hpp>
#include <string>

#include "driver/display.h"
#include "driver/frame_loop.h"
#include "driver/output_file.h"
#include "numeric/fast_paths.h"
#include "numeric/random.h"

#ifndef SCENEDIFF_VERSION
#define SCENEDIFF_VERSION "0.1.0"
#endif

namespace {

// What is wrong with a --frames value; "" when it is a valid range.
std::string parseFrames(const std::string& text, int& first, int& last) {
    const std::size_t dash = text.find('-');
    const std::string a = dash == std::string::npos ? "" : text.substr(0, dash);
    const std::string b = dash == std::string::npos ? "" : text.substr(dash + 1);
    if (a.empty() || b.empty() || a.find_first_not_of("0123456789") != std::string::npos ||
        b.find_first_not_of("0123456789") != std::string::npos)
        return "--frames wants FIRST-LAST with FIRST <= LAST, got '" + text + "'";
    long long values[2] = {0, 0};
    const std::string* parts[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // Digits only: beyond 10 significant digits the value is out of range anyway.
        const std::size_t lead = std::min(parts[i]->find_first_not_of('0'), parts[i]->size());
        const std::string digits = parts[i]->substr(lead);
        if (digits.size() > 10 || (digits.empty() ? 0 : std::stoll(digits)) > INT_MAX)
            return "--frames: " + *parts[i] + " is out of range (frame numbers go up to " +
                   std::to_string(INT_MAX) + ")";
        values[i] = digits.empty() ? 0 : std::stoll(digits);
    }
    if (values[0] > values[1])
        return "--frames wants FIRST-LAST with FIRST <= LAST, got '" + text + "'";
    first = static_cast<int>(values[0]);
    last = static_cast<int>(values[1]);
    return "";
}

// Key codes are what the window system reports for a key: 0 to 255.
bool parseKeys(const std::string& text, std::deque<int>& keys) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
            item.size() > 3 || std::stoi(item) > 255)
            return false;
        keys.push_back(std::stoi(item));
        pos = comma + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace scenediff;
    // Before anything is opened: a closed standard stream would otherwise be taken by
    // the report, which would then receive console lines or messages.
    reopenClosedStandardStreams();
    // Line-buffered even into a pipe or file, so that a notice on standard error
    // never overtakes the console lines printed before it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CLI::App app{
        "scenediff: aligns each real-camera screenshot (image A) with the simulated one\n"
        "(image B), finds where they still differ and follows those regions as objects.\n"
        "DATASET is the folder that holds 4-25-10/orgB (A) and 4-25-10/runB2 (B)."};
    app.set_version_flag("--version", "scenediff " SCENEDIFF_VERSION);

    std::string dataset = ".";
    std::string realDir, simDir, frames = "1-23", keys;
    RunOptions options;
    bool headless = false;
    std::string saveDir;
    long long seed = -1;
    app.add_option("DATASET", dataset, "folder that holds 4-25-10/ (default: .)");
    app.add_option("--real", realDir, "folder of the real-camera screenshots (image A)");
    app.add_option("--sim", simDir, "folder of the simulated screenshots (image B)");
    app.add_option("--frames", frames, "frame range FIRST-LAST (default 1-23)");
    app.add_flag("--headless", headless, "no windows and no pauses");
    app.add_option("--save-images", saveDir, "write every shown image as DIR/<window>-<frame>.png");
    app.add_option("--report", options.output.reportPath,
                   "JSON Lines report, one object per frame pair");
    app.add_option("--seed", seed, "fixes the random seed (default: the clock)")
        ->check(CLI::Range(0LL, 4294967295LL));
    int threads = -1;
    app.add_option("--method", options.method,
                   "alignment estimator: 0 median translation, 1 rotation+translation RANSAC "
                   "(default), other: homography RANSAC");
    app.add_option("--inspect-frame", options.inspectFrame,
                   "compute the motion mask of frame N step by step (window \"motionAB\", "
                   "log ./mlogfile.csv)");
    app.add_option("--threads", threads, "OpenCV's thread count (default: OpenCV's own)")
        ->check(CLI::Range(1, 1024));
    bool noFastPaths = false;
    app.add_flag("--no-fast-paths", noFastPaths,
                 "run the straightforward forms of the stages that have fast paths (same "
                 "output, much slower; for checking)");
    app.add_option("--keys", keys,
                   "headless: key codes (0-255) that answer the pauses, comma-separated (e.g. "
                   "13,27)");
    app.add_option("--max-pixels", options.limits.maxPixels,
                   "largest image accepted, in pixels (default 100000000); larger images are "
                   "refused before they are decoded")
        ->check(CLI::Range(1LL, 1LL << 40));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "scenediff: %s\n%s", e.what(), app.help().c_str());
        return ExitBadInput;
    }

    // An empty path given on the command line is a mistake, not a request for the
    // default.
    for (const char* name : {"DATASET", "--real", "--sim", "--report", "--save-images"}) {
        const CLI::Option* option = app.get_option(name);
        if (option->count() > 0 && option->as<std::string>().empty()) {
            std::fprintf(stderr, "scenediff: %s is an empty path\n", name);
            return ExitBadInput;
        }
    }
    const std::string framesError = parseFrames(frames, options.firstFrame, options.lastFrame);
    if (!framesError.empty()) {
        std::fprintf(stderr, "scenediff: %s\n%s", framesError.c_str(), app.help().c_str());
        return ExitBadInput;
    }
    Display display;
    if (!keys.empty() && !parseKeys(keys, display.scriptedKeys)) {
        std::fprintf(stderr,
                     "scenediff: --keys wants comma-separated key codes from 0 to 255, got '%s'\n",
                     keys.c_str());
        return ExitBadInput;
    }
    if (app.get_option("--inspect-frame")->count() > 0 &&
        (options.inspectFrame < options.firstFrame || options.inspectFrame > options.lastFrame))
        std::fprintf(stderr,
                     "scenediff: notice: --inspect-frame %d is outside the frames %d-%d; no "
                     "frame is inspected\n",
                     options.inspectFrame, options.firstFrame, options.lastFrame);
    options.realDir = realDir.empty() ? dataset + "/4-25-10/orgB" : realDir;
    options.simDir = simDir.empty() ? dataset + "/4-25-10/runB2" : simDir;
    if (threads > 0) cv::setNumThreads(threads);
    if (noFastPaths) setFastPaths(false);
    if (seed >= 0) fixRandomSeed(static_cast<unsigned>(seed));

    display.headless = headless;
    if (!headless && !displayAvailable()) {
        std::fprintf(stderr,
                     "scenediff: no display found (DISPLAY and WAYLAND_DISPLAY unset); "
                     "running headless\n");
        display.headless = true;
    }
    options.output.saveDir = saveDir;
    return runFrameLoop(options, display);
}
