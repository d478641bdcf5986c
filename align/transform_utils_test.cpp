/*
 * Checks each helper against a reference obtained another way: the Matrix form of transformPoint
 * bit for bit, Matrix::inverse within a tolerance, a projection written out in double for the
 * rescaling, and hand-written column tables for the warp. Literal arrays become Matrix objects
 * through fromRows. The random generators have fixed seeds, so a failing trial can be repeated,
 * and the warp tests share a fixture whose tables are built anew for each test.
 */
#include "align/transform_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "align/transform_models.h"

namespace scenediff {
namespace {

Matrix fromRows(const double (&r)[3][3]) {
    Matrix m(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = r[i][j];
    return m;
}

// Compares bit patterns, which is stricter than ==: 0.0f and -0.0f count as different, while two
// NaNs with the same bits count as equal.
bool sameFloat(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A mild homography: rotation, scale, shift and a perspective row far from (0, 0, 1).
constexpr double Projective[3][3] = {
    {0.98, -0.17, 12.25}, {0.19, 1.03, -7.5}, {2.0e-4, -1.5e-4, 1.01}};

TEST(PointTransformVariants, AgreeBitForBitWithTheMatrixForm) {
    // The float storages hold the float-rounded entries, so the reference Matrix is
    // built from those same values; every variant must then give the same floats.
    float f33[3][3];
    double d33[3][3];
    float f9[9];
    double d9[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            f33[i][j] = static_cast<float>(Projective[i][j]);
            // Taken from f33 and not from Projective: 0.98 as a double differs from 0.98 rounded
            // to float, and the bitwise comparison would then fail for reasons unrelated to the
            // code.
            d33[i][j] = f33[i][j];
            f9[3 * i + j] = f33[i][j];
            d9[3 * i + j] = f33[i][j];
        }
    const Matrix M = fromRows(d33);
    std::mt19937 rng(7);
    // Integers of this size are exact in float, so the overloads with float input receive the very
    // same coordinates as those with int input.
    std::uniform_int_distribution<int> coord(-2000, 2000);
    for (int trial = 0; trial < 200; ++trial) {
        const int x = coord(rng), y = coord(rng);
        float rx, ry;
        transformPoint(M, x, y, rx, ry);
        struct Case {
            const char* name;
            float x, y;
        } got[5];
        transformPoint(f33, x, y, got[0].x, got[0].y);
        transformPoint(f33, static_cast<float>(x), static_cast<float>(y), got[1].x, got[1].y);
        transformPoint(d33, static_cast<float>(x), static_cast<float>(y), got[2].x, got[2].y);
        transformPoint(f9, x, y, got[3].x, got[3].y);
        transformPoint(d9, x, y, got[4].x, got[4].y);
        // Same order as the slots of got, so that the trace names the overload that disagreed.
        const char* names[5] = {"float rows, int", "float rows, float", "double rows, float",
                                "nine floats, int", "nine doubles, int"};
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(names[k]);
            EXPECT_TRUE(sameFloat(got[k].x, rx) && sameFloat(got[k].y, ry))
                << "at (" << x << ", " << y << "): " << got[k].x << ", " << got[k].y << " vs " << rx
                << ", " << ry;
        }
    }
    // A fractional input is not truncated first.
    float ox, oy;
    // w is 2 here, so 3.5 becomes 1.75 and -1.25 becomes -0.625. Both are exact in binary, which
    // allows EXPECT_EQ; truncating 3.5 to 3 first would give 1.5.
    const float half[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 2}};
    transformPoint(half, 3.5f, -1.25f, ox, oy);
    EXPECT_EQ(ox, 1.75f);
    EXPECT_EQ(oy, -0.625f);
}

TEST(Invert3x3f, AgreesWithTheMatrixInverse) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> entry(-3.0f, 3.0f);
    for (int trial = 0; trial < 50; ++trial) {
        float m[3][3];
        double d[3][3];
        // The chained assignment stores the float value in d as well, so both inverses start from
        // equal entries. Adding 4 puts the diagonal between 1 and 7, which makes nearly singular
        // matrices less likely.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) d[i][j] = m[i][j] = entry(rng) + (i == j ? 4.0f : 0.0f);
        const Matrix ref = fromRows(d).inverse();
        float inv[3][3];
        invert3x3f(m, inv);
        // The tolerance is about 1e-5 absolute for small entries and grows with large ones: a
        // reference of 0.5 allows 1.5e-5, one of 9 allows 1e-4.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(inv[i][j], ref[i][j], 1e-5 * (1.0 + std::fabs(ref[i][j])))
                    << "trial " << trial << " (" << i << ", " << j << ")";
        // In place gives the same result.
        invert3x3f(m, m);
        // Exact equality is expected because the cofactors and the determinant are complete before
        // the first entry of out is written, so aliasing cannot alter an operand.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(m[i][j], inv[i][j]);
    }
    // A singular matrix is not tested for: its entries are not finite.
    const float singular[3][3] = {{1, 2, 3}, {2, 4, 6}, {0, 0, 1}};
    float out[3][3];
    // The second row is twice the first. The first-row cofactors are 4, -2 and 0, so the
    // determinant is 1 * 4 + 2 * (-2) + 3 * 0 = 0 and out[0][0] is 4 / 0, infinity.
    invert3x3f(singular, out);
    EXPECT_FALSE(std::isfinite(out[0][0]));
}

TEST(ScaleTransform, ExpressesTheTransformForScaledImages) {
    struct Case {
        const char* name;
        double m[3][3];
        double s;
    } cases[] = {
        {"shift (5, 3) by 2", {{1, 0, 5}, {0, 1, 3}, {0, 0, 1}}, 2.0},
        {"homography by 2", {{0.98, -0.17, 12.25}, {0.19, 1.03, -7.5}, {2e-4, -1.5e-4, 1.01}}, 2.0},
        {"homography by 0.25",
         {{0.98, -0.17, 12.25}, {0.19, 1.03, -7.5}, {2e-4, -1.5e-4, 1.01}},
         0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix M = fromRows(c.m);
        Matrix scaled(3, 3);
        scaleTransformCopy(M, scaled, c.s);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(M[i][j], c.m[i][j]) << "the source is untouched";
        // The scaled transform maps s * p to s * M(p).
        for (int x = 0; x <= 320; x += 64)
            for (int y = 0; y <= 240; y += 48) {
                float mx, my, sx, sy;
                transformPoint(M, x, y, mx, my);
                const double px = x * c.s, py = y * c.s;
                // The projection is spelled out in double so that the scaled side does not depend
                // on the rounding inside transformPoint.
                const double w = scaled[2][0] * px + scaled[2][1] * py + scaled[2][2];
                sx = static_cast<float>((scaled[0][0] * px + scaled[0][1] * py + scaled[0][2]) / w);
                sy = static_cast<float>((scaled[1][0] * px + scaled[1][1] * py + scaled[1][2]) / w);
                // The allowance follows both the scale and the size of the coordinate: with s = 2
                // and mx = 100 it is 1e-3 * 2 * 101, about 0.2.
                EXPECT_NEAR(sx, mx * c.s, 1e-3 * c.s * (1 + std::fabs(mx)));
                EXPECT_NEAR(sy, my * c.s, 1e-3 * c.s * (1 + std::fabs(my)));
            }
    }
    // Covers the in-place form with values that are exact: 5 and 3 double to 10 and 6, and the
    // linear part stays 1.
    Matrix shift = fromRows(cases[0].m);
    scaleTransform(shift, 2.0);
    EXPECT_EQ(shift[0][2], 10.0);
    EXPECT_EQ(shift[1][2], 6.0);
    EXPECT_EQ(shift[0][0], 1.0);
}

class WarpNearestTest : public ::testing::Test {
  protected:
    static constexpr int W = 8, H = 6;
    // The tables take the width first, then the height. The 7 in dst is the background that shows
    // where the warp wrote nothing.
    ByteTable src{W, H}, dst{W, H, std::uint8_t{7}};
    // Each source byte encodes its position: row 2, column 3 holds 24. With eight columns the rows
    // never share a value, and the largest, 58, fits a byte.
    void SetUp() override {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) src[y][x] = static_cast<std::uint8_t>(10 * y + x + 1);
    }
};

// ty is 0 in every case, so destination row y reads source row y and one list of columns describes
// all rows.
TEST_F(WarpNearestTest, CopiesTheNearestSourceByteAndKeepsPixelsWithoutOne) {
    struct Case {
        const char* name;
        double tx, ty;
        // source column of destination column j (-1: none, the byte stays 7)
        int col[W];
    } cases[] = {
        {"identity", 0, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"shift by one column", 1, 0, {1, 2, 3, 4, 5, 6, 7, -1}},
        // j + 0.4 + 0.5 truncates to j for every j.
        {"shift by 0.4 stays", 0.4, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        // j - 0.7 + 0.5 = j - 0.2: truncated toward zero, so column 0 still reads 0.
        {"shift by -0.7 truncates toward zero", -0.7, 0, {0, 0, 1, 2, 3, 4, 5, 6}},
        {"shift off the image", 100, 0, {-1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The warp leaves pixels without a source alone, so bytes copied by the previous case
        // would otherwise survive into this one.
        dst.fill(7);
        // The matrix leads from destination to source: with tx = 1 column j reads column j + 1,
        // and column 7 would need column 8, which does not exist.
        const double m[3][3] = {{1, 0, c.tx}, {0, 1, c.ty}, {0, 0, 1}};
        warpNearest(src, dst, fromRows(m), W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                ASSERT_EQ(dst[y][x], c.col[x] < 0 ? 7 : src[y][c.col[x]]) << x << ", " << y;
    }
}

TEST_F(WarpNearestTest, UndefinedPositionsAndOversizedExtentsWriteNothing) {
    const double zero[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // w = 0: 0/0
    // Both coordinates come out as NaN, so every pixel is skipped before an index is formed.
    warpNearest(src, dst, fromRows(zero), W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(dst[y][x], 7);
    // An extent larger than the tables stays inside them (the sanitizer build checks).
    ByteTable small(3, 2, std::uint8_t{9});
    const double id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Here the destination is the smaller table; [1][2] is its last byte, and receives 13.
    warpNearest(src, small, fromRows(id), 100, 100);
    EXPECT_EQ(small[1][2], src[1][2]);
    // Now the source is the smaller one. small holds the top left 3x2 bytes of src, and dst is
    // still all 7 from the zero transform, so row 2 has to stay 7.
    warpNearest(small, dst, fromRows(id), 100, 100);
    EXPECT_EQ(dst[1][2], src[1][2]);
    EXPECT_EQ(dst[2][0], 7);  // beyond the small source
}

}  // namespace
}  // namespace scenediff
