#include "driver/frame_loop.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_matching.h"
#include "align/robust_align.h"
#include "change/motion_mask.h"
#include "change/motion_mask_logged.h"
#include "change/object_side.h"
#include "change/robust_mask.h"
#include "change/side_votes.h"
#include "corners/corner_extraction.h"
#include "driver/frame_source.h"
#include "driver/image_prep.h"
#include "driver/media.h"
#include "driver/output_file.h"
#include "driver/pair_output.h"
#include "driver/plausibility.h"
#include "driver/run_summary.h"
#include "driver/stop_signals.h"
#include "numeric/matrix.h"
#include "numeric/table.h"
#include "tracking/components.h"
#include "tracking/dropped_regions.h"
#include "tracking/optimal_tracker.h"
#include "tracking/robust_regions.h"
#include "tracking/tracker.h"

namespace scenediff {
namespace {

// Per-stage wall time of one frame pair, in milliseconds, by a steady clock.
class StageClock {
  public:
    StageClock() : last_(std::chrono::steady_clock::now()) {}
    void lap(const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        times_[stage] = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
    }
    const nlohmann::json& times() const { return times_; }

  private:
    std::chrono::steady_clock::time_point last_;
    nlohmann::json times_ = nlohmann::json::object();
};

RowTable rowTableOf(cv::Mat& img) {
    return makeRowTable(img.data, static_cast<std::ptrdiff_t>(img.step[0]), img.rows);
}

// Shows img in its window and saves it under the window's name.
void show(Display& display, PairOutput& output, const std::string& name, const cv::Mat& img,
          const std::string& suffix = "") {
    output.saveImage(name, img, suffix);
    showWindow(display, name, img);
}

// Corners of both images' three levels: A's into lists[0..2], marked into marksA, B's
// into lists[3..5], marked into bw_work. Both go through one set of parallel passes:
// two loops started at once from two threads would not share OpenCV's pool.
// storedOnly: only the lists and markers are wanted (see extractCornerLevelsTogether).
// Without `marked` the two images get no copy of level 0 and no markers: nothing
// shows or saves them, and the work image is rewritten by the motion mask.
void extractCorners(GrayPyramid& pyrA, GrayPyramid& pyrB, cv::Mat& marksA, cv::Mat& bw_work,
                    std::vector<CornerList>& lists, CornerLevelExtractors& extractorsA,
                    CornerLevelExtractors& extractorsB, bool storedOnly, bool marked) {
    RowTable marks0, marks1;  // empty: markers leave their rows, so none is written
    if (marked) {
        pyrA.level0.copyTo(marksA);
        pyrB.level0.copyTo(bw_work);
        marks0 = rowTableOf(marksA);
        marks1 = rowTableOf(bw_work);
    }
    const RowTable a0 = rowTableOf(pyrA.level0), a1 = rowTableOf(pyrA.level1),
                   a2 = rowTableOf(pyrA.level2);
    const RowTable b0 = rowTableOf(pyrB.level0), b1 = rowTableOf(pyrB.level1),
                   b2 = rowTableOf(pyrB.level2);
    const CornerLevelsJob jobs[2] = {{&a0, &a1, &a2, &marks0, pyrA.level0.cols, pyrA.level0.rows,
                                      &lists[0], &lists[1], &lists[2], &extractorsA, storedOnly},
                                     {&b0, &b1, &b2, &marks1, pyrB.level0.cols, pyrB.level0.rows,
                                      &lists[3], &lists[4], &lists[5], &extractorsB, storedOnly}};
    extractCornerLevelsTogether(jobs, 2);
}

// Divides Mr's translation by scale, prints Mr as three rows of "%lf " and returns it
// as the warp's 3x3 matrix.
cv::Mat printWarpMatrix(Matrix& Mr, int scale) {
    cv::Mat warp(3, 3, CV_64FC1);
    Mr[0][2] = Mr[0][2] / static_cast<double>(scale);
    Mr[1][2] = Mr[1][2] / static_cast<double>(scale);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            warp.at<double>(i, j) = Mr[i][j];
            std::printf("%lf ", Mr[i][j]);
        }
        std::printf("\n");
    }
    return warp;
}

// The motion mask into bw_work; for the inspected frame step by step, every
// intermediate image in "motionAB" with a pause after each (saved as
// motionAB-<frame>-<step>.png; headless pauses return at once) and the density log
// (beside the saved images, else in the working folder). False when Esc ended one of those pauses.
bool motionMask(const RunOptions& options, int n, Display& display, PairOutput& output,
                cv::Mat& bw_imgAW, cv::Mat& bw_imgB, cv::Mat& bw_work, int nMatches,
                const std::vector<Match>& matches, const Matrix& Mr) {
    if (n != options.inspectFrame) {
        computeMotionMask(bw_imgAW, bw_imgB, bw_work, options.diffThreshold, nMatches,
                          matches.data(), Mr);
        return true;
    }
    int step = 0;
    const MotionView view = [&](const cv::Mat& image) {
        ++step;
        show(display, output, "motionAB", image, "-" + std::to_string(step));
        const int key = waitKey(display, 0);
        return isQuitKey(key) ? EscapeKey : key;
    };
    return computeMotionMaskLogged(bw_imgAW, bw_imgB, bw_work, nMatches, matches.data(), Mr,
                                   view, output.densityLogPath()) != 1;
}

// The robust mask of a pair into bw_work, after the same console line as the classic
// mask's ("Sum of error = W", and its too-many-matches end). A pair whose alignment
// fell back gets an empty mask and the reason in the record (and on standard error):
// a misaligned pair's differences are the misalignment, not objects. halfB is B's
// half-size level of the pair's pyramid, reused when its size is the mask's.
void robustMask(RobustMask& robust, PairRecord& record, const cv::Mat& warpedA,
                const cv::Mat& imageB, const cv::Mat& halfB, cv::Mat& bw_work, int nMatches,
                const std::vector<Match>& matches, const Matrix& Mr,
                const RobustMaskColour& colour) {
    if (nMatches > MaxMaskMatches) {
        std::printf("Too many Matches!!\n");
        std::fflush(stdout);
        std::exit(TooManyMatchesStatus);
    }
    std::array<double, MatchCapacity> weights{};
    std::printf("Sum of error = %lf\n",
                matchWeights(std::max(nMatches, 0), matches.data(), Mr, weights.data()));
    record.robustMask = true;
    if (record.alignFailed) {
        bw_work.create(imageB.size(), CV_8UC1);
        bw_work.setTo(0);
        record.objectsSkipped = "alignment failed";
        std::fflush(stdout);
        std::fprintf(stderr, "scenediff: frame %d: no objects (alignment failed)\n", record.frame);
        return;
    }
    cv::Mat coverage;
    warpCoverageLevels(imageB.size(), Mr, coverage);
    robust.compute(warpedA, imageB, coverage, bw_work, record.mask, &colour, &halfB);
}

// Each of the pair's objects against its surroundings in both views, from the robust
// mask's half-size images (a box of level 0 covers the half-size pixels its pixels
// reduce to), and the side of that pair alone.
void objectSides(const RobustMask& robust, const ObjectTable& objects, double noise,
                 std::array<ObjectSide, ObjectCapacity>& sides,
                 std::array<SideContrast, ObjectCapacity>& contrasts) {
    sides.fill(ObjectSide::Unknown);
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const cv::Rect box = objects[static_cast<std::size_t>(k)].box;
        const cv::Rect half(box.x / 2, box.y / 2, (box.x + box.width + 1) / 2 - box.x / 2,
                            (box.y + box.height + 1) / 2 - box.y / 2);
        sides[static_cast<std::size_t>(k)] = objectSide(
            robust.correctedA(), robust.halfB(), robust.halfValid(), robust.halfMask(), half, noise,
            SideRatio, &contrasts[static_cast<std::size_t>(k)], &robust.halfGrayMask());
    }
}

// Once the objects have ids: the side of each from its track's pairs so far.
void trackSides(SideVotes& votes, const ObjectTable& objects, long long pair,
                const std::array<SideContrast, ObjectCapacity>& contrasts,
                std::array<ObjectSide, ObjectCapacity>& sides) {
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (sides[i] == ObjectSide::Unknown) continue;
        sides[i] = votes.add(objects[i].id, contrasts[i], pair);
    }
}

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
        if (s->readsFiles() && from >= 1 &&
            from <= INT_MAX)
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

// The frame pairs of a run, from the first of the range to its end.
int runPairs(const RunOptions& options, const FrameRange& range, PairSource& sources,
             PairOutput& output, Display& display, RunSummary& summary) {
    bool pauseEveryFrame = false;
    clearObjectTable(oldObjects);
    clearObjectTable(newObjects);
    // The correspondences of the current pair, filled by the alignment.
    std::vector<Match> matches(MatchCapacity);
    int nMatches = 0;
    // Levels 0, 1, 2 of A, then of B: kept for the whole run and refilled every pair.
    std::vector<CornerList> lists(6);
    // Each image has its own extractors, so that A's and B's corners can be found at
    // the same time.
    CornerLevelExtractors extractorsA, extractorsB;
    RobustAligner robust;
    RobustMask robustMaskStage;
    SideVotes sideVotes;
    std::array<SideContrast, ObjectCapacity> sideContrasts{};
    // Robust alignment: B prepared as A is, for the corners.
    GrayPyramid alignB;
    // The pair's images, reused from pair to pair: every one is rewritten in full each
    // time, and reusing them saves the allocation and first touch of several
    // megabytes per pair at larger sizes.
    FramePair pair;
    GrayPyramid &pyrA = pair.pyrA, &pyrB = pair.pyrB;
    cv::Mat bw_work, bw_imgAW, components, marksA;

    std::optional<OptimalTracker> optimalTracker;
    if (options.tracker == TrackerMode::Optimal) optimalTracker.emplace();

    const std::vector<FileId> outputs = output.outputFiles();
    // A 64-bit counter, so that a last frame of INT_MAX ends the loop.
    const int step = std::max(1, options.step);
    for (long long frame = range.first; frame <= (range.last < 0 ? INT_MAX : range.last);
         frame += step) {
        const int n = static_cast<int>(frame);
        describePair(sources, n);
        summary.startPair();
        const auto pairStart = std::chrono::steady_clock::now();
        StageClock clock;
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
        if (display.headless && (range.last < 0 || n + static_cast<long long>(step) <= range.last) &&
            n + static_cast<long long>(step) <= INT_MAX)
            sources.readAhead(n + step, range, outputs, cv::getNumThreads() == 1);
        arrangeWindows(display, pair.imgB.size());
        createWindow(display, "imageA", 1);
        showWindow(display, "imageA", pair.imgA);
        createWindow(display, "imageB", 1);
        showWindow(display, "imageB", pair.imgB);
        std::printf("Showing the Real Camera Image and the Ogre Simulated Image..\n");
        clock.lap("load");
        createWindow(display, "Components", 400);

        // 5-8: gray pyramids and the work image.
        // Both pyramids at once, unless the read-ahead has made them.
        if (!pair.prepared) prepareGrayPyramids(pair.imgA, pair.imgB, pyrA, pyrB);
        show(display, output, "imageA", pyrA.level1);
        show(display, output, "imageB", pyrB.level1);
        bw_work.create(pyrA.level0.size(), CV_8UC1);
        marksA.create(pyrA.level0.size(), CV_8UC1);
        clock.lap("prepare");

        // 9-10: corners of A and of B, A's marked into their own image (shown as
        // "cornerA"), B's into the work image. Robust alignment: a full level keeps its
        // strongest corners, not the first.
        // The classic alignment reads the lists alone; the robust one also spreads
        // each full level's corners over its whole map of maxima.
        // The marked images are only saved ("cornerA", "cornerB").
        if (options.robustAlign) smoothedPyramid(pyrB, alignB);
        extractCorners(pyrA, options.robustAlign ? alignB : pyrB, marksA, bw_work, lists,
                       extractorsA, extractorsB, !options.robustAlign, output.savesImages());
        if (options.robustAlign) {
            spreadCornerList(*extractorsA.levels[0], lists[0]);
            spreadCornerList(*extractorsB.levels[0], lists[3]);
        }
        output.saveImage("cornerA", marksA);
        output.saveImage("cornerB", bw_work);
        for (std::size_t i = 0; i < 6; ++i) record.corners[i] = lists[i].count;
        clock.lap("corners");

        // 11-13: the transform from A to B.
        const int scale = 1;
        Matrix Mc(3, 3), Mr(3, 3);
        Mc.setIdentity();
        Mr.setIdentity();
        std::printf("Calculating Mr from the two high resolution images....\n");
        if (options.robustAlign) {
            // Small frames search on a larger level than the quarter one.
            const std::size_t c = std::size_t(coarseLevelFor(pyrA.level0.cols, pyrA.level0.rows));
            Mr.assign(robust.align(lists[0], lists[3], lists[c], lists[3 + c], int(c), Mc,
                                   matches.data(), MaxMaskMatches, nMatches, record.align,
                                   &alignB.level0, &pyrA.level0, true));
        } else {
            Mr.assign(AlignAffine(lists[0], lists[3], Mc, options.method, scale, matches.data(),
                                  nMatches, &record.align));
        }
        record.nMatches = nMatches;
        record.robustAlign = options.robustAlign;
        if (record.align.fellBack) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "scenediff: frame %d: the alignment found no transform (%d matches); Mr "
                         "is the initial transform\n",
                         n, record.align.found);
        }
        record.alignFailed = record.align.fellBack;
        // The classic fit of 30 matches can be far off and still have a small residual:
        // a transform no camera offset explains is said, and kept as it is.
        if (!options.robustAlign && !record.align.fellBack) {
            std::array<double, 9> m{};
            for (int i = 0; i < 9; ++i) m[static_cast<std::size_t>(i)] = Mr[i / 3][i % 3];
            record.plausibility = judgeTransform(m, pair.imgB.cols, pair.imgB.rows,
                                                 record.align.used, record.align.inliers);
            if (!record.plausibility.plausible) {
                std::fflush(stdout);
                std::fprintf(stderr,
                             "scenediff: frame %d: the transform looks implausible (%s); Mr is "
                             "kept as estimated\n",
                             n, record.plausibility.why.c_str());
            }
        }
        clock.lap("align");

        // 14-16: print Mr and warp A into B's frame.
        std::printf("Warping A to B at scale %d\n", scale);
        const cv::Mat warp = printWarpMatrix(Mr, scale);
        bw_imgAW.create(pair.imgA.size(), CV_8UC1);
        // cv::warpPerspective(..., INTER_LINEAR, BORDER_CONSTANT, 0), bit for bit.
        warpLinear(pyrA.level0, warp, bw_imgAW.size(), bw_imgAW);
        output.saveImage("warped", bw_imgAW);
        for (int i = 0; i < 9; ++i) record.Mr[static_cast<std::size_t>(i)] = Mr[i / 3][i % 3];
        clock.lap("warp");

        // 17-21: motion mask, components, tracking and the distance of objects 0 and 1.
        if (options.robustMask)
            robustMask(robustMaskStage, record, bw_imgAW, pyrB.level0, pyrB.level1, bw_work,
                       nMatches, matches, Mr, RobustMaskColour{pair.imgA, pair.imgB, warp});
        else if (!motionMask(options, n, display, output, bw_imgAW, pyrB.level0, bw_work, nMatches,
                             matches, Mr))
            return ExitEscape;
        output.saveImage("mask", bw_work);
        clock.lap("mask");
        // The picture is drawn only when a window shows it or it is saved.
        const bool drawComponents = !display.headless || output.savesImages();
        if (options.robustMask) {
            extractRobustRegions(bw_work, newObjects, ObjectCapacity, components,
                                 options.regionLimits, drawComponents);
            if (record.objectsSkipped.empty())
                objectSides(robustMaskStage, newObjects, record.mask.noise, record.sides,
                            sideContrasts);
        } else {
            extractComponents(bw_work, newObjects, ObjectCapacity, components, options.limits,
                              drawComponents);
        }
        if (drawComponents) show(display, output, "Components", components);
        // The regions left out, for the report and the overlay (the mask is unchanged).
        if (output.wantsDropped(display))
            findDroppedRegions(bw_work, options.limits, record.dropped);
        // The short wait lets the window system draw and answers the keys (Esc or q
        // ends the run, space pauses it, r plays on).
        if (drawWindows(display) == KeyEscape) return ExitEscape;
        clock.lap("components");
        const int objectCount = optimalTracker ? optimalTracker->track(newObjects)
                                               : trackObjects(oldObjects, newObjects);
        if (options.robustMask) trackSides(sideVotes, newObjects, n, sideContrasts, record.sides);
        clock.lap("track");
        double distance = 0.0;
        if (objectCount > 1 && newObjects[0].valid && newObjects[1].valid)
            distance = objectDistance(newObjects[0], newObjects[1]);
        std::printf("Distance between objects 0 and 1 is %lf pixels.\n", distance);
        record.objects = newObjects;
        record.objectCount = objectCount;
        record.distance = distance;
        copyObjectTable(newObjects, oldObjects);
        clearObjectTable(newObjects);

        record.timing = clock.times();
        if (!output.writePair(record, PairImages{pair.imgA, pair.imgB, warp, bw_work}, display))
            return ExitBadInput;
        record.pairMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pairStart)
                .count();
        summary.endPair(record);

        // 22: the pause rule.
        if (objectCount > 1 || pauseEveryFrame) {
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
                             std::max<long long>(range.first,
                                                 s->frameCount() - (s == &sources.real()
                                                                        ? 0
                                                                        : sources.simFrame(0))),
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
    RunSummary summary(last >= range.first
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
