#include "change/motion_mask.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/version.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "change/image_rows.h"
#include "change/smoothing.h"
#include "numeric/console.h"
#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

// cand[x] = 0xFF where B is non-zero, the pixel fully covered (c = 255) and
// d > threshold, else 0.
void candidateRow(const std::uint8_t* d, const std::uint8_t* b, const std::uint8_t* c, int width,
                  int threshold, std::uint8_t* cand) {
    int x = 0;
    if (threshold >= 0 && threshold < 255) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128(), full = _mm_cmpeq_epi8(zero, zero);
        const __m128i thr = _mm_set1_epi8(static_cast<char>(threshold));
        for (; x + 15 < width; x += 16) {
            auto load = [&](const std::uint8_t* p) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
            };
            // Zero lanes: B = 0 or d - threshold saturating to 0; then only covered lanes.
            const __m128i none = _mm_or_si128(_mm_cmpeq_epi8(load(b), zero),
                                              _mm_cmpeq_epi8(_mm_subs_epu8(load(d), thr), zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cand + x),
                             _mm_andnot_si128(none, _mm_cmpeq_epi8(load(c), full)));
        }
#endif
    }
    for (; x < width; ++x) cand[x] = b[x] != 0 && c[x] == 255 && d[x] > threshold ? 0xFF : 0;
}

// The candidates of a row whose result their tile's levels decide: 255 in o for d at
// least the tile's pass, 0 for d below its fail; both taken off cand. tiles[t] is the
// decision of the row's tile t.
void decideRow(const std::uint8_t* d, const TileDecision* tiles, int width, std::uint8_t* cand,
               std::uint8_t* o) {
    for (int x0 = 0; x0 < width; x0 += LevelTile) {
        const TileDecision t = tiles[x0 / LevelTile];
        if (t.pass > 255 && t.fail == 0) continue;
        const int x1 = std::min(width, x0 + LevelTile);
        int x = x0;
#if defined(__SSE2__)
        static_assert(LevelTile == 16, "one tile is one vector");
        if (x1 - x0 == 16) {
            const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
            const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cand + x));
            const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x));
            // d >= p as max(d, p) == d, unsigned; p = 256 is never reached.
            auto atLeast = [&](int p) {
                if (p > 255) return _mm_setzero_si128();
                const __m128i lim = _mm_set1_epi8(static_cast<char>(p));
                return _mm_cmpeq_epi8(_mm_max_epu8(dv, lim), dv);
            };
            const __m128i yes = _mm_and_si128(cv, atLeast(t.pass));
            const __m128i no = _mm_andnot_si128(_mm_or_si128(yes, atLeast(t.fail)), cv);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x),
                             _mm_andnot_si128(no, _mm_or_si128(ov, yes)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cand + x),
                             _mm_andnot_si128(_mm_or_si128(yes, no), cv));
            continue;
        }
#endif
        for (; x < x1; ++x) {
            if (cand[x] == 0) continue;
            if (d[x] >= t.pass) {
                o[x] = 255;
                cand[x] = 0;
            } else if (d[x] < t.fail) {
                o[x] = 0;
                cand[x] = 0;
            }
        }
    }
}

// The first x' >= x with cand[x'] == value (0 or 0xFF), or width.
int nextMarked(const std::uint8_t* cand, int x, int width, std::uint8_t value) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(static_cast<char>(value));
    for (; x + 15 < width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cand + x));
        const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
        if (bits != 0) return x + __builtin_ctz(bits);
    }
#endif
    for (; x < width; ++x)
        if (cand[x] == value) return x;
    return width;
}

// The motion mask from its parts, evaluating the density only where it can change
// the result: at a kept pixel (B non-zero, coverage 255) whose difference d exceeds the
// threshold. Everywhere else the reference writes 0 > threshold ? 255 : 0, because
// the attenuated value never exceeds d (it is d, or d divided by a level >= 1).
// Each density is the reference's sum, term for term in ascending k, from the same
// Gaussian values: terms outside the table are exact zeros and change no sum.
void sparseMask(const cv::Mat& diff, const cv::Mat& imageB, const cv::Mat& coverage, int threshold,
                int n, const Match* matches, const double* weights, double W, cv::Mat& out);

void motionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                const Match* matches, const Matrix& Mr, bool reference,
                const cv::Mat* givenCoverage) {
    // The coverage serves both the fill's share and the kept pixels. The share comes
    // from B before its smoothing; the count guard of smoothedDifference ends the
    // process before anything is computed.
    cv::Mat coverage, share;
    FillShareBand band;
    if (n <= MaxMaskMatches && imageB.type() == CV_8UC1) {
        if (givenCoverage != nullptr && givenCoverage->type() == CV_8UC1 &&
            givenCoverage->size() == imageB.size())
            coverage = *givenCoverage;
        else
            warpCoverageLevels(imageB.size(), Mr, coverage);
        if (reference)
            fillShare(imageB, coverage, share);
        else
            fillShareBand(imageB, coverage, band);
    }
    cv::Mat diff1;
    n = smoothedDifference(warpedA, imageB, n, diff1);
    const cv::Size size = warpedA.size();
    if (reference)
        removeFillShare(warpedA, imageB, share, diff1);
    else
        removeFillShare(warpedA, imageB, band, diff1);

    std::array<double, MatchCapacity> weights{};
    const double W = matchWeights(n, matches, Mr, weights.data());
    consolePrintf("Sum of error = %lf\n", W);

    if (!reference) {
        sparseMask(diff1, imageB, coverage, threshold, n, matches, weights.data(), W, out);
        return;
    }

    cv::Mat density, levels, diff2;
    matchDensityReference(size, n, matches, weights.data(), W, density);
    densityLevels(density, levels);
    attenuateDifference(diff1, levels, diff2);

    // Kept: B non-zero (as smoothed) and covered by warped A, no fill blended in.
    cv::Mat keep = (imageB != 0) & (coverage == 255);

    out.create(size, CV_8UC1);
    out.setTo(0);
    diff2.copyTo(out, keep);
    cv::threshold(out, out, static_cast<double>(threshold), 255.0, cv::THRESH_BINARY);
}

// Per row, the matches whose Gaussian reaches it, in ascending k.
struct Near {
    const double* g;  // table row; g[dx + KernelReach]
    std::int64_t xB;
    int reach;
    double ratio;
};

// The matches of row y whose Gaussian reaches it (in ascending k), each with the
// columns it reaches at most `limit` away.
void nearMatches(int y, int n, const Match* matches, const double* ratio, const KernelTable* table,
                 int limit, std::vector<Near>& near) {
    near.clear();
    for (int k = 0; k < n; ++k) {
        const std::int64_t dy = static_cast<std::int64_t>(y) - matches[k].yB;
        const std::int64_t ady = dy < 0 ? -dy : dy;
        if (ady > limit) continue;
        const int reach = std::min(limit, table->extent[static_cast<std::size_t>(ady)]);
        if (reach < 0) continue;
        near.push_back({table->row(static_cast<int>(ady)) + KernelReach,
                        static_cast<std::int64_t>(matches[k].xB), reach, ratio[k]});
    }
}

// Row y of the sparse mask; tiles holds the decisions of the row's tile row.
//
// A candidate's level comes from its close terms where it can: the sum of the close
// terms alone, in ascending k, is at most the full sum (every term left out is >= 0,
// and rounding is monotone), and the full sum is at most close * (1 + 1e-12) + 2 *
// farTerm(). (It is at most the exact sum times (1 + u)^n, u = 2^-53; the terms left
// out add at most farTerm() times the ratios' sum, which is 1 within (n + 2) u; the
// close sum is at least its exact sum times (1 - u)^n; n < 1000 keeps all of that
// inside the slack, its own two roundings included.) The level is monotone in the
// sum, so where both ends give one level, that is the pixel's level.
void sparseRow(const cv::Mat& diff, const cv::Mat& imageB, const cv::Mat& coverage, int threshold,
               int n, const Match* matches, const double* ratio, const KernelTable* table,
               std::uint8_t elsewhere, const TileDecision* tiles, int y, std::vector<Near>& near,
               std::vector<Near>& close, std::vector<double>& acc, std::vector<std::uint8_t>& cand,
               cv::Mat& out) {
    const int width = diff.cols;
    if (width <= 0) return;
    const std::uint8_t* d = diff.ptr<std::uint8_t>(y);
    const std::uint8_t* b = imageB.ptr<std::uint8_t>(y);
    const std::uint8_t* c = coverage.ptr<std::uint8_t>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    bool closeListed = false, nearListed = false;
    const double far2 = table != nullptr ? 2.0 * farTerm() : 0.0;
    candidateRow(d, b, c, width, threshold, cand.data());
    std::memset(o, elsewhere, static_cast<std::size_t>(width));
    decideRow(d, tiles, width, cand.data(), o);
    int x = 0;
    while ((x = nextMarked(cand.data(), x, width, 0xFF)) < width) {
        // A run of candidates x..end-1: its close sums are formed match by match, so
        // each pixel still gets its terms in ascending k (the reference's order).
        const int end = nextMarked(cand.data(), x, width, 0);
        if (!closeListed) {
            if (table != nullptr) nearMatches(y, n, matches, ratio, table, CloseReach, close);
            closeListed = true;
        }
        double* a = acc.data();
        std::fill(a + x, a + end, 0.0);
        for (const Near& m : close) {
            // Terms outside the match's reach are exact zeros: skipped.
            const std::int64_t lo = std::max<std::int64_t>(x, m.xB - m.reach);
            const std::int64_t hi = std::min<std::int64_t>(end - 1, m.xB + m.reach);
            const double* g = m.g - m.xB;  // g[x] is the kernel at dx = x - xB
            for (std::int64_t k = lo; k <= hi; ++k) a[k] = a[k] + g[k] * m.ratio;
        }
        for (; x < end; ++x) {
            // densityLevels and attenuateDifference for this one pixel.
            int mv = levelOf(a[x]);
            if (mv != levelOf(a[x] * (1.0 + 1e-12) + far2)) {
                if (!nearListed) {
                    nearMatches(y, n, matches, ratio, table, KernelReach, near);
                    nearListed = true;
                }
                double full = 0.0;
                for (const Near& m : near) {
                    const std::int64_t dx = x - m.xB;
                    if (dx >= -m.reach && dx <= m.reach) full = full + m.g[dx] * m.ratio;
                }
                mv = levelOf(full);
            }
            const int v = mv == 0 ? d[x] : static_cast<int>(static_cast<double>(d[x]) / mv);
            o[x] = v > threshold ? 255 : 0;
        }
    }
}

void sparseMask(const cv::Mat& diff, const cv::Mat& imageB, const cv::Mat& coverage, int threshold,
                int n, const Match* matches, const double* weights, double W, cv::Mat& out) {
    const cv::Size size = diff.size();
    out.create(size, CV_8UC1);
    const std::uint8_t elsewhere = 0 > threshold ? 255 : 0;
    const KernelTable* table = n > 0 ? &kernelTable() : nullptr;
    std::vector<double> ratio(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) ratio[static_cast<std::size_t>(k)] = weights[k] / W;
    // Most candidates lie far enough from every match, or differ by enough, to be
    // decided by their tile's level bounds: only the others get their density summed.
    // Bands of one tile row each are independent (every output row depends only on
    // its own inputs), so they run on OpenCV's threads.
    const int tilesX = (size.width + LevelTile - 1) / LevelTile;
    const int tilesY = (size.height + LevelTile - 1) / LevelTile;
    cv::parallel_for_(cv::Range(0, tilesY), [&](const cv::Range& bands) {
        std::vector<Near> near, close;
        near.reserve(static_cast<std::size_t>(n));
        close.reserve(static_cast<std::size_t>(n));
        std::vector<double> acc(static_cast<std::size_t>(size.width));
        std::vector<std::uint8_t> cand(static_cast<std::size_t>(size.width));
        std::vector<TileDecision> tiles(static_cast<std::size_t>(tilesX));
        std::vector<double> hiSums, loSums;
        for (int ty = bands.start; ty < bands.end; ++ty) {
            tileRowBounds(size, n, matches, ratio.data(), tilesX, ty, threshold, tiles.data(),
                          hiSums, loSums);
            const int yEnd = std::min(size.height, (ty + 1) * LevelTile);
            for (int y = ty * LevelTile; y < yEnd; ++y)
                sparseRow(diff, imageB, coverage, threshold, n, matches, ratio.data(), table,
                          elsewhere, tiles.data(), y, near, close, acc, cand, out);
        }
    });
}

// cv::absdiff of two images of one size and type, in strips of rows on OpenCV's
// threads when they are large: each pixel's difference is its own. On one thread,
// the difference of two 1280x960 images took 0.4 ms.
void absDifference(const cv::Mat& a, const cv::Mat& b, cv::Mat& diff) {
    if (a.size() != b.size() || a.type() != b.type()) {
        cv::absdiff(a, b, diff);
        return;
    }
    diff.create(a.size(), a.type());
    // A destination that shares pixels with an input is left to OpenCV whole.
    if (diff.data == a.data || diff.data == b.data) {
        cv::absdiff(a, b, diff);
        return;
    }
    forImageRows(a.rows, a.total(), [&](int r0, int r1) {
        cv::Mat rows = diff.rowRange(r0, r1);
        cv::absdiff(a.rowRange(r0, r1), b.rowRange(r0, r1), rows);
    });
}

}  // namespace

int smoothedDifference(cv::Mat& warpedA, cv::Mat& imageB, int n, cv::Mat& diff1) {
    // Checked first: the weights hold 999 matches, and a run that ends here should
    // neither smooth nor show anything before it does.
    if (n > MaxMaskMatches) {
        consolePrintf("Too many Matches!!\n");
        std::fflush(stdout);
        std::exit(TooManyMatchesStatus);
    }
    CV_Assert(warpedA.type() == CV_8UC1 && imageB.type() == CV_8UC1 &&
              warpedA.size() == imageB.size());
    // The order A, B, A, B is the system's; each image is smoothed twice. The fast
    // form smooths each image twice in one sweep, with the same pixels (the two
    // images are independent unless they share pixels, which it leaves to OpenCV).
    if (fastPaths()) {
        cv::Mat* both[] = {&warpedA, &imageB};
        smoothInPlace(both, 2, 2);
        absDifference(warpedA, imageB, diff1);
        return std::max(n, 0);
    }
    const cv::Size k(5, 5);
    cv::GaussianBlur(warpedA, warpedA, k, 0, 0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(imageB, imageB, k, 0, 0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(warpedA, warpedA, k, 0, 0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(imageB, imageB, k, 0, 0, cv::BORDER_REPLICATE);
    cv::absdiff(warpedA, imageB, diff1);
    return std::max(n, 0);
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

void computeMotionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                       const Match* matches, const Matrix& Mr, const cv::Mat* coverage) {
    motionMask(warpedA, imageB, out, threshold, n, matches, Mr, !fastPaths(), coverage);
}

void computeMotionMaskReference(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold,
                                int n, const Match* matches, const Matrix& Mr) {
    motionMask(warpedA, imageB, out, threshold, n, matches, Mr, true, nullptr);
}

}  // namespace scenediff
