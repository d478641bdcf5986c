#include "change/match_density.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "align/transform_models.h"

namespace scenediff {
namespace {

constexpr double SigmaX = 5.0;  // width of the Gaussian around a match, pixels
constexpr double SigmaY = 5.0;

// The Gaussian of one term. The reference and the table both call this one function,
// kept out of line so no call site is folded or rearranged differently: the table
// holds exactly the values the reference computes. dx * dx in double equals the
// 32-bit product wherever that product exists, and cannot overflow further out.
[[gnu::noinline]] double densityKernel(std::int64_t dx, std::int64_t dy) {
    const double dx2 = static_cast<double>(dx) * static_cast<double>(dx);
    const double dy2 = static_cast<double>(dy) * static_cast<double>(dy);
    return std::exp(-(dx2 / (2.0 * SigmaX * SigmaX) + dy2 / (2.0 * SigmaY * SigmaY)));
}

// The kernel table's monotone envelopes: at (ady, adx) the largest value of the
// table at any offset at least that far along both axes (either sign of dx), and the
// smallest at any offset at most that far. Bounds for every pixel of a box from the
// box's nearest and farthest offsets, with no assumption on how exp rounds.
struct KernelEnvelope {
    std::vector<double> upper, lower;  // (KernelReach + 1) rows of KernelReach + 1

    KernelEnvelope()
        : upper(static_cast<std::size_t>(KernelReach + 1) * (KernelReach + 1)),
          lower(upper.size()) {
        const KernelTable& table = kernelTable();
        constexpr int Row = KernelReach + 1;
        for (int ady = KernelReach; ady >= 0; --ady) {
            const double* row = table.row(ady);
            double* env = &upper[static_cast<std::size_t>(ady) * Row];
            double run = 0.0;
            for (int adx = KernelReach; adx >= 0; --adx) {
                run = std::max({run, row[KernelReach + adx], row[KernelReach - adx]});
                env[adx] = ady < KernelReach ? std::max(run, env[adx + Row]) : run;
            }
        }
        for (int ady = 0; ady <= KernelReach; ++ady) {
            const double* row = table.row(ady);
            double* env = &lower[static_cast<std::size_t>(ady) * Row];
            double run = std::numeric_limits<double>::infinity();
            for (int adx = 0; adx <= KernelReach; ++adx) {
                run = std::min({run, row[KernelReach + adx], row[KernelReach - adx]});
                env[adx] = ady > 0 ? std::min(run, env[adx - Row]) : run;
            }
        }
    }
    double above(int ady, int adx) const {
        return upper[static_cast<std::size_t>(ady) * (KernelReach + 1) + adx];
    }
    double below(int ady, int adx) const {
        return lower[static_cast<std::size_t>(ady) * (KernelReach + 1) + adx];
    }
};

const KernelEnvelope& kernelEnvelope() {
    static const KernelEnvelope envelope;
    return envelope;
}

// A predicted coordinate truncated toward zero. Predictions beyond +-2^30 pixels, and
// NaN from a degenerate Mr, count as 2^30 away: far off, so the match weighs next to
// nothing, and the float-to-int conversion stays defined.
std::int64_t truncatePrediction(float v) {
    constexpr float Far = 1073741824.0f;
    if (v > -Far && v < Far) return static_cast<std::int32_t>(v);
    return v < 0.0f ? -static_cast<std::int64_t>(Far) : static_cast<std::int64_t>(Far);
}

TileDecision decisionOf(int lo, int hi, int threshold) {
    auto times = [&](int level) {
        const std::int64_t d = (static_cast<std::int64_t>(threshold) + 1) * level;
        return static_cast<int>(std::clamp<std::int64_t>(d, 0, 256));
    };
    TileDecision t;
    t.pass = hi == 0 ? 0 : times(hi);
    t.fail = lo == 0 ? 0 : times(lo);
    return t;
}

// Above this many matches the tile bounds are not worth their cost (tileRowBounds).
constexpr int MaxBoundedMatches = 200;

}  // namespace

KernelTable::KernelTable() : values(static_cast<std::size_t>(KernelReach + 1) * KernelRow) {
    for (int dy = 0; dy <= KernelReach; ++dy) {
        double* row = &values[static_cast<std::size_t>(dy) * KernelRow];
        extent[static_cast<std::size_t>(dy)] = -1;
        for (int dx = -KernelReach; dx <= KernelReach; ++dx) {
            row[dx + KernelReach] = densityKernel(dx, dy);
            if (row[dx + KernelReach] != 0.0)
                extent[static_cast<std::size_t>(dy)] =
                    std::max(extent[static_cast<std::size_t>(dy)], std::abs(dx));
        }
    }
}

const KernelTable& kernelTable() {
    static const KernelTable table;
    return table;
}

double farTerm() {
    // The envelope's bound at (CloseReach + 1, 0) and at (0, CloseReach + 1): the
    // largest table value beyond CloseReach along either axis, read from the table
    // itself, so that a mask whose tile bounds are never computed (more than
    // MaxBoundedMatches matches) never builds the envelope's 650 KB.
    static const double value = [] {
        const KernelTable& table = kernelTable();
        double far = 0.0;
        for (int ady = 0; ady <= KernelReach; ++ady) {
            const double* row = table.row(ady);
            for (int dx = -KernelReach; dx <= KernelReach; ++dx)
                if (ady > CloseReach || std::abs(dx) > CloseReach)
                    far = std::max(far, row[dx + KernelReach]);
        }
        return far;
    }();
    return value;
}

void tileRowBounds(cv::Size size, int n, const Match* matches, const double* ratio, int tilesX,
                   int ty, int threshold, TileDecision* out, std::vector<double>& hi,
                   std::vector<double>& lo) {
    // The bounds cost n terms per tile. With many matches (the robust alignment hands
    // over hundreds) that is more than the exact sums they save: every tile is then
    // left undecided, with no bound computed.
    if (n > MaxBoundedMatches) {
        std::fill(out, out + tilesX, TileDecision{256, 0});
        return;
    }
    hi.assign(static_cast<std::size_t>(tilesX), 0.0);
    lo.assign(static_cast<std::size_t>(tilesX), 0.0);
    const KernelEnvelope* env = n > 0 ? &kernelEnvelope() : nullptr;
    const double far2 = n > 0 ? 2.0 * farTerm() : 0.0;
    const std::int64_t y0 = ty * LevelTile;
    const std::int64_t y1 = std::min(size.height, (ty + 1) * LevelTile) - 1;
    // Match by match across the row of tiles: each tile still takes its terms in
    // ascending k, and the tiles' sums are independent of one another. Only the
    // matches within CloseReach of a tile along both axes add terms; every other term
    // of its pixels is at most farTerm(). So the lower sum is still below each
    // pixel's, term by term, and the upper one is widened as sparseRow widens a close
    // sum (the same argument, with each close term bounded by its envelope).
    for (int k = 0; k < n; ++k) {
        const std::int64_t xB = matches[k].xB, yB = matches[k].yB;
        const std::int64_t ny = yB < y0 ? y0 - yB : yB > y1 ? yB - y1 : 0;
        if (ny > CloseReach) continue;
        const std::int64_t fy = std::max(yB > y0 ? yB - y0 : y0 - yB, yB > y1 ? yB - y1 : y1 - yB);
        const double r = ratio[k];
        // The tiles whose columns come within CloseReach of xB, with a tile to spare
        // on each side for the division's rounding toward zero; nx below is exact.
        const std::int64_t first = std::max<std::int64_t>(0, (xB - CloseReach) / LevelTile - 1);
        const std::int64_t last =
            std::min<std::int64_t>(tilesX - 1, (xB + CloseReach) / LevelTile + 1);
        for (int tx = static_cast<int>(first); tx <= last; ++tx) {
            const std::int64_t x0 = tx * LevelTile;
            const std::int64_t x1 = std::min(size.width, (tx + 1) * LevelTile) - 1;
            const std::int64_t nx = xB < x0 ? x0 - xB : xB > x1 ? xB - x1 : 0;
            if (nx > CloseReach) continue;
            const std::size_t t = static_cast<std::size_t>(tx);
            hi[t] = hi[t] + env->above(static_cast<int>(ny), static_cast<int>(nx)) * r;
            const std::int64_t fx =
                std::max(xB > x0 ? xB - x0 : x0 - xB, xB > x1 ? xB - x1 : x1 - xB);
            if (fx > KernelReach || fy > KernelReach) continue;
            lo[t] = lo[t] + env->below(static_cast<int>(fy), static_cast<int>(fx)) * r;
        }
    }
    for (int tx = 0; tx < tilesX; ++tx) {
        const std::size_t t = static_cast<std::size_t>(tx);
        // A NaN upper sum bounds nothing: the largest level then.
        const double hiSum = hi[t] * (1.0 + 1e-12) + far2;
        const double hiLevel = hiSum * DensityGain * DensityScale;
        const int upper = !(hiLevel < 255.0) ? 255 : levelOf(hiSum);
        out[t] = decisionOf(std::min(levelOf(lo[t]), upper), upper, threshold);
    }
}

double matchWeights(int n, const Match* matches, const Matrix& Mr, double* weights) {
    double W = 0.0;
    for (int k = 0; k < n; ++k) {
        const Match& m = matches[k];
        float fx = 0.0f, fy = 0.0f;
        transformPoint(Mr, m.xA, m.yA, fx, fy);
        // Squares in double: exact (and equal to the 32-bit sums) for every error an
        // image can show, and no overflow for wild predictions.
        const double ex = static_cast<double>(m.xB - truncatePrediction(fx));
        const double ey = static_cast<double>(m.yB - truncatePrediction(fy));
        const double e2 = ex * ex + ey * ey;
        // An exact prediction weighs as much as the best inexact one (e2 = 1), not 0.
        weights[k] = 1.0 / std::sqrt(std::max(e2, 1.0));
        W += weights[k];
    }
    return W;
}

void matchDensityReference(cv::Size size, int n, const Match* matches, const double* weights,
                           double W, cv::Mat& density) {
    density.create(size, CV_64FC1);
    for (int y = 0; y < size.height; ++y) {
        double* row = density.ptr<double>(y);
        for (int x = 0; x < size.width; ++x) {
            double acc = 0.0;
            for (int k = 0; k < n; ++k) {
                const std::int64_t dx = static_cast<std::int64_t>(x) - matches[k].xB;
                const std::int64_t dy = static_cast<std::int64_t>(y) - matches[k].yB;
                acc = acc + densityKernel(dx, dy) * (weights[k] / W);
            }
            row[x] = acc;
        }
    }
}

void matchDensity(cv::Size size, int n, const Match* matches, const double* weights, double W,
                  cv::Mat& density) {
    density.create(size, CV_64FC1);
    density.setTo(0.0);
    if (n <= 0) return;
    const KernelTable& table = kernelTable();
    // Match by match in ascending k: every pixel still receives its terms in
    // ascending k, so each sum rounds exactly as in the reference. Skipped terms are
    // exact zeros, and acc + 0.0 == acc for the non-negative sums here.
    for (int k = 0; k < n; ++k) {
        const std::int64_t xB = matches[k].xB;
        const std::int64_t yB = matches[k].yB;
        const double ratio = weights[k] / W;
        const std::int64_t y0 = std::max<std::int64_t>(0, yB - KernelReach);
        const std::int64_t y1 = std::min<std::int64_t>(size.height - 1, yB + KernelReach);
        for (std::int64_t y = y0; y <= y1; ++y) {
            const int ady = static_cast<int>(y > yB ? y - yB : yB - y);
            const int reach = table.extent[static_cast<std::size_t>(ady)];
            if (reach < 0) continue;
            const std::int64_t x0 = std::max<std::int64_t>(0, xB - reach);
            const std::int64_t x1 = std::min<std::int64_t>(size.width - 1, xB + reach);
            if (x0 > x1) continue;
            double* row = density.ptr<double>(static_cast<int>(y));
            // g[x + shift] is the kernel at dx = x - xB.
            const double* g = table.row(ady);
            const std::int64_t shift = KernelReach - xB;
            for (std::int64_t x = x0; x <= x1; ++x) row[x] = row[x] + g[x + shift] * ratio;
        }
    }
}

void densityLevels(const cv::Mat& density, cv::Mat& levels, double gain) {
    levels.create(density.size(), CV_8UC1);
    for (int y = 0; y < density.rows; ++y) {
        const double* src = density.ptr<double>(y);
        std::uint8_t* dst = levels.ptr<std::uint8_t>(y);
        for (int x = 0; x < density.cols; ++x) {
            const double acc = src[x] * gain;
            const double m = acc * DensityScale;
            // Truncation then clamp to 0..255, with the clamp first so the conversion
            // stays defined; the same result for every finite value.
            dst[x] = !(m > 0.0) ? 0 : m >= 255.0 ? 255 : static_cast<std::uint8_t>(m);
        }
    }
}

}  // namespace scenediff
