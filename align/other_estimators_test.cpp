/*
 * Runs the estimators on synthetic matches whose true transform is known, then checks the model,
 * the flags and the order in which the matches end up. A typical test builds an exact integer
 * shift, spoils chosen entries, keeps a copy of the array and calls one estimator, which reorders
 * the array in place; the copy is then walked in order to confirm that the inliers moved to the
 * front unshuffled. The sampling tests share one process-wide random generator, so they fix its
 * seed before drawing. The smaller helpers are checked against tables of hand-worked values.
 */
#include "align/other_estimators.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_list_fixtures.h"
#include "align/transform_models.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

bool same(const Match& a, const Match& b) {
    return a.xA == b.xA && a.yA == b.yA && a.xB == b.xB && a.yB == b.yB;
}

// Expects M to be the pure translation (x + tx, y + ty). With tol 0 the entries must match
// exactly, which suits an identity that was assigned and not computed. If M[2][2] is zero the
// quotients become infinite or NaN, and EXPECT_NEAR fails on both.
void expectShift(const Matrix& M, double tx, double ty, double tol) {
    // Compared after division by M[2][2]: homographies are defined up to scale.
    const double w = M[2][2];
    const double want[3][3] = {{1, 0, tx}, {0, 1, ty}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(M[i][j] / w, want[i][j], tol) << i << ", " << j;
}

// n matches on a grid of a 320 x 240 view moved by (tx, ty).
std::vector<Match> shifted(int n, int tx, int ty) {
    std::vector<Match> out;
    // The strides 37 and 53 share no factor with 280 and 210, so no position repeats for n up to
    // 210 and the points do not settle on one line. For example, i = 1 gives (57, 68) and i = 8
    // wraps round to (36, 19).
    for (int i = 0; i < n; ++i) {
        const int x = 20 + (i * 37) % 280, y = 15 + (i * 53) % 210;
        out.push_back({x, y, x + tx, y + ty});
    }
    return out;
}

class EstimatorTest : public ::testing::Test {
  protected:
    // Reseeds before each test, so the samples an estimator draws do not depend on which tests ran
    // earlier.
    void SetUp() override { fixRandomSeed(31); }
    Matrix M{3, 3};
    // Filled with -1, which is neither of the valid flags 0 and 1, so an entry the estimator
    // forgot to write shows up in the comparisons.
    std::vector<int> flags = std::vector<int>(MatchCapacity, -1);
};

TEST(StratifiedSample, OneIndexFromEachStratum) {
    fixRandomSeed(3);
    struct Case {
        const char* name;
        int n, s;
        // The bounds follow floor(n * i / s). For 10 in 3 the strata start at 0, 3 and 6 and the
        // last ends at 9, so the widths are 3, 3 and 4: the remainder widens a stratum and no
        // index is lost.
        std::vector<std::pair<int, int>> strata;  // inclusive bounds
    } cases[] = {
        {"10 in 3", 10, 3, {{0, 2}, {3, 5}, {6, 9}}},
        {"7 in 7: every stratum one wide",
         7,
         7,
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
        {"5 in 2", 5, 2, {{0, 1}, {2, 4}}},
        {"1 in 1", 1, 1, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<int>> seen(c.strata.size());
        // The widest stratum here holds 4 indices, so the chance that 400 draws miss a given one
        // is about 0.75^400, which is negligible; the fixed seed also makes the outcome
        // repeatable.
        for (int draw = 0; draw < 400; ++draw) {
            std::vector<int> ind(c.strata.size(), -1);
            ASSERT_TRUE(drawStratifiedSample(c.n, c.s, ind.data()));
            for (std::size_t i = 0; i < ind.size(); ++i) {
                ASSERT_GE(ind[i], c.strata[i].first);
                ASSERT_LE(ind[i], c.strata[i].second);
                seen[i].push_back(ind[i]);
            }
        }
        // Every index of every stratum comes up: rand() mod the stratum's width.
        for (std::size_t i = 0; i < seen.size(); ++i)
            for (int v = c.strata[i].first; v <= c.strata[i].second; ++v)
                EXPECT_NE(std::find(seen[i].begin(), seen[i].end(), v), seen[i].end())
                    << "stratum " << i << " never drew " << v;
    }
    // With n = 3 and s = 4 the first stratum would run from 0 to 0, and the modulo by its width
    // would divide by zero. The sampler has to refuse before it writes, which the -1 left in
    // ind[0] confirms.
    int ind[4] = {-1, -1, -1, -1};
    EXPECT_FALSE(drawStratifiedSample(3, 4, ind)) << "a stratum would be empty";
    EXPECT_FALSE(drawStratifiedSample(3, 0, ind));
    EXPECT_EQ(ind[0], -1);
}

TEST(StratifiedSample, SameSeedSameSample) {
    int a[3], b[3];
    // Seeding comes before the draw on purpose. If this is the first stratified draw of the
    // process, the sampler also asks for its one-time clock seed, and that request must not
    // displace the fixed one.
    fixRandomSeed(77);
    drawStratifiedSample(1000, 3, a);
    fixRandomSeed(77);
    drawStratifiedSample(1000, 3, b);
    EXPECT_TRUE(a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
}

TEST(MedianOf, TheLowerMedianByIntegerHalf) {
    struct Case {
        // Ranks count from 1 and come from n / 2. Seven values give rank 3, hence 3, although the
        // usual middle value would be 50. One value gives rank 0, which is treated as the
        // smallest.
        const char* name;
        std::vector<float> values;
        float want;
    } cases[] = {
        {"7 values: the 3rd smallest", {53, 1, 52, 3, 50, 2, 51}, 3},
        {"2 values: the smaller", {9, 4}, 4},
        {"1 value", {6}, 6},
    };
    // Taken by non-const reference because medianOf reorders the array it is given.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(medianOf(c.values.data(), static_cast<int>(c.values.size())), c.want);
    }
}

TEST(LeastMedianThreshold, IntegerQuotientAndTheFloorOfOneHalf) {
    struct Case {
        const char* name;
        int count, s;
        // Without the quotient the factor is 2.5 * 1.4826 = 3.7065, so a score of 0.13 gives about
        // 0.48 and is raised to 0.5. NaN ends at 0.5 too, because the comparison with the floor is
        // false for it. The wanted values are computed in double and rounded to float at the end,
        // as in the function, which is what allows exact equality below.
        float score, want;
    } cases[] = {
        {"an exact model gets the floor", 20, 4, 0.0f, 0.5f},
        {"an undefined score gets the floor", 20, 4, NAN, 0.5f},
        {"just under the floor", 20, 4, 0.13f, 0.5f},
        {"5 / 16 is 0", 20, 4, 1.0f, static_cast<float>(2.5 * 1.4826)},
        {"5 / 4 is 1", 8, 4, 1.0f, static_cast<float>(2.5 * 1.4826 * 2)},
        {"5 / 2 is 2", 6, 4, 2.0f, static_cast<float>(2.5 * 1.4826 * 3 * 2)},
        {"count equal to s divides by 1", 4, 4, 1.0f, static_cast<float>(2.5 * 1.4826 * 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leastMedianThreshold(c.count, c.s, c.score), c.want);
    }
}

TEST(FamilyIterations, ConfidenceCountCappedByDistinctSamples) {
    // The count agrees with log(1 - 0.999) / log(1 - 0.6^4) = 49.8, rounded to 50. Thirty matches
    // offer 27405 samples of four and the history holds 1000, so neither cap applies.
    EXPECT_EQ(familyIterations(30, 4, 0.4f, 0.999f), 50);  // no floor of 20, no pair count
    // The same confidence would again ask for 50, but six matches offer just 15 different samples
    // of four.
    EXPECT_EQ(familyIterations(6, 4, 0.4f, 0.999f), 15);
    EXPECT_EQ(familyIterations(30, 3, 0.5f, 0.99f), 34);
    EXPECT_EQ(familyIterations(3, 4, 0.4f, 0.999f), 0);
    // Full confidence cannot be reached by a finite count, so the sample history sets the limit:
    // 4000 ints at 4 per sample leave 1000 iterations.
    EXPECT_EQ(familyIterations(100, 4, 0.4f, 1.0f), FamilyHistoryCapacity / 4);
}

TEST(FitHomographyFixed, ReproducesExactMapsAndAgreesWithTheDerivedNormalisation) {
    // The same constants as in cascadeEstimator. The inverse maps x to (x - 160) / 120 and y to (y
    // - 120) / 90, which centres a 320 x 240 view on zero and brings its coordinates to about
    // -1.3..1.3.
    Matrix K(3, 3);
    K.setIdentity();
    K[0][0] = 120;
    K[0][2] = 160;
    K[1][1] = 90;
    K[1][2] = 120;
    const Matrix iK = K.inverse();
    struct Case {
        const char* name;
        // The second map sends (30, 20) to (380, 490), which K^-1 turns into about (1.8, 4.1). The
        // fixed normalisation is therefore also tried on B positions it does not centre, where the
        // fit must still be exact.
        int a[2][3];  // integer affine map, so B positions are exact
    } cases[] = {
        {"shift (7, -3)", {{1, 0, 7}, {0, 1, -3}}},
        {"shear and scale far from the origin", {{2, 1, 300}, {-1, 1, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Match> m;
        for (int i = 0; i < 12; ++i) {
            const int x = 30 + (i * 41) % 250, y = 20 + (i * 67) % 200;
            m.push_back({x, y, c.a[0][0] * x + c.a[0][1] * y + c.a[0][2],
                         c.a[1][0] * x + c.a[1][1] * y + c.a[1][2]});
        }
        Matrix fixed(3, 3), derived(3, 3);
        fitHomographyFixed(m.data(), 12, fixed, iK, iK);
        fitHomography(m.data(), 12, derived);
        for (const Match& mm : m) {
            float x, y;
            transformPoint(fixed, mm.xA, mm.yA, x, y);
            EXPECT_NEAR(x, mm.xB, 1e-3);
            EXPECT_NEAR(y, mm.yB, 1e-3);
        }
        // Both matrices are divided by their last entry first, since the two fits may differ by a
        // common factor and still describe one map.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(fixed[i][j] / fixed[2][2], derived[i][j] / derived[2][2], 1e-6);
    }
}

TEST_F(EstimatorTest, LmedsFindsAnExactShiftWithTheHalfPixelFloor) {
    // An exact model scores about 0, so the threshold is the floor 0.5: the match one
    // pixel off (error 1) is an outlier, the exact ones (errors far below) inliers.
    std::vector<Match> m = shifted(16, 7, -3);
    // Four of the 16 matches are spoiled and 12 stay exact. The score is the (16 / 2 + 4) = 12th
    // smallest error, so it still falls on an exact match; spoiling a fifth would make the true
    // shift score badly.
    m[2].xB += 1;
    m[5] = {100, 100, 10, 200};
    m[9] = {200, 50, 90, 60};
    m[13] = {10, 220, 300, 5};
    const std::vector<Match> before = m;
    lmedsHomography(m.data(), 16, M, flags.data(), 4, 0.4f, 0.999f);
    expectShift(M, 7, -3, 1e-6);
    int k = 0;
    for (int i = 0; i < 16; ++i) {
        const bool inlier = i != 2 && i != 5 && i != 9 && i != 13;
        // Flags are looked up by the original index, because compacting the matches does not
        // renumber them; the matches themselves are looked up by their new position k.
        EXPECT_EQ(flags[static_cast<std::size_t>(i)], inlier ? 1 : 0) << i;
        if (inlier) {
            EXPECT_TRUE(
                same(m[static_cast<std::size_t>(k++)], before[static_cast<std::size_t>(i)]));
        }
    }
    EXPECT_EQ(k, 12);
}

TEST_F(EstimatorTest, LmedsWithOnlyDegenerateSamplesGivesTheIdentity) {
    // All matches at one point: every homography sample is undefined, so no score
    // beats the start value.
    std::vector<Match> m(8, Match{50, 60, 55, 66});
    lmedsHomography(m.data(), 8, M, flags.data(), 4, 0.4f, 0.999f);
    expectShift(M, 0, 0, 0.0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(flags[static_cast<std::size_t>(i)], 0);
}

TEST_F(EstimatorTest, RansacAffineTakesManyStillMatchesAsAligned) {
    // 21 matches: `still` of them have identical positions, the rest follow (12, -9),
    // far enough that no compromise model holds both groups within the threshold.
    struct Case {
        const char* name;
        int still;
        bool estimated;
    } cases[] = {{"11 still matches: the identity", 11, false},
                 {"10 still matches: the shift is estimated", 10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixRandomSeed(5);
        std::vector<Match> m = shifted(21, 12, -9);
        // Still matches take the even indices. With 10 of them, indices 1, 3, ..., 19 and 20 keep
        // moving, so the shift has 11 supporters against 10 and can win. The early exit needs more
        // than min(21, 10) = 10, which 11 still matches just exceed.
        for (int i = 0; i < c.still; ++i) {
            Match& s = m[static_cast<std::size_t>(2 * i)];  // interleaved with the moved ones
            s.xB = s.xA;
            s.yB = s.yA;
        }
        const std::vector<Match> before = m;
        std::fill(flags.begin(), flags.end(), -1);
        // The threshold 16 is a squared distance, so 4 pixels. The two groups lie 15 pixels apart,
        // and a shift halfway between them would miss both by 7.5 pixels, or 56.25 squared.
        ransacAffine(m.data(), 21, M, flags.data(), 3, 0.5f, 0.99f, 16.0f);
        if (!c.estimated) {
            expectShift(M, 0, 0, 0.0);
            for (int i = 0; i < 21; ++i) {
                EXPECT_TRUE(
                    same(m[static_cast<std::size_t>(i)], before[static_cast<std::size_t>(i)]));
                EXPECT_EQ(flags[static_cast<std::size_t>(i)], 0);
            }
            continue;
        }
        expectShift(M, 12, -9, 1e-6);
        int k = 0;
        for (int i = 0; i < 21; ++i) {
            const bool moved =
                before[static_cast<std::size_t>(i)].xB != before[static_cast<std::size_t>(i)].xA;
            EXPECT_EQ(flags[static_cast<std::size_t>(i)], moved ? 1 : 0) << i;
            if (moved) {
                EXPECT_TRUE(
                    same(m[static_cast<std::size_t>(k++)], before[static_cast<std::size_t>(i)]));
            }
        }
        EXPECT_EQ(k, 11);
    }
}

class CascadeTest : public EstimatorTest {
  protected:
    std::filesystem::path dir;
    void SetUp() override {
        // The base class must be called explicitly, since this override replaces it and the seed
        // would otherwise stay unfixed.
        EstimatorTest::SetUp();
        // One folder per process: builds tested side by side on one machine share /tmp.
        dir = std::filesystem::temp_directory_path() /
              ("scenediff-cascade-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left, so a stale trace
        // cannot pass for a new one.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // A file that cannot be opened yields an empty string, so a trace that was not written appears
    // as a text mismatch.
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(CascadeTest, WritesTheTraceAndStopsAtAGoodAffinePass) {
    // 16 matches follow (5, 2); 4 are far off and fall outside the median translation.
    std::vector<Match> m = shifted(20, 5, 2);
    // Each of these is moved at least 45 pixels, well past the 20 the median translation allows.
    // The other 16 fit exactly, so the first affine pass keeps its support at 16, the loop stops
    // and the median residual is near 0, under the limit of 10.
    m[3].xB += 60;
    m[8].yB -= 70;
    m[12].xB -= 45;
    m[17].yB += 80;
    const std::vector<Match> before = m;
    const std::filesystem::path trace = dir / "matches.txt";
    cascadeEstimator(m.data(), 20, M, flags.data(), 3, 0.5f, 0.99f, trace.string());

    std::string want;
    char line[64];
    // The expected text comes from the copy: the trace is written before the matches are
    // reordered, so it holds the input order.
    for (const Match& b : before) {
        std::snprintf(line, sizeof line, "%d %d %d %d \n", b.xA, b.yA, b.xB, b.yB);
        want += line;
    }
    EXPECT_EQ(slurp(trace), want);
    expectShift(M, 5, 2, 1e-9);
    EXPECT_EQ(M[2][0], 0.0) << "the affine pass model, not a homography";
    int k = 0;
    for (int i = 0; i < 20; ++i)
        if (i != 3 && i != 8 && i != 12 && i != 17) {
            EXPECT_TRUE(same(m[static_cast<std::size_t>(k)], before[static_cast<std::size_t>(i)]));
            EXPECT_EQ(flags[static_cast<std::size_t>(k)], 1);
            ++k;
        }
    for (int i = k; i < 20; ++i) EXPECT_EQ(flags[static_cast<std::size_t>(i)], 0);
}

TEST_F(CascadeTest, UnopenableTraceIsSkippedAndLeastMedianSamplingRefits) {
    // 12 matches follow (3, 1), 8 interleaved ones move 9 pixels further: all lie
    // within the median translation's 20 pixels and the residual limit of 100, so the
    // affine passes keep them and the median residual stays above 10; the sampling
    // then finds the exact shift, the floor 0.5 separates the two groups, and the
    // fixed-normalisation homography refits the 12.
    std::vector<Match> m = shifted(20, 3, 1);
    std::vector<bool> off(20, false);
    // The two loops mark 1, 6, 11, 16 and 3, 8, 13, 18. A least-squares fit that was a pure shift
    // would be pulled 9 * 8 / 20 = 3.6 pixels, leaving the 12 others a squared residual of 12.96,
    // above the 10 that would end the cascade early.
    for (int i = 1; i < 20; i += 5) off[static_cast<std::size_t>(i)] = true;
    for (int i = 3; i < 20; i += 5) off[static_cast<std::size_t>(i)] = true;
    for (int i = 0; i < 20; ++i)
        if (off[static_cast<std::size_t>(i)]) m[static_cast<std::size_t>(i)].xB += 9;
    const std::vector<Match> before = m;
    // Opening a file for writing creates the file but not its folder, so the open fails here even
    // when the test runs with full rights.
    const std::filesystem::path trace = dir / "no-such-folder" / "matches.txt";
    testing::internal::CaptureStderr();
    cascadeEstimator(m.data(), 20, M, flags.data(), 3, 0.5f, 0.99f, trace.string());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write the match trace"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(trace));
    expectShift(M, 3, 1, 1e-6);
    int k = 0;
    for (int i = 0; i < 20; ++i)
        if (!off[static_cast<std::size_t>(i)]) {
            EXPECT_TRUE(same(m[static_cast<std::size_t>(k)], before[static_cast<std::size_t>(i)]))
                << i;
            ++k;
        }
    EXPECT_EQ(k, 12);
    // Original indices work here because all 20 matches pass the median translation, so the
    // working set keeps the input order. The marked ones miss the final model by 9 pixels, 81
    // squared, far over the threshold of 0.5.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(flags[static_cast<std::size_t>(i)], off[static_cast<std::size_t>(i)] ? 0 : 1)
            << i;
}

TEST(AlignAffineDiscard, GivesAlignAffinesTransform) {
    std::mt19937 rng(8);
    auto a = fixtures::randomList(160, 120, 40, rng);
    auto b = fixtures::emptyList(160, 120);
    for (int i = 0; i < a->count; ++i) {
        const CornerRecord& r = a->corners[static_cast<std::size_t>(i)];
        // Corners whose shifted position would reach x = 155 get no partner, which keeps the
        // copies inside the 160-pixel width. The copied patch is what lets the pair correlate.
        if (r.x + 6 < 155) fixtures::addCorner(*b, r.x + 6, r.y, r.patch);
    }
    Matrix id(3, 3);
    id.setIdentity();
    testing::internal::CaptureStdout();
    const Matrix got = alignAffineDiscard(*a, *b, id, 0, 1);
    // Puts the match fields of both lists back to -1, so the second call does not start from
    // partners the first one recorded.
    for (int i = 0; i < a->count; ++i) a->corners[static_cast<std::size_t>(i)].matchIndex = -1;
    for (int i = 0; i < b->count; ++i)
        b->corners[static_cast<std::size_t>(i)].reverseMatchIndex = -1;
    std::vector<Match> matches(MatchCapacity);
    int nMatches = 0;
    const Matrix want = AlignAffine(*a, *b, id, 0, 1, matches.data(), nMatches);
    const std::string out = testing::internal::GetCapturedStdout();
    // Both calls print into one capture, so equal halves mean that they reported the same text.
    EXPECT_EQ(out.substr(0, out.size() / 2), out.substr(out.size() / 2));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(got[i][j], want[i][j]);
    // Two calls that both fell back to the identity would also agree with each other; the known
    // shift of 6 rules that out.
    EXPECT_EQ(got[0][2], 6.0);
}

}  // namespace
}  // namespace scenediff
