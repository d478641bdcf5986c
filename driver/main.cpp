// scenediff: compares a real camera's view of a scene with a simulated view of the
// same scene, frame by frame.

#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "driver/display.h"
#include "driver/frame_loop.h"
#include "driver/frames_option.h"
#include "driver/option_typos.h"
#include "driver/output_file.h"
#include "driver/run_summary.h"
#include "numeric/fast_paths.h"

#ifndef SCENEDIFF_VERSION
// Used when the build passes no version of its own. It has to be a string literal, because the
// --version text is formed by joining it to "scenediff " at compile time.
#define SCENEDIFF_VERSION "0.1.0"
#endif

namespace {

// MIN-MAX, two non-negative decimal numbers with MIN < MAX.
bool parseAspect(const std::string& text, float& low, float& high) {
    // The split is at the first dash, so a second one lands in the right-hand part and fails the
    // character check: "0.5-1-2" gives "0.5" and "1-2" and is refused. A leading dash leaves the
    // left part empty, which is refused too, so no negative number gets through.
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    const std::string a = text.substr(0, dash), b = text.substr(dash + 1);
    for (const std::string& part : {a, b})
        if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos)
            return false;
    // Digits and dots alone can still be no number: "." makes stof throw invalid_argument, and a
    // value too large for a float makes it throw out_of_range. Both end as a plain refusal.
    try {
        std::size_t used1 = 0, used2 = 0;
        // The results go straight into the caller's variables, so they may have changed even when
        // the function returns false. The caller must not go on with them after a failure.
        low = std::stof(a, &used1);
        high = std::stof(b, &used2);
        // stof stops at the first character it can't use, so "1.2.3" would read as 1.2; comparing
        // the 3 characters used with the 5 present refuses it. Equal ends are refused as well:
        // with both ends excluded, 1-1 would keep no box.
        return used1 == a.size() && used2 == b.size() && low < high && std::isfinite(high);
    } catch (const std::exception&) {
        return false;
    }
}

// camera, render or WxH (each side 16 to 32766).
bool parseResize(const std::string& text, scenediff::PairResize& resize) {
    using scenediff::PairResize;
    if (text == "camera" || text == "render") {
        resize.mode = text == "camera" ? PairResize::Camera : PairResize::Render;
        return true;
    }
    // At most five characters are allowed on either side of the x, so the stoi calls below can't
    // overflow. For "640x480" x is 3 and three characters follow it. The test for npos must come
    // first, since x + 1 would wrap around to 0 for it. The last two tests leave digits with
    // exactly one x between them, so stoi can't throw.
    const std::size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > 5 ||
        text.size() - x - 1 > 5 ||
        text.find_first_not_of("0123456789x") != std::string::npos ||
        text.find('x', x + 1) != std::string::npos)
        return false;
    const int w = std::stoi(text.substr(0, x)), h = std::stoi(text.substr(x + 1));
    // Five digits still allow up to 99999, hence the upper bound here. The caller's resize is
    // written after this test, so a refused text leaves it untouched.
    if (w < 16 || h < 16 || w > 32766 || h > 32766) return false;
    resize.mode = PairResize::Fixed;
    resize.size = cv::Size(w, h);
    return true;
}

// Appends the codes to the queue in the order written. Codes before a bad item stay there:
// "13,300" pushes 13 and then returns false, so a caller must drop the queue on failure, as main
// does by exiting.
bool parseKeys(const std::string& text, std::deque<int>& keys) {
    // An empty list, or one ending in a comma, has an empty item.
    if (text.empty() || text.back() == ',') return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        // Key codes are what the window system reports for a key: 0 to 255.
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
            item.size() > 3 || std::stoi(item) > 255)
            return false;
        keys.push_back(std::stoi(item));
        // For the last item comma is the text's length, so pos ends one past it and the loop
        // stops. With "13,27" pos goes 0, 3, 6 against a length of 5. Two commas in a row give an
        // empty item, which is refused above.
        pos = comma + 1;
    }
    return true;
}

}  // namespace

// Runs in a fixed order: set up the streams and allocator, register the options, look for mistyped
// ones, parse, check what CLI11 can't check, then fill RunOptions and Display and hand both to
// runFrameLoop. Bad input found on the way returns ExitBadInput before the loop starts, with a
// message on standard error.
int main(int argc, char** argv) {
    using namespace scenediff;
    // Before anything is opened: a closed standard stream would otherwise be taken by
    // the report, which would then receive console lines or messages.
    reopenClosedStandardStreams();
    // Line-buffered even into a pipe or file, so that a notice on standard error
    // never overtakes the console lines printed before it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Fixed allocator thresholds: a pair's images and tables (up to 32 MB each) come
    // from the heap and freed memory stays there for the next pair (up to 64 MB at
    // its top), instead of new mappings whose pages fault in again every pair.
    // Set explicitly, they also end glibc's own moving of the thresholds.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    CLI::App app{
        "scenediff: aligns each real-camera screenshot (image A) with the simulated one\n"
        "(image B), finds where they still differ and follows those regions as objects.\n"
        "DATASET is the folder that holds 4-25-10/orgB (A) and 4-25-10/runB2 (B).\n"
        "A SOURCE (--real, --sim) is a folder of screenshot_<n>.jpg, a file-name pattern\n"
        "with one integer conversion (frames/img_%05d.png), a video file (frame n is its\n"
        "n-th, from 1) or a single image (the same for every frame).\n"
        "Real footage against a render: --mode robust."};
    app.set_version_flag("--version", "scenediff " SCENEDIFF_VERSION);

    // CLI11 keeps references to these variables and writes them during app.parse, so they must
    // live until then and mean nothing but their defaults before it. An option that isn't given
    // leaves its initial value in place.
    std::string dataset = ".";
    std::string realDir, simDir, frames, keys, aspect;
    RunOptions options;
    bool headless = false;
    std::string saveDir;
    // -1 stands for "not given": the option's range starts at 0, so no user value can collide with
    // it. It is passed on unchanged in options.seed.
    long long seed = -1;
    std::string mode = "classic";
    app.add_option("--mode", mode,
                   "classic (default): the system's own stages, whose alignment is often wrong "
                   "on real footage (implausible transforms are flagged); robust: for real "
                   "footage against a render, the same as --align robust --mask robust --tracker "
                   "optimal (an explicit --align, --mask or --tracker still sets its stage)")
        ->check(CLI::IsMember({"classic", "robust"}));
    app.add_option("DATASET", dataset, "folder that holds 4-25-10/ (default: .)");
    app.add_option("--real", realDir, "SOURCE of the real-camera frames (image A)");
    app.add_option("--sim", simDir, "SOURCE of the simulated frames (image B)");
    app.add_option("--frames", frames,
                   "frame range FIRST-LAST, or FIRST- up to the shorter source (default: 1-23 "
                   "for folders, every frame for patterns and videos)");
    app.add_option("--sim-offset", options.simOffset,
                   "K: pairs the real frame n with the simulated frame n+K (default 0)")
        ->check(CLI::Range(-1000000000, 1000000000));
    app.add_option("--step", options.step,
                   "S: takes every S-th frame of the range, from its first (default 1)")
        ->check(CLI::Range(1, 1000000000));
    std::string resizeTo;
    app.add_option("--resize-to", resizeTo,
                   "camera, render or WxH: scales B to A's size, A to B's, or both to WxH; the "
                   "report's coordinates are in that frame");
    app.add_option("--diff-threshold", options.diffThreshold,
                   "gray-level difference that counts as motion (default 30)")
        ->check(CLI::Range(0, 255));
    app.add_option("--min-area", options.limits.minAreaFraction,
                   "smallest region kept, as a fraction of the frame's area (default 0.001)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--aspect", aspect,
                   "box height / width of the regions kept, MIN-MAX, both ends excluded "
                   "(default 0.5-1.5)");
    app.add_option("--overlay-video", options.output.overlayVideoPath,
                   "video of the overlay picture, one frame per pair (.mp4, .mkv, .mov: H.264; "
                   ".avi: Motion JPEG; .webm: VP8)");
    app.add_option("--heatmap", options.output.heatmapPath,
                   "PNG of the share of pairs in which each pixel of B was in the motion mask, "
                   "over B's median frame, written at the end of the run");
    app.add_flag("--show-overlay", options.output.showOverlay,
                 "show the overlay picture in the window \"overlay\"");
    bool play = false;
    app.add_flag("--play", play,
                 "the windows update without waiting for keys, at the source's frame rate (Esc "
                 "or q ends, space pauses)");
    // Negative means that --fps was not given. 0 is a real request, as fast as possible, so the
    // test further down is fps >= 0 and not fps > 0.
    double fps = -1.0;
    app.add_option("--fps", fps, "plays (as --play) at N pairs per second; 0: as fast as possible")
        ->check(CLI::Range(0.0, 1000.0));
    app.add_flag("--headless", headless, "no windows and no pauses");
    app.add_option("--save-images", saveDir,
                   "DIR[:KINDS]: write the shown images as DIR/<kind>-<frame>.png; KINDS, e.g. "
                   "objects,mask, keeps only those (imageA, imageB, cornerA, cornerB, warped, mask, "
                   "motionAB, Components, objects)");
    app.add_option("--report", options.output.reportPath,
                   "JSON Lines report, one object per frame pair");
    app.add_option("--tracks", options.output.tracksPath,
                   "tracks in the MOTChallenge text format, one line per object with an id "
                   "and pair, written as each pair completes");
    std::string tracker = "greedy";
    app.add_option("--tracker", tracker,
                   "greedy: nearest previous object in slot order (default); optimal: Kalman "
                   "prediction and one gated assignment per pair, ids only for confirmed tracks")
        ->check(CLI::IsMember({"greedy", "optimal"}));
    app.add_option("--seed", seed, "fixes the random seed (default: the clock)")
        ->check(CLI::Range(0LL, 4294967295LL));
    // -1 keeps OpenCV's own thread count; a value from the command line is at least 1.
    int threads = -1;
    app.add_option("--method", options.method,
                   "alignment estimator: 0 median translation, 1 rotation+translation RANSAC "
                   "(default), other: homography RANSAC");
    std::string align = "classic";
    app.add_option("--align", align,
                   std::string("alignment: classic (default: the first 30 matches, "
                               "rotation+translation RANSAC; often wrong on real footage, where "
                               "implausible transforms are flagged: use ") +
                       RobustOptions +
                       ") or robust (every match, OpenCV USAC affine or homography; --method "
                       "is then unused)")
        ->check(CLI::IsMember({"classic", "robust"}));
    std::string mask = "classic";
    app.add_option("--mask", mask,
                   "motion mask: classic (default: the difference divided down near the "
                   "matches) or robust (the camera's looks fitted to the render's first, "
                   "structure and two scales, pieces merged into objects with their side; a "
                   "pair whose alignment failed gets no objects)")
        ->check(CLI::IsMember({"classic", "robust"}));
    app.add_option("--inspect-frame", options.inspectFrame,
                   "compute the motion mask of frame N step by step (window \"motionAB\", "
                   "log mlogfile.csv in the --save-images folder, else in ./)");
    app.add_option("--threads", threads, "OpenCV's thread count (default: OpenCV's own)")
        ->check(CLI::Range(1, 1024));
    bool noFastPaths = false;
    bool noPreviousAlign = false;
    // Hidden: for measuring what the previous pair's prediction saves.
    app.add_flag("--no-previous-align", noPreviousAlign,
                 "robust alignment: search every pair from scratch, not from the last aligned "
                 "pair's model")
        ->group("");
    app.add_flag("--no-fast-paths", noFastPaths,
                 "run the straightforward forms of the stages that have fast paths (same "
                 "output, much slower; for checking)");
    app.add_option("--keys", keys,
                   "headless: key codes (0-255) that answer the pauses, comma-separated (e.g. "
                   "13,27)");
    app.add_option("--max-pixels", options.inputLimits.maxPixels,
                   "largest input image accepted, in pixels (default 100000000); the size is "
                   "read from the file's header and a larger image is refused before decoding")
        ->check(CLI::Range(1LL, 1LL << 40));

    // The usage line names the program, not the path it was started by.
    app.name("scenediff");
    // A mistyped option is said as such, before CLI11 could take its value for the
    // dataset path.
    {
        // The list comes from the app itself, so this block has to stay after the last add_option
        // or add_flag; an option registered later would be reported as unknown. The program's name
        // in argv[0] is left out of the arguments.
        std::vector<std::string> known, args(argv + 1, argv + argc);
        for (const CLI::Option* option : app.get_options()) {
            // CLI11 stores names without their dashes, so they are put back to match the arguments
            // as typed. The positional DATASET has neither a long nor a short name and adds
            // nothing.
            for (const std::string& name : option->get_lnames()) known.push_back("--" + name);
            for (const std::string& name : option->get_snames()) known.push_back("-" + name);
        }
        const std::string typo = firstUnknownOption(args, known);
        if (!typo.empty()) {
            const std::string near = nearestOption(typo, known);
            // The temporary string holding the suggestion lives until the end of this whole
            // statement, so its c_str() is still valid while fprintf reads it.
            std::fprintf(stderr, "scenediff: unknown option '%s'%s (scenediff --help lists them all)\n",
                         typo.c_str(), near.empty() ? "" : ("; did you mean " + near + "?").c_str());
            return ExitBadInput;
        }
    }
    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stand before the general one; otherwise --help would be reported as an
        // error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help text and returns the success code.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // app.exit isn't used here because it would return CLI11's own error code, where the
        // program's callers get ExitBadInput for every bad command line.
        std::fprintf(stderr, "scenediff: %s\n%s", e.what(), app.help().c_str());
        return ExitBadInput;
    }

    // --mode sets every stage; a stage's own option, given, overrides it.
    const bool robustMode = mode == "robust";
    // A value given empty is refused, not taken for the default.
    const auto given = [&](const char* name) { return app.get_option(name)->count() > 0; };
    // The stage's own string counts only when its option was given, because its initial "classic"
    // can't be told from a typed one. So --mode robust --align classic runs the classic alignment
    // with the robust mask and the optimal tracker.
    options.robustAlign = given("--align") ? align == "robust" : robustMode;
    options.robustMask = given("--mask") ? mask == "robust" : robustMode;
    // An empty path given on the command line is a mistake, not a request for the
    // default.
    for (const char* name : {"DATASET", "--real", "--sim", "--report", "--tracks", "--save-images",
                             "--overlay-video", "--heatmap"}) {
        // get_option throws for a name that was never registered, so the names in this list and
        // those passed to given() must follow any renaming of the options above.
        const CLI::Option* option = app.get_option(name);
        if (option->count() > 0 && option->as<std::string>().empty()) {
            std::fprintf(stderr, "scenediff: %s is an empty path\n", name);
            return ExitBadInput;
        }
    }
    // parseFrames is called just for a given --frames, so options.frames otherwise keeps its
    // default. An empty string means success; anything else is the message to print.
    const std::string framesError = given("--frames") ? parseFrames(frames, options.frames) : "";
    if (!framesError.empty()) {
        std::fprintf(stderr, "scenediff: %s\n%s", framesError.c_str(), app.help().c_str());
        return ExitBadInput;
    }
    // Without --aspect the limits keep the defaults they were constructed with.
    if (given("--aspect") &&
        !parseAspect(aspect, options.limits.minAspect, options.limits.maxAspect)) {
        std::fprintf(stderr, "scenediff: --aspect wants MIN-MAX with 0 <= MIN < MAX, got '%s'\n",
                     aspect.c_str());
        return ExitBadInput;
    }
    if (!resizeTo.empty() && !parseResize(resizeTo, options.resize)) {
        std::fprintf(stderr,
                     "scenediff: --resize-to wants camera, render or WxH (16 to 32766 each), got "
                     "'%s'\n",
                     resizeTo.c_str());
        return ExitBadInput;
    }
    // Created before the other display settings are known because parseKeys fills its key queue
    // directly.
    Display display;
    if (given("--keys") && !parseKeys(keys, display.scriptedKeys)) {
        std::fprintf(stderr,
                     "scenediff: --keys wants comma-separated key codes from 0 to 255, got '%s'\n",
                     keys.c_str());
        return ExitBadInput;
    }
    // CLI11's range check lets a NaN through (every comparison with it is false).
    if (!(options.limits.minAreaFraction >= 0.0 && options.limits.minAreaFraction <= 1.0)) {
        std::fprintf(stderr, "scenediff: --min-area wants a fraction from 0 to 1\n");
        return ExitBadInput;
    }
    // Each side falls back on its own, so --real can replace image A's source while B still comes
    // from the dataset folder. With the default "." the path becomes ./4-25-10/orgB.
    options.realDir = realDir.empty() ? dataset + "/4-25-10/orgB" : realDir;
    options.simDir = simDir.empty() ? dataset + "/4-25-10/runB2" : simDir;
    // Has to happen before the loop: the image preparation asks OpenCV for its thread count to
    // choose between its forms, and with --threads 1 it prepares A and then B even for large
    // images.
    if (threads > 0) cv::setNumThreads(threads);
    // A process-wide switch, set before any frame is processed. With it off, the level 0
    // smoothing, for one, goes through cv::GaussianBlur.
    if (noFastPaths) setFastPaths(false);
    options.alignPrevious = !noPreviousAlign;
    options.seed = seed;

    display.headless = headless;
    // --fps implies --play, including --fps 0.
    display.play = play || fps >= 0;
    display.fps = fps;
    // Progress is meant for a person watching a terminal, so it stays off when standard error goes
    // to a file or pipe.
    options.progress = isatty(STDERR_FILENO) == 1;
    // A missing display downgrades the run instead of ending it. With --headless the check is
    // skipped, so no notice appears. The change goes into display.headless, the value that the
    // loop receives.
    if (!headless && !displayAvailable()) {
        std::fprintf(stderr,
                     "scenediff: no display found (DISPLAY and WAYLAND_DISPLAY unset); "
                     "running headless\n");
        display.headless = true;
    }
    std::string saveError;
    // Splits DIR[:KINDS] into the folder and the kinds to keep. It also runs when --save-images is
    // absent, then with an empty string.
    if (!parseSaveImages(saveDir, options.output.saveDir, options.output.saveKinds, saveError)) {
        std::fprintf(stderr, "scenediff: %s\n", saveError.c_str());
        return ExitBadInput;
    }
    // Same precedence as for the alignment and mask: an explicit --tracker wins, otherwise --mode
    // robust selects the optimal tracker and classic the greedy one.
    const bool optimal = given("--tracker") ? tracker == "optimal" : robustMode;
    options.tracker = optimal ? TrackerMode::Optimal : TrackerMode::Greedy;
    // The loop's result becomes the process's exit status.
    return runFrameLoop(options, display);
}
