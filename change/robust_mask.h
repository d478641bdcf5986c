#pragma once
// The motion mask for a render against a real camera: the two views rarely share
// their looks (exposure, vignetting, shadows, white balance, a render's flat and
// quantised surfaces), so warped A is first brought to B's looks by a photometric
// model fitted where the views agree, and a pixel changes only where the remaining
// difference is large at two scales, or where the local structure of the two views
// disagrees, or inside a compact region of large difference whose outline is a step
// in both views (an object both hold, its level changed in one: see level_change.h).

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "change/box_means.h"
#include "change/gain_windows.h"
#include "change/level_change.h"

namespace scenediff {

// The tunable values of the robust mask (defaults measured on real photographs with
// synthetic looks; the README's "Robust mask" section gives the measurements).
struct RobustMaskParams {
    int fitRadius = 12;            // half-size of the gain field's windows, half-size pixels
    int fitIterations = 1;         // refits, each without the pixels the last fit left far off
    double inlierSigmas = 3.0;     // a pixel outside noise * this (+ 4 levels) is left out
    double diffThreshold = 24;     // remaining difference that counts, gray levels
    double structRadius = 2;       // half-size of the structure windows, half-size pixels
    double structThreshold = 0.6;  // 1 - (2 cov + C) / (var_a + var_b + C) above this counts
    double structMinDiff = 12;     // ... where the difference is at least this
    double chromaThreshold = 24;   // chromaticity difference that counts, 1/255 units
    double chromaMinSum = 90;      // darker pixels (sum of channels) have no chromaticity
    double structLow = 0.25;       // a difference above diffThreshold counts with this much
};

// The colour images of a pair, for the mask's colour term: A as loaded (not warped),
// B, both CV_8UC3 of one size, and the 3x3 CV_64F warp from A's pixels to B's.
struct RobustMaskColour {
    const cv::Mat& a;
    const cv::Mat& b;
    const cv::Mat& warp;
};

// What the photometric model found, for the report.
struct RobustMaskStats {
    double gainMin = 1.0, gainMax = 1.0;  // range of the local gain field over covered pixels
    double noise = 0.0;                   // robust spread of the fitted residual, gray levels
    int toneShift = 0;                    // tone curve's median move of a level, gray levels
};

// Owns the scratch images of the robust mask, reused from pair to pair.
class RobustMask {
  public:
    explicit RobustMask(const RobustMaskParams& params = RobustMaskParams{}) : params_(params) {}

    // The mask into out (CV_8UC1, B's size, 0/255) from warped A and B (CV_8UC1, same
    // size, left as they are) and the warp's coverage (warpCoverageLevels): only fully
    // covered pixels can change. Works at half size, confirmed at quarter size, and
    // returns its model's figures in stats.
    // With `colour`, a pixel also changes where the chromaticity of the two views
    // differs (at quarter size, after each channel's tone curve): an object of another
    // colour but the background's gray.
    // With `halfB`, B's half-size level as cv::pyrDown makes it (CV_8UC1, B's size plus
    // one, halved, in each direction), prepared already: used instead of reducing B
    // again; another size is ignored.
    void compute(const cv::Mat& warpedA, const cv::Mat& imageB, const cv::Mat& coverage,
                 cv::Mat& out, RobustMaskStats& stats, const RobustMaskColour* colour = nullptr,
                 const cv::Mat* halfB = nullptr);

    // After compute: warped A with B's looks and B, both at half size (CV_32FC1), and
    // the half-size coverage (CV_8UC1 0/255). Valid until the next compute.
    const cv::Mat& correctedA() const { return fitted_; }
    // Warped A through the global tone curve alone, before the gain field (CV_32FC1,
    // half size): the local gain left for a caller to fit on its own.
    const cv::Mat& toneA() const { return a_; }
    // With the colour term: warped A, each channel through its tone curve, and B, at
    // quarter size (CV_8UC3); empty without it. Valid until the next compute.
    const cv::Mat& quarterColourA() const { return toneColourA_; }
    const cv::Mat& quarterColourB() const { return cb_; }
    const cv::Mat& halfB() const { return b_; }
    const cv::Mat& halfValid() const { return valid_; }
    // The half-size mask before it is enlarged to B's size (CV_8UC1 0/255).
    const cv::Mat& halfMask() const { return changed_; }
    // The half-size pixels the gray terms found, before the colour term adds its own
    // (CV_8UC1 0/255, not opened or closed).
    const cv::Mat& halfGrayMask() const { return grayMask_; }

  private:
    // Working images of one scale, kept so that each scale reuses its own storage.
    struct Scratch {
        cv::Mat w, sw, swa, swb, gain, t0, t1, t2, t3, t4;
        BoxMeans box;
        GainWindows gainWindows;
        std::vector<int> hists;     // the residual's histogram, per band
        std::vector<float> bounds;  // the gain's range, per band
    };
    // Mask at one scale from a and b (CV_32FC1) and valid: changed (CV_8UC1 0/255).
    // `whole`: a and b hold whole levels in [0, 255]. Up to `bands` row bands run on
    // OpenCV's threads; the results are the same for any count.
    void changedAt(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid, cv::Mat& fitted,
                   cv::Mat& changed, RobustMaskStats* stats, int radius, bool whole, int bands,
                   Scratch& s);

    RobustMaskParams params_;
    cv::Mat a8_, b8_, a_, b_, valid_, fitted_, changed_;
    cv::Mat aq_, bq_, validq_, fittedq_, changedq_;
    // Chromaticity changes at quarter size into chroma_ (CV_8UC1 0/255, validq_'s size).
    void chromaAt(const RobustMaskColour& colour);

    cv::Mat cov_, confirm_, toneValid_, toneValidq_;
    cv::Mat ca_, caw_, cb_, chroma_, grayMask_, toneColourA_;
    cv::Mat ca3_[3], cb3_[3], chromaDiff_, chromaMean_;
    Scratch half_, quarter_;
    LevelChanges level_;
    cv::Mat levelMask_;
    std::vector<std::uint16_t> sums_;   // the colour images' block sums
    std::vector<std::int32_t> joint_;   // counts of the pairs of half-size levels (A, B)
    std::vector<std::uint8_t> inside_;  // 255 for the pairs of levels in the tone sample
};

}  // namespace scenediff
