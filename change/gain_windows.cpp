/*
 * Window means by sliding column sums: a band keeps one running sum per column, adds and drops a
 * row per output row, then adds ksize neighbours across, in integers until the final scaling.
 * compute checks types and sizes, builds the table of reflected columns and splits the rows into
 * bands. The bands read the inputs and the table in common but write separate output rows, scratch
 * and totals, so they may run in any order. compute does not test the levels themselves; the
 * caller settles that beforehand, with fits for a look-up table.
 */
#include "change/gain_windows.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core/utility.hpp>

namespace scenediff {
namespace {

// Forced inlining puts the bodies of band and its helpers into both bandPlain and bandAvx2, so one
// source is compiled for the base instruction set and again for AVX2.
#define GAIN_INLINE inline __attribute__((always_inline))

// The buffers and bounds of one call.
struct Frame {
    const cv::Mat *a, *b, *w;
    cv::Mat *ma, *mb, *mw;
    int ksize, r, cols, rows, bordered;
    const int* columns;
    double scale;
};

// Row m's w·a, w·b and w as integers into the bordered rows ra, rb, rw (the border
// columns from the table); returns the row's sums of w·a and w·b in ta, tb.
GAIN_INLINE void fetchRow(const Frame& f, int m, std::int32_t* ra, std::int32_t* rb,
                          std::int32_t* rw, std::int32_t& ta, std::int32_t& tb) {
    const float* pa = f.a->ptr<float>(m);
    const float* pb = f.b->ptr<float>(m);
    const float* pw = f.w->ptr<float>(m);
    const int r = f.r, cols = f.cols;
    std::int32_t sa = 0, sb = 0;
    for (int x = 0; x < cols; ++x) {
        // The cast cuts off any fraction, so the sums are exact just for whole levels and a weight
        // of 0 or 1.
        const std::int32_t va = static_cast<std::int32_t>(pw[x] * pa[x]);
        const std::int32_t vb = static_cast<std::int32_t>(pw[x] * pb[x]);
        ra[r + x] = va;
        rb[r + x] = vb;
        rw[r + x] = static_cast<std::int32_t>(pw[x]);
        sa += va;
        sb += vb;
    }
    // Runs second because the border is copied from the interior just written. With r = 2 and 5
    // columns the table reads 1 0, then 0 1 2 3 4, then 4 3; adding r turns an entry into an index
    // of the bordered row.
    for (int j = 0; j < r; ++j) {
        const int k = r + cols + j;
        ra[j] = ra[r + f.columns[j]];
        rb[j] = rb[r + f.columns[j]];
        rw[j] = rw[r + f.columns[j]];
        ra[k] = ra[r + f.columns[k]];
        rb[k] = rb[r + f.columns[k]];
        rw[k] = rw[r + f.columns[k]];
    }
    ta = sa;
    tb = sb;
}

GAIN_INLINE void accumulate(std::int32_t* sum, const std::int32_t* row, int n, std::int32_t sign) {
    for (int j = 0; j < n; ++j) sum[j] += sign * row[j];
}

// acc[x] = s[x] + ... + s[x + k - 1] for x < cols (s holds cols + k - 1 values): sums
// of 1, 2, 4, ... neighbours, each made from two of the last, whole vectors at a time,
// the ones of k's binary digits added in. Integers: the grouping does not show.
GAIN_INLINE void windowSums(const std::int32_t* s, int cols, int k, std::int32_t* acc,
                            std::int32_t* p, std::int32_t* q) {
    for (int x = 0; x < cols; ++x) acc[x] = 0;
    // Example k = 25 = 1 + 8 + 16: acc takes s[x], then the sum of 8 from offset 1, then the sum
    // of 16 from offset 9, together s[x] to s[x + 24].
    const std::int32_t* level = s;
    std::int32_t* next = p;
    int length = cols + k - 1, offset = 0;
    for (int span = 1; span <= k; span *= 2) {
        if (k & span) {
            const std::int32_t* from = level + offset;
            for (int x = 0; x < cols; ++x) acc[x] += from[x];
            offset += span;
        }
        if (2 * span > k) break;
        for (int j = 0; j + span < length; ++j) next[j] = level[j] + level[j + span];
        length -= span;
        level = next;
        // p and q take turns, and s is left alone because the column sums must survive for the
        // next output row.
        next = next == p ? q : p;
    }
}

// Output rows [y0, y1) of every plane; the band's totals into totals[0..1].
GAIN_INLINE void band(const Frame& f, int y0, int y1, std::int32_t* buf, std::int64_t* totals) {
    const int n = f.bordered, r = f.r, cols = f.cols, k = f.ksize;
    std::int32_t* row[3] = {buf, buf + n, buf + 2 * n};
    std::int32_t* sum[3] = {buf + 3 * n, buf + 4 * n, buf + 5 * n};
    std::int32_t* acc = buf + 6 * n;
    std::int32_t* p = buf + 7 * n;
    std::int32_t* q = buf + 8 * n;
    std::int64_t tA = 0, tB = 0;
    for (int i = 0; i < 3; ++i) std::fill(sum[i], sum[i] + n, 0);
    // Adds row v to the column sums, or with sign -1 fetches it again and takes it out; v may lie
    // outside the frame and is reflected to a real row first.
    auto add = [&](int v, std::int32_t sign) {
        const int m = cv::borderInterpolate(v, f.rows, cv::BORDER_REFLECT);
        std::int32_t ta = 0, tb = 0;
        fetchRow(f, m, row[0], row[1], row[2], ta, tb);
        // A real row of the band counts once in its totals, when it first enters.
        if (sign > 0 && v >= y0 && v < y1) {
            tA += ta;
            tB += tb;
        }
        for (int i = 0; i < 3; ++i) accumulate(sum[i], row[i], n, sign);
    };
    // Primes 2r rows, one short of the window; the loop below completes it with row y + r. For
    // ksize 3 and y0 = 0 these are rows -1 and 0, both read from row 0, and then row 1 joins.
    for (int v = y0 - r; v < y0 + r; ++v) add(v, 1);
    cv::Mat* out[3] = {f.ma, f.mb, f.mw};
    for (int y = y0; y < y1; ++y) {
        add(y + r, 1);
        for (int i = 0; i < 3; ++i) {
            // A window sum is at most 181 * 181 * 255 = 8,354,055 and fits 32 bits; rounding
            // enters with the scaling alone.
            windowSums(sum[i], cols, k, acc, p, q);
            float* o = out[i]->ptr<float>(y);
            for (int x = 0; x < cols; ++x)
                o[x] = static_cast<float>(static_cast<double>(acc[x]) * f.scale);
        }
        if (y + 1 < y1) add(y - r, -1);
    }
    totals[0] = tA;
    totals[1] = tB;
}

void bandPlain(const Frame& f, int y0, int y1, std::int32_t* buf, std::int64_t* totals) {
    band(f, y0, y1, buf, totals);
}

__attribute__((target("avx2"))) void bandAvx2(const Frame& f, int y0, int y1, std::int32_t* buf,
                                              std::int64_t* totals) {
    band(f, y0, y1, buf, totals);
}

bool avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

}  // namespace

bool GainWindows::fits(const float* levels, int count, int cols) {
    if (cols > 65536) return false;
    // The range test is negated so that a NaN, which fails both comparisons, is refused too.
    for (int i = 0; i < count; ++i)
        if (!(levels[i] >= 0.0f && levels[i] <= 255.0f) || std::floor(levels[i]) != levels[i])
            return false;
    return true;
}

void GainWindows::compute(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, int ksize,
                          cv::Mat& meanWA, cv::Mat& meanWB, cv::Mat& meanW, double& totalWA,
                          double& totalWB, int bands) {
    CV_Assert(a.type() == CV_32FC1 && b.type() == CV_32FC1 && w.type() == CV_32FC1 &&
              a.size() == b.size() && a.size() == w.size() && ksize >= 3 && ksize % 2 == 1 &&
              ksize <= 181 && a.cols <= 65536);
    const int cols = a.cols, rows = a.rows, r = ksize / 2;
    meanWA.create(a.size(), CV_32FC1);
    meanWB.create(a.size(), CV_32FC1);
    meanW.create(a.size(), CV_32FC1);
    // Checked after create, which keeps a buffer that already has the right size and type: an
    // output sharing an input's pixels would overwrite values that later windows still read.
    CV_Assert(meanWA.data != a.data && meanWA.data != b.data && meanWA.data != w.data &&
              meanWB.data != a.data && meanWB.data != b.data && meanWB.data != w.data &&
              meanW.data != a.data && meanW.data != b.data && meanW.data != w.data);
    totalWA = totalWB = 0.0;
    if (cols == 0 || rows == 0) return;
    const int bordered = cols + 2 * r;
    columns_.resize(static_cast<std::size_t>(bordered));
    for (int j = 0; j < bordered; ++j)
        columns_[static_cast<std::size_t>(j)] =
            cv::borderInterpolate(j - r, cols, cv::BORDER_REFLECT);
    // Bands of at least 32 rows: each restarts its column sums from ksize rows.
    bands = std::max(1, std::min(bands, rows / 32));
    const std::size_t perBand = 9 * static_cast<std::size_t>(bordered);
    scratch_.resize(perBand * static_cast<std::size_t>(bands));
    // 64 bits, since a frame's total can pass the 32-bit range: 4000 x 3000 pixels of 255 make
    // 3,060,000,000.
    totals_.assign(2 * static_cast<std::size_t>(bands), 0);
    const Frame f{&a,
                  &b,
                  &w,
                  &meanWA,
                  &meanWB,
                  &meanW,
                  ksize,
                  r,
                  cols,
                  rows,
                  bordered,
                  columns_.data(),
                  1.0 / (static_cast<double>(ksize) * ksize)};
    const bool wide = avx2();
    auto run = [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            // A band ends where the next begins, so no row is lost or counted twice: 240 rows in 7
            // bands split at 34, 68, 102, 137, 171 and 205.
            const int y0 = static_cast<int>(static_cast<long long>(rows) * i / bands);
            const int y1 = static_cast<int>(static_cast<long long>(rows) * (i + 1) / bands);
            std::int32_t* buf = scratch_.data() + perBand * static_cast<std::size_t>(i);
            std::int64_t* t = totals_.data() + 2 * static_cast<std::size_t>(i);
            if (wide)
                bandAvx2(f, y0, y1, buf, t);
            else
                bandPlain(f, y0, y1, buf, t);
        }
    };
    if (bands == 1)
        run(cv::Range(0, 1));
    else
        cv::parallel_for_(cv::Range(0, bands), run, bands);
    std::int64_t sa = 0, sb = 0;
    for (int i = 0; i < bands; ++i) {
        sa += totals_[2 * static_cast<std::size_t>(i)];
        sb += totals_[2 * static_cast<std::size_t>(i) + 1];
    }
    totalWA = static_cast<double>(sa);
    totalWB = static_cast<double>(sb);
}

}  // namespace scenediff
