#pragma once
// Alignment for real footage: every mutual match of the pair takes part, and the
// transform is estimated by OpenCV's USAC (MAGSAC++ scoring) as an affine map and as
// a homography, the homography kept unless the affine map fits better. The corner
// lists may first be spread over the whole frame (spreadCornerList), since a level
// with more local maxima than a list holds is otherwise cut in raster order.

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_matching.h"
#include "align/feature_init.h"
#include "corners/corner_extraction.h"
#include "corners/corner_list.h"
#include "numeric/matrix.h"

namespace scenediff {

struct RobustAlignSettings {
    int radius = 300;          // coarse search window half-size in full-size pixels
                               // (divided by the coarse level's factor)
    double thresholdPx = 1.5;  // USAC inlier threshold, pixels of transfer distance
    double confidence = 0.999;
    int coarseIterations = 10000;  // the coarse affine search among chance pairs
    // When the coarse model leaves this share of the matches out (and at least the
    // inlier minimum), a second motion is sought among them, and the one whose inliers
    // span the larger area (their convex hull) is kept. The second motion needs this
    // share of all the matches as inliers (and the minimum).
    double rivalShare = 0.2;
    double rivalInliers = 0.1;
    // Its USAC iterations: a motion with a tenth of all the matches is a quarter or more
    // of the rest, and 300 samples of three find it 99 times in 100 (1 - 0.984^300).
    int rivalIterations = 300;
    double coarseThresholdPx = 1.5;  // its inlier threshold
    int fineRadius = 6;              // half-size of the window around its prediction
    int maxIterations = 2000;
    // The fine stage's two USAC estimates see at most this many of the matches, spread
    // evenly over their order; each model's inliers are then counted over all of them
    // (squared transfer distance below thresholdPx squared, USAC's own rule) before
    // the refit. 0: every match.
    int fitSample = 600;
    // A model needs at least this many inliers (from 320x240 up; minimumInliers scales
    // it for smaller frames), and this fraction of the matches.
    int minInliers = 12;
    double minInlierRatio = 0.2;
    // A model explaining less than this fraction of its matches is doubtful: from the
    // previous pair's prediction the full search runs instead, from the coarse stage's
    // the feature-based estimate is tried as well.
    double plausibleRatio = 0.5;
    // From the previous pair's prediction, a model needs this share of that pair's
    // inliers as well.
    double previousInlierShare = 0.8;
    // Half-size in full-size pixels of the coarse search window around that prediction
    // (divided by the coarse level's factor, at least 2 level pixels).
    int previousRadius = 16;
    // The feature-based prediction, when the coarse stage finds no model that passes.
    FeatureInitSettings features;
    double featureThresholdPx = 3.0;  // its USAC inlier threshold
    int featureIterations = 5000;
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

// From this frame size up the inlier minimum is the settings' own.
constexpr int FullMinimumWidth = 320, FullMinimumHeight = 240;

// The inlier minimum of a width x height frame: `base` from 320x240 pixels of area up;
// below, base scaled by the area over 320x240's, rounded to the nearest whole number,
// and never below 6 (an affine map needs 3 matches, a homography 4, and a few more
// must confirm it). A frame has fewer corners in proportion to its area.
int minimumInliers(int width, int height, int base);

// The pyramid level of the coarse search for a width x height frame: 2 (the quarter
// level) while it is at least 80x60, else the largest level that is (0 at the least).
int coarseLevelFor(int width, int height);

// Owns the match storage of the robust alignment (every match a list can give).
class RobustAligner {
  public:
    explicit RobustAligner(const RobustAlignSettings& settings = {});
    ~RobustAligner();

    // The transform from A to B. Coarse: the corners of the reduced level coarseLevel
    // (lists coarseA, coarseB; 2 for the quarter level) matched around Mc's prediction,
    // and a USAC affine map among them. Fine: every corner of the full-size lists
    // matched in a window of fineRadius around that map's prediction, the displacement
    // of each match refined to a fraction of a pixel (A's patch in imageB, B's full
    // level, and B's patch in imageA, A's full level, averaged; when given), and
    // USAC affine and homography estimates on those matches (on fitSample of them
    // spread over their order when there are more), each model's inliers counted over
    // all of them and refitted. Prints "Number of matches: %d" with the matches of the
    // final estimate (of the coarse one when it failed). USAC is seeded from the
    // process-wide generator, so a fixed --seed repeats the run. Returns the chosen
    // model, or Mc itself when no model passes (stats.fellBack).
    // The matches for the motion mask go to maskMatches (capacity maskCapacity, count
    // nMask): the inliers, spread evenly over their raster order when there are more
    // than fit; on a fallback, the matches themselves in the same way.
    Matrix align(CornerList& listA, CornerList& listB, CornerList& coarseA, CornerList& coarseB,
                 int coarseLevel, const Matrix& Mc, Match* maskMatches, int maskCapacity,
                 int& nMask, AlignStats& stats, const cv::Mat* imageB = nullptr,
                 const cv::Mat* imageA = nullptr, bool usePrevious = false);

  private:
    // One fine stage's outcome: the chosen model, its inlier flags over the n matches.
    struct Fit {
        cv::Matx33d M = cv::Matx33d::eye();
        std::vector<unsigned char> flags;
        AlignModel model = AlignModel::Identity;
        int n = 0, inliers = 0;
    };
    // The coarse stage: T, at full size, from the coarse lists matched around Mc's
    // prediction in a window of half-size radius full-size pixels (settings' radius: at
    // least 8 level pixels); n their matches. False when no affine map with minInliers inliers.
    bool coarse(CornerList& coarseA, CornerList& coarseB, int coarseLevel, const Matrix& Mc,
                int radius, cv::Matx33d& T, int& n);
    // The fine stage around T's prediction into fit (the matches stay in matches_,
    // from_, to_); true when the model passes the inlier minimum and fraction.
    // Fewer than minMatches matches end it before the refinement and the estimates.
    bool fine(CornerList& listA, CornerList& listB, const cv::Matx33d& T, const cv::Mat* imageB,
              const cv::Mat* imageA, Fit& fit, int minMatches = 0);
    // The fine stage on imageA warped by H into B's frame (its own corners) against
    // listB, the model composed with H; the matches' A positions are carried back to
    // imageA's pixels.
    bool fineWarped(CornerList& listB, const cv::Matx33d& H, const cv::Mat& imageA,
                    const cv::Mat& imageB, Fit& fit);
    // Matches the lists around T's predictions into matches_, from_, to_; returns the count.
    int collect(CornerList& listA, CornerList& listB, const Matrix& T, int radius);
    // Each match's displacement to a fraction of a pixel: the correlation peak of A's
    // patch in imageB and, with imageA, of B's patch in imageA, averaged; the B position
    // becomes the A position plus that displacement.
    void refine(const CornerList& listA, const CornerList& listB, const cv::Mat* imageA,
                const cv::Mat& imageB);

    RobustAlignSettings settings_;
    std::vector<Match> matches_;
    std::vector<cv::Point2f> from_, to_;
    // The sample of from_, to_ the fine stage's estimates see (fitSample).
    std::vector<cv::Point2f> sampleFrom_, sampleTo_;
    int minInliers_ = 12;  // this call's minimum, from the frame's size
    // A doubtful coarse result's matches while the feature-based one is tried.
    std::vector<Match> keptMatches_;
    std::vector<cv::Point2f> keptFrom_, keptTo_;
    // The last call's model when it passed, and its inliers.
    cv::Matx33d previous_ = cv::Matx33d::eye();
    int previousInliers_ = 0;
    bool havePrevious_ = false;
    // A warped by a prediction, its corner extractor and list (fineWarped; made on the
    // first call that needs them).
    cv::Mat warped_;
    std::unique_ptr<CornerExtractor> warpExtractor_;
    std::unique_ptr<CornerList> warpList_;
};

// Whether the homography explains `count` matches better than the affine map by more
// than its two extra parameters would by chance: rmsA and rmsH are the two fitted
// models' RMS transfer distances over those matches (2 count residuals), and the
// homography is kept when the squared distances it saves exceed the Bayesian
// information criterion's price of two parameters, 2 ln(2 count) times the residual
// variance per coordinate left by the homography (count rmsH^2 over 2 count - 8 degrees
// of freedom):  rmsA^2 > rmsH^2 (1 + 2 ln(2 count) / (2 count - 8)).
// With a thousand matches that is an RMS 0.38% lower; a homography fitted to noise alone
// lowers it by about 0.05%.
bool preferHomography(double rmsA, double rmsH, int count);

// Whether some affine map through three of the n matches (from[i] to to[i]) carries at
// least `need` of them to within thresholdPx (need <= 3: whether there are that many):
// false only when no triple does. Triples on one line give no map. Sets of more than
// MotionCheckMatches matches are not examined (true). A check before a search for a
// motion among mostly chance matches: with a threshold a few times the search's own,
// the inliers of a motion the search would find hold a triple that shows it.
constexpr int MotionCheckMatches = 28;
bool someAffineSupport(const cv::Point2f* from, const cv::Point2f* to, int n, double thresholdPx,
                       int need);

// Copies `count` of the n matches evenly spread over their order (every one when
// count >= n) into out; returns how many were copied. `keep` selects the candidates
// (nullptr: all).
int spreadMatches(const Match* matches, int n, const unsigned char* keep, Match* out, int count);

}  // namespace scenediff
