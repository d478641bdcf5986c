#include "change/smoothing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace scenediff {
namespace {

constexpr int Reach = 2;  // the kernel's half-width

// (1 4 6 4 1) across a row of n pixels, the frame replicated: h[x] <= 16 * 255.
// padded holds n + 2 * Reach bytes (+ 16 of slack), the row with its taps first.
void padRow(const std::uint8_t* row, int n, std::uint8_t* padded) {
    std::memset(padded, row[0], Reach);
    std::memcpy(padded + Reach, row, static_cast<std::size_t>(n));
    std::memset(padded + Reach + n, row[n - 1], Reach + 16);
}

// The scalar tail of both forms: columns x..n-1.
void acrossTail(const std::uint8_t* padded, int x, int n, std::uint16_t* h) {
    for (; x < n; ++x)
        h[x] = static_cast<std::uint16_t>(padded[x] + padded[x + 4] +
                                          4 * (padded[x + 1] + padded[x + 3]) + 6 * padded[x + 2]);
}

void downTail(const std::uint16_t* const* r, int x, int n, std::uint8_t* out) {
    for (; x < n; ++x) {
        const int v = r[0][x] + r[4][x] + 4 * (r[1][x] + r[3][x]) + 6 * r[2][x];
        out[x] = static_cast<std::uint8_t>((v + 128) >> 8);
    }
}

void acrossRowBaseline(const std::uint8_t* row, int n, std::uint8_t* padded, std::uint16_t* h) {
    padRow(row, n, padded);
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 15 < n; x += 16) {
        auto at = [&](int k) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + x + k));
        };
        const __m128i p0 = at(0), p1 = at(1), p2 = at(2), p3 = at(3), p4 = at(4);
        auto half = [&](__m128i a0, __m128i a1, __m128i a2, __m128i a3, __m128i a4) {
            // a0 + a4 + 4 (a1 + a3) + 6 a2 = a0 + a4 + 4 (a1 + a2 + a3) + 2 a2
            const __m128i mid = _mm_add_epi16(_mm_add_epi16(a1, a3), a2);
            return _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a0, a4), _mm_slli_epi16(mid, 2)),
                                 _mm_slli_epi16(a2, 1));
        };
        const __m128i lo = half(_mm_unpacklo_epi8(p0, zero), _mm_unpacklo_epi8(p1, zero),
                                _mm_unpacklo_epi8(p2, zero), _mm_unpacklo_epi8(p3, zero),
                                _mm_unpacklo_epi8(p4, zero));
        const __m128i hi = half(_mm_unpackhi_epi8(p0, zero), _mm_unpackhi_epi8(p1, zero),
                                _mm_unpackhi_epi8(p2, zero), _mm_unpackhi_epi8(p3, zero),
                                _mm_unpackhi_epi8(p4, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h + x), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h + x + 8), hi);
    }
#endif
    acrossTail(padded, x, n, h);
}

// (1 4 6 4 1) down five rows of across-sums, then (v + 128) >> 8. v <= 256 * 255 fits
// 16 bits, so the 16-bit lanes are exact.
void downRowBaseline(const std::uint16_t* const* r, int n, std::uint8_t* out) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i round = _mm_set1_epi16(128);
    for (; x + 7 < n; x += 8) {
        auto at = [&](int k) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r[k] + x));
        };
        const __m128i a2 = at(2);
        const __m128i mid = _mm_add_epi16(_mm_add_epi16(at(1), at(3)), a2);
        __m128i v = _mm_add_epi16(_mm_add_epi16(at(0), at(4)), _mm_slli_epi16(mid, 2));
        v = _mm_add_epi16(v, _mm_slli_epi16(a2, 1));
        v = _mm_srli_epi16(_mm_add_epi16(v, round), 8);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
    }
#endif
    downTail(r, x, n, out);
}

#if defined(__x86_64__) || defined(__i386__)
#define SCENEDIFF_SMOOTHING_AVX2 1
// The same sums sixteen lanes at a time (AVX2, chosen at run time).
__attribute__((target("avx2"))) inline __m256i widen16(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx2"))) inline __m256i load16(const std::uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// a0 + a4 + 4 (a1 + a2 + a3) + 2 a2 = a0 + 4 a1 + 6 a2 + 4 a3 + a4.
__attribute__((target("avx2"))) inline __m256i binomial16(__m256i a0, __m256i a1, __m256i a2,
                                                          __m256i a3, __m256i a4) {
    const __m256i mid = _mm256_add_epi16(_mm256_add_epi16(a1, a3), a2);
    const __m256i v = _mm256_add_epi16(_mm256_add_epi16(a0, a4), _mm256_slli_epi16(mid, 2));
    return _mm256_add_epi16(v, _mm256_slli_epi16(a2, 1));
}
__attribute__((target("avx2"))) void acrossRowAvx2(const std::uint8_t* row, int n,
                                                   std::uint8_t* padded, std::uint16_t* h) {
    padRow(row, n, padded);
    int x = 0;
    for (; x + 15 < n; x += 16) {
        const __m256i a0 = widen16(padded + x), a1 = widen16(padded + x + 1);
        const __m256i a2 = widen16(padded + x + 2), a3 = widen16(padded + x + 3);
        const __m256i a4 = widen16(padded + x + 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + x), binomial16(a0, a1, a2, a3, a4));
    }
    acrossTail(padded, x, n, h);
}

__attribute__((target("avx2"))) void downRowAvx2(const std::uint16_t* const* r, int n,
                                                 std::uint8_t* out) {
    int x = 0;
    const __m256i round = _mm256_set1_epi16(128);
    for (; x + 15 < n; x += 16) {
        __m256i v = binomial16(load16(r[0] + x), load16(r[1] + x), load16(r[2] + x),
                               load16(r[3] + x), load16(r[4] + x));
        v = _mm256_srli_epi16(_mm256_add_epi16(v, round), 8);
        const __m128i bytes =
            _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), bytes);
    }
    downTail(r, x, n, out);
}

// The same sums 32 lanes at a time (AVX-512BW, chosen at run time).
#define SCENEDIFF_AVX512BW __attribute__((target("avx2,avx512f,avx512bw")))
SCENEDIFF_AVX512BW inline __m512i widen32(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
SCENEDIFF_AVX512BW inline __m512i load32(const std::uint16_t* p) {
    return _mm512_loadu_si512(p);
}
SCENEDIFF_AVX512BW inline __m512i binomial32(__m512i a0, __m512i a1, __m512i a2, __m512i a3,
                                             __m512i a4) {
    const __m512i mid = _mm512_add_epi16(_mm512_add_epi16(a1, a3), a2);
    const __m512i v = _mm512_add_epi16(_mm512_add_epi16(a0, a4), _mm512_slli_epi16(mid, 2));
    return _mm512_add_epi16(v, _mm512_slli_epi16(a2, 1));
}
SCENEDIFF_AVX512BW void acrossRowAvx512(const std::uint8_t* row, int n, std::uint8_t* padded,
                                        std::uint16_t* h) {
    padRow(row, n, padded);
    int x = 0;
    for (; x + 31 < n; x += 32) {
        const __m512i a0 = widen32(padded + x), a1 = widen32(padded + x + 1);
        const __m512i a2 = widen32(padded + x + 2), a3 = widen32(padded + x + 3);
        const __m512i a4 = widen32(padded + x + 4);
        _mm512_storeu_si512(h + x, binomial32(a0, a1, a2, a3, a4));
    }
    acrossTail(padded, x, n, h);
}

SCENEDIFF_AVX512BW void downRowAvx512(const std::uint16_t* const* r, int n, std::uint8_t* out) {
    int x = 0;
    const __m512i round = _mm512_set1_epi16(128);
    for (; x + 31 < n; x += 32) {
        __m512i v = binomial32(load32(r[0] + x), load32(r[1] + x), load32(r[2] + x),
                               load32(r[3] + x), load32(r[4] + x));
        // (v + 128) >> 8 <= 255: the low byte of each lane is the pixel. (The zero-masked
        // conversion with every lane selected is the plain one; the plain intrinsic
        // draws a false uninitialised warning from GCC 12.)
        v = _mm512_srli_epi16(_mm512_add_epi16(v, round), 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            _mm512_maskz_cvtepi16_epi8(0xFFFFFFFFu, v));
    }
    downTail(r, x, n, out);
}
#undef SCENEDIFF_AVX512BW
#endif

bool supported(SmoothingSimd simd) {
    switch (simd) {
#if defined(SCENEDIFF_SMOOTHING_AVX2)
        case SmoothingSimd::Avx512:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw");
        case SmoothingSimd::Avx2:
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return simd == SmoothingSimd::Baseline;
    }
}

SmoothingSimd& chosenSimd() {
    static SmoothingSimd chosen = bestSmoothingSimd();
    return chosen;
}

void acrossRow(const std::uint8_t* row, int n, std::uint8_t* padded, std::uint16_t* h) {
#if defined(SCENEDIFF_SMOOTHING_AVX2)
    if (chosenSimd() == SmoothingSimd::Avx512) return acrossRowAvx512(row, n, padded, h);
    if (chosenSimd() == SmoothingSimd::Avx2) return acrossRowAvx2(row, n, padded, h);
#endif
    acrossRowBaseline(row, n, padded, h);
}

void downRow(const std::uint16_t* const* r, int n, std::uint8_t* out) {
#if defined(SCENEDIFF_SMOOTHING_AVX2)
    if (chosenSimd() == SmoothingSimd::Avx512) return downRowAvx512(r, n, out);
    if (chosenSimd() == SmoothingSimd::Avx2) return downRowAvx2(r, n, out);
#endif
    downRowBaseline(r, n, out);
}

// Rows of across-sums kept for the rows a pass still needs, keyed by row number:
// the window only moves down, so each row is filtered once.
struct AcrossRing {
    std::vector<std::uint16_t> sums;
    int rowOf[5] = {-1, -1, -1, -1, -1};
    int width = 0;
    void reset(int w) {
        width = w;
        sums.resize(static_cast<std::size_t>(5) * static_cast<std::size_t>(w));
        std::fill(std::begin(rowOf), std::end(rowOf), -1);
    }
    std::uint16_t* slot(int r) {
        return &sums[static_cast<std::size_t>(r % 5) * static_cast<std::size_t>(width)];
    }
};

// One strip of rows [r0, r1) of one image, `passes` smoothings, written in place. The
// strip reads its own rows from the image (each is read before the strip writes it)
// and the rows of its neighbours from `halo`, copied before any strip wrote:
// rows r0 - 2 passes .. r0 - 1, then r1 .. r1 + 2 passes - 1, clamped to the frame.
void smoothStrip(cv::Mat& img, int r0, int r1, int passes, const std::vector<std::uint8_t>& halo) {
    const int w = img.cols, h = img.rows;
    const int reach = Reach * passes;
    const int lowEnd = r0, highStart = r1;
    const int lowFirst = std::max(0, r0 - reach);
    auto source = [&](int r) -> const std::uint8_t* {
        if (r >= lowEnd && r < highStart) return img.ptr<std::uint8_t>(r);
        const int k = r < lowEnd ? r - lowFirst : (lowEnd - lowFirst) + (r - highStart);
        return &halo[static_cast<std::size_t>(k) * static_cast<std::size_t>(w)];
    };
    std::vector<std::uint8_t> padded(static_cast<std::size_t>(w) + 2 * Reach + 16);
    AcrossRing ring1, ring2;
    ring1.reset(w);
    ring2.reset(w);
    std::vector<std::uint8_t> once(static_cast<std::size_t>(w));
    auto clampRow = [&](int r) { return std::clamp(r, 0, h - 1); };
    // The across-sums of source row r (ring1).
    auto across1 = [&](int r) -> const std::uint16_t* {
        std::uint16_t* s = ring1.slot(r);
        if (ring1.rowOf[r % 5] != r) {
            acrossRow(source(r), w, padded.data(), s);
            ring1.rowOf[r % 5] = r;
        }
        return s;
    };
    // Row j of the first smoothing into dst.
    auto firstPass = [&](int j, std::uint8_t* dst) {
        const std::uint16_t* r[5];
        for (int i = 0; i < 5; ++i) r[i] = across1(clampRow(j + i - Reach));
        downRow(r, w, dst);
    };
    if (passes == 1) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w));
        for (int y = r0; y < r1; ++y) {
            firstPass(y, out.data());
            std::memcpy(img.ptr<std::uint8_t>(y), out.data(), static_cast<std::size_t>(w));
        }
        return;
    }
    // The across-sums of row j of the first smoothing (ring2).
    auto across2 = [&](int j) -> const std::uint16_t* {
        std::uint16_t* s = ring2.slot(j);
        if (ring2.rowOf[j % 5] != j) {
            firstPass(j, once.data());
            acrossRow(once.data(), w, padded.data(), s);
            ring2.rowOf[j % 5] = j;
        }
        return s;
    };
    for (int y = r0; y < r1; ++y) {
        const std::uint16_t* r[5];
        for (int i = 0; i < 5; ++i) r[i] = across2(clampRow(y + i - Reach));
        // Source rows up to y + 4 are read by now: row y may be overwritten.
        downRow(r, w, img.ptr<std::uint8_t>(y));
    }
}

bool overlaps(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty()) return false;
    const std::uint8_t* a0 = a.datastart;
    const std::uint8_t* a1 = a.dataend;
    const std::uint8_t* b0 = b.datastart;
    const std::uint8_t* b1 = b.dataend;
    return a0 < b1 && b0 < a1;
}

}  // namespace

SmoothingSimd bestSmoothingSimd() {
    for (SmoothingSimd simd : {SmoothingSimd::Avx512, SmoothingSimd::Avx2})
        if (supported(simd)) return simd;
    return SmoothingSimd::Baseline;
}

void setSmoothingSimd(SmoothingSimd simd) {
    chosenSimd() = supported(simd) ? simd : SmoothingSimd::Baseline;
}

SmoothingSimd smoothingSimd() {
    return chosenSimd();
}

void smoothInPlace(cv::Mat* const* images, int count, int passes) {
    bool own = passes >= 1 && passes <= 2;
    for (int i = 0; i < count && own; ++i) {
        // OpenCV smooths a view into a larger image with the pixels around it as
        // its frame: such views are left to it.
        if (images[i]->type() != CV_8UC1 || images[i]->isSubmatrix()) own = false;
        for (int j = 0; j < i && own; ++j)
            if (overlaps(*images[i], *images[j])) own = false;
    }
    if (!own) {
        for (int p = 0; p < passes; ++p)
            for (int i = 0; i < count; ++i)
                cv::GaussianBlur(*images[i], *images[i], cv::Size(5, 5), 0, 0,
                                 cv::BORDER_REPLICATE);
        return;
    }
    // Strips of at least 32 rows, about as many per image as OpenCV has threads.
    const int threads = std::max(1, cv::getNumThreads());
    struct Strip {
        int image, r0, r1;
        std::vector<std::uint8_t> halo;
    };
    std::vector<Strip> strips;
    const int reach = Reach * passes;
    for (int i = 0; i < count; ++i) {
        cv::Mat& img = *images[i];
        if (img.empty()) continue;
        const int per = std::max(32, (img.rows + threads - 1) / threads);
        for (int r0 = 0; r0 < img.rows; r0 += per) {
            Strip s{i, r0, std::min(img.rows, r0 + per), {}};
            // The neighbours' rows this strip reads, before anyone writes them.
            const int lowFirst = std::max(0, r0 - reach);
            const int highEnd = std::min(img.rows, s.r1 + reach);
            const std::size_t w = static_cast<std::size_t>(img.cols);
            s.halo.resize(w * static_cast<std::size_t>((r0 - lowFirst) + (highEnd - s.r1)));
            std::size_t at = 0;
            for (int r = lowFirst; r < r0; ++r, at += w)
                std::memcpy(&s.halo[at], img.ptr<std::uint8_t>(r), w);
            for (int r = s.r1; r < highEnd; ++r, at += w)
                std::memcpy(&s.halo[at], img.ptr<std::uint8_t>(r), w);
            strips.push_back(std::move(s));
        }
    }
    cv::parallel_for_(cv::Range(0, static_cast<int>(strips.size())), [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
            Strip& s = strips[static_cast<std::size_t>(k)];
            smoothStrip(*images[s.image], s.r0, s.r1, passes, s.halo);
        }
    });
}

}  // namespace scenediff
