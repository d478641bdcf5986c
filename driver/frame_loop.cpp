#include "driver/frame_loop.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_matching.h"
#include "change/motion_mask.h"
#include "change/motion_mask_logged.h"
#include "corners/corner_extraction.h"
#include "driver/frame_source.h"
#include "driver/image_prep.h"
#include "driver/output_file.h"
#include "driver/pair_output.h"
#include "numeric/matrix.h"
#include "numeric/table.h"
#include "tracking/components.h"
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

// Corners of one image's three levels into lists[first..first+2], marked into bw_work.
void extractCorners(GrayPyramid& pyr, cv::Mat& bw_work, std::vector<CornerList>& lists, int first,
                    CornerLevelExtractors& extractors) {
    RowTable rows0 = rowTableOf(pyr.level0), rows1 = rowTableOf(pyr.level1),
             rows2 = rowTableOf(pyr.level2), rowsWork = rowTableOf(bw_work);
    pyr.level0.copyTo(bw_work);
    extractCornerLevels(rows0, rows1, rows2, rowsWork, pyr.level0.cols, pyr.level0.rows,
                        lists[static_cast<std::size_t>(first)],
                        lists[static_cast<std::size_t>(first + 1)],
                        lists[static_cast<std::size_t>(first + 2)], extractors);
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
// in the working folder. False when Esc ended one of those pauses.
bool motionMask(const RunOptions& options, int n, Display& display, PairOutput& output,
                cv::Mat& bw_imgAW, cv::Mat& bw_imgB, cv::Mat& bw_work, int diffThreshold,
                int nMatches, const std::vector<Match>& matches, const Matrix& Mr) {
    if (n != options.inspectFrame) {
        computeMotionMask(bw_imgAW, bw_imgB, bw_work, diffThreshold, nMatches, matches.data(), Mr);
        return true;
    }
    int step = 0;
    const MotionView view = [&](const cv::Mat& image) {
        ++step;
        show(display, output, "motionAB", image, "-" + std::to_string(step));
        return waitKey(display, 0);
    };
    return computeMotionMaskLogged(bw_imgAW, bw_imgB, bw_work, nMatches, matches.data(), Mr,
                                   view) != 1;
}


// What lives for the whole run: the tables and images every pair refills.
struct LoopState {
    bool pauseEveryFrame = false;
    // The correspondences of the current pair, filled by the alignment.
    std::vector<Match> matches = std::vector<Match>(MatchCapacity);
    int nMatches = 0;
    // Levels 0, 1, 2 of A, then of B: kept for the whole run and refilled every pair.
    std::vector<CornerList> lists = std::vector<CornerList>(6);
    CornerLevelExtractors extractors;
    // The pair's images, reused from pair to pair: every one is rewritten in full each
    // time, and reusing them saves the allocation and first touch of several
    // megabytes per pair at larger sizes.
    FramePair pair;
    GrayPyramid pyrA, pyrB;
    cv::Mat bw_work, bw_imgAW, components;
};

// The status of a run whose console lines could not all be written, or `status`.
int consoleStatus(int status) {
    if (streamHealthy(stdout)) return status;
    std::fprintf(stderr, "scenediff: cannot write the console lines to standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return ExitBadInput;
}

// Frame pair n through the whole chain. Returns -1 to go on with the next pair, or
// the status the run ends with.
int runPair(const RunOptions& options, int n, Display& display, PairSource& sources,
            const std::vector<FileId>& outputs, PairOutput& output, LoopState& s) {
    const int diffThreshold = 30;
    StageClock clock;
    PairRecord record;
    record.frame = n;
    output.startPair(n);
    FramePair& pair = s.pair;

    // 1-4: load and show both screenshots (the half levels replace them below).
    if (!sources.read(n, pair, outputs)) return ExitBadInput;
    createWindow(display, "imageA", 1);
    showWindow(display, "imageA", pair.imgA);
    createWindow(display, "imageB", 1);
    showWindow(display, "imageB", pair.imgB);
    std::printf("Showing the Real Camera Image and the Ogre Simulated Image..\n");
    clock.lap("load");
    createWindow(display, "Components", 400);

    // 5-8: gray pyramids and the work image.
    prepareGrayPyramid(pair.imgA, true, s.pyrA);
    show(display, output, "imageA", s.pyrA.level1);
    prepareGrayPyramid(pair.imgB, false, s.pyrB);
    show(display, output, "imageB", s.pyrB.level1);
    s.bw_work.create(s.pyrA.level0.size(), CV_8UC1);
    clock.lap("prepare");

    // 9-10: corners of A, then of B, marked into the work image.
    extractCorners(s.pyrA, s.bw_work, s.lists, 0, s.extractors);
    output.saveImage("cornerA", s.bw_work);
    extractCorners(s.pyrB, s.bw_work, s.lists, 3, s.extractors);
    output.saveImage("cornerB", s.bw_work);
    for (std::size_t i = 0; i < 6; ++i) record.corners[i] = s.lists[i].count;
    clock.lap("corners");

    // 11-13: the transform from A to B.
    const int scale = 1;
    Matrix Mc(3, 3), Mr(3, 3);
    Mc.setIdentity();
    Mr.setIdentity();
    std::printf("Calculating Mr from the two high resolution images....\n");
    Mr.assign(AlignAffine(s.lists[0], s.lists[3], Mc, options.method, scale, s.matches.data(),
                          s.nMatches));
    record.nMatches = s.nMatches;
    clock.lap("align");

    // 14-16: print Mr and warp A into B's frame.
    std::printf("Warping A to B at scale %d\n", scale);
    const cv::Mat warp = printWarpMatrix(Mr, scale);
    s.bw_imgAW.create(pair.imgA.size(), CV_8UC1);
    // cv::warpPerspective(..., INTER_LINEAR, BORDER_CONSTANT, 0), bit for bit.
    warpLinear(s.pyrA.level0, warp, s.bw_imgAW.size(), s.bw_imgAW);
    output.saveImage("warped", s.bw_imgAW);
    for (int i = 0; i < 9; ++i) record.Mr[static_cast<std::size_t>(i)] = Mr[i / 3][i % 3];
    clock.lap("warp");

    // 17-21: motion mask, components, tracking and the distance of objects 0 and 1.
    if (!motionMask(options, n, display, output, s.bw_imgAW, s.pyrB.level0, s.bw_work,
                    diffThreshold, s.nMatches, s.matches, Mr))
        return ExitEscape;
    output.saveImage("mask", s.bw_work);
    clock.lap("mask");
    extractComponents(s.bw_work, newObjects, ObjectCapacity, s.components);
    show(display, output, "Components", s.components);
    // The short wait lets the window system draw; headless there is nothing to draw.
    if (!display.headless) waitKey(display, 10);
    clock.lap("components");
    const int objectCount = trackObjects(oldObjects, newObjects);
    clock.lap("track");
    double distance = 0.0;
    if (objectCount > 1 && newObjects[0].valid && newObjects[1].valid)
        distance = objectDistance(newObjects[0], newObjects[1]);
    std::printf("Distance between objects 0 and 1 is %lf pixels.\n", distance);
    record.objects = newObjects;
    record.distance = distance;
    copyObjectTable(newObjects, oldObjects);
    clearObjectTable(newObjects);

    record.timing = clock.times();
    if (!output.writePair(record, PairImages{pair.imgA, pair.imgB})) return ExitBadInput;

    // 22: the pause rule.
    if (objectCount > 1 || s.pauseEveryFrame) {
        std::printf("\nPRESS a key to continue.....\n");
        if (consoleStatus(ExitDone) != ExitDone) return ExitBadInput;
        const int key = waitKey(display, 0);
        if (key == 27) return ExitEscape;
        s.pauseEveryFrame = true;
    }
    if (consoleStatus(ExitDone) != ExitDone) return ExitBadInput;
    return -1;
}

// The pair in flight, for the last-resort message: "frame <n> ('<A>', '<B>')".
char pairInFlight[8192] = "";

void describePair(PairSource& sources, int n) {
    std::snprintf(pairInFlight, sizeof pairInFlight, "frame %d ('%s', '%s')", n,
                  sources.real().frameName(n).c_str(), sources.sim().frameName(n).c_str());
}

// An exception that no handler can catch (thrown on a library's worker thread, or
// through a function that may not throw) still ends the run with a message.
[[noreturn]] void onTerminate() {
    static std::atomic<bool> entered{false};
    if (entered.exchange(true)) std::_Exit(ExitBadInput);
    const char* what = "an exception of unknown type";
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            what = "out of memory";
        } catch (const std::exception& x) {
            what = x.what();
        } catch (...) {
        }
    } else {
        what = "an internal error";
    }
    std::fflush(stdout);
    std::fprintf(stderr, "scenediff: %s failed: %s\n", pairInFlight[0] ? pairInFlight : "the run",
                 what);
    std::_Exit(ExitBadInput);
}

// The end of a run after an exception out of pair n.
int pairFailed(PairSource& sources, int n, const char* what) {
    std::fflush(stdout);
    std::fprintf(stderr, "scenediff: frame %d ('%s', '%s') failed: %s\n", n,
                 sources.real().frameName(n).c_str(), sources.sim().frameName(n).c_str(), what);
    return ExitBadInput;
}

}  // namespace

int runFrameLoop(const RunOptions& options, Display& display) {
    clearObjectTable(oldObjects);
    clearObjectTable(newObjects);
    LoopState state;

    PairSource sources;
    sources.open(options.realDir, options.simDir, options.limits);
    PairOutput output;
    if (!output.open(options.output, sources.inputFiles())) return ExitBadInput;
    const std::vector<FileId> outputs = output.outputFiles();

    int n = options.firstFrame;
    std::set_terminate(onTerminate);
    try {
        // A 64-bit counter, so that a last frame of INT_MAX ends the loop.
        for (long long frame = options.firstFrame; frame <= options.lastFrame; ++frame) {
            n = static_cast<int>(frame);
            describePair(sources, n);
            const int status = runPair(options, n, display, sources, outputs, output, state);
            if (status >= 0) return status;
        }
    } catch (const cv::Exception& e) {
        const std::string what = e.code == cv::Error::StsNoMem ? "out of memory"
                                                               : "OpenCV error: " + e.err;
        return pairFailed(sources, n, what.c_str());
    } catch (const std::bad_alloc&) {
        return pairFailed(sources, n, "out of memory");
    } catch (const std::exception& e) {
        return pairFailed(sources, n, e.what());
    }

    for (const char* name : {"cornerA", "cornerB", "motionAB", "imageA", "imageB"})
        destroyWindow(display, name);
    return consoleStatus(ExitDone);
}

}  // namespace scenediff
