#include "change/fill_share.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "change/warp_coverage.h"

namespace scenediff {
namespace {

// The mask's smoothing, (1 4 6 4 1) / 16 per axis; two smoothings reach 4 pixels
// and divide by 16^4 = 65536 in all.
constexpr int SmoothReach = 2;
constexpr std::int64_t ShareDivisor = 255LL * 65536;
// The largest partial sum below the last one: B (255 - c) after three of the four
// one-axis passes. The last pass runs in 64 bits.
static_assert(255LL * 255 * 16 * 16 * 16 <= std::numeric_limits<std::int32_t>::max(),
              "three passes of the share fit in 32 bits");

inline int clampTo(int v, int hi) {
    return v < 0 ? 0 : v > hi ? hi : v;
}

// Scratch of shareOnRect, kept from one rectangle to the next.
struct ShareScratch {
    std::vector<std::int32_t> across1, once, across2, padded;
};

// (1 4 6 4 1) over n values of a row given with 2 more on each side: dst[x] from
// src[x..x+4].
template <class T>
void smoothAcross(const std::int32_t* src, int n, T* dst) {
    for (int x = 0; x < n; ++x)
        dst[x] = src[x] + 4 * (src[x + 1] + src[x + 3]) + 6 * src[x + 2] + src[x + 4];
}

// The fill's share on `rect` of B's frame, from B (before its smoothing) and the
// coverage levels c: the integer B (255 - c), smoothed twice as the mask smooths (each
// smoothing replicating the frame) as exact integer sums S, then divided once:
// share = S / (255 * 65536), rounded to double and then to float. Exact sums make
// each value independent of the rectangle it is evaluated in. out receives
// rect.width * rect.height values, row by row.
void shareOnRect(const cv::Mat& imageB, const cv::Mat& coverage, cv::Rect rect, float* out,
                 ShareScratch& scratch) {
    const int w = imageB.cols, h = imageB.rows;
    // The once-smoothed share is needed 2 pixels around rect, the raw share 2 further;
    // both clamped to the frame, as the replicated taps never leave it.
    const int sx0 = std::max(0, rect.x - SmoothReach);
    const int sx1 = std::min(w, rect.x + rect.width + SmoothReach);
    const int sy0 = std::max(0, rect.y - SmoothReach);
    const int sy1 = std::min(h, rect.y + rect.height + SmoothReach);
    const int ry0 = std::max(0, sy0 - SmoothReach), ry1 = std::min(h, sy1 + SmoothReach);
    const int sw = sx1 - sx0, rw = rect.width;
    auto rows = [](int n, int width) {
        return static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
    };
    scratch.padded.resize(static_cast<std::size_t>(sw + 2 * SmoothReach));
    std::int32_t* padded = scratch.padded.data();
    // First smoothing across: raw rows ry0..ry1-1, columns sx0..sx1-1, each row laid
    // out with its replicated taps first.
    scratch.across1.resize(rows(ry1 - ry0, sw));
    for (int y = ry0; y < ry1; ++y) {
        const std::uint8_t* b = imageB.ptr<std::uint8_t>(y);
        const std::uint8_t* c = coverage.ptr<std::uint8_t>(y);
        for (int k = 0; k < sw + 2 * SmoothReach; ++k) {
            const int xx = clampTo(sx0 - SmoothReach + k, w - 1);
            padded[k] = b[xx] * (255 - c[xx]);
        }
        smoothAcross(padded, sw, &scratch.across1[rows(y - ry0, sw)]);
    }
    // First smoothing down: rows sy0..sy1-1.
    scratch.once.resize(rows(sy1 - sy0, sw));
    for (int y = sy0; y < sy1; ++y) {
        const std::int32_t* r[5];
        for (int i = 0; i < 5; ++i)
            r[i] = &scratch.across1[rows(clampTo(y + i - SmoothReach, h - 1) - ry0, sw)];
        std::int32_t* dst = &scratch.once[rows(y - sy0, sw)];
        for (int x = 0; x < sw; ++x)
            dst[x] = r[0][x] + 4 * (r[1][x] + r[3][x]) + 6 * r[2][x] + r[4][x];
    }
    // Second smoothing across: rows sy0..sy1-1, rect's columns.
    scratch.across2.resize(rows(sy1 - sy0, rw));
    for (int y = sy0; y < sy1; ++y) {
        const std::int32_t* src = &scratch.once[rows(y - sy0, sw)];
        for (int k = 0; k < rw + 2 * SmoothReach; ++k)
            padded[k] = src[clampTo(rect.x - SmoothReach + k, w - 1) - sx0];
        smoothAcross(padded, rw, &scratch.across2[rows(y - sy0, rw)]);
    }
    // Second smoothing down, in 64 bits, and the one division.
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        const std::int32_t* r[5];
        for (int i = 0; i < 5; ++i)
            r[i] = &scratch.across2[rows(clampTo(y + i - SmoothReach, h - 1) - sy0, rw)];
        float* dst = out + rows(y - rect.y, rw);
        for (int x = 0; x < rw; ++x) {
            const std::int64_t sum = std::int64_t{r[0][x]} + 4 * (std::int64_t{r[1][x]} + r[3][x]) +
                                     6 * std::int64_t{r[2][x]} + r[4][x];
            dst[x] =
                static_cast<float>(static_cast<double>(sum) / static_cast<double>(ShareDivisor));
        }
    }
}

// Side of the square tiles in which fillBandRects looks for fill; at least the
// share's reach, so a tile's fill reaches no further than its neighbours.
constexpr int BandTile = 16;
static_assert(BandTile >= 2 * SmoothReach, "fill reaches only the neighbouring tiles");

// The bounding box of the pixels of a tile whose coverage is below 255 (empty when
// there are none).
cv::Rect fillInTile(const cv::Mat& coverage, cv::Rect tile) {
#if defined(__SSE2__)
    // Most tiles are covered throughout: the minimum of their rows tells at once.
    if (tile.width == BandTile) {
        __m128i low = _mm_set1_epi8(static_cast<char>(0xFF));
        for (int y = tile.y; y < tile.y + tile.height; ++y)
            low = _mm_min_epu8(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                        coverage.ptr<std::uint8_t>(y) + tile.x)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(low, _mm_set1_epi8(static_cast<char>(0xFF)))) ==
            0xFFFF)
            return cv::Rect();
    }
#endif
    unsigned columns = 0;  // bit k: column tile.x + k holds fill
    int top = -1, bottom = -1;
    for (int y = tile.y; y < tile.y + tile.height; ++y) {
        const std::uint8_t* c = coverage.ptr<std::uint8_t>(y) + tile.x;
        unsigned bits = 0;
        int x = 0;
#if defined(__SSE2__)
        if (tile.width == BandTile) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
            const __m128i full = _mm_cmpeq_epi8(v, v);
            bits = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, full))) & 0xFFFFu;
            x = BandTile;
        }
#endif
        for (; x < tile.width; ++x)
            if (c[x] != 255) bits |= 1u << x;
        if (bits == 0) continue;
        columns |= bits;
        if (top < 0) top = y;
        bottom = y;
    }
    if (columns == 0) return cv::Rect();
    const int first = __builtin_ctz(columns);
    const int last = 31 - __builtin_clz(columns);
    return cv::Rect(tile.x + first, top, last - first + 1, bottom - top + 1);
}

// Rectangles of the frame that hold every pixel within reach (4 pixels along each
// axis) of a pixel whose coverage is below 255: in each tile the bounding box of what
// its own and its neighbours' fill reaches, joined with the tile to its right when
// they meet and have the same rows, then with the one above when the two have the
// same columns. The rectangles do not overlap.
void fillBandRects(const cv::Mat& coverage, std::vector<cv::Rect>& rects) {
    rects.clear();
    const int w = coverage.cols, h = coverage.rows;
    const int reach = 2 * SmoothReach;
    const int tilesX = (w + BandTile - 1) / BandTile, tilesY = (h + BandTile - 1) / BandTile;
    auto tileRect = [&](int tx, int ty) {
        return cv::Rect(tx * BandTile, ty * BandTile, std::min(BandTile, w - tx * BandTile),
                        std::min(BandTile, h - ty * BandTile));
    };
    std::vector<cv::Rect> need(static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY));
    auto at = [&](int tx, int ty) -> cv::Rect& {
        return need[static_cast<std::size_t>(ty) * static_cast<std::size_t>(tilesX) +
                    static_cast<std::size_t>(tx)];
    };
    const cv::Rect frame(0, 0, w, h);
    // Each tile's fill first, rows of tiles on OpenCV's threads (the coverage was just
    // written by them); then, in order, the rectangles the fills reach.
    std::vector<cv::Rect> fills(need.size());
    cv::parallel_for_(cv::Range(0, tilesY), [&](const cv::Range& range) {
        for (int ty = range.start; ty < range.end; ++ty)
            for (int tx = 0; tx < tilesX; ++tx)
                fills[static_cast<std::size_t>(ty) * static_cast<std::size_t>(tilesX) +
                      static_cast<std::size_t>(tx)] = fillInTile(coverage, tileRect(tx, ty));
    });
    for (int ty = 0; ty < tilesY; ++ty)
        for (int tx = 0; tx < tilesX; ++tx) {
            const cv::Rect fill =
                fills[static_cast<std::size_t>(ty) * static_cast<std::size_t>(tilesX) +
                      static_cast<std::size_t>(tx)];
            if (fill.empty()) continue;
            const cv::Rect reached = cv::Rect(fill.x - reach, fill.y - reach,
                                              fill.width + 2 * reach, fill.height + 2 * reach) &
                                     frame;
            for (int ny = std::max(0, ty - 1); ny <= std::min(tilesY - 1, ty + 1); ++ny)
                for (int nx = std::max(0, tx - 1); nx <= std::min(tilesX - 1, tx + 1); ++nx) {
                    const cv::Rect part = reached & tileRect(nx, ny);
                    if (part.empty()) continue;
                    cv::Rect& r = at(nx, ny);
                    r = r.empty() ? part : (r | part);
                }
        }
    for (int ty = 0; ty < tilesY; ++ty) {
        cv::Rect run;
        auto close = [&]() {
            if (run.empty()) return;
            for (cv::Rect& r : rects)
                if (r.x == run.x && r.width == run.width && r.y + r.height == run.y) {
                    r.height += run.height;
                    run = cv::Rect();
                    return;
                }
            rects.push_back(run);
            run = cv::Rect();
        };
        for (int tx = 0; tx < tilesX; ++tx) {
            const cv::Rect r = at(tx, ty);
            if (r.empty()) {
                close();
                continue;
            }
            if (!run.empty() &&
                (run.x + run.width != r.x || run.y != r.y || run.height != r.height))
                close();
            run = run.empty() ? r : (run | r);
        }
        close();
    }
}

// diff = |a - b + g|, rounded and at most 255, where g > 0, for one row.
void removeShareRow(const std::uint8_t* a, const std::uint8_t* b, const float* g, int width,
                    std::uint8_t* d) {
    for (int x = 0; x < width; ++x) {
        if (!(g[x] > 0.0f)) continue;  // no fill within reach: d stays |A - B|
        const float v = std::fabs(static_cast<float>(a[x]) - b[x] + g[x]);
        d[x] = static_cast<std::uint8_t>(std::min(255.0f, std::nearbyint(v)));
    }
}

}  // namespace

void fillShare(const cv::Mat& imageB, const cv::Mat& coverage, cv::Mat& share) {
    CV_Assert(imageB.type() == CV_8UC1 && coverage.type() == CV_8UC1 &&
              coverage.size() == imageB.size());
    share.create(imageB.size(), CV_32FC1);
    if (share.empty()) return;
    ShareScratch scratch;
    std::vector<float> values(share.total());
    shareOnRect(imageB, coverage, cv::Rect(0, 0, imageB.cols, imageB.rows), values.data(), scratch);
    for (int y = 0; y < share.rows; ++y)
        std::memcpy(share.ptr<float>(y), &values[static_cast<std::size_t>(y) * share.cols],
                    sizeof(float) * static_cast<std::size_t>(share.cols));
}

void fillShare(const cv::Mat& imageB, const Matrix& Mr, cv::Mat& share) {
    CV_Assert(imageB.type() == CV_8UC1);
    cv::Mat coverage;
    warpCoverageLevels(imageB.size(), Mr, coverage);
    fillShare(imageB, coverage, share);
}

void fillShareBand(const cv::Mat& imageB, const cv::Mat& coverage, FillShareBand& band) {
    CV_Assert(imageB.type() == CV_8UC1 && coverage.type() == CV_8UC1 &&
              coverage.size() == imageB.size());
    fillBandRects(coverage, band.rects);
    std::size_t total = 0;
    for (const cv::Rect& r : band.rects) total += r.area();
    band.values.resize(total);
    ShareScratch scratch;
    std::size_t at = 0;
    for (const cv::Rect& r : band.rects) {
        shareOnRect(imageB, coverage, r, band.values.data() + at, scratch);
        at += r.area();
    }
}

void removeFillShare(const cv::Mat& smoothedA, const cv::Mat& smoothedB, const cv::Mat& share,
                     cv::Mat& diff) {
    CV_Assert(share.type() == CV_32FC1 && smoothedA.size() == share.size() &&
              smoothedB.size() == share.size() && diff.size() == share.size());
    for (int y = 0; y < share.rows; ++y)
        removeShareRow(smoothedA.ptr<std::uint8_t>(y), smoothedB.ptr<std::uint8_t>(y),
                       share.ptr<float>(y), share.cols, diff.ptr<std::uint8_t>(y));
}

void removeFillShare(const cv::Mat& smoothedA, const cv::Mat& smoothedB, const FillShareBand& band,
                     cv::Mat& diff) {
    CV_Assert(smoothedA.size() == diff.size() && smoothedB.size() == diff.size());
    std::size_t total = 0;
    const cv::Rect frame(0, 0, diff.cols, diff.rows);
    for (const cv::Rect& r : band.rects) {
        CV_Assert((r & frame) == r);
        total += r.area();
    }
    CV_Assert(total == band.values.size());
    const float* g = band.values.data();
    for (const cv::Rect& r : band.rects)
        for (int y = r.y; y < r.y + r.height; ++y, g += r.width)
            removeShareRow(smoothedA.ptr<std::uint8_t>(y) + r.x,
                           smoothedB.ptr<std::uint8_t>(y) + r.x, g, r.width,
                           diff.ptr<std::uint8_t>(y) + r.x);
}

}  // namespace scenediff
