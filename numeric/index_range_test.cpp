#include "numeric/index_range.h"

#include <gtest/gtest.h>

namespace scenediff {
namespace {

TEST(IndexRange, VectorFromOneHasOneSpareBeforeTheFirst) {
    float* v = vector(1, 3);
    // Element 1 is the block's second element: index 0 is the spare, and usable.
    EXPECT_EQ(&v[2], &v[1] + 1);
    EXPECT_EQ(&v[3], &v[1] + 2);
    v[0] = -1.0f;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(v[i], 0.0f);
        v[i] = static_cast<float>(i);
    }
    EXPECT_EQ(v[3], 3.0f);
    freeVector(v, 1, 3);  // the sanitizer build checks that exactly this block is freed
}

TEST(IndexRange, MatrixRowsFollowEachOtherInOneBlock) {
    float** m = matrix(1, 2, 1, 3);
    EXPECT_EQ(m[2], m[1] + 3);
    for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 3; ++c) m[r][c] = static_cast<float>(10 * r + c);
    EXPECT_EQ(*(&m[1][1] + 3), 21.0f);  // row 2 follows row 1
    m[1][0] = 5.0f;                     // the spare element before (1, 1)
    freeMatrix(m, 1, 2, 1, 3);

    double** d = matrixOfDoubles(1, 2, 1, 3);
    EXPECT_EQ(d[2], d[1] + 3);
    freeMatrixOfDoubles(d, 1, 2, 1, 3);
}

TEST(IndexRange, OtherLowerBoundsStayInsideTheirBlocks) {
    // Under the sanitizer build any access outside the blocks fails these.
    struct Case {
        const char* name;
        int low, high;
    } cases[] = {
        {"from zero", 0, 4},    {"from five", 5, 9}, {"entirely negative", -7, -3},
        {"across zero", -2, 2}, {"empty", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double* v = dvector(c.low, c.high);
        int* iv = ivector(c.low, c.high);
        unsigned char* cv = cvector(c.low, c.high);
        std::int32_t* lv = lvector(c.low, c.high);
        for (int i = c.low - 1; i <= c.high; ++i) {  // the range and its spare
            v[i] = i;
            iv[i] = i;
            cv[i] = static_cast<unsigned char>(i);
            lv[i] = i;
        }
        freeDvector(v, c.low, c.high);
        freeIvector(iv, c.low, c.high);
        freeCvector(cv, c.low, c.high);
        freeLvector(lv, c.low, c.high);

        int** m = matrixOfInts(c.low, c.low + 2, c.low, c.high);
        for (int r = c.low; r <= c.low + 2; ++r)
            for (int k = c.low; k <= c.high; ++k) m[r][k] = r * 100 + k;
        if (c.high >= c.low) {
            EXPECT_EQ(m[c.low + 1][c.low], (c.low + 1) * 100 + c.low);
        }
        freeMatrixOfInts(m, c.low, c.low + 2, c.low, c.high);

        float*** t = f3tensor(c.low, c.low + 1, c.low, c.low + 2, c.low, c.high);
        for (int r = c.low; r <= c.low + 1; ++r)
            for (int k = c.low; k <= c.low + 2; ++k)
                for (int d = c.low; d <= c.high; ++d) t[r][k][d] = static_cast<float>(r + k + d);
        if (c.high >= c.low) {
            // One element block: (r, k, d) runs in row-major order.
            const long span = c.high - c.low + 1;
            EXPECT_EQ(&t[c.low + 1][c.low][c.low] - &t[c.low][c.low][c.low], 3 * span);
        }
        freeF3tensor(t, c.low, c.low + 1, c.low, c.low + 2, c.low, c.high);
    }
}

TEST(IndexRange, SubmatrixAndConvertedBlockShareElements) {
    float block[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3, row-major
    float** a = convert_matrix(block, 1, 2, 1, 3);
    EXPECT_EQ(a[1][1], 1.0f);
    EXPECT_EQ(a[2][3], 6.0f);
    a[2][1] = 40.0f;
    EXPECT_EQ(block[3], 40.0f);

    // Rows 1..2 from column 2 on, renumbered from (0, 0).
    float** s = submatrix(a, 1, 2, 2, 0, 0);
    EXPECT_EQ(s[0][0], 2.0f);
    EXPECT_EQ(s[1][1], 6.0f);
    s[0][1] = 30.0f;
    EXPECT_EQ(block[2], 30.0f);
    freeSubmatrix(s, 0, 1, 0, 1);
    freeConvertMatrix(a, 1, 2, 1, 3);
}

TEST(NumericErrorDeathTest, ThreeLinesAndStatusOne) {
    EXPECT_EXIT(
        numericError("bad thing"), testing::ExitedWithCode(1),
        "^Corvane run-time error\\.\\.\\.\nbad thing\n\\.\\.\\.now exiting to system\\.\\.\\.\n$");
    // A request no address space can hold ends the same way, naming the routine.
    EXPECT_EXIT(matrixOfDoubles(1, 2000000000, 1, 2000000000), testing::ExitedWithCode(1),
                "allocation failure 2 in matrix\\(\\)");
    EXPECT_EXIT(matrix(3, 1, 1, 2), testing::ExitedWithCode(1),
                "allocation failure 1 in matrix\\(\\)");
}

}  // namespace
}  // namespace scenediff
