#include "align/corner_matching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/core/utility.hpp>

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
    PatchShape shape;
};

// Pre-rejection without the two divisions: with both norms finite and positive,
// numerator <= best*nP*nQ*(1 - 1e-6) puts the exact quotient below best by more than
// eight single-precision ulps of best, far more than the rounding of either form,
// so the score (rounded to float, best being a float) is below best: it can neither
// exceed nor tie it. NaN scales never reject.
constexpr double RejectMargin = 1.0 - 1e-6;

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
    q.shape = patchShape(r);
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

// The search window of half-size radius around the prediction of (x, y) by the first
// two rows of M: the matcher makes no perspective division.
ROI predictedWindow(const Matrix& M, int x, int y, int radius) {
    const int px = truncateToInt(M[0][0] * x + M[0][1] * y + M[0][2]);
    const int py = truncateToInt(M[1][0] * x + M[1][1] * y + M[1][2]);
    return windowAround(px, py, radius);
}

// The matching loop: forward(i) is the best partner in B of A corner i, reverse(j)
// the best partner in A of B corner j (-1 for none), each as findBestMatch finds it
// in the window predictedWindow gives under T, or under T's inverse for reverse.
template <typename Forward, typename Reverse>
int matchWith(CornerList& listA, CornerList& listB, Match* out, int capacity, Forward&& forward,
              Reverse&& reverse) {
    const int countA = validCount(listA);
    int n = 0;
    for (int i = 0; i < countA; ++i) {
        CornerRecord& a = listA.corners[static_cast<std::size_t>(i)];
        const int x = a.x, y = a.y;
        const int j = forward(i);
        if (j < 0) {
            a.matchIndex = -1;
            continue;
        }
        CornerRecord& b = listB.corners[static_cast<std::size_t>(j)];
        const int xb = b.x, yb = b.y;
        const int i2 = reverse(j);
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
    if (!usable_) return;
    // Members by band and group, each group in ascending record order.
    constexpr int G = GroupGrid, Cells = G * G + 1;  // the last cell: no shape
    const int bands = (h + GroupBand - 1) / GroupBand;
    std::vector<PatchShape> shapes(static_cast<std::size_t>(count));
    std::vector<int> key(static_cast<std::size_t>(count));
    std::vector<int> size(static_cast<std::size_t>(bands) * Cells, 0);
    auto cellOf = [](float v) {
        return std::clamp(static_cast<int>((v + 1.0f) * (G / 2.0f)), 0, G - 1);
    };
    for (int i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        shapes[k] = patchShape(list.corners[k]);
        const bool shaped = std::isfinite(shapes[k].term[0]);
        const int cell = shaped ? cellOf(shapes[k].term[0]) * G + cellOf(shapes[k].term[1]) : G * G;
        key[k] = list.corners[k].y / GroupBand * Cells + cell;
        ++size[static_cast<std::size_t>(key[k])];
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<int> groupOf(size.size(), -1);
    bandStart_.assign(static_cast<std::size_t>(bands) + 1, 0);
    int total = 0;
    for (int b = 0; b < bands; ++b) {
        bandStart_[static_cast<std::size_t>(b)] = static_cast<int>(groups_.size());
        for (int cell = 0; cell < Cells; ++cell) {
            const std::size_t g =
                static_cast<std::size_t>(b) * Cells + static_cast<std::size_t>(cell);
            if (size[g] == 0) continue;
            Group group;
            group.begin = total;
            total += (size[g] + 3) / 4 * 4;
            group.end = total;
            const bool shaped = cell != G * G;
            group.lo[0] = group.lo[1] = shaped ? 2.0f : nan;
            group.hi[0] = group.hi[1] = shaped ? -2.0f : nan;
            group.restBeyondSlope = shaped ? -1.0f : nan;
            group.xMin = group.yMin = std::numeric_limits<int>::max();
            group.xMax = group.yMax = std::numeric_limits<int>::min();
            groupOf[g] = static_cast<int>(groups_.size());
            groups_.push_back(group);
        }
    }
    bandStart_[static_cast<std::size_t>(bands)] = static_cast<int>(groups_.size());
    memberIndex_.assign(static_cast<std::size_t>(total), -1);
    memberX_.assign(static_cast<std::size_t>(total), std::numeric_limits<std::int32_t>::max());
    memberY_.assign(static_cast<std::size_t>(total), std::numeric_limits<std::int32_t>::max());
    for (std::vector<float>& t : memberShape_) t.assign(static_cast<std::size_t>(total), nan);
    std::vector<int> fill(groups_.size());
    for (std::size_t g = 0; g < groups_.size(); ++g) fill[g] = groups_[g].begin;
    for (int i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const std::size_t g = static_cast<std::size_t>(groupOf[static_cast<std::size_t>(key[k])]);
        Group& group = groups_[g];
        const std::size_t m = static_cast<std::size_t>(fill[g]++);
        const CornerRecord& c = list.corners[k];
        memberIndex_[m] = i;
        memberX_[m] = c.x;
        memberY_[m] = c.y;
        for (int t = 0; t < PatchShape::Terms; ++t) memberShape_[t][m] = shapes[k].term[t];
        group.xMin = std::min(group.xMin, c.x);
        group.xMax = std::max(group.xMax, c.x);
        group.yMin = std::min(group.yMin, c.y);
        group.yMax = std::max(group.yMax, c.y);
        if (std::isnan(group.restBeyondSlope)) continue;
        for (int t = 0; t < 2; ++t) {
            group.lo[t] = std::min(group.lo[t], shapes[k].term[t]);
            group.hi[t] = std::max(group.hi[t], shapes[k].term[t]);
        }
        group.restBeyondSlope = std::max(group.restBeyondSlope, shapes[k].restBeyondSlope);
    }
}

PatchShape patchShape(const CornerRecord& r) {
    // Patterns over (row, column) offsets -2..2: the ramp p1 = (-2, -1, 0, 1, 2) and
    // the parabola p2 = (2, -1, -2, -1, 2) across, down, and p1 x p1. They have zero
    // sum and are mutually orthogonal; their squared lengths are 50, 50, 100, 70, 70.
    constexpr int P1[5] = {-2, -1, 0, 1, 2};
    constexpr int P2[5] = {2, -1, -2, -1, 2};
    constexpr double Length[5] = {50.0, 50.0, 100.0, 70.0, 70.0};
    long long sum = 0, sumSq = 0, along[5] = {};
    for (int k = 0; k < 25; ++k) {
        const int p = r.patch[k], row = k / 5, col = k % 5;
        sum += p;
        sumSq += p * p;
        along[0] += p * P1[col];
        along[1] += p * P1[row];
        along[2] += p * P1[row] * P1[col];
        along[3] += p * P2[col];
        along[4] += p * P2[row];
    }
    // The mean-free patch u = 5p - sum/5 has |u|^2 = 25 sum p^2 - sum^2, and its dot
    // product with another such vector is the score's numerator; against a pattern d
    // of zero sum, <u, d> = 5 <p, d>.
    PatchShape shape;
    const long long normSq = 25 * sumSq - sum * sum;
    const double norm = std::sqrt(static_cast<double>(normSq));
    if (sum != r.patchSum || normSq <= 0 || r.patchNorm != static_cast<float>(norm)) {
        for (float& t : shape.term) t = std::numeric_limits<float>::quiet_NaN();
        shape.restBeyondSlope = std::numeric_limits<float>::quiet_NaN();
        return shape;
    }
    double rest = 1.0;
    for (int t = 0; t < 5; ++t) {
        const double c = 5.0 * static_cast<double>(along[t]) / (std::sqrt(Length[t]) * norm);
        shape.term[t] = static_cast<float>(c);
        rest -= c * c;
        if (t == 1) shape.restBeyondSlope = static_cast<float>(std::sqrt(std::max(0.0, rest)));
    }
    shape.term[5] = static_cast<float>(std::sqrt(std::max(0.0, rest)));
    return shape;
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

    // correlationScore's numerator and quotient, with the query's patch widened once.
    auto numeratorOf = [&](const CornerSearchIndex::Entry& c) {
        return 25LL * packedDot(q, c.patch) - static_cast<long long>(q.patchSum) * c.patchSum;
    };
    auto scoreOf = [&](const CornerSearchIndex::Entry& c, long long numerator) {
        return static_cast<float>(static_cast<double>(numerator) / q.patchNorm / c.patchNorm);
    };

    // The bar: a candidate whose shape bound lies below it scores below the best so
    // far or below a score already seen in the window, so it can neither win nor tie.
    // The bound is the true correlation's upper bound, computed in single precision
    // from coordinates rounded to single precision: off by far less than 1e-6, as is
    // the rounded score from the true correlation; the margin of 1e-4 covers both.
    constexpr float BoundMargin = 1e-4f;
    float seen = MatchThreshold;  // a score of some candidate inside the window
    {
        // Seed it from the corners near the window's centre, where the match
        // usually is: a high bar from the start skips almost every other corner.
        constexpr int Near = 8;
        const long long cx = roi.xMin + (static_cast<long long>(roi.xMax) - roi.xMin) / 2;
        const long long cy = roi.yMin + (static_cast<long long>(roi.yMax) - roi.yMin) / 2;
        const int nx0 = static_cast<int>(std::max<long long>(w.x0, cx - Near));
        const int nx1 = static_cast<int>(std::min<long long>(w.x1, cx + Near));
        const int ny0 = static_cast<int>(std::max<long long>(w.y0, cy - Near));
        const int ny1 = static_cast<int>(std::min<long long>(w.y1, cy + Near));
        for (int y = ny0; y <= ny1 && nx0 <= nx1; ++y) {
            const int end = index.rowBegin(y + 1);
            for (int k = index.rowBegin(y); k < end && entries[k].x <= nx1; ++k) {
                if (entries[k].x < nx0) continue;
                const float s = scoreOf(entries[k], numeratorOf(entries[k]));
                if (s > seen) seen = s;
            }
        }
    }
    float bar = seen - BoundMargin;

    // The groups of the window whose bound reaches the bar; the members of
    // each are scanned four at a time, those outside the window or below the bar
    // masked out. Ties are broken by record index, which within the window is the
    // raster order of the plane scan, so the visiting order does not matter.
    const std::vector<CornerSearchIndex::Group>& groups = index.groups();
    const float q0 = q.shape.term[0], q1 = q.shape.term[1], qRest = q.shape.restBeyondSlope;
    struct Visit {
        float bound;
        int group;
    };
    thread_local std::vector<Visit> visits;
    visits.clear();
    const int band0 = w.y0 / CornerSearchIndex::GroupBand;
    const int band1 = std::min(w.y1 / CornerSearchIndex::GroupBand, index.bandCount() - 1);
    for (int g = band0 <= band1 ? index.bandBegin(band0) : 0;
         band0 <= band1 && g < index.bandBegin(band1 + 1); ++g) {
        const CornerSearchIndex::Group& G = groups[static_cast<std::size_t>(g)];
        if (G.xMax < w.x0 || G.xMin > w.x1 || G.yMax < w.y0 || G.yMin > w.y1) continue;
        const float bound = std::max(q0 * G.lo[0], q0 * G.hi[0]) +
                            std::max(q1 * G.lo[1], q1 * G.hi[1]) + qRest * G.restBeyondSlope;
        // NaN (no shape on either side) never skips a group.
        if (bound < bar) continue;
        visits.push_back({std::isnan(bound) ? 2.0f : bound, g});
    }
    const int nVisits = static_cast<int>(visits.size());
    // The group of the highest bound first: where the best usually is, it raises the
    // bar for the others.
    if (nVisits > 1) {
        std::size_t top = 0;
        for (std::size_t v = 1; v < visits.size(); ++v)
            if (visits[v].bound > visits[top].bound) top = v;
        std::swap(visits[0], visits[top]);
    }
    const float* shape[PatchShape::Terms];
    for (int t = 0; t < PatchShape::Terms; ++t) shape[t] = index.memberShape(t);
    const std::int32_t* memberIndex = index.memberIndex();
    const std::int32_t* memberX = index.memberX();
    const std::int32_t* memberY = index.memberY();
#if defined(__SSE2__)
    __m128 queryShape[PatchShape::Terms];
    for (int t = 0; t < PatchShape::Terms; ++t) queryShape[t] = _mm_set1_ps(q.shape.term[t]);
    const __m128i x0 = _mm_set1_epi32(w.x0), x1 = _mm_set1_epi32(w.x1);
    const __m128i y0 = _mm_set1_epi32(w.y0), y1 = _mm_set1_epi32(w.y1);
#endif
    for (int v = 0; v < nVisits; ++v) {
        const CornerSearchIndex::Group& G = groups[static_cast<std::size_t>(visits[v].group)];
        if (visits[v].bound < bar) continue;  // the bar has risen since
        for (int k = G.begin; k < G.end; k += 4) {
            unsigned pass;
#if defined(__SSE2__)
            // Summed in term order, as the scalar form does.
            __m128 bound = _mm_mul_ps(queryShape[0], _mm_loadu_ps(shape[0] + k));
            for (int t = 1; t < PatchShape::Terms; ++t)
                bound = _mm_add_ps(bound, _mm_mul_ps(queryShape[t], _mm_loadu_ps(shape[t] + k)));
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(memberX + k));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(memberY + k));
            const __m128i outside =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi32(x, x0), _mm_cmpgt_epi32(x, x1)),
                             _mm_or_si128(_mm_cmplt_epi32(y, y0), _mm_cmpgt_epi32(y, y1)));
            // NaN bounds (records the bound does not hold for) always pass.
            const __m128 skip =
                _mm_or_ps(_mm_cmplt_ps(bound, _mm_set1_ps(bar)), _mm_castsi128_ps(outside));
            pass = ~static_cast<unsigned>(_mm_movemask_ps(skip)) & 0xFu;
#else
            pass = 0;
            for (int l = 0; l < 4; ++l) {
                float bound = q.shape.term[0] * shape[0][k + l];
                for (int t = 1; t < PatchShape::Terms; ++t)
                    bound += q.shape.term[t] * shape[t][k + l];
                if (!(bound < bar) && memberX[k + l] >= w.x0 && memberX[k + l] <= w.x1 &&
                    memberY[k + l] >= w.y0 && memberY[k + l] <= w.y1)
                    pass |= 1u << l;
            }
#endif
            while (pass != 0) {
                const int i = memberIndex[k + __builtin_ctz(pass)];
                pass &= pass - 1;
                const CornerSearchIndex::Entry& c = entries[i];
                const long long numerator = numeratorOf(c);
                // Rejects only scores clearly below the best, never an equal one.
                if (static_cast<double>(numerator) <= bestScale * c.rejectScale) continue;
                const float s = scoreOf(c, numerator);
                // Strictly above the best, or equal to it and earlier in raster order.
                if (s > best || (result >= 0 && s == best && i < result)) {
                    best = s;
                    bestScale = static_cast<double>(best) * q.rejectScale;
                    result = i;
                    if (best > seen) bar = best - BoundMargin;
                }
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
    // The two indexes are built at the same time on OpenCV's threads.
    std::unique_ptr<CornerSearchIndex> indexes[2];
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k)
            indexes[k] = std::make_unique<CornerSearchIndex>(k == 0 ? listA : listB);
    });
    const CornerSearchIndex &indexA = *indexes[0], &indexB = *indexes[1];
    const Matrix iA = T.inverse();
    const int countA = validCount(listA), countB = validCount(listB);
    // Every search reads only the lists' positions and patches, never the match
    // fields, so the searches run first, on OpenCV's threads in bands of corners,
    // and the decisions are taken after, in list A's order as the loop of the
    // reference takes them. The reverse search of a B corner depends on that corner
    // alone: it runs once for every B corner that some forward search found.
    std::vector<int> forward(static_cast<std::size_t>(countA), -1);
    std::vector<int> reverse(static_cast<std::size_t>(countB), -2);
    constexpr int Band = 64;
    cv::parallel_for_(cv::Range(0, (countA + Band - 1) / Band), [&](const cv::Range& range) {
        for (int i = range.start * Band; i < std::min(countA, range.end * Band); ++i) {
            const CornerRecord& a = listA.corners[static_cast<std::size_t>(i)];
            forward[static_cast<std::size_t>(i)] =
                findBestMatch(a, listB, indexB, predictedWindow(T, a.x, a.y, radius));
        }
    });
    std::vector<int> found;
    for (const int j : forward)
        if (j >= 0 && reverse[static_cast<std::size_t>(j)] == -2) {
            reverse[static_cast<std::size_t>(j)] = -1;
            found.push_back(j);
        }
    const int nFound = static_cast<int>(found.size());
    cv::parallel_for_(cv::Range(0, (nFound + Band - 1) / Band), [&](const cv::Range& range) {
        for (int k = range.start * Band; k < std::min(nFound, range.end * Band); ++k) {
            const int j = found[static_cast<std::size_t>(k)];
            const CornerRecord& b = listB.corners[static_cast<std::size_t>(j)];
            reverse[static_cast<std::size_t>(j)] =
                findBestMatch(b, listA, indexA, predictedWindow(iA, b.x, b.y, radius));
        }
    });
    auto forwardOf = [&](int i) { return forward[static_cast<std::size_t>(i)]; };
    auto reverseOf = [&](int j) { return reverse[static_cast<std::size_t>(j)]; };
    return matchWith(listA, listB, out, capacity, forwardOf, reverseOf);
}

int matchCornersReference(CornerList& listA, CornerList& listB, const Matrix& T, Match* out,
                          int capacity, int radius) {
    const Matrix iA = T.inverse();
    auto forward = [&](int i) {
        const CornerRecord& a = listA.corners[static_cast<std::size_t>(i)];
        return findBestMatchReference(a, listB, predictedWindow(T, a.x, a.y, radius));
    };
    auto reverse = [&](int j) {
        const CornerRecord& b = listB.corners[static_cast<std::size_t>(j)];
        return findBestMatchReference(b, listA, predictedWindow(iA, b.x, b.y, radius));
    };
    return matchWith(listA, listB, out, capacity, forward, reverse);
}

}  // namespace scenediff
