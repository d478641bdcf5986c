#include "driver/frame_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "driver/frame_source.h"
#include "driver/media.h"
#include "driver/output_file.h"
#include "driver/pair_output.h"
#include "driver/pair_pipeline.h"
#include "driver/run_summary.h"
#include "driver/stop_signals.h"

namespace scenediff {
namespace {

// The last frame a run expects, for the width of saved image names and the progress
// line: the end of a closed range, else the shorter source's last frame as far as it
// is known without decoding; -1 when unknown.
int expectedLastFrame(const FrameRange& range, PairSource& sources) {
    if (!range.endsAtShorter) return range.last;
    long long last = range.last;
    for (FrameSource* s : {&sources.real(), &sources.sim()}) {
        // B's frames are counted in A's numbers (B's frame n + offset is pair n).
        const long long offset = s == &sources.sim() ? sources.simFrame(0) : 0;
        const long long from = range.first + offset;
        long long own = -1;
        if (s->kind() == SourceKind::Video) own = s->frameCount() - offset;
        if (s->readsFiles() && from >= 1 && from <= INT_MAX)
            own = PairSource::lastPresentIn(*s, static_cast<int>(from), 10000000) - offset;
        if (own >= 0 && (last < 0 || own < last)) last = own;
    }
    return static_cast<int>(std::min<long long>(last, INT_MAX));
}

// After a default run over folders: when both hold more screenshots than it ran, how
// to run them all; else "".
std::string moreFramesHint(const FrameRange& range, PairSource& sources) {
    if (range.given || range.endsAtShorter || sources.real().kind() != SourceKind::Folder ||
        sources.sim().kind() != SourceKind::Folder)
        return "";
    const int last = sources.lastPresentFrame(range.last + 1, 10000000);
    if (last <= range.last) return "";
    return "; frames " + std::to_string(range.last + 1) + "-" + std::to_string(last) +
           " exist too: --frames 1-" + std::to_string(last) + " (or 1-) runs them all";
}

// The status of a run whose console lines could not all be written, or `status`.
int consoleStatus(int status) {
    if (streamHealthy(stdout)) return status;
    std::fprintf(stderr, "scenediff: cannot write the console lines to standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return ExitBadInput;
}

// The pair in flight, for the last-resort message: "frame <n> ('<A>', '<B>')".
char pairInFlight[8192] = "";

void describePair(PairSource& sources, int n) {
    std::snprintf(pairInFlight, sizeof pairInFlight, "frame %d ('%s', '%s')", n,
                  sources.real().frameName(n).c_str(),
                  sources.sim().frameName(static_cast<int>(sources.simFrame(n))).c_str());
}

// The end of a run after an exception out of the pair in flight.
int pairFailed(const char* what) {
    std::fflush(stdout);
    std::fprintf(stderr, "scenediff: %s failed: %s\n", pairInFlight[0] ? pairInFlight : "the run",
                 what);
    return ExitBadInput;
}

// An exception that no handler can catch (thrown on a library's worker thread, or
// through a function that may not throw) still ends the run with a message.
[[noreturn]] void onTerminate() {
    static std::atomic<bool> entered{false};
    if (entered.exchange(true)) std::_Exit(ExitBadInput);
    const char* what = "an internal error";
    if (const std::exception_ptr e = std::current_exception()) {
        what = "an exception of unknown type";
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            what = "out of memory";
        } catch (const std::exception& x) {
            what = x.what();
        } catch (...) {
        }
    }
    pairFailed(what);
    std::_Exit(ExitBadInput);
}

// Whether no output is a file a source may read later (a frame not reached yet, a
// name of a pattern whose file does not exist yet); else says which on standard error.
bool outputsClearOfInputs(const OutputOptions& output, const PairSource& sources) {
    const std::pair<const char*, const std::string*> outputs[] = {
        {"--report", &output.reportPath},
        {"--tracks", &output.tracksPath},
        {"--overlay-video", &output.overlayVideoPath}};
    for (const auto& [option, path] : outputs)
        if (!path->empty() && sources.mayRead(*path)) {
            std::fprintf(stderr, "scenediff: %s '%s' is one of the input files\n", option,
                         path->c_str());
            return false;
        }
    return true;
}

// The pipeline's options of a run.
PipelineOptions pipelineOptions(const RunOptions& options) {
    PipelineOptions p;
    p.method = options.method;
    p.diffThreshold = options.diffThreshold;
    p.limits = options.limits;
    p.robustAlign = options.robustAlign;
    p.robustMask = options.robustMask;
    p.alignPrevious = options.alignPrevious;
    p.regionLimits = options.regionLimits;
    p.tracker = options.tracker;
    p.inspectFrame = options.inspectFrame;
    p.seed = options.seed;
    return p;
}

// The frame pairs of a run, from the first of the range to its end.
int runPairs(const RunOptions& options, const FrameRange& range, PairSource& sources,
             PairOutput& output, Display& display, RunSummary& summary) {
    bool pauseEveryFrame = false;
    PairPipeline pipeline(pipelineOptions(options));
    // The pair's images, reused from pair to pair (see PairPipeline).
    FramePair pair;

    const std::vector<FileId> outputs = output.outputFiles();
    // A 64-bit counter, so that a last frame of INT_MAX ends the loop.
    const int step = std::max(1, options.step);
    for (long long frame = range.first; frame <= (range.last < 0 ? INT_MAX : range.last);
         frame += step) {
        const int n = static_cast<int>(frame);
        describePair(sources, n);
        summary.startPair();
        const auto pairStart = std::chrono::steady_clock::now();
        PairRecord record;
        record.frame = n;
        output.startPair(n);

        // 1-4: load and show both screenshots (the half levels replace them below).
        const PairStatus got = sources.read(n, range, pair, outputs);
        if (got == PairStatus::End) break;
        if (got == PairStatus::Error) return ExitBadInput;
        summary.pairRead();
        // Headless, no pause waits for a key: the next pair is decoded while this one
        // is processed (its messages wait until it is taken). On one thread the
        // pyramids of large images are made there too, which also keeps their colour
        // images out of this thread's caches (at 640x480 it measured no better). With
        // more threads the preparation's parallel loops would run beside this pair's,
        // and OpenCV runs a loop started while another runs on its caller's thread alone.
        if (display.headless &&
            (range.last < 0 || n + static_cast<long long>(step) <= range.last) &&
            n + static_cast<long long>(step) <= INT_MAX)
            sources.readAhead(n + step, range, outputs, cv::getNumThreads() == 1);
        arrangeWindows(display, pair.imgB.size());
        createWindow(display, "imageA", 1);
        showWindow(display, "imageA", pair.imgA);
        createWindow(display, "imageB", 1);
        showWindow(display, "imageB", pair.imgB);
        std::printf("Showing the Real Camera Image and the Ogre Simulated Image..\n");
        record.timing["load"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pairStart)
                .count();
        createWindow(display, "Components", 400);

        // 5-21: preparation, corners, alignment, warp, motion mask, components, tracking.
        try {
            if (!pipeline.process(pair, record, display, &output)) return ExitEscape;
        } catch (const MatchCapacityExceeded&) {
            std::printf("Too many Matches!!\n");
            std::fflush(stdout);
            std::exit(TooManyMatchesStatus);
        }
        if (!output.writePair(record,
                              PairImages{pair.imgA, pair.imgB, pipeline.warp(), pipeline.mask()},
                              display))
            return ExitBadInput;
        record.pairMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pairStart)
                .count();
        summary.endPair(record);

        // 22: the pause rule.
        if (record.objectCount > 1 || pauseEveryFrame) {
            std::printf("\nPRESS a key to continue.....\n");
            if (consoleStatus(ExitDone) != ExitDone) return ExitBadInput;
            const int key = pauseKey(display);
            if (stopSignal() != 0) return ExitSignal + stopSignal();
            if (key == KeyEscape) return ExitEscape;
            pauseEveryFrame = true;
        }
        // A run that plays shows its pairs at the chosen rate.
        if (paceWindows(display) == KeyEscape) return ExitEscape;
        if (consoleStatus(ExitDone) != ExitDone) return ExitBadInput;
        // A stop signal: the pair just done is the last.
        if (stopSignal() != 0) return ExitSignal + stopSignal();
    }

    for (const char* name : {"cornerA", "cornerB", "motionAB", "imageA", "imageB"})
        destroyWindow(display, name);
    return ExitDone;
}

}  // namespace

int runFrameLoop(const RunOptions& options, Display& display) {
    std::set_terminate(onTerminate);
    catchStopSignals();
    PairSource sources;
    sources.setSimOffset(options.simOffset);
    sources.setResize(options.resize);
    try {
        if (!sources.open(options.realDir, options.simDir, options.inputLimits))
            return ExitBadInput;
    } catch (const MediaUnavailable& e) {
        // A video or an image file source, and no module to read it with.
        std::fprintf(stderr, "scenediff: %s\n", e.what());
        return ExitBadInput;
    }
    const FrameRange range = resolveFrameRange(options.frames, sources.real(), sources.sim());
    // A closed range past a video's end would fail only after every pair before it.
    if (!range.endsAtShorter)
        for (FrameSource* s : {&sources.real(), &sources.sim()})
            if (s->countIsReliable() &&
                (s == &sources.real() ? range.last : sources.simFrame(range.last)) >
                    s->frameCount()) {
                std::fprintf(stderr,
                             "scenediff: --frames %d-%d: %s '%s' has %lld frames (use --frames "
                             "%d-%lld, or %d- to stop where a source ends)\n",
                             range.first, range.last, s == &sources.real() ? "--real" : "--sim",
                             s->location().c_str(), s->frameCount(), range.first,
                             std::max<long long>(
                                 range.first, s->frameCount() -
                                                  (s == &sources.real() ? 0 : sources.simFrame(0))),
                             range.first);
                return ExitBadInput;
            }
    const int last = expectedLastFrame(range, sources);
    if (options.inspectFrame != -1 && (options.inspectFrame < range.first ||
                                       (range.last >= 0 && options.inspectFrame > range.last)))
        std::fprintf(stderr,
                     "scenediff: notice: --inspect-frame %d is outside the frames %d-%s; no frame "
                     "is inspected\n",
                     options.inspectFrame, range.first,
                     range.last >= 0 ? std::to_string(range.last).c_str() : "");
    if (options.inspectFrame != -1 && options.robustMask)
        std::fprintf(stderr,
                     "scenediff: notice: --inspect-frame shows the classic mask step by step; "
                     "with --mask robust no frame is inspected\n");
    const double fps = sources.real().fps() > 0 ? sources.real().fps() : sources.sim().fps();
    // --play without --fps: the source's own rate (the overlay video's, 10 without a video).
    if (display.fps < 0) display.fps = fps > 0 ? fps : 10.0;
    if (!outputsClearOfInputs(options.output, sources)) return ExitBadInput;
    PairOutput output;
    if (!output.open(options.output, last, fps, sources.inputFiles())) return ExitBadInput;
    // 64-bit: the range 0-2147483647 holds 2^31 pairs.
    RunSummary summary(
        last >= range.first
            ? (static_cast<long long>(last) - range.first) / std::max(1, options.step) + 1
            : -1,
        options.progress);
    int status = ExitBadInput;
    try {
        status = runPairs(options, range, sources, output, display, summary);
    } catch (const cv::Exception& e) {
        const std::string what =
            e.code == cv::Error::StsNoMem ? "out of memory" : "OpenCV error: " + e.err;
        return pairFailed(what.c_str());
    } catch (const std::bad_alloc&) {
        return pairFailed("out of memory");
    } catch (const std::exception& e) {
        return pairFailed(e.what());
    }
    sources.cancelReadAhead();
    if (!output.close() && status == ExitDone) status = ExitBadInput;
    if (status == ExitDone) status = consoleStatus(status);
    summary.print(status == ExitDone ? moreFramesHint(range, sources) : "");
    return status;
}

}  // namespace scenediff
