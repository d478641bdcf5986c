#include "change/motion_mask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "align/transform_models.h"
#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

constexpr double SigmaX = 5.0;  // width of the Gaussian around a match, pixels
constexpr double SigmaY = 5.0;
constexpr double DensityGain = 50.0;
constexpr double DensityScale = 255.0;

// Half-size of the Gaussian table. Outside it one offset exceeds 200 pixels, so the
// exponent is below -800, far past exp's underflow to exactly 0 (at about -745.13):
// those terms add nothing and are skipped.
constexpr int KernelReach = 200;
constexpr int KernelRow = 2 * KernelReach + 1;

// The Gaussian of one term. The reference and the table both call this one function,
// kept out of line so no call site is folded or rearranged differently: the table
// holds exactly the values the reference computes. dx * dx in double equals the
// 32-bit product wherever that product exists, and cannot overflow further out.
[[gnu::noinline]] double densityKernel(std::int64_t dx, std::int64_t dy) {
    const double dx2 = static_cast<double>(dx) * static_cast<double>(dx);
    const double dy2 = static_cast<double>(dy) * static_cast<double>(dy);
    return std::exp(-(dx2 / (2.0 * SigmaX * SigmaX) + dy2 / (2.0 * SigmaY * SigmaY)));
}

// densityKernel over |dy| <= KernelReach (rows) and dx in -KernelReach..KernelReach
// (columns, dx + KernelReach), with each row's largest |dx| of a non-zero value
// (-1 when the whole row is 0). Built once; about 650 KB.
struct KernelTable {
    std::vector<double> values;
    std::array<int, KernelReach + 1> extent{};

    KernelTable() : values(static_cast<std::size_t>(KernelReach + 1) * KernelRow) {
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
    const double* row(int ady) const { return &values[static_cast<std::size_t>(ady) * KernelRow]; }
};

const KernelTable& kernelTable() {
    static const KernelTable table;
    return table;
}

// A predicted coordinate truncated toward zero. Predictions beyond +-2^30 pixels, and
// NaN from a degenerate Mr, count as 2^30 away: far off, so the match weighs next to
// nothing, and the float-to-int conversion stays defined.
std::int64_t truncatePrediction(float v) {
    constexpr float Far = 1073741824.0f;
    if (v > -Far && v < Far) return static_cast<std::int32_t>(v);
    return v < 0.0f ? -static_cast<std::int64_t>(Far) : static_cast<std::int64_t>(Far);
}

void smoothTwice(cv::Mat& warpedA, cv::Mat& imageB) {
    // The order A, B, A, B is the system's; each image is smoothed twice.
    const cv::Size k(5, 5);
    cv::GaussianBlur(warpedA, warpedA, k, 0, 0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(imageB, imageB, k, 0, 0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(warpedA, warpedA, k, 0, 0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(imageB, imageB, k, 0, 0, cv::BORDER_REPLICATE);
}

void motionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                const Match* matches, const Matrix& Mr, bool reference) {
    if (n > MaxMaskMatches) {
        std::printf("Too many Matches!!\n");
        std::fflush(stdout);
        std::exit(TooManyMatchesStatus);
    }
    CV_Assert(warpedA.type() == CV_8UC1 && imageB.type() == CV_8UC1 &&
              warpedA.size() == imageB.size());
    n = std::max(n, 0);
    const cv::Size size = warpedA.size();

    smoothTwice(warpedA, imageB);
    cv::Mat diff1;
    cv::absdiff(warpedA, imageB, diff1);

    std::array<double, MatchCapacity> weights{};
    const double W = matchWeights(n, matches, Mr, weights.data());
    std::printf("Sum of error = %lf\n", W);

    cv::Mat density, levels, diff2;
    if (reference)
        matchDensityReference(size, n, matches, weights.data(), W, density);
    else
        matchDensity(size, n, matches, weights.data(), W, density);
    densityLevels(density, levels);
    attenuateDifference(diff1, levels, diff2);

    // Kept: B non-zero (as smoothed) and covered by warped A, fill blending included.
    cv::Mat covered;
    warpCoverage(size, Mr, covered);
    cv::Mat keep = (imageB != 0) & covered;

    out.create(size, CV_8UC1);
    out.setTo(0);
    diff2.copyTo(out, keep);
    cv::threshold(out, out, static_cast<double>(threshold), 255.0, cv::THRESH_BINARY);
}

}  // namespace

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

void densityLevels(const cv::Mat& density, cv::Mat& levels) {
    levels.create(density.size(), CV_8UC1);
    for (int y = 0; y < density.rows; ++y) {
        const double* src = density.ptr<double>(y);
        std::uint8_t* dst = levels.ptr<std::uint8_t>(y);
        for (int x = 0; x < density.cols; ++x) {
            const double acc = src[x] * DensityGain;
            const double m = acc * DensityScale;
            // Truncation then clamp to 0..255, with the clamp first so the conversion
            // stays defined; the same result for every finite value.
            dst[x] = !(m > 0.0) ? 0 : m >= 255.0 ? 255 : static_cast<std::uint8_t>(m);
        }
    }
}

void attenuateDifference(const cv::Mat& diff, const cv::Mat& levels, cv::Mat& out) {
    CV_Assert(diff.type() == CV_8UC1 && levels.type() == CV_8UC1 && diff.size() == levels.size());
    out.create(diff.size(), CV_8UC1);
    for (int y = 0; y < diff.rows; ++y) {
        const std::uint8_t* d = diff.ptr<std::uint8_t>(y);
        const std::uint8_t* m = levels.ptr<std::uint8_t>(y);
        std::uint8_t* v = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < diff.cols; ++x)
            v[x] = m[x] == 0 ? d[x] : static_cast<std::uint8_t>(static_cast<double>(d[x]) / m[x]);
    }
}

void warpCoverage(cv::Size size, const Matrix& Mr, cv::Mat& covered) {
    cv::Mat H(3, 3, CV_64FC1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H.at<double>(i, j) = Mr[i][j];
    const cv::Mat full(size, CV_8UC1, cv::Scalar::all(255));
    cv::Mat warped;
    cv::warpPerspective(full, warped, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    covered = warped == 255;
    // Two 5x5 smoothings reach 4 pixels: shrink by that much. The image frame itself
    // counts as covered, because the smoothing replicates the edge pixels of A there
    // and blends in no fill.
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9));
    cv::erode(covered, covered, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
}

void computeMotionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                       const Match* matches, const Matrix& Mr) {
    motionMask(warpedA, imageB, out, threshold, n, matches, Mr, !fastPaths());
}

void computeMotionMaskReference(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold,
                                int n, const Match* matches, const Matrix& Mr) {
    motionMask(warpedA, imageB, out, threshold, n, matches, Mr, true);
}

}  // namespace scenediff
