#pragma once
// The frame-pair driver: for each frame number it takes frame n of the real-camera
// source (image A) and of the simulated source (image B), sends the pair through the
// pair pipeline (preparation, corners, alignment, warp, motion mask, components and
// tracking) and writes its outputs, printing the system's console lines and pausing
// by its rules.

#include <string>

#include "driver/display.h"
#include "driver/frame_source.h"
#include "driver/image_input.h"
#include "driver/pair_output.h"
#include "driver/pair_pipeline.h"
#include "tracking/components.h"
#include "tracking/robust_regions.h"

namespace scenediff {

// Exit statuses of a run.
enum ExitStatus {
    ExitDone = 0,      // after the last frame pair
    ExitEscape = 1,    // Esc at a pause
    ExitBadInput = 2,  // bad arguments or input (missing, undecodable, mismatched files)
    ExitCapacity = 3,  // a capacity overflow (too many matches)
    ExitSignal = 128,  // plus the signal's number: stopped by SIGINT (130) or SIGTERM (143)
};

struct RunOptions {
    std::string realDir = "4-25-10/orgB";  // image A, the real camera: any frame source
    std::string simDir = "4-25-10/runB2";  // image B, the simulation
    FrameRange frames;                     // the default unless given
    OutputOptions output;                  // report, saved images, overlay video
    int method = 1;                        // alignment estimator: 0 median shift, 1 RANSAC
                                           // rotation+translation, other: homography
    int inspectFrame = -1;                 // frame whose mask is computed step by step (-1:
                                           // none; outside the range: a notice)
    int diffThreshold = 30;                // gray-level threshold of the motion mask
    ComponentLimits limits;                // which regions become objects
    InputLimits inputLimits;               // size limits of the input images
    bool robustAlign = false;   // --align robust: every match, USAC (else the classic one)
    bool robustMask = false;    // --mask robust: the mask for real looks, its merged regions
                                // with sides, and no objects when the alignment fails
    RegionLimits regionLimits;  // which merged regions become objects (robust mask)
    bool alignPrevious = true;  // robust alignment starts from the last aligned pair's model
    bool progress = false;      // the self-rewriting progress line on stderr
    int simOffset = 0;          // pair n is A's frame n and B's frame n + simOffset
    int step = 1;               // the pairs are frames first, first + step, ... of the range
    PairResize resize;          // how A and B are brought to one size
    TrackerMode tracker = TrackerMode::Greedy;
    long long seed = -1;  // the random seed, 0..2^32-1 (--seed); -1: the clock
};

// Runs the frames and returns the exit status. Errors, notices, the progress line and
// the summary go to standard error; the console lines of the system to standard output,
// where a write error ends the run with ExitBadInput. Frame numbers go up to INT_MAX.
// An exception out of a frame pair (OpenCV's, or memory running out), even one thrown
// on a library's worker thread, ends the run with a message naming the frame and its
// files, also with ExitBadInput. SIGINT and SIGTERM end the run after the pair in
// flight, every output closed and the summary printed, with ExitSignal + the signal.
int runFrameLoop(const RunOptions& options, Display& display);

}  // namespace scenediff
