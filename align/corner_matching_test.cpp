#include "align/corner_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "align/corner_list_fixtures.h"
#include "corners/corner_extraction.h"
#include "tools/photo_pairs.h"

namespace scenediff {
namespace {

using fixtures::addCorner;
using fixtures::emptyList;
using fixtures::Patch;

Matrix shift(double tx, double ty) {
    Matrix m(3, 3);
    m.setIdentity();
    m[0][2] = tx;
    m[1][2] = ty;
    return m;
}

ROI window(int left, int top, int right, int bottom) {
    ROI r;
    r.set(left, top, right, bottom);
    return r;
}

// p with a little noise added: still well above the threshold against p, below 1.
Patch perturbed(const Patch& p, int amount) {
    Patch q = p;
    for (std::size_t k = 0; k < q.size(); k += 3) q[k] = static_cast<std::uint8_t>(q[k] ^ amount);
    return q;
}

// Every search route this processor runs; RouteScope selects one for the indexes
// built while it lives.
struct Route {
    MatchScan scan;
    const char* name;
};
std::vector<Route> routes() {
    const Route all[] = {{MatchScan::Auto, "auto"},
                         {MatchScan::Grouped, "grouped"},
                         {MatchScan::Portable, "portable"},
                         {MatchScan::Avx512Vnni, "avx512vnni"}};
    std::vector<Route> out;
    for (const Route& r : all)
        if (matchScanSupported(r.scan)) out.push_back(r);
    return out;
}
struct RouteScope {
    explicit RouteScope(MatchScan s) { EXPECT_TRUE(setMatchScan(s)); }
    ~RouteScope() { setMatchScan(MatchScan::Auto); }
};

// A deep copy of a list, index plane included, for a second matcher to write into.
std::unique_ptr<CornerList> copyOf(const CornerList& src) {
    auto dst = std::make_unique<CornerList>();
    dst->corners = src.corners;
    dst->width = src.width;
    dst->height = src.height;
    dst->count = src.count;
    dst->indexPlane = allocShortTable(src.indexPlane.colCount(), src.indexPlane.rowCount());
    std::copy(src.indexPlane.block(),
              src.indexPlane.block() + static_cast<std::ptrdiff_t>(src.indexPlane.colCount()) *
                                           src.indexPlane.rowCount(),
              dst->indexPlane.block());
    return dst;
}

// matchCorners on copies of a and b gives what the plane scan gives: count, stored
// matches and every match field.
void expectSameMatching(const CornerList& a, const CornerList& b, const Matrix& t, int radius,
                        int capacity) {
    auto a1 = copyOf(a), b1 = copyOf(b), a2 = copyOf(a), b2 = copyOf(b);
    std::vector<Match> fast(static_cast<std::size_t>(capacity)),
        slow(static_cast<std::size_t>(capacity));
    const int nFast = matchCorners(*a1, *b1, t, fast.data(), capacity, radius);
    const int nSlow = matchCornersReference(*a2, *b2, t, slow.data(), capacity, radius);
    ASSERT_EQ(nFast, nSlow);
    for (int k = 0; k < std::min(nFast, capacity); ++k) {
        const Match &f = fast[static_cast<std::size_t>(k)], &s = slow[static_cast<std::size_t>(k)];
        ASSERT_TRUE(f.xA == s.xA && f.yA == s.yA && f.xB == s.xB && f.yB == s.yB) << k;
    }
    for (int i = 0; i < std::clamp(a.count, 0, MaxCorners); ++i) {
        const CornerRecord &f = a1->corners[static_cast<std::size_t>(i)],
                           &s = a2->corners[static_cast<std::size_t>(i)];
        ASSERT_EQ(f.matchIndex, s.matchIndex) << i;
        ASSERT_EQ(f.matchDx, s.matchDx) << i;
        ASSERT_EQ(f.matchDy, s.matchDy) << i;
    }
    for (int j = 0; j < std::clamp(b.count, 0, MaxCorners); ++j)
        ASSERT_EQ(b1->corners[static_cast<std::size_t>(j)].reverseMatchIndex,
                  b2->corners[static_cast<std::size_t>(j)].reverseMatchIndex)
            << j;
}

class MatchingTest : public ::testing::Test {
  protected:
    std::mt19937 rng{12345};
    Patch p = fixtures::randomPatch(rng);
    Patch other = fixtures::randomPatch(rng);
};

TEST_F(MatchingTest, RoiSetTakesLeftTopRightBottom) {
    ROI r;
    r.set(1, 2, 3, 4);
    EXPECT_EQ(r.xMin, 1);
    EXPECT_EQ(r.yMin, 2);
    EXPECT_EQ(r.xMax, 3);
    EXPECT_EQ(r.yMax, 4);
}

TEST_F(MatchingTest, FindBestMatchCases) {
    // Each case builds a 40x30 list B and searches it for the query patch p.
    struct Corner {
        int x, y;
        bool twin;  // the patch p itself (score 1) rather than a noisy copy
    };
    struct Case {
        const char* name;
        std::vector<Corner> corners;
        ROI roi;
        int want;
    } cases[] = {
        {"the better of two scores wins", {{5, 5, false}, {9, 9, true}}, window(0, 0, 39, 29), 1},
        {"equal scores: the upper row wins",
         {{20, 5, true}, {3, 6, true}},
         window(0, 0, 39, 29),
         0},
        {"equal scores in a row: the left one wins",
         {{3, 6, true}, {20, 6, true}},
         window(0, 0, 39, 29),
         0},
        {"window past the left and top edges starts at column and row 2",
         {{1, 1, true}, {2, 2, false}},
         window(-50, -50, 10, 10),
         1},
        {"window past the right and bottom edges ends at width-2 and height-2",
         {{38, 28, false}, {39, 29, true}},
         window(30, 20, 100, 100),
         0},
        {"corner outside the window is not seen", {{10, 10, true}}, window(11, 0, 39, 29), -1},
        {"bounds are inclusive", {{10, 10, true}}, window(10, 10, 10, 10), 0},
        {"empty window", {{10, 10, true}}, window(12, 0, 11, 29), -1},
        {"no corner at all", {}, window(0, 0, 39, 29), -1},
    };
    auto query = emptyList(40, 30);
    addCorner(*query, 10, 10, p.data());
    const Patch noisy = perturbed(p, 17);
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.name);
        RouteScope scope(route.scan);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto list = emptyList(40, 30);
            for (const Corner& k : c.corners)
                addCorner(*list, k.x, k.y, (k.twin ? p : noisy).data());
            EXPECT_EQ(findBestMatch(query->corners[0], *list, c.roi), c.want);
            EXPECT_EQ(findBestMatchReference(query->corners[0], *list, c.roi), c.want);
        }
    }
}

TEST_F(MatchingTest, ThresholdIsStrictAndNanNeverWins) {
    // The norms are set by hand so that numerator / normP / normQ lands on chosen
    // values; the patches themselves are only there to give a known numerator.
    auto query = emptyList(20, 20);
    addCorner(*query, 5, 5, p.data());
    const Patch q = perturbed(p, 9);
    CornerRecord& a = query->corners[0];
    auto list = emptyList(20, 20);
    addCorner(*list, 6, 6, q.data());
    CornerRecord& b = list->corners[0];
    int dot = 0;
    for (int k = 0; k < 25; ++k) dot += a.patch[k] * b.patch[k];
    const double numerator = 25.0 * dot - static_cast<double>(a.patchSum) * b.patchSum;
    ASSERT_GT(numerator, 0.0);
    a.patchNorm = 1.0f;

    struct Case {
        const char* name;
        float normB;
        int want;
    } cases[] = {
        // numerator / (numerator / 0.6f) rounds back to 0.6f exactly: not above it.
        {"score exactly 0.6f", static_cast<float>(numerator / 0.6f), -1},
        {"score just above 0.6f", static_cast<float>(numerator / 0.6f) * (1.0f - 1e-6f), 0},
    };
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.name);
        RouteScope scope(route.scan);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            b.patchNorm = c.normB;
            if (c.want < 0) {
                ASSERT_EQ(correlationScore(a, b), 0.6f);
            }
            const ROI all = window(0, 0, 19, 19);
            EXPECT_EQ(findBestMatch(a, *list, all), c.want);
            EXPECT_EQ(findBestMatchReference(a, *list, all), c.want);
        }
        // A uniform patch has norm 0 and numerator 0: 0/0 must not win either.
        auto uniform = emptyList(20, 20);
        const Patch flat(25, 77);
        addCorner(*uniform, 6, 6, flat.data());
        EXPECT_TRUE(std::isnan(correlationScore(query->corners[0], uniform->corners[0])));
        EXPECT_EQ(findBestMatch(query->corners[0], *uniform, window(0, 0, 19, 19)), -1);
    }
}

TEST_F(MatchingTest, IdentityOnAnIdenticalSceneMatchesEveryTwin) {
    auto a = fixtures::randomList(120, 90, 150, rng);
    auto b = emptyList(120, 90);
    for (int i = 0; i < a->count; ++i) {
        const CornerRecord& r = a->corners[static_cast<std::size_t>(i)];
        addCorner(*b, r.x, r.y, r.patch);
    }
    Matrix id(3, 3);
    id.setIdentity();
    std::vector<Match> out(static_cast<std::size_t>(MatchCapacity));
    ASSERT_EQ(matchCorners(*a, *b, id, out.data(), MatchCapacity, 300), a->count);
    for (int i = 0; i < a->count; ++i) {
        const CornerRecord& r = a->corners[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.matchIndex, i);
        EXPECT_EQ(b->corners[static_cast<std::size_t>(i)].reverseMatchIndex, i);
        EXPECT_EQ(r.matchDx, 0);
        EXPECT_EQ(r.matchDy, 0);
        const Match& m = out[static_cast<std::size_t>(i)];
        EXPECT_TRUE(m.xA == r.x && m.yA == r.y && m.xB == r.x && m.yB == r.y) << "match " << i;
        EXPECT_NEAR(correlationScore(r, b->corners[static_cast<std::size_t>(i)]), 1.0f, 1e-6f);
    }
}

TEST_F(MatchingTest, OneWayBestPairIsRejected) {
    // a0's best in B is b0, but b0 finds a1 (its exact twin) better: only a1 matches.
    auto a = emptyList(40, 40);
    auto b = emptyList(40, 40);
    const Patch near = perturbed(p, 17);
    addCorner(*a, 10, 10, near.data());
    addCorner(*a, 12, 12, p.data());
    addCorner(*b, 11, 11, p.data());
    Matrix id(3, 3);
    id.setIdentity();
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.name);
        RouteScope scope(route.scan);
        a->corners[0].matchIndex = a->corners[1].matchIndex = b->corners[0].reverseMatchIndex = -1;
        Match out[4];
        ASSERT_EQ(matchCorners(*a, *b, id, out, 4, 20), 1);
        EXPECT_EQ(a->corners[0].matchIndex, -1);
        EXPECT_EQ(a->corners[1].matchIndex, 0);
        EXPECT_EQ(b->corners[0].reverseMatchIndex, 1);
        EXPECT_EQ(out[0].xA, 12);
        EXPECT_EQ(out[0].xB, 11);
    }
}

TEST_F(MatchingTest, PredictionsTruncateTowardZero) {
    // T moves x by -5.7: the A corner at x = 5 is predicted at -0.7, which truncates
    // to 0 (flooring would give -1); the window of radius 3 then just reaches the B
    // corner at x = 3. Back through T^-1: 3 + 5.7 truncates to 8, whose window 5..11
    // holds the A corner again.
    auto a = emptyList(30, 30);
    auto b = emptyList(30, 30);
    addCorner(*a, 5, 10, p.data());
    addCorner(*b, 3, 10, p.data());
    Match out[2];
    EXPECT_EQ(matchCorners(*a, *b, shift(-5.7, 0.0), out, 2, 3), 1);
    EXPECT_EQ(matchCornersReference(*a, *b, shift(-5.7, 0.0), out, 2, 3), 1);
    // 6.9 truncates to 6 and its window 3..9 misses a B corner at 10 (rounding would
    // reach it).
    auto a2 = emptyList(30, 30);
    auto b2 = emptyList(30, 30);
    addCorner(*a2, 5, 10, p.data());
    addCorner(*b2, 10, 10, p.data());
    EXPECT_EQ(matchCorners(*a2, *b2, shift(1.9, 0.0), out, 2, 3), 0);
}

TEST_F(MatchingTest, DisplacementsKeepTheirLowEightBits) {
    auto a = emptyList(260, 200);
    auto b = emptyList(260, 200);
    addCorner(*a, 10, 150, p.data());
    addCorner(*b, 210, 20, p.data());
    Match out[1];
    ASSERT_EQ(matchCorners(*a, *b, shift(200, -130), out, 1, 5), 1);
    EXPECT_EQ(a->corners[0].matchDx, -56);  // 200
    EXPECT_EQ(a->corners[0].matchDy, 126);  // -130
    EXPECT_EQ(out[0].xB, 210);
    EXPECT_EQ(out[0].yB, 20);
}

TEST_F(MatchingTest, EmptyListsGiveNoMatches) {
    Matrix id(3, 3);
    id.setIdentity();
    Match out[1];
    auto none = emptyList(40, 40);
    auto some = emptyList(40, 40);
    addCorner(*some, 10, 10, p.data());
    addCorner(*some, 20, 20, other.data());
    EXPECT_EQ(matchCorners(*none, *some, id, out, 1, 300), 0);
    for (auto& r : some->corners) r.matchIndex = 7;  // shows that the matcher writes -1
    EXPECT_EQ(matchCorners(*some, *none, id, out, 1, 300), 0);
    EXPECT_EQ(some->corners[0].matchIndex, -1);
    EXPECT_EQ(some->corners[1].matchIndex, -1);
}

TEST_F(MatchingTest, MatchesPastTheCapacityAreCountedNotStored) {
    auto a = fixtures::randomList(60, 60, 12, rng);
    auto b = emptyList(60, 60);
    for (int i = 0; i < a->count; ++i)
        addCorner(*b, a->corners[static_cast<std::size_t>(i)].x,
                  a->corners[static_cast<std::size_t>(i)].y,
                  a->corners[static_cast<std::size_t>(i)].patch);
    Matrix id(3, 3);
    id.setIdentity();
    Match out[6];
    out[5].xA = -99;  // the slot behind the capacity must stay untouched
    EXPECT_EQ(matchCorners(*a, *b, id, out, 5, 300), a->count);
    EXPECT_EQ(out[5].xA, -99);
    EXPECT_EQ(out[4].xA, a->corners[4].x);
    EXPECT_EQ(a->corners[static_cast<std::size_t>(a->count - 1)].matchIndex, a->count - 1);
}

// The fast search must reproduce the plane scan: same matches, same record fields.
// Patches come from a small pool so that equal scores, and so ties, are common.
TEST(MatchingFastPath, AgreesWithThePlaneScanOnRandomLists) {
    std::mt19937 rng(777);
    std::vector<Patch> pool;
    for (int k = 0; k < 6; ++k) pool.push_back(fixtures::randomPatch(rng));
    pool.push_back(perturbed(pool[0], 5));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> radii(0, 40);
    for (int trial = 0; trial < 60 * static_cast<int>(routes().size()); ++trial) {
        const Route route = routes()[static_cast<std::size_t>(trial / 60)];
        SCOPED_TRACE(route.name);
        RouteScope scope(route.scan);
        SCOPED_TRACE(trial % 60);
        const int w = 30 + trial % 60 * 3, h = 25 + trial % 60 * 2;
        const bool fromPool = trial % 3 != 0;
        const std::vector<Patch> none;
        auto a1 = fixtures::randomList(w, h, 10 + trial % 60 * 4, rng, fromPool ? pool : none);
        auto b1 = fixtures::randomList(w, h, 10 + trial % 60 * 5, rng, fromPool ? pool : none);
        auto a2 = std::make_unique<CornerList>();
        auto b2 = std::make_unique<CornerList>();
        for (auto [src, dst] : {std::pair{a1.get(), a2.get()}, std::pair{b1.get(), b2.get()}}) {
            dst->corners = src->corners;
            dst->width = src->width;
            dst->height = src->height;
            dst->count = src->count;
            dst->indexPlane = allocShortTable(w, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) dst->indexPlane[y][x] = src->indexPlane[y][x];
        }
        // Small rotations and shifts, so windows reach past every edge.
        const double angle = 0.2 * unit(rng);
        Matrix t(3, 3);
        t.setIdentity();
        t[0][0] = std::cos(angle);
        t[0][1] = -std::sin(angle);
        t[1][0] = std::sin(angle);
        t[1][1] = std::cos(angle);
        t[0][2] = 10.0 * unit(rng);
        t[1][2] = 10.0 * unit(rng);
        const int radius = trial % 10 == 0 ? 300 : radii(rng);
        std::vector<Match> fast(8), slow(8);
        const int nFast = matchCorners(*a1, *b1, t, fast.data(), 8, radius);
        const int nSlow = matchCornersReference(*a2, *b2, t, slow.data(), 8, radius);
        ASSERT_EQ(nFast, nSlow);
        for (int k = 0; k < std::min(nFast, 8); ++k) {
            const Match &f = fast[static_cast<std::size_t>(k)],
                        &s = slow[static_cast<std::size_t>(k)];
            ASSERT_TRUE(f.xA == s.xA && f.yA == s.yA && f.xB == s.xB && f.yB == s.yB) << k;
        }
        for (int i = 0; i < a1->count; ++i) {
            const CornerRecord &f = a1->corners[static_cast<std::size_t>(i)],
                               &s = a2->corners[static_cast<std::size_t>(i)];
            ASSERT_EQ(f.matchIndex, s.matchIndex) << i;
            ASSERT_EQ(f.matchDx, s.matchDx) << i;
            ASSERT_EQ(f.matchDy, s.matchDy) << i;
        }
        for (int j = 0; j < b1->count; ++j)
            ASSERT_EQ(b1->corners[static_cast<std::size_t>(j)].reverseMatchIndex,
                      b2->corners[static_cast<std::size_t>(j)].reverseMatchIndex)
                << j;
        // Single searches with windows anywhere, also far outside the list.
        std::uniform_int_distribution<int> coord(-20, std::max(w, h) + 20);
        const CornerSearchIndex index(*b1);
        ASSERT_TRUE(index.usable());
        for (int q = 0; q < std::min(a1->count, 30); ++q) {
            const int x0 = coord(rng), y0 = coord(rng);
            const ROI roi = window(x0, y0, x0 + radii(rng), y0 + radii(rng));
            const CornerRecord& query = a1->corners[static_cast<std::size_t>(q)];
            ASSERT_EQ(findBestMatch(query, *b1, index, roi),
                      findBestMatchReference(query, *b1, roi));
        }
    }
}

TEST(MatchingFastPath, ListsThatBreakTheRasterOrderFallBackToThePlaneScan) {
    std::mt19937 rng(99);
    const Patch p = fixtures::randomPatch(rng);
    struct Case {
        const char* name;
        void (*breakIt)(CornerList&);
    } cases[] = {
        {"records out of raster order",
         [](CornerList& l) { std::swap(l.corners[0], l.corners[1]); }},
        {"a stale plane entry", [](CornerList& l) { l.indexPlane[3][3] = 2; }},
        // 21 x 19 = 399 cells: the last one is outside every group of eight.
        {"a stale entry in the plane's last cell", [](CornerList& l) { l.indexPlane[18][20] = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = emptyList(21, 19);
        addCorner(*list, 12, 5, p.data());
        addCorner(*list, 6, 9, p.data());
        c.breakIt(*list);
        EXPECT_FALSE(CornerSearchIndex(*list).usable());
        auto query = emptyList(21, 19);
        addCorner(*query, 10, 10, p.data());
        const ROI all = window(0, 0, 20, 18);
        EXPECT_EQ(findBestMatch(query->corners[0], *list, all),
                  findBestMatchReference(query->corners[0], *list, all));
    }
}

CornerRecord recordOf(const Patch& p);

// Lists built to trip the block routes' estimate (scores a float ulp apart, equal
// scores in one block and in different ones, records and queries whose sums or
// norms the estimate does not hold for): every route's single searches, over
// windows cut by the edges and with candidates exactly on their borders, and its
// matching give what the plane scan gives. Patches are pinned where the case
// needs a known score.
TEST(MatchingFastPath, EveryRouteAgreesWithThePlaneScanOnAdversarialLists) {
    std::mt19937 rng(31);
    const Patch p = fixtures::randomPatch(rng);
    const Patch noisy = perturbed(p, 3);
    constexpr int W = 70, H = 50;
    struct Case {
        const char* name;
        void (*build)(CornerList& b, const Patch& p, const Patch& noisy, std::mt19937& rng);
        void (*query)(CornerRecord& q);  // changes to the query record, or nothing
    } cases[] = {
        {"twins at the start of two blocks and in one block",
         [](CornerList& b, const Patch& p, const Patch& noisy, std::mt19937&) {
             // Records 0 and 16 (two blocks) and 5 and 6 (one block) are exact twins.
             for (int i = 0; i < 40; ++i) {
                 const bool twin = i == 0 || i == 5 || i == 6 || i == 16;
                 addCorner(b, 3 + (i * 7) % 64, 2 + i, (twin ? p : noisy).data());
             }
         },
         nullptr},
        {"a twin on every record",
         [](CornerList& b, const Patch& p, const Patch&, std::mt19937&) {
             for (int y = 2; y < 48; y += 3)
                 for (int x = 2; x < 68; x += 5) addCorner(b, x, y, p.data());
         },
         nullptr},
        {"one numerator, norms a few ulps apart",
         [](CornerList& b, const Patch&, const Patch& noisy, std::mt19937& rng) {
             // Scores that differ in the last bits only, in no order: the estimate
             // cannot tell them apart, the exact scores can.
             std::uniform_int_distribution<int> ulps(-3, 3);
             for (int i = 0; i < 45; ++i) {
                 const int k = addCorner(b, 2 + (i * 13) % 66, 2 + i, noisy.data());
                 float& n = b.corners[static_cast<std::size_t>(k)].patchNorm;
                 for (int u = ulps(rng); u != 0; u += u > 0 ? -1 : 1)
                     n = std::nextafter(n, u > 0 ? 1e30f : 0.0f);
             }
         },
         nullptr},
        {"norms set a few ulps off a tie with the best score",
         [](CornerList& b, const Patch& p, const Patch& noisy, std::mt19937& rng) {
             // X keeps its norm; each other record gets the norm that would tie its
             // score with X's against the query p, moved by 0..2 ulps, so that scores
             // and estimates round to different orders in some of them.
             const CornerRecord q = recordOf(p), rx = recordOf(noisy);
             auto numerator = [&](const CornerRecord& r) {
                 long long dot = 0;
                 for (int k = 0; k < 25; ++k) dot += q.patch[k] * r.patch[k];
                 return 25 * dot - static_cast<long long>(q.patchSum) * r.patchSum;
             };
             std::uniform_int_distribution<int> ulps(0, 2), flip(1, 255);
             addCorner(b, 30, 2, noisy.data());
             for (int i = 0; i < 44; ++i) {
                 Patch y = p;
                 y[static_cast<std::size_t>(i % 25)] ^= static_cast<std::uint8_t>(flip(rng) & 15);
                 y[static_cast<std::size_t>((i * 7 + 3) % 25)] ^=
                     static_cast<std::uint8_t>(flip(rng) & 7);
                 const int k = addCorner(b, 2 + (i * 13) % 66, 3 + i, y.data());
                 CornerRecord& r = b.corners[static_cast<std::size_t>(k)];
                 float n = static_cast<float>(static_cast<double>(numerator(r)) * rx.patchNorm /
                                              static_cast<double>(numerator(rx)));
                 for (int u = ulps(rng); u > 0; --u) n = std::nextafter(n, 1e30f);
                 r.patchNorm = n;
             }
         },
         nullptr},
        {"uniform patches among others",
         [](CornerList& b, const Patch&, const Patch& noisy, std::mt19937&) {
             const Patch flat(25, 90);
             for (int i = 0; i < 30; ++i)
                 addCorner(b, 2 + (i * 11) % 66, 3 + i, (i % 3 == 0 ? noisy : flat).data());
         },
         nullptr},
        {"records whose sum or norm is not their patch's",
         [](CornerList& b, const Patch& p, const Patch& noisy, std::mt19937&) {
             for (int i = 0; i < 36; ++i) {
                 const int k = addCorner(b, 2 + (i * 17) % 66, 2 + i, (i % 2 ? p : noisy).data());
                 CornerRecord& r = b.corners[static_cast<std::size_t>(k)];
                 switch (i % 6) {
                     case 1:
                         r.patchSum += 7;
                         break;  // sum off its patch
                     case 3:
                         r.patchNorm = -r.patchNorm;
                         break;  // negative scores turn positive
                     case 5:
                         r.patchNorm = 0.0f;
                         break;  // +-inf scores
                     default:
                         break;
                 }
             }
         },
         nullptr},
        // Sums above 3200 on the query's side make 3200 - sumA negative, and sums near
        // 25 * 255 on the records' side are the largest the numerator's parts take.
        {"bright and dark patches, the query bright",
         [](CornerList& b, const Patch& p, const Patch& noisy, std::mt19937&) {
             for (int i = 0; i < 40; ++i) {
                 Patch v = i % 2 ? p : noisy;
                 for (auto& c : v)
                     c = static_cast<std::uint8_t>(i % 3 == 2 ? c / 8 : 255 - c / (i % 3 ? 8 : 4));
                 addCorner(b, 2 + (i * 13) % 66, 2 + i, v.data());
             }
         },
         [](CornerRecord& q) {
             Patch v(q.patch, q.patch + 25);
             for (auto& c : v) c = static_cast<std::uint8_t>(255 - c / 4);
             const CornerRecord bright = recordOf(v);
             std::copy(v.begin(), v.end(), q.patch);
             q.patchSum = bright.patchSum;
             q.patchNorm = bright.patchNorm;
         }},
        {"a query whose sum is out of range",
         [](CornerList& b, const Patch& p, const Patch& noisy, std::mt19937&) {
             for (int i = 0; i < 30; ++i)
                 addCorner(b, 2 + (i * 5) % 66, 2 + i, (i % 4 ? noisy : p).data());
         },
         [](CornerRecord& q) { q.patchSum = -40000; }},
        {"a query with a NaN norm",
         [](CornerList& b, const Patch& p, const Patch& noisy, std::mt19937&) {
             for (int i = 0; i < 30; ++i)
                 addCorner(b, 2 + (i * 5) % 66, 2 + i, (i % 4 ? noisy : p).data());
         },
         [](CornerRecord& q) { q.patchNorm = std::numeric_limits<float>::quiet_NaN(); }},
    };
    // Windows: the whole list, cut by each edge, and ones whose borders fall exactly
    // on records' columns and rows (filled in per record below).
    const ROI fixed[] = {window(-100, -100, 200, 200), window(-30, -30, 10, 10),
                         window(60, 40, 300, 300),     window(0, 0, 69, 49),
                         window(2, 2, 67, 47),         window(30, 20, 29, 40)};
    for (const Route& route : routes())
        for (const Case& c : cases)
            for (int repeat = 0; repeat < 4; ++repeat) {
                SCOPED_TRACE(route.name);
                SCOPED_TRACE(c.name);
                SCOPED_TRACE(repeat);
                RouteScope scope(route.scan);
                auto b = emptyList(W, H);
                c.build(*b, p, noisy, rng);
                auto a = emptyList(W, H);
                addCorner(*a, 20, 20, p.data());
                addCorner(*a, 21, 20, noisy.data());
                addCorner(*a, 40, 30, p.data());
                if (c.query != nullptr)
                    for (int i = 0; i < a->count; ++i)
                        c.query(a->corners[static_cast<std::size_t>(i)]);
                const CornerSearchIndex index(*b);
                ASSERT_TRUE(index.usable());
                for (int q = 0; q < a->count; ++q) {
                    const CornerRecord& query = a->corners[static_cast<std::size_t>(q)];
                    std::vector<ROI> rois(std::begin(fixed), std::end(fixed));
                    for (int i = 0; i < b->count; i += 3) {
                        const CornerRecord& r = b->corners[static_cast<std::size_t>(i)];
                        rois.push_back(window(r.x, r.y, r.x + 9, r.y + 9));  // on the left, top
                        rois.push_back(window(r.x - 9, r.y - 9, r.x, r.y));  // on the right, bottom
                        rois.push_back(
                            window(r.x + 1, r.y - 5, r.x + 20, r.y + 5));  // just past it
                    }
                    for (const ROI& roi : rois)
                        ASSERT_EQ(findBestMatch(query, *b, index, roi),
                                  findBestMatchReference(query, *b, roi))
                            << q << " in " << roi.xMin << ".." << roi.xMax << " x " << roi.yMin
                            << ".." << roi.yMax;
                }
                Matrix id(3, 3);
                id.setIdentity();
                for (const int radius : {300, 6}) {
                    SCOPED_TRACE(radius);
                    expectSameMatching(*a, *b, id, radius, 8);
                    expectSameMatching(*b, *a, id, radius, 8);
                }
            }
}

// Full lists at the size of a 1280x960 level: 5000 records (the last block only
// half used) on each side, and a count past 5000, which no route may read.
TEST(MatchingFastPath, EveryRouteAgreesWithThePlaneScanOnFullLists) {
    std::mt19937 rng(4242);
    std::vector<Patch> pool;
    for (int k = 0; k < 40; ++k) pool.push_back(fixtures::randomPatch(rng));
    auto a = fixtures::randomList(1280, 960, MaxCorners, rng, pool);
    auto b = fixtures::randomList(1280, 960, MaxCorners, rng, pool);
    ASSERT_EQ(a->count, MaxCorners);
    ASSERT_EQ(b->count, MaxCorners);
    Matrix t = shift(2.6, -1.2);
    for (const Route& route : routes()) {
        SCOPED_TRACE(route.name);
        RouteScope scope(route.scan);
        expectSameMatching(*a, *b, t, 20, MatchCapacity);
        auto over = copyOf(*b);
        over->count = MaxCorners + 1;
        EXPECT_FALSE(CornerSearchIndex(*over).usable());
        const ROI all = window(0, 0, 1279, 959);
        EXPECT_EQ(findBestMatch(a->corners[7], *over, all),
                  findBestMatchReference(a->corners[7], *over, all));
    }
}

TEST(MatchingFastPath, BlocksHoldEachPatchAndNothingBeyondIt) {
    // Lane l of block b is record 16 b + l: byte k of its patch at patch[k / 4][l][k % 4],
    // bytes 25..27 zero, and the reciprocal of its norm. The records' bytes past the
    // patch (displacements, padding) are all set, as a matched list leaves them, and
    // must reach neither the patch words nor the sum that admits the estimate.
    std::mt19937 rng(31);
    auto list = fixtures::randomList(200, 150, 37, rng);
    ASSERT_EQ(list->count, 37);
    for (int i = 0; i < list->count; ++i) {
        CornerRecord& r = list->corners[static_cast<std::size_t>(i)];
        const CornerRecord kept = r;
        std::memset(static_cast<void*>(&r), 0xFF, sizeof r);
        r.x = kept.x;
        r.y = kept.y;
        r.patchSum = kept.patchSum;
        std::memcpy(r.patch, kept.patch, sizeof r.patch);
        r.patchNorm = kept.patchNorm;
        r.matchDx = -1;
        r.matchDy = -128;
    }
    for (const Route& route : routes()) {
        if (route.scan == MatchScan::Grouped) continue;  // no blocks on that route
        SCOPED_TRACE(route.name);
        RouteScope scope(route.scan);
        const CornerSearchIndex index(*list);
        ASSERT_TRUE(index.usable());
        for (int i = 0; i < list->count; ++i) {
            SCOPED_TRACE(i);
            const CornerRecord& r = list->corners[static_cast<std::size_t>(i)];
            const CornerSearchIndex::Block& b = index.blocks()[i / 16];
            const int l = i % 16;
            for (int k = 0; k < 28; ++k)
                ASSERT_EQ(b.patch[k / 4][l][k % 4], k < 25 ? r.patch[k] : 0) << k;
            EXPECT_EQ(b.x[l], r.x);
            EXPECT_EQ(b.patchSum[l], r.patchSum);
            EXPECT_EQ(b.inverseNorm[l], 1.0f / r.patchNorm);
        }
        // Past the last record: column INT_MAX, no estimate.
        const CornerSearchIndex::Block& last = index.blocks()[36 / 16];
        for (int l = 37 % 16; l < 16; ++l) {
            EXPECT_EQ(last.x[l], std::numeric_limits<std::int32_t>::max());
            EXPECT_TRUE(std::isnan(last.inverseNorm[l]));
        }
    }
}

TEST(MatchingFastPath, LargeListsBrokenAnywhereAreNotIndexed) {
    // An index checks its records in pieces of 512 on several threads: a fault in
    // any piece, or between two pieces, must still leave it unusable.
    std::mt19937 rng(2024);
    auto whole = fixtures::randomList(400, 300, 3000, rng);
    ASSERT_EQ(whole->count, 3000);
    struct Case {
        const char* name;
        void (*breakIt)(CornerList&);
    } cases[] = {
        // Their plane cells follow them, so only the order tells.
        {"two records swapped across a piece edge",
         [](CornerList& l) {
             std::swap(l.corners[511], l.corners[512]);
             l.indexPlane[l.corners[511].y][l.corners[511].x] = 512;
             l.indexPlane[l.corners[512].y][l.corners[512].x] = 513;
         }},
        {"a record repeated at the start of a piece",
         [](CornerList& l) { l.corners[1024] = l.corners[1023]; }},
        {"a late record whose plane cell names another",
         [](CornerList& l) { l.indexPlane[l.corners[2900].y][l.corners[2900].x] = 7; }},
        {"the last record off the plane", [](CornerList& l) { l.corners[2999].x = 400; }},
    };
    const int threads = cv::getNumThreads();
    for (const int t : {1, threads}) {
        cv::setNumThreads(t);
        EXPECT_TRUE(CornerSearchIndex(*whole).usable());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(t) + " threads");
            auto list = copyOf(*whole);
            c.breakIt(*list);
            EXPECT_FALSE(CornerSearchIndex(*list).usable());
        }
    }
    cv::setNumThreads(threads);
}

TEST(MatchingWindow, RecordedSizesAtTheIntMinimumSearchNothing) {
    // width - 2 or height - 2 must not wrap round to a huge bound and open the
    // whole index plane to the search.
    std::mt19937 rng(7);
    const Patch p = fixtures::randomPatch(rng);
    struct Case {
        const char* name;
        int width, height;
    } cases[] = {
        {"height at the int minimum", 20, std::numeric_limits<int>::min()},
        {"width at the int minimum", std::numeric_limits<int>::min(), 20},
    };
    auto query = emptyList(20, 20);
    addCorner(*query, 5, 5, p.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = emptyList(20, 20);
        addCorner(*list, 5, 5, p.data());
        list->width = c.width;
        list->height = c.height;
        const ROI all = window(0, 0, 19, 19);
        EXPECT_EQ(findBestMatchReference(query->corners[0], *list, all), -1);
        EXPECT_EQ(findBestMatch(query->corners[0], *list, all), -1);
    }
}

TEST(MatchingFastPath, StrayPlaneEntriesAreFoundAnywhereInALargePlane) {
    // 700 x 500 cells: more than one round of the plane count's 16-bit lanes, and
    // counted in strips of 64 rows on several threads; strays at the first and last
    // cells, on both sides of strip edges and in the last, shorter strip.
    std::mt19937 rng(5);
    const Patch p = fixtures::randomPatch(rng);
    const int strays[][2] = {{0, 0},   {63, 699},  {64, 0},   {127, 350},
                             {448, 1}, {499, 698}, {499, 699}};
    const int threads = cv::getNumThreads();
    for (const int t : {1, 4, threads}) {
        cv::setNumThreads(t);
        for (const auto& at : strays) {
            SCOPED_TRACE(std::to_string(t) + " threads, row " + std::to_string(at[0]) +
                         ", column " + std::to_string(at[1]));
            auto list = emptyList(700, 500);
            addCorner(*list, 350, 250, p.data());
            EXPECT_TRUE(CornerSearchIndex(*list).usable());
            list->indexPlane[at[0]][at[1]] = 1;
            EXPECT_FALSE(CornerSearchIndex(*list).usable());
        }
    }
    cv::setNumThreads(threads);
}

}  // namespace
}  // namespace scenediff

namespace scenediff {
namespace {

using fixtures::addCorner;
using fixtures::emptyList;
using fixtures::Patch;

CornerRecord recordOf(const Patch& p) {
    CornerRecord r{};
    fixtures::setPatch(r, p.data());
    return r;
}

// Shape coordinates worked out by hand: a patch that is a pure ramp across (down) is
// its own mean-free direction, so its first (second) coordinate is 1 and all else 0;
// records whose sum or norm does not come from their patch get no shape.
TEST(PatchShape, PinnedValues) {
    Patch across(25), down(25), parabola(25);
    for (int k = 0; k < 25; ++k) {
        const int row = k / 5, col = k % 5;
        across[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(100 + 10 * (col - 2));
        down[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(100 - 7 * (row - 2));
        // (c - 2)^2 - 2 = 2, -1, -2, -1, 2: the parabola across, coordinate 4.
        parabola[static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>(100 + 5 * ((col - 2) * (col - 2) - 2));
    }
    struct Case {
        const char* name;
        Patch patch;
        float want[PatchShape::Terms];
        float restBeyondSlope;
    } cases[] = {
        {"ramp across", across, {1, 0, 0, 0, 0, 0}, 0},
        {"ramp down, falling", down, {0, -1, 0, 0, 0, 0}, 0},
        {"parabola across", parabola, {0, 0, 0, 1, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PatchShape s = patchShape(recordOf(c.patch));
        for (int t = 0; t < PatchShape::Terms; ++t) EXPECT_NEAR(s.term[t], c.want[t], 1e-6) << t;
        EXPECT_NEAR(s.restBeyondSlope, c.restBeyondSlope, 1e-6);
    }
    CornerRecord wrongSum = recordOf(across), wrongNorm = recordOf(across);
    wrongSum.patchSum += 1;
    wrongNorm.patchNorm *= 1.5f;
    for (const CornerRecord* r : {&wrongSum, &wrongNorm}) {
        const PatchShape s = patchShape(*r);
        for (const float t : s.term) EXPECT_TRUE(std::isnan(t));
        EXPECT_TRUE(std::isnan(s.restBeyondSlope));
    }
    CornerRecord uniform = recordOf(Patch(25, 77));
    EXPECT_TRUE(std::isnan(patchShape(uniform).term[0]));
}

// Both bounds the search prunes with lie at or above the score, up to their rounding,
// for unrelated, similar and mirrored patches.
TEST(PatchShape, BoundsTheCorrelationFromAbove) {
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> noise(-20, 20);
    double closest = 1.0;
    for (int trial = 0; trial < 20000; ++trial) {
        const Patch p = fixtures::randomPatch(rng);
        Patch q = trial % 3 == 0 ? fixtures::randomPatch(rng) : p;
        if (trial % 3 == 1)
            for (auto& v : q) v = static_cast<std::uint8_t>(std::clamp(v + noise(rng), 0, 255));
        if (trial % 3 == 2)
            for (int r = 0; r < 5; ++r) std::reverse(q.begin() + 5 * r, q.begin() + 5 * r + 5);
        const CornerRecord a = recordOf(p), b = recordOf(q);
        const PatchShape sa = patchShape(a), sb = patchShape(b);
        float full = 0.0f;
        for (int t = 0; t < PatchShape::Terms; ++t) full += sa.term[t] * sb.term[t];
        const float slope = sa.term[0] * sb.term[0] + sa.term[1] * sb.term[1] +
                            sa.restBeyondSlope * sb.restBeyondSlope;
        const float score = correlationScore(a, b);
        ASSERT_GE(full, score - 2e-6f) << trial;
        ASSERT_GE(slope, full - 2e-6f) << trial;
        closest = std::min(closest, static_cast<double>(full - score));
    }
    EXPECT_LT(closest, 1e-2);  // the bound is tight for some pairs, not vacuous
}

// Equal best scores from patches of different shapes (a left-right symmetric query
// and a patch and its mirror image score bit-identically against it, but their
// slopes point opposite ways, so the search meets them in different groups): the
// first in raster order still wins, as in the plane scan.
TEST(MatchingFastPath, EqualScoresOfDifferentShapesGoToTheFirstInRasterOrder) {
    Patch query(25), patch(25), mirror(25);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> grey(40, 215), small(-12, 12);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c <= 2; ++c) {
            const auto v = static_cast<std::uint8_t>(grey(rng));
            query[static_cast<std::size_t>(5 * r + c)] = v;
            query[static_cast<std::size_t>(5 * r + 4 - c)] = v;
        }
    for (int k = 0; k < 25; ++k)
        patch[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(
            query[static_cast<std::size_t>(k)] + small(rng) + 4 * (k % 5 - 2));
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            mirror[static_cast<std::size_t>(5 * r + c)] =
                patch[static_cast<std::size_t>(5 * r + 4 - c)];
    const CornerRecord q = recordOf(query);
    ASSERT_EQ(correlationScore(q, recordOf(patch)), correlationScore(q, recordOf(mirror)));
    ASSERT_GT(correlationScore(q, recordOf(patch)), MatchThreshold);
    ASSERT_LT(patchShape(recordOf(patch)).term[0] * patchShape(recordOf(mirror)).term[0], -0.01f);

    struct Case {
        const char* name;
        int firstX, firstY, secondX, secondY;
        bool mirrorFirst;
    } cases[] = {
        {"patch in the upper row", 30, 10, 5, 20, false},
        {"mirror in the upper row", 30, 10, 5, 20, true},
        {"same row, patch left", 8, 15, 25, 15, false},
        {"same row, mirror left", 8, 15, 25, 15, true},
    };
    for (const Route& route : routes())
        for (const Case& c : cases) {
            SCOPED_TRACE(route.name);
            RouteScope scope(route.scan);
            SCOPED_TRACE(c.name);
            auto list = emptyList(40, 30);
            addCorner(*list, c.firstX, c.firstY, (c.mirrorFirst ? mirror : patch).data());
            addCorner(*list, c.secondX, c.secondY, (c.mirrorFirst ? patch : mirror).data());
            const CornerSearchIndex index(*list);
            ASSERT_TRUE(index.usable());
            // The query's window is centred on the second corner, where the search starts.
            ROI roi;
            roi.set(c.secondX - 35, c.secondY - 35, c.secondX + 35, c.secondY + 35);
            EXPECT_EQ(findBestMatch(q, *list, index, roi), 0);
            EXPECT_EQ(findBestMatchReference(q, *list, roi), 0);
        }
}

// A real photograph's pair, as the extraction lists it: the fast matcher and the
// plane scan give the same matches and the same record fields.
TEST(MatchingFastPath, AgreesWithThePlaneScanOnARealPhotographPair) {
    const std::string path = "/usr/share/doc/opencv-doc/examples/data/building.jpg";
    const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
    if (photo.empty()) GTEST_SKIP() << "no " << path << " (package opencv-doc)";
    cv::Mat a, b;
    makePhotoPair(photo, 320, 240, 1, 3, a, b);
    std::unique_ptr<CornerList> lists[2][3];
    for (auto& row : lists)
        for (auto& l : row) l = std::make_unique<CornerList>();
    cv::Mat levels[2][3], mark(240, 320, CV_8UC1, cv::Scalar(0));
    CornerLevelExtractors extractors;
    auto table = [](cv::Mat& m) {
        return makeRowTable(m.data, static_cast<std::ptrdiff_t>(m.step), m.rows);
    };
    for (int k = 0; k < 2; ++k) {
        cv::cvtColor(k == 0 ? a : b, levels[k][0], cv::COLOR_BGR2GRAY);
        cv::pyrDown(levels[k][0], levels[k][1]);
        cv::pyrDown(levels[k][1], levels[k][2]);
        extractCornerLevels(table(levels[k][0]), table(levels[k][1]), table(levels[k][2]),
                            table(mark), 320, 240, *lists[k][0], *lists[k][1], *lists[k][2],
                            extractors);
    }
    ASSERT_GT(lists[0][0]->count, 300);
    Matrix t(3, 3);
    t.setIdentity();
    std::unique_ptr<CornerList> copies[2];
    for (int k = 0; k < 2; ++k) {
        copies[k] = std::make_unique<CornerList>();
        copies[k]->corners = lists[k][0]->corners;
        copies[k]->width = 320;
        copies[k]->height = 240;
        copies[k]->count = lists[k][0]->count;
        copies[k]->indexPlane = allocShortTable(320, 240);
        std::copy(lists[k][0]->indexPlane.block(), lists[k][0]->indexPlane.block() + 320 * 240,
                  copies[k]->indexPlane.block());
    }
    for (const Route& route : routes())
        for (const int radius : {300, 12}) {
            SCOPED_TRACE(route.name);
            RouteScope scope(route.scan);
            SCOPED_TRACE(radius);
            std::vector<Match> fast(MatchCapacity), slow(MatchCapacity);
            const int nFast =
                matchCorners(*lists[0][0], *lists[1][0], t, fast.data(), MatchCapacity, radius);
            const int nSlow = matchCornersReference(*copies[0], *copies[1], t, slow.data(),
                                                    MatchCapacity, radius);
            EXPECT_GT(nSlow, 100);
            ASSERT_EQ(nFast, nSlow);
            for (int k = 0; k < std::min(nFast, MatchCapacity); ++k) {
                const Match &f = fast[static_cast<std::size_t>(k)],
                            &s = slow[static_cast<std::size_t>(k)];
                ASSERT_TRUE(f.xA == s.xA && f.yA == s.yA && f.xB == s.xB && f.yB == s.yB) << k;
            }
            for (int i = 0; i < lists[0][0]->count; ++i)
                ASSERT_EQ(lists[0][0]->corners[static_cast<std::size_t>(i)].matchIndex,
                          copies[0]->corners[static_cast<std::size_t>(i)].matchIndex)
                    << i;
            for (int j = 0; j < lists[1][0]->count; ++j)
                ASSERT_EQ(lists[1][0]->corners[static_cast<std::size_t>(j)].reverseMatchIndex,
                          copies[1]->corners[static_cast<std::size_t>(j)].reverseMatchIndex)
                    << j;
            for (auto* l : {lists[0][0].get(), lists[1][0].get(), copies[0].get(), copies[1].get()})
                for (int i = 0; i < l->count; ++i) {
                    l->corners[static_cast<std::size_t>(i)].matchIndex = -1;
                    l->corners[static_cast<std::size_t>(i)].reverseMatchIndex = -1;
                }
        }
}

}  // namespace
}  // namespace scenediff
