#include "align/align_affine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "align/corner_list_fixtures.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

Matrix shift(double tx, double ty) {
    Matrix m(3, 3);
    m.setIdentity();
    m[0][2] = tx;
    m[1][2] = ty;
    return m;
}

// Lists of an A view with `count` distinct random patches and a B view holding the
// same patches moved by (dx, dy), plus extra[i] in x for corner i of A: every corner
// is its twin's mutual best match.
struct Scene {
    std::unique_ptr<CornerList> a, b;
};

Scene makeScene(int count, int dx, int dy, const std::vector<int>& extra = {}) {
    std::mt19937 rng(static_cast<unsigned>(count * 31 + dx));
    Scene s;
    s.a = fixtures::randomList(640, 480, count, rng);
    s.b = fixtures::emptyList(720, 560);
    std::vector<std::tuple<int, int, int>> moved;  // y, x, index in A
    for (int i = 0; i < s.a->count; ++i) {
        const CornerRecord& r = s.a->corners[static_cast<std::size_t>(i)];
        const int e = i < static_cast<int>(extra.size()) ? extra[static_cast<std::size_t>(i)] : 0;
        moved.emplace_back(r.y + dy, r.x + dx + e, i);
    }
    std::sort(moved.begin(), moved.end());
    for (auto [y, x, i] : moved)
        fixtures::addCorner(*s.b, x, y, s.a->corners[static_cast<std::size_t>(i)].patch);
    return s;
}

void expectMatrix(const Matrix& got, const Matrix& want, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], want[i][j], tol) << i << "," << j;
}

class AlignAffineTest : public ::testing::Test {
  protected:
    void SetUp() override { fixRandomSeed(11); }
    std::vector<Match> matches = std::vector<Match>(MatchCapacity);
    int nMatches = -1;
};

TEST_F(AlignAffineTest, FiveMatchesSkipTheEstimation) {
    Scene s = makeScene(5, 20, 5);
    const Matrix Mc = shift(20, 5);
    testing::internal::CaptureStdout();
    const Matrix Mr = AlignAffine(*s.a, *s.b, Mc, 1, 1, matches.data(), nMatches);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Number of matches: 5\n");
    EXPECT_EQ(nMatches, 5);
    expectMatrix(Mr, Mc, 0.0);
    EXPECT_EQ(matches[0].xA, s.a->corners[0].x + 20);  // carried through Mc
    EXPECT_EQ(matches[0].xB, s.a->corners[0].x + 20);
}

TEST_F(AlignAffineTest, SixMatchesRunTheEstimator) {
    Scene s = makeScene(6, 4, -3);
    Matrix id(3, 3);
    id.setIdentity();
    testing::internal::CaptureStdout();
    const Matrix Mr = AlignAffine(*s.a, *s.b, id, 1, 1, matches.data(), nMatches);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Number of matches: 6\nAffine3 RANSCAC\n");
    EXPECT_EQ(nMatches, 6);
    expectMatrix(Mr, shift(4, -3), 1e-6);
}

TEST_F(AlignAffineTest, InitialShiftIsCarriedAndComposed) {
    // B = A moved by (13, 0); Mc predicts (10, 0), so the correction is (3, 0).
    Scene s = makeScene(40, 13, 0);
    testing::internal::CaptureStdout();
    const Matrix Mr = AlignAffine(*s.a, *s.b, shift(10, 0), 1, 1, matches.data(), nMatches);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(nMatches, 30);
    expectMatrix(Mr, shift(13, 0), 1e-6);
    for (int k = 0; k < 30; ++k)
        EXPECT_EQ(matches[static_cast<std::size_t>(k)].xA + 3,
                  matches[static_cast<std::size_t>(k)].xB)
            << k;
    // Behind the first 30 the matcher's entries stay as they were.
    for (int k = 30; k < 40; ++k)
        EXPECT_EQ(matches[static_cast<std::size_t>(k)].xA,
                  s.a->corners[static_cast<std::size_t>(k)].x)
            << k;
}

TEST(InlierThreshold, SixteenOverTheRootOfTheScale) {
    EXPECT_EQ(inlierThreshold(1), 16.0f);
    EXPECT_EQ(inlierThreshold(4), 8.0f);
    EXPECT_EQ(inlierThreshold(3), static_cast<float>(16.0 / std::sqrt(3.0)));
    EXPECT_EQ(inlierThreshold(0), 16.0f);  // not a scale: taken as 1
}

TEST_F(AlignAffineTest, ScaleTightensTheThreshold) {
    // Corners 0..6 move 6 pixels further right than the other 13: at threshold 16 a
    // compromise model keeps all 20 in place; at 8 some of the seven must go, so the
    // front of the array changes.
    struct Case {
        const char* name;
        int scale;
        bool allKept;
    } cases[] = {{"scale 1: threshold 16", 1, true}, {"scale 4: threshold 8", 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixRandomSeed(12);
        Scene s = makeScene(20, 6, 2, {6, 6, 6, 6, 6, 6, 6});
        testing::internal::CaptureStdout();
        AlignAffine(*s.a, *s.b, shift(0, 0), 1, c.scale, matches.data(), nMatches);
        testing::internal::GetCapturedStdout();
        bool kept = true;
        for (int k = 0; k < 20; ++k)
            kept = kept &&
                   matches[static_cast<std::size_t>(k)].yA ==
                       s.a->corners[static_cast<std::size_t>(k)].y &&
                   matches[static_cast<std::size_t>(k)].xA ==
                       s.a->corners[static_cast<std::size_t>(k)].x;
        EXPECT_EQ(kept, c.allKept);
    }
}

TEST_F(AlignAffineTest, AThousandMatchesAreAccepted) {
    Scene s = makeScene(1000, 0, 0);
    ASSERT_EQ(s.a->count, 1000);
    Matrix id(3, 3);
    id.setIdentity();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    AlignAffine(*s.a, *s.b, id, 1, 1, matches.data(), nMatches);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.rfind("Number of matches: 1000\n", 0), 0u);
    EXPECT_EQ(nMatches, 30);
}

// More matches than the array holds no longer end the run: the count line keeps the
// full count, a notice goes to standard error, and the estimation goes on with the
// first 30 in matcher order, which are those of A's first 30 corners (every corner is
// its twin's match in this scene), exactly what a larger array would hold.
TEST_F(AlignAffineTest, MoreMatchesThanTheArrayHoldsGoOnWithTheFirstThirty) {
    for (int count : {1001, 1500}) {
        SCOPED_TRACE(count);
        Scene s = makeScene(count, 3, -2);
        ASSERT_EQ(s.a->count, count);
        Matrix id(3, 3);
        id.setIdentity();
        AlignStats stats;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Matrix Mr = AlignAffine(*s.a, *s.b, id, 1, 1, matches.data(), nMatches, &stats);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "Number of matches: " + std::to_string(count) + "\nAffine3 RANSCAC\n");
        EXPECT_NE(err.find(std::to_string(count) + " matches exceed the 1000 kept"),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        ASSERT_EQ(nMatches, 30);
        for (int k = 0; k < 30; ++k) {
            const CornerRecord& r = s.a->corners[static_cast<std::size_t>(k)];
            const Match& m = matches[static_cast<std::size_t>(k)];
            EXPECT_EQ(std::make_tuple(m.xA, m.yA, m.xB, m.yB),
                      std::make_tuple(r.x, r.y, r.x + 3, r.y - 2))
                << k;
        }
        expectMatrix(Mr, shift(3, -2), 1e-6);
        EXPECT_EQ(stats.found, count);
        EXPECT_EQ(stats.used, 30);
        EXPECT_EQ(stats.inliers, 30);
        EXPECT_EQ(stats.model, AlignModel::Affine);
        EXPECT_FALSE(stats.fellBack);
        EXPECT_NEAR(stats.rmsPx, 0.0, 1e-6);
    }
}

}  // namespace
}  // namespace scenediff
