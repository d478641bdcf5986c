/*
 * Checks that matrix copies share storage while assign copies elements, that products and inverses
 * leave their operands alone, and that elimination gives the expected numbers for regular and
 * singular input. Two helpers convert between matrices and flat row-major lists, so that expected
 * values can be written out in place. The last test pins down the memory layout of the tables
 * underneath.
 */
#include "numeric/matrix.h"

#include <gtest/gtest.h>

#include <vector>

namespace scenediff {
namespace {

Matrix fromRows(int n, std::vector<double> v) {
    Matrix m(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) m[i][j] = v[static_cast<std::size_t>(i * n + j)];
    return m;
}

// The shape is taken from m, so want must hold at least rows * cols values; a test that cares
// about the shape asserts it separately.
void expectRows(const Matrix& m, std::vector<double> want, double tol = 1e-12) {
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            EXPECT_NEAR(m[i][j], want[static_cast<std::size_t>(i * m.cols + j)], tol)
                << "element (" << i << ", " << j << ")";
}

// Passing target by value copies just the handle, so the assignment lands in the caller's
// elements.
void fillThroughCopy(Matrix target, const Matrix& source) {
    target.assign(source);
}

TEST(Matrix, CopiesShareElementsAndAssignCopiesThem) {
    Matrix a(3, 3);
    expectRows(a, std::vector<double>(9, 0.0));
    a.setIdentity();
    expectRows(a, {1, 0, 0, 0, 1, 0, 0, 0, 1});

    Matrix shared = a;  // a handle copy
    shared[0][2] = 7.0;
    EXPECT_EQ(a[0][2], 7.0);

    Matrix copy(3, 3);
    copy.assign(a);
    a[0][2] = -1.0;
    EXPECT_EQ(copy[0][2], 7.0);

    // A routine that receives a Matrix by value fills the caller's elements.
    Matrix out(3, 3);
    fillThroughCopy(out, copy);
    EXPECT_EQ(out[0][2], 7.0);

    // A copy outlives the handle it came from.
    Matrix* heap = new Matrix(3, 3);
    (*heap)[1][1] = 4.0;
    Matrix survivor = *heap;
    delete heap;
    EXPECT_EQ(survivor[1][1], 4.0);
}

TEST(Matrix, ProductsLeaveOperandsAndShapes) {
    // A 1 x 3 operand would expose rows and columns being mixed up, which square matrices hide.
    Matrix row(1, 3);
    row[0][0] = 5;
    row[0][1] = -2;
    row[0][2] = 1;
    Matrix id(3, 3);
    id.setIdentity();
    auto p = multiplyNew(row, id);
    ASSERT_EQ(p->rows, 1);
    ASSERT_EQ(p->cols, 3);
    expectRows(*p, {5, -2, 1});

    Matrix a = fromRows(3, {1, 2, 3, 4, 5, 6, 7, 8, 10});
    // b exchanges the first two columns and doubles the third, so the product can be read off: {1,
    // 2, 3} becomes {2, 1, 6}.
    Matrix b = fromRows(3, {0, 1, 0, 1, 0, 0, 0, 0, 2});
    Matrix c = multiply(a, b);
    expectRows(c, {2, 1, 6, 5, 4, 12, 8, 7, 20});
    expectRows(a, {1, 2, 3, 4, 5, 6, 7, 8, 10});
    expectRows(b, {0, 1, 0, 1, 0, 0, 0, 0, 2});
    EXPECT_NE(c.data, a.data);
}

TEST(Matrix, InverseCases) {
    // The singular cases fix what a partial elimination leaves. For {1, 2, 2, 4} the pivot is 4:
    // row 1 of the identity becomes {0, 0.25}, and taking twice that from row 0 gives {1, -0.5}.
    // The remaining pivot is then 0 and the work stops.
    struct Case {
        const char* name;
        int n;
        std::vector<double> in, want;
    } cases[] = {
        {"regular 2x2", 2, {4, 7, 2, 6}, {0.6, -0.7, -0.2, 0.4}},
        {"row exchange", 2, {0, 1, 1, 0}, {0, 1, 1, 0}},
        {"all zero gives the identity",
         3,
         std::vector<double>(9, 0.0),
         {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"second pivot zero", 2, {2, 0, 0, 0}, {0.5, 0, 0, 1}},
        {"rank one, largest pivot last", 2, {1, 2, 2, 4}, {1, -0.5, 0, 0.25}},
        {"3x3 with translation", 3, {0, -1, 5, 1, 0, -3, 0, 0, 1}, {0, 1, 3, -1, 0, 5, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix m = fromRows(c.n, c.in);
        Matrix inv = m.inverse();
        expectRows(inv, c.want);
        expectRows(m, c.in);  // the receiver is unchanged
    }
}

TEST(Matrix, GaussJordanSolvesSeveralRightHandSides) {
    DoubleTable a = allocDoubleTable(3, 3);
    // Two right-hand sides for three unknowns make m differ from n, so a loop using the wrong
    // bound would show.
    DoubleTable b = allocDoubleTable(2, 3);  // 3 rows, 2 columns
    const double av[3][3] = {{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}};
    // Solutions: x1 = (2, 3, -1), x2 = (1, 0, 1).
    const double bv[3][2] = {{8, 1}, {-11, -1}, {-3, 0}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) a[i][j] = av[i][j];
        for (int j = 0; j < 2; ++j) b[i][j] = bv[i][j];
    }
    gaussJordan(a.rows(), 3, b.rows(), 2);
    const double want[3][2] = {{2, 1}, {3, 0}, {-1, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(b[i][j], want[i][j], 1e-12);
    // a now holds the inverse: check A^-1 A = I.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            // av still holds the original coefficients; a was overwritten by the solver.
            for (int k = 0; k < 3; ++k) s += a[i][k] * av[k][j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
        }
}

TEST(Tables, LayoutIsContiguousRowMajor) {
    DoubleTable t = allocDoubleTable(3, 2);  // 3 columns, 2 rows
    ASSERT_EQ(t.rowCount(), 2);
    ASSERT_EQ(t.colCount(), 3);
    EXPECT_EQ(t[0], t.block());
    EXPECT_EQ(t[1], t.block() + 3);
    EXPECT_EQ(t[1][2], 0.0);

    unsigned char pixels[3 * 7] = {};
    // Rows start a stride apart whatever the width, so row 2 begins at 2 * 7 = 14.
    RowTable rt = makeRowTable(pixels, 7, 3);  // stride 7 for a width of 5
    ASSERT_EQ(rt.height(), 3);
    EXPECT_EQ(rt[0], pixels);
    EXPECT_EQ(rt[2], pixels + 14);
}

}  // namespace
}  // namespace scenediff
