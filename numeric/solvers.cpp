/*
 * Dense linear algebra on row-pointer tables, plus a cubic root finder: symmetric eigenproblems,
 * singular values, and LU, Cholesky and QR factorisations with their solvers. A factorisation
 * writes its factors into the caller's matrix and side arrays, and the matching solver needs both
 * unchanged: luDecompose before luSolve, choleskyDecompose before choleskySolve, qrDecompose
 * before qrSolve, which ends in upperTriangularSolve. In the same way tridiagonalReduce prepares
 * the d, e and matrix that tridiagonalEigen takes. No state outlives a call; working storage is
 * local.
 */
#include "numeric/solvers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace scenediff {

namespace {

// One Jacobi plane rotation of the pair (x, y), both read before either is written.
// |a| carrying the sign of b (b = 0 counts as positive).
inline double withSign(double a, double b) {
    return b >= 0.0 ? std::fabs(a) : -std::fabs(a);
}

// Clamps a negative n to 0, because casting it to size_t directly would request an enormous
// vector.
inline std::vector<double> scratch(int n) {
    return std::vector<double>(static_cast<std::size_t>(std::max(n, 0)), 0.0);
}

// With tau = sn / (1 + c), sn * tau equals 1 - c, so this is x' = c*x - sn*y and y' = c*y + sn*x
// written as small corrections to the old values, which loses less to rounding.
inline void rotatePair(double& x, double& y, double sn, double tau) {
    const double g = x;
    const double h = y;
    x = g - sn * (h + g * tau);
    y = h + sn * (g - h * tau);
}

}  // namespace

// Cyclic Jacobi method for a symmetric matrix. It reads the diagonal and upper triangle of a and
// destroys the part above the diagonal; the lower triangle is never touched. d receives the
// eigenvalues in no particular order, column i of v the unit eigenvector for d[i], and nrot the
// number of rotations made.
void jacobiEigen(double** a, int n, double* d, double** v, int* nrot) {
    *nrot = 0;
    if (n <= 0) return;
    const std::size_t size = static_cast<std::size_t>(n);
    // b holds the diagonal as of the start of a sweep and z the sum of the changes made to it
    // during the sweep.
    std::vector<double> b(size), z(size, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) v[i][j] = i == j ? 1.0 : 0.0;
        b[static_cast<std::size_t>(i)] = d[i] = a[i][i];
    }
    for (int sweep = 0; sweep < 50; ++sweep) {
        double offDiagonal = 0.0;
        for (int p = 0; p < n - 1; ++p)
            for (int q = p + 1; q < n; ++q) offDiagonal += std::fabs(a[p][q]);
        // Only an exact zero ends the run: the rotations drive the upper triangle to
        // zeros (or underflow), and the 50-sweep bound covers the rest.
        if (offDiagonal == 0.0) return;
        // Early sweeps skip the small elements so that the large ones go first.
        const double threshold = sweep < 4 ? 0.2 * offDiagonal / (n * n) : 0.0;
        for (int p = 0; p < n - 1; ++p) {
            for (int q = p + 1; q < n; ++q) {
                // The factor 100 makes the drop test below strict: an element goes only if even a
                // hundred times its size vanishes when added to either diagonal entry.
                const double g = 100.0 * std::fabs(a[p][q]);
                // Late in the run an element below the precision of both diagonal
                // entries is simply dropped instead of rotated.
                if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) &&
                    std::fabs(d[q]) + g == std::fabs(d[q])) {
                    a[p][q] = 0.0;
                } else if (std::fabs(a[p][q]) > threshold) {
                    double h = d[q] - d[p];
                    double tn;
                    // When h dwarfs the element, theta * theta could overflow; a / h is the limit
                    // of the formula below for large theta.
                    if (std::fabs(h) + g == std::fabs(h)) {
                        tn = a[p][q] / h;
                    } else {
                        const double theta = 0.5 * h / a[p][q];
                        // This is the smaller root of t*t + 2*theta*t - 1 = 0, so the angle stays
                        // within 45 degrees. For the matrix {2, 1; 1, 2}, h and theta are 0, tn is
                        // 1, and the diagonal becomes 1 and 3.
                        tn = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                        if (theta < 0.0) tn = -tn;
                    }
                    const double c = 1.0 / std::sqrt(1.0 + tn * tn);
                    const double sn = tn * c;
                    const double tau = sn / (1.0 + c);
                    h = tn * a[p][q];
                    z[static_cast<std::size_t>(p)] -= h;
                    z[static_cast<std::size_t>(q)] += h;
                    d[p] -= h;
                    d[q] += h;
                    a[p][q] = 0.0;
                    // The three loops cover the rows above p, the stretch between p and q, and the
                    // columns beyond q. The index order changes between them so that each access
                    // stays in the upper triangle.
                    for (int j = 0; j < p; ++j) rotatePair(a[j][p], a[j][q], sn, tau);
                    for (int j = p + 1; j < q; ++j) rotatePair(a[p][j], a[j][q], sn, tau);
                    for (int j = q + 1; j < n; ++j) rotatePair(a[p][j], a[q][j], sn, tau);
                    for (int j = 0; j < n; ++j) rotatePair(v[j][p], v[j][q], sn, tau);
                    ++*nrot;
                }
            }
        }
        // The diagonal is refreshed from the accumulated corrections once per sweep,
        // which keeps the rounding of many small updates out of d.
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            b[k] += z[k];
            d[i] = b[k];
            z[k] = 0.0;
        }
    }
}

// Expands along the first row; m holds the nine entries row by row.
double det3(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// LU factorisation in place with scaled partial pivoting. Afterwards U sits on and above the
// diagonal and L below it, its unit diagonal not stored. indx[j] is the row exchanged with row j
// at step j, and d is 1 or -1 for an even or odd number of exchanges, so d times the diagonal
// product is the determinant.
bool luDecompose(double** a, int n, int* indx, double* d) {
    constexpr double Tiny = 1e-20;
    std::vector<double> rowScale = scratch(n);
    *d = 1.0;
    for (int i = 0; i < n; ++i) indx[i] = i;  // no exchange until a step makes one
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j) big = std::max(big, std::fabs(a[i][j]));
        if (big == 0.0) {
            // Singular: nothing has been written to a yet; the identity exchanges keep
            // a following luSolve inside b, and d = 0 carries the zero determinant.
            *d = 0.0;
            return false;
        }
        rowScale[static_cast<std::size_t>(i)] = 1.0 / big;
    }
    for (int j = 0; j < n; ++j) {
        // Entries above the diagonal become column j of U. Each sum uses only entries of this
        // column already finished higher up, so i must run downwards.
        for (int i = 0; i < j; ++i) {
            double sum = a[i][j];
            for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
        }
        // The pivot row starts as row j itself, so a column of NaNs (no scaled
        // magnitude compares >= 0) still names a valid row.
        int imax = j;
        double big = 0.0;
        for (int i = j; i < n; ++i) {
            double sum = a[i][j];
            for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
            // Scaling judges a pivot relative to its own row: with rows {1, 1} and {100, 1000},
            // the first column gives 1 against 0.1, and row 0 stays the pivot although 100 is
            // larger.
            const double scaled = rowScale[static_cast<std::size_t>(i)] * std::fabs(sum);
            if (scaled >= big) {  // >=: of equal scaled magnitudes the later row wins
                big = scaled;
                imax = i;
            }
        }
        if (j != imax) {
            // The whole row moves, including the multipliers already stored left of column j, so
            // that L matches the exchanged order.
            for (int k = 0; k < n; ++k) std::swap(a[imax][k], a[j][k]);
            *d = -*d;
            // Only this direction is needed: rowScale[j] is not read again, since later steps look
            // at rows beyond j.
            rowScale[static_cast<std::size_t>(imax)] = rowScale[static_cast<std::size_t>(j)];
        }
        indx[j] = imax;
        // An exact zero pivot is replaced so that the divisions stay finite. The function still
        // returns true, as for {1, 1; 1, 1}, whose second pivot is 1 - 1 = 0.
        if (a[j][j] == 0.0) a[j][j] = Tiny;
        if (j != n - 1) {
            const double inv = 1.0 / a[j][j];
            for (int i = j + 1; i < n; ++i) a[i][j] *= inv;
        }
    }
    return true;
}

// Solves in place, b going in as the right-hand side and coming out as the solution. a and indx
// are only read, so one factorisation serves many right-hand sides.
void luSolve(double** a, int n, const int* indx, double* b) {
    // The exchanges of the steps commute with the forward substitution up to step i,
    // so they are applied first, in step order.
    for (int i = 0; i < n; ++i) std::swap(b[indx[i]], b[i]);
    // Forward substitution needs no division because the diagonal of L is 1.
    for (int i = 0; i < n; ++i) {
        double sum = b[i];
        for (int j = 0; j < i; ++j) sum -= a[i][j] * b[j];
        b[i] = sum;
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = b[i];
        for (int j = i + 1; j < n; ++j) sum -= a[i][j] * b[j];
        b[i] = sum / a[i][i];
    }
}

double hypotenuse(double x, double y) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (ax > ay) {
        const double r = ay / ax;
        return ax * std::sqrt(1.0 + r * r);
    }
    // ay is the larger one here, so zero means both are zero and the division below would be 0 /
    // 0.
    if (ay == 0.0) return 0.0;
    const double r = ax / ay;
    return ay * std::sqrt(1.0 + r * r);
}

// Factors the m by n matrix a into U * diag(w) * V^T. a is overwritten by U, w receives n values
// in no sorted order, and v receives V itself, not its transpose. The steps are reduction to
// bidiagonal form, accumulation of both sets of reflections, then shifted QR passes on the
// bidiagonal.
void svdDecompose(double** a, int m, int n, double* w, double** v) {
    if (m <= 0 || n <= 0) return;
    std::vector<double> rv1 = scratch(n);
    double g = 0.0, scale = 0.0, anorm = 0.0, s = 0.0, f = 0.0, h = 0.0;
    int l = 0;
    // Householder reduction to bidiagonal form: w the diagonal, rv1 the superdiagonal.
    for (int i = 0; i < n; ++i) {
        l = i + 1;
        // scale and g still come from the row step of the previous pass, so rv1[i] couples w[i -
        // 1] and w[i]; for i = 0 it is zero.
        rv1[static_cast<std::size_t>(i)] = scale * g;
        g = s = scale = 0.0;
        if (i < m) {
            for (int k = i; k < m; ++k) scale += std::fabs(a[k][i]);
            // Dividing by the column sum keeps the squares from overflowing or underflowing. A
            // zero column needs no reflection and leaves w[i] at 0.
            if (scale != 0.0) {
                for (int k = i; k < m; ++k) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                f = a[i][i];
                // Taking the sign opposite to f makes f - g add magnitudes instead of cancelling.
                // Column (3, 4) has scale 7, f = 3/7 and g = -5/7, so w[i] becomes -5; signs are
                // settled at convergence.
                g = -withSign(std::sqrt(s), f);
                h = f * g - s;
                a[i][i] = f - g;
                for (int j = l; j < n; ++j) {
                    s = 0.0;
                    for (int k = i; k < m; ++k) s += a[k][i] * a[k][j];
                    f = s / h;
                    for (int k = i; k < m; ++k) a[k][j] += f * a[k][i];
                }
                for (int k = i; k < m; ++k) a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0;
        if (i < m && i != n - 1) {
            for (int k = l; k < n; ++k) scale += std::fabs(a[i][k]);
            if (scale != 0.0) {
                for (int k = l; k < n; ++k) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                f = a[i][l];
                g = -withSign(std::sqrt(s), f);
                h = f * g - s;
                a[i][l] = f - g;
                // The entries of rv1 from l on serve as workspace here; each gets its final value
                // when its own pass begins.
                for (int k = l; k < n; ++k) rv1[static_cast<std::size_t>(k)] = a[i][k] / h;
                for (int j = l; j < m; ++j) {
                    s = 0.0;
                    for (int k = l; k < n; ++k) s += a[j][k] * a[i][k];
                    for (int k = l; k < n; ++k) a[j][k] += s * rv1[static_cast<std::size_t>(k)];
                }
                for (int k = l; k < n; ++k) a[i][k] *= scale;
            }
        }
        // The largest row sum of the bidiagonal matrix sets the scale for the later tests of the
        // form x + anorm == anorm, which treat x as zero once it is lost in rounding.
        anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[static_cast<std::size_t>(i)]));
    }
    // Accumulation of the right-hand transformations into v.
    for (int i = n - 1; i >= 0; --i) {
        if (i < n - 1) {
            if (g != 0.0) {
                // Double division avoids a possible underflow.
                for (int j = l; j < n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
                for (int j = l; j < n; ++j) {
                    s = 0.0;
                    for (int k = l; k < n; ++k) s += a[i][k] * v[k][j];
                    for (int k = l; k < n; ++k) v[k][j] += s * v[k][i];
                }
            }
            for (int j = l; j < n; ++j) v[i][j] = v[j][i] = 0.0;
        }
        v[i][i] = 1.0;
        // g and l carry over to the next lower i, where a nonzero g says that row i was reflected
        // and l marks where its vector begins.
        g = rv1[static_cast<std::size_t>(i)];
        l = i;
    }
    // Accumulation of the left-hand transformations into a (which becomes U).
    for (int i = std::min(m, n) - 1; i >= 0; --i) {
        l = i + 1;
        g = w[i];
        for (int j = l; j < n; ++j) a[i][j] = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j < n; ++j) {
                s = 0.0;
                for (int k = l; k < m; ++k) s += a[k][i] * a[k][j];
                f = (s / a[i][i]) * g;
                for (int k = i; k < m; ++k) a[k][j] += f * a[k][i];
            }
            for (int j = i; j < m; ++j) a[j][i] *= g;
        } else {
            // A zero w[i] offers nothing to divide by; after the increment below, the column from
            // row i down is a unit vector.
            for (int j = i; j < m; ++j) a[j][i] = 0.0;
        }
        ++a[i][i];
    }
    // Diagonalisation of the bidiagonal form, one singular value at a time from the last.
    for (int k = n - 1; k >= 0; --k) {
        for (int its = 1; its <= 30; ++its) {
            bool cancel = true;
            int nm = 0;
            // Searches upwards for the start of the block that ends at k. A negligible rv1[l]
            // splits the matrix cleanly; a negligible w[l - 1] splits it too, but rv1[l] must
            // first be rotated away.
            for (l = k; l >= 0; --l) {
                nm = l - 1;
                // rv1[0] is always 0.0, so l = 0 splits; testing l == 0 first keeps a
                // NaN (which compares false) from reaching w[-1].
                if (l == 0 || std::fabs(rv1[static_cast<std::size_t>(l)]) + anorm == anorm) {
                    cancel = false;
                    break;
                }
                if (std::fabs(w[nm]) + anorm == anorm) break;
            }
            if (cancel) {
                // w[nm] is negligible: cancel rv1[l] by rotations from the left.
                double c = 0.0;
                s = 1.0;
                for (int i = l; i <= k; ++i) {
                    f = s * rv1[static_cast<std::size_t>(i)];
                    rv1[static_cast<std::size_t>(i)] = c * rv1[static_cast<std::size_t>(i)];
                    if (std::fabs(f) + anorm == anorm) break;
                    g = w[i];
                    h = hypotenuse(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    // The same rotation goes into columns nm and i of U, so that the product of
                    // the three factors stays unchanged.
                    for (int j = 0; j < m; ++j) {
                        const double y = a[j][nm];
                        const double z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            double z = w[k];
            if (l == k) {  // converged: make the singular value non-negative
                if (z < 0.0) {
                    // Flipping the sign of w[k] together with column k of v leaves the product U *
                    // diag(w) * V^T the same.
                    w[k] = -z;
                    for (int j = 0; j < n; ++j) v[j][k] = -v[j][k];
                }
                break;
            }
            // The last pass only tests for convergence. If that fails the function returns at
            // once, with w[0] to w[k] as the iteration left them.
            if (its == 30) return;
            // Shift from the bottom 2x2 minor.
            double x = w[l];
            nm = k - 1;
            double y = w[nm];
            g = rv1[static_cast<std::size_t>(nm)];
            h = rv1[static_cast<std::size_t>(k)];
            // Differences of squares are written as products, which loses fewer digits when the
            // two values are close.
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = hypotenuse(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + withSign(g, f))) - h)) / x;
            // Next QR transformation.
            double c = 1.0;
            s = 1.0;
            // Each step applies one rotation from the right, recorded in v, and one from the left,
            // recorded in a. Together they push the unwanted element one place down until it
            // leaves the block at k.
            for (int j = l; j <= nm; ++j) {
                const int i = j + 1;
                g = rv1[static_cast<std::size_t>(i)];
                y = w[i];
                h = s * g;
                g = c * g;
                z = hypotenuse(f, h);
                rv1[static_cast<std::size_t>(j)] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 0; jj < n; ++jj) {
                    x = v[jj][j];
                    z = v[jj][i];
                    v[jj][j] = x * c + z * s;
                    v[jj][i] = z * c - x * s;
                }
                z = hypotenuse(f, h);
                w[j] = z;
                if (z != 0.0) {  // the rotation can be arbitrary when z = 0
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 0; jj < m; ++jj) {
                    y = a[jj][j];
                    z = a[jj][i];
                    a[jj][j] = y * c + z * s;
                    a[jj][i] = z * c - y * s;
                }
            }
            // Stores the block's new ends for the next pass: the coupling above l is gone, and
            // rv1[k] shrinks from pass to pass as w[k] converges.
            rv1[static_cast<std::size_t>(l)] = 0.0;
            rv1[static_cast<std::size_t>(k)] = f;
            w[k] = x;
        }
    }
}

// Reads the diagonal and upper triangle of a and leaves them intact; L goes strictly below the
// diagonal, with its own diagonal in p. For {4, 2; 2, 5}, p[0] = 2, a[1][0] = 2 / 2 = 1 and p[1] =
// sqrt(5 - 1) = 2.
void choleskyDecompose(double** a, int n, double* p) {
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            double sum = a[i][j];
            for (int k = i - 1; k >= 0; --k) sum -= a[i][k] * a[j][k];
            if (i == j) {
                // On this exit p[i] and the entries after it keep whatever they held before the
                // call.
                if (sum <= 0.0) return;  // not positive definite
                p[i] = std::sqrt(sum);
            } else {
                a[j][i] = sum / p[i];
            }
        }
    }
}

// Solves L*y = b and then L^T*x = y, with y kept in x. b[i] is read just before x[i] is written
// and not again, so b and x may be the same array.
void choleskySolve(double* const* a, int n, const double* p, const double* b, double* x) {
    for (int i = 0; i < n; ++i) {
        double sum = b[i];
        for (int k = i - 1; k >= 0; --k) sum -= a[i][k] * x[k];
        x[i] = sum / p[i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = x[i];
        // a[k][i] walks down column i of L, which is row i of its transpose; the upper triangle
        // still holds the original matrix and must not be used.
        for (int k = i + 1; k < n; ++k) sum -= a[k][i] * x[k];
        x[i] = sum / p[i];
    }
}

// Householder QR in place. R lies above the diagonal of a with its diagonal in d, while the
// reflection vectors take the diagonal and the part below. c[k] is half the squared length of
// vector k; c[n - 1] is not written. sing becomes 1 if a diagonal element of R is zero, but the
// factorisation still runs to the end.
void qrDecompose(double** a, int n, double* c, double* d, int* sing) {
    *sing = 0;
    if (n <= 0) return;
    for (int k = 0; k < n - 1; ++k) {
        double scale = 0.0;
        for (int i = k; i < n; ++i) scale = std::max(scale, std::fabs(a[i][k]));
        if (scale == 0.0) {
            *sing = 1;
            c[k] = d[k] = 0.0;
        } else {
            for (int i = k; i < n; ++i) a[i][k] /= scale;
            double sum = 0.0;
            for (int i = k; i < n; ++i) sum += a[i][k] * a[i][k];
            // sigma takes the sign of the diagonal element, so the sum below cannot cancel. Column
            // (3, 4) scales to (0.75, 1), giving sigma = 1.25, c = 1.25 * 2 = 2.5 and d = -4 *
            // 1.25 = -5.
            const double sigma = withSign(std::sqrt(sum), a[k][k]);
            a[k][k] += sigma;
            c[k] = sigma * a[k][k];
            d[k] = -scale * sigma;
            for (int j = k + 1; j < n; ++j) {
                sum = 0.0;
                for (int i = k; i < n; ++i) sum += a[i][k] * a[i][j];
                const double tau = sum / c[k];
                for (int i = k; i < n; ++i) a[i][j] -= tau * a[i][k];
            }
        }
    }
    d[n - 1] = a[n - 1][n - 1];
    if (d[n - 1] == 0.0) *sing = 1;
}

// Applies the reflections to b in the order they were made, which gives Q^T * b, then solves with
// R. b is replaced by the solution.
void qrSolve(double* const* a, int n, const double* c, const double* d, double* b) {
    for (int j = 0; j < n - 1; ++j) {
        // A zero column was left unreflected by qrDecompose: its step is the identity,
        // and dividing by its c = 0 would only fill b with NaNs.
        if (c[j] == 0.0) continue;
        double sum = 0.0;
        for (int i = j; i < n; ++i) sum += a[i][j] * b[i];
        const double tau = sum / c[j];
        for (int i = j; i < n; ++i) b[i] -= tau * a[i][j];
    }
    upperTriangularSolve(a, n, d, b);
}

// Back substitution that takes the diagonal from d, because in the output of qrDecompose the
// diagonal of a holds reflection vectors. The entries of d must be nonzero for a finite result.
void upperTriangularSolve(double* const* a, int n, const double* d, double* b) {
    if (n <= 0) return;
    b[n - 1] /= d[n - 1];
    for (int i = n - 2; i >= 0; --i) {
        double sum = 0.0;
        for (int j = i + 1; j < n; ++j) sum += a[i][j] * b[j];
        b[i] = (b[i] - sum) / d[i];
    }
}

// Reduces a symmetric matrix to tridiagonal form by Householder reflections, reading only its
// lower triangle and diagonal. d receives the diagonal, e[1] to e[n - 1] the subdiagonal with e[0]
// = 0, and a becomes the orthogonal matrix that performs the reduction, ready to pass to
// tridiagonalEigen as z.
void tridiagonalReduce(double** a, int n, double* d, double* e) {
    if (n <= 0) return;
    for (int i = n - 1; i >= 1; --i) {
        const int l = i - 1;
        double h = 0.0;
        double scale = 0.0;
        if (l > 0) {
            for (int k = 0; k <= l; ++k) scale += std::fabs(a[i][k]);
            if (scale == 0.0) {  // row already reduced: skip the transformation
                e[i] = a[i][l];
            } else {
                for (int k = 0; k <= l; ++k) {
                    a[i][k] /= scale;
                    h += a[i][k] * a[i][k];
                }
                double f = a[i][l];
                double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
                e[i] = scale * g;
                // This leaves h at half the squared length of the reflection vector, the divisor
                // used in the steps below.
                h -= f * g;
                a[i][l] = f - g;
                f = 0.0;
                for (int j = 0; j <= l; ++j) {
                    a[j][i] = a[i][j] / h;  // kept for the accumulation below
                    g = 0.0;
                    for (int k = 0; k <= j; ++k) g += a[j][k] * a[i][k];
                    for (int k = j + 1; k <= l; ++k) g += a[k][j] * a[i][k];
                    // The entries of e up to l are free as workspace, since only those from i on
                    // are final at this point.
                    e[j] = g / h;
                    f += e[j] * a[i][j];
                }
                const double hh = f / (h + h);
                for (int j = 0; j <= l; ++j) {
                    f = a[i][j];
                    e[j] = g = e[j] - hh * f;
                    // Only the lower triangle is updated. It needs e[k] for k up to j, which is
                    // why e[j] is corrected just before this loop.
                    for (int k = 0; k <= j; ++k) a[j][k] -= (f * e[k] + g * a[i][k]);
                }
            }
        } else {
            e[i] = a[i][l];
        }
        // d[i] holds h for now, as a mark for the accumulation below; the real diagonal replaces
        // it there.
        d[i] = h;
    }
    d[0] = 0.0;
    e[0] = 0.0;
    // Accumulate the transformations; d[i] != 0 marks a row that was transformed.
    for (int i = 0; i < n; ++i) {
        const int l = i - 1;
        if (d[i] != 0.0) {
            for (int j = 0; j <= l; ++j) {
                double g = 0.0;
                for (int k = 0; k <= l; ++k) g += a[i][k] * a[k][j];
                // Column i above the diagonal holds the vector already divided by h, so no
                // division is needed here.
                for (int k = 0; k <= l; ++k) a[k][j] -= g * a[k][i];
            }
        }
        d[i] = a[i][i];
        // Turns row and column i into those of the identity, so that the next reflection acts on a
        // finished leading block.
        a[i][i] = 1.0;
        for (int j = 0; j <= l; ++j) a[j][i] = a[i][j] = 0.0;
    }
}

// QL iteration with implicit shifts. d becomes the eigenvalues in no sorted order, e is destroyed,
// and column k of z belongs to d[k]. Pass the matrix from tridiagonalReduce as z for eigenvectors
// of the original matrix, or the identity for those of the tridiagonal one.
void tridiagonalEigen(double* d, double* e, int n, double** z) {
    if (n <= 0) return;
    // Renumber the subdiagonal so that e[i] couples rows i and i + 1.
    for (int i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    for (int l = 0; l < n; ++l) {
        int iter = 0;
        int m;
        do {
            // Look for a negligible subdiagonal element to split the matrix.
            for (m = l; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                // If no element is negligible the loop ends at m = n - 1, where e is 0. Finding m
                // equal to l means that d[l] has converged.
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m != l) {
                // Returns on the 30th count for one eigenvalue, leaving d and z as they stand.
                if (++iter == 30) return;
                double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
                double r = hypotenuse(g, 1.0);
                // g becomes d[m] minus a shift estimated from the 2x2 block at l; matching the
                // signs in the denominator avoids cancellation.
                g = d[m] - d[l] + e[l] / (g + withSign(r, g));
                double s = 1.0, c = 1.0, p = 0.0;
                int i;
                for (i = m - 1; i >= l; --i) {
                    double f = s * e[i];
                    const double b = c * e[i];
                    e[i + 1] = (r = hypotenuse(f, g));
                    if (r == 0.0) {  // recover from underflow
                        d[i + 1] -= p;
                        e[m] = 0.0;
                        break;
                    }
                    s = f / r;
                    c = g / r;
                    g = d[i + 1] - p;
                    r = (d[i] - g) * s + 2.0 * c * b;
                    d[i + 1] = g + (p = s * r);
                    g = c * r - b;
                    for (int k = 0; k < n; ++k) {
                        f = z[k][i + 1];
                        z[k][i + 1] = s * z[k][i] + c * f;
                        z[k][i] = c * z[k][i] - s * f;
                    }
                }
                // i >= l tells an early break from a completed sweep. The continue jumps to the
                // loop condition, which holds as m differs from l, so the split search starts
                // again.
                if (r == 0.0 && i >= l) continue;
                d[l] -= p;
                e[l] = g;
                e[m] = 0.0;
            }
        } while (m != l);
    }
}

double det3Table(double* const* a) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// Solves a3*x^3 + a2*x^2 + a1*x + a0 = 0 for nonzero a3. With count 3 the roots are real and
// unsorted: x^3 - 6x^2 + 11x - 6 gives about 1, 3, 2. With count 1, roots[0] is real, and roots[1]
// and roots[2] are the real part and the size of the imaginary part of the other two.
void cubicRoots(double a3, double a2, double a1, double a0, double* roots, int* count) {
    const double p = a2 / a3;
    const double q = a1 / a3;
    const double r = a0 / a3;
    const double bigQ = (p * p - 3.0 * q) / 9.0;
    const double bigR = (2.0 * p * p * p - 9.0 * p * q + 27.0 * r) / 54.0;
    const double q3 = bigQ * bigQ * bigQ;
    // A double root makes both sides equal and takes the other branch: x^3 - 3x + 2 has bigQ =
    // bigR = 1 and yields -2, 1 and 0, the repeated root 1 having no imaginary part.
    if (bigR * bigR - q3 < 0.0) {
        *count = 3;
        // R^2 < Q^3 bounds the ratio by 1, but the rounding of the square root can
        // push it a hair past; acos would then give NaN roots.
        const double ratio = std::min(1.0, std::max(-1.0, bigR / std::sqrt(q3)));
        const double theta = std::acos(ratio);
        const double m = -2.0 * std::sqrt(bigQ);
        constexpr double TwoPi = 6.2831852;  // the system's constant, not full precision
        roots[0] = m * std::cos(theta / 3.0) - p / 3.0;
        roots[1] = m * std::cos((theta + TwoPi) / 3.0) - p / 3.0;
        roots[2] = m * std::cos((theta - TwoPi) / 3.0) - p / 3.0;
    } else {
        *count = 1;
        const double sign = bigR > 0.0 ? 1.0 : (bigR < 0.0 ? -1.0 : 0.0);
        const double u = -sign * std::pow(std::fabs(bigR) + std::sqrt(bigR * bigR - q3), 1.0 / 3.0);
        // The guard avoids 0 / 0 at a triple root, where bigQ and bigR vanish. For x^3 - 1, bigR =
        // -0.5 gives u = 1 and v = 0, hence 1, -0.5 and about 0.866.
        const double v = std::fabs(u) > 1e-10 ? bigQ / u : 0.0;
        roots[0] = u + v - p / 3.0;
        roots[1] = -(u + v) / 2.0 - p / 3.0;
        // A magnitude: u - v is negative whenever R > 0.
        roots[2] = std::fabs(std::sqrt(0.75) * (u - v));
    }
}

}  // namespace scenediff
