#pragma once
// The logged motion mask: the mask of a frame pair built step by step for
// inspection. Every intermediate image is shown in the window "motionAB" with a pause
// after each, and the match density of every pixel is written to a comma-separated
// log. Its rule is stricter than computeMotionMask's: the difference is removed
// outright where the match density exceeds 10, kept only where warped A is non-zero,
// and thresholded at a fixed 50.

#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "align/corner_matching.h"
#include "numeric/matrix.h"

namespace scenediff {

// Shows image in the window "motionAB", waits for a key without time-out and returns
// its 8-bit code, or -1 when there is none (headless: at once). Supplied by the driver.
using MotionView = std::function<int(const cv::Mat& image)>;

// Gain of the logged density (computeMotionMask uses 50).
constexpr double LoggedDensityGain = 1000.0;
// Density level above which the difference is removed.
constexpr int LoggedDensityLevel = 10;
// Threshold of the masked difference: above it a pixel is 255.
constexpr int LoggedDiffThreshold = 50;
// Key code that ends the inspection.
constexpr int EscapeKey = 27;

// Gray-level density of the logged mask: density * 1000 * 255 truncated toward zero, 255
// when larger; 0 everywhere when W is 0 (no matches). levels becomes CV_8UC1.
void loggedDensityLevels(const cv::Mat& density, double W, cv::Mat& levels);

// Writes levels (CV_8UC1) as the density log: one line per row, each value as "%d "
// followed by "," except after the last column, which ends the line.
void writeDensityLog(std::FILE* file, const cv::Mat& levels);

// The logged mask of warped A and B (CV_8UC1, same size) into out (CV_8UC1): 255 where
// the difference of the twice-smoothed images, kept where the density level is at most
// 10 and warped A is non-zero, exceeds 50. Prints each step's message and pauses through
// view after it ("\nPRESS a key to continue.....\n", stdout flushed first); Esc (27) ends
// the call at once with 1, otherwise it returns 0. The log at logPath is replaced while no
// pause is pending; one that cannot be written is reported on stderr and skipped. n > 999
// prints "Too many Matches!!" and ends the process with status 3 before anything else.
int computeMotionMaskLogged(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int n,
                            const Match* matches, const Matrix& Mr, const MotionView& view,
                            const std::string& logPath = ".//mlogfile.csv");

}  // namespace scenediff
