#pragma once
// Dense matrices of doubles: the 3x3 transforms and 1x3 homogeneous row vectors of
// the system, the raw double tables of the least-squares fits, and Gauss-Jordan
// elimination with full pivoting. Indices are 0-based, storage row-major, and no
// routine reports an error: shapes are the callers' to meet.

#include <memory>

#include "numeric/table.h"

namespace scenediff {

using DoubleTable = Table<double>;

// A zeroed double table of rows x cols (row length first).
DoubleTable allocDoubleTable(int cols, int rows);
// Releases the block, then the row table.
void freeDoubleTable(DoubleTable& table);

// Handle of rows, cols and a double table. Copies share the elements: a change made
// through one copy is seen through every other, and the storage is freed when the
// last handle goes. Elements move between matrices only through assign().
class Matrix {
  public:
    Matrix(int rows, int cols);

    void setZero();
    // setZero, then (i, i) = 1 for i < rows.
    void setIdentity();
    // Copies the receiver's shape worth of elements from source (which is at least
    // that large) and returns the receiver.
    Matrix& assign(const Matrix& source);
    // A new matrix holding the Gauss-Jordan inverse; the receiver is unchanged.
    // Singular input returns, without any sign, the identity as transformed by the
    // elimination steps completed before the zero pivot.
    Matrix inverse() const;

    int getRows() const { return rows; }
    int getCols() const { return cols; }
    double** getData() const { return data->rows(); }
    double* operator[](int i) const { return data->rows()[i]; }

    int rows;
    int cols;
    std::shared_ptr<DoubleTable> data;
};

// A * B as a new matrix (B.rows == A.cols is the caller's to meet); operands untouched.
Matrix multiply(const Matrix& a, const Matrix& b);
// The same product handed over as a new object owned by the caller.
std::unique_ptr<Matrix> multiplyNew(const Matrix& a, const Matrix& b);

// Solves A X = B in place for m right-hand sides: b (n x m) becomes X and a (n x n)
// becomes the inverse of A. Returns early, with the partial elimination left in a
// and b, when a pivot is exactly 0.0 or a column is pivoted twice; no threshold.
void gaussJordan(double** a, int n, double** b, int m);
// Sets y to the identity, then gaussJordan(a, n, y, n).
void gaussJordanInvert(double** a, int n, double** y);

}  // namespace scenediff
