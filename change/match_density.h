#pragma once
// The weighted density of the corner matches in B's frame, by which the motion mask
// divides its difference down near well-predicted matches, and the bounds on its
// gray levels over small tiles that let the mask skip most exact sums.

#include <array>
#include <opencv2/core.hpp>
#include <vector>

#include "align/corner_matching.h"
#include "numeric/matrix.h"

namespace scenediff {

// The match density becomes gray levels as density * gain * DensityScale.
constexpr double DensityGain = 50.0;
constexpr double DensityScale = 255.0;

// Weight of each of the n matches by how well Mr predicts it: the prediction is
// transformPoint(Mr, xA, yA) truncated toward zero, e2 the squared pixel error, and
// w = 1 / sqrt(max(e2, 1)), so an exact prediction weighs 1. Writes weights[0..n-1]
// (caller-owned, n entries) and returns their sum W.
double matchWeights(int n, const Match* matches, const Matrix& Mr, double* weights);

// Weighted match density before its gain: at pixel (x, y) the sum over k ascending of
// exp(-(dx^2 / 50 + dy^2 / 50)) * (weights[k] / W), dx = x - xB, dy = y - yB. Written
// straight from the formula: the reference for matchDensity. density becomes a
// CV_64FC1 image of `size`. With n = 0 it is all zero (W is then never divided by).
void matchDensityReference(cv::Size size, int n, const Match* matches, const double* weights,
                           double W, cv::Mat& density);
// The same density, bit for bit, from a table of the Gaussian over integer offsets,
// skipping exactly the offsets where it underflows to 0; terms still added in
// ascending k, so every sum rounds as in the reference.
void matchDensity(cv::Size size, int n, const Match* matches, const double* weights, double W,
                  cv::Mat& density);

// Gray-level density m: density * gain * 255 truncated toward zero, clamped to 0..255
// (NaN gives 0). The mask's gain is 50. levels becomes CV_8UC1.
void densityLevels(const cv::Mat& density, cv::Mat& levels, double gain = DensityGain);

// ---- The table and bounds the sparse mask sums with ----

// Half-size of the Gaussian table. Outside it one offset exceeds 200 pixels, so the
// exponent is below -800, far past exp's underflow to exactly 0 (at about -745.13):
// those terms add nothing and are skipped.
constexpr int KernelReach = 200;
constexpr int KernelRow = 2 * KernelReach + 1;

// The density's Gaussian over |dy| <= KernelReach (rows) and dx in
// -KernelReach..KernelReach (columns, dx + KernelReach), each value exactly the one
// matchDensityReference computes, with each row's largest |dx| of a non-zero value
// (-1 when the whole row is 0). Built once by kernelTable(); about 650 KB.
struct KernelTable {
    std::vector<double> values;
    std::array<int, KernelReach + 1> extent{};

    KernelTable();
    const double* row(int ady) const { return &values[static_cast<std::size_t>(ady) * KernelRow]; }
};
const KernelTable& kernelTable();

// The gray level of a density sum, as densityLevels computes it.
inline int levelOf(double acc) {
    const double level = acc * DensityGain * DensityScale;
    return !(level > 0.0) ? 0 : level >= 255.0 ? 255 : static_cast<int>(level);
}

// Offsets within CloseReach of a match along both axes are summed for every candidate;
// the terms farther out are at most farTerm(), about 4.5e-9 each. A pixel whose level
// those terms cannot change takes its level from the close sum; the others get the
// full sum.
constexpr int CloseReach = 30;
// The largest table value at an offset beyond CloseReach along either axis.
double farTerm();

// Side of the square tiles over which the sparse mask bounds the density level.
constexpr int LevelTile = 16;

// The attenuated value trunc(d / m) (d itself for m = 0) never grows with m, and for
// m >= 1 trunc(d / m) > threshold exactly when d >= (threshold + 1) * m (d / m lies at
// least 1/255 from any other integer, far more than the quotient's rounding). So for
// levels lo <= m <= hi: d >= (threshold + 1) * hi passes whatever m is, and for lo >= 1
// d < (threshold + 1) * lo fails whatever m is. Both limits clamped to 0..256.
struct TileDecision {
    int pass = 0;  // d >= pass: 255
    int fail = 0;  // d < fail: 0
};

// For each LevelTile x LevelTile tile of tile row ty (tilesX across), the levels
// between which every pixel of the tile lies, as the decision they allow (out[0..tilesX-1]).
// Each bound sums, for k ascending as the pixels do, an envelope at the tile's nearest
// (upper) or farthest (lower) offsets from match k times the same ratio (weights[k] / W).
// Each term bounds the pixel's (rounding is monotone; a term the pixel skips is an
// exact 0, and so is the lower one there), so does every partial sum, and the level's
// products and truncation are monotone too. Above 200 matches every tile is left
// undecided ({256, 0}). hi and lo are the caller's scratch.
void tileRowBounds(cv::Size size, int n, const Match* matches, const double* ratio, int tilesX,
                   int ty, int threshold, TileDecision* out, std::vector<double>& hi,
                   std::vector<double>& lo);

}  // namespace scenediff
