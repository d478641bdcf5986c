#pragma once
// Dense linear solvers and decompositions beside the Matrix type. Conventions shared
// by every routine here: double precision, 0-based indices, square matrices as double
// tables (double**, e.g. Table<double>::rows()), vectors as plain double arrays. Each
// routine works in place on what it is given, allocates only its own scratch, prints
// nothing and reports no error: where the classical algorithm would stop with an
// error it returns quietly, leaving its outputs as far as they were computed.

namespace scenediff {

// Eigenvalues and eigenvectors of the real symmetric n x n matrix a by the cyclic
// Jacobi method with thresholds. Reads the diagonal and strict upper triangle of a;
// the upper triangle is destroyed, the diagonal and lower triangle are left as they
// were. d gets the eigenvalues in diagonal order (unsorted), column i of v the unit
// eigenvector of d[i], nrot the number of rotations. Gives up silently after 50 sweeps.
void jacobiEigen(double** a, int n, double* d, double** v, int* nrot);

// Determinant of the 3x3 matrix m held as nine doubles row by row, expanded along the
// first row in a fixed order so that every caller gets the same rounding.
double det3(const double* m);

// LU decomposition with partial pivoting on row-scaled magnitudes (each row scaled by
// the reciprocal of its largest magnitude; of equal scaled magnitudes the later row
// wins). The factors overwrite a: unit-diagonal L below the diagonal, U on and above
// it. indx[i] is the row exchanged with row i at step i; d is +1 or -1, the parity of
// the exchanges. A row of exact zeros (or of NaNs only) returns false at once with a
// unchanged, indx the identity (no exchanges) and d = 0.0, so the determinant
// d * prod U[i][i] is 0; otherwise returns true. A zero pivot is replaced by 1e-20 and
// the decomposition goes on.
bool luDecompose(double** a, int n, int* indx, double* d);
// Solves A x = b with the factors and exchanges of luDecompose; b becomes x.
void luSolve(double** a, int n, const int* indx, double* b);

// Singular value decomposition A = U diag(w) V^T of the m x n table a by Householder
// bidiagonalisation and implicit-shift QR. U overwrites a, v (n x n) gets V itself,
// not transposed; every w[k] >= 0, unsorted. Returns silently when a singular value
// needs a 30th QR iteration.
void svdDecompose(double** a, int m, int n, double* w, double** v);

// sqrt(x^2 + y^2) without overflow or destructive underflow: the larger magnitude
// times sqrt(1 + (smaller / larger)^2); 0.0 when both are 0.
double hypotenuse(double x, double y);

// Cholesky factor L of the symmetric positive-definite a, of which the upper triangle
// is read: L below the diagonal overwrites the lower triangle, its diagonal goes to p.
// Returns at once when a diagonal term is <= 0.0 (not positive definite).
void choleskyDecompose(double** a, int n, double* p);
// Solves A x = b with the factor of choleskyDecompose; a, p and b are left untouched.
void choleskySolve(double* const* a, int n, const double* p, const double* b, double* x);

// QR decomposition of a by Householder reflections: R above the diagonal of a with
// its diagonal in d, the reflection vectors below (and on) the diagonal with their
// scale factors in c (c[n-1] is not used). A column whose remaining elements are all
// 0.0 sets sing = 1 with c and d of that step 0.0 and the decomposition goes on;
// sing = 1 also when the last diagonal element is 0.0.
void qrDecompose(double** a, int n, double* c, double* d, int* sing);
// Solves A x = b with the output of qrDecompose: Q^T b, then upperTriangularSolve;
// b becomes x. A reflection recorded as zero (c = 0) is the identity and is skipped.
void qrSolve(double* const* a, int n, const double* c, const double* d, double* b);
// Back substitution R x = b from the last row up, R's off-diagonal part above the
// diagonal of a and its diagonal in d; b becomes x.
void upperTriangularSolve(double* const* a, int n, const double* d, double* b);

// Householder reduction of the symmetric a to tridiagonal form: d the diagonal, e the
// subdiagonal (e[i] couples rows i - 1 and i, e[0] = 0.0), and the accumulated
// orthogonal matrix in a, ready to be handed to tridiagonalEigen as z.
void tridiagonalReduce(double** a, int n, double* d, double* e);
// Eigenvalues (into d, unsorted) and eigenvectors (columns of z) of the symmetric
// tridiagonal matrix (d, e) by QL with implicit shifts; e is laid out as
// tridiagonalReduce leaves it and is destroyed. z starts as the identity, or as the
// matrix of tridiagonalReduce to get the eigenvectors of the original matrix. Returns
// silently when an eigenvalue needs a 30th iteration.
void tridiagonalEigen(double* d, double* e, int n, double** z);

// Determinant of a 3x3 double table, the same expansion and rounding as det3.
double det3Table(double* const* a);

// Real roots of a3 x^3 + a2 x^2 + a1 x + a0. Three real roots: count = 3 and roots
// holds them in the trigonometric order (the 2 pi of the formula is 6.2831852, so the
// last two carry an error near 1e-7). Otherwise count = 1: roots[0] is the real root,
// roots[1] the real part and roots[2] the magnitude of the imaginary part of the
// complex pair. a3 must be nonzero.
void cubicRoots(double a3, double a2, double a1, double a0, double* roots, int* count);

}  // namespace scenediff
