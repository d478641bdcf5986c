/*
 * Checks point mapping, residuals, the three fits and the spread test against values that can be
 * worked out by hand. The fit tests make their matches from a known transform and ask for it back,
 * often far from the origin, where poor conditioning would show. Matches hold whole pixels, so the
 * exact tests choose points that land on integers, and the rotation test allows for rounding
 * instead.
 */
#include "align/transform_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace scenediff {
namespace {

// Expects nine values in row order, so element i goes to row i / 3 and column i % 3.
Matrix fromRows(std::vector<double> v) {
    Matrix m(3, 3);
    for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = v[static_cast<std::size_t>(i)];
    return m;
}

// B positions of the A points under M, which must land on whole pixels.
std::vector<Match> mapped(const Matrix& M, const std::vector<std::pair<int, int>>& points) {
    std::vector<Match> out;
    for (auto [x, y] : points) {
        const double w = M[2][0] * x + M[2][1] * y + M[2][2];
        const double u = (M[0][0] * x + M[0][1] * y + M[0][2]) / w;
        const double v = (M[1][0] * x + M[1][1] * y + M[1][2]) / w;
        // A point that misses the pixel grid would put rounding noise into a test that expects an
        // exact fit, so it is reported here and not later as a poor fit.
        EXPECT_EQ(u, std::round(u));
        EXPECT_EQ(v, std::round(v));
        out.push_back({x, y, static_cast<int>(std::lround(u)), static_cast<int>(std::lround(v))});
    }
    return out;
}

// A homography is defined up to a factor, sign included, so both matrices are brought to a last
// element of 1. That element must not be zero in either.
void expectSameUpToScale(const Matrix& got, const Matrix& want, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(got[i][j] / got[2][2], want[i][j] / want[2][2], tol)
                << "element (" << i << ", " << j << ")";
}

TEST(TransformPoint, DividesByTheThirdRow) {
    Matrix id = fromRows({1, 0, 0, 0, 1, 0, 0, 0, 1});
    float x = 0, y = 0;
    transformPoint(id, 1234, -77, x, y);
    EXPECT_EQ(x, 1234.0f);
    EXPECT_EQ(y, -77.0f);
    // The third component is 2, so (9, -5) becomes (4.5, -2.5). Halves are exact in float, which
    // permits the equality checks.
    transformPoint(fromRows({1, 0, 0, 0, 1, 0, 0, 0, 2}), 9, -5, x, y);
    EXPECT_EQ(x, 4.5f);
    EXPECT_EQ(y, -2.5f);
}

TEST(Residuals, ThresholdIsStrictAndOnlyTransferErrorSeesTheThirdRow) {
    // Shift by (1, 0) with a third row that halves everything projectively.
    Matrix M = fromRows({1, 0, 1, 0, 1, 0, 0, 0, 2});
    const std::vector<Match> matches = {
        {10, 10, 11, 10},  // residual 0
        {10, 10, 15, 10},  // residual 16: equal to the threshold, outlier
        {10, 10, 14, 11},  // residual 9 + 1 = 10
    };
    float err[3];
    // Starting support at -1 shows that the call really writes it.
    int flags[3], support = -1;
    affineResiduals(matches.data(), err, 3, M, 16.0f, flags, &support);
    EXPECT_EQ(err[0], 0.0f);
    EXPECT_EQ(err[1], 16.0f);
    EXPECT_EQ(err[2], 10.0f);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(flags[2], 1);
    EXPECT_EQ(support, 2);
    // Through the third row (10, 10) goes to (5.5, 5).
    const double sum = transferError(matches.data(), err, 3, M);
    // The first match ends at (11, 10), so its error is (11 - 5.5)^2 + (10 - 5)^2 = 55.25,
    // although affineResiduals gave it 0.
    EXPECT_EQ(err[0], 5.5f * 5.5f + 25.0f);
    // The three errors are 55.25, 115.25 and 108.25, and their sum 278.75 is exact in float, so
    // the order of addition cannot matter.
    EXPECT_EQ(sum, static_cast<double>(err[0] + err[1] + err[2]));
}

TEST(FitAffine3, Cases) {
    struct Case {
        const char* name;
        std::vector<Match> matches;
        std::vector<double> want;  // M row by row
        // Bounds on the returned mean error. The lower one makes sure that a motion the fit cannot
        // represent is reported as a poor fit.
        float maxError, minError;
    } cases[] = {
        {"shift (5, -3)", {{10, 20, 15, 17}, {40, 25, 45, 22}}, {1, 0, 5, 0, 1, -3, 0, 0, 1}, 0, 0},
        {"half turn folds back to angle 0 with a poor fit",
         {{1000, 500, 1010, 500}, {1010, 500, 1000, 500}},
         {1, 0, 0, 0, 1, 0, 0, 0, 1},
         1e9f,
         99.0f},
        {"quarter turn: S2 exactly 0 gives angle 0",
         {{100, 50, 300, 200}, {102, 50, 300, 202}},
         {1, 0, 199, 0, 1, 151, 0, 0, 1},
         1e9f,
         1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix M(3, 3);
        std::vector<float> err(c.matches.size());
        const float e =
            fitAffine3(c.matches.data(), static_cast<int>(c.matches.size()), M, err.data());
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(M[i / 3][i % 3], c.want[static_cast<std::size_t>(i)], 1e-4) << i;
        EXPECT_LE(e, c.maxError);
        // In the half turn case both matches miss by 10 pixels, a mean of 100. In the quarter turn
        // case each misses by 1 in x and in y, a mean of 2.
        EXPECT_GE(e, c.minError);
        float sum = 0;
        for (float v : err) sum += v;
        // The returned error must be the mean of the residuals written to err.
        EXPECT_FLOAT_EQ(sum / static_cast<float>(err.size()), e);
    }
}

TEST(FitAffine3, RecoversARotationFarFromTheOrigin) {
    // 30 degrees about (2000, 1500); B rounded to pixels, so the fit is close, not exact.
    const double a = M_PI / 6, c = std::cos(a), s = std::sin(a);
    std::vector<Match> matches;
    for (auto [x, y] : std::vector<std::pair<int, int>>{{2100, 1500}, {1900, 1620}, {2050, 1400}}) {
        // Uses the same sign convention as fitAffine3, s in the upper right and -s in the lower
        // left, so c and s can be compared with M directly. The shift (7, -4) is added after the
        // rotation.
        const double bx = 2000 + c * (x - 2000) + s * (y - 1500) + 7;
        const double by = 1500 - s * (x - 2000) + c * (y - 1500) - 4;
        matches.push_back(
            {x, y, static_cast<int>(std::lround(bx)), static_cast<int>(std::lround(by))});
    }
    Matrix M(3, 3);
    // Rounding moves a coordinate by at most half a pixel, so the true motion leaves at most 0.25
    // + 0.25 = 0.5 per match and the best fit should be no worse; the limit of 1 leaves room for
    // float arithmetic.
    EXPECT_LT(fitAffine3(matches.data(), 3, M), 1.0f);
    EXPECT_NEAR(M[0][0], c, 2e-3);
    EXPECT_NEAR(M[0][1], s, 2e-3);
    EXPECT_NEAR(M[1][0], -s, 2e-3);
}

TEST(FitAffine, ExactMapsFarFromTheOrigin) {
    struct Case {
        const char* name;
        std::vector<double> map;
    } cases[] = {
        {"general affine", {2, 1, 7, -1, 3, -4, 0, 0, 1}},
        {"pure translation", {1, 0, -30, 0, 1, 12, 0, 0, 1}},
    };
    const std::vector<std::pair<int, int>> points = {
        {3000, 2000}, {3100, 2010}, {3050, 2200}, {2990, 2150}, {3200, 2300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix want = fromRows(c.map);
        const std::vector<Match> matches = mapped(want, points);
        Matrix M(3, 3);
        fitAffine(matches.data(), static_cast<int>(matches.size()), M);
        // The translation column gets 1e-4 instead of 1e-7: with coordinates in the thousands, a
        // tiny error in a linear coefficient is balanced by one thousands of times larger in the
        // translation.
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(M[i / 3][i % 3], want[i / 3][i % 3], 1e-7 * (i % 3 == 2 ? 1000 : 1)) << i;
    }
}

TEST(FitHomography, ExactProjectiveMapFarFromTheOrigin) {
    // x' = x / (1 + x/100), y' = y / (1 + x/100), between shifts to (1000, 2000) in A
    // and (500, 700) in B; every chosen point lands on a whole pixel.
    const Matrix core = fromRows({1, 0, 0, 0, 1, 0, 0.01, 0, 1});
    const Matrix toB = fromRows({1, 0, 500, 0, 1, 700, 0, 0, 1});
    const Matrix fromA = fromRows({1, 0, -1000, 0, 1, -2000, 0, 0, 1});
    // Applied from the right. A point (1300, 2160) first becomes (300, 160), the core divides by 4
    // to give (75, 40), and the last shift gives (575, 740).
    const Matrix want = multiply(multiply(toB, core), fromA);
    std::vector<std::pair<int, int>> points;
    for (auto [x, y] : std::vector<std::pair<int, int>>{
             {0, 0}, {0, 40}, {100, 0}, {100, 40}, {300, 80}, {300, 160}, {900, 400}})
        points.push_back({x + 1000, y + 2000});
    const std::vector<Match> matches = mapped(want, points);
    Matrix M(3, 3);
    fitHomography(matches.data(), static_cast<int>(matches.size()), M);
    // The last element of want is 0.01 * -1000 + 1 = -9, while the fit brings its own scale, so
    // the matrices can only be compared after dividing it out.
    expectSameUpToScale(M, want, 1e-6);
    std::vector<float> err(matches.size());
    EXPECT_LT(transferError(matches.data(), err.data(), static_cast<int>(matches.size()), M), 1e-3);
}

}  // namespace
}  // namespace scenediff

namespace scenediff {
namespace {

TEST(FitIsDetermined, NeedsSpreadAcrossTheMainDirection) {
    auto line = [](int n, int x0, int dx, int y0, int dy, int wobble) {
        std::vector<Match> out;
        for (int i = 0; i < n; ++i) {
            // wobble shifts every second point, making two parallel rows whose spread across is
            // about half their distance.
            const int x = x0 + i * dx, y = y0 + i * dy + (i % 2) * wobble;
            // The B positions do not matter here, since fitIsDetermined reads only A; the grid
            // below leaves them at zero.
            out.push_back({x, y, x + 3, y + 4});
        }
        return out;
    };
    std::vector<Match> grid;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) grid.push_back({100 + 80 * c, 60 + 70 * r, 0, 0});
    struct Case {
        const char* name;
        std::vector<Match> matches;
        bool determined;
    } cases[] = {
        {"a grid", grid, true},
        {"one row", line(20, 10, 30, 200, 0, 0), false},
        {"two neighbouring rows", line(20, 10, 30, 200, 0, 1), false},
        {"rows 4 apart over 570 pixels", line(20, 10, 30, 200, 0, 4), false},
        {"rows 8 apart over 570 pixels", line(20, 10, 30, 200, 0, 8), true},
        {"a diagonal line", line(20, 10, 20, 10, 15, 0), false},
        {"one column", line(20, 300, 0, 5, 20, 0), false},
        {"one point repeated", line(10, 50, 0, 50, 0, 0), false},
        {"two points", line(2, 0, 100, 0, 100, 0), false},
        {"a band 8 rows deep over 200 pixels", line(20, 10, 10, 200, 0, 8), true},
        {"a band 8 rows deep over 60000 pixels", line(20, 10, 3000, 200, 0, 8), false},
    };
    // Rows 4 apart spread by about 2 pixels, below the minimum of 3. Rows 8 apart spread by about
    // 4, and over 570 pixels the spread along is about 173, a ratio of 0.023 that passes the limit
    // of 0.01. Stretched to about 60000 pixels the spread along is some 17300, and the same 4
    // pixels fail on the ratio alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fitIsDetermined(c.matches.data(), static_cast<int>(c.matches.size())),
                  c.determined);
    }
}

}  // namespace
}  // namespace scenediff
