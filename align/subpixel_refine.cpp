#include "align/subpixel_refine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <opencv2/core/utility.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scenediff {
namespace {

// The integer sums of a 5x5 patch score: the dot product with the record's patch,
// the sum and the sum of squares of the image patch centred at (x, y).
struct PatchSums {
    long long dot = 0, sum = 0, sumSq = 0;
};

PatchSums patchSumsScalar(const CornerRecord& a, const cv::Mat& b, int x, int y) {
    PatchSums s;
    for (int dy = -2; dy <= 2; ++dy) {
        const std::uint8_t* row = b.ptr<std::uint8_t>(y + dy);
        for (int dx = -2; dx <= 2; ++dx) {
            const int v = row[x + dx];
            s.dot += v * a.patch[5 * (dy + 2) + (dx + 2)];
            s.sum += v;
            s.sumSq += v * v;
        }
    }
    return s;
}

// The record's patch rows as eight 16-bit lanes each, the last three 0.
struct PatchRows {
#if defined(__SSE2__)
    __m128i row[5];
#endif
    explicit PatchRows(const CornerRecord& a) {
#if defined(__SSE2__)
        // Eight bytes from each row's start, the three after it masked off: the last
        // row's read ends inside the record.
        static_assert(offsetof(CornerRecord, patch) + 5 * 4 + 8 <= sizeof(CornerRecord),
                      "the patch's last row is read eight bytes at a time");
        const __m128i zero = _mm_setzero_si128();
        const __m128i keep = _mm_setr_epi16(-1, -1, -1, -1, -1, 0, 0, 0);
        for (int r = 0; r < 5; ++r)
            row[r] = _mm_and_si128(
                _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a.patch + 5 * r)), zero),
                keep);
#else
        (void)a;
#endif
    }
};

// The same sums eight pixels a row at a time (all exact in 32 bits: at most
// 25 * 255 * 255); reads three pixels beyond the patch's right edge, so the caller
// keeps x + 5 inside the row.
PatchSums patchSumsVector(const PatchRows& p, const cv::Mat& b, int x, int y) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i five = _mm_setr_epi16(1, 1, 1, 1, 1, 0, 0, 0);
    __m128i dot = zero, sum = zero, sumSq = zero;
    for (int r = 0; r < 5; ++r) {
        const std::uint8_t* row = b.ptr<std::uint8_t>(y - 2 + r) + x - 2;
        const __m128i v =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
        const __m128i v5 = _mm_mullo_epi16(v, five);
        dot = _mm_add_epi32(dot, _mm_madd_epi16(v, p.row[r]));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(v5, five));
        sumSq = _mm_add_epi32(sumSq, _mm_madd_epi16(v5, v5));
    }
    alignas(16) std::int32_t d[4], s[4], q[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(d), dot);
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
    _mm_store_si128(reinterpret_cast<__m128i*>(q), sumSq);
    PatchSums out;
    out.dot = (long long)d[0] + d[1] + d[2] + d[3];
    out.sum = (long long)s[0] + s[1] + s[2] + s[3];
    out.sumSq = (long long)q[0] + q[1] + q[2] + q[3];
    return out;
#else
    (void)p, (void)b, (void)x, (void)y;
    return {};
#endif
}

// The correlation of A's record with an image patch from their sums: NaN where the
// image patch is uniform.
double scoreOf(const CornerRecord& a, const PatchSums& s) {
    const double norm = std::sqrt(25.0 * double(s.sumSq) - double(s.sum) * double(s.sum));
    return (25.0 * double(s.dot) - double(a.patchSum) * double(s.sum)) /
           (double(a.patchNorm) * norm);
}

// Correlation of A's record with the 5x5 patch of B's image centred at (x, y), the
// score of the matcher; NaN where the patch leaves the image or is uniform.
double patchScore(const CornerRecord& a, const PatchRows& rows, const cv::Mat& b, int x, int y) {
    if (x < 2 || y < 2 || x > b.cols - 3 || y > b.rows - 3) return std::nan("");
#if defined(__SSE2__)
    const PatchSums s =
        x + 5 < b.cols ? patchSumsVector(rows, b, x, y) : patchSumsScalar(a, b, x, y);
#else
    (void)rows;
    const PatchSums s = patchSumsScalar(a, b, x, y);
#endif
    return scoreOf(a, s);
}

// Whether blockScores may score the nine positions around (x, y): each patch inside
// the image, and the eight pixels x - 3 .. x + 4 of each row read inside it.
bool blockFits(const cv::Mat& b, int x, int y) {
    return x >= 3 && y >= 3 && x + 4 < b.cols && y + 3 < b.rows;
}

#if defined(__SSE2__)
std::int32_t laneSum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
#endif

// The scores of the nine positions (x + dx - 1, y + dy - 1), dx and dy in 0..2, into
// out[dy][dx] (blockFits must hold). The seven rows y - 3 .. y + 3 are each loaded once
// as eight 16-bit lanes (pixels x - 3 .. x + 4); the patch at column offset dx takes
// lanes dx .. dx + 4, so one lane mask and one placement of the record's rows per
// offset give all nine sums. Integer sums are exact, so every score equals
// patchScore's at the same position.
void blockScores(const CornerRecord& a, const PatchRows& rows, const cv::Mat& b, int x, int y,
                 double out[3][3]) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i v[7];
    for (int j = 0; j < 7; ++j)
        v[j] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                                     b.ptr<std::uint8_t>(y - 3 + j) + x - 3)),
                                 zero);
    // The record's rows and the five lanes' mask placed at each offset.
    __m128i coef[5][3], ones[3];
    ones[0] = _mm_setr_epi16(1, 1, 1, 1, 1, 0, 0, 0);
    ones[1] = _mm_slli_si128(ones[0], 2);
    ones[2] = _mm_slli_si128(ones[0], 4);
    for (int r = 0; r < 5; ++r) {
        coef[r][0] = rows.row[r];
        coef[r][1] = _mm_slli_si128(rows.row[r], 2);
        coef[r][2] = _mm_slli_si128(rows.row[r], 4);
    }
    // Each row's sum and sum of squares over the five lanes of each offset.
    __m128i rowSum[7][3], rowSq[7][3];
    for (int j = 0; j < 7; ++j)
        for (int dx = 0; dx < 3; ++dx) {
            const __m128i w = _mm_mullo_epi16(v[j], ones[dx]);
            rowSum[j][dx] = _mm_madd_epi16(w, ones[dx]);
            rowSq[j][dx] = _mm_madd_epi16(w, w);
        }
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) {
            __m128i dot = zero, sum = zero, sumSq = zero;
            for (int r = 0; r < 5; ++r) {
                dot = _mm_add_epi32(dot, _mm_madd_epi16(v[dy + r], coef[r][dx]));
                sum = _mm_add_epi32(sum, rowSum[dy + r][dx]);
                sumSq = _mm_add_epi32(sumSq, rowSq[dy + r][dx]);
            }
            PatchSums s;
            s.dot = laneSum(dot);
            s.sum = laneSum(sum);
            s.sumSq = laneSum(sumSq);
            out[dy][dx] = scoreOf(a, s);
        }
#else
    (void)rows;
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx)
            out[dy][dx] = scoreOf(a, patchSumsScalar(a, b, x + dx - 1, y + dy - 1));
#endif
}

// Offset in -0.5..0.5 of the peak of the parabola through three scores around a
// maximum at the middle one; 0 when they do not bend down.
double parabolaPeak(double left, double mid, double right) {
    const double bend = left - 2.0 * mid + right;
    if (!(bend < 0.0)) return 0.0;
    return std::clamp(0.5 * (left - right) / bend, -0.5, 0.5);
}

}  // namespace

bool correlationPeak(const CornerRecord& patch, const cv::Mat& image, int x, int y,
                     cv::Point2d& peak) {
    constexpr int Reach = 3;
    constexpr int Side = 2 * Reach + 1;
    double scores[Side][Side];
    bool scored[Side][Side] = {};
    const int x0 = x, y0 = y;
    const PatchRows rows(patch);
    // Each position is scored once; the walk's two steps and the parabola's
    // neighbours stay within Reach of the start.
    const auto score = [&](int px, int py) {
        const int i = py - y0 + Reach, j = px - x0 + Reach;
        if (!scored[i][j]) {
            scores[i][j] = patchScore(patch, rows, image, px, py);
            scored[i][j] = true;
        }
        return scores[i][j];
    };
    // The first step's nine positions at once where they all lie inside.
    if (blockFits(image, x, y)) {
        double block[3][3];
        blockScores(patch, rows, image, x, y, block);
        for (int dy = 0; dy < 3; ++dy)
            for (int dx = 0; dx < 3; ++dx) {
                scores[Reach - 1 + dy][Reach - 1 + dx] = block[dy][dx];
                scored[Reach - 1 + dy][Reach - 1 + dx] = true;
            }
    }
    double best = score(x, y);
    if (!std::isfinite(best)) return false;
    for (int step = 0; step < 2; ++step) {
        int nx = x, ny = y;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const double sc = score(x + dx, y + dy);
                if (sc > best) best = sc, nx = x + dx, ny = y + dy;
            }
        if (nx == x && ny == y) break;
        x = nx, y = ny;
    }
    peak.x = x + parabolaPeak(score(x - 1, y), best, score(x + 1, y));
    peak.y = y + parabolaPeak(score(x, y - 1), best, score(x, y + 1));
    return true;
}

void refineDisplacements(const Match* matches, int n, const CornerList& listA,
                         const CornerList& listB, const cv::Mat* imageA, const cv::Mat& imageB,
                         cv::Point2f* to) {
    // About a microsecond per match: bands of 128 matches.
    constexpr int Band = 128;
    cv::parallel_for_(cv::Range(0, (n + Band - 1) / Band), [&](const cv::Range& range) {
        for (int i = range.start * Band; i < std::min(n, range.end * Band); ++i) {
            const Match& m = matches[i];
            const int ia = listA.indexPlane[m.yA][m.xA] - 1;
            const int ib = listB.indexPlane[m.yB][m.xB] - 1;
            if (ia < 0 || ib < 0) continue;
            // A's patch found in B gives the displacement once; B's patch found in A
            // gives it again from the other side; their mean halves the noise of either.
            cv::Point2d inB, inA;
            if (!correlationPeak(listA.corners[static_cast<std::size_t>(ia)], imageB, m.xB, m.yB,
                                 inB))
                continue;
            double dx = inB.x - m.xA, dy = inB.y - m.yA;
            if (imageA && correlationPeak(listB.corners[static_cast<std::size_t>(ib)], *imageA,
                                          m.xA, m.yA, inA)) {
                dx = 0.5 * (dx + (m.xB - inA.x));
                dy = 0.5 * (dy + (m.yB - inA.y));
            }
            to[i] = cv::Point2f(float(m.xA + dx), float(m.yA + dy));
        }
    });
}

}  // namespace scenediff
