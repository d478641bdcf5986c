#pragma once
// The gradient object locator: a change detector beside the motion mask. It warps
// frame A onto frame B, thresholds their difference, drops change pixels that sit on
// strong edges of the warped frame (where a slightly wrong warp shows most), and puts
// one object at the median column and row of what is left inside the region both
// frames cover. With too little change it carries the last position along the warp.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "corners/tables.h"
#include "numeric/matrix.h"

namespace scenediff {

// Upright region of B's frame: left, top, right, bottom, right and bottom exclusive.
// Empty when left >= right or top >= bottom.
using Region = std::array<int, 4>;

// Upright rectangle inside the quadrilateral that M (A to B) maps A's w x h frame
// onto, for transforms that keep the frame's orientation; each side is the inner one
// of its two mapped corners, truncated toward zero and clipped to 0..w, 0..h. A
// non-finite corner (degenerate M) or an M smaller than 3x3 gives the empty region.
Region validRegion(const Matrix& M, int w, int h);

// Index just before the one at which the running sum of hist[0..size-1] first exceeds
// `half` (hist[0] alone never decides: the first test is after hist[1]). Called with
// half = total / 2, this is the locator's median position. When the sum never
// exceeds half, returns the last index (0 for an empty histogram).
int medianIndex(int half, const int* hist, int size);

// Warps src by M (A to B, bilinear) into `warped` over a copy of ref, so pixels that
// src does not cover keep ref's own values, then diff = |warped - ref|: 0 wherever A
// does not reach. All 8-bit one-channel; warped and diff are (re)created at ref's size
// when they do not match it. src may alias neither warped nor diff (it is copied
// first if it does); an M smaller than 3x3 leaves both outputs untouched.
void warpDifference(const cv::Mat& src, const cv::Mat& ref, cv::Mat& warped, cv::Mat& diff,
                    const Matrix& M);

// Drops change pixels on edges, in place: a non-zero mask pixel with difference d and
// Sobel gradient (gx, gy) of the warped frame is set to 0 when t > d - e * f, where
// e = |g| / 8 truncated and |g| = sqrt(gx^2 + gy^2) as a float. f = 0 keeps every
// pixel above t, a larger f removes more of the edges; a NaN f removes nothing. All
// images of one size: mask and difference 8-bit, gradients 16-bit signed.
void suppressEdges(const cv::Mat& difference, const cv::Mat& gradX, const cv::Mat& gradY, int t,
                   float f, cv::Mat& mask);

// Decision rule of ObjectLocator::compareTransforms: the second transform wins when it
// leaves clearly fewer change pixels, count2 < count1 * 0.95 - 5 in double.
bool secondTransformWins(int count1, int count2);

// Mean brightness of warped A against B over their common region: src is warped by M
// (nearest neighbour, uncovered pixels of `warped` keep their values) and the ratio
// sum(warped) / sum(ref) over validRegion(M, size of ref) is returned as a float.
// warped is (re)created at ref's size, zeroed, when it does not match it. A region
// whose reference sum is 0 (black, or empty) gives 1.0: no evidence of a difference;
// so do an empty src or ref and an M smaller than 3x3.
float brightnessRatio(const cv::Mat& src, const cv::Mat& ref, cv::Mat& warped, const Matrix& M);

// Locator for gray frames of one size w x h (rows exactly w bytes apart; any w >= 1).
// Owns every working image, created once at construction and reused by every call.
// The position (cx, cy) starts at the frame centre and carries over between calls.
class ObjectLocator {
  public:
    // A w x h locator at (w / 2, h / 2) with a zeroed mask. A size <= 0 on either
    // side makes a locator whose operations do nothing and count 0.
    ObjectLocator(int w, int h);
    ~ObjectLocator();
    ObjectLocator(const ObjectLocator&) = delete;
    ObjectLocator& operator=(const ObjectLocator&) = delete;

    // Locates the object in frames A and B (w x h bytes each, read only) under M (A to
    // B): smooths both (5x5 Gaussian), thresholds the warp difference at t (change is
    // d > t), suppresses edges by factor f and counts the change pixels at least 10
    // pixels inside validRegion(M). More than 20 set (cx, cy) to their median column
    // and row; 20 or fewer move the old position by M (rounded half up, truncated
    // toward zero). Draws a gray (128) circle of radius 5 there into the mask and
    // returns the count. Null frames return 0 and change nothing.
    int locate(const std::uint8_t* A, const std::uint8_t* B, const Matrix& M, int t, float f);

    // 1 when M2 leaves clearly fewer change pixels (difference > t, 5-pixel border
    // left out, no edge suppression) than M1 (see secondTransformWins), else 0. The
    // mask is left holding M2's change pixels. Null frames return 0.
    int compareTransforms(const std::uint8_t* A, const std::uint8_t* B, const Matrix& M1,
                          const Matrix& M2, int t);

    int width() const { return width_; }
    int height() const { return height_; }
    // Change pixels (0 or 255) and the position circle (128) of the last call; the
    // pixels live in the locator's byte table.
    const cv::Mat& mask() const { return mask_; }
    // A smoothed and warped onto B, and |warped - smoothed B|, of the last call.
    const cv::Mat& warped() const { return warped_; }
    const cv::Mat& difference() const { return difference_; }

    // Position of the located object, column and row in B's frame.
    int cx = 0;
    int cy = 0;

  private:
    bool smoothFrames(const std::uint8_t* A, const std::uint8_t* B);
    int countInside(int left, int top, int right, int bottom) const;

    int width_ = 0;
    int height_ = 0;
    cv::Mat smoothedA_, smoothedB_, warped_, difference_;
    cv::Mat gradX_, gradY_;  // CV_16S
    ByteTable maskTable_;    // the mask's pixels
    cv::Mat mask_;           // header over maskTable_'s block
    // Column and row histograms of the counted change pixels, one entry per column and
    // per row of the frame, so no frame size reaches past them.
    std::vector<int> hp_, vp_;
};

}  // namespace scenediff
