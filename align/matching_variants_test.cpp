/*
 * Exercises the corner matchers, track chaining and match-vector output on small synthetic scenes.
 * Lists are built from random patches, copied with a known move and slight noise, matched, and
 * then checked through the return count, the stored matches and the match fields left in the
 * corner records. Since the matchers write into those records, comparisons between two matchers
 * start from separate lists with identical contents. Corners are appended in raster order, so
 * expected indices follow from the order of insertion. The drawing tests paint into a table larger
 * than the drawn area and prefilled with 7, which tells untouched pixels from cleared and drawn
 * ones.
 */
#include "align/matching_variants.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "align/corner_list_fixtures.h"

namespace scenediff {
namespace {

using fixtures::addCorner;
using fixtures::emptyList;
using fixtures::Patch;

// p with every third byte flipped by `amount`: correlates well with p, below 1.
Patch perturbed(const Patch& p, int amount) {
    Patch q = p;
    // XOR touches bytes 0, 3, ..., 24 of a 25-byte patch, nine in all. An amount of 0 gives an
    // exact copy; 24 flips two bits and so moves each touched byte by 8 or 24, with no
    // wrap-around.
    for (std::size_t k = 0; k < q.size(); k += 3) q[k] = static_cast<std::uint8_t>(q[k] ^ amount);
    return q;
}

// The corners of `from` moved by (dx, dy), patches perturbed a little at random, in
// raster order; corners moved out of the detector's 4-pixel frame are dropped.
std::unique_ptr<CornerList> movedCopy(const CornerList& from, int dx, int dy, std::mt19937& rng,
                                      int maxNoise = 40) {
    auto out = emptyList(from.width, from.height);
    std::uniform_int_distribution<int> noise(0, maxNoise);
    // One common shift keeps the relative order of the corners, so appending them in the order of
    // `from` keeps a raster-ordered list in raster order without sorting.
    for (int i = 0; i < from.count; ++i) {
        const CornerRecord& r = from.corners[static_cast<std::size_t>(i)];
        const int x = r.x + dx, y = r.y + dy;
        // Dropped corners make the copy shorter, so index i in `from` need not be index i in the
        // result. At width 100, x from 4 to 95 is kept.
        if (x < 4 || y < 4 || x > from.width - 5 || y > from.height - 5) continue;
        Patch p(r.patch, r.patch + 25);
        // The noise is drawn for kept corners only, from the shared generator: changing the number
        // of corners changes the random data of later calls too.
        addCorner(*out, x, y, perturbed(p, noise(rng)).data());
    }
    return out;
}

Matrix identity() {
    Matrix m(3, 3);
    m.setIdentity();
    return m;
}

class VariantsTest : public ::testing::Test {
  protected:
    // The fixed seed and a fresh fixture per test give each test the same random sequence,
    // whichever tests run before it.
    std::mt19937 rng{2024};
    std::vector<Match> out = std::vector<Match>(MatchCapacity);
};

TEST_F(VariantsTest, ShiftByZeroMatchesLikeMatchCornersWithTheIdentity) {
    std::vector<Patch> pool;
    for (int k = 0; k < 8; ++k) pool.push_back(fixtures::randomPatch(rng));
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        // Odd trials hand randomList the eight pooled patches, even trials an empty pool, so the
        // matchers are compared on both kinds of list.
        auto a1 = fixtures::randomList(90, 70, 120, rng, trial % 2 ? pool : std::vector<Patch>{});
        auto b1 = movedCopy(*a1, 1, -1, rng);
        // These calls serve to build lists of the same layout. Their patches are perturbed again,
        // which is why the records are overwritten from the originals before matching.
        auto a2 = movedCopy(*a1, 0, 0, rng), b2 = movedCopy(*b1, 0, 0, rng);
        // Both pairs must start from identical records.
        for (int i = 0; i < a1->count; ++i)
            a2->corners[static_cast<std::size_t>(i)] = a1->corners[static_cast<std::size_t>(i)];
        for (int i = 0; i < b1->count; ++i)
            b2->corners[static_cast<std::size_t>(i)] = b1->corners[static_cast<std::size_t>(i)];
        std::vector<Match> ref(MatchCapacity);
        // Radii 4 to 7 all exceed the one-pixel move, so the true partner stays inside the search
        // window.
        const int radius = 4 + trial;
        const int n = matchCorners(*a1, *b1, identity(), ref.data(), MatchCapacity, radius);
        ASSERT_EQ(matchCornersShift(*a2, *b2, Offset{0, 0}, out.data(), MatchCapacity, radius), n);
        // Guards against an empty comparison: two matchers that both found nothing would otherwise
        // agree.
        EXPECT_GT(n, 20);
        for (int k = 0; k < n; ++k) {
            const Match &r = ref[static_cast<std::size_t>(k)],
                        &m = out[static_cast<std::size_t>(k)];
            ASSERT_TRUE(r.xA == m.xA && r.yA == m.yA && r.xB == m.xB && r.yB == m.yB) << k;
        }
        // Unmatched corners are compared as well, so a difference in what a failed search writes
        // also shows.
        for (int i = 0; i < a1->count; ++i) {
            const CornerRecord &r = a1->corners[static_cast<std::size_t>(i)],
                               &m = a2->corners[static_cast<std::size_t>(i)];
            ASSERT_TRUE(r.matchIndex == m.matchIndex && r.matchDx == m.matchDx &&
                        r.matchDy == m.matchDy)
                << "corner " << i;
        }
        for (int j = 0; j < b1->count; ++j)
            ASSERT_EQ(b1->corners[static_cast<std::size_t>(j)].reverseMatchIndex,
                      b2->corners[static_cast<std::size_t>(j)].reverseMatchIndex);
    }
}

TEST_F(VariantsTest, ShiftPredictsThroughTheOffsetAndStoresOnlyTheCapacity) {
    auto a = fixtures::randomList(100, 80, 60, rng);
    // With maxNoise 0 the patches are exact copies, leaving the position as the one thing that can
    // prevent a match.
    auto b = movedCopy(*a, 9, -6, rng, 0);
    ASSERT_EQ(matchCornersShift(*a, *b, Offset{0, 0}, out.data(), MatchCapacity, 3), 0)
        << "a radius of 3 around the own position misses a move of (9, -6)";
    Match sentinel{-7, -7, -7, -7};
    // Slot 3 is the first one past the capacity of 3 passed below, so an overrun by a single match
    // would overwrite the sentinel.
    out[3] = sentinel;
    const int n = matchCornersShift(*a, *b, Offset{9, -6}, out.data(), 3, 3);
    // Corners of A whose moved position fell outside the frame have no partner in B, hence the
    // comparison with b's count and not a's. It also exceeds the capacity, as the return value
    // counts unstored matches.
    EXPECT_EQ(n, b->count);
    EXPECT_EQ(out[3].xA, -7) << "nothing is stored past the capacity";
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[static_cast<std::size_t>(k)].xB - out[static_cast<std::size_t>(k)].xA, 9);
        EXPECT_EQ(out[static_cast<std::size_t>(k)].yB - out[static_cast<std::size_t>(k)].yA, -6);
    }
}

TEST_F(VariantsTest, ShiftLeavesMatchIndexOfAFailedMutualCheck) {
    // a0's best in B is b0, but b0 finds its exact twin a1 better.
    const Patch p = fixtures::randomPatch(rng);
    auto a = emptyList(40, 40), b = emptyList(40, 40);
    addCorner(*a, 10, 10, perturbed(p, 24).data());
    addCorner(*a, 12, 10, p.data());
    addCorner(*b, 11, 11, p.data());
    // 42 is no valid index here, so finding it afterwards proves that the field was not written,
    // neither with a partner nor with -1.
    a->corners[0].matchIndex = 42;
    EXPECT_EQ(matchCornersShift(*a, *b, Offset{0, 0}, out.data(), MatchCapacity, 5), 1);
    EXPECT_EQ(a->corners[0].matchIndex, 42);
    EXPECT_EQ(a->corners[1].matchIndex, 0);
    // The back search from b0 settles on index 1, the exact twin, which is what makes the check of
    // a0 fail.
    EXPECT_EQ(b->corners[0].reverseMatchIndex, 1);
}

TEST_F(VariantsTest, TablesMatchTheMutualPairsOfTheIdentity) {
    auto a1 = fixtures::randomList(90, 70, 150, rng);
    auto b1 = movedCopy(*a1, 1, 1, rng);
    auto a2 = movedCopy(*a1, 0, 0, rng), b2 = movedCopy(*b1, 0, 0, rng);
    for (int i = 0; i < a1->count; ++i)
        a2->corners[static_cast<std::size_t>(i)] = a1->corners[static_cast<std::size_t>(i)];
    for (int i = 0; i < b1->count; ++i)
        b2->corners[static_cast<std::size_t>(i)] = b1->corners[static_cast<std::size_t>(i)];
    // Stale marks from an earlier matching are cleared first.
    for (int i = 0; i < a2->count; ++i) a2->corners[static_cast<std::size_t>(i)].matchIndex = 3;
    for (int i = 0; i < b2->count; ++i)
        b2->corners[static_cast<std::size_t>(i)].reverseMatchIndex = 3;
    const int n = matchCorners(*a1, *b1, identity(), out.data(), MatchCapacity, 6);
    EXPECT_EQ(matchCornersTables(*a2, *b2, 6), n);
    // Requires more than 100 of the 150 requested corners to pair up, so the equality above is not
    // met by two nearly empty results.
    EXPECT_GT(n, 100);
    // a2 started with 3 in each matchIndex. Where the reference has no match, a mark that was not
    // reset shows up here.
    for (int i = 0; i < a1->count; ++i) {
        const CornerRecord &r = a1->corners[static_cast<std::size_t>(i)],
                           &m = a2->corners[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r.matchIndex == m.matchIndex && r.matchDx == m.matchDx &&
                    r.matchDy == m.matchDy)
            << "corner " << i;
    }
    for (int j = 0; j < b1->count; ++j)
        ASSERT_EQ(b1->corners[static_cast<std::size_t>(j)].reverseMatchIndex,
                  b2->corners[static_cast<std::size_t>(j)].reverseMatchIndex);
}

TEST_F(VariantsTest, TablesIgnoreCornersPastTheirCapacity) {
    // B holds 999 fillers in the top rows, then A's corner's noisy twin (index 999)
    // and, past the tables, its exact twin (index 1000) that must not shadow it.
    const Patch p = fixtures::randomPatch(rng);
    auto a = emptyList(200, 200), b = emptyList(200, 200);
    addCorner(*a, 20, 180, p.data());
    // The fillers occupy x 2 to 197 and y 2 to 7, as 998 / 196 is 5. With radius 10 they are far
    // out of reach of A's corner at row 180, and serve to push the next corner to index 999.
    for (int k = 0; k < 999; ++k)
        addCorner(*b, 2 + k % 196, 2 + k / 196, fixtures::randomPatch(rng).data());
    addCorner(*b, 20, 178, perturbed(p, 24).data());
    // Offset (2, 5) from A's corner, this twin lies inside the radius-10 window and would win on
    // score; its index alone keeps it out.
    addCorner(*b, 22, 185, p.data());
    for (int k = 0; k < 10; ++k) addCorner(*b, 100 + k, 190, fixtures::randomPatch(rng).data());
    b->corners[1000].reverseMatchIndex = 0;  // stale
    ASSERT_EQ(b->count, 1011);
    EXPECT_EQ(matchCornersTables(*a, *b, 10), 1);
    EXPECT_EQ(a->corners[0].matchIndex, 999);
    EXPECT_EQ(a->corners[0].matchDy, -2);
    EXPECT_EQ(b->corners[999].reverseMatchIndex, 0);
    // The reset has to cover the whole list, including records that take no part in the matching.
    EXPECT_EQ(b->corners[1000].reverseMatchIndex, -1);
}

TEST_F(VariantsTest, ProjectiveSkipsPredictionsWithinTheRadiusOfABorder) {
    // Identity on identical 100 x 80 scenes, radius 5: searched only when
    // 5 < x < 94 and 5 < y < 74.
    struct Case {
        const char* name;
        int x, y;
        bool matched;
    } cases[] = {
        {"5 from the left border", 5, 40, false},   {"6 from the left border", 6, 40, true},
        {"5 from the right border", 94, 40, false}, {"6 from the right border", 93, 40, true},
        {"5 from the top", 50, 5, false},           {"6 from the top", 50, 6, true},
        {"5 from the bottom", 60, 74, false},       {"6 from the bottom", 60, 73, true},
    };
    auto a = emptyList(100, 80), b = emptyList(100, 80);
    // Raster order: sort the cases by row, then column.
    std::vector<const Case*> order;
    // Sorting pointers keeps each case's name and expected result attached to its position after
    // reordering.
    for (const Case& c : cases) order.push_back(&c);
    std::sort(order.begin(), order.end(), [](const Case* l, const Case* r) {
        return l->y != r->y ? l->y < r->y : l->x < r->x;
    });
    for (const Case* c : order) {
        // A patch of its own per case matters because neighbours such as (5, 40) and (6, 40) lie
        // in each other's windows; with equal patches a corner could pair with the wrong case.
        const Patch p = fixtures::randomPatch(rng);
        addCorner(*a, c->x, c->y, p.data());
        addCorner(*b, c->x, c->y, p.data());
    }
    const float id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    matchCornersProjective(*a, *b, id, 5);
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]->name);
        // Both lists hold the cases in the same order, so a match must have the corner's own
        // index. Sorted, the expected values are -1, 1, -1, 3, 4, -1, 6, -1.
        EXPECT_EQ(a->corners[i].matchIndex, order[i]->matched ? static_cast<int>(i) : -1);
    }
}

TEST_F(VariantsTest, ProjectiveFollowsAHomographyBothWays) {
    // B's corners sit at Md's truncated predictions of A's corners; the back-prediction
    // lands within a pixel of A's corner, well inside radius 3.
    const float Md[3][3] = {{1.02f, 0.05f, 6.0f}, {-0.04f, 0.99f, 4.0f}, {1e-4f, 5e-5f, 1.0f}};
    auto a = emptyList(160, 120), b = emptyList(160, 120);
    std::vector<std::pair<int, int>> bPos;
    // Rows 20 to 98 and columns 20 to 139 give 7 x 8 = 56 corners, appended in raster order, so
    // bPos[i] belongs to A's corner i.
    for (int y = 20; y < 100; y += 13)
        for (int x = 20; x < 140; x += 17) {
            const Patch p = fixtures::randomPatch(rng);
            addCorner(*a, x, y, p.data());
            float fx, fy;
            const double u = 1.02 * x + 0.05 * y + 6, v = -0.04 * x + 0.99 * y + 4;
            const double w = static_cast<double>(1e-4f) * x + static_cast<double>(5e-5f) * y + 1;
            fx = static_cast<float>(u / w);
            fy = static_cast<float>(v / w);
            // For (20, 20): u = 27.4, v = 23.0 and w = 1.003 give (27.3, 22.9), truncated to (27,
            // 22). Rounding would put B's corner on row 23 instead.
            bPos.emplace_back(static_cast<int>(fx), static_cast<int>(fy));
        }
    // B in raster order, remembering which A corner each B corner belongs to.
    std::vector<int> byRaster(bPos.size());
    for (std::size_t k = 0; k < byRaster.size(); ++k) byRaster[k] = static_cast<int>(k);
    // The transform tilts the rows, so A's order is not raster order in B: the first row falls
    // from y = 22 at x = 20 to y = 17 at x = 139.
    std::sort(byRaster.begin(), byRaster.end(), [&](int l, int r) {
        return bPos[l].second != bPos[r].second ? bPos[l].second < bPos[r].second
                                                : bPos[l].first < bPos[r].first;
    });
    std::vector<int> bOf(bPos.size());
    for (std::size_t j = 0; j < byRaster.size(); ++j) {
        const int i = byRaster[j];
        addCorner(*b, bPos[i].first, bPos[i].second, a->corners[i].patch);
        // bOf inverts byRaster. A's corner 7, at (139, 20), is the topmost in B, so byRaster[0] is
        // 7 and bOf[7] is 0.
        bOf[i] = static_cast<int>(j);
    }
    EXPECT_EQ(matchCornersProjective(*a, *b, Md, 3), a->count);
    for (int i = 0; i < a->count; ++i) {
        const CornerRecord& r = a->corners[static_cast<std::size_t>(i)];
        ASSERT_EQ(r.matchIndex, bOf[i]) << i;
        EXPECT_EQ(r.x + r.matchDx, bPos[i].first);
        EXPECT_EQ(r.y + r.matchDy, bPos[i].second);
    }
}

TEST_F(VariantsTest, ChainTracksFollowsCornersThatAreMatchedBothWays) {
    const Patch p = fixtures::randomPatch(rng);
    auto a = emptyList(50, 50), b = emptyList(50, 50), c = emptyList(50, 50);
    // Positions differ by list and by k, so the coordinates of a track reveal which record of
    // which list they came from.
    for (int k = 0; k < 4; ++k) {
        addCorner(*a, 10 + k, 10 + 5 * k, p.data());
        addCorner(*b, 20 + k, 10 + 5 * k, p.data());
        addCorner(*c, 30 + k, 10 + 5 * k, p.data());
    }
    b->corners[0].reverseMatchIndex = 1;  // matched both ways: a track
    b->corners[0].matchIndex = 2;
    b->corners[1].reverseMatchIndex = 0;  // into A only
    b->corners[2].matchIndex = 0;         // into C only
    b->corners[3].reverseMatchIndex = 4;  // stale: A has 4 corners
    b->corners[3].matchIndex = 1;
    std::vector<Track> tracks{Track{}};  // appended to, not replaced
    chainTracks(*a, *b, *c, tracks);
    // The entry already present plus one new track: corners 1 and 2 lack one partner, and corner 3
    // has index 4 where A's valid ones are 0 to 3.
    ASSERT_EQ(tracks.size(), 2u);
    const Track& t = tracks[1];
    EXPECT_TRUE(t.xA == 11 && t.yA == 15 && t.xB == 20 && t.yB == 10 && t.xC == 32 && t.yC == 20);
}

TEST_F(VariantsTest, MatchVectorsAsText) {
    // A width of 1300 leaves room for a four-digit x, which fills the %4d field completely.
    auto list = emptyList(1300, 50);
    const Patch p = fixtures::randomPatch(rng);
    addCorner(*list, 10, 20, p.data());
    addCorner(*list, 7, 30, p.data());
    addCorner(*list, 1234, 40, p.data());
    list->corners[0].matchIndex = 0;
    list->corners[0].matchDx = 3;
    list->corners[0].matchDy = -2;
    // 5 is no index of a corner in this list; printing depends on the sign of matchIndex, not on
    // the partner's existence.
    list->corners[2].matchIndex = 5;
    list->corners[2].matchDx = -128;
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    printMatchVectors(*list, f);
    printMatchVectors(*list, nullptr);
    // The stream was last written to, so it must be repositioned before it can be read.
    std::rewind(f);
    char buf[256] = {};
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // The corner at (7, 30) was never matched and yields no line. The others end at (10 + 3, 20 -
    // 2) and (1234 - 128, 40).
    EXPECT_EQ(std::string(buf, got), "  10   20   13   18 \n1234   40 1106   40 \n");
}

class DrawVectorsTest : public VariantsTest {
  protected:
    std::unique_ptr<CornerList> list = emptyList(200, 200);
    // Eight spare columns and rows beyond 160 x 120 let a test see writes that respect the table's
    // size but not the image's.
    ByteTable image{VectorImageWidth + 8, VectorImageHeight + 8, std::uint8_t{7}};
    Patch p = fixtures::randomPatch(rng);

    void addMatched(int x, int y, int dx, int dy) {
        const int i = addCorner(*list, x, y, p.data());
        list->corners[static_cast<std::size_t>(i)].matchIndex = 0;
        list->corners[static_cast<std::size_t>(i)].matchDx = static_cast<std::int8_t>(dx);
        list->corners[static_cast<std::size_t>(i)].matchDy = static_cast<std::int8_t>(dy);
    }
    // Scans the entire table row by row, so expected pixel lists must be given in raster order,
    // and stray 255s in the spare margin are caught.
    std::vector<std::pair<int, int>> whitePixels() const {
        std::vector<std::pair<int, int>> w;
        for (int y = 0; y < image.rowCount(); ++y)
            for (int x = 0; x < image.colCount(); ++x)
                if (image[y][x] == 255) w.emplace_back(x, y);
        return w;
    }
};

TEST_F(DrawVectorsTest, ZeroDisplacementMarksOnlyTheCorner) {
    addMatched(50, 40, 0, 0);
    addCorner(*list, 60, 60, p.data());  // unmatched: not drawn
    drawMatchVectors(*list, image);
    EXPECT_EQ(whitePixels(), (std::vector<std::pair<int, int>>{{50, 40}}));
    // Cleared neighbours read 0, distinct from the fill value 7 that untouched pixels keep.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx || dy) {
                EXPECT_EQ(image[40 + dy][50 + dx], 0);
            }
    EXPECT_EQ(image[60][60], 7);
    EXPECT_EQ(image[42][50], 7);
}

TEST_F(DrawVectorsTest, LinePointsRoundHalfUpAndStayInside160By120) {
    // The larger component gives 4 steps and thus 5 points. The second one, (11, 11), is also a
    // neighbour of the corner, so clearing has to come before drawing the line.
    addMatched(10, 10, 4, 2);
    drawMatchVectors(*list, image);
    // t / 4 of (4, 2): (10, 10), (11, 10.5), (12, 11), (13, 11.5), (14, 12), +0.5 truncated.
    EXPECT_EQ(whitePixels(),
              (std::vector<std::pair<int, int>>{{10, 10}, {11, 11}, {12, 11}, {13, 12}, {14, 12}}));

    // Drawing adds to what the table already holds, so the first vector's pixels must be wiped
    // before the second scene.
    image.fill(7);
    list = emptyList(200, 200);
    // Six steps of (1, 1): t = 0 and 1 land on (158, 118) and (159, 119), while t = 2 gives (160,
    // 120), outside the image but still within the table's margin.
    addMatched(158, 118, 6, 6);  // runs off the 160 x 120 image
    addMatched(170, 50, 0, 0);   // outside it altogether, though inside the table
    drawMatchVectors(*list, image);
    EXPECT_EQ(whitePixels(), (std::vector<std::pair<int, int>>{{158, 118}, {159, 119}}));
    EXPECT_EQ(image[119][160], 7) << "neighbours past column 159 are not cleared";
    EXPECT_EQ(image[50][169], 7);
}

}  // namespace
}  // namespace scenediff
