#include "corners/corner_detector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <opencv2/core/utility.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "corners/detector_simd.h"
#include "corners/page_block.h"
#include "corners/window_halves.h"
#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

// The position codes of the eight neighbours of the corner at (x, y): row above left
// to right 2, 3, 4; same row 5 (left) and 6 (right); row below 7, 8, 9.
void writePositionCodes(ByteTable& map, int x, int y) {
    std::uint8_t* above = map[y - 1];
    std::uint8_t* row = map[y];
    std::uint8_t* below = map[y + 1];
    above[x - 1] = 2;
    above[x] = 3;
    above[x + 1] = 4;
    row[x - 1] = 5;
    row[x + 1] = 6;
    below[x - 1] = 7;
    below[x] = 8;
    below[x + 1] = 9;
}

constexpr int SuppressionRadius = 3;
// Detection margins: the radius-2 reads need 2 pixels, the radius-3 suppression
// window around a candidate needs the candidate 4 pixels inside (its window then
// reaches pixels 1 inside, which the response loop never sets).
constexpr int PixelMargin = 4;
constexpr int BlockMargin = 2;

// Radius-1 response without bounds checks; the callers keep r-2..r+2, c-2..c+2 inside.
// Differences, squares and pair terms are exact integers (|B| < 2^24), so holding them
// as ints gives the same values as holding them in single precision; only the slots
// and R are floats, and each interpixel quotient is formed in double.
int radius2Unchecked(const RowTable& image, int r, int c, int T);

int pixelResponseUnchecked(const RowTable& image, int r, int c, int T, bool closedForm) {
    const std::uint8_t* up = image[r - 1];
    const std::uint8_t* mid = image[r];
    const std::uint8_t* down = image[r + 1];
    const int C = mid[c];
    const int e = mid[c + 1] - C;
    const int w = mid[c - 1] - C;
    const int rH = e * e + w * w;
    // The row line is tested before anything else is read: most pixels stop here.
    if (rH <= T) return 0;
    const int s = down[c] - C;
    const int n = up[c] - C;
    const int rV = s * s + n * n;

    float R = 0.0f;
    if (!closedForm) {
        if (rV <= T) return 0;
        const int se = down[c + 1] - C;
        const int nw = up[c - 1] - C;
        const int rD1 = se * se + nw * nw;
        if (rD1 <= T) return 0;
        const int sw = down[c - 1] - C;
        const int ne = up[c + 1] - C;
        const int rD2 = sw * sw + ne * ne;
        if (rD2 <= T) return 0;

        // Pair terms between a line and the adjacent diagonal: B < 0 with the second
        // condition means the interpolated line between them has a lower response,
        // whose minimum is r - B^2 / (rOther - r - 2B). Every pair starts from the
        // step-1 line responses, never from an already refined slot.
        const int B1 = e * se + w * nw - rH;
        const int B2 = s * se + n * nw - rV;
        const int B3 = s * sw + n * ne - rV;
        const int B4 = w * sw + e * ne - rH;
        auto refine = [](int line, int other, int B) {
            const double q =
                static_cast<double>(B) * B / (static_cast<double>(other) - line - 2.0 * B);
            return static_cast<float>(static_cast<double>(line) - q);
        };
        float slot1 = static_cast<float>(rH);
        float slot2 = static_cast<float>(rV);
        float slot3 = static_cast<float>(rD1);
        float slot4 = static_cast<float>(rD2);
        if (B1 < 0 && rD1 - rH - B1 > 0) slot1 = refine(rH, rD1, B1);
        if (B2 < 0 && rD1 - rV - B2 > 0) slot2 = refine(rV, rD1, B2);
        // The column-to-second-diagonal value goes into the third slot.
        if (B3 < 0 && rD2 - rV - B3 > 0) slot3 = refine(rV, rD2, B3);
        if (B4 < 0 && rD2 - rH - B4 > 0) slot4 = refine(rH, rD2, B4);
        R = std::min(std::min(slot1, slot2), std::min(slot3, slot4));
        // A minimum equal to T passes (unlike a line response equal to T).
        if (static_cast<double>(R) < T) R = 0.0f;
    } else {
        if (rV <= T) return 0;
        const int X = e * s + w * n;
        const int Y = e * n + s * w;
        const int m = std::min(X, Y);
        if (m < 0) {
            const double d = static_cast<double>(rH) - rV;
            const int k = static_cast<int>(std::sqrt(d * d + 4.0 * static_cast<double>(m) * m));
            // k <= rH + rV by Cauchy-Schwarz (|m| <= sqrt(rH rV)), so R >= 0.
            R = static_cast<float>(rH + rV - k) / 2.0f;
            if (static_cast<double>(R) < T) R = 0.0f;
        } else {
            R = static_cast<float>(std::min(rH, rV));
        }
    }
    if (R > 0.0f && radius2Unchecked(image, r, c, T) == 0) R = 0.0f;
    return static_cast<int>(R);
}

// One pair of adjacent radius-2 lines A -> B. P^2 needs 64 bits (|P| reaches
// 2 * 255 * 510); the quotient is below |P| and the result fits 32 bits.
inline int radius2Pair(int aA, int aAp, int aB, int aBp, int rA, int rB) {
    const int P = aA * (aB - aA) + aAp * (aBp - aAp);
    const int t = rB - rA - P;
    if (P < 0 && t > 0) {
        const std::int64_t q = static_cast<std::int64_t>(P) * P / static_cast<std::int64_t>(t - P);
        return rA - static_cast<int>(q);
    }
    return std::min(rA, rB);
}

int radius2Unchecked(const RowTable& image, int r, int c, int T) {
    const int C = image[r][c];
    auto d = [&](int dr, int dc) { return static_cast<int>(image[r + dr][c + dc]) - C; };
    // Lines in angular order; each stops the test as soon as it is at or below T.
    const int a1 = d(0, 2), a1p = d(0, -2);
    const int r1 = a1 * a1 + a1p * a1p;
    if (r1 <= T) return 0;
    const int a2 = d(2, 0), a2p = d(-2, 0);
    const int r2 = a2 * a2 + a2p * a2p;
    if (r2 <= T) return 0;
    const int a3 = d(1, 2), a3p = d(-1, -2);
    const int r3 = a3 * a3 + a3p * a3p;
    if (r3 <= T) return 0;
    const int a4 = d(2, 1), a4p = d(-2, -1);
    const int r4 = a4 * a4 + a4p * a4p;
    if (r4 <= T) return 0;
    const int a5 = d(2, -1), a5p = d(-2, 1);
    const int r5 = a5 * a5 + a5p * a5p;
    if (r5 <= T) return 0;
    const int a6 = d(1, -2), a6p = d(-1, 2);
    const int r6 = a6 * a6 + a6p * a6p;

    const int v1 = radius2Pair(a1, a1p, a3, a3p, r1, r3);
    if (v1 <= T) return 0;
    const int v2 = radius2Pair(a3, a3p, a4, a4p, r3, r4);
    if (v2 <= T) return 0;
    const int v3 = radius2Pair(a4, a4p, a2, a2p, r4, r2);
    if (v3 <= T) return 0;
    const int v4 = radius2Pair(a2, a2p, a5, a5p, r2, r5);
    if (v4 <= T) return 0;
    const int v5 = radius2Pair(a5, a5p, a6, a6p, r5, r6);
    if (v5 <= T) return 0;
    // Closing the circle: line 1 with its ends exchanged follows line 6. This last
    // value is not compared with T; it only takes part in the minimum.
    const int v6 = radius2Pair(a6, a6p, a1p, a1, r6, r1);
    return std::min({v1, v2, v3, v4, v5, v6});
}

// Square of a difference clamped to +-2^30, so that two of them add up without
// overflow in 64 bits whatever the table holds; block sums of grey images differ by at
// most 16 * 255, far inside the clamp, so their responses are exact.
std::int64_t square(std::int64_t v) {
    constexpr std::int64_t Limit = std::int64_t{1} << 30;
    v = std::clamp(v, -Limit, Limit);
    return v * v;
}

bool isLocalMaximumUnchecked(const IntTable& t, int r, int c, int radius) {
    return window_halves::isWindowMaximum(t, r, c, radius);
}

#if defined(__SSE2__)
// The radius-1 refinement of four pixels at once, as pixelResponseUnchecked forms it
// for a pixel whose four line responses are above T: the pair terms are exact int32
// sums of 16-bit products (madd), each interpixel quotient and difference is formed
// in double in the same order, the slots are rounded to single precision, and R is
// the smallest slot, 0 below T. The arguments hold the eight differences of pixels
// 0..3 as (first, second) 16-bit pairs: ew = (e, w), sn = (s, n), senw = (se, nw),
// swne = (sw, ne), we = (w, e). Returns R of the four pixels, truncated to int;
// lanes of pixels that fail a line test hold meaningless values.
inline __m128i refineFour(__m128i ew, __m128i sn, __m128i senw, __m128i swne, __m128i we, int T) {
    const __m128i rH = _mm_madd_epi16(ew, ew);
    const __m128i rV = _mm_madd_epi16(sn, sn);
    const __m128i rD1 = _mm_madd_epi16(senw, senw);
    const __m128i rD2 = _mm_madd_epi16(swne, swne);
    const __m128i B1 = _mm_sub_epi32(_mm_madd_epi16(ew, senw), rH);
    const __m128i B2 = _mm_sub_epi32(_mm_madd_epi16(sn, senw), rV);
    const __m128i B3 = _mm_sub_epi32(_mm_madd_epi16(sn, swne), rV);
    const __m128i B4 = _mm_sub_epi32(_mm_madd_epi16(we, swne), rH);
    const __m128i zero = _mm_setzero_si128();
    // slot = line - B^2 / (other - line - 2B) where B < 0 and other - line - B > 0,
    // else the slot's starting value (single precision, exact for these integers).
    auto slot = [&](__m128i start, __m128i line, __m128i other, __m128i B) {
        const __m128i use =
            _mm_and_si128(_mm_cmplt_epi32(B, zero),
                          _mm_cmpgt_epi32(_mm_sub_epi32(_mm_sub_epi32(other, line), B), zero));
        auto half = [&](__m128i l, __m128i o, __m128i b) {
            const __m128d ld = _mm_cvtepi32_pd(l), od = _mm_cvtepi32_pd(o), bd = _mm_cvtepi32_pd(b);
            const __m128d q =
                _mm_div_pd(_mm_mul_pd(bd, bd),
                           _mm_sub_pd(_mm_sub_pd(od, ld), _mm_mul_pd(_mm_set1_pd(2.0), bd)));
            return _mm_cvtpd_ps(_mm_sub_pd(ld, q));
        };
        auto high = [](__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); };
        const __m128 refined =
            _mm_movelh_ps(half(line, other, B), half(high(line), high(other), high(B)));
        const __m128 plain = _mm_cvtepi32_ps(start);
        const __m128 useF = _mm_castsi128_ps(use);
        return _mm_or_ps(_mm_and_ps(useF, refined), _mm_andnot_ps(useF, plain));
    };
    // The slots start as rH, rV, rD1, rD2; the column-to-second-diagonal value goes
    // into the third.
    const __m128 slot1 = slot(rH, rH, rD1, B1);
    const __m128 slot2 = slot(rV, rV, rD1, B2);
    const __m128 slot3 = slot(rD1, rV, rD2, B3);
    const __m128 slot4 = slot(rD2, rH, rD2, B4);
    // No lane of a pixel that passed the line tests is NaN, so minps is std::min here.
    const __m128 R = _mm_min_ps(_mm_min_ps(slot1, slot2), _mm_min_ps(slot3, slot4));
    // T < 65535 is exact in single precision, so the comparison is the double one.
    const __m128 keep = _mm_cmpge_ps(R, _mm_set1_ps(static_cast<float>(T)));
    return _mm_cvttps_epi32(_mm_and_ps(keep, R));
}
#endif

#if defined(__SSE2__)
// The radius-2 confirmation of four pixels at once, reduced to what its caller asks:
// whether it returns 0. The arguments hold the differences of the six lines of
// pixels 0..3 as (a_k, a_k') 16-bit pairs, k = 1..6. A pixel is rejected when one of
// r1..r5 or one of the first five pair values is <= T (T >= 0), or when the minimum
// of the six pair values is 0, which then can only be the sixth. Each pair value is
// formed as radius2Pair forms it: P and t exact in int32 (madd of 16-bit terms), and
// the quotient P^2 / (t - P) rounded down; P^2 < 2^53 is exact in double, and the
// correctly rounded quotient of two such integers never reaches the next integer
// (its distance is at least 1 / (t - P), far above the rounding), so truncating it
// gives the integer quotient. Returns all bits set in the lanes that are confirmed.
inline __m128i radius2Four(const __m128i (&line)[6], int T) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i thr = _mm_set1_epi32(T);
    __m128i r[6];
    for (int k = 0; k < 6; ++k) r[k] = _mm_madd_epi16(line[k], line[k]);
    const __m128i atMost = _mm_add_epi32(thr, _mm_set1_epi32(1));  // x <= T  <=>  T + 1 > x
    __m128i reject = zero;
    for (int k = 0; k < 5; ++k) reject = _mm_or_si128(reject, _mm_cmpgt_epi32(atMost, r[k]));
    auto pair = [&](__m128i a, __m128i b, __m128i rA, __m128i rB) {
        const __m128i P = _mm_madd_epi16(a, _mm_sub_epi16(b, a));
        const __m128i t = _mm_sub_epi32(_mm_sub_epi32(rB, rA), P);
        const __m128i use = _mm_and_si128(_mm_cmplt_epi32(P, zero), _mm_cmpgt_epi32(t, zero));
        const __m128i den = _mm_sub_epi32(t, P);
        auto quotient = [](__m128i p, __m128i d) {
            const __m128d pd = _mm_cvtepi32_pd(p);
            return _mm_cvttpd_epi32(_mm_div_pd(_mm_mul_pd(pd, pd), _mm_cvtepi32_pd(d)));
        };
        auto high = [](__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); };
        const __m128i q = _mm_unpacklo_epi64(quotient(P, den), quotient(high(P), high(den)));
        const __m128i refined = _mm_sub_epi32(rA, q);
        const __m128i lessA = _mm_cmplt_epi32(rA, rB);
        const __m128i plain = _mm_or_si128(_mm_and_si128(lessA, rA), _mm_andnot_si128(lessA, rB));
        return _mm_or_si128(_mm_and_si128(use, refined), _mm_andnot_si128(use, plain));
    };
    // Lines in angular order 1, 3, 4, 2, 5, 6 (indices 0, 2, 3, 1, 4, 5), and line 1
    // with its ends exchanged after line 6.
    const __m128i swapped1 = _mm_shufflehi_epi16(
        _mm_shufflelo_epi16(line[0], _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    const __m128i v1 = pair(line[0], line[2], r[0], r[2]);
    const __m128i v2 = pair(line[2], line[3], r[2], r[3]);
    const __m128i v3 = pair(line[3], line[1], r[3], r[1]);
    const __m128i v4 = pair(line[1], line[4], r[1], r[4]);
    const __m128i v5 = pair(line[4], line[5], r[4], r[5]);
    const __m128i v6 = pair(line[5], swapped1, r[5], r[0]);
    for (const __m128i v : {v1, v2, v3, v4, v5})
        reject = _mm_or_si128(reject, _mm_cmpgt_epi32(atMost, v));
    reject = _mm_or_si128(reject, _mm_cmpeq_epi32(v6, zero));
    return _mm_xor_si128(reject, _mm_cmpeq_epi32(zero, zero));
}
#endif

#if defined(__SSE2__)
// The radius-3 window test of cell (r, c) four cells at a time, as isWindowMaximum
// decides it: a cell of the strict half must be < a, one of the non-strict half <= a,
// that is < a + 1 (a is a response, far below INT_MAX). Each row of the window is read
// as columns c-3..c and c+1..c+4; lanes outside the disc always pass (the centre is
// taken as non-strict, which it passes). The three middle rows, where most cells
// fail, are tested first. The caller keeps rows r-3..r+3 and columns c-3..c+4 inside.
inline bool isMaximum3Fast(const IntTable& t, int r, int c) {
    const int a = t[r][c];
    if (a <= 0) return false;
    // Per row dr = -3..3, for columns -3..0 and 1..4: 0 strict, 1 non-strict, 2 outside.
    static constexpr int Kind[7][8] = {
        {2, 2, 1, 1, 1, 2, 2, 2},  // -3: columns -1..1
        {2, 1, 1, 1, 1, 1, 2, 2},  // -2: columns -2..2
        {1, 1, 1, 1, 1, 0, 0, 2},  // -1: -3..1 non-strict, 2..3 strict
        {1, 1, 1, 1, 0, 0, 0, 2},  //  0: -3..-1 non-strict, centre, 1..3 strict
        {1, 1, 0, 0, 0, 0, 0, 2},  // +1: -3..-2 non-strict, -1..3 strict
        {2, 0, 0, 0, 0, 0, 2, 2},  // +2: columns -2..2
        {2, 2, 0, 0, 0, 2, 2, 2},  // +3: columns -1..1
    };
    const __m128i strict = _mm_set1_epi32(a), loose = _mm_set1_epi32(a + 1);
    auto rowPasses = [&](int dr) {
        const int* row = t[r + dr] + c - 3;
        __m128i ok = _mm_set1_epi32(-1);
        for (int half = 0; half < 2; ++half) {
            const int* kind = Kind[dr + 3] + 4 * half;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * half));
            const __m128i isLoose = _mm_cmpeq_epi32(
                _mm_setr_epi32(kind[0], kind[1], kind[2], kind[3]), _mm_set1_epi32(1));
            const __m128i outside = _mm_cmpeq_epi32(
                _mm_setr_epi32(kind[0], kind[1], kind[2], kind[3]), _mm_set1_epi32(2));
            const __m128i limit =
                _mm_or_si128(_mm_and_si128(isLoose, loose), _mm_andnot_si128(isLoose, strict));
            ok = _mm_and_si128(ok, _mm_or_si128(_mm_cmplt_epi32(v, limit), outside));
        }
        return ok;
    };
    const __m128i near = _mm_and_si128(_mm_and_si128(rowPasses(-1), rowPasses(0)), rowPasses(1));
    if (_mm_movemask_ps(_mm_castsi128_ps(near)) != 0xF) return false;
    const __m128i far = _mm_and_si128(_mm_and_si128(rowPasses(-3), rowPasses(-2)),
                                      _mm_and_si128(rowPasses(2), rowPasses(3)));
    return _mm_movemask_ps(_mm_castsi128_ps(far)) == 0xF;
}
#endif

// The full-resolution response of one row r, columns c0..c1, the fast way: the four
// radius-1 line tests of sixteen pixels at a time, exact in saturating 16-bit lanes
// (each square is at most 255^2 < 2^16, and a sum saturated at 65535 is still above T
// whenever the true sum is, for 0 <= T < 65535). Only the groups of four that hold a
// pixel past all four go on to the radius-1 refinement (refineFour) and then, where
// it is positive, to the radius-2 confirmation (radius2Four), both formed as
// pixelResponseUnchecked forms them, so they give what the reference gives; every
// other pixel is rejected by a line test there too, and gets 0. The columns left over
// after the last sixteen take the scalar response.
// Every positive response is appended to positives as r * width + c, in raster order.
void responseRowFast(const RowTable& image, int r, int c0, int c1, int T, int* out, int width,
                     std::vector<std::int32_t>& positives) {
    const std::uint8_t* up = image[r - 1];
    const std::uint8_t* mid = image[r];
    const std::uint8_t* down = image[r + 1];
    int c = c0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i thr = _mm_set1_epi16(static_cast<short>(static_cast<unsigned short>(T)));
    auto load = [](const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    auto absDiff = [](__m128i a, __m128i b) {
        return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    };
    // 16-bit lanes with all bits set where d1^2 + d2^2 > T (d1, d2 absolute differences).
    auto above = [&](__m128i d1, __m128i d2, bool high) {
        const __m128i a = high ? _mm_unpackhi_epi8(d1, zero) : _mm_unpacklo_epi8(d1, zero);
        const __m128i b = high ? _mm_unpackhi_epi8(d2, zero) : _mm_unpacklo_epi8(d2, zero);
        const __m128i sum = _mm_adds_epu16(_mm_mullo_epi16(a, a), _mm_mullo_epi16(b, b));
        return _mm_xor_si128(_mm_cmpeq_epi16(_mm_subs_epu16(sum, thr), zero),
                             _mm_cmpeq_epi16(zero, zero));
    };
    for (; c + 15 <= c1; c += 16) {
        const __m128i C = load(mid + c);
        const __m128i e = absDiff(load(mid + c + 1), C), w = absDiff(load(mid + c - 1), C);
        // Most pixels fail the row line already; when all sixteen do, skip the rest.
        const __m128i rowLo = above(e, w, false), rowHi = above(e, w, true);
        if (_mm_movemask_epi8(_mm_or_si128(rowLo, rowHi)) == 0) {
            for (int k = 0; k < 16; k += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c + k), zero);
            continue;
        }
        const __m128i s = absDiff(load(down + c), C), n = absDiff(load(up + c), C);
        const __m128i se = absDiff(load(down + c + 1), C), nw = absDiff(load(up + c - 1), C);
        const __m128i sw = absDiff(load(down + c - 1), C), ne = absDiff(load(up + c + 1), C);
        __m128i lo = _mm_and_si128(rowLo, above(s, n, false));
        lo = _mm_and_si128(lo, _mm_and_si128(above(se, nw, false), above(sw, ne, false)));
        __m128i hi = _mm_and_si128(rowHi, above(s, n, true));
        hi = _mm_and_si128(hi, _mm_and_si128(above(se, nw, true), above(sw, ne, true)));
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
        for (int k = 0; k < 16; k += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c + k), zero);
        if (bits == 0) continue;
        // Signed 16-bit differences to the centre of the sixteen pixels at p, the low
        // eight and the high eight.
        const __m128i Clo = _mm_unpacklo_epi8(C, zero), Chi = _mm_unpackhi_epi8(C, zero);
        auto diff = [&](const std::uint8_t* p, __m128i& dlo, __m128i& dhi) {
            const __m128i v = load(p);
            dlo = _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), Clo);
            dhi = _mm_sub_epi16(_mm_unpackhi_epi8(v, zero), Chi);
        };
        // The refinement of all sixteen from those differences, four at a time.
        alignas(16) std::int32_t refined[16] = {};
        {
            __m128i eL, eH, wL, wH, sL, sH, nL, nH, seL, seH, nwL, nwH, swL, swH, neL, neH;
            diff(mid + c + 1, eL, eH);
            diff(mid + c - 1, wL, wH);
            diff(down + c, sL, sH);
            diff(up + c, nL, nH);
            diff(down + c + 1, seL, seH);
            diff(up + c - 1, nwL, nwH);
            diff(down + c - 1, swL, swH);
            diff(up + c + 1, neL, neH);
            auto four = [&](__m128i (*pair)(__m128i, __m128i), __m128i e8, __m128i w8, __m128i s8,
                            __m128i n8, __m128i se8, __m128i nw8, __m128i sw8, __m128i ne8) {
                return refineFour(pair(e8, w8), pair(s8, n8), pair(se8, nw8), pair(sw8, ne8),
                                  pair(w8, e8), T);
            };
            auto lo4 = [](__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); };
            auto hi4 = [](__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); };
            // Only the groups of four that hold a pixel past the line tests: the others'
            // lanes are never read.
            if ((bits & 0x000Fu) != 0)
                _mm_store_si128(reinterpret_cast<__m128i*>(refined),
                                four(lo4, eL, wL, sL, nL, seL, nwL, swL, neL));
            if ((bits & 0x00F0u) != 0)
                _mm_store_si128(reinterpret_cast<__m128i*>(refined + 4),
                                four(hi4, eL, wL, sL, nL, seL, nwL, swL, neL));
            if ((bits & 0x0F00u) != 0)
                _mm_store_si128(reinterpret_cast<__m128i*>(refined + 8),
                                four(lo4, eH, wH, sH, nH, seH, nwH, swH, neH));
            if ((bits & 0xF000u) != 0)
                _mm_store_si128(reinterpret_cast<__m128i*>(refined + 12),
                                four(hi4, eH, wH, sH, nH, seH, nwH, swH, neH));
        }
        // A positive radius-1 response is kept when the radius-2 test confirms it.
        unsigned positive = 0;
        for (int k = 0; k < 16; k += 4)
            positive |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(
                            _mm_load_si128(reinterpret_cast<const __m128i*>(refined + k)), zero))))
                        << k;
        bits &= positive;
        if (bits == 0) continue;
        // The radius-2 lines of all sixteen as signed 16-bit differences, then the
        // test four at a time where a group holds a positive response.
        // The two ends of each radius-2 line as (row, column) offsets, lines 1..6.
        static constexpr int Ends[6][4] = {{0, 2, 0, -2},  {2, 0, -2, 0},  {1, 2, -1, -2},
                                           {2, 1, -2, -1}, {2, -1, -2, 1}, {1, -2, -1, 2}};
        __m128i aLo[6], aHi[6], bLo[6], bHi[6];
        for (int k = 0; k < 6; ++k) {
            diff(image[r + Ends[k][0]] + c + Ends[k][1], aLo[k], aHi[k]);
            diff(image[r + Ends[k][2]] + c + Ends[k][3], bLo[k], bHi[k]);
        }
        unsigned confirmed = 0;
        for (int g = 0; g < 4; ++g) {
            if (((bits >> (4 * g)) & 0xFu) == 0) continue;
            __m128i line[6];
            for (int k = 0; k < 6; ++k) {
                const __m128i a = g < 2 ? aLo[k] : aHi[k], b = g < 2 ? bLo[k] : bHi[k];
                line[k] = g % 2 == 0 ? _mm_unpacklo_epi16(a, b) : _mm_unpackhi_epi16(a, b);
            }
            confirmed |=
                static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(radius2Four(line, T))))
                << (4 * g);
        }
        bits &= confirmed;
        while (bits != 0) {
            const int k = __builtin_ctz(bits);
            bits &= bits - 1;
            out[c + k] = refined[k];
            positives.push_back(r * width + c + k);
        }
    }
#endif
    for (; c <= c1; ++c) {
        out[c] = pixelResponseUnchecked(image, r, c, T, false);
        if (out[c] > 0) positives.push_back(r * width + c);
    }
}

// suppressNonMaxima at radius 3 with rows and columns already clipped, the fast way:
// the positive cells are found four at a time (most cells are 0), the map row is
// cleared with one fill, and the position codes are written from the stored corners
// in raster order, which is the order of the reference's second scan (that scan
// remains for the rare frame with more than MaxCorners maxima).
//
// positives, when given, lists every cell of the table > 0 in raster order (as
// y * w + x), so the table need not be scanned for them at all; with
// positivesAreMaxima it lists exactly the maxima, already tested.
void suppressRadius3Fast(const IntTable& responses, ByteTable& map, CornerCoords& cornerX,
                         CornerCoords& cornerY, int& count, int w, int h,
                         const std::vector<std::int32_t>* positives = nullptr,
                         bool positivesAreMaxima = false) {
    constexpr int radius = 3;
    const int x0 = radius, x1 = w - radius - 1;
    int n = 0;
    if (positives) {
        for (int y = radius; y <= h - radius - 1 && x1 >= x0; ++y)
            std::memset(map[y] + x0, 0, static_cast<std::size_t>(x1 - x0 + 1));
        for (const std::int32_t p : *positives) {
            const int y = p / w, x = p % w;
            if (y < radius || y > h - radius - 1 || x < x0 || x > x1 ||
                (!positivesAreMaxima && !isLocalMaximumUnchecked(responses, y, x, radius)))
                continue;
            map[y][x] = 1;
            if (n < MaxCorners) {
                cornerX[static_cast<std::size_t>(n)] = x;
                cornerY[static_cast<std::size_t>(n)] = y;
            }
            ++n;
        }
    }
    for (int y = radius; y <= h - radius - 1 && !positives; ++y) {
        std::uint8_t* mapRow = map[y];
        const int* respRow = responses[y];
        if (x1 >= x0) std::memset(mapRow + x0, 0, static_cast<std::size_t>(x1 - x0 + 1));
        int x = x0;
        auto visit = [&](int xx) {
            if (!isLocalMaximumUnchecked(responses, y, xx, radius)) return;
            mapRow[xx] = 1;
            if (n < MaxCorners) {
                cornerX[static_cast<std::size_t>(n)] = xx;
                cornerY[static_cast<std::size_t>(n)] = y;
            }
            ++n;
        };
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; x + 3 <= x1; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(respRow + x));
            unsigned bits =
                static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, zero))));
            while (bits != 0) {
                const int k = __builtin_ctz(bits);
                bits &= bits - 1;
                visit(x + k);
            }
        }
#endif
        for (; x <= x1; ++x)
            if (respRow[x] > 0) visit(x);
    }
    count = n;
    if (n <= MaxCorners) {
        for (int i = 0; i < n; ++i)
            writePositionCodes(map, cornerX[static_cast<std::size_t>(i)],
                               cornerY[static_cast<std::size_t>(i)]);
        return;
    }
    for (int y = radius; y <= h - radius - 1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (map[y][x] == 1) writePositionCodes(map, x, y);
}

// Sets the cells of the response table outside rows and columns
// margin..size-margin-1 to 0: the fast full-resolution loop rewrites every cell
// inside, so only the frame needs clearing.
void clearResponseFrame(IntTable& t, int margin) {
    const int w = t.colCount(), h = t.rowCount();
    for (int r = 0; r < h; ++r) {
        int* row = t[r];
        if (r < margin || r >= h - margin) {
            std::fill(row, row + w, 0);
            continue;
        }
        std::fill(row, row + std::min(margin, w), 0);
        std::fill(row + std::max(w - margin, 0), row + w, 0);
    }
}

std::atomic<int> simdCap{static_cast<int>(DetectorSimd::Avx512)};

// Whether the fast full-resolution forms apply: fast paths on, full-resolution mode, T
// in the range of their 16-bit line tests, and positions that fit r * width + c in 32
// bits.
bool fastFullResolution(const DetectionThresholds& thr, int width, int height) {
    return fastPaths() && thr[0] <= 0 && thr[1] >= 0 && thr[1] < 65535 &&
           static_cast<long long>(width) * height < (1LL << 31);
}

}  // namespace

DetectorSimd supportedDetectorSimd() {
    if (detector_simd::avx512Supported()) return DetectorSimd::Avx512;
    return detector_simd::avx2Supported() ? DetectorSimd::Avx2 : DetectorSimd::Sse2;
}

void setDetectorSimd(DetectorSimd cap) { simdCap.store(static_cast<int>(cap)); }

DetectorSimd detectorSimd() {
    return static_cast<DetectorSimd>(
        std::min(simdCap.load(), static_cast<int>(supportedDetectorSimd())));
}

void CornerDetector::detectJointAvx2(DetectionJob* jobs, int n, int T) {
    constexpr int Band = 32;
    const detector_simd::Kernel kernel = detectorSimd() == DetectorSimd::Avx512
                                             ? detector_simd::Kernel::Avx512
                                             : detector_simd::Kernel::Avx2;
    // The bands of all jobs, numbered job after job. Per band: the maxima of its first
    // three rows, of the rows between, and of its last three rows; joined in this order
    // and band after band, they are in raster order.
    std::vector<int> firstBand(static_cast<std::size_t>(n) + 1, 0);
    for (int j = 0; j < n; ++j) {
        CornerDetector& d = *jobs[j].detector;
        const int rows = d.height_ - 2 * PixelMargin;
        const int bands = rows > 0 ? (rows - 1) / Band + 1 : 0;
        d.bandPositives_.resize(static_cast<std::size_t>(3 * bands));
        firstBand[static_cast<std::size_t>(j) + 1] = firstBand[static_cast<std::size_t>(j)] + bands;
    }
    auto bandsOf = [&](int j) {
        return firstBand[static_cast<std::size_t>(j) + 1] - firstBand[static_cast<std::size_t>(j)];
    };
    struct BandOf {
        CornerDetector* d;
        const RowTable* image;
        int b, y0, y1, c0, c1;
        bool wide;
    };
    auto bandOf = [&](int g) {
        int j = 0;
        while (firstBand[static_cast<std::size_t>(j) + 1] <= g) ++j;
        CornerDetector* d = jobs[j].detector;
        const int b = g - firstBand[static_cast<std::size_t>(j)];
        const int y0 = PixelMargin + b * Band;
        const int y1 = std::min(d->height_ - PixelMargin - 1, y0 + Band - 1);
        const int c0 = PixelMargin, c1 = d->width_ - PixelMargin - 1;
        return BandOf{d, jobs[j].image, b, y0, y1, c0, c1, c1 - c0 + 1 >= 16};
    };
    auto list = [](const BandOf& o, int part) -> std::vector<std::int32_t>& {
        return o.d->bandPositives_[static_cast<std::size_t>(3 * o.b + part)];
    };
    auto responseRow = [&](const BandOf& o, int r) {
        std::int32_t* out = o.d->responses_[r];
        for (int c = detector_simd::responseRow(kernel, *o.image, r, o.c0, o.c1, T, out);
             c <= o.c1; ++c)
            out[c] = pixelResponseUnchecked(*o.image, r, c, T, false);
    };
    // Cells outside rows and columns PixelMargin..size-PixelMargin-1 are 0, never maxima.
    auto scalarMaxima = [&](const BandOf& o, std::vector<std::int32_t>& found) {
        const IntTable& t = o.d->responses_;
        for (int y = o.y0; y <= o.y1; ++y) {
            const std::int32_t* row = t[y];
            for (int x = o.c0; x <= o.c1; ++x)
                if (row[x] > 0 && isLocalMaximumUnchecked(t, y, x, SuppressionRadius))
                    found.push_back(y * o.d->width_ + x);
        }
    };
    // The bands go in waves, job by job from the top. A wave computes the responses
    // and inner maxima of its bands, then the rows at their edges: each band's top
    // rows, and the bottom rows of every band whose next band is known. When a job
    // needs only its first MaxCorners corners and the maxima known, all in rows above
    // anything not yet examined, reach that number, the job's remaining bands are
    // left out: they could only add corners after those. Every other job goes in one
    // wave. A stopping job's first wave reaches the band its last detection stopped
    // at (frames change little), and later waves add an eighth of its bands, or one
    // band on one thread.
    struct Progress {
        int done = 0;     // bands with their responses and inner maxima
        int edged = 0;    // bands with all three lists
        bool open = true;
    };
    std::vector<Progress> progress(static_cast<std::size_t>(n));
    // Every list starts empty; each is then filled once, or stays empty below a stop.
    for (int j = 0; j < n; ++j)
        for (std::vector<std::int32_t>& part : jobs[j].detector->bandPositives_) part.clear();
    const bool oneThread = cv::getNumThreads() <= 1;
    std::vector<int> wave, edges;  // global band numbers; edges: 2 g (top) or 2 g + 1 (bottom)
    for (bool first = true;; first = false) {
        wave.clear();
        edges.clear();
        for (int j = 0; j < n; ++j) {
            Progress& p = progress[static_cast<std::size_t>(j)];
            if (!p.open) continue;
            CornerDetector& d = *jobs[j].detector;
            const int bands = bandsOf(j);
            int step = bands;
            if (jobs[j].storedOnly) {
                step = oneThread ? 1 : std::max(1, (bands + 7) / 8);
                if (first) step = std::max(step, d.lastStopBand_);
            }
            const int upTo = std::min(bands, p.done + step);
            const int g0 = firstBand[static_cast<std::size_t>(j)];
            for (int b = p.done; b < upTo; ++b) {
                wave.push_back(g0 + b);
                edges.push_back(2 * (g0 + b));
            }
            // Bottom rows of the bands whose next band is now in, and of the last band.
            const int bottomsTo = upTo == bands ? bands : upTo - 1;
            for (int b = p.edged; b < bottomsTo; ++b) edges.push_back(2 * (g0 + b) + 1);
            p.done = upTo;
            p.edged = std::max(p.edged, bottomsTo);
        }
        if (wave.empty() && edges.empty()) break;
        const int waveCount = static_cast<int>(wave.size());
        // Each pixel's response depends on its image alone. The rows of a band whose
        // window stays in the band are scanned for maxima as soon as the band has
        // written the rows below them, while those rows are still in the cache.
        cv::parallel_for_(cv::Range(0, waveCount), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                const BandOf o = bandOf(wave[static_cast<std::size_t>(i)]);
                std::vector<std::int32_t>& inner = list(o, 1);
                if (!o.wide) {
                    for (int r = o.y0; r <= o.y1; ++r) responseRow(o, r);
                    continue;
                }
                detector_simd::BandMaxima scan(kernel, o.c0, o.c1, o.d->width_);
                for (int r = o.y0; r <= o.y1; ++r) {
                    responseRow(o, r);
                    scan.addRow(o.d->responses_, r);
                    if (r - 3 >= o.y0 + 3) scan.findMaxima(o.d->responses_, r - 3, inner);
                }
            }
        });
        // Then, with the responses around them known, the rows next to the bands'
        // edges. A narrow band (no vector rows) finds all its maxima with its bottom
        // rows, once the band below is in.
        cv::parallel_for_(cv::Range(0, static_cast<int>(edges.size())), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                const int e = edges[static_cast<std::size_t>(i)];
                const BandOf o = bandOf(e / 2);
                const bool bottom = (e & 1) != 0;
                std::vector<std::int32_t>& found = list(o, bottom ? 2 : 0);
                if (!o.wide) {
                    if (bottom) scalarMaxima(o, found);
                    continue;
                }
                const IntTable& t = o.d->responses_;
                if (!bottom)
                    detector_simd::maximaBand(kernel, t, o.y0, std::min(o.y0 + 2, o.y1), o.c0,
                                              o.c1, o.d->width_, found);
                else if (std::max(o.y1 - 2, o.y0 + 3) <= o.y1)
                    detector_simd::maximaBand(kernel, t, std::max(o.y1 - 2, o.y0 + 3), o.y1,
                                              o.c0, o.c1, o.d->width_, found);
            }
        });
        for (int j = 0; j < n; ++j) {
            Progress& p = progress[static_cast<std::size_t>(j)];
            CornerDetector& d = *jobs[j].detector;
            const int bands = bandsOf(j);
            if (!p.open) continue;
            if (p.done == bands) {
                p.open = false;
                if (jobs[j].storedOnly) d.lastStopBand_ = bands;
                continue;
            }
            if (!jobs[j].storedOnly) continue;
            // Known so far, in raster order: every list of the edged bands, then the top
            // and inner rows of the next band (its bottom rows wait for the band below).
            std::size_t known = 0;
            for (int b = 0; b < p.edged; ++b)
                for (int part = 0; part < 3; ++part)
                    known += d.bandPositives_[static_cast<std::size_t>(3 * b + part)].size();
            for (int part = 0; part < 2; ++part)
                known += d.bandPositives_[static_cast<std::size_t>(3 * p.edged + part)].size();
            if (known >= static_cast<std::size_t>(MaxCorners)) {
                p.open = false;
                d.lastStopBand_ = p.done;
            }
        }
    }
    // The maps and corners in raster order, job by job; the jobs' tables are distinct,
    // so several jobs go on OpenCV's threads side by side.
    auto output = [&](int j) {
        CornerDetector& d = *jobs[j].detector;
        d.positives_.clear();
        for (const std::vector<std::int32_t>& part : d.bandPositives_)
            d.positives_.insert(d.positives_.end(), part.begin(), part.end());
        // A job that needs only the stored corners keeps exactly those, and no map.
        if (jobs[j].storedOnly) {
            const std::size_t n = std::min(d.positives_.size(), static_cast<std::size_t>(MaxCorners));
            for (std::size_t i = 0; i < n; ++i) {
                const std::int32_t p = d.positives_[i];
                (*jobs[j].cornerX)[i] = p % d.width_;
                (*jobs[j].cornerY)[i] = p / d.width_;
            }
            d.count_ = static_cast<int>(n);
            return;
        }
        suppressRadius3Fast(d.responses_, *jobs[j].map, *jobs[j].cornerX, *jobs[j].cornerY,
                            d.count_, d.width_, d.height_, &d.positives_, true);
        d.maximaListed_ = true;
    };
    // Stored-only outputs are a copy of at most MaxCorners positions each: cheaper here
    // than waking the pool for them.
    bool copiesOnly = true;
    for (int j = 0; j < n; ++j) copiesOnly = copiesOnly && jobs[j].storedOnly;
    if (n == 1 || copiesOnly) {
        for (int j = 0; j < n; ++j) output(j);
        return;
    }
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
        for (int j = range.start; j < range.end; ++j) output(j);
    });
}

void CornerDetector::detectAll(DetectionJob* jobs, int n, const DetectionThresholds& thr) {
    // The jobs that take the AVX2 full-resolution path are prepared here and run
    // together; every other job is an ordinary detect(). Jobs touch disjoint tables,
    // so the order of the two groups does not matter.
    const int T = thr[1];
    std::vector<DetectionJob> joint;
    for (int j = 0; j < n; ++j) {
        DetectionJob& job = jobs[j];
        CornerDetector& d = *job.detector;
        const bool eligible = fastFullResolution(thr, d.width_, d.height_) &&
                              detectorSimd() >= DetectorSimd::Avx2 &&
                              job.image->height() >= d.height_ &&
                              job.map->rowCount() >= d.height_ && job.map->colCount() >= d.width_;
        if (!eligible) {
            d.detect(*job.image, *job.map, *job.cornerX, *job.cornerY, thr);
            continue;
        }
        d.count_ = 0;
        d.maximaListed_ = false;
        d.clearFrame();
        joint.push_back(job);
    }
    if (!joint.empty()) detectJointAvx2(joint.data(), static_cast<int>(joint.size()), T);
}

void CornerDetector::clearFrame() {
    if (frameClear_) return;
    clearResponseFrame(responses_, PixelMargin);
    frameClear_ = true;
}

CornerDetector::CornerDetector(int width, int height)
    : blockSums_(allocIntTable(std::max(width, 0) / 4, std::max(height, 0) / 4)),
      responses_(allocIntTable(std::max(width, 0), std::max(height, 0))),
      blockResponses_(allocIntTable(std::max(width, 0) / 4, std::max(height, 0) / 4)),
      width_(std::max(width, 0)),
      height_(std::max(height, 0)) {}

namespace {

// Ints of a cols x rows table rounded up to whole cache lines (16 ints).
std::size_t tableInts(int cols, int rows) {
    return alignedBytes(static_cast<std::size_t>(std::max(cols, 0)) *
                        static_cast<std::size_t>(std::max(rows, 0)) * sizeof(std::int32_t)) /
           sizeof(std::int32_t);
}

}  // namespace

std::size_t CornerDetector::storageInts(int width, int height) {
    const int w = std::max(width, 0), h = std::max(height, 0);
    return 2 * tableInts(w / 4, h / 4) + tableInts(w, h);
}

// The tables in the order block sums, responses, block responses.
CornerDetector::CornerDetector(int width, int height, std::int32_t* storage)
    : blockSums_(std::max(width, 0) / 4, std::max(height, 0) / 4, storage, 0),
      responses_(std::max(width, 0), std::max(height, 0),
                 storage + tableInts(std::max(width, 0) / 4, std::max(height, 0) / 4), 0),
      blockResponses_(std::max(width, 0) / 4, std::max(height, 0) / 4,
                      storage + tableInts(std::max(width, 0) / 4, std::max(height, 0) / 4) +
                          tableInts(std::max(width, 0), std::max(height, 0)),
                      0),
      width_(std::max(width, 0)),
      height_(std::max(height, 0)) {}

void CornerDetector::detect(const RowTable& image, ByteTable& cornerMap, CornerCoords& cornerX,
                            CornerCoords& cornerY, const DetectionThresholds& thr) {
    count_ = 0;
    maximaListed_ = false;
    const int T = thr[1];
    const bool fastRows = fastFullResolution(thr, width_, height_);
    const bool refused =
        image.height() < height_ || cornerMap.rowCount() < height_ || cornerMap.colCount() < width_;
    if (fastRows && !refused) {
        clearFrame();
    } else {
        // The other forms may write the frame's cells too.
        responses_.fill(0);
        frameClear_ = false;
    }
    if (refused) {
        std::fprintf(stderr,
                     "corner detection refused: image or map smaller than the detector's %dx%d\n",
                     width_, height_);
        return;
    }
    if (fastRows) {
        // Bands of rows on OpenCV's threads (in order with one thread): each pixel's
        // response depends on the image alone, and the bands' positive lists are joined
        // in band order, which is raster order.
        constexpr int Band = 32;
        const int r0 = PixelMargin, r1 = height_ - PixelMargin - 1;
        if (detectorSimd() >= DetectorSimd::Avx2) {
            DetectionJob job{this, &image, &cornerMap, &cornerX, &cornerY};
            detectJointAvx2(&job, 1, T);
            return;
        }
        const int bands = r1 >= r0 ? (r1 - r0) / Band + 1 : 0;
        bandPositives_.resize(static_cast<std::size_t>(bands));
        cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b) {
                std::vector<std::int32_t>& list = bandPositives_[static_cast<std::size_t>(b)];
                list.clear();
                for (int r = r0 + b * Band; r <= std::min(r1, r0 + b * Band + Band - 1); ++r)
                    responseRowFast(image, r, PixelMargin, width_ - PixelMargin - 1, T,
                                    responses_[r], width_, list);
            }
        });
        // Then, with every response known, each band keeps the positives that are local
        // maxima (the test reads the table alone); the suppression below tests the
        // few that remain again and writes the map and the corners in raster order.
        cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b) {
                std::vector<std::int32_t>& list = bandPositives_[static_cast<std::size_t>(b)];
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](std::int32_t p) {
#if defined(__SSE2__)
                                              return !isMaximum3Fast(responses_, p / width_,
                                                                     p % width_);
#else
                                              return !isLocalMaximumUnchecked(
                                                  responses_, p / width_, p % width_,
                                                  SuppressionRadius);
#endif
                                          }),
                           list.end());
            }
        });
        positives_.clear();
        for (const std::vector<std::int32_t>& list : bandPositives_)
            positives_.insert(positives_.end(), list.begin(), list.end());
        // The responses outside the loop's range are 0, so the positives that are not in
        // positives_ are no maxima.
        suppressRadius3Fast(responses_, cornerMap, cornerX, cornerY, count_, width_, height_,
                            &positives_);
        maximaListed_ = true;
        return;
    } else if (thr[0] <= 0) {
        for (int r = PixelMargin; r <= height_ - PixelMargin - 1; ++r) {
            int* out = responses_[r];
            for (int c = PixelMargin; c <= width_ - PixelMargin - 1; ++c)
                out[c] = pixelResponseUnchecked(image, r, c, T, false);
        }
    } else {
        const int w4 = width_ / 4;
        const int h4 = height_ / 4;
        blockResponses_.fill(0);
        for (int bi = 0; bi < h4; ++bi) {
            for (int bj = 0; bj < w4; ++bj) {
                int sum = 0;
                for (int m = 0; m < 4; ++m) {
                    const std::uint8_t* row = image[4 * bi + m];
                    for (int d = 0; d < 4; ++d) sum += row[4 * bj + d];
                }
                blockSums_[bi][bj] = sum;
            }
        }
        // The block sums of 16 pixels are compared with 16 x the coarse threshold
        // (clamped so that a huge threshold rejects instead of overflowing).
        const std::int64_t U64 = static_cast<std::int64_t>(thr[0]) * 16;
        const int U =
            static_cast<int>(std::min<std::int64_t>(U64, std::numeric_limits<int>::max()));
        for (int bi = BlockMargin; bi <= h4 - BlockMargin - 1; ++bi) {
            for (int bj = BlockMargin; bj <= w4 - BlockMargin - 1; ++bj) {
                const int v = blockResponse(blockSums_, bi, bj, U);
                blockResponses_[bi][bj] = v;
                if (v <= 0) continue;
                for (int l = 0; l < 4; ++l)
                    for (int m = 0; m < 4; ++m)
                        responses_[4 * bi + l][4 * bj + m] =
                            pixelResponseUnchecked(image, 4 * bi + l, 4 * bj + m, T, false);
            }
        }
    }
    suppressNonMaxima(responses_, cornerMap, cornerX, cornerY, count_, width_, height_,
                      SuppressionRadius);
}

int CornerDetector::pixelResponse(const RowTable& image, int r, int c, int T, bool closedForm) {
    if (!image.holds(r, c, 2)) return 0;
    return pixelResponseUnchecked(image, r, c, T, closedForm);
}

int CornerDetector::radius2Response(const RowTable& image, int r, int c, int T) {
    if (!image.holds(r, c, 2)) return 0;
    return radius2Unchecked(image, r, c, T);
}

int CornerDetector::blockResponse(const IntTable& sums, int r, int c, int threshold) {
    if (r < 1 || c < 1 || r + 1 >= sums.rowCount() || c + 1 >= sums.colCount()) return 0;
    // 64-bit terms: exact for cell values below 2^29 in magnitude (block sums of
    // grey images are at most 16 * 255); the result saturates at the int range.
    const std::int64_t C = sums[r][c];
    const std::int64_t h = square(C - sums[r][c + 1]) + square(C - sums[r][c - 1]);
    const std::int64_t v = square(C - sums[r + 1][c]) + square(C - sums[r - 1][c]);
    const std::int64_t m1 = std::min(h, v);
    if (m1 <= threshold) return 0;
    const std::int64_t d1 = square(C - sums[r + 1][c + 1]) + square(C - sums[r - 1][c - 1]);
    const std::int64_t d2 = square(C - sums[r + 1][c - 1]) + square(C - sums[r - 1][c + 1]);
    const std::int64_t m2 = std::min(d1, d2);
    if (m2 <= threshold) return 0;
    return static_cast<int>(
        std::min<std::int64_t>(std::min(m1, m2), std::numeric_limits<int>::max()));
}

void suppressNonMaxima(const IntTable& responses, ByteTable& map, CornerCoords& cornerX,
                       CornerCoords& cornerY, int& count, int width, int height, int radius) {
    count = 0;
    if (radius == SuppressionRadius && fastPaths()) {
        const int h = std::min({height, responses.rowCount(), map.rowCount()});
        const int w = std::min({width, responses.colCount(), map.colCount()});
        suppressRadius3Fast(responses, map, cornerX, cornerY, count, w, h);
        return;
    }
    if (radius != 2 && radius != 3) {
        // No cell can be a maximum; the examined range still reads as "no corner".
        // The range is clipped to the tables so that a radius <= 0 writes nothing outside.
        const int lo = std::max(radius, 0);
        const int h = std::min({height, responses.rowCount(), map.rowCount()});
        const int w = std::min({width, responses.colCount(), map.colCount()});
        for (int y = lo; y <= h - radius - 1 && y < h; ++y)
            for (int x = lo; x <= w - radius - 1 && x < w; ++x) map[y][x] = 0;
        return;
    }
    const int h = std::min({height, responses.rowCount(), map.rowCount()});
    const int w = std::min({width, responses.colCount(), map.colCount()});
    int n = 0;
    for (int y = radius; y <= h - radius - 1; ++y) {
        std::uint8_t* mapRow = map[y];
        const int* respRow = responses[y];
        for (int x = radius; x <= w - radius - 1; ++x) {
            // Most cells are 0; test that before the window.
            const bool peak = respRow[x] > 0 && isLocalMaximumUnchecked(responses, y, x, radius);
            mapRow[x] = peak ? 1 : 0;
            if (!peak) continue;
            if (n < MaxCorners) {
                cornerX[static_cast<std::size_t>(n)] = x;
                cornerY[static_cast<std::size_t>(n)] = y;
            }
            ++n;
        }
    }
    count = n;
    // Position codes after all maxima are known, so a code never hides a later test.
    // Maxima are never 8-neighbours of each other, so no 1 is overwritten.
    for (int y = radius; y <= h - radius - 1; ++y)
        for (int x = radius; x <= w - radius - 1; ++x)
            if (map[y][x] == 1) writePositionCodes(map, x, y);
}

bool isLocalMaximum(const IntTable& responses, int r, int c, int radius) {
    if (radius != 2 && radius != 3) return false;
    if (r < radius || c < radius || r + radius >= responses.rowCount() ||
        c + radius >= responses.colCount())
        return false;
    return isLocalMaximumUnchecked(responses, r, c, radius);
}

}  // namespace scenediff
