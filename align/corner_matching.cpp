#include "align/corner_matching.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <opencv2/core/utility.hpp>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "align/transform_models.h"
#include "numeric/fast_paths.h"
#include "numeric/parallel_strips.h"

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

// Number of non-zero cells of a w x h plane, in strips of rows on OpenCV's threads:
// at 1280x960 the plane is 2.4 MB, freshly written on other cores, and its count
// on one thread took most of an index's build.
long long planeEntries(const std::int16_t* plane, int w, int h) {
    const long long cells = static_cast<long long>(w) * h;
    constexpr int StripRows = 64;
    if (cells < 200000) return nonZeroCells(plane, cells);
    std::vector<long long> counts(static_cast<std::size_t>((h + StripRows - 1) / StripRows), 0);
    forStrips(h, StripRows, [&](int y0, int y1) {
        counts[static_cast<std::size_t>(y0 / StripRows)] = nonZeroCells(
            plane + static_cast<long long>(y0) * w, static_cast<long long>(y1 - y0) * w);
    });
    long long total = 0;
    for (const long long c : counts) total += c;
    return total;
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

namespace {

std::atomic<int> chosenScan{static_cast<int>(MatchScan::Auto)};

// The fastest route measured: the AVX-512 block scan, where the processor has it;
// elsewhere the grouped search (on real 640x480 lists it was 1.5x faster than an
// AVX2 form of the block scan and 3x faster than an SSE2 one, so neither is kept).
MatchScan widestScan() {
    return matchScanSupported(MatchScan::Avx512Vnni) ? MatchScan::Avx512Vnni : MatchScan::Grouped;
}

}  // namespace

bool matchScanSupported(MatchScan route) {
    switch (route) {
        case MatchScan::Auto:
        case MatchScan::Grouped:
        case MatchScan::Portable:
            return true;
#if defined(__SSE2__)
        case MatchScan::Avx512Vnni:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni");
#endif
        default:
            return false;
    }
}

bool setMatchScan(MatchScan route) {
    if (!matchScanSupported(route)) return false;
    chosenScan.store(static_cast<int>(route));
    return true;
}

MatchScan matchScan() {
    const MatchScan route = static_cast<MatchScan>(chosenScan.load());
    if (route != MatchScan::Auto) return route;
    static const MatchScan widest = widestScan();
    return widest;
}

float correlationScore(const CornerRecord& p, const CornerRecord& q) {
    const int dot = patchDot(p.patch, q.patch);
    // Fits in 32 bits for sums of real patches (each term at most 40,640,625); the
    // 64-bit form keeps records with arbitrary sums from overflowing, same value.
    const long long numerator =
        25LL * dot - static_cast<long long>(p.patchSum) * static_cast<long long>(q.patchSum);
    return static_cast<float>(static_cast<double>(numerator) / p.patchNorm / q.patchNorm);
}

namespace {

// Record c's patch into lane l of block b, as seven words of four bytes with bytes
// 25..27 zero; returns the sum of its bytes. The vector form reads the record's 28
// bytes from its patch on (the patch, the two displacement bytes and padding, all
// inside the record) and keeps the patch's own.
int putPatch(const CornerRecord& c, CornerSearchIndex::Block& b, int l) {
#if defined(__SSE2__)
    static_assert(offsetof(CornerRecord, patch) + 28 <= sizeof(CornerRecord));
    const unsigned char* p =
        reinterpret_cast<const unsigned char*>(&c) + offsetof(CornerRecord, patch);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes 12..27, of which 16..24 are kept.
    const __m128i hi =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)),
                      _mm_setr_epi8(0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0));
    std::int32_t words[7];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), lo);
    std::int32_t high[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high), hi);
    words[4] = high[1];
    words[5] = high[2];
    words[6] = high[3];
    for (int g = 0; g < 7; ++g) std::memcpy(b.patch[g][l], &words[g], 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(lo, zero), _mm_sad_epu8(hi, zero));
    return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
#else
    int sum = 0;
    for (int k = 0; k < 28; ++k) {
        const std::uint8_t v = k < 25 ? c.patch[k] : 0;
        b.patch[k / 4][l][k % 4] = v;
        sum += v;
    }
    return sum;
#endif
}

// An index's records go in pieces of 512 (whole blocks) on OpenCV's threads.
constexpr int RecordPiece = 512;

}  // namespace

CornerSearchIndex::CornerSearchIndex(const CornerList& list) : route_(matchScan()) {
    const int count = validCount(list);
    const int w = list.width, h = list.height;
    if (count != list.count || w <= 0 || h <= 0 || list.indexPlane.colCount() != w ||
        list.indexPlane.rowCount() != h)
        return;
    // The records were just written on other cores, and each one's plane cell lies
    // anywhere in the plane: the checks, the row starts and the blocks go in pieces
    // of records on OpenCV's threads. Each record is checked against the one before
    // it; the row starts are written only once every record is known to be in order,
    // when each row's start is written by one record alone.
    const CornerRecord* corners = list.corners.data();
    std::atomic<bool> sound{true};
    forStrips(count, RecordPiece, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            const CornerRecord& c = corners[i];
            const bool inside = c.x >= 0 && c.x < w && c.y >= 0 && c.y < h;
            const CornerRecord* p = i > 0 ? &corners[i - 1] : nullptr;
            const bool ordered = p == nullptr || c.y > p->y || (c.y == p->y && c.x > p->x);
            if (!inside || !ordered || list.indexPlane[c.y][c.x] != i + 1) {
                sound = false;
                return;
            }
        }
    });
    if (!sound) return;
    rowStart_.assign(static_cast<std::size_t>(h) + 1, count);
    forStrips(count, RecordPiece, [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            const int prevY = i > 0 ? corners[i - 1].y : -1;
            for (int y = prevY + 1; y <= corners[i].y; ++y)
                rowStart_[static_cast<std::size_t>(y)] = i;
        }
    });
    // Every record is on the plane; the plane must hold nothing else, or the plane
    // scan would see corners that the records do not.
    usable_ = planeEntries(list.indexPlane.block(), w, h) == count;
    if (!usable_) return;
    if (route_ == MatchScan::Grouped) {
        buildGroups(list);
        return;
    }
    blocks_.reset(new Block[static_cast<std::size_t>((count + Lanes - 1) / Lanes)]);
    forStrips(count, RecordPiece, [&](int first, int end) {
        for (int b0 = first / Lanes; b0 < (end + Lanes - 1) / Lanes; ++b0) {
            Block& b = blocks_[static_cast<std::size_t>(b0)];
            std::memset(b.patch, 0, sizeof b.patch);
            for (int l = 0; l < Lanes; ++l) {
                b.x[l] = std::numeric_limits<std::int32_t>::max();
                b.patchSum[l] = 0;
                b.inverseNorm[l] = std::numeric_limits<float>::quiet_NaN();
            }
            for (int l = 0, i = b0 * Lanes; l < Lanes && i < count; ++l, ++i) {
                const CornerRecord& c = corners[i];
                const int sum = putPatch(c, b, l);
                b.x[l] = c.x;
                b.patchSum[l] = c.patchSum;
                const bool plain =
                    sum == c.patchSum && c.patchNorm > 0.0f && std::isfinite(c.patchNorm);
                b.inverseNorm[l] =
                    plain ? 1.0f / c.patchNorm : std::numeric_limits<float>::quiet_NaN();
            }
        }
    });
}

void CornerSearchIndex::buildGroups(const CornerList& list) {
    const int count = validCount(list);
    const int h = list.height;
    entries_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const CornerRecord& c = list.corners[static_cast<std::size_t>(i)];
        Entry& e = entries_[static_cast<std::size_t>(i)];
        std::memset(e.patch, 0, sizeof e.patch);
        std::memcpy(e.patch, c.patch, 25);
        e.x = c.x;
        e.patchSum = c.patchSum;
        e.patchNorm = c.patchNorm;
        e.rejectScale = rejectScale(c.patchNorm) * RejectMargin;
    }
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

namespace {

// ---- Block routes -------------------------------------------------------------
//
// A block route estimates every candidate's score from its exact integer numerator,
// sixteen candidates to a block: e = float(numerator) * float(1 / normB), which is
// numerator / normB within three single-precision roundings (relative error below
// 1.8e-7). The score itself, float(numerator / normA / normB) in double, is
// numerator / (normA * normB) within 6e-8. So for two candidates c and d of one
// query with positive scores, score(c) >= score(d) gives e(c) >= e(d) * (1 - 5e-7),
// and score(c) > 0.6f gives e(c) > 0.6f * normA * (1 - 2.5e-7). A candidate whose
// estimate is below both top * (1 - 2^-16) (top: the largest estimate in the window)
// and 0.6f * normA * (1 - 2^-16) therefore scores below the window's best or at
// most 0.6f: it can neither win nor tie for the first place. The few others get
// their exact score, in record order, which inside a window is the plane scan's
// raster order; the strict comparison then keeps the first of equal best scores.
// Records the estimate does not hold for have NaN estimates and always get the
// exact score; they take no part in top.

constexpr float EstimateSlack = 1.0f - 1.0f / 65536.0f;

// What a block route reads of the query: its patch padded with zeros, its sum, and
// the floor 0.6f * normA * (1 - 2^-16), each product rounded to single precision
// (two roundings move it by less than 1.2e-7 relative, far inside the slack).
struct BlockQuery {
    alignas(16) std::uint8_t patch[28];
    std::int32_t patchSum;
    float floor;
};

// The estimates are exact-numerator based, so the routes can run only when the
// numerator fits in 32 bits: sums of 0..25*255 on both sides.
constexpr int MaxPatchSum = 25 * 255;

inline float passThreshold(float top, float floor) {
    return std::max(top * EstimateSlack, floor);
}

// Lanes l of block b holding records first..last-1, as bits.
inline unsigned rangeLanes(int b, int first, int last) {
    constexpr int L = CornerSearchIndex::Lanes;
    const int lo = std::clamp(first - b * L, 0, L), hi = std::clamp(last - b * L, 0, L);
    return ((1u << hi) - 1u) & ~((1u << lo) - 1u);
}

using Block = CornerSearchIndex::Block;
constexpr int Lanes = CornerSearchIndex::Lanes;
constexpr float MinusInfinity = -std::numeric_limits<float>::infinity();

// Each route fills estimate[k] for the records (first / Lanes) * Lanes + k of the
// blocks that hold first..last-1 (-inf outside the window), then appends to
// `candidates`, in ascending order, every record whose estimate is not below the
// pass threshold.
void scanPortable(const Block* blocks, int first, int last, int x0, int x1, const BlockQuery& q,
                  float* estimate, std::vector<int>& candidates) {
    const int b0 = first / Lanes, b1 = (last + Lanes - 1) / Lanes;
    float top = MinusInfinity;
    for (int b = b0; b < b1; ++b) {
        const Block& blk = blocks[b];
        const unsigned lanes = rangeLanes(b, first, last);
        for (int l = 0; l < Lanes; ++l) {
            float e = MinusInfinity;
            if ((lanes >> l & 1u) != 0 && blk.x[l] >= x0 && blk.x[l] <= x1) {
                std::uint32_t dot = 0;
                for (int g = 0; g < 7; ++g)
                    for (int j = 0; j < 4; ++j)
                        dot += static_cast<std::uint32_t>(blk.patch[g][l][j]) * q.patch[4 * g + j];
                // Modulo 2^32 like the vector forms; exact for records the estimate
                // holds for, the rest have NaN inverse norms.
                const std::uint32_t numerator =
                    25u * dot - static_cast<std::uint32_t>(q.patchSum) *
                                    static_cast<std::uint32_t>(blk.patchSum[l]);
                e = static_cast<float>(static_cast<std::int32_t>(numerator)) * blk.inverseNorm[l];
                if (e > top) top = e;
            }
            estimate[(b - b0) * Lanes + l] = e;
        }
    }
    const float thr = passThreshold(top, q.floor);
    const int n = (b1 - b0) * Lanes;
    for (int k = 0; k < n; ++k)
        if (!(estimate[k] < thr)) candidates.push_back(b0 * Lanes + k);
}

#if defined(__SSE2__)
// Sixteen lanes with vpdpbusd, which multiplies unsigned bytes by signed ones: the
// record's bytes (unsigned) against the query's bytes less 128 (signed) give
// r = dot - 128 * sumB exactly (no saturation, at most 25 * 255 * 128 in size), so
// numerator = 25 * dot - sumA * sumB = 25 * r + sumB * (3200 - sumA). That needs the
// record's patchSum to be its byte sum, which every record with a finite inverse
// norm has; the others are NaN whatever their numerator.
__attribute__((target("avx512f,avx512vnni"))) void scanAvx512Vnni(const Block* blocks, int first,
                                                                  int last, int x0, int x1,
                                                                  const BlockQuery& q,
                                                                  float* estimate,
                                                                  std::vector<int>& candidates) {
    const int b0 = first / Lanes, b1 = (last + Lanes - 1) / Lanes;
    __m512i signedQ[7];
    for (int g = 0; g < 7; ++g) {
        std::uint32_t packed = 0;
        for (int j = 0; j < 4; ++j) {
            const int k = 4 * g + j;
            const int v = k < 25 ? q.patch[k] - 128 : 0;
            packed |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(v)) << (8 * j);
        }
        signedQ[g] = _mm512_set1_epi32(static_cast<int>(packed));
    }
    const __m512i twentyFive = _mm512_set1_epi32(25);
    const __m512i sumFactor = _mm512_set1_epi32(3200 - q.patchSum);
    const __m512i vx0 = _mm512_set1_epi32(x0), vx1 = _mm512_set1_epi32(x1);
    const __m512 minusInf = _mm512_set1_ps(MinusInfinity);
    __m512 top = minusInf;
    for (int b = b0; b < b1; ++b) {
        const Block& blk = blocks[b];
        // Two sums, so that the chain of dependent vpdpbusd is half as long.
        __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
        for (int g = 0; g < 7; g += 2)
            even = _mm512_dpbusd_epi32(even, _mm512_load_si512(blk.patch[g]), signedQ[g]);
        for (int g = 1; g < 7; g += 2)
            odd = _mm512_dpbusd_epi32(odd, _mm512_load_si512(blk.patch[g]), signedQ[g]);
        const __m512i r = _mm512_add_epi32(even, odd);
        const __m512i sums = _mm512_load_si512(blk.patchSum);
        const __m512i numerator = _mm512_add_epi32(_mm512_mullo_epi32(r, twentyFive),
                                                   _mm512_mullo_epi32(sums, sumFactor));
        // The masked forms with a full mask: GCC 12's plain forms trip its
        // uninitialised-value warnings on their undefined pass-through operand.
        const __m512 e = _mm512_mul_ps(_mm512_mask_cvtepi32_ps(minusInf, 0xFFFF, numerator),
                                       _mm512_load_ps(blk.inverseNorm));
        const __m512i x = _mm512_load_si512(blk.x);
        const __mmask16 inside =
            static_cast<__mmask16>(_mm512_cmpge_epi32_mask(x, vx0) &
                                   _mm512_cmple_epi32_mask(x, vx1) & rangeLanes(b, first, last));
        const __m512 kept = _mm512_mask_mov_ps(minusInf, inside, e);
        top = _mm512_mask_max_ps(top, 0xFFFF, kept, top);  // NaN estimates leave top as it is
        _mm512_storeu_ps(estimate + (b - b0) * Lanes, kept);
    }
    alignas(64) float tops[Lanes];
    _mm512_store_ps(tops, top);
    float most = MinusInfinity;
    for (const float t : tops) most = std::max(most, t);
    const __m512 thr = _mm512_set1_ps(passThreshold(most, q.floor));
    for (int b = b0; b < b1; ++b) {
        unsigned pass =
            _mm512_cmp_ps_mask(_mm512_loadu_ps(estimate + (b - b0) * Lanes), thr, _CMP_NLT_UQ);
        while (pass != 0) {
            candidates.push_back(b * Lanes + __builtin_ctz(pass));
            pass &= pass - 1;
        }
    }
}

// The AVX-512 route for several queries at once, whose windows cover about the same
// records (neighbours in raster order): each block is read once for all of them
// (10-20% faster on real 640x480 lists than one query at a time). Lanes outside a
// query's own records or columns are -inf for it, as in the single form, so each
// query's estimates, threshold and candidates are exactly the ones the single form
// gives it.
constexpr int TileQueries = 4;
struct TileQuery {
    BlockQuery q;
    int first, last, x0, x1;
};

__attribute__((target("avx512f,avx512vnni"))) void scanAvx512VnniTile(
    const Block* blocks, const TileQuery* tile, int b0, int b1, float* estimate,
    std::vector<int>* candidates) {
    constexpr int Q = TileQueries;
    const int span = (b1 - b0) * Lanes;
    __m512i signedQ[Q][7], sumFactor[Q], vx0[Q], vx1[Q];
    for (int t = 0; t < Q; ++t) {
        for (int g = 0; g < 7; ++g) {
            std::uint32_t packed = 0;
            for (int j = 0; j < 4; ++j) {
                const int k = 4 * g + j;
                const int v = k < 25 ? tile[t].q.patch[k] - 128 : 0;
                packed |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(v)) << (8 * j);
            }
            signedQ[t][g] = _mm512_set1_epi32(static_cast<int>(packed));
        }
        // 3200 - sumA (-3175..3200) as the low signed word of each dword, high word 0.
        sumFactor[t] = _mm512_set1_epi32(static_cast<int>(
            static_cast<std::uint16_t>(static_cast<std::int16_t>(3200 - tile[t].q.patchSum))));
        vx0[t] = _mm512_set1_epi32(tile[t].x0);
        vx1[t] = _mm512_set1_epi32(tile[t].x1);
    }
    // A lane is inside query t's window when its record index lies in
    // first..last-1 (the window's rows) and its column in x0..x1: four compares
    // into one mask, the record indices counted up by a vector.
    __m512i vFirst[Q], vLast[Q];
    for (int t = 0; t < Q; ++t) {
        vFirst[t] = _mm512_set1_epi32(tile[t].first);
        vLast[t] = _mm512_set1_epi32(tile[t].last);
    }
    __m512i record =
        _mm512_add_epi32(_mm512_set1_epi32(b0 * Lanes),
                         _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    const __m512i sixteen = _mm512_set1_epi32(Lanes);
    const __m512i twentyFive = _mm512_set1_epi32(25);
    const __m512 minusInf = _mm512_set1_ps(MinusInfinity);
    __m512 top[Q];
    for (int t = 0; t < Q; ++t) top[t] = minusInf;
    // Blocks inner0..inner1-1 hold only records of every query's rows (a place with
    // no columns, x0 > x1, sees nothing anyway): there the columns alone decide.
    int inner0 = b0, inner1 = b1;
    for (int t = 0; t < Q; ++t) {
        if (tile[t].x0 > tile[t].x1) continue;
        inner0 = std::max(inner0, (tile[t].first + Lanes - 1) / Lanes);
        inner1 = std::min(inner1, tile[t].last / Lanes);
    }
    for (int b = b0; b < b1; ++b, record = _mm512_add_epi32(record, sixteen)) {
        const bool edge = b < inner0 || b >= inner1;
        const Block& blk = blocks[b];
        __m512i patch[7];
        for (int g = 0; g < 7; ++g) patch[g] = _mm512_load_si512(blk.patch[g]);
        const __m512i sums = _mm512_load_si512(blk.patchSum);
        const __m512 inverseNorm = _mm512_load_ps(blk.inverseNorm);
        const __m512i x = _mm512_load_si512(blk.x);
        for (int t = 0; t < Q; ++t) {
            // Two sums, so that the chain of dependent vpdpbusd is half as long.
            __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
            for (int g = 0; g < 7; g += 2)
                even = _mm512_dpbusd_epi32(even, patch[g], signedQ[t][g]);
            for (int g = 1; g < 7; g += 2) odd = _mm512_dpbusd_epi32(odd, patch[g], signedQ[t][g]);
            const __m512i r = _mm512_add_epi32(even, odd);
            // numerator = 25 r + sumB (3200 - sumA): vpdpwssd adds the product of the
            // low words (sumB, 0..6375 on every lane with a finite inverse norm, and
            // 3200 - sumA) to 25 r, the high words being 0 on the query's side; exact,
            // without saturation. Other lanes are NaN whatever their numerator.
            const __m512i numerator =
                _mm512_dpwssd_epi32(_mm512_mullo_epi32(r, twentyFive), sums, sumFactor[t]);
            __mmask16 inside = 0xFFFF;
            if (edge) {
                inside = _mm512_cmpge_epi32_mask(record, vFirst[t]);
                inside = _mm512_mask_cmplt_epi32_mask(inside, record, vLast[t]);
            }
            inside = _mm512_mask_cmpge_epi32_mask(inside, x, vx0[t]);
            inside = _mm512_mask_cmple_epi32_mask(inside, x, vx1[t]);
            // The estimate inside the window, -inf outside.
            const __m512 kept = _mm512_mask_mul_ps(
                minusInf, inside, _mm512_mask_cvtepi32_ps(minusInf, 0xFFFF, numerator),
                inverseNorm);
            top[t] = _mm512_mask_max_ps(top[t], 0xFFFF, kept, top[t]);
            _mm512_storeu_ps(estimate + t * span + (b - b0) * Lanes, kept);
        }
    }
    for (int t = 0; t < Q; ++t) {
        alignas(64) float tops[Lanes];
        _mm512_store_ps(tops, top[t]);
        float most = MinusInfinity;
        for (const float v : tops) most = std::max(most, v);
        const __m512 thr = _mm512_set1_ps(passThreshold(most, tile[t].q.floor));
        const int own0 = tile[t].first / Lanes, own1 = (tile[t].last + Lanes - 1) / Lanes;
        // own[(b - b0) * Lanes + l]: the estimate of record b * Lanes + l.
        const float* own = estimate + t * span;
        auto take = [&](int b, unsigned pass) {
            while (pass != 0) {
                candidates[t].push_back(b * Lanes + __builtin_ctz(pass));
                pass &= pass - 1;
            }
        };
        // Four blocks to a branch: almost none holds a candidate.
        int b = own0;
        for (; b + 4 <= own1; b += 4) {
            const unsigned p0 =
                _mm512_cmp_ps_mask(_mm512_loadu_ps(own + (b - b0) * Lanes), thr, _CMP_NLT_UQ);
            const unsigned p1 =
                _mm512_cmp_ps_mask(_mm512_loadu_ps(own + (b - b0 + 1) * Lanes), thr, _CMP_NLT_UQ);
            const unsigned p2 =
                _mm512_cmp_ps_mask(_mm512_loadu_ps(own + (b - b0 + 2) * Lanes), thr, _CMP_NLT_UQ);
            const unsigned p3 =
                _mm512_cmp_ps_mask(_mm512_loadu_ps(own + (b - b0 + 3) * Lanes), thr, _CMP_NLT_UQ);
            if ((p0 | p1 | p2 | p3) == 0) continue;
            take(b, p0);
            take(b + 1, p1);
            take(b + 2, p2);
            take(b + 3, p3);
        }
        for (; b < own1; ++b)
            take(b, _mm512_cmp_ps_mask(_mm512_loadu_ps(own + (b - b0) * Lanes), thr, _CMP_NLT_UQ));
    }
}
#endif

using BlockScan = void (*)(const Block*, int, int, int, int, const BlockQuery&, float*,
                           std::vector<int>&);

BlockScan blockScan(MatchScan route) {
    switch (route) {
#if defined(__SSE2__)
        case MatchScan::Avx512Vnni:
            return scanAvx512Vnni;
#endif
        default:
            return scanPortable;
    }
}

bool plainQuery(const CornerRecord& query) {
    return query.patchSum >= 0 && query.patchSum <= MaxPatchSum && query.patchNorm > 0.0f &&
           std::isfinite(query.patchNorm);
}

BlockQuery blockQuery(const CornerRecord& query) {
    BlockQuery q;
    std::memset(q.patch, 0, sizeof q.patch);
    std::memcpy(q.patch, query.patch, 25);
    q.patchSum = query.patchSum;
    q.floor = MatchThreshold * query.patchNorm * EstimateSlack;
    return q;
}

// The exact scores of `candidates` (ascending records) in order: the first of the
// best scores strictly above the threshold, or -1.
int bestOf(const CornerRecord& query, const CornerList& list, const Window& w,
           const std::vector<int>& candidates) {
    float best = MatchThreshold;
    int result = -1;
    for (const int i : candidates) {
        const CornerRecord& c = list.corners[static_cast<std::size_t>(i)];
        if (c.x < w.x0 || c.x > w.x1) continue;
        const float s = correlationScore(query, c);
        if (s > best) {  // strict, so the first of equal scores keeps the place
            best = s;
            result = i;
        }
    }
    return result;
}

// The block routes' search: estimates, then exact scores for the few that pass, in
// record order. A query whose own sum or norm rules the estimate out is scored
// exactly against every record of the window.
int searchBlocks(const CornerRecord& query, const CornerList& list, const CornerSearchIndex& index,
                 const Window& w) {
    const int first = index.rowBegin(w.y0), last = index.rowBegin(w.y1 + 1);
    if (first >= last) return -1;
    thread_local std::vector<float> estimate;
    thread_local std::vector<int> candidates;
    candidates.clear();
    if (!plainQuery(query)) {
        for (int i = first; i < last; ++i) candidates.push_back(i);
        return bestOf(query, list, w, candidates);
    }
    const BlockQuery q = blockQuery(query);
    const int b0 = first / Lanes, b1 = (last + Lanes - 1) / Lanes;
    estimate.resize(static_cast<std::size_t>(b1 - b0) * Lanes);
    blockScan(index.route())(index.blocks(), first, last, w.x0, w.x1, q, estimate.data(),
                             candidates);
    return bestOf(query, list, w, candidates);
}

// findBestMatch for n queries of `list`, each in its window of roi[k]: results[k].
// On the AVX-512 route, neighbouring queries share the reading of the blocks.
void findBestMatches(const CornerRecord* const* queries, const ROI* rois, int n,
                     const CornerList& list, const CornerSearchIndex& index, int* results) {
#if defined(__SSE2__)
    if (index.usable() && index.route() == MatchScan::Avx512Vnni) {
        thread_local std::vector<float> estimate;
        thread_local std::vector<int> candidates[TileQueries];
        for (int k0 = 0; k0 < n; k0 += TileQueries) {
            TileQuery tile[TileQueries];
            Window windows[TileQueries];
            int slot[TileQueries], used = 0;
            int b0 = std::numeric_limits<int>::max(), b1 = 0;
            for (int k = k0; k < std::min(n, k0 + TileQueries); ++k) {
                const Window w = clampWindow(list, rois[k]);
                results[k] = -1;
                if (w.empty()) continue;
                const int first = index.rowBegin(w.y0), last = index.rowBegin(w.y1 + 1);
                if (first >= last) continue;
                if (!plainQuery(*queries[k])) {
                    results[k] = searchBlocks(*queries[k], list, index, w);
                    continue;
                }
                tile[used] = {blockQuery(*queries[k]), first, last, w.x0, w.x1};
                windows[used] = w;
                slot[used++] = k;
                b0 = std::min(b0, first / Lanes);
                b1 = std::max(b1, (last + Lanes - 1) / Lanes);
            }
            if (used == 0) continue;
            // Unused places see no records and find nothing.
            for (int t = used; t < TileQueries; ++t)
                tile[t] = {tile[0].q, b0 * Lanes, b0 * Lanes, 0, -1};
            estimate.resize(static_cast<std::size_t>(b1 - b0) * Lanes * TileQueries);
            for (std::vector<int>& c : candidates) c.clear();
            scanAvx512VnniTile(index.blocks(), tile, b0, b1, estimate.data(), candidates);
            for (int t = 0; t < used; ++t)
                results[slot[t]] = bestOf(*queries[slot[t]], list, windows[t], candidates[t]);
        }
        return;
    }
#endif
    for (int k = 0; k < n; ++k) results[k] = findBestMatch(*queries[k], list, index, rois[k]);
}

// ---- Grouped route -------------------------------------------------------------

// The grouped route: candidates are pruned by the shape bounds of their group and
// their own before their exact scores are taken; ties go by record index.
int searchGrouped(const CornerRecord& query, const CornerSearchIndex& index, const ROI& roi,
                  const Window& w) {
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
        // Such a group must survive any bar: a record whose norm is not its patch's can
        // score +inf and raise the bar to +inf.
        visits.push_back({std::isnan(bound) ? std::numeric_limits<float>::infinity() : bound, g});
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

}  // namespace

int findBestMatch(const CornerRecord& query, const CornerList& list, const CornerSearchIndex& index,
                  const ROI& roi) {
    if (!index.usable()) return findBestMatchReference(query, list, roi);
    const Window w = clampWindow(list, roi);
    if (w.empty()) return -1;
    if (index.route() == MatchScan::Grouped) return searchGrouped(query, index, roi, w);
    return searchBlocks(query, list, index, w);
}

int findBestMatch(const CornerRecord& query, const CornerList& list, const ROI& roi) {
    return findBestMatch(query, list, CornerSearchIndex(list), roi);
}

namespace {

// The B corners that some forward search found, each once, in the order first found;
// their entries of `reverse` (all -2 before) become -1, to be filled by the reverse
// searches.
std::vector<int> foundPartners(const std::vector<int>& forward, std::vector<int>& reverse) {
    std::vector<int> found;
    for (const int j : forward)
        if (j >= 0 && reverse[static_cast<std::size_t>(j)] == -2) {
            reverse[static_cast<std::size_t>(j)] = -1;
            found.push_back(j);
        }
    return found;
}

}  // namespace

int matchCorners(CornerList& listA, CornerList& listB, const Matrix& T, Match* out, int capacity,
                 int radius) {
    if (!fastPaths()) return matchCornersReference(listA, listB, T, out, capacity, radius);
    // Both indexes on this thread: a tenth of a millisecond each, less than waking
    // OpenCV's threads for them costs.
    const CornerSearchIndex indexA(listA), indexB(listB);
    const Matrix iA = T.inverse();
    const int countA = validCount(listA), countB = validCount(listB);
    // Every search reads only the lists' positions and patches, never the match
    // fields, so the searches run first, on OpenCV's threads in bands of corners,
    // and the decisions are taken after, in list A's order as the loop of the
    // reference takes them. The reverse search of a B corner depends on that corner
    // alone: it runs once for every B corner that some forward search found.
    std::vector<int> forward(static_cast<std::size_t>(countA), -1);
    std::vector<int> reverse(static_cast<std::size_t>(countB), -2);
    // Bands of 16 queries (four tiles of the block scan): the reverse searches are
    // few (about a third of A's corners), and in bands of 64 they left most of the
    // threads idle at the end; at one thread the band size makes no difference.
    constexpr int Band = 16;
    // Fewer searches than ParallelQueries run on this thread (one stripe): waking
    // OpenCV's threads costs more than they save there (the coarse stage up to 640x480,
    // 100-400 queries: 15-110 us on this thread, 60-450 us on 15 threads of a loaded
    // machine; at 1280x960, 900-1550 queries, the threads gain).
    constexpr int ParallelQueries = 512;
    const double stripes = countA >= ParallelQueries ? -1.0 : 1.0;
    cv::parallel_for_(
        cv::Range(0, (countA + Band - 1) / Band),
        [&](const cv::Range& range) {
            const CornerRecord* queries[Band];
            ROI rois[Band];
            for (int band = range.start; band < range.end; ++band) {
                const int i0 = band * Band, n = std::min(countA - i0, Band);
                for (int k = 0; k < n; ++k) {
                    const CornerRecord& a = listA.corners[static_cast<std::size_t>(i0 + k)];
                    queries[k] = &a;
                    rois[k] = predictedWindow(T, a.x, a.y, radius);
                }
                findBestMatches(queries, rois, n, listB, indexB,
                                &forward[static_cast<std::size_t>(i0)]);
            }
        },
        stripes);
    const std::vector<int> found = foundPartners(forward, reverse);
    const int nFound = static_cast<int>(found.size());
    cv::parallel_for_(
        cv::Range(0, (nFound + Band - 1) / Band),
        [&](const cv::Range& range) {
            const CornerRecord* queries[Band];
            ROI rois[Band];
            int results[Band];
            for (int band = range.start; band < range.end; ++band) {
                const int k0 = band * Band, n = std::min(nFound - k0, Band);
                for (int k = 0; k < n; ++k) {
                    const CornerRecord& b = listB.corners[static_cast<std::size_t>(
                        found[static_cast<std::size_t>(k0 + k)])];
                    queries[k] = &b;
                    rois[k] = predictedWindow(iA, b.x, b.y, radius);
                }
                findBestMatches(queries, rois, n, listA, indexA, results);
                for (int k = 0; k < n; ++k)
                    reverse[static_cast<std::size_t>(found[static_cast<std::size_t>(k0 + k)])] =
                        results[k];
            }
        },
        nFound >= ParallelQueries ? -1.0 : 1.0);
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

int matchCornersNear(CornerList& listA, CornerList& listB, const Matrix& T, Match* out,
                     int capacity, int radius) {
    const Matrix iA = T.inverse();
    const int countA = validCount(listA), countB = validCount(listB);
    // The searches read positions and patches only, so they all run first and the
    // decisions follow in list A's order, as in matchCorners.
    std::vector<int> forward(static_cast<std::size_t>(countA), -1);
    std::vector<int> reverse(static_cast<std::size_t>(countB), -2);
    // A window of radius 6 is 169 cells, a few microseconds: bands of 64 queries keep
    // the threads' start-up small beside the work.
    constexpr int Band = 64;
    cv::parallel_for_(cv::Range(0, (countA + Band - 1) / Band), [&](const cv::Range& range) {
        for (int i = range.start * Band; i < std::min(countA, range.end * Band); ++i) {
            const CornerRecord& a = listA.corners[static_cast<std::size_t>(i)];
            forward[static_cast<std::size_t>(i)] =
                findBestMatchReference(a, listB, predictedWindow(T, a.x, a.y, radius));
        }
    });
    const std::vector<int> found = foundPartners(forward, reverse);
    const int nFound = static_cast<int>(found.size());
    cv::parallel_for_(cv::Range(0, (nFound + Band - 1) / Band), [&](const cv::Range& range) {
        for (int k = range.start * Band; k < std::min(nFound, range.end * Band); ++k) {
            const int j = found[static_cast<std::size_t>(k)];
            const CornerRecord& b = listB.corners[static_cast<std::size_t>(j)];
            reverse[static_cast<std::size_t>(j)] =
                findBestMatchReference(b, listA, predictedWindow(iA, b.x, b.y, radius));
        }
    });
    auto forwardOf = [&](int i) { return forward[static_cast<std::size_t>(i)]; };
    auto reverseOf = [&](int j) { return reverse[static_cast<std::size_t>(j)]; };
    return matchWith(listA, listB, out, capacity, forwardOf, reverseOf);
}

}  // namespace scenediff
