#include "align/corner_matching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "align/transform_models.h"
#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

int validCount(const CornerList& list) {
    return std::clamp(list.count, 0, MaxCorners);
}

// Exact in 32 bits: at most 25 * 255 * 255.
inline int patchDot(const std::uint8_t* a, const std::uint8_t* b) {
    int sum = 0;
    for (int k = 0; k < 25; ++k) sum += static_cast<int>(a[k]) * static_cast<int>(b[k]);
    return sum;
}

// The query side of the fast search: the patch widened to 16 bits once, so each
// candidate costs two loads and four multiply-adds.
struct Query {
#if defined(__SSE2__)
    __m128i wide[4];
#else
    int wide[32];
#endif
    std::int32_t patchSum;
    float patchNorm;
    double rejectScale;  // patchNorm, or NaN when it is not finite and > 0
};

// Pre-rejection without the two divisions: with both norms finite and positive,
// numerator <= best*nP*nQ*(1 - 1e-9) puts the exact quotient below best by far more
// than the few ulps of rounding of either form, so the exact score (rounded to
// float, best being a float) cannot exceed best. NaN scales never reject.
constexpr double RejectMargin = 1.0 - 1e-9;

double rejectScale(float norm) {
    return norm > 0.0f && std::isfinite(norm) ? static_cast<double>(norm)
                                              : std::numeric_limits<double>::quiet_NaN();
}

Query makeQuery(const CornerRecord& r) {
    Query q;
    std::uint8_t padded[32] = {};
    std::memcpy(padded, r.patch, 25);
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + 16));
    q.wide[0] = _mm_unpacklo_epi8(lo, zero);
    q.wide[1] = _mm_unpackhi_epi8(lo, zero);
    q.wide[2] = _mm_unpacklo_epi8(hi, zero);
    q.wide[3] = _mm_unpackhi_epi8(hi, zero);
#else
    for (int k = 0; k < 32; ++k) q.wide[k] = padded[k];
#endif
    q.patchSum = r.patchSum;
    q.patchNorm = r.patchNorm;
    q.rejectScale = rejectScale(r.patchNorm);
    return q;
}

// The same exact integer dot product as patchDot; the padding bytes are 0 on both sides.
inline int packedDot(const Query& q, const std::uint8_t* patch32) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(patch32));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(patch32 + 16));
    __m128i sum = _mm_madd_epi16(q.wide[0], _mm_unpacklo_epi8(lo, zero));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(q.wide[1], _mm_unpackhi_epi8(lo, zero)));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(q.wide[2], _mm_unpacklo_epi8(hi, zero)));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(q.wide[3], _mm_unpackhi_epi8(hi, zero)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(sum);
#else
    int sum = 0;
    for (int k = 0; k < 32; ++k) sum += q.wide[k] * patch32[k];
    return sum;
#endif
}

// Number of non-zero cells among the first n, eight at a time: each 16-bit lane
// counts down by one per zero cell (cmpeq gives -1) and is emptied into the total
// before it could wrap.
long long nonZeroCells(const std::int16_t* cell, long long n) {
    long long zeros = 0, k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (k + 8 <= n) {
        const long long end = std::min(n - (n - k) % 8, k + 8LL * 32767);
        __m128i lanes = zero;
        for (; k < end; k += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cell + k));
            lanes = _mm_add_epi16(lanes, _mm_cmpeq_epi16(v, zero));
        }
        alignas(16) std::int16_t counts[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(counts), lanes);
        for (const std::int16_t c : counts) zeros -= c;
    }
#endif
    for (; k < n; ++k) zeros += cell[k] == 0;
    return n - zeros;
}

// The window of roi cut to columns 2..width-2 and rows 2..height-2 of the list, and
// never past its index plane whatever the recorded size claims.
struct Window {
    int x0, x1, y0, y1;
    bool empty() const { return x0 > x1 || y0 > y1; }
};

Window clampWindow(const CornerList& list, const ROI& roi) {
    Window w;
    w.y0 = std::max(roi.yMin, 2);
    // A recorded size below 0 searches nothing, like 0, and cannot overflow here.
    w.y1 = std::min({std::max(list.height, 0) - 2, roi.yMax, list.indexPlane.rowCount() - 1});
    w.x0 = std::max(roi.xMin, 2);
    w.x1 = std::min({std::max(list.width, 0) - 2, roi.xMax, list.indexPlane.colCount() - 1});
    return w;
}

// A window of half-size radius around (cx, cy), the bounds saturated to the int32
// range so that extreme predictions cannot overflow.
ROI windowAround(int cx, int cy, int radius) {
    auto bound = [](long long v) {
        return static_cast<std::int32_t>(std::clamp<long long>(
            v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    };
    ROI roi;
    roi.set(bound(static_cast<long long>(cx) - radius), bound(static_cast<long long>(cy) - radius),
            bound(static_cast<long long>(cx) + radius), bound(static_cast<long long>(cy) + radius));
    return roi;
}

// Low 8 bits of a displacement as a signed byte: 200 becomes -56.
std::int8_t lowByte(int v) {
    const int u = v & 0xFF;
    return static_cast<std::int8_t>(u >= 128 ? u - 256 : u);
}

// The matching loop over any search routine with findBestMatch's contract.
// reverseCache, when given (listB.count entries of -2), remembers the reverse search
// of each B corner: its window depends only on that corner, so its answer does too.
template <typename Search>
int matchWith(CornerList& listA, CornerList& listB, const Matrix& T, Match* out, int capacity,
              int radius, Search&& searchB, Search&& searchA, std::vector<int>* reverseCache) {
    const Matrix iA = T.inverse();
    const int countA = validCount(listA);
    int n = 0;
    for (int i = 0; i < countA; ++i) {
        CornerRecord& a = listA.corners[static_cast<std::size_t>(i)];
        const int x = a.x, y = a.y;
        // Only the first two rows of T: the matcher makes no perspective division.
        const int px = truncateToInt(T[0][0] * x + T[0][1] * y + T[0][2]);
        const int py = truncateToInt(T[1][0] * x + T[1][1] * y + T[1][2]);
        const int j = searchB(a, listB, windowAround(px, py, radius));
        if (j < 0) {
            a.matchIndex = -1;
            continue;
        }
        CornerRecord& b = listB.corners[static_cast<std::size_t>(j)];
        const int xb = b.x, yb = b.y;
        int i2;
        int* cached = reverseCache ? &(*reverseCache)[static_cast<std::size_t>(j)] : nullptr;
        if (cached && *cached != -2) {
            i2 = *cached;
        } else {
            const int qx = truncateToInt(iA[0][0] * xb + iA[0][1] * yb + iA[0][2]);
            const int qy = truncateToInt(iA[1][0] * xb + iA[1][1] * yb + iA[1][2]);
            i2 = searchA(b, listA, windowAround(qx, qy, radius));
            if (cached) *cached = i2;
        }
        if (i2 != i) {
            a.matchIndex = -1;
            continue;
        }
        if (out != nullptr && n < capacity) {
            out[n].xA = x;
            out[n].yA = y;
            out[n].xB = xb;
            out[n].yB = yb;
        }
        ++n;  // counted even past the capacity, so the caller sees the overflow
        a.matchIndex = j;
        a.matchDx = lowByte(xb - x);
        a.matchDy = lowByte(yb - y);
        b.reverseMatchIndex = i;
    }
    return n;
}

}  // namespace

float correlationScore(const CornerRecord& p, const CornerRecord& q) {
    const int dot = patchDot(p.patch, q.patch);
    // Fits in 32 bits for sums of real patches (each term at most 40,640,625); the
    // 64-bit form keeps records with arbitrary sums from overflowing, same value.
    const long long numerator =
        25LL * dot - static_cast<long long>(p.patchSum) * static_cast<long long>(q.patchSum);
    return static_cast<float>(static_cast<double>(numerator) / p.patchNorm / q.patchNorm);
}

CornerSearchIndex::CornerSearchIndex(const CornerList& list) {
    const int count = validCount(list);
    const int w = list.width, h = list.height;
    if (count != list.count || w <= 0 || h <= 0 || list.indexPlane.colCount() != w ||
        list.indexPlane.rowCount() != h)
        return;
    rowStart_.assign(static_cast<std::size_t>(h) + 1, count);
    entries_.resize(static_cast<std::size_t>(count));
    int prevX = -1, prevY = -1;
    for (int i = 0; i < count; ++i) {
        const CornerRecord& c = list.corners[static_cast<std::size_t>(i)];
        const bool inside = c.x >= 0 && c.x < w && c.y >= 0 && c.y < h;
        const bool ordered = c.y > prevY || (c.y == prevY && c.x > prevX);
        if (!inside || !ordered || list.indexPlane[c.y][c.x] != i + 1) return;
        for (int y = prevY + 1; y <= c.y; ++y) rowStart_[static_cast<std::size_t>(y)] = i;
        Entry& e = entries_[static_cast<std::size_t>(i)];
        std::memset(e.patch, 0, sizeof e.patch);
        std::memcpy(e.patch, c.patch, 25);
        e.x = c.x;
        e.patchSum = c.patchSum;
        e.patchNorm = c.patchNorm;
        e.rejectScale = rejectScale(c.patchNorm) * RejectMargin;
        prevX = c.x;
        prevY = c.y;
    }
    // Every record is on the plane; the plane must hold nothing else, or the plane
    // scan would see corners that the records do not.
    usable_ = nonZeroCells(list.indexPlane.block(), static_cast<long long>(w) * h) == count;
}

int findBestMatchReference(const CornerRecord& query, const CornerList& list, const ROI& roi) {
    const Window w = clampWindow(list, roi);
    if (w.empty()) return -1;
    const int count = validCount(list);
    float best = MatchThreshold;
    int result = -1;
    for (int y = w.y0; y <= w.y1; ++y) {
        const std::int16_t* row = list.indexPlane[y];
        for (int x = w.x0; x <= w.x1; ++x) {
            const int v = row[x];
            if (v <= 0 || v > count) continue;  // 0: no corner; others would read past the list
            const float score =
                correlationScore(query, list.corners[static_cast<std::size_t>(v - 1)]);
            if (score > best) {  // strict, so the first of equal scores keeps the place
                best = score;
                result = v - 1;
            }
        }
    }
    return result;
}

int findBestMatch(const CornerRecord& query, const CornerList& list, const CornerSearchIndex& index,
                  const ROI& roi) {
    if (!index.usable()) return findBestMatchReference(query, list, roi);
    const Window w = clampWindow(list, roi);
    if (w.empty()) return -1;
    const CornerSearchIndex::Entry* entries = index.entries();
    const Query q = makeQuery(query);
    float best = MatchThreshold;
    double bestScale = static_cast<double>(best) * q.rejectScale;
    int result = -1;
    // Rows top to bottom and, within a row, the records in ascending column: the
    // raster order of the plane scan, so ties are broken the same way.
    for (int y = w.y0; y <= w.y1; ++y) {
        const int begin = index.rowBegin(y), end = index.rowBegin(y + 1);
        if (begin == end) continue;
        const CornerSearchIndex::Entry* c = entries + begin;
        if (c->x < w.x0)
            c = std::lower_bound(c, entries + end, w.x0,
                                 [](const CornerSearchIndex::Entry& e, int x) { return e.x < x; });
        for (; c != entries + end && c->x <= w.x1; ++c) {
            const long long numerator =
                25LL * packedDot(q, c->patch) - static_cast<long long>(q.patchSum) * c->patchSum;
            if (static_cast<double>(numerator) <= bestScale * c->rejectScale) continue;
            const float score =
                static_cast<float>(static_cast<double>(numerator) / q.patchNorm / c->patchNorm);
            if (score > best) {  // strict, so the first of equal scores keeps the place
                best = score;
                bestScale = static_cast<double>(best) * q.rejectScale;
                result = static_cast<int>(c - entries);
            }
        }
    }
    return result;
}

int findBestMatch(const CornerRecord& query, const CornerList& list, const ROI& roi) {
    return findBestMatch(query, list, CornerSearchIndex(list), roi);
}

int matchCorners(CornerList& listA, CornerList& listB, const Matrix& T, Match* out, int capacity,
                 int radius) {
    if (!fastPaths()) return matchCornersReference(listA, listB, T, out, capacity, radius);
    const CornerSearchIndex indexA(listA), indexB(listB);
    auto search = [&](const CornerRecord& q, const CornerList& list, const ROI& roi) {
        return findBestMatch(q, list, &list == &listA ? indexA : indexB, roi);
    };
    std::vector<int> reverseCache(static_cast<std::size_t>(validCount(listB)), -2);
    return matchWith(listA, listB, T, out, capacity, radius, search, search, &reverseCache);
}

int matchCornersReference(CornerList& listA, CornerList& listB, const Matrix& T, Match* out,
                          int capacity, int radius) {
    auto search = [](const CornerRecord& q, const CornerList& list, const ROI& roi) {
        return findBestMatchReference(q, list, roi);
    };
    return matchWith(listA, listB, T, out, capacity, radius, search, search, nullptr);
}

}  // namespace scenediff
