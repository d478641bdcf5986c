#pragma once
// Changes of level on the same texture: an object both views hold, recoloured or re-lit
// in one of them, keeps its pattern, so the structure term sees nothing, while its
// level stays far off after the photometric model. Such a change is an object when it
// is a compact region whose outline is a step in each view at the same place (the
// object stands out from its own surroundings in both). What the looks leave after the
// model has an outline that is a step in one view at most (the band a hard shadow
// leaves before the gain field catches up), or is thin (the slivers along the scene's
// edges that a shading field leaves where it clips).

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace scenediff {

struct LevelChangeParams {
    float minDiff = 24.0f;      // remaining difference that seeds a region, gray levels
    float growDiff = 12.0f;     // ... that the region grows over, gray levels
    int minArea = 40;           // fewer seed pixels: left out
    int maxSide = 75;           // a longer side of the region's box: left out, pixels
    double minThickness = 4.0;  // pixels per outline pixel, at least
    double minSeeds = 1.5;      // seed pixels per outline pixel, at least
    int stepRadius = 4;         // half-size of the windows across the outline, pixels
    double minStep = 1.0;       // each view's outline step over its spread, at least
    double textureFloor = 5.0;  // gray levels added to the spread
    double maxFound = 0.5;      // share of the region the other terms found, at most
};

// The figures of one region, for the tests and the thresholds' measurements.
struct LevelRegion {
    cv::Rect box;        // of the grown region
    int sign = 0;        // +1 where B is above the model of A, -1 below
    int seeds = 0;       // pixels above minDiff
    int pixels = 0;      // pixels of the grown region
    int outline = 0;     // its pixels with a 4-neighbour outside it, inside the frame
    int found = 0;       // its pixels the other terms found
    double rawA = 0.0;   // median step of A's local means across the outline, gray levels
    double rawB = 0.0;   // ... of B's
    double stepA = 0.0;  // (rawA + 1) over (median spread of A outside + textureFloor)
    double stepB = 0.0;  // ... of B
    bool kept = false;
};

// Owns the labels and scratch of the level test, reused from pair to pair.
class LevelChanges {
  public:
    explicit LevelChanges(const LevelChangeParams& params = LevelChangeParams{})
        : params_(params) {}

    // From the remaining difference d = B - model(A) (CV_32FC1), A with B's looks but
    // without the local gain (a, CV_32FC1), B (b), the covered pixels (valid, CV_8UC1
    // 0/255) and what the other terms found (found, CV_8UC1 0/255), all of one size:
    // into out (CV_8UC1 0/255) the pixels of the regions kept. A region is a connected
    // set (8-neighbours) of valid pixels whose d is beyond growDiff with one sign; it is
    // kept when it holds at least minArea pixels beyond minDiff (its seeds), its box is
    // at most maxSide on either side, it has at least minThickness pixels and minSeeds
    // seeds per outline pixel (a square of side s has about s / 4 pixels per outline
    // pixel), at most maxFound of it is found already, and when in each view the median over its
    // outline of |mean inside - mean outside| within a (2 stepRadius + 1)^2 window (each side with
    // at least 3 pixels) is at least minDiff and, plus 1, over the median spread outside plus
    // textureFloor is at least minStep.
    void find(const cv::Mat& d, const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid,
              const cv::Mat& found, cv::Mat& out);

    // find in two steps: measure reads everything but what the other terms found (it can
    // run while they are still at work), select then counts the found pixels of each
    // region and makes out. The same regions and out as find.
    void measure(const cv::Mat& d, const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid);
    void select(const cv::Mat& found, cv::Mat& out);
    // measure for the changes of one sign (side 0: B above the model, 1: below). The two
    // sides share nothing and may run at once on two threads; both run before select.
    // With `outlines`, the outline figures of every region whose seeds and box pass are
    // worked out here (work beside the other terms, some of it for regions select then
    // finds mostly found); otherwise select works them out for the regions it keeps on.
    // a, b and valid are read by select then and must stay unchanged until it ends. With
    // `found` (as select's), the found pixels are counted here and only the regions
    // select keeps on are measured, as in find.
    void measureSide(const cv::Mat& d, const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid,
                     int side, bool outlines = false, const cv::Mat* found = nullptr);

    // The regions of the last find, kept or not (none of a sign without seeds).
    const std::vector<LevelRegion>& regions() const { return regions_; }

  private:
    // The outline figures of region k (label k in the side's labels) into region.
    void measureOutline(int side, const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid, int k,
                        LevelRegion& region);

    // The scratch of one sign: its seeds, candidates, labels (label k is region k - 1
    // of its regions), boxes and outline figures.
    struct Side {
        cv::Mat seeds, candidates, labels;
        cv::Size size;
        int labelled = 0;       // labels, background included (0: nothing labelled)
        bool outlined = false;  // outline figures worked out by measureSide
        bool counted = false;   // found pixels counted by measureSide
        cv::Mat a, b, valid;    // the views and coverage, for select's outline figures
        std::vector<LevelRegion> regions;
        std::vector<cv::Point> low, high;
        std::vector<float> steps[2], spreads[2];
    };

    LevelChangeParams params_;
    Side sides_[2];
    std::vector<LevelRegion> regions_;
};

}  // namespace scenediff
