#pragma once
// Minimisers over caller-supplied functions: one-dimensional bracketing, golden
// section and Brent's method, line minimisation, Powell's direction-set method and the
// downhill simplex. 0-based indices, double precision; reaching an iteration or
// evaluation limit returns quietly with the state of that moment.

namespace scenediff {

using Function1 = double (*)(double);
using FunctionN = double (*)(const double*);

// Walks downhill from ax, bx until (ax, bx, cx) brackets a minimum: f(bx) no greater
// than f(ax) and f(cx). Steps grow by the golden factor 1.618034, parabolic steps are
// limited to 100 times the current interval. fa, fb, fc get the values at the three.
void bracketMinimum(double* ax, double* bx, double* cx, double* fa, double* fb, double* fc,
                    Function1 f);

// Golden-section search in the bracket (ax, bx, cx); returns f(xmin). Stops when the
// bracket width is at most tol * (|x1| + |x2|) of the two inner points, or when the
// bracket no longer shrinks (a minimum at 0 or a tol below the rounding of x).
double goldenSectionMinimize(double ax, double bx, double cx, Function1 f, double tol,
                             double* xmin);

// Brent's method (parabolic steps, golden-section steps of ratio 0.381966) in the
// bracket; fractional tolerance tol, absolute 1e-10. Returns f(xmin); after 100
// iterations returns the best point and value so far.
double brentMinimize(double ax, double bx, double cx, Function1 f, double tol, double* xmin);

// Brent's method using the derivative df for secant steps. After 100 iterations it
// returns 0.0 and leaves xmin unset: the one minimiser that signals its limit.
double brentMinimizeWithDerivative(double ax, double bx, double cx, Function1 f, Function1 df,
                                   double tol, double* xmin);

// Minimises f along p + t xi (bracket from t = 0 and 1, Brent with tolerance 2e-4):
// p moves to the minimum, xi becomes the step taken, fret the value there. Keeps the
// line in process-wide state that lineFunction reads, so it is not reentrant.
void lineMinimize(double* p, double* xi, int n, double* fret, FunctionN f);
// f(origin + t * direction) for the line of the running lineMinimize.
double lineFunction(double t);

// Powell's direction-set method from p with the n directions in the columns of xi
// (updated as the method runs). p gets the minimum, fret its value, iter the iterations
// done. Stops when 2 |fp - fret| <= ftol (|fp| + |fret|), fp the value at the start of
// the iteration; returns after 200 iterations.
void powellMinimize(double* p, double** xi, int n, double ftol, int* iter, double* fret,
                    FunctionN f);

// Downhill simplex on the n + 1 vertices in the rows of p with their values in y.
// Stops when 2 |y_high - y_low| / (|y_high| + |y_low|) < ftol, or when the values are
// all equal; returns once 5000 evaluations are counted. On every return the best vertex
// is row 0 of p with its value in y[0]; nfunk counts the evaluations.
void simplexMinimize(double** p, double* y, int n, double ftol, FunctionN f, int* nfunk);
// Trial point a * (sum of vertices) - b * p[worst], a = (1 - factor) / n, b = a - factor;
// it replaces the worst vertex (and psum is updated) when its value is below the worst.
// Returns the value at the trial point.
double simplexTry(double** p, double* y, double* psum, int n, FunctionN f, int worst,
                  double factor);

}  // namespace scenediff
