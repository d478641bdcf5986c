/*
 * Multiplies and inverts dense matrices whose elements live in shared double tables. A product is
 * summed into a freshly built matrix. An inverse comes from Gauss-Jordan elimination, which
 * overwrites both tables it is given and therefore works on a scratch copy beside the new result.
 * Loop bounds come straight from the stored or passed sizes, with no comparison of shapes.
 */
#include "numeric/matrix.h"

#include <cmath>
#include <utility>
#include <vector>

namespace scenediff {

DoubleTable allocDoubleTable(int cols, int rows) {
    return DoubleTable(cols, rows, 0.0);
}

void freeDoubleTable(DoubleTable& table) {
    table.release();
}

// The table takes its row length first, so r and c change places here: a 1 x 3 matrix becomes one
// row of three elements.
Matrix::Matrix(int r, int c)
    : rows(r), cols(c), data(std::make_shared<DoubleTable>(allocDoubleTable(c, r))) {}

void Matrix::setZero() {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) (*this)[i][j] = 0.0;
}

void Matrix::setIdentity() {
    setZero();
    for (int i = 0; i < rows && i < cols; ++i) (*this)[i][i] = 1.0;
}

Matrix& Matrix::assign(const Matrix& source) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) (*this)[i][j] = source[i][j];
    return *this;
}

Matrix Matrix::inverse() const {
    const int n = rows;
    Matrix result(n, n);
    DoubleTable scratch = allocDoubleTable(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) scratch[i][j] = (*this)[i][j];
    gaussJordanInvert(scratch.rows(), n, result.getData());
    freeDoubleTable(scratch);
    return result;
}

namespace {

// The target must not share storage with an operand, because c[i][j] is cleared and accumulated
// while a and b are still being read. Both callers pass a new matrix.
void multiplyInto(const Matrix& a, const Matrix& b, Matrix& c) {
    const int r = a.rows, k = a.cols, cc = b.cols;
    for (int i = 0; i < r; ++i) {
        for (int j = 0; j < cc; ++j) {
            c[i][j] = 0.0;
            // Each term is stored before the next is added, in this order.
            for (int l = 0; l < k; ++l) c[i][j] = a[i][l] * b[l][j] + c[i][j];
        }
    }
}

}  // namespace

Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix c(a.rows, b.cols);
    multiplyInto(a, b, c);
    return c;
}

std::unique_ptr<Matrix> multiplyNew(const Matrix& a, const Matrix& b) {
    auto c = std::make_unique<Matrix>(a.rows, b.cols);
    multiplyInto(a, b, *c);
    return c;
}

void gaussJordan(double** a, int n, double** b, int m) {
    if (n <= 0) return;
    // An entry is 0 while its column awaits a pivot and 1 afterwards.
    std::vector<int> pivotCount(static_cast<std::size_t>(n), 0);
    std::vector<int> pivotRow(static_cast<std::size_t>(n), 0);
    std::vector<int> pivotCol(static_cast<std::size_t>(n), 0);
    int irow = 0, icol = 0;

    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j) {
            // After each exchange a pivot sits in the row whose index is its column.
            if (pivotCount[static_cast<std::size_t>(j)] == 1) continue;
            for (int k = 0; k < n; ++k) {
                const int count = pivotCount[static_cast<std::size_t>(k)];
                if (count == 0) {
                    // >= takes the last of equal magnitudes in row-major order, and
                    // lets a 0.0 be chosen when nothing larger is left.
                    if (std::fabs(a[j][k]) >= big) {
                        big = std::fabs(a[j][k]);
                        irow = j;
                        icol = k;
                    }
                } else if (count > 1) {
                    return;
                }
            }
        }
        ++pivotCount[static_cast<std::size_t>(icol)];
        if (irow != icol) {
            for (int l = 0; l < n; ++l) std::swap(a[irow][l], a[icol][l]);
            for (int l = 0; l < m; ++l) std::swap(b[irow][l], b[icol][l]);
        }
        pivotRow[static_cast<std::size_t>(i)] = irow;
        pivotCol[static_cast<std::size_t>(i)] = icol;
        if (a[icol][icol] == 0.0) return;
        const double p = 1.0 / a[icol][icol];
        // Putting 1.0 in the pivot's place before scaling leaves 1 / pivot there, so the inverse
        // builds up inside a: a pivot of 4 ends as 0.25.
        a[icol][icol] = 1.0;
        for (int l = 0; l < n; ++l) a[icol][l] *= p;
        for (int l = 0; l < m; ++l) b[icol][l] *= p;
        for (int ll = 0; ll < n; ++ll) {
            if (ll == icol) continue;
            const double d = a[ll][icol];
            a[ll][icol] = 0.0;
            for (int l = 0; l < n; ++l) a[ll][l] -= a[icol][l] * d;
            for (int l = 0; l < m; ++l) b[ll][l] -= b[icol][l] * d;
        }
    }
    // Exchanged rows of A appear as exchanged columns of the inverse, so they are undone last to
    // first. For {0, 1, 1, 0} the first pivot comes from row 1, column 0; swapping those columns
    // here turns the identity into {0, 1, 1, 0}. b needs no such step.
    for (int l = n - 1; l >= 0; --l) {
        const int r = pivotRow[static_cast<std::size_t>(l)];
        const int c = pivotCol[static_cast<std::size_t>(l)];
        if (r != c)
            for (int k = 0; k < n; ++k) std::swap(a[k][r], a[k][c]);
    }
}

void gaussJordanInvert(double** a, int n, double** y) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) y[i][j] = i == j ? 1.0 : 0.0;
    gaussJordan(a, n, y, n);
}

}  // namespace scenediff
