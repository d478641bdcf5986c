#include "numeric/solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/matrix.h"

namespace scenediff {
namespace {

DoubleTable tableOf(int rows, int cols, const std::vector<double>& v) {
    DoubleTable t = allocDoubleTable(cols, rows);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) t[i][j] = v[static_cast<std::size_t>(i * cols + j)];
    return t;
}

TEST(JacobiEigen, HandComputedCases) {
    const double r = std::sqrt(0.5);
    struct Case {
        const char* name;
        int n;
        std::vector<double> a;
        std::vector<double> d;     // eigenvalues in diagonal order
        std::vector<double> v;     // eigenvectors as columns, row-major
        int nrot;
    } cases[] = {
        {"diagonal input converges before any rotation", 3, {4, 0, 0, 0, 1, 0, 0, 0, 2},
         {4, 1, 2}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
        {"2x2 needs one rotation", 2, {2, 1, 1, 2}, {1, 3}, {r, r, -r, r}, 1},
        {"3x3 with eigenvalues 2, 5, -5", 3, {2, 0, 0, 0, 3, 4, 0, 4, -3}, {2, 5, -5},
         {1, 0, 0, 0, 2 / std::sqrt(5.0), -1 / std::sqrt(5.0), 0, 1 / std::sqrt(5.0),
          2 / std::sqrt(5.0)},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleTable a = tableOf(c.n, c.n, c.a);
        DoubleTable v = allocDoubleTable(c.n, c.n);
        std::vector<double> d(static_cast<std::size_t>(c.n));
        int nrot = -1;
        jacobiEigen(a.rows(), c.n, d.data(), v.rows(), &nrot);
        EXPECT_EQ(nrot, c.nrot);
        for (int i = 0; i < c.n; ++i) {
            EXPECT_NEAR(d[static_cast<std::size_t>(i)], c.d[static_cast<std::size_t>(i)], 1e-12);
            for (int j = 0; j < c.n; ++j)
                EXPECT_NEAR(v[i][j], c.v[static_cast<std::size_t>(i * c.n + j)], 1e-12)
                    << "v(" << i << ", " << j << ")";
            // The diagonal and the lower triangle are left as they were.
            for (int j = 0; j <= i; ++j)
                EXPECT_EQ(a[i][j], c.a[static_cast<std::size_t>(i * c.n + j)]);
        }
    }
}

TEST(JacobiEigen, NineByNineNormalMatrixIsDiagonalised) {
    // A symmetric 9x9 like the fits' normal matrices: check A v_i = d_i v_i and
    // orthonormal columns, independently of the rotation order.
    const int n = 9;
    DoubleTable a = allocDoubleTable(n, n);
    std::vector<double> orig(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            const double x = std::sin(1.0 + i * 7 + j * 3) * 10.0 + (i == j ? 20.0 : 0.0);
            a[i][j] = a[j][i] = x;
            orig[static_cast<std::size_t>(i * n + j)] = orig[static_cast<std::size_t>(j * n + i)] = x;
        }
    DoubleTable v = allocDoubleTable(n, n);
    std::vector<double> d(n);
    int nrot = 0;
    jacobiEigen(a.rows(), n, d.data(), v.rows(), &nrot);
    EXPECT_GT(nrot, 0);
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i) {
            double av = 0.0;
            for (int j = 0; j < n; ++j) av += orig[static_cast<std::size_t>(i * n + j)] * v[j][k];
            EXPECT_NEAR(av, d[static_cast<std::size_t>(k)] * v[i][k], 1e-9);
            double dot = 0.0;
            for (int j = 0; j < n; ++j) dot += v[j][i] * v[j][k];
            EXPECT_NEAR(dot, i == k ? 1.0 : 0.0, 1e-12);
        }
}

TEST(Det3, ExpansionCases) {
    struct Case {
        const char* name;
        double m[9];
        double det;
    } cases[] = {
        {"general", {1, 2, 3, 4, 5, 6, 7, 8, 10}, -3.0},
        {"diagonal", {2, 0, 0, 0, 3, 0, 0, 0, 4}, 24.0},
        {"singular", {1, 2, 3, 2, 4, 6, 0, 1, 1}, 0.0},
        {"row exchange flips the sign", {0, 1, 0, 1, 0, 0, 0, 0, 1}, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(det3(c.m), c.det);
    }
}

}  // namespace
}  // namespace scenediff
