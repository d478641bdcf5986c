#pragma once
// The frame-pair driver: for each frame number it loads screenshot n of the
// real-camera run (image A) and of the simulated run (image B) and sends the pair
// through preparation, corners, alignment, warp, motion mask, components and
// tracking, printing the system's console lines and pausing by its rules.

#include <string>

#include "driver/display.h"
#include "driver/image_input.h"
#include "driver/pair_output.h"

namespace scenediff {

// Exit statuses of a run.
enum ExitStatus {
    ExitDone = 0,      // after the last frame pair
    ExitEscape = 1,    // Esc at a pause
    ExitBadInput = 2,  // bad arguments or input (missing, undecodable, mismatched files)
    ExitCapacity = 3,  // a capacity overflow (too many matches)
};

struct RunOptions {
    std::string realDir = "4-25-10/orgB";  // image A, the real camera
    std::string simDir = "4-25-10/runB2";  // image B, the simulation
    int firstFrame = 1;
    int lastFrame = 23;
    OutputOptions output;   // report and saved images
    int method = 1;         // alignment estimator: 0 median shift, 1 RANSAC
                            // rotation+translation, other: homography
    int inspectFrame = -1;  // frame whose mask is computed step by step
    InputLimits limits;     // size limits of the input images
};

// Runs frames firstFrame..lastFrame (any int range, INT_MAX included) and returns
// the exit status. Errors go to standard error; the console lines of the system go to
// standard output, and a write error on it ends the run with ExitBadInput. An
// exception out of a frame pair (OpenCV's, or memory running out) ends the run with
// a message naming the frame and its files, also with ExitBadInput.
int runFrameLoop(const RunOptions& options, Display& display);

}  // namespace scenediff
