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

#include "align/transform_models.h"
#include "change/smoothing.h"
#include "numeric/console.h"
#include "numeric/fast_paths.h"
#include "numeric/parallel_strips.h"

namespace scenediff {
namespace {

// body(first, end) over rows 0..rows-1 of an image of `pixels` pixels whose rows are
// independent: in strips of 32 rows on OpenCV's threads from 250,000 pixels (these
// images were just written by those threads), else at once on this thread.
template <typename Body>
void forImageRows(int rows, std::size_t pixels, Body&& body) {
    constexpr int StripRows = 32;
    if (pixels < 250000 || rows < 2 * StripRows) {
        body(0, rows);
        return;
    }
    forStrips(rows, StripRows, body);
}

constexpr double SigmaX = 5.0;  // width of the Gaussian around a match, pixels
constexpr double SigmaY = 5.0;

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

// Positions X, Y (in 1/32 pixel) of destination row y, columns begin..width-1 (begin a
// multiple of the block width, X and Y indexed by the column). Returns
// false when a position is NaN (an overflow inside the map), which the caller then
// leaves to OpenCV rather than guess its handling.
bool sourceRow(const SourceMap& map, int y, int begin, int width, int* X, int* Y) {
    const double* M = map.M;
    constexpr double IntMin = std::numeric_limits<int>::min();
    constexpr double IntMax = std::numeric_limits<int>::max();
    bool finite = true;
    for (int xb = begin; xb < width; xb += map.blockWidth) {
        const int bw = std::min(map.blockWidth, width - xb);
        const double X0 = M[0] * xb + M[1] * y + M[2];
        const double Y0 = M[3] * xb + M[4] * y + M[5];
        const double W0 = M[6] * xb + M[7] * y + M[8];
        int x1 = 0;
        // An affine row (M6 = 0): W0 + M6 * x1 is W0 for every x1, since adding a zero
        // of either sign leaves a non-zero W0 as it is; so 32 / W is one division.
        const bool affine = M[6] == 0.0;
        const double wAffine = W0 != 0.0 ? TabSize / W0 : 0.0;
#if defined(__SSE2__)
        const __m128d tab = _mm_set1_pd(TabSize), vzero = _mm_setzero_pd();
        const __m128d lo = _mm_set1_pd(IntMin), hi = _mm_set1_pd(IntMax);
        const __m128d m0 = _mm_set1_pd(M[0]), m3 = _mm_set1_pd(M[3]), m6 = _mm_set1_pd(M[6]);
        const __m128d x0v = _mm_set1_pd(X0), y0v = _mm_set1_pd(Y0), w0v = _mm_set1_pd(W0);
        const __m128d wa = _mm_set1_pd(wAffine), two = _mm_set1_pd(2.0);
        __m128d nan = vzero;
        __m128d xv = _mm_set_pd(1.0, 0.0);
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

// One warped row from its positions. The two upper and the two lower taps of each
// pixel are gathered as byte pairs (top, bottom: scratch of width entries), then the
// weighting runs four pixels at a time in 16-bit lanes:
//   (s00 w00 + s01 w01 + s10 w10 + s11 w11 + 2^14) >> 15, with w = (32 - a or a)(32 - b or b) 32,
// is ((s00 (32 - ax) + s01 ax) (32 - ay) + (s10 (32 - ax) + s11 ax) ay + 512) >> 10 exactly.
// Pixels with a tap outside the source get OpenCV's border branch instead.
void sampleRow(const cv::Mat& src, const int* X, const int* Y, int width, std::uint16_t* top,
               std::uint16_t* bottom, int* border, std::uint8_t* out) {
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

// dst(x, y) = src(x + sx, y + sy) where that is inside src, else 0.
void shiftCopy(const cv::Mat& src, int sx, int sy, cv::Mat& dst) {
    // Destination columns whose source column x + sx lies in 0..src.cols-1.
    const int x0 = std::clamp(-sx, 0, dst.cols);
    const int x1 = std::clamp(src.cols - sx, x0, dst.cols);
    auto copyRows = [&](int yBegin, int yEnd) {
        for (int y = yBegin; y < yEnd; ++y) {
            std::uint8_t* out = dst.ptr<std::uint8_t>(y);
            const int yy = y + sy;
            if (yy < 0 || yy >= src.rows || x0 == x1) {
                std::memset(out, 0, static_cast<std::size_t>(dst.cols));
                continue;
            }
            std::memset(out, 0, static_cast<std::size_t>(x0));
            std::memcpy(out + x0, src.ptr<std::uint8_t>(yy) + x0 + sx,
                        static_cast<std::size_t>(x1 - x0));
            std::memset(out + x1, 0, static_cast<std::size_t>(dst.cols - x1));
        }
    };
    forImageRows(dst.rows, dst.total(), copyRows);
}

// The warp of an all-255 image of `size` from the map, without the image. ok false:
// a position was NaN, and the caller warps the image instead.
void coverageFast(cv::Size size, const SourceMap& map, cv::Mat& coverage, bool& ok) {
    coverage.create(size, CV_8UC1);
    // An all-255 source gives 255 exactly where every tap of non-zero weight is
    // inside: an outside column or row carries at least 1024 of the 32768 weight units
    // unless its fraction is 0, and (255 * (32768 - 1024) + 2^14) >> 15 < 255. Every
    // other pixel is OpenCV's border branch over the all-255 source.
    // Sizes below 32767 keep these in range; negative positions wrap above them.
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
                for (int x = xb; x < xe; ++x) {
                    const int px = X[static_cast<std::size_t>(x)],
                              py = Y[static_cast<std::size_t>(x)];
                    row[x] = inside(px, py) ? 255 : coverageAtBorder(size, px, py);
                }
            }
        }
    });
    ok = finite;
}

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

// The gray level of a density sum, as the mask computes it.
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
double farTerm() {
    static const double value = std::max(kernelEnvelope().above(CloseReach + 1, 0),
                                         kernelEnvelope().above(0, CloseReach + 1));
    return value;
}

// For each LevelTile x LevelTile tile of tile row ty (tilesX across), the levels
// between which every pixel of the tile lies, as the decision they allow. Each bound sums, for k
// ascending as the pixels do, an envelope at the tile's nearest (upper) or farthest (lower) offsets
// from match k times the same ratio. Each term bounds the pixel's (rounding is monotone; a term the
// pixel skips is an exact 0, and so is the lower one there), so does every partial sum, and the
// level's products and truncation are monotone too.
constexpr int MaxBoundedMatches = 200;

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

// The motion mask from its parts, evaluating the density only where it can change
// the result: at a kept pixel (B non-zero, coverage 255) whose difference d exceeds the
// threshold. Everywhere else the reference writes 0 > threshold ? 255 : 0, because
// the attenuated value never exceeds d (it is d, or d divided by a level >= 1).
// Each density is the reference's sum, term for term in ascending k, from the same
// Gaussian values: terms outside the table are exact zeros and change no sum.
void sparseMask(const cv::Mat& diff, const cv::Mat& imageB, const cv::Mat& coverage, int threshold,
                int n, const Match* matches, const double* weights, double W, cv::Mat& out);

void motionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                const Match* matches, const Matrix& Mr, bool reference) {
    // The coverage serves both the fill's share and the kept pixels. The share comes
    // from B before its smoothing; the count guard of smoothedDifference ends the
    // process before anything is computed.
    cv::Mat coverage, share;
    FillShareBand band;
    if (n <= MaxMaskMatches && imageB.type() == CV_8UC1) {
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

}  // namespace

namespace {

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

void warpLinear(const cv::Mat& src, const cv::Mat& H, cv::Size size, cv::Mat& dst) {
    const SourceMap map = fastPaths() && fastWarpSource(src) && fastWarpSize(src.size(), size)
                              ? sourceMap(H, size)
                              : SourceMap{};
    // The fast form writes dst row by row while it reads src: never in place.
    if (!map.usable || src.data == dst.data) {
        cv::warpPerspective(src, dst, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        return;
    }
    dst.create(size, CV_8UC1);
    // A whole-pixel shift (the identity when the alignment falls back): every position
    // is a multiple of 32, so each pixel is one source pixel, or 0 outside.
    int shiftX = 0, shiftY = 0;
    if (wholePixelShift(map, shiftX, shiftY)) {
        shiftCopy(src, shiftX, shiftY, dst);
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
                          border.data(), dst.ptr<std::uint8_t>(y) + x0);
            }
        }
    });
    if (failed.load())
        cv::warpPerspective(src, dst, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
}

void warpCoverageLevels(cv::Size size, const Matrix& Mr, cv::Mat& coverage) {
    cv::Mat H(3, 3, CV_64FC1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H.at<double>(i, j) = Mr[i][j];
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

void warpCoverage(cv::Size size, const Matrix& Mr, cv::Mat& covered) {
    cv::Mat coverage;
    warpCoverageLevels(size, Mr, coverage);
    covered = coverage == 255;
}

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

void computeMotionMask(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold, int n,
                       const Match* matches, const Matrix& Mr) {
    motionMask(warpedA, imageB, out, threshold, n, matches, Mr, !fastPaths());
}

void computeMotionMaskReference(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int threshold,
                                int n, const Match* matches, const Matrix& Mr) {
    motionMask(warpedA, imageB, out, threshold, n, matches, Mr, true);
}

}  // namespace scenediff
