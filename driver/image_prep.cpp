#include "driver/image_prep.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "change/smoothing.h"
#include "numeric/fast_paths.h"

namespace scenediff {

// Images of at least this many pixels are prepared step by step on all the threads.
constexpr long long SplitPixels = 1000LL * 700;

namespace {

// The three levels of a w x h image, allocated unless they already have their sizes.
void createLevels(int w, int h, GrayPyramid& out) {
    out.level0.create(h, w, CV_8UC1);
    out.level1.create(h / 2, w / 2, CV_8UC1);
    out.level2.create(h / 4, w / 4, CV_8UC1);
}

// The 5x5 Gaussian on level 0, in place; the fast form is the same Gaussian in exact
// integers, vectorised.
void smoothLevel0(GrayPyramid& out) {
    if (fastPaths()) {
        cv::Mat* level0[] = {&out.level0};
        smoothInPlace(level0, 1, 1);
    } else {
        cv::GaussianBlur(out.level0, out.level0, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    }
}

// Levels 1 and 2 of a w x h level 0.
void reduceLevels(int w, int h, GrayPyramid& out) {
    // pyrDown needs at least one pixel each way; smaller levels stay empty-sized.
    if (w / 2 > 0 && h / 2 > 0) cv::pyrDown(out.level0, out.level1, cv::Size(w / 2, h / 2));
    // Level 2 is (W/4) x (H/4) of level 0, which may differ from level 1 halved by
    // one pixel no more than the reduction accepts.
    if (w / 4 > 0 && h / 4 > 0) cv::pyrDown(out.level1, out.level2, cv::Size(w / 4, h / 4));
}

// BGR to gray as OpenCV 4.6 forms it for 8-bit images: the weights 0.114, 0.587 and
// 0.299 in 15-bit fixed point (3735 + 19235 + 9798 = 2^15), rounded to nearest.
constexpr int GrayBlue = 3735, GrayGreen = 19235, GrayRed = 9798, GrayShift = 15;

int grayOf(const std::uint8_t* bgr) {
    return (bgr[0] * GrayBlue + bgr[1] * GrayGreen + bgr[2] * GrayRed + (1 << (GrayShift - 1))) >>
           GrayShift;
}

#if defined(__x86_64__) || defined(__i386__)
#define GRAY_AVX2 __attribute__((target("avx2")))

// One channel of sixteen pixels from their 48 bytes.
GRAY_AVX2 inline __m128i gatherChannel(const __m128i* v, __m128i m0, __m128i m1, __m128i m2) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v[0], m0), _mm_shuffle_epi8(v[1], m1)),
                        _mm_shuffle_epi8(v[2], m2));
}

// Eight gray values as 16-bit lanes from eight (b, g, r) as 16-bit lanes: two exact
// sums of 16-bit products, (b, g) and (r, 1), the last weight being the rounding 2^14.
GRAY_AVX2 inline __m128i grayEight(__m128i b, __m128i g, __m128i r) {
    const __m128i blueGreen = _mm_set1_epi32(GrayBlue | (GrayGreen << 16));
    const __m128i redHalf = _mm_set1_epi32(GrayRed | ((1 << (GrayShift - 1)) << 16));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b, g), blueGreen),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(r, one), redHalf));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b, g), blueGreen),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(r, one), redHalf));
    return _mm_packs_epi32(_mm_srli_epi32(lo, GrayShift), _mm_srli_epi32(hi, GrayShift));
}

// Sixteen pixels at a time, the three channels gathered from 48 bytes with byte
// shuffles. Returns the first column left.
GRAY_AVX2 int grayRowAvx2(const std::uint8_t* c, std::uint8_t* g, int w) {
    const __m128i b0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
    const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
    const __m128i r0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
    const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i v[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 3 * x)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 3 * x + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 3 * x + 32))};
        const __m128i b = gatherChannel(v, b0, b1, b2), gr = gatherChannel(v, g0, g1, g2),
                      r = gatherChannel(v, r0, r1, r2);
        const __m128i low = grayEight(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(gr, zero),
                                      _mm_unpacklo_epi8(r, zero));
        const __m128i high = grayEight(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(gr, zero),
                                       _mm_unpackhi_epi8(r, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), _mm_packus_epi16(low, high));
    }
    return x;
}
#undef GRAY_AVX2
#endif

void grayHere(const cv::Mat& colour, cv::Mat& gray) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
#else
    const bool avx2 = false;
#endif
    for (int y = 0; y < colour.rows; ++y) {
        const std::uint8_t* c = colour.ptr<std::uint8_t>(y);
        std::uint8_t* g = gray.ptr<std::uint8_t>(y);
        int x = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (avx2) x = grayRowAvx2(c, g, colour.cols);
#endif
        for (; x < colour.cols; ++x) g[x] = static_cast<std::uint8_t>(grayOf(c + 3 * x));
    }
}

// One row of cv::pyrDown's horizontal pass: out[x] = the taps (1 4 6 4 1) around
// column 2x of s, the columns outside reflected about the edge pixels
// (BORDER_REFLECT_101); column[5x + j] is tap j's column. At most 16 * 255.
void reduceAcross(const std::uint8_t* s, int sw, int dw, const int* column, std::uint16_t* out) {
    auto tapped = [&](int x) {
        const int* c = column + 5 * x;
        return static_cast<std::uint16_t>(s[c[0]] + 4 * (s[c[1]] + s[c[3]]) + 6 * s[c[2]] +
                                          s[c[4]]);
    };
    // Columns 1..dw-2 read 2x-2..2x+2 inside the row when 2(dw-2)+2 < sw.
    const int inner = dw >= 3 && 2 * dw - 2 < sw ? dw - 1 : 1;
    out[0] = tapped(0);
    for (int x = 1; x < inner; ++x) {
        const std::uint8_t* p = s + 2 * x - 2;
        out[x] = static_cast<std::uint16_t>(p[0] + 4 * (p[1] + p[3]) + 6 * p[2] + p[4]);
    }
    for (int x = std::max(inner, 1); x < dw; ++x) out[x] = tapped(x);
}

// cv::pyrDown(src, dst, dst's size) for 8-bit images: each pixel (x, y) of dst is
// (sum of k_i k_j src(2y + i - 2, 2x + j - 2) + 128) >> 8 with k = (1 4 6 4 1), the
// rows and columns outside src reflected about its edge pixels (BORDER_REFLECT_101).
// Rows first, each source row once (a ring of five), in exact integers: the sums
// stay below 2^16.
void pyrDownHere(const cv::Mat& src, cv::Mat& dst) {
    const int sw = src.cols, sh = src.rows, dw = dst.cols, dh = dst.rows;
    if (dw <= 0 || dh <= 0) return;
    std::vector<int> column(static_cast<std::size_t>(dw) * 5);
    for (int x = 0; x < dw; ++x)
        for (int j = 0; j < 5; ++j)
            column[static_cast<std::size_t>(x) * 5 + static_cast<std::size_t>(j)] =
                cv::borderInterpolate(2 * x + j - 2, sw, cv::BORDER_REFLECT_101);
    // Ring slot k holds the horizontal pass of source row ringRow[k].
    std::vector<std::uint16_t> ring(static_cast<std::size_t>(dw) * 5);
    int ringRow[5] = {-1, -1, -1, -1, -1};
    auto across = [&](int sy) -> const std::uint16_t* {
        const int k = sy % 5;
        std::uint16_t* slot = &ring[static_cast<std::size_t>(k) * static_cast<std::size_t>(dw)];
        if (ringRow[k] != sy) {
            reduceAcross(src.ptr<std::uint8_t>(sy), sw, dw, column.data(), slot);
            ringRow[k] = sy;
        }
        return slot;
    };
    for (int y = 0; y < dh; ++y) {
        const std::uint16_t* r[5];
        for (int i = 0; i < 5; ++i)
            r[i] = across(cv::borderInterpolate(2 * y + i - 2, sh, cv::BORDER_REFLECT_101));
        std::uint8_t* d = dst.ptr<std::uint8_t>(y);
        for (int x = 0; x < dw; ++x)
            d[x] = static_cast<std::uint8_t>(
                (r[0][x] + 4 * (r[1][x] + r[3][x]) + 6 * r[2][x] + r[4][x] + 128) >> 8);
    }
}

}  // namespace

bool prepareGrayPyramidHere(const cv::Mat& colour, bool smooth, GrayPyramid& out) {
    if (colour.type() != CV_8UC3) return false;
    const int w = colour.cols, h = colour.rows;
    createLevels(w, h, out);
    grayHere(colour, out.level0);
    // The identity scale-and-convert of 8-bit pixels changes none.
    if (smooth && !smoothHere(out.level0, 1)) return false;
    if (w / 2 > 0 && h / 2 > 0) pyrDownHere(out.level0, out.level1);
    if (w / 4 > 0 && h / 4 > 0) pyrDownHere(out.level1, out.level2);
    return true;
}

void prepareGrayPyramid(const cv::Mat& colour, bool smooth, GrayPyramid& out) {
    const int w = colour.cols, h = colour.rows;
    createLevels(w, h, out);
    cv::cvtColor(colour, out.level0, cv::COLOR_BGR2GRAY);
    out.level0.convertTo(out.level0, CV_8U, 1.0, 0.0);
    if (smooth) smoothLevel0(out);
    reduceLevels(w, h, out);
}

namespace {

// prepareGrayPyramid of A (smoothed) and B with every step on all of OpenCV's threads:
// the colour conversions of both images in strips of rows in one loop (a pixel's gray
// value depends on that pixel alone), then A's smoothing and the four reductions, each
// split by OpenCV or the smoothing itself. Both images must be 3-channel.
void prepareSplit(const cv::Mat& colourA, const cv::Mat& colourB, GrayPyramid& outA,
                  GrayPyramid& outB) {
    const cv::Mat* colour[2] = {&colourA, &colourB};
    GrayPyramid* out[2] = {&outA, &outB};
    int strips[3] = {0, 0, 0};
    constexpr int StripRows = 32;
    for (int i = 0; i < 2; ++i) {
        createLevels(colour[i]->cols, colour[i]->rows, *out[i]);
        strips[i + 1] = strips[i] + (colour[i]->rows + StripRows - 1) / StripRows;
    }
    cv::parallel_for_(cv::Range(0, strips[2]), [&](const cv::Range& r) {
        for (int s = r.start; s < r.end; ++s) {
            const int i = s < strips[1] ? 0 : 1;
            const int y0 = (s - strips[i]) * StripRows;
            const int y1 = std::min(colour[i]->rows, y0 + StripRows);
            cv::Mat rows = out[i]->level0.rowRange(y0, y1);
            cv::cvtColor(colour[i]->rowRange(y0, y1), rows, cv::COLOR_BGR2GRAY);
        }
    });
    for (int i = 0; i < 2; ++i) out[i]->level0.convertTo(out[i]->level0, CV_8U, 1.0, 0.0);
    smoothLevel0(outA);
    for (int i = 0; i < 2; ++i) reduceLevels(colour[i]->cols, colour[i]->rows, *out[i]);
}

}  // namespace

void prepareGrayPyramids(const cv::Mat& colourA, const cv::Mat& colourB, GrayPyramid& outA,
                         GrayPyramid& outB) {
    // At 1280x960 and above, each step on all the threads beats the two pyramids side
    // by side on one thread each; below, waking the pool for every step costs more.
    const bool large = largeImage(colourA) && largeImage(colourB);
    if (large && cv::getNumThreads() > 1 && colourA.type() == CV_8UC3 &&
        colourB.type() == CV_8UC3) {
        prepareSplit(colourA, colourB, outA, outB);
        return;
    }
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            if (i == 0)
                prepareGrayPyramid(colourA, true, outA);
            else
                prepareGrayPyramid(colourB, false, outB);
        }
    });
}

bool largeImage(const cv::Mat& image) {
    return static_cast<long long>(image.cols) * image.rows >= SplitPixels;
}

}  // namespace scenediff
