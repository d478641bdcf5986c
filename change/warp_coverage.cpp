#include "change/warp_coverage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/version.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "change/image_rows.h"
#include "numeric/fast_paths.h"
#include "numeric/parallel_strips.h"

namespace scenediff {
namespace {

// The source-position map of the driver's warp, computed the way cv::warpPerspective
// (OpenCV 4.6, no hardware abstraction layer) computes it, so that the fast warp and
// the fast coverage give its pixels bit for bit: the inverse of M by cv::invert
// (a singular M gives the zero matrix there, as here); destination blocks of bw0
// columns, each starting its row sums at the block's first column; the position in
// 1/32 pixel as (X0 + M0 * x1) * (32 / W), clamped to the int range and rounded to
// nearest even; then taps X >> 5 and weights from X & 31.
struct SourceMap {
    double M[9] = {};
    int blockWidth = 0;
    bool usable = false;  // false: use cv::warpPerspective itself
};

constexpr int TabBits = 5;  // OpenCV's INTER_BITS: positions in 1/32 pixel
constexpr int TabSize = 1 << TabBits;
constexpr int RemapShift = 15;  // OpenCV's INTER_REMAP_COEF_BITS: weights sum to 2^15

// The arithmetic above is OpenCV 4.6's own; another version, or a build that hands the
// warp to Intel's IPP, may round differently, so the fast path is for 4.6 without IPP.
constexpr bool KnownWarpArithmetic = CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR == 6;

SourceMap sourceMap(const cv::Mat& H, cv::Size dst) {
    SourceMap map;
    if (!KnownWarpArithmetic || cv::ipp::useIPP()) return map;
    if (H.rows != 3 || H.cols != 3 || H.channels() != 1 || dst.width <= 0 || dst.height <= 0)
        return map;
    cv::Mat inv;
    H.convertTo(inv, CV_64F);
    cv::invert(inv, inv);
    for (int k = 0; k < 9; ++k) {
        map.M[k] = inv.at<double>(k / 3, k % 3);
        if (!std::isfinite(map.M[k])) return map;
    }
    // OpenCV's block shape for the warp: 32 * 32 pixels, at most 16 rows high.
    constexpr int BlockSize = 32;
    const int bh0 = std::min(BlockSize / 2, dst.height);
    map.blockWidth = std::min(BlockSize * BlockSize / bh0, dst.width);
    map.usable = true;
    return map;
}

// Rounds to the nearest int, ties to even, as cvRound does (the current rounding
// mode, which nothing in the system changes); v is within the int range.
inline int roundToInt(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_si32(_mm_set_sd(v));
#else
    return static_cast<int>(std::nearbyint(v));
#endif
}

// One block of a destination row: the row sums at the block's first column and the
// affine map's single factor 32 / W0.
struct BlockStart {
    double X0 = 0.0, Y0 = 0.0, W0 = 0.0, wAffine = 0.0;
    bool affine = false;
};

#if defined(__x86_64__) || defined(__i386__)
#define SCENEDIFF_WARP_WIDE 1
// The positions of columns x1 = 0, 1, ... of a block, four (AVX2) or eight (AVX-512F)
// at a time: for each lane the same IEEE operations in the same order as the scalar
// form, so the same doubles and the same rounded ints. Both stop before the last
// partial vector and return the column they reached; nan collects NaN positions.
__attribute__((target("avx2"))) int blockPositionsAvx2(const double* M, const BlockStart& b, int bw,
                                                       int* X, int* Y, bool& nan) {
    constexpr double IntMin = std::numeric_limits<int>::min();
    constexpr double IntMax = std::numeric_limits<int>::max();
    const __m256d tab = _mm256_set1_pd(TabSize), vzero = _mm256_setzero_pd();
    const __m256d lo = _mm256_set1_pd(IntMin), hi = _mm256_set1_pd(IntMax);
    const __m256d m0 = _mm256_set1_pd(M[0]), m3 = _mm256_set1_pd(M[3]), m6 = _mm256_set1_pd(M[6]);
    const __m256d x0v = _mm256_set1_pd(b.X0), y0v = _mm256_set1_pd(b.Y0);
    const __m256d w0v = _mm256_set1_pd(b.W0), wa = _mm256_set1_pd(b.wAffine);
    const __m256d four = _mm256_set1_pd(4.0);
    __m256d bad = vzero;
    __m256d xv = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    int x1 = 0;
    for (; x1 + 3 < bw; x1 += 4, xv = _mm256_add_pd(xv, four)) {
        __m256d w = wa;
        if (!b.affine) {
            w = _mm256_add_pd(w0v, _mm256_mul_pd(m6, xv));
            // W ? 32 / W : 0 (NaN counts as non-zero, as W != 0.0 does)
            w = _mm256_and_pd(_mm256_cmp_pd(w, vzero, _CMP_NEQ_UQ), _mm256_div_pd(tab, w));
        }
        const __m256d fx = _mm256_mul_pd(_mm256_add_pd(x0v, _mm256_mul_pd(m0, xv)), w);
        const __m256d fy = _mm256_mul_pd(_mm256_add_pd(y0v, _mm256_mul_pd(m3, xv)), w);
        bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(fx, fx, _CMP_UNORD_Q),
                                             _mm256_cmp_pd(fy, fy, _CMP_UNORD_Q)));
        // min(INT_MAX, v) then max(INT_MIN, .), rounded to nearest even.
        const __m128i ix = _mm256_cvtpd_epi32(_mm256_max_pd(_mm256_min_pd(fx, hi), lo));
        const __m128i iy = _mm256_cvtpd_epi32(_mm256_max_pd(_mm256_min_pd(fy, hi), lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(X + x1), ix);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Y + x1), iy);
    }
    if (_mm256_movemask_pd(bad) != 0) nan = true;
    return x1;
}

__attribute__((target("avx2,avx512f"))) int blockPositionsAvx512(const double* M,
                                                                 const BlockStart& b, int bw,
                                                                 int* X, int* Y, bool& nan) {
    constexpr double IntMin = std::numeric_limits<int>::min();
    constexpr double IntMax = std::numeric_limits<int>::max();
    const __m512d tab = _mm512_set1_pd(TabSize), vzero = _mm512_setzero_pd();
    const __m512d lo = _mm512_set1_pd(IntMin), hi = _mm512_set1_pd(IntMax);
    const __m512d m0 = _mm512_set1_pd(M[0]), m3 = _mm512_set1_pd(M[3]), m6 = _mm512_set1_pd(M[6]);
    const __m512d x0v = _mm512_set1_pd(b.X0), y0v = _mm512_set1_pd(b.Y0);
    const __m512d w0v = _mm512_set1_pd(b.W0), wa = _mm512_set1_pd(b.wAffine);
    const __m512d eight = _mm512_set1_pd(8.0);
    __mmask8 bad = 0;
    __m512d xv = _mm512_set_pd(7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0);
    int x1 = 0;
    for (; x1 + 7 < bw; x1 += 8, xv = _mm512_add_pd(xv, eight)) {
        __m512d w = wa;
        if (!b.affine) {
            w = _mm512_add_pd(w0v, _mm512_mul_pd(m6, xv));
            // W ? 32 / W : 0, the lanes of W == 0 set to +0 as the mask of the SSE2 form does.
            const __mmask8 nonZero = _mm512_cmp_pd_mask(w, vzero, _CMP_NEQ_UQ);
            w = _mm512_maskz_div_pd(nonZero, tab, w);
        }
        const __m512d fx = _mm512_mul_pd(_mm512_add_pd(x0v, _mm512_mul_pd(m0, xv)), w);
        const __m512d fy = _mm512_mul_pd(_mm512_add_pd(y0v, _mm512_mul_pd(m3, xv)), w);
        bad = static_cast<__mmask8>(bad | _mm512_cmp_pd_mask(fx, fx, _CMP_UNORD_Q) |
                                    _mm512_cmp_pd_mask(fy, fy, _CMP_UNORD_Q));
        // The clamps of the narrower forms (min, then max) and their rounding, nearest
        // even. (The zero-masked forms with every lane selected are the plain ones; the
        // plain intrinsics draw a false uninitialised warning from GCC 12.)
        const __m256i ix = _mm512_maskz_cvtpd_epi32(
            0xFF, _mm512_maskz_max_pd(0xFF, _mm512_maskz_min_pd(0xFF, fx, hi), lo));
        const __m256i iy = _mm512_maskz_cvtpd_epi32(
            0xFF, _mm512_maskz_max_pd(0xFF, _mm512_maskz_min_pd(0xFF, fy, hi), lo));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(X + x1), ix);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Y + x1), iy);
    }
    if (bad != 0) nan = true;
    return x1;
}
#endif

bool supported(WarpSimd simd) {
    switch (simd) {
#if defined(SCENEDIFF_WARP_WIDE)
        case WarpSimd::Avx512:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
        case WarpSimd::Avx2:
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return simd == WarpSimd::Baseline;
    }
}

std::atomic<WarpSimd>& chosenSimd() {
    static std::atomic<WarpSimd> chosen{bestWarpSimd()};
    return chosen;
}

// Positions X, Y (in 1/32 pixel) of destination row y, columns begin..width-1 (begin a
// multiple of the block width, X and Y indexed by the column). Returns
// false when a position is NaN (an overflow inside the map), which the caller then
// leaves to OpenCV rather than guess its handling.
bool sourceRow(const SourceMap& map, int y, int begin, int width, int* X, int* Y) {
    const double* M = map.M;
    constexpr double IntMin = std::numeric_limits<int>::min();
    constexpr double IntMax = std::numeric_limits<int>::max();
    bool finite = true;
    [[maybe_unused]] const WarpSimd simd = chosenSimd().load(std::memory_order_relaxed);
    for (int xb = begin; xb < width; xb += map.blockWidth) {
        const int bw = std::min(map.blockWidth, width - xb);
        BlockStart b;
        b.X0 = M[0] * xb + M[1] * y + M[2];
        b.Y0 = M[3] * xb + M[4] * y + M[5];
        b.W0 = M[6] * xb + M[7] * y + M[8];
        // An affine row (M6 = 0): W0 + M6 * x1 is W0 for every x1, since adding a zero
        // of either sign leaves a non-zero W0 as it is; so 32 / W is one division.
        b.affine = M[6] == 0.0;
        b.wAffine = b.W0 != 0.0 ? TabSize / b.W0 : 0.0;
        const double X0 = b.X0, Y0 = b.Y0, W0 = b.W0, wAffine = b.wAffine;
        const bool affine = b.affine;
        int x1 = 0;
        bool nanWide = false;
#if defined(SCENEDIFF_WARP_WIDE)
        if (simd == WarpSimd::Avx512)
            x1 = blockPositionsAvx512(M, b, bw, X + xb, Y + xb, nanWide);
        else if (simd == WarpSimd::Avx2)
            x1 = blockPositionsAvx2(M, b, bw, X + xb, Y + xb, nanWide);
#endif
        if (nanWide) finite = false;
#if defined(__SSE2__)
        const __m128d tab = _mm_set1_pd(TabSize), vzero = _mm_setzero_pd();
        const __m128d lo = _mm_set1_pd(IntMin), hi = _mm_set1_pd(IntMax);
        const __m128d m0 = _mm_set1_pd(M[0]), m3 = _mm_set1_pd(M[3]), m6 = _mm_set1_pd(M[6]);
        const __m128d x0v = _mm_set1_pd(X0), y0v = _mm_set1_pd(Y0), w0v = _mm_set1_pd(W0);
        const __m128d wa = _mm_set1_pd(wAffine), two = _mm_set1_pd(2.0);
        __m128d nan = vzero;
        // Column numbers are small whole numbers: exact as doubles, however reached.
        __m128d xv = _mm_set_pd(x1 + 1.0, double(x1));
        for (; x1 + 1 < bw; x1 += 2, xv = _mm_add_pd(xv, two)) {
            __m128d w = wa;
            if (!affine) {
                w = _mm_add_pd(w0v, _mm_mul_pd(m6, xv));
                // W ? 32 / W : 0
                w = _mm_and_pd(_mm_cmpneq_pd(w, vzero), _mm_div_pd(tab, w));
            }
            const __m128d fx = _mm_mul_pd(_mm_add_pd(x0v, _mm_mul_pd(m0, xv)), w);
            const __m128d fy = _mm_mul_pd(_mm_add_pd(y0v, _mm_mul_pd(m3, xv)), w);
            nan = _mm_or_pd(nan, _mm_or_pd(_mm_cmpunord_pd(fx, fx), _mm_cmpunord_pd(fy, fy)));
            // min(INT_MAX, v) then max(INT_MIN, .), rounded to nearest even.
            const __m128i ix = _mm_cvtpd_epi32(_mm_max_pd(_mm_min_pd(fx, hi), lo));
            const __m128i iy = _mm_cvtpd_epi32(_mm_max_pd(_mm_min_pd(fy, hi), lo));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(X + xb + x1), ix);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(Y + xb + x1), iy);
        }
        if (_mm_movemask_pd(nan) != 0) finite = false;
#endif
        for (; x1 < bw; ++x1) {
            double w = wAffine;
            if (!affine) {
                w = W0 + M[6] * x1;
                w = w != 0.0 ? TabSize / w : 0.0;
            }
            const double fx = (X0 + M[0] * x1) * w;
            const double fy = (Y0 + M[3] * x1) * w;
            if (std::isnan(fx) || std::isnan(fy)) finite = false;
            X[xb + x1] = roundToInt(std::max(IntMin, std::min(IntMax, fx)));
            Y[xb + x1] = roundToInt(std::max(IntMin, std::min(IntMax, fy)));
        }
    }
    return finite;
}

// The position of column xb + x1 of row y (xb a block start) by the arithmetic of
// sourceRow, for single pixels; false when it is NaN.
bool positionAt(const SourceMap& map, int y, int xb, int x1, int& X, int& Y) {
    const double* M = map.M;
    constexpr double IntMin = std::numeric_limits<int>::min();
    constexpr double IntMax = std::numeric_limits<int>::max();
    const double X0 = M[0] * xb + M[1] * y + M[2];
    const double Y0 = M[3] * xb + M[4] * y + M[5];
    const double W0 = M[6] * xb + M[7] * y + M[8];
    double w = W0 != 0.0 ? TabSize / W0 : 0.0;
    if (M[6] != 0.0) {
        w = W0 + M[6] * x1;
        w = w != 0.0 ? TabSize / w : 0.0;
    }
    const double fx = (X0 + M[0] * x1) * w;
    const double fy = (Y0 + M[3] * x1) * w;
    if (std::isnan(fx) || std::isnan(fy)) return false;
    X = roundToInt(std::max(IntMin, std::min(IntMax, fx)));
    Y = roundToInt(std::max(IntMin, std::min(IntMax, fy)));
    return true;
}

// Tap of a position, saturated to 16 bits as OpenCV stores its maps.
inline int tapOf(int pos) {
    return std::clamp(pos >> TabBits, -32768, 32767);
}

// A warped pixel whose taps are not all inside the source (sw x sh): OpenCV's border
// branch, the fill value 0 for every outside tap and 0 outright when no tap is inside.
// at(yy, xx) gives the source pixel of an inside tap.
template <class At>
std::uint8_t bilinearAtBorder(int px, int py, int sw, int sh, At at) {
    const int sx = tapOf(px), sy = tapOf(py);
    if (sx >= sw || sx + 1 < 0 || sy >= sh || sy + 1 < 0) return 0;
    const int ax = px & (TabSize - 1), ay = py & (TabSize - 1);
    auto tap = [&](int yy, int xx) -> int {
        return xx >= 0 && yy >= 0 && xx < sw && yy < sh ? at(yy, xx) : 0;
    };
    // Bilinear weights in 1/2^15: products of multiples of 1/32, exact.
    const int v = tap(sy, sx) * (TabSize - ax) * (TabSize - ay) * TabSize +
                  tap(sy, sx + 1) * ax * (TabSize - ay) * TabSize +
                  tap(sy + 1, sx) * (TabSize - ax) * ay * TabSize +
                  tap(sy + 1, sx + 1) * ax * ay * TabSize;
    return static_cast<std::uint8_t>(std::min((v + (1 << (RemapShift - 1))) >> RemapShift, 255));
}

std::uint8_t borderSample(const cv::Mat& src, int px, int py) {
    return bilinearAtBorder(px, py, src.cols, src.rows,
                            [&](int yy, int xx) { return src.ptr<std::uint8_t>(yy)[xx]; });
}

// The same pixel of a warped all-255 source of `size`: the part of it the source covers.
std::uint8_t coverageAtBorder(cv::Size size, int px, int py) {
    return bilinearAtBorder(px, py, size.width, size.height, [](int, int) { return 255; });
}

// The level of one position: 255 where every tap of non-zero weight is inside (see
// coverageRow), else the border branch's.
std::uint8_t coverageLevelAt(cv::Size size, int px, int py) {
    const unsigned xMax = static_cast<unsigned>(TabSize) * static_cast<unsigned>(size.width - 1);
    const unsigned yMax = static_cast<unsigned>(TabSize) * static_cast<unsigned>(size.height - 1);
    const bool inside = (static_cast<unsigned>(px) <= xMax) & (static_cast<unsigned>(py) <= yMax);
    return inside ? 255 : coverageAtBorder(size, px, py);
}

// One warped row from its positions, and when cov is given the coverage levels of a
// source of src's size there (every tap inside: 255; the border list by
// coverageLevelAt). The two upper and the two lower taps of each
// pixel are gathered as byte pairs (top, bottom: scratch of width entries), then the
// weighting runs four pixels at a time in 16-bit lanes:
//   (s00 w00 + s01 w01 + s10 w10 + s11 w11 + 2^14) >> 15, with w = (32 - a or a)(32 - b or b) 32,
// is ((s00 (32 - ax) + s01 ax) (32 - ay) + (s10 (32 - ax) + s11 ax) ay + 512) >> 10 exactly.
// Pixels with a tap outside the source get OpenCV's border branch instead.
void sampleRow(const cv::Mat& src, const int* X, const int* Y, int width, std::uint16_t* top,
               std::uint16_t* bottom, int* border, std::uint8_t* out, std::uint8_t* cov) {
    const int sw = src.cols, sh = src.rows;
    const std::uint8_t* base = src.data;
    const int step = static_cast<int>(src.step[0]);
    int borders = 0;
    // One pixel: its taps, or 0 and a place on the border list.
    auto gather = [&](int at) {
        const int sx = X[at] >> TabBits, sy = Y[at] >> TabBits;
        if (static_cast<unsigned>(sx) < static_cast<unsigned>(sw - 1) &&
            static_cast<unsigned>(sy) < static_cast<unsigned>(sh - 1)) {
            const std::uint8_t* s0 = base + static_cast<std::ptrdiff_t>(sy) * step + sx;
            std::memcpy(&top[at], s0, 2);
            std::memcpy(&bottom[at], s0 + step, 2);
            if (cov != nullptr) cov[at] = 255;
        } else {
            top[at] = 0;
            bottom[at] = 0;
            border[borders++] = at;
        }
    };
    int x = 0;
#if defined(__SSE2__)
    // Four pixels at a time when all their taps are inside: the offsets sy * step + sx
    // come from one multiply-add of 16-bit (sx, sy) pairs, exact because sx, sy and
    // step are all below 32767 there (the caller checks step).
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    const __m128i strides = _mm_set1_epi32(1 | (step << 16));
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i maxX =
        _mm_set1_epi32(static_cast<int>(static_cast<unsigned>(sw - 1) ^ 0x80000000u));
    const __m128i maxY =
        _mm_set1_epi32(static_cast<int>(static_cast<unsigned>(sh - 1) ^ 0x80000000u));
    alignas(16) std::int32_t offsets[4];
    for (; x + 3 < width; x += 4) {
        const __m128i sx =
            _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(X + x)), TabBits);
        const __m128i sy =
            _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + x)), TabBits);
        // Unsigned sx < sw - 1 and sy < sh - 1, as signed compares of flipped values.
        const __m128i ok = _mm_and_si128(_mm_cmpgt_epi32(maxX, _mm_xor_si128(sx, flip)),
                                         _mm_cmpgt_epi32(maxY, _mm_xor_si128(sy, flip)));
        if (_mm_movemask_epi8(ok) != 0xFFFF) {
            for (int k = 0; k < 4; ++k) gather(x + k);
            continue;
        }
        if (cov != nullptr) std::memset(cov + x, 255, 4);
        const __m128i pairs = _mm_or_si128(_mm_and_si128(sx, low16), _mm_slli_epi32(sy, 16));
        _mm_store_si128(reinterpret_cast<__m128i*>(offsets), _mm_madd_epi16(pairs, strides));
        for (int k = 0; k < 4; ++k) {
            const std::uint8_t* s0 = base + offsets[k];
            std::memcpy(&top[x + k], s0, 2);
            std::memcpy(&bottom[x + k], s0 + step, 2);
        }
    }
#endif
    for (; x < width; ++x) gather(x);
    x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i frac = _mm_set1_epi32(TabSize - 1), tab = _mm_set1_epi32(TabSize);
    const __m128i round = _mm_set1_epi32(512);
    // (32 - a) in the low and a in the high 16 bits of each 32-bit lane.
    auto weights = [&](__m128i pos) {
        const __m128i a = _mm_and_si128(pos, frac);
        return _mm_or_si128(_mm_sub_epi32(tab, a), _mm_slli_epi32(a, 16));
    };
    auto four = [&](int at, __m128i t, __m128i b) {
        const __m128i wx = weights(_mm_loadu_si128(reinterpret_cast<const __m128i*>(X + at)));
        const __m128i wy = weights(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + at)));
        const __m128i upper = _mm_madd_epi16(t, wx);  // at most 255 * 32: 16 bits
        const __m128i lower = _mm_madd_epi16(b, wx);
        const __m128i v = _mm_madd_epi16(_mm_or_si128(upper, _mm_slli_epi32(lower, 16)), wy);
        return _mm_srli_epi32(_mm_add_epi32(v, round), 10);
    };
    for (; x + 7 < width; x += 8) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x));
        const __m128i v0 = four(x, _mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i v1 = four(x + 4, _mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v0, v1), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), bytes);
    }
#endif
    for (; x < width; ++x) {
        const int ax = X[x] & (TabSize - 1), ay = Y[x] & (TabSize - 1);
        const int s00 = top[x] & 0xFF, s01 = top[x] >> 8;
        const int s10 = bottom[x] & 0xFF, s11 = bottom[x] >> 8;
        const int upper = s00 * (TabSize - ax) + s01 * ax;
        const int lower = s10 * (TabSize - ax) + s11 * ax;
        out[x] = static_cast<std::uint8_t>((upper * (TabSize - ay) + lower * ay + 512) >> 10);
    }
    for (int k = 0; k < borders; ++k)
        out[border[k]] = borderSample(src, X[border[k]], Y[border[k]]);
    if (cov != nullptr)
        for (int k = 0; k < borders; ++k)
            cov[border[k]] = coverageLevelAt(src.size(), X[border[k]], Y[border[k]]);
}

// Source sizes the fast warp handles: the 16-bit taps must not saturate inside.
bool fastWarpSize(cv::Size src, cv::Size dst) {
    return src.width > 0 && src.height > 0 && src.width < 32767 && src.height < 32767 &&
           dst.width > 0 && dst.height > 0;
}

// The fast sampling also needs the source's row stride below 32767 bytes.
bool fastWarpSource(const cv::Mat& src) {
    return src.type() == CV_8UC1 && src.step[0] < 32767 && fastWarpSize(src.size(), src.size());
}

// Whether the map is the pure whole-pixel shift source = destination + (sx, sy), with
// |sx|, |sy| below 2^20. Its positions are then exact: X0 = xb + sx and X0 + x1 in
// double are integers, times 32 / 1 = 32, so every position is 32 (x + sx), every
// weight falls on the top-left tap, and the value is (s * 32 * 32 * 32 + 2^14) >> 15
// = s; a pixel whose top-left tap is inside but the others outside (the last column
// or row) takes OpenCV's border branch, whose other taps weigh 0, so it is s too.
bool wholePixelShift(const SourceMap& map, int& sx, int& sy) {
    const double* M = map.M;
    if (!(M[0] == 1.0 && M[1] == 0.0 && M[3] == 0.0 && M[4] == 1.0 && M[6] == 0.0 && M[7] == 0.0 &&
          M[8] == 1.0))
        return false;
    constexpr double Limit = 1 << 20;
    if (!(std::fabs(M[2]) < Limit && std::fabs(M[5]) < Limit)) return false;
    if (M[2] != std::trunc(M[2]) || M[5] != std::trunc(M[5])) return false;
    sx = static_cast<int>(M[2]);
    sy = static_cast<int>(M[5]);
    return true;
}

// dst(x, y) = the source pixel (x + sx, y + sy) where that is inside a source of
// srcSize, else 0: span(out, yy, x0, x1) writes out[x0..x1-1] from source row yy.
template <class Span>
void shiftRows(cv::Size srcSize, int sx, int sy, cv::Mat& dst, Span span) {
    // Destination columns whose source column x + sx lies in 0..srcSize.width-1.
    const int x0 = std::clamp(-sx, 0, dst.cols);
    const int x1 = std::clamp(srcSize.width - sx, x0, dst.cols);
    auto copyRows = [&](int yBegin, int yEnd) {
        for (int y = yBegin; y < yEnd; ++y) {
            std::uint8_t* out = dst.ptr<std::uint8_t>(y);
            const int yy = y + sy;
            if (yy < 0 || yy >= srcSize.height || x0 == x1) {
                std::memset(out, 0, static_cast<std::size_t>(dst.cols));
                continue;
            }
            std::memset(out, 0, static_cast<std::size_t>(x0));
            span(out, yy, x0, x1);
            std::memset(out + x1, 0, static_cast<std::size_t>(dst.cols - x1));
        }
    };
    forImageRows(dst.rows, dst.total(), copyRows);
}

// dst(x, y) = src(x + sx, y + sy) where that is inside src, else 0.
void shiftCopy(const cv::Mat& src, int sx, int sy, cv::Mat& dst) {
    shiftRows(src.size(), sx, sy, dst, [&](std::uint8_t* out, int yy, int x0, int x1) {
        std::memcpy(out + x0, src.ptr<std::uint8_t>(yy) + x0 + sx,
                    static_cast<std::size_t>(x1 - x0));
    });
}

// The same shift of an all-255 image of coverage's size: 255 where (x + sx, y + sy) is
// inside it, else 0 (the positions are whole pixels, so no fill is blended in anywhere).
void shiftCoverage(int sx, int sy, cv::Mat& coverage) {
    shiftRows(coverage.size(), sx, sy, coverage, [](std::uint8_t* out, int, int x0, int x1) {
        std::memset(out + x0, 255, static_cast<std::size_t>(x1 - x0));
    });
}

// The levels of the warped all-255 image of `size` at columns x0..x1-1 of one row,
// from their positions (X, Y indexed by the column, as sourceRow leaves them).
void coverageRow(cv::Size size, const int* X, const int* Y, int x0, int x1, std::uint8_t* row) {
    // An all-255 source gives 255 exactly where every tap of non-zero weight is
    // inside: an outside column or row carries at least 1024 of the 32768 weight units
    // unless its fraction is 0, and (255 * (32768 - 1024) + 2^14) >> 15 < 255. Every
    // other pixel is OpenCV's border branch over the all-255 source.
    // Sizes below 32767 keep these in range; negative positions wrap above them.
    const unsigned xMax = static_cast<unsigned>(TabSize) * static_cast<unsigned>(size.width - 1);
    const unsigned yMax = static_cast<unsigned>(TabSize) * static_cast<unsigned>(size.height - 1);
    auto level = [&](int x) -> std::uint8_t {
        const int px = X[x], py = Y[x];
        const bool inside =
            (static_cast<unsigned>(px) <= xMax) & (static_cast<unsigned>(py) <= yMax);
        return inside ? 255 : coverageAtBorder(size, px, py);
    };
    int x = x0;
#if defined(__SSE2__)
    // Four pixels at a time while all four are inside, by the unsigned comparisons
    // above as signed ones of values with the sign bit flipped.
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i xLimit = _mm_set1_epi32(static_cast<int>(xMax ^ 0x80000000u));
    const __m128i yLimit = _mm_set1_epi32(static_cast<int>(yMax ^ 0x80000000u));
    for (; x + 3 < x1; x += 4) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(X + x));
        const __m128i py = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + x));
        const __m128i outside = _mm_or_si128(_mm_cmpgt_epi32(_mm_xor_si128(px, flip), xLimit),
                                             _mm_cmpgt_epi32(_mm_xor_si128(py, flip), yLimit));
        if (_mm_movemask_epi8(outside) == 0) {
            std::memset(row + x, 255, 4);
            continue;
        }
        for (int k = x; k < x + 4; ++k) row[k] = level(k);
    }
#endif
    for (; x < x1; ++x) row[x] = level(x);
}

// The warp of an all-255 image of `size` from the map, without the image. ok false:
// a position was NaN, and the caller warps the image instead.
void coverageFast(cv::Size size, const SourceMap& map, cv::Mat& coverage, bool& ok) {
    coverage.create(size, CV_8UC1);
    const unsigned xMax = static_cast<unsigned>(TabSize) * static_cast<unsigned>(size.width - 1);
    const unsigned yMax = static_cast<unsigned>(TabSize) * static_cast<unsigned>(size.height - 1);
    auto inside = [&](int px, int py) {
        return (static_cast<unsigned>(px) <= xMax) & (static_cast<unsigned>(py) <= yMax);
    };
    // In an affine map each block row's positions are monotone in the column: every
    // step of (X0 + M0 x1) * (32 / W0) is a rounded product or sum, and rounding is
    // monotone. The covered columns of a block are then one interval, so a block whose
    // first and last pixels are covered is covered throughout.
    const bool affine = map.M[6] == 0.0;
    // Rows are independent: strips of them on OpenCV's threads. A NaN position in any
    // row sends the whole image back to OpenCV.
    std::atomic<bool> finite{true};
    forStrips(size.height, 32, [&](int yBegin, int yEnd) {
        std::vector<int> X(static_cast<std::size_t>(size.width)), Y(X.size());
        for (int y = yBegin; y < yEnd && finite; ++y) {
            std::uint8_t* row = coverage.ptr<std::uint8_t>(y);
            for (int xb = 0; xb < size.width; xb += map.blockWidth) {
                const int xe = std::min(size.width, xb + map.blockWidth);
                int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
                if (affine && positionAt(map, y, xb, 0, x0, y0) &&
                    positionAt(map, y, xb, xe - 1 - xb, x1, y1) && inside(x0, y0) &&
                    inside(x1, y1)) {
                    std::memset(row + xb, 255, static_cast<std::size_t>(xe - xb));
                    continue;
                }
                if (!sourceRow(map, y, xb, xe, X.data(), Y.data())) {
                    finite = false;
                    return;
                }
                coverageRow(size, X.data(), Y.data(), xb, xe, row);
            }
        }
    });
    ok = finite;
}

// The coverage levels of warpCoverageLevels for the transform H (3x3, source to
// destination).
void coverageLevels(cv::Size size, const cv::Mat& H, cv::Mat& coverage) {
    const SourceMap map =
        fastPaths() && fastWarpSize(size, size) ? sourceMap(H, size) : SourceMap{};
    bool done = false;
    if (map.usable) coverageFast(size, map, coverage, done);
    if (!done) {
        const cv::Mat full(size, CV_8UC1, cv::Scalar::all(255));
        cv::warpPerspective(full, coverage, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
    }
}

// warpLinear, and when coverage is given the levels of coverageLevels(size, H) from
// the same positions, row by row beside the warp's samples: the map depends only on H
// and the destination size, so when src is of that size the all-255 image's positions
// are the warp's. Any other case takes the coverage apart.
void warpWithCoverage(const cv::Mat& src, const cv::Mat& H, cv::Size size, cv::Mat& dst,
                      cv::Mat* coverage) {
    const SourceMap map = fastPaths() && fastWarpSource(src) && fastWarpSize(src.size(), size)
                              ? sourceMap(H, size)
                              : SourceMap{};
    // The fast form writes dst row by row while it reads src: never in place.
    // The coverage takes the warp's positions in the shift and the tiled forms below.
    bool shared = coverage != nullptr && map.usable && src.data != dst.data && src.size() == size;
    int shiftX = 0, shiftY = 0;
    const bool shift = map.usable && wholePixelShift(map, shiftX, shiftY);
    if (shared) {
        // Never writing over the pixels read or written.
        if (coverage->data == src.data || coverage->data == dst.data) coverage->release();
        coverage->create(size, CV_8UC1);
        if (coverage->data == src.data || coverage->data == dst.data) shared = false;
    }
    if (!map.usable || src.data == dst.data) {
        cv::warpPerspective(src, dst, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        if (coverage != nullptr) coverageLevels(size, H, *coverage);
        return;
    }
    dst.create(size, CV_8UC1);
    // A whole-pixel shift (the identity when the alignment falls back): every position
    // is a multiple of 32, so each pixel is one source pixel, or 0 outside.
    if (shift) {
        shiftCopy(src, shiftX, shiftY, dst);
        if (coverage == nullptr) return;
        if (shared)
            shiftCoverage(shiftX, shiftY, *coverage);
        else
            coverageLevels(size, H, *coverage);
        return;
    }
    // Tiles of a strip of whole blocks by a band of rows, each strip top to bottom: the
    // source rows a strip reads stay in the cache from one row to the next even when
    // the rotation slants them. Every pixel depends only on its own position, so the
    // tiles may run on OpenCV's threads (with one thread, in order) and the result is
    // the same.
    const int strip = map.blockWidth * std::max(1, 256 / map.blockWidth);
    constexpr int Band = 64;
    const int strips = (size.width + strip - 1) / strip;
    const int bands = (size.height + Band - 1) / Band;
    std::atomic<bool> failed{false};
    cv::parallel_for_(cv::Range(0, strips * bands), [&](const cv::Range& tiles) {
        std::vector<int> X(static_cast<std::size_t>(size.width)), Y(X.size());
        std::vector<std::uint16_t> top(X.size()), bottom(X.size());
        std::vector<int> border(X.size());
        for (int t = tiles.start; t < tiles.end && !failed.load(); ++t) {
            const int x0 = (t % strips) * strip, x1 = std::min(size.width, x0 + strip);
            const int y0 = (t / strips) * Band, y1 = std::min(size.height, y0 + Band);
            for (int y = y0; y < y1; ++y) {
                if (!sourceRow(map, y, x0, x1, X.data(), Y.data())) {
                    failed.store(true);
                    return;
                }
                sampleRow(src, X.data() + x0, Y.data() + x0, x1 - x0, top.data(), bottom.data(),
                          border.data(), dst.ptr<std::uint8_t>(y) + x0,
                          shared ? coverage->ptr<std::uint8_t>(y) + x0 : nullptr);
            }
        }
    });
    if (failed.load()) {
        cv::warpPerspective(src, dst, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        if (coverage != nullptr) coverageLevels(size, H, *coverage);
    } else if (coverage != nullptr && !shared) {
        coverageLevels(size, H, *coverage);
    }
}

}  // namespace

WarpSimd bestWarpSimd() {
    for (WarpSimd simd : {WarpSimd::Avx512, WarpSimd::Avx2})
        if (supported(simd)) return simd;
    return WarpSimd::Baseline;
}

void setWarpSimd(WarpSimd simd) {
    chosenSimd().store(supported(simd) ? simd : WarpSimd::Baseline);
}

WarpSimd warpSimd() {
    return chosenSimd().load();
}

void warpLinear(const cv::Mat& src, const cv::Mat& H, cv::Size size, cv::Mat& dst) {
    warpWithCoverage(src, H, size, dst, nullptr);
}

void warpLinear(const cv::Mat& src, const cv::Mat& H, cv::Size size, cv::Mat& dst,
                cv::Mat& coverage) {
    warpWithCoverage(src, H, size, dst, &coverage);
}

void warpCoverageLevels(cv::Size size, const Matrix& Mr, cv::Mat& coverage) {
    cv::Mat H(3, 3, CV_64FC1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H.at<double>(i, j) = Mr[i][j];
    coverageLevels(size, H, coverage);
}

void warpCoverage(cv::Size size, const Matrix& Mr, cv::Mat& covered) {
    cv::Mat coverage;
    warpCoverageLevels(size, Mr, coverage);
    covered = coverage == 255;
}

}  // namespace scenediff
