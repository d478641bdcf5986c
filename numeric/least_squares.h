#pragma once
// Damped least squares (Levenberg-Marquardt) with its text dumps, and the covariance
// rearrangement of a fit that held some parameters fixed.

#include <string>

namespace scenediff {

// Fills the n model values for the m parameters; data is passed through untouched.
using ModelFunction = void (*)(int data, const double* params, double* model, int m, int n);
// Fills the n x m table J, J[j][i] being the derivative of model value j by parameter i.
using JacobianFunction = void (*)(int data, const double* params, double** J, int m, int n);

// Fits params (m, in/out) to the n observations y by minimising the squared residuals
// y - model. Each pass solves (G + lambda I) delta = g with G = J^T J, g = J^T r, by
// gaussJordan; a step that lowers the error is taken and divides lambda (from 0.001)
// by 10, a rejected one multiplies it by 10. Returns once an accepted step changes the
// error by no more than 0.1 % of it, after 30 rejected passes in a row (lambda has
// then grown by 1e30: the fit sits at a minimum, e.g. started at the solution), or
// after 1000 passes. On return params, model and residual (n each) belong to the
// last accepted parameters. J is the caller's n x m table. Every pass that computes G
// writes g to "beta.txt" ("%10.7f \n" each) and G to "alfa.txt" (each element
// "%10.7f ", each row ended by "\n"), and every pass writes the damped G to
// "alfa0.txt" in the same form; the files go to `directory` (empty: the working
// directory). A file that cannot be opened is skipped with a notice on standard error.
void levenbergMarquardtFit(int data, const double* y, double* params, int m, int n, double** J,
                           double* residual, double* model, ModelFunction modelFn,
                           JacobianFunction jacobianFn, const std::string& directory = "");

// Indices from 1: zeroes rows and columns mfit + 1 .. mtotal of covar, then spreads the
// mfit x mfit covariance of the fitted parameters (held in the leading block) to the
// rows and columns of the parameters whose flags[j] is nonzero. Flags beyond the
// first mfit from the top are ignored, so nothing is written outside 1..mtotal.
void sortCovariance(double** covar, int mtotal, const int* flags, int mfit);

}  // namespace scenediff
