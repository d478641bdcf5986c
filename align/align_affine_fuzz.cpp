// Fuzz target of corner matching and AlignAffine. Two kinds of input: corner lists
// as extraction leaves them (raster order, each corner on its own index-plane cell,
// patch sums and norms computed from the patch), on which the fast search must give
// exactly the reference search's matches; and records, counts, sizes and index
// planes that agree with nothing, on which nothing may be read out of bounds. Any
// initial transform Mc (NaN, infinities, singular), estimation method and scale.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_matching.h"
#include "corners/corner_extraction.h"
#include "corners/corner_list.h"
#include "corners/tables.h"
#include "numeric/matrix.h"
#include "numeric/random.h"
#include "numeric/table.h"
#include "tests/fuzz_check.h"

namespace {

using namespace scenediff;
using fuzz::rawValue;

constexpr int MaxSide = 128;
// Matches never outnumber the corners of list B (each B corner pairs with at most
// one A corner), so consistent B lists of at most MatchCapacity corners stay within
// the match array (beyond it AlignAffine goes on with the stored ones).
constexpr int MaxListCount = MatchCapacity;
// Bound on plane cells scanned by the reference search per run, to keep runs fast.
constexpr long long ReferenceBudget = 4000000;

// 25 patch bytes: pool bytes from a fuzzer-chosen place, mixed with a fixed
// pseudo-random sequence of that place, so different places give distinct textured
// patches even from a tiny pool, and equal places equal patches.
void takePatch(const std::vector<std::uint8_t>& pool, std::size_t at, std::uint8_t* patch) {
    std::uint32_t state = static_cast<std::uint32_t>(at) * 2654435761u + 1u;
    for (int k = 0; k < 25; ++k) {
        state = state * 1664525u + 1013904223u;
        const std::uint8_t p =
            pool.empty() ? 0 : pool[(at + static_cast<std::size_t>(k)) % pool.size()];
        patch[k] = static_cast<std::uint8_t>(p ^ (state >> 24));
    }
}

// A record as the list fill makes it: the patch's sum and norm by fillCornerRecord
// itself, over a 5x5 image that holds just the patch.
void consistentRecord(const std::uint8_t* patch, int x, int y, CornerRecord& rec) {
    std::uint8_t pixels[25];
    std::memcpy(pixels, patch, 25);
    const RowTable five = makeRowTable(pixels, 5, 5);
    fillCornerRecord(five, 2, 2, 2, rec);
    rec.x = x;
    rec.y = y;
}

// B as A's scene moved by (dx, dy): each corner of A carried over with its patch
// unless the fuzzer drops it or gives it another patch, so most corners match.
void fillShifted(FuzzedDataProvider& in, const std::vector<std::uint8_t>& pool, const CornerList& a,
                 CornerList& list) {
    const int dx = in.ConsumeIntegralInRange(-12, 12), dy = in.ConsumeIntegralInRange(-12, 12);
    list.width = a.width;
    list.height = a.height;
    list.indexPlane = allocShortTable(a.width, a.height);
    int n = 0;
    for (int i = 0; i < a.count; ++i) {
        const CornerRecord& r = a.corners[static_cast<std::size_t>(i)];
        const int x = r.x + dx, y = r.y + dy;
        if (x < 0 || y < 0 || x >= a.width || y >= a.height) continue;
        const int change = in.ConsumeIntegralInRange(0, 15);
        if (change == 0) continue;
        std::uint8_t patch[25];
        if (change == 1)
            takePatch(pool, static_cast<std::size_t>(in.ConsumeIntegral<std::uint16_t>()), patch);
        else
            std::memcpy(patch, r.patch, 25);
        consistentRecord(patch, x, y, list.corners[static_cast<std::size_t>(n)]);
        list.indexPlane[y][x] = static_cast<std::int16_t>(n + 1);
        ++n;
    }
    list.count = n;
}

void fillConsistent(FuzzedDataProvider& in, const std::vector<std::uint8_t>& pool,
                    CornerList& list) {
    const int w = in.ConsumeIntegralInRange(0, MaxSide);
    const int h = in.ConsumeIntegralInRange(0, MaxSide);
    list.width = w;
    list.height = h;
    list.indexPlane = allocShortTable(w, h);
    const long long cells = static_cast<long long>(w) * h;
    const int wanted = in.ConsumeIntegralInRange(0, MaxListCount);
    int n = 0;
    long long cell = -1;
    // Raster order by construction: each corner a fuzzer-chosen step after the last.
    while (n < wanted) {
        cell += 1 + in.ConsumeIntegralInRange(0, 40);
        if (cell >= cells) break;
        const int x = static_cast<int>(cell % w), y = static_cast<int>(cell / w);
        std::uint8_t patch[25];
        takePatch(pool, static_cast<std::size_t>(n) * 131 + in.ConsumeIntegral<std::uint16_t>(),
                  patch);
        consistentRecord(patch, x, y, list.corners[static_cast<std::size_t>(n)]);
        list.indexPlane[y][x] = static_cast<std::int16_t>(n + 1);
        ++n;
    }
    list.count = n;
}

int anyCoordinate(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange(-4, 70) : in.ConsumeIntegral<int>();
}

// A list count as a fuzzer may claim it: any int (negative, past MaxCorners), or
// mostly a small one. Records are filled for the part the matcher reads.
int anyCount(FuzzedDataProvider& in, int maxCount) {
    int count =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(-2, maxCount) : in.ConsumeIntegral<int>();
    if (count > maxCount && in.ConsumeBool()) count = maxCount;
    return count;
}

// Records, sizes and plane that disagree with each other: recorded sizes apart from
// the plane's, plane entries of any value, records anywhere. The plane shrinks with
// the number of queries that will scan it, to keep each run fast.
void fillInconsistent(FuzzedDataProvider& in, const std::vector<std::uint8_t>& pool,
                      CornerList& list, int count, int queries) {
    list.count = count;
    const int records = std::clamp(count, 0, MaxCorners);
    int side = 48;
    while (side > 4 && static_cast<long long>(side) * side * std::max(queries, 1) > 400000) --side;
    const int pw = in.ConsumeIntegralInRange(0, side), ph = in.ConsumeIntegralInRange(0, side);
    list.width =
        in.ConsumeBool() ? pw + in.ConsumeIntegralInRange(-3, 3) : in.ConsumeIntegral<int>();
    list.height =
        in.ConsumeBool() ? ph + in.ConsumeIntegralInRange(-3, 3) : in.ConsumeIntegral<int>();
    list.indexPlane = allocShortTable(pw, ph);
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x)
            if (in.ConsumeIntegralInRange(0, 3) == 0)
                list.indexPlane[y][x] =
                    in.ConsumeBool()
                        ? static_cast<std::int16_t>(in.ConsumeIntegralInRange(-2, records + 2))
                        : in.ConsumeIntegral<std::int16_t>();
    for (int i = 0; i < records; ++i) {
        CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
        takePatch(pool, static_cast<std::size_t>(i) * 29 + in.ConsumeIntegral<std::uint8_t>(),
                  r.patch);
        r.x = anyCoordinate(in);
        r.y = anyCoordinate(in);
        r.patchSum =
            in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 6375) : in.ConsumeIntegral<int>();
        r.patchNorm =
            in.ConsumeBool() ? in.ConsumeFloatingPointInRange(0.0f, 5000.0f) : rawValue<float>(in);
        r.matchIndex = -1;
        r.reverseMatchIndex = -1;
        r.matchDx = 0;
        r.matchDy = 0;
    }
}

void resetMatchFields(CornerList& list) {
    const int n = std::clamp(list.count, 0, MaxCorners);
    for (int i = 0; i < n; ++i) {
        CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
        r.matchIndex = -1;
        r.reverseMatchIndex = -1;
        r.matchDx = 0;
        r.matchDy = 0;
    }
}

struct MatchFields {
    std::vector<int> a, b;
};

MatchFields matchFields(const CornerList& A, const CornerList& B) {
    MatchFields f;
    for (int i = 0; i < std::clamp(A.count, 0, MaxCorners); ++i) {
        const CornerRecord& r = A.corners[static_cast<std::size_t>(i)];
        f.a.push_back(r.matchIndex);
        f.a.push_back(r.matchIndex >= 0 ? r.matchDx : 0);
        f.a.push_back(r.matchIndex >= 0 ? r.matchDy : 0);
    }
    for (int i = 0; i < std::clamp(B.count, 0, MaxCorners); ++i)
        f.b.push_back(B.corners[static_cast<std::size_t>(i)].reverseMatchIndex);
    return f;
}

Matrix anyTransform(FuzzedDataProvider& in) {
    Matrix M(3, 3);
    M.setIdentity();
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            break;
        case 4:  // the identity with one entry of any bits: a tiny or negative w, say
            M[in.ConsumeIntegralInRange(0, 2)][in.ConsumeIntegralInRange(0, 2)] =
                rawValue<double>(in);
            break;
        case 1:  // a translation, as between real frames
            M[0][2] = in.ConsumeIntegralInRange(-40, 40);
            M[1][2] = in.ConsumeIntegralInRange(-40, 40);
            break;
        case 2:  // moderate values everywhere, perspective included
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) M[i][j] = in.ConsumeFloatingPointInRange(-4.0, 4.0);
            break;
        default:  // any bits: NaN, infinities, subnormals, huge values
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) M[i][j] = rawValue<double>(in);
    }
    return M;
}

struct Lists {
    CornerList A, B;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // AlignAffine and the estimators print their progress; keep fuzz runs quiet.
    fuzz::initOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The same samples for the same input, whatever ran before.
    fixRandomSeed(12345);
    const bool consistent = in.ConsumeBool();
    const std::vector<std::uint8_t> pool =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 512));
    static auto lists = std::make_unique<Lists>();
    CornerList& A = lists->A;
    CornerList& B = lists->B;
    if (consistent) {
        fillConsistent(in, pool, A);
        if (in.ConsumeBool())
            fillShifted(in, pool, A, B);
        else
            fillConsistent(in, pool, B);
    } else {
        const int countA = anyCount(in, MaxCorners), countB = anyCount(in, MaxListCount);
        // B's plane is scanned once per A record, A's once per B record at most.
        fillInconsistent(in, pool, A, countA, std::clamp(countB, 0, MaxCorners));
        fillInconsistent(in, pool, B, countB, std::clamp(countA, 0, MaxCorners));
    }
    const Matrix Mc = anyTransform(in);
    const int radius = in.ConsumeBool() ? 300 : in.ConsumeIntegral<int>();
    const int capacity = in.ConsumeIntegralInRange(0, MatchCapacity);
    const bool toNull = in.ConsumeIntegralInRange(0, 7) == 0;
    const int method = in.ConsumeIntegralInRange(-1, 2);
    const int scale =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 4) : in.ConsumeIntegral<int>();

    const int countA = std::clamp(A.count, 0, MaxCorners);
    const long long planeCells =
        static_cast<long long>(A.indexPlane.rowCount()) * A.indexPlane.colCount() +
        static_cast<long long>(B.indexPlane.rowCount()) * B.indexPlane.colCount();
    const bool compare = static_cast<long long>(countA) * planeCells <= ReferenceBudget;

    // The fast search against the reference: same count, same stored matches, same
    // fields in both lists, whatever the lists hold.
    std::vector<Match> fast(MatchCapacity), slow(MatchCapacity);
    resetMatchFields(A);
    resetMatchFields(B);
    const int nFast = matchCorners(A, B, Mc, toNull ? nullptr : fast.data(), capacity, radius);
    FUZZ_CHECK(nFast >= 0 && nFast <= std::clamp(B.count, 0, MaxCorners) && nFast <= countA);
    if (compare) {
        const MatchFields fastFields = matchFields(A, B);
        resetMatchFields(A);
        resetMatchFields(B);
        const int nSlow =
            matchCornersReference(A, B, Mc, toNull ? nullptr : slow.data(), capacity, radius);
        FUZZ_CHECK(nSlow == nFast);
        if (!toNull)
            for (int i = 0; i < std::min(nFast, capacity); ++i)
                FUZZ_CHECK(std::memcmp(&fast[static_cast<std::size_t>(i)],
                                       &slow[static_cast<std::size_t>(i)], sizeof(Match)) == 0);
        const MatchFields slowFields = matchFields(A, B);
        FUZZ_CHECK(fastFields.a == slowFields.a && fastFields.b == slowFields.b);
    }

    // More matches than the array holds end the process by design (the same lists
    // give AlignAffine the same count).
    if (nFast > MatchCapacity && radius == 300) return 0;
    if (std::min(std::clamp(A.count, 0, MaxCorners), std::clamp(B.count, 0, MaxCorners)) >
        MatchCapacity)
        return 0;
    resetMatchFields(A);
    resetMatchFields(B);
    std::vector<Match> matches(MatchCapacity);
    int nMatches = -1;
    const Matrix Mr = AlignAffine(A, B, Mc, method, scale, matches.data(), nMatches);
    // AlignAffine searches with radius 300.
    if (radius == 300) FUZZ_CHECK(nMatches == std::min(nFast, AlignMatchLimit));
    FUZZ_CHECK(nMatches >= 0 && nMatches <= AlignMatchLimit);
    FUZZ_CHECK(Mr.rows == 3 && Mr.cols == 3);
    return 0;
}
