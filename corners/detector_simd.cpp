#include "corners/detector_simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCENEDIFF_HAVE_X86 1
#endif

#include "corners/window_halves.h"

namespace scenediff {
namespace detector_simd {

#if defined(SCENEDIFF_HAVE_X86)

bool avx2Supported() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

namespace {

#define AVX2 __attribute__((target("avx2"))) inline

// Sixteen grey values as 16-bit lanes.
AVX2 __m256i grey16(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}


// 16-bit lanes with all bits set where d1^2 + d2^2 > T, for differences |d| <= 255:
// each square is at most 255^2 < 2^16 (the low half of the product is the square),
// and a sum saturated at 65535 is still above T whenever the true sum is.
AVX2 __m256i lineAbove(__m256i d1, __m256i d2, __m256i thr16) {
    const __m256i sum =
        _mm256_adds_epu16(_mm256_mullo_epi16(d1, d1), _mm256_mullo_epi16(d2, d2));
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_xor_si256(_mm256_cmpeq_epi16(_mm256_subs_epu16(sum, thr16), zero),
                            _mm256_cmpeq_epi16(zero, zero));
}

// line - B^2 / (other - line - 2B) for four lanes, in double in the scalar order and
// rounded to single precision. Every operand is an integer far below 2^53, so the
// conversions, B^2 and the denominator are exact; the division and the subtraction
// round once each, as the scalar ones do (no contraction: no FMA in this target).
AVX2 __m128 refineFour(__m128i line, __m128i other, __m128i B) {
    const __m256d l = _mm256_cvtepi32_pd(line), o = _mm256_cvtepi32_pd(other),
                  b = _mm256_cvtepi32_pd(B);
    const __m256d q = _mm256_div_pd(_mm256_mul_pd(b, b),
                                    _mm256_sub_pd(_mm256_sub_pd(o, l),
                                                  _mm256_mul_pd(_mm256_set1_pd(2.0), b)));
    return _mm256_cvtpd_ps(_mm256_sub_pd(l, q));
}

// One slot of eight pixels: the refined value where B < 0 and other - line - B > 0,
// else the slot's start (single precision, exact for these integers).
AVX2 __m256 slot(__m256i start, __m256i line, __m256i other, __m256i B) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i use = _mm256_and_si256(
        _mm256_cmpgt_epi32(zero, B),
        _mm256_cmpgt_epi32(_mm256_sub_epi32(_mm256_sub_epi32(other, line), B), zero));
    const __m256 plain = _mm256_cvtepi32_ps(start);
    if (_mm256_testz_si256(use, use)) return plain;
    const __m128 lo = refineFour(_mm256_castsi256_si128(line), _mm256_castsi256_si128(other),
                                 _mm256_castsi256_si128(B));
    const __m128 hi =
        refineFour(_mm256_extracti128_si256(line, 1), _mm256_extracti128_si256(other, 1),
                   _mm256_extracti128_si256(B, 1));
    return _mm256_blendv_ps(plain, _mm256_set_m128(hi, lo), _mm256_castsi256_ps(use));
}

// Lanes where x * y > u * v, the products of the 32-bit lanes formed exactly in 64 bits
// (even lanes directly, odd lanes after a shift down).
AVX2 __m256i productGreater(__m256i x, __m256i y, __m256i u, __m256i v) {
    const __m256i even = _mm256_cmpgt_epi64(_mm256_mul_epi32(x, y), _mm256_mul_epi32(u, v));
    const __m256i odd = _mm256_cmpgt_epi64(
        _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)),
        _mm256_mul_epi32(_mm256_srli_epi64(u, 32), _mm256_srli_epi64(v, 32)));
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// Pixel order of the paired forms. Interleaving two vectors of sixteen 16-bit lanes
// (unpacklo/unpackhi) gives (first, second) pairs of pixels 0..3 and 8..11 in the low
// part and of pixels 4..7 and 12..15 in the high part; madd of such pairs gives the
// exact int32 sum of the two products per pixel, in that order.
AVX2 __m256i pairsLow(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
AVX2 __m256i pairsHigh(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }

// One pair of adjacent radius-2 lines A -> B of eight pixels, each line given as its
// (a, a') pairs. With P = aA (aB - aA) + aA' (aB' - aA') and t = rB - rA - P (exact
// in 32 bits), the pair value is v = rA - floor(P^2 / D), D = t - P > 0, where P < 0
// and t > 0, else min(rA, rB). Only two questions about v are ever asked, and both
// are answered without the division, exactly, since floor(x) >= k <=> x >= k for an
// integer k:
//   v <= T  <=>  floor(P^2 / D) >= rA - T  <=>  P^2 >= (rA - T) D;
//   v == 0  <=>  rA D <= P^2 < (rA + 1) D.
// The products reach about 2^37 and are formed in 64 bits.
AVX2 __m256i pairAtMost(__m256i lineA, __m256i lineB, __m256i rA, __m256i rB, __m256i thr,
                        __m256i thr1, __m256i* isZero) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i P = _mm256_madd_epi16(lineA, _mm256_sub_epi16(lineB, lineA));
    const __m256i t = _mm256_sub_epi32(_mm256_sub_epi32(rB, rA), P);
    const __m256i use = _mm256_and_si256(_mm256_cmpgt_epi32(zero, P), _mm256_cmpgt_epi32(t, zero));
    const __m256i D = _mm256_sub_epi32(t, P);
    const __m256i plain = _mm256_min_epi32(rA, rB);
    const __m256i ones = _mm256_cmpeq_epi32(zero, zero);
    if (isZero) {
        const __m256i refinedZero = _mm256_andnot_si256(
            productGreater(rA, D, P, P),
            productGreater(_mm256_add_epi32(rA, _mm256_set1_epi32(1)), D, P, P));
        *isZero = _mm256_blendv_epi8(_mm256_cmpeq_epi32(plain, zero), refinedZero, use);
        return zero;
    }
    const __m256i refinedAtMost =
        _mm256_xor_si256(productGreater(_mm256_sub_epi32(rA, thr), D, P, P), ones);
    return _mm256_blendv_epi8(_mm256_cmpgt_epi32(thr1, plain), refinedAtMost, use);
}

// The radius-2 confirmation of eight pixels from their six lines as (a_k, a_k')
// pairs, reduced to what the caller asks: whether it returns 0. Lanes are rejected
// when one of r1..r5 or of the first five pair values is <= T (T >= 0), or when the
// sixth pair value is 0 (with the first five above T >= 0 the minimum is 0 only then).
// line1r is line 1 with its ends exchanged. Returns all bits set in confirmed lanes.
AVX2 __m256i radius2Eight(const __m256i (&line)[6], __m256i line1r, int T) {
    const __m256i thr = _mm256_set1_epi32(T);
    const __m256i thr1 = _mm256_set1_epi32(T + 1);  // x <= T  <=>  T + 1 > x
    __m256i rr[6];
    __m256i reject = _mm256_setzero_si256();
    for (int k = 0; k < 6; ++k) {
        rr[k] = _mm256_madd_epi16(line[k], line[k]);
        if (k < 5) reject = _mm256_or_si256(reject, _mm256_cmpgt_epi32(thr1, rr[k]));
    }
    // Lines in angular order 1, 3, 4, 2, 5, 6 (indices 0, 2, 3, 1, 4, 5), then line 1
    // with its ends exchanged after line 6.
    static constexpr int Order[5][2] = {{0, 2}, {2, 3}, {3, 1}, {1, 4}, {4, 5}};
    for (int p = 0; p < 5; ++p) {
        const int A = Order[p][0], B = Order[p][1];
        reject = _mm256_or_si256(
            reject, pairAtMost(line[A], line[B], rr[A], rr[B], thr, thr1, nullptr));
    }
    __m256i sixthZero;
    pairAtMost(line[5], line1r, rr[5], rr[0], thr, thr1, &sixthZero);
    reject = _mm256_or_si256(reject, sixthZero);
    return _mm256_xor_si256(reject, _mm256_cmpeq_epi32(reject, reject));
}

// The radius-1 response of eight pixels from their differences as pairs: ew = (e, w),
// sn = (s, n), senw = (se, nw), swne = (sw, ne), we = (w, e); R as the scalar form
// gives it for the pixels that pass all four line tests (other lanes: meaningless).
AVX2 __m256i refineEight(__m256i ew, __m256i sn, __m256i senw, __m256i swne, __m256i we, int T) {
    const __m256i rH = _mm256_madd_epi16(ew, ew);
    const __m256i rV = _mm256_madd_epi16(sn, sn);
    const __m256i rD1 = _mm256_madd_epi16(senw, senw);
    const __m256i rD2 = _mm256_madd_epi16(swne, swne);
    const __m256i B1 = _mm256_sub_epi32(_mm256_madd_epi16(ew, senw), rH);
    const __m256i B2 = _mm256_sub_epi32(_mm256_madd_epi16(sn, senw), rV);
    const __m256i B3 = _mm256_sub_epi32(_mm256_madd_epi16(sn, swne), rV);
    const __m256i B4 = _mm256_sub_epi32(_mm256_madd_epi16(we, swne), rH);
    // The slots start as rH, rV, rD1, rD2; the column-to-second-diagonal value goes
    // into the third.
    const __m256 s1 = slot(rH, rH, rD1, B1);
    const __m256 s2 = slot(rV, rV, rD1, B2);
    const __m256 s3 = slot(rD1, rV, rD2, B3);
    const __m256 s4 = slot(rD2, rH, rD2, B4);
    const __m256 R = _mm256_min_ps(_mm256_min_ps(s1, s2), _mm256_min_ps(s3, s4));
    // T < 65535 is exact in single precision, so this is the scalar's double comparison;
    // a minimum equal to T passes.
    const __m256 keep = _mm256_cmp_ps(R, _mm256_set1_ps(static_cast<float>(T)), _CMP_GE_OQ);
    return _mm256_cvttps_epi32(_mm256_and_ps(keep, R));
}

// The sixteen pixels at column c of row r.
AVX2 void responseBlock(const RowTable& image, int r, int c, int T, __m256i thr16,
                        std::int32_t* out) {
    const std::uint8_t* up = image[r - 1];
    const std::uint8_t* mid = image[r];
    const std::uint8_t* down = image[r + 1];
    const __m256i C = grey16(mid + c);
    const __m256i e = _mm256_sub_epi16(grey16(mid + c + 1), C);
    const __m256i w = _mm256_sub_epi16(grey16(mid + c - 1), C);
    __m256i* dst0 = reinterpret_cast<__m256i*>(out + c);
    __m256i* dst1 = reinterpret_cast<__m256i*>(out + c + 8);
    const __m256i zero = _mm256_setzero_si256();
    // Most pixels of a smooth image fail the row line already.
    const __m256i rowPass = lineAbove(e, w, thr16);
    if (_mm256_testz_si256(rowPass, rowPass)) {
        _mm256_storeu_si256(dst0, zero);
        _mm256_storeu_si256(dst1, zero);
        return;
    }
    const __m256i s = _mm256_sub_epi16(grey16(down + c), C);
    const __m256i n = _mm256_sub_epi16(grey16(up + c), C);
    const __m256i se = _mm256_sub_epi16(grey16(down + c + 1), C);
    const __m256i nw = _mm256_sub_epi16(grey16(up + c - 1), C);
    const __m256i sw = _mm256_sub_epi16(grey16(down + c - 1), C);
    const __m256i ne = _mm256_sub_epi16(grey16(up + c + 1), C);
    const __m256i pass16 =
        _mm256_and_si256(_mm256_and_si256(rowPass, lineAbove(s, n, thr16)),
                         _mm256_and_si256(lineAbove(se, nw, thr16), lineAbove(sw, ne, thr16)));
    if (_mm256_testz_si256(pass16, pass16)) {
        _mm256_storeu_si256(dst0, zero);
        _mm256_storeu_si256(dst1, zero);
        return;
    }
    // Part 0 holds pixels 0..3, 8..11, part 1 pixels 4..7, 12..15.
    __m256i R[2], positive[2];
    for (int part = 0; part < 2; ++part) {
        const bool hi = part != 0;
        const __m256i pass = hi ? pairsHigh(pass16, pass16) : pairsLow(pass16, pass16);
        R[part] = zero;
        positive[part] = zero;
        if (_mm256_testz_si256(pass, pass)) continue;
        const __m256i ew = hi ? pairsHigh(e, w) : pairsLow(e, w);
        const __m256i sn = hi ? pairsHigh(s, n) : pairsLow(s, n);
        const __m256i senw = hi ? pairsHigh(se, nw) : pairsLow(se, nw);
        const __m256i swne = hi ? pairsHigh(sw, ne) : pairsLow(sw, ne);
        const __m256i we = hi ? pairsHigh(w, e) : pairsLow(w, e);
        R[part] = refineEight(ew, sn, senw, swne, we, T);
        positive[part] = _mm256_and_si256(pass, _mm256_cmpgt_epi32(R[part], zero));
    }
    const __m256i anyPositive = _mm256_or_si256(positive[0], positive[1]);
    if (!_mm256_testz_si256(anyPositive, anyPositive)) {
        // The two ends of each radius-2 line as (row, column) offsets, lines 1..6.
        static constexpr int Ends[6][4] = {{0, 2, 0, -2},  {2, 0, -2, 0},  {1, 2, -1, -2},
                                           {2, 1, -2, -1}, {2, -1, -2, 1}, {1, -2, -1, 2}};
        __m256i a[6], ap[6];
        for (int k = 0; k < 6; ++k) {
            a[k] = _mm256_sub_epi16(grey16(image[r + Ends[k][0]] + c + Ends[k][1]), C);
            ap[k] = _mm256_sub_epi16(grey16(image[r + Ends[k][2]] + c + Ends[k][3]), C);
        }
        for (int part = 0; part < 2; ++part) {
            if (_mm256_testz_si256(positive[part], positive[part])) continue;
            const bool hi = part != 0;
            __m256i line[6];
            for (int k = 0; k < 6; ++k) line[k] = hi ? pairsHigh(a[k], ap[k]) : pairsLow(a[k], ap[k]);
            const __m256i line1r = hi ? pairsHigh(ap[0], a[0]) : pairsLow(ap[0], a[0]);
            const __m256i keep = _mm256_and_si256(positive[part], radius2Eight(line, line1r, T));
            R[part] = _mm256_and_si256(keep, R[part]);
        }
    } else {
        R[0] = R[1] = zero;
    }
    // Back to pixel order: 0..3 with 4..7, 8..11 with 12..15. Lanes that failed a line
    // test or the confirmation are 0.
    const __m256i R0 = _mm256_and_si256(R[0], positive[0]);
    const __m256i R1 = _mm256_and_si256(R[1], positive[1]);
    _mm256_storeu_si256(dst0, _mm256_permute2x128_si256(R0, R1, 0x20));
    _mm256_storeu_si256(dst1, _mm256_permute2x128_si256(R0, R1, 0x31));
}

// Lanes of eight centres a that are not beaten by the cells at offset (dr, dc): a > v
// for a cell of the strict half, a >= v for one of the non-strict half.
AVX2 __m256i passStrict(__m256i a, const std::int32_t* p) {
    return _mm256_cmpgt_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
AVX2 __m256i failLoose(__m256i a, const std::int32_t* p) {
    return _mm256_cmpgt_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), a);
}

}  // namespace

__attribute__((target("avx2"))) int responseRowAvx2(const RowTable& image, int r, int c0, int c1,
                                                    int T, std::int32_t* out) {
    if (c1 - c0 + 1 < 16) return c0;
    const __m256i thr16 = _mm256_set1_epi16(static_cast<short>(static_cast<unsigned short>(T)));
    int c = c0;
    for (; c + 15 <= c1; c += 16) responseBlock(image, r, c, T, thr16, out);
    // The last sixteen again, ending at c1: the overlap is rewritten with the same values.
    if (c <= c1) responseBlock(image, r, c1 - 15, T, thr16, out);
    return c1 + 1;
}

__attribute__((target("avx2"))) int maximaRowAvx2(const IntTable& t, int y, int x0, int x1,
                                                  int width, std::vector<std::int32_t>& maxima) {
    using window_halves::Loose3;
    using window_halves::Strict3;
    const int* rows[7];
    for (int dr = -3; dr <= 3; ++dr) rows[dr + 3] = t[y + dr];
    const __m256i zero = _mm256_setzero_si256();
    int x = x0;
    for (; x + 7 <= x1; x += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[3] + x));
        __m256i ok = _mm256_cmpgt_epi32(a, zero);
        if (_mm256_testz_si256(ok, ok)) continue;
        // The nearest cells first (most candidates fail on a direct neighbour), then
        // the rest of each half; every cell must pass, so the order does not matter.
        for (int k = 0; k < 4; ++k) {
            ok = _mm256_and_si256(ok, passStrict(a, rows[3 + Strict3[k].dr] + x + Strict3[k].dc));
            ok = _mm256_andnot_si256(failLoose(a, rows[3 + Loose3[k].dr] + x + Loose3[k].dc), ok);
        }
        if (_mm256_testz_si256(ok, ok)) continue;
        for (int k = 4; k < 18; ++k) {
            ok = _mm256_and_si256(ok, passStrict(a, rows[3 + Strict3[k].dr] + x + Strict3[k].dc));
            ok = _mm256_andnot_si256(failLoose(a, rows[3 + Loose3[k].dr] + x + Loose3[k].dc), ok);
        }
        unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
        while (bits != 0) {
            const int k = __builtin_ctz(bits);
            bits &= bits - 1;
            maxima.push_back(y * width + x + k);
        }
    }
    return x;
}

namespace {

AVX2 __m256i load8(const std::int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Maxima of three and of five cells of one table row, centred on each column
// x0..x1 (x1 - x0 >= 7): m3[x] = max(row[x-1..x+1]), m5[x] = max(row[x-2..x+2]). The
// columns go eight at a time, the last eight again ending at x1 (same values).
AVX2 void rowMaxima(const std::int32_t* row, int x0, int x1, std::int32_t* m3, std::int32_t* m5) {
    for (int x = x0;; x += 8) {
        if (x + 7 > x1) x = x1 - 7;
        const __m256i three =
            _mm256_max_epi32(_mm256_max_epi32(load8(row + x - 1), load8(row + x)), load8(row + x + 1));
        const __m256i five = _mm256_max_epi32(
            three, _mm256_max_epi32(load8(row + x - 2), load8(row + x + 2)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(m3 + x), three);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(m5 + x), five);
        if (x + 7 >= x1) break;
    }
}

}  // namespace

__attribute__((target("avx2"))) bool maximaBandAvx2(const IntTable& t, int y0, int y1, int x0,
                                                   int x1, int width,
                                                   std::vector<std::int32_t>& maxima) {
    if (x1 - x0 + 1 < 8 || y1 < y0) return false;
    // Row maxima of three and five cells for the seven rows around the centre row,
    // in a ring of eight rows, each over columns x0-2..x1+2.
    const int lo = x0 - 2, span = x1 - x0 + 5;
    std::vector<std::int32_t> ring(static_cast<std::size_t>(16) * span);
    auto m3 = [&](int y) { return ring.data() + static_cast<std::size_t>(y & 7) * span - lo; };
    auto m5 = [&](int y) { return ring.data() + static_cast<std::size_t>(8 + (y & 7)) * span - lo; };
    for (int y = y0 - 3; y < y0 + 3; ++y) rowMaxima(t[y], lo, x1 + 2, m3(y), m5(y));
    const __m256i zero = _mm256_setzero_si256();
    for (int y = y0; y <= y1; ++y) {
        rowMaxima(t[y + 3], lo, x1 + 2, m3(y + 3), m5(y + 3));
        const std::int32_t* row = t[y];
        const std::int32_t* above = t[y - 1];
        const std::int32_t* below = t[y + 1];
        const std::int32_t *m3a = m3(y - 3), *m5a = m5(y - 2), *m5b = m5(y - 1), *m3c = m3(y),
                           *m5d = m5(y + 1), *m5e = m5(y + 2), *m3f = m3(y + 3);
        int next = x0;  // first column not yet reported
        for (int x = x0;; x += 8) {
            if (x + 7 > x1) x = x1 - 7;
            const __m256i a = load8(row + x);
            __m256i ok = _mm256_cmpgt_epi32(a, zero);
            if (!_mm256_testz_si256(ok, ok)) {
                // The window's two halves as maxima of row segments (see window_halves):
                // non-strict: row -3 columns -1..1, row -2 -2..2, row -1 -3..1,
                // row 0 -3..-1, row +1 -3..-2; strict: row -1 2..3, row 0 1..3,
                // row +1 -1..3, row +2 -2..2, row +3 -1..1. a >= every non-strict cell
                // and a > every strict cell is a >= the one maximum and > the other.
                const __m256i loose = _mm256_max_epi32(
                    _mm256_max_epi32(_mm256_max_epi32(load8(m3a + x), load8(m5a + x)),
                                     _mm256_max_epi32(load8(m5b + x - 1), load8(m3c + x - 2))),
                    _mm256_max_epi32(load8(below + x - 3), load8(below + x - 2)));
                const __m256i strict = _mm256_max_epi32(
                    _mm256_max_epi32(_mm256_max_epi32(load8(above + x + 2), load8(above + x + 3)),
                                     _mm256_max_epi32(load8(m3c + x + 2), load8(m5d + x + 1))),
                    _mm256_max_epi32(load8(m5e + x), load8(m3f + x)));
                ok = _mm256_and_si256(ok, _mm256_cmpgt_epi32(a, strict));
                ok = _mm256_andnot_si256(_mm256_cmpgt_epi32(loose, a), ok);
                unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
                // The last eight may overlap columns already reported.
                if (x < next) bits &= ~0u << (next - x);
                while (bits != 0) {
                    const int k = __builtin_ctz(bits);
                    bits &= bits - 1;
                    maxima.push_back(y * width + x + k);
                }
            }
            next = x + 8;
            if (x + 7 >= x1) break;
        }
    }
    return true;
}

#else

bool avx2Supported() { return false; }
int responseRowAvx2(const RowTable&, int, int c0, int, int, std::int32_t*) { return c0; }
int maximaRowAvx2(const IntTable&, int, int x0, int, int, std::vector<std::int32_t>&) {
    return x0;
}
bool maximaBandAvx2(const IntTable&, int, int, int, int, int, std::vector<std::int32_t>&) {
    return false;
}

#endif

}  // namespace detector_simd
}  // namespace scenediff
