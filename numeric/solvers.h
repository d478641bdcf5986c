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

}  // namespace scenediff
