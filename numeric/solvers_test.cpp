/*
 * Checks the dense solvers on small matrices, against hand-computed answers or against the
 * identity that defines each result, such as A x = b or A = U diag(w) V^T. The solvers work in
 * place, so most tests keep the input as a flat row-major vector, load a fresh table from it with
 * tableOf and compare with the vector afterwards. The helper times turns a known solution into a
 * right-hand side. Other cases feed zero rows, indefinite matrices and NaNs to pin down what is
 * left in the outputs when a routine stops early or carries on.
 */
#include "numeric/solvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/matrix.h"

namespace scenediff {
namespace {

// Copies the row-major v into a new table, so element (i, j) comes from v[i * cols + j]. v must
// hold at least rows * cols values, since the index is not checked. The allocator takes the column
// count first, the reverse of this helper's own order.
DoubleTable tableOf(int rows, int cols, const std::vector<double>& v) {
    DoubleTable t = allocDoubleTable(cols, rows);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) t[i][j] = v[static_cast<std::size_t>(i * cols + j)];
    return t;
}

TEST(JacobiEigen, HandComputedCases) {
    // The unit eigenvectors of {2, 1, 1, 2} have components of magnitude sqrt(0.5): (r, -r)
    // belongs to 1 and (r, r) to 3. Stored as columns in row-major order they read {r, r, -r, r}.
    const double r = std::sqrt(0.5);
    struct Case {
        const char* name;
        int n;
        std::vector<double> a;
        std::vector<double> d;  // eigenvalues in diagonal order
        std::vector<double> v;  // eigenvectors as columns, row-major
        // One rotation clears one off-diagonal pair. The 3x3 case has a single nonzero pair, the 4
        // coupling rows 1 and 2, so it also needs exactly one.
        int nrot;
    } cases[] = {
        {"diagonal input converges before any rotation",
         3,
         {4, 0, 0, 0, 1, 0, 0, 0, 2},
         {4, 1, 2},
         {1, 0, 0, 0, 1, 0, 0, 0, 1},
         0},
        {"2x2 needs one rotation", 2, {2, 1, 1, 2}, {1, 3}, {r, r, -r, r}, 1},
        {"3x3 with eigenvalues 2, 5, -5",
         3,
         {2, 0, 0, 0, 3, 4, 0, 4, -3},
         {2, 5, -5},
         {1, 0, 0, 0, 2 / std::sqrt(5.0), -1 / std::sqrt(5.0), 0, 1 / std::sqrt(5.0),
          2 / std::sqrt(5.0)},
         1},
    };
    for (const Case& c : cases) {
        // The checks below run on the same lines for every case, so the trace is what names the
        // failing one.
        SCOPED_TRACE(c.name);
        DoubleTable a = tableOf(c.n, c.n, c.a);
        DoubleTable v = allocDoubleTable(c.n, c.n);
        std::vector<double> d(static_cast<std::size_t>(c.n));
        // Starts at -1 so that the expected 0 of the diagonal case can only come from the routine
        // writing it.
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
            // Only j >= i is computed and then mirrored, which makes the matrix exactly symmetric.
            // The 20 added on the diagonal puts those entries between 10 and 30; entry (0, 0), for
            // instance, is 10 sin(1) + 20, about 28.41.
            const double x = std::sin(1.0 + i * 7 + j * 3) * 10.0 + (i == j ? 20.0 : 0.0);
            a[i][j] = a[j][i] = x;
            // A second copy is needed because jacobiEigen destroys the upper triangle of a, and
            // the products below need the full matrix.
            orig[static_cast<std::size_t>(i * n + j)] = orig[static_cast<std::size_t>(j * n + i)] =
                x;
        }
    DoubleTable v = allocDoubleTable(n, n);
    std::vector<double> d(n);
    int nrot = 0;
    jacobiEigen(a.rows(), n, d.data(), v.rows(), &nrot);
    EXPECT_GT(nrot, 0);
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i) {
            // Row i of A times eigenvector k, which is column k of v; it must equal d[k] times
            // component i of that vector.
            double av = 0.0;
            for (int j = 0; j < n; ++j) av += orig[static_cast<std::size_t>(i * n + j)] * v[j][k];
            EXPECT_NEAR(av, d[static_cast<std::size_t>(k)] * v[i][k], 1e-9);
            // Dot product of columns i and k: 1 for a column with itself, 0 for two different
            // ones.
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
        // Exact equality holds because the entries are small integers, so each product and sum is
        // exact in double. The general case gives 1 * (50 - 48) - 2 * (40 - 42) + 3 * (32 - 35) =
        // 2 + 4 - 9 = -3.
        EXPECT_EQ(det3(c.m), c.det);
    }
}

// Well-conditioned nonsymmetric test matrices, with coordinates of mixed scale.
const std::vector<double> kA3 = {2, -1, 0.5, 4, 3, -2, -1, 7, 10};
// Element (0, 0) is 0, so elimination cannot start without a row exchange. The scaled magnitudes
// of column 0 are 0, 5/5, 2/8 and 1/6, which makes row 1 the first pivot.
const std::vector<double> kA4 = {0, 2, 1, -3, 5, 1, 0, 2, -2, 4, 8, 1, 1, 0, -1, 6};

// Returns A x for a row-major n x n a. The result starts at zero because the products are
// accumulated into it.
std::vector<double> times(const std::vector<double>& a, int n, const std::vector<double>& x) {
    std::vector<double> b(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            b[static_cast<std::size_t>(i)] +=
                a[static_cast<std::size_t>(i * n + j)] * x[static_cast<std::size_t>(j)];
    return b;
}

TEST(LuDecompose, DegenerateRows) {
    {
        SCOPED_TRACE("zero row returns at once, a unchanged, the exchanges the identity");
        const std::vector<double> in = {1, 2, 3, 0, 0, 0, 4, 5, 6};
        DoubleTable a = tableOf(3, 3, in);
        // The -7 entries and the 0.5 below are values the routine does not produce, so the later
        // checks show that both outputs were really written on the early return.
        int indx[3] = {-7, -7, -7};
        double d = 0.5;
        EXPECT_FALSE(luDecompose(a.rows(), 3, indx, &d));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(a[i][j], in[static_cast<std::size_t>(i * 3 + j)]);
        EXPECT_EQ(indx[0], 0);
        EXPECT_EQ(indx[1], 1);
        EXPECT_EQ(indx[2], 2);
        EXPECT_EQ(d, 0.0);  // the determinant d * prod U[i][i] is 0
        // A solve that follows stays inside b (it swapped with the unwritten indices
        // before); its values are meaningless but it must not reach outside.
        double b[3] = {1, 1, 1};
        luSolve(a.rows(), 3, indx, b);
    }
    {
        SCOPED_TRACE("a column of NaNs: every exchange names a row of the matrix");
        const double nan = std::nan("");
        DoubleTable a = tableOf(3, 3, {1, nan, 3, 4, nan, 6, 7, nan, 10});
        int indx[3] = {-7, -7, -7};
        double d = 0.0;
        EXPECT_TRUE(luDecompose(a.rows(), 3, indx, &d));
        for (int i = 0; i < 3; ++i) {
            // Step i may exchange row i only with itself or a later row, so a valid index lies in
            // i..2 even when NaN comparisons decide nothing.
            EXPECT_GE(indx[i], i);
            EXPECT_LT(indx[i], 3);
        }
        // Step 0 pivots on the largest scaled magnitude of column 0: rows scale by 1/3,
        // 1/6 and 1/10, so 1/3, 4/6 and 7/10 give row 2.
        EXPECT_EQ(indx[0], 2);
        // The parity is rebuilt from the recorded exchanges. The leading -1 is the exchange of
        // step 0, and each later step flips the sign when its index differs from its own row.
        EXPECT_EQ(d, -1.0 * (indx[1] == 1 ? 1.0 : -1.0) * (indx[2] == 2 ? 1.0 : -1.0));
        double b[3] = {1, 2, 3};
        luSolve(a.rows(), 3, indx, b);
        // The NaN column makes the later pivots NaN, and back substitution carries that from the
        // last unknown up into the others.
        for (double x : b) EXPECT_TRUE(std::isnan(x));
    }
    {
        SCOPED_TRACE("a regular matrix returns true");
        DoubleTable a = tableOf(2, 2, {2, 1, 1, 3});
        int indx[2];
        double d = 0.0;
        EXPECT_TRUE(luDecompose(a.rows(), 2, indx, &d));
        // Row 0 scales to 2/2 = 1 and row 1 to 1/3, so no rows are exchanged and the parity stays
        // +1.
        EXPECT_EQ(d, 1.0);
    }
    {
        SCOPED_TRACE("rank one: equal scaled magnitudes take the later row, zero pivot 1e-20");
        DoubleTable a = tableOf(2, 2, {1, 2, 2, 4});
        int indx[2];
        double d = 0.0;
        // The scaled magnitudes 1/2 and 2/4 tie, so row 1 moves up and d becomes -1. The
        // multiplier is 1/2 = 0.5, and the last pivot, 2 - 0.5 * 4 = 0, is replaced by 1e-20.
        luDecompose(a.rows(), 2, indx, &d);
        EXPECT_EQ(d, -1.0);
        EXPECT_EQ(indx[0], 1);
        EXPECT_EQ(indx[1], 1);
        EXPECT_EQ(a[0][0], 2.0);
        EXPECT_EQ(a[0][1], 4.0);
        EXPECT_EQ(a[1][0], 0.5);
        EXPECT_EQ(a[1][1], 1e-20);
    }
}

// Each right-hand side is built from a chosen x, so a correct solve must return that x. The three
// methods each load their own table because a factorisation overwrites its input.
TEST(Solvers, RoundTripsRecoverTheSolution) {
    struct Case {
        const char* name;
        int n;
        std::vector<double> a, x;
    } cases[] = {
        {"3x3", 3, kA3, {1, -2, 3}},
        {"4x4 with a zero leading pivot", 4, kA4, {0.5, 0, -1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> b = times(c.a, c.n, c.x);
        {
            SCOPED_TRACE("LU");
            DoubleTable a = tableOf(c.n, c.n, c.a);
            std::vector<int> indx(static_cast<std::size_t>(c.n));
            double d;
            luDecompose(a.rows(), c.n, indx.data(), &d);
            // luSolve replaces the right-hand side by the solution, so it gets a copy; b is needed
            // again for QR.
            std::vector<double> x = b;
            luSolve(a.rows(), c.n, indx.data(), x.data());
            for (int i = 0; i < c.n; ++i)
                EXPECT_NEAR(x[static_cast<std::size_t>(i)], c.x[static_cast<std::size_t>(i)],
                            1e-12);
            // A right-hand side whose leading elements are zero.
            std::vector<double> e(static_cast<std::size_t>(c.n), 0.0);
            e.back() = 1.0;
            std::vector<double> y = e;
            luSolve(a.rows(), c.n, indx.data(), y.data());
            // y has no hand-computed value, so it is multiplied back by A and compared with e.
            const std::vector<double> back = times(c.a, c.n, y);
            for (int i = 0; i < c.n; ++i)
                EXPECT_NEAR(back[static_cast<std::size_t>(i)], e[static_cast<std::size_t>(i)],
                            1e-12);
        }
        {
            SCOPED_TRACE("QR");
            DoubleTable a = tableOf(c.n, c.n, c.a);
            std::vector<double> cc(static_cast<std::size_t>(c.n)), d(static_cast<std::size_t>(c.n));
            int sing = -1;
            qrDecompose(a.rows(), c.n, cc.data(), d.data(), &sing);
            EXPECT_EQ(sing, 0);
            std::vector<double> x = b;
            qrSolve(a.rows(), c.n, cc.data(), d.data(), x.data());
            for (int i = 0; i < c.n; ++i)
                EXPECT_NEAR(x[static_cast<std::size_t>(i)], c.x[static_cast<std::size_t>(i)],
                            1e-12);
        }
        {
            SCOPED_TRACE("Cholesky on A^T A");
            // Cholesky needs a symmetric positive-definite matrix, which A^T A is for any
            // nonsingular A. Entry (i, j) is the dot product of columns i and j of A; for the 3x3
            // case entry (0, 0) is 4 + 16 + 1 = 21.
            std::vector<double> ata(static_cast<std::size_t>(c.n * c.n), 0.0);
            for (int i = 0; i < c.n; ++i)
                for (int j = 0; j < c.n; ++j)
                    for (int k = 0; k < c.n; ++k)
                        ata[static_cast<std::size_t>(i * c.n + j)] +=
                            c.a[static_cast<std::size_t>(k * c.n + i)] *
                            c.a[static_cast<std::size_t>(k * c.n + j)];
            const std::vector<double> rhs = times(ata, c.n, c.x);
            DoubleTable a = tableOf(c.n, c.n, ata);
            std::vector<double> p(static_cast<std::size_t>(c.n)), x(static_cast<std::size_t>(c.n));
            choleskyDecompose(a.rows(), c.n, p.data());
            choleskySolve(a.rows(), c.n, p.data(), rhs.data(), x.data());
            // The tolerance is wider than for LU and QR because forming A^T A squares the
            // condition number.
            for (int i = 0; i < c.n; ++i)
                EXPECT_NEAR(x[static_cast<std::size_t>(i)], c.x[static_cast<std::size_t>(i)],
                            1e-10);
            // The upper triangle is only read.
            for (int i = 0; i < c.n; ++i)
                for (int j = i; j < c.n; ++j)
                    EXPECT_EQ(a[i][j], ata[static_cast<std::size_t>(i * c.n + j)]);
        }
    }
}

TEST(Solvers, DegenerateInputsReturnQuietly) {
    {
        SCOPED_TRACE("Cholesky of an indefinite matrix stops at the bad diagonal");
        // The first diagonal gives p[0] = sqrt(4) = 2 and the element below it 2 / 2 = 1. The
        // second term is then -1 - 1 = -2, so the routine returns before writing p[1], which keeps
        // its -9.
        DoubleTable a = tableOf(2, 2, {4, 2, 2, -1});
        double p[2] = {-9, -9};
        choleskyDecompose(a.rows(), 2, p);
        EXPECT_EQ(p[0], 2.0);
        EXPECT_EQ(p[1], -9.0);
    }
    {
        SCOPED_TRACE("QR with a zero column flags singularity and keeps going");
        DoubleTable a = tableOf(3, 3, {0, 1, 2, 0, 3, 4, 0, 5, 7});
        double c[3], d[3];
        int sing = 0;
        qrDecompose(a.rows(), 3, c, d, &sing);
        EXPECT_EQ(sing, 1);
        EXPECT_EQ(c[0], 0.0);
        EXPECT_EQ(d[0], 0.0);
        // Step 1 works on the remaining column (3, 5), so d[1] has magnitude sqrt(34).
        EXPECT_NE(d[1], 0.0);
        // The zero reflection is skipped, so b is not flooded with NaNs: the part of b
        // the nonsingular block determines stays finite.
        double b[3] = {1, 2, 3};
        qrSolve(a.rows(), 3, c, d, b);
        // b[0] is left out because its diagonal element d[0] is 0, which leaves that unknown
        // undetermined.
        EXPECT_TRUE(std::isfinite(b[1]));
        EXPECT_TRUE(std::isfinite(b[2]));
    }
}

// The product of the factors is compared with A, which holds whatever order the singular values
// come in. Only V is tested for orthogonality: in the wide case U has four columns of length two,
// which cannot all be orthonormal.
TEST(SvdDecompose, RebuildsAFromTheFactors) {
    struct Case {
        const char* name;
        int m, n;
        std::vector<double> a;
    } cases[] = {
        {"square", 3, 3, kA3},
        {"tall 5x3", 5, 3, {1, 2, 3, 4, 5, 6, 7, 8, 10, -1, 0, 2, 3, -3, 1}},
        {"rank deficient", 3, 3, {1, 2, 3, 2, 4, 6, 1, 0, 1}},
        {"wide 2x4", 2, 4, {1, 2, 0, -1, 3, 1, 4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleTable u = tableOf(c.m, c.n, c.a);
        DoubleTable v = allocDoubleTable(c.n, c.n);
        std::vector<double> w(static_cast<std::size_t>(c.n));
        svdDecompose(u.rows(), c.m, c.n, w.data(), v.rows());
        for (double s : w) EXPECT_GE(s, 0.0);
        for (int i = 0; i < c.m; ++i)
            for (int j = 0; j < c.n; ++j) {
                double s = 0.0;
                // V is stored untransposed, so the element of V^T at (k, j) is read as v[j][k].
                for (int k = 0; k < c.n; ++k)
                    s += u[i][k] * w[static_cast<std::size_t>(k)] * v[j][k];
                EXPECT_NEAR(s, c.a[static_cast<std::size_t>(i * c.n + j)], 1e-12) << i << "," << j;
            }
        // V is orthogonal.
        for (int i = 0; i < c.n; ++i)
            for (int j = 0; j < c.n; ++j) {
                double s = 0.0;
                for (int k = 0; k < c.n; ++k) s += v[k][i] * v[k][j];
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
            }
    }
}

TEST(Hypotenuse, AvoidsOverflow) {
    EXPECT_EQ(hypotenuse(0.0, 0.0), 0.0);
    EXPECT_EQ(hypotenuse(-3.0, 4.0), 5.0);
    // Squaring 3e200 directly would exceed the double range of about 1.8e308. The allowed 1e186 is
    // a relative error of 2e-15.
    EXPECT_NEAR(hypotenuse(3e200, 4e200), 5e200, 1e186);
}

// Solves one symmetric matrix by two independent routes. Both destroy their input, hence the twin
// tables a and b. tridiagonalReduce must run first: it leaves its orthogonal matrix in a, which
// tridiagonalEigen then turns into eigenvectors of the original matrix.
TEST(TridiagonalEigen, AgreesWithJacobi) {
    const int n = 5;
    DoubleTable a = allocDoubleTable(n, n);
    DoubleTable b = allocDoubleTable(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            a[i][j] = a[j][i] = b[i][j] = b[j][i] = std::cos(i * 3.0 + j) * 4 + (i == j ? i : 0);
    std::vector<double> d(n), e(n);
    tridiagonalReduce(a.rows(), n, d.data(), e.data());
    EXPECT_EQ(e[0], 0.0);
    tridiagonalEigen(d.data(), e.data(), n, a.rows());

    DoubleTable v = allocDoubleTable(n, n);
    std::vector<double> dj(n);
    int nrot;
    jacobiEigen(b.rows(), n, dj.data(), v.rows(), &nrot);
    for (int k = 0; k < n; ++k) {
        // Match eigenvalue k of the QL result to the nearest Jacobi eigenvalue; the
        // eigenvectors agree up to sign.
        int best = 0;
        for (int j = 1; j < n; ++j)
            if (std::fabs(dj[static_cast<std::size_t>(j)] - d[static_cast<std::size_t>(k)]) <
                std::fabs(dj[static_cast<std::size_t>(best)] - d[static_cast<std::size_t>(k)]))
                best = j;
        EXPECT_NEAR(d[static_cast<std::size_t>(k)], dj[static_cast<std::size_t>(best)], 1e-11);
        double dot = 0.0;
        for (int i = 0; i < n; ++i) dot += a[i][k] * v[i][best];
        // For two unit vectors a dot product of magnitude 1 means they are parallel, whichever way
        // each one points.
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-11);
    }
}

TEST(Det3Table, MatchesDet3) {
    const double m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    DoubleTable t = tableOf(3, 3, std::vector<double>(m, m + 9));
    EXPECT_EQ(det3Table(t.rows()), det3(m));
    EXPECT_EQ(det3Table(t.rows()), -3.0);
}

TEST(CubicRoots, Cases) {
    struct Case {
        const char* name;
        double a3, a2, a1, a0;
        // The count decides how roots is read: with 3 they are three real roots, with 1 a real
        // root followed by the real part and imaginary magnitude of the pair.
        int count;
        double roots[3];
        // The three-root cases need 1e-7 because of the shortened 2 pi in the formula; the others
        // are held to 1e-12.
        double tol;
    } cases[] = {
        {"three real roots, trigonometric order", 1, -6, 11, -6, 3, {1, 3, 2}, 1e-7},
        {"scaled leading coefficient", -2, 12, -22, 12, 3, {1, 3, 2}, 1e-7},
        {"x^3 - 1: one real root and a complex pair",
         1,
         0,
         0,
         -1,
         1,
         {1, -0.5, std::sqrt(0.75)},
         1e-12},
        {"x^3 + 1: imaginary part is still a magnitude",
         1,
         0,
         0,
         1,
         1,
         {-1, 0.5, std::sqrt(0.75)},
         1e-12},
        {"triple root", 1, -3, 3, -1, 1, {1, 1, 0}, 1e-12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double roots[3] = {-99, -99, -99};
        int count = 0;
        cubicRoots(c.a3, c.a2, c.a1, c.a0, roots, &count);
        EXPECT_EQ(count, c.count);
        // All three slots are checked even when count is 1, since the pair is stored in the last
        // two. The triple root of (x - 1)^3 is reported that way, as 1 and the pair 1 +/- 0i.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(roots[i], c.roots[i], c.tol) << "root " << i;
    }
}

}  // namespace
}  // namespace scenediff

namespace scenediff {
namespace {

TEST(SvdDecompose, NaNInputReturnsWithoutLeavingItsTables) {
    // A NaN never compares true in the negligibility tests, so no singular value
    // converges; the split search still ends at the first row (never reading before w
    // or rv1, which the sanitizer build would see), and the QR loop gives up after 30
    // iterations instead of running on.
    struct Case {
        const char* name;
        int m, n;
        std::vector<double> a;
    } cases[] = {
        {"one NaN in a 3x3", 3, 3, {1, 2, 3, 4, std::nan(""), 6, 7, 8, 10}},
        {"all NaN 2x2", 2, 2, {std::nan(""), std::nan(""), std::nan(""), std::nan("")}},
        {"NaN in a tall 4x2", 4, 2, {1, 2, 3, std::nan(""), 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleTable u = tableOf(c.m, c.n, c.a);
        DoubleTable v = allocDoubleTable(c.n, c.n);
        // Filled with -1 so that a NaN found afterwards must have been written by the routine.
        std::vector<double> w(static_cast<std::size_t>(c.n), -1.0);
        svdDecompose(u.rows(), c.m, c.n, w.data(), v.rows());
        bool anyNaN = false;
        for (double x : w) anyNaN = anyNaN || std::isnan(x);
        EXPECT_TRUE(anyNaN);  // the NaN reaches the singular values; nothing is invented
    }
}

}  // namespace
}  // namespace scenediff
