#pragma once
// Alignment for real footage: every mutual match of the pair takes part, and the
// transform is estimated by OpenCV's USAC (MAGSAC++ scoring) as an affine map and as
// a homography, the homography kept only where it fits clearly better. The corner
// lists may first be spread over the whole frame (spreadCornerList), since a level
// with more local maxima than a list holds is otherwise cut in raster order.

#include <opencv2/core.hpp>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_matching.h"
#include "corners/corner_extraction.h"
#include "corners/corner_list.h"
#include "numeric/matrix.h"

namespace scenediff {

struct RobustAlignSettings {
    int radius = 300;          // half-size of the matcher's search window, pixels
    double thresholdPx = 1.5;  // USAC inlier threshold, pixels of transfer distance
    double confidence = 0.999;
    int coarseIterations = 10000;    // the coarse affine search among chance pairs
    double coarseThresholdPx = 1.5;  // its inlier threshold
    int fineRadius = 6;              // half-size of the window around its prediction
    int maxIterations = 2000;
    // The homography replaces the affine map when its RMS over the inliers of both
    // is below this fraction of the affine map's RMS there.
    double homographyGain = 1.0;
    // A model needs at least this many inliers, and this fraction of the matches.
    int minInliers = 12;
    double minInlierRatio = 0.2;
};

// Refills `list` from the extractor's last run when its level had more local maxima
// than the list holds (extractor.detector()->cornerCount() > MaxCorners): instead of
// the first MaxCorners in raster order it keeps the MaxCorners strongest by detector
// response, of all the maxima of the corner map, in raster order (ties go to the
// earlier corner in raster order). Strength is what the two views of one scene share,
// so both images keep mostly the same corners, and texture anywhere in the frame is
// represented. A level within capacity is left as fillCornerList made it. Must run
// before the extractor detects again. Returns the number of maxima of the level.
int spreadCornerList(const CornerExtractor& extractor, CornerList& list);

// Owns the match storage of the robust alignment (every match a list can give).
class RobustAligner {
  public:
    explicit RobustAligner(const RobustAlignSettings& settings = {});

    // The transform from A to B: matches all corners of the lists around Mc's
    // predictions, prints "Number of matches: %d" with the count, estimates with USAC
    // seeded from the process-wide generator (so a fixed --seed repeats the run), and
    // returns the chosen model, or Mc itself when no model passes (stats.fellBack).
    // The matches for the motion mask go to maskMatches (capacity maskCapacity, count
    // nMask): the inliers, spread evenly over their raster order when there are more
    // than fit; on a fallback, the matches themselves in the same way.
    Matrix align(CornerList& listA, CornerList& listB, CornerList& coarseA, CornerList& coarseB,
                 int coarseLevel, const Matrix& Mc, Match* maskMatches, int maskCapacity,
                 int& nMask, AlignStats& stats, const cv::Mat* imageB = nullptr);

    // All mutual matches of the last align, in matcher order, and their inlier flags.
    const std::vector<Match>& matches() const { return matches_; }
    const std::vector<unsigned char>& inlierFlags() const { return inliers_; }

  private:
    // Matches the lists around T's predictions into matches_, from_, to_; returns the count.
    int collect(CornerList& listA, CornerList& listB, const Matrix& T, int radius);
    // Moves each match's B position to the sub-pixel peak of its patch correlation
    // in B's level image.
    void refineInB(const CornerList& listA, const cv::Mat& imageB);

    RobustAlignSettings settings_;
    std::vector<Match> matches_;
    std::vector<unsigned char> inliers_;
    std::vector<cv::Point2f> from_, to_;
};

// Copies `count` of the n matches evenly spread over their order (every one when
// count >= n) into out; returns how many were copied. `keep` selects the candidates
// (nullptr: all).
int spreadMatches(const Match* matches, int n, const unsigned char* keep, Match* out, int count);

}  // namespace scenediff
