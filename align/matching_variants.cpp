#include "align/matching_variants.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "align/transform_utils.h"

namespace scenediff {
namespace {

// The value of the partner tables for "no partner".
constexpr int NoPartner = TableMatchCapacity;

std::int32_t clampToInt(long long v) {
    return static_cast<std::int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The window of half-size radius around (cx, cy); sums that leave the int range are
// clamped (the search clamps to the image anyway).
ROI windowAround(long long cx, long long cy, int radius) {
    ROI roi;
    roi.set(clampToInt(cx - radius), clampToInt(cy - radius), clampToInt(cx + radius),
            clampToInt(cy + radius));
    return roi;
}

std::int8_t lowByte(int v) {
    const int u = static_cast<int>(static_cast<unsigned>(v) & 0xFFu);
    return static_cast<std::int8_t>(u >= 128 ? u - 256 : u);
}

void recordPair(CornerList& listA, int i, CornerList& listB, int j) {
    CornerRecord& a = listA.corners[static_cast<std::size_t>(i)];
    const CornerRecord& b = listB.corners[static_cast<std::size_t>(j)];
    a.matchIndex = j;
    a.matchDx = lowByte(b.x - a.x);
    a.matchDy = lowByte(b.y - a.y);
    listB.corners[static_cast<std::size_t>(j)].reverseMatchIndex = i;
}

// findBestMatch restricted to the first `limit` corners of list: corners past them
// are skipped as if absent. When the limit covers the whole list this is exactly
// findBestMatch on the index; otherwise the index plane of the clamped window is
// scanned in raster order as findBestMatch does.
int bestPartner(const CornerRecord& query, const CornerList& list, const CornerSearchIndex& index,
                const ROI& roi, int limit) {
    if (limit >= list.count) return findBestMatch(query, list, index, roi);
    const int y0 = std::max(roi.yMin, 2), y1 = std::min(list.height - 2, roi.yMax);
    const int x0 = std::max(roi.xMin, 2), x1 = std::min(list.width - 2, roi.xMax);
    float best = MatchThreshold;
    int result = -1;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const int v = list.indexPlane[y][x];
            if (v <= 0 || v > limit) continue;
            const float score =
                correlationScore(query, list.corners[static_cast<std::size_t>(v - 1)]);
            if (score > best) {  // strict: NaN and ties never replace
                best = score;
                result = v - 1;
            }
        }
    return result;
}

// A predicted coordinate truncated toward zero, or false when it is undefined or
// beyond any image.
bool truncatedPrediction(float v, long long& out) {
    if (!(v > -1e9f && v < 1e9f)) return false;
    out = static_cast<long long>(v);
    return true;
}

// Strictly inside an image of `size` pixels with a margin of radius to both borders.
bool insideWithMargin(long long p, int size, int radius) {
    return p > radius && p < static_cast<long long>(size) - 1 - radius;
}

// Pass 1 or 2 of the three-pass matchers: the best partner in `to` of each of the
// first `fromLimit` corners of `from`, or NoPartner. predict maps a corner's position
// to the centre of its window and says whether to search at all.
template <typename Predict>
void bestPartners(const CornerList& from, int fromLimit, const CornerList& to, int toLimit,
                  int radius, Predict predict, std::array<int, TableMatchCapacity>& partner) {
    const CornerSearchIndex index(to);
    for (int i = 0; i < fromLimit; ++i) {
        const CornerRecord& c = from.corners[static_cast<std::size_t>(i)];
        partner[static_cast<std::size_t>(i)] = NoPartner;
        long long cx = 0, cy = 0;
        if (!predict(c, cx, cy)) continue;
        const int j = bestPartner(c, to, index, windowAround(cx, cy, radius), toLimit);
        if (j >= 0) partner[static_cast<std::size_t>(i)] = j;
    }
}

void resetMatchFields(CornerList& list) {
    for (int i = 0; i < list.count; ++i) {
        list.corners[static_cast<std::size_t>(i)].matchIndex = -1;
        list.corners[static_cast<std::size_t>(i)].reverseMatchIndex = -1;
    }
}

template <typename PredictAB, typename PredictBA>
int matchThreePasses(CornerList& listA, CornerList& listB, int radius, PredictAB forward,
                     PredictBA backward) {
    resetMatchFields(listA);
    resetMatchFields(listB);
    const int limitA = std::clamp(listA.count, 0, TableMatchCapacity);
    const int limitB = std::clamp(listB.count, 0, TableMatchCapacity);
    // Heap tables: two lists' worth of ints would crowd a small stack.
    auto p1 = std::make_unique<std::array<int, TableMatchCapacity>>();
    auto p2 = std::make_unique<std::array<int, TableMatchCapacity>>();
    bestPartners(listA, limitA, listB, limitB, radius, forward, *p1);
    bestPartners(listB, limitB, listA, limitA, radius, backward, *p2);
    int pairs = 0;
    for (int i = 0; i < limitA; ++i) {
        const int j = (*p1)[static_cast<std::size_t>(i)];
        if (j == NoPartner || (*p2)[static_cast<std::size_t>(j)] != i) continue;
        recordPair(listA, i, listB, j);
        ++pairs;
    }
    return pairs;
}

}  // namespace

int matchCornersShift(CornerList& listA, CornerList& listB, Offset offset, Match* out, int capacity,
                      int radius) {
    const CornerSearchIndex indexA(listA), indexB(listB);
    int n = 0;
    for (int i = 0; i < listA.count; ++i) {
        CornerRecord& a = listA.corners[static_cast<std::size_t>(i)];
        const int j = findBestMatch(a, listB, indexB,
                                    windowAround(static_cast<long long>(a.x) + offset.dx,
                                                 static_cast<long long>(a.y) + offset.dy, radius));
        if (j < 0) {
            a.matchIndex = -1;
            continue;
        }
        const CornerRecord& b = listB.corners[static_cast<std::size_t>(j)];
        const int i2 = findBestMatch(b, listA, indexA,
                                     windowAround(static_cast<long long>(b.x) - offset.dx,
                                                  static_cast<long long>(b.y) - offset.dy, radius));
        if (i2 != i) continue;  // matchIndex keeps what it held
        if (n < capacity) out[n] = Match{a.x, a.y, b.x, b.y};
        ++n;
        recordPair(listA, i, listB, j);
    }
    return n;
}

int matchCornersTables(CornerList& listA, CornerList& listB, int radius) {
    const auto own = [](const CornerRecord& c, long long& cx, long long& cy) {
        cx = c.x;
        cy = c.y;
        return true;
    };
    return matchThreePasses(listA, listB, radius, own, own);
}

int matchCornersProjective(CornerList& listA, CornerList& listB, const float Md[3][3], int radius) {
    float iMd[3][3];
    invert3x3f(Md, iMd);
    const auto through = [radius](const float(*M)[3], const CornerList& target) {
        return [M, &target, radius](const CornerRecord& c, long long& cx, long long& cy) {
            float fx = 0.0f, fy = 0.0f;
            transformPoint(M, c.x, c.y, fx, fy);
            return truncatedPrediction(fx, cx) && truncatedPrediction(fy, cy) &&
                   insideWithMargin(cx, target.width, radius) &&
                   insideWithMargin(cy, target.height, radius);
        };
    };
    return matchThreePasses(listA, listB, radius, through(Md, listB), through(iMd, listA));
}

void chainTracks(const CornerList& listA, const CornerList& listB, const CornerList& listC,
                 std::vector<Track>& tracks) {
    for (int k = 0; k < listB.count; ++k) {
        const CornerRecord& b = listB.corners[static_cast<std::size_t>(k)];
        const int ia = b.reverseMatchIndex, ic = b.matchIndex;
        if (ia < 0 || ia >= listA.count || ic < 0 || ic >= listC.count) continue;
        const CornerRecord& a = listA.corners[static_cast<std::size_t>(ia)];
        const CornerRecord& c = listC.corners[static_cast<std::size_t>(ic)];
        tracks.push_back(Track{a.x, a.y, b.x, b.y, c.x, c.y});
    }
}

void printMatchVectors(const CornerList& list, std::FILE* file) {
    if (file == nullptr) return;
    for (int k = 0; k < list.count; ++k) {
        const CornerRecord& c = list.corners[static_cast<std::size_t>(k)];
        if (c.matchIndex < 0) continue;
        std::fprintf(file, "%4d %4d %4d %4d \n", c.x, c.y, c.x + c.matchDx, c.y + c.matchDy);
    }
}

void drawMatchVectors(const CornerList& list, ByteTable& image) {
    const int w = std::min(VectorImageWidth, image.colCount());
    const int h = std::min(VectorImageHeight, image.rowCount());
    const auto put = [&](long long x, long long y, std::uint8_t v) {
        if (x >= 0 && x < w && y >= 0 && y < h) image[static_cast<int>(y)][static_cast<int>(x)] = v;
    };
    for (int k = 0; k < list.count; ++k) {
        const CornerRecord& c = list.corners[static_cast<std::size_t>(k)];
        if (c.matchIndex < 0) continue;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx != 0 || dy != 0)
                    put(static_cast<long long>(c.x) + dx, static_cast<long long>(c.y) + dy, 0);
        put(c.x, c.y, 255);
        const int steps =
            std::max(std::abs(static_cast<int>(c.matchDx)), std::abs(static_cast<int>(c.matchDy)));
        // With no displacement the line is the corner itself; t / steps would be 0 / 0.
        for (int t = 1; t <= steps; ++t) {
            const float f = static_cast<float>(t) / static_cast<float>(steps);
            const float px = static_cast<float>(c.x) + f * static_cast<float>(c.matchDx) + 0.5f;
            const float py = static_cast<float>(c.y) + f * static_cast<float>(c.matchDy) + 0.5f;
            put(static_cast<long long>(px), static_cast<long long>(py), 255);
        }
    }
}

}  // namespace scenediff
