/*
 * Finds minima of plain function pointers in one or several dimensions. The one-dimensional
 * routines expect a bracket, a middle point lying no higher than its two ends, and shrink it.
 * lineMinimize turns a step along a direction into such a problem: it stores the line in a static
 * state, brackets from t = 0 and 1, and runs Brent's method on lineFunction. Powell's method is a
 * sequence of these line searches, while the simplex needs function values at its vertices and no
 * line at all.
 */
#include "numeric/minimizers.h"

#include <cmath>
#include <utility>
#include <vector>

namespace scenediff {

namespace {

// A b of zero counts as positive, so the result is never zero just because b is.
inline double withSign(double a, double b) {
    return b >= 0.0 ? std::fabs(a) : -std::fabs(a);
}

inline std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// The line of the running lineMinimize, read by lineFunction.
struct LineState {
    int n = 0;
    std::vector<double> origin;
    std::vector<double> direction;
    std::vector<double> point;
    FunctionN f = nullptr;
};

// The state is static because a Function1 is a bare function pointer and cannot carry the line
// with it. A lineMinimize started from inside f would overwrite the line of the outer one.
LineState& line() {
    static LineState state;
    return state;
}

}  // namespace

void bracketMinimum(double* ax, double* bx, double* cx, double* fa, double* fb, double* fc,
                    Function1 f) {
    constexpr double Gold = 1.618034;
    constexpr double GrowthLimit = 100.0;
    constexpr double Tiny = 1e-20;
    *fa = f(*ax);
    *fb = f(*bx);
    // After the exchange c is placed beyond b on the falling side. For (x - 2)^2 from 10 and 11
    // the values are 64 and 81, so a = 11, b = 10 and c = 10 - 1.618034 = 8.381966.
    if (*fb > *fa) {  // go downhill from a to b
        std::swap(*ax, *bx);
        std::swap(*fa, *fb);
    }
    *cx = *bx + Gold * (*bx - *ax);
    *fc = f(*cx);
    while (*fb > *fc) {
        // Parabolic extrapolation through a, b, c; Tiny keeps the denominator off zero.
        const double r = (*bx - *ax) * (*fb - *fc);
        const double q = (*bx - *cx) * (*fb - *fa);
        // For an exact parabola u is its extremum. Continuing the example, u = 2 lies between c
        // and the limit near -151.8; it is lower than c, so one more golden step to about -8.33 is
        // taken and the triple ends as (8.38, 2, -8.33).
        double u = *bx - ((*bx - *cx) * q - (*bx - *ax) * r) /
                             (2.0 * withSign(std::fmax(std::fabs(q - r), Tiny), q - r));
        const double ulim = *bx + GrowthLimit * (*cx - *bx);
        double fu;
        // A product of two such differences is positive just when u lies strictly between the
        // points, whichever way the search runs.
        if ((*bx - u) * (u - *cx) > 0.0) {  // parabolic u between b and c
            fu = f(u);
            // Since f(c) is below f(b) inside the loop, a value under f(c) makes u the middle of
            // (b, u, c).
            if (fu < *fc) {
                *ax = *bx;
                *bx = u;
                *fa = *fb;
                *fb = fu;
                return;
            }
            // b is no higher than a, so a u above b closes the bracket as (a, b, u).
            if (fu > *fb) {
                *cx = u;
                *fc = fu;
                return;
            }
            u = *cx + Gold * (*cx - *bx);
            fu = f(u);
        } else if ((*cx - u) * (u - ulim) > 0.0) {  // between c and its limit
            fu = f(u);
            if (fu < *fc) {
                *bx = *cx;
                *cx = u;
                u = *cx + Gold * (*cx - *bx);
                *fb = *fc;
                *fc = fu;
                fu = f(u);
            }
        } else if ((u - ulim) * (ulim - *cx) >= 0.0) {  // beyond the limit: clamp
            u = ulim;
            fu = f(u);
        } else {
            // u fell on b or c, or on the uphill side of b, as happens when the parabola opens
            // downwards; the default growth step replaces it.
            u = *cx + Gold * (*cx - *bx);
            fu = f(u);
        }
        *ax = *bx;
        *bx = *cx;
        *cx = u;
        *fa = *fb;
        *fb = *fc;
        *fc = fu;
    }
}

double goldenSectionMinimize(double ax, double bx, double cx, Function1 f, double tol,
                             double* xmin) {
    // R + C = 1 and R * R is nearly C, so the inner point kept by a step already stands at the
    // golden position of the smaller bracket and each step needs one new evaluation.
    constexpr double R = 0.61803399;
    constexpr double C = 0.38196601;
    double x0 = ax, x3 = cx, x1, x2;
    // The new point goes into the larger of the two segments.
    if (std::fabs(cx - bx) > std::fabs(bx - ax)) {
        x1 = bx;
        // For the bracket (0, 1, 5) the right segment is larger, so x1 = 1 and x2 = 1 + 0.38196601
        // * 4 = 2.527864.
        x2 = bx + C * (cx - bx);
    } else {
        x2 = bx;
        x1 = bx - C * (bx - ax);
    }
    double f1 = f(x1);
    double f2 = f(x2);
    double width = std::fabs(x3 - x0);
    while (width > tol * (std::fabs(x1) + std::fabs(x2))) {
        // A lower x2 puts the minimum to the far side of x1, so x0 is dropped and the points shift
        // before the new x2 is computed. With (x - 2)^2 the values at 1 and 2.527864 are 1 and
        // about 0.279, giving x0 = 1, x1 = 2.527864, x2 = 3.472136. The other branch is the mirror
        // image.
        if (f2 < f1) {
            x0 = x1;
            x1 = x2;
            x2 = R * x1 + C * x3;
            f1 = f2;
            f2 = f(x2);
        } else {
            x3 = x2;
            x2 = x1;
            x1 = R * x2 + C * x0;
            f2 = f1;
            f1 = f(x1);
        }
        // The relative rule alone never holds around a minimum at 0 (or for a tol
        // below the rounding of x); a bracket that stopped shrinking is as small as
        // doubles allow, so that ends the search too.
        const double next = std::fabs(x3 - x0);
        // Written as a negation so that a NaN width ends the loop too.
        if (!(next < width)) break;
        width = next;
    }
    if (f1 < f2) {
        *xmin = x1;
        return f1;
    }
    *xmin = x2;
    return f2;
}

double brentMinimize(double ax, double bx, double cx, Function1 f, double tol, double* xmin) {
    constexpr int MaxIterations = 100;
    constexpr double GoldStep = 0.381966;
    constexpr double Zeps = 1e-10;
    double a = ax < cx ? ax : cx;
    double b = ax > cx ? ax : cx;
    // x is the best point so far, w the second best and v the one before in that ranking; a and b
    // enclose the minimum. All three start at bx, so the first parabola has to wait until they
    // differ.
    double x = bx, w = bx, v = bx;
    double fx = f(x), fw = fx, fv = fx;
    double d = 0.0, e = 0.0;  // e: the step before last
    for (int iter = 0; iter < MaxIterations; ++iter) {
        const double xm = 0.5 * (a + b);
        // Zeps keeps the tolerance above zero when x is at or near 0.
        const double tol1 = tol * std::fabs(x) + Zeps;
        const double tol2 = 2.0 * tol1;
        // |x - xm| + (b - a) / 2 is the distance from x to the farther end, so this stops once
        // both ends are within tol2 of x.
        if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
        if (std::fabs(e) > tol1) {
            // Trial parabola through x, v, w.
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            // The sign now sits in p, which lets the range tests multiply by q instead of
            // dividing. With q at 0 the first test reads |p| >= 0 and sends the step to the golden
            // section before p / q is formed.
            q = std::fabs(q);
            const double etemp = e;
            e = d;
            // Reject the parabola unless it moves less than half the step before last
            // and stays inside (a, b); then a golden-section step instead.
            if (std::fabs(p) >= std::fabs(0.5 * q * etemp) || p <= q * (a - x) ||
                p >= q * (b - x)) {
                e = x >= xm ? a - x : b - x;
                d = GoldStep * e;
            } else {
                d = p / q;
                const double u = x + d;
                // A point almost on an end would hardly shrink the bracket, so the step becomes
                // tol1 towards the middle.
                if (u - a < tol2 || b - u < tol2) d = withSign(tol1, xm - x);
            }
        } else {
            // The step goes into the larger part. e starts at 0, so the first step comes here: for
            // (0, 1, 5) the middle is 2.5, e = 4, d = 1.527864 and u = 2.527864.
            e = x >= xm ? a - x : b - x;
            d = GoldStep * e;
        }
        // Evaluations stay at least about tol1 away from x, since closer values would differ by
        // little more than rounding.
        const double u = std::fabs(d) >= tol1 ? x + d : x + withSign(tol1, d);
        const double fu = f(u);
        if (fu <= fx) {
            if (u >= x)
                a = x;
            else
                b = x;
            // The ranking moves down from the bottom up; setting x or w first would lose the value
            // the next line needs.
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            // Equality with x or w marks a place not yet filled by a distinct point, so u takes it
            // even with a higher value.
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    *xmin = x;
    return fx;
}

double brentMinimizeWithDerivative(double ax, double bx, double cx, Function1 f, Function1 df,
                                   double tol, double* xmin) {
    constexpr int MaxIterations = 100;
    constexpr double Zeps = 1e-10;
    double a = ax < cx ? ax : cx;
    double b = ax > cx ? ax : cx;
    double x = bx, w = bx, v = bx;
    double fx = f(x), fw = fx, fv = fx;
    double dx = df(x), dw = dx, dv = dx;
    double d = 0.0, e = 0.0;
    for (int iter = 0; iter < MaxIterations; ++iter) {
        const double xm = 0.5 * (a + b);
        const double tol1 = tol * std::fabs(x) + Zeps;
        const double tol2 = 2.0 * tol1;
        if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) {
            *xmin = x;
            return fx;
        }
        if (std::fabs(e) > tol1) {
            // Secant steps from the derivatives at w and v; out-of-range ones fail.
            double d1 = 2.0 * (b - a);
            double d2 = d1;
            // This is the zero of the straight line through the two slopes. For (x - 2)^2 with w =
            // 1 and x = 3 the slopes are -2 and 2, so d1 = -2 * 2 / 4 = -1 and the step hits 2
            // exactly.
            if (dw != dx) d1 = (w - x) * dx / (dx - dw);
            if (dv != dx) d2 = (v - x) * dx / (dx - dv);
            const double u1 = x + d1;
            const double u2 = x + d2;
            // A step qualifies if it lands strictly inside (a, b) and does not climb against the
            // slope at x.
            const bool ok1 = (a - u1) * (u1 - b) > 0.0 && dx * d1 <= 0.0;
            const bool ok2 = (a - u2) * (u2 - b) > 0.0 && dx * d2 <= 0.0;
            const double olde = e;
            e = d;
            if (ok1 || ok2) {
                if (ok1 && ok2)
                    d = std::fabs(d1) < std::fabs(d2) ? d1 : d2;
                else if (ok1)
                    d = d1;
                else
                    d = d2;
                // A step longer than half the one before last signals poor convergence and is
                // replaced by a bisection.
                if (std::fabs(d) <= std::fabs(0.5 * olde)) {
                    const double u = x + d;
                    if (u - a < tol2 || b - u < tol2) d = withSign(tol1, xm - x);
                } else {
                    e = dx >= 0.0 ? a - x : b - x;  // bisect towards the downhill side
                    d = 0.5 * e;
                }
            } else {
                e = dx >= 0.0 ? a - x : b - x;
                d = 0.5 * e;
            }
        } else {
            // The first pass bisects, as e is 0. For the parabola in (0, 1, 5) the slope at 1 is
            // -2, so e = 4, d = 2 and u = 3.
            e = dx >= 0.0 ? a - x : b - x;
            d = 0.5 * e;
        }
        double u, fu;
        if (std::fabs(d) >= tol1) {
            u = x + d;
            fu = f(u);
        } else {
            // A minimal step that goes uphill means x is the minimum.
            u = x + withSign(tol1, d);
            fu = f(u);
            if (fu > fx) {
                *xmin = x;
                return fx;
            }
        }
        // The derivative is taken after the uphill test, so the final evaluation does not cost a
        // call of df.
        const double du = df(u);
        if (fu <= fx) {
            if (u >= x)
                a = x;
            else
                b = x;
            v = w;
            fv = fw;
            dv = dw;
            w = x;
            fw = fx;
            dw = dx;
            x = u;
            fx = fu;
            dx = du;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                dv = dw;
                w = u;
                fw = fu;
                dw = du;
            } else if (fu < fv || v == x || v == w) {
                v = u;
                fv = fu;
                dv = du;
            }
        }
    }
    // A minimum whose value is 0.0 returns the same number, so the limit shows just in xmin being
    // left untouched.
    return 0.0;
}

double lineFunction(double t) {
    LineState& s = line();
    // One buffer serves all points of a line search, so f gets the same address each time and must
    // read the point during the call.
    for (int j = 0; j < s.n; ++j) s.point[at(j)] = s.origin[at(j)] + t * s.direction[at(j)];
    return s.f(s.point.data());
}

void lineMinimize(double* p, double* xi, int n, double* fret, FunctionN f) {
    constexpr double Tolerance = 2e-4;
    LineState& s = line();
    s.n = n;
    s.f = f;
    // The line is copied, so p and xi keep their values until the search has ended.
    s.origin.assign(p, p + n);
    s.direction.assign(xi, xi + n);
    s.point.resize(at(n));
    double ax = 0.0, xx = 1.0, bx, fa, fx, fb, xmin = 0.0;
    bracketMinimum(&ax, &xx, &bx, &fa, &fx, &fb, lineFunction);
    *fret = brentMinimize(ax, xx, bx, lineFunction, Tolerance, &xmin);
    for (int j = 0; j < n; ++j) {
        // xi is scaled before it is added, which makes p advance by exactly the step handed back:
        // a minimum at t = 2.5 along (1, 1) moves p by (2.5, 2.5).
        xi[j] *= xmin;
        p[j] += xi[j];
    }
}

void powellMinimize(double* p, double** xi, int n, double ftol, int* iter, double* fret,
                    FunctionN f) {
    constexpr int MaxIterations = 200;
    std::vector<double> p0(p, p + n), pe(at(n)), dir(at(n));
    *fret = f(p);
    *iter = 0;
    for (;;) {
        const double fp = *fret;
        int biggest = -1;  // the direction of the largest decrease
        double largestDecrease = 0.0;
        for (int i = 0; i < n; ++i) {
            // lineMinimize scales the direction it is given, so it works on a copy and the column
            // in xi stays as it was.
            for (int j = 0; j < n; ++j) dir[at(j)] = xi[j][i];
            const double before = *fret;
            lineMinimize(p, dir.data(), n, fret, f);
            if (before - *fret > largestDecrease) {
                largestDecrease = before - *fret;
                biggest = i;
            }
        }
        ++*iter;
        // stops when 2 |fp - fret| <= ftol (|fp| + |fret|)
        if (2.0 * std::fabs(fp - *fret) <= ftol * (std::fabs(fp) + std::fabs(*fret))) return;
        if (*iter >= MaxIterations) return;
        for (int j = 0; j < n; ++j) {
            // pe repeats the whole move of this iteration once more: from (0, 0) to (1, 2) it is
            // (2, 4), with direction (1, 2). p0 is overwritten last because both lines above need
            // the old start.
            pe[at(j)] = 2.0 * p[j] - p0[at(j)];
            dir[at(j)] = p[j] - p0[at(j)];
            p0[at(j)] = p[j];
        }
        const double fe = f(pe.data());
        // Replace the direction of largest decrease by the average direction only when
        // that does not make the set degenerate; none recorded means nothing to replace.
        if (fe < fp && biggest >= 0) {
            const double a = fp - *fret - largestDecrease;
            const double b = fp - fe;
            // With fp = 10, fret = 6, a largest decrease of 3 and fe = 5, t = 2 * 3 * 1 - 3 * 25 =
            // -69 and the direction is replaced. With fe = 9, t = 2 * 7 * 1 - 3 * 1 = 11 and the
            // set stays.
            const double t = 2.0 * (fp - 2.0 * *fret + fe) * (a * a) - largestDecrease * (b * b);
            if (t < 0.0) {
                lineMinimize(p, dir.data(), n, fret, f);
                for (int j = 0; j < n; ++j) {
                    // The last column fills the gap and the new direction goes last. When biggest
                    // is already n - 1 the first copy changes nothing.
                    xi[j][biggest] = xi[j][n - 1];
                    xi[j][n - 1] = dir[at(j)];
                }
            }
        }
    }
}

double simplexTry(double** p, double* y, double* psum, int n, FunctionN f, int worst,
                  double factor) {
    std::vector<double> trial(at(n));
    // The weights give centroid + factor * (worst - centroid), the centroid being that of the
    // other vertices. For (0, 0), (1, 0), (0, 1) with the first as worst and factor -1, a = 1, b =
    // 2 and the trial is (1, 1).
    const double a = (1.0 - factor) / n;
    const double b = a - factor;
    for (int j = 0; j < n; ++j) trial[at(j)] = psum[j] * a - p[worst][j] * b;
    const double value = f(trial.data());
    if (value < y[worst]) {
        y[worst] = value;
        for (int j = 0; j < n; ++j) {
            // The sum is corrected while p still holds the old coordinate.
            psum[j] += trial[at(j)] - p[worst][j];
            p[worst][j] = trial[at(j)];
        }
    }
    return value;
}

namespace {

void vertexSums(double* const* p, int n, std::vector<double>& psum) {
    for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int i = 0; i <= n; ++i) sum += p[i][j];
        psum[at(j)] = sum;
    }
}

// Coordinates and value travel together, so y[i] still belongs to row i; the former row 0 takes
// the place of the best vertex.
void moveToFront(double** p, double* y, int n, int best) {
    std::swap(y[0], y[best]);
    for (int j = 0; j < n; ++j) std::swap(p[0][j], p[best][j]);
}

}  // namespace

void simplexMinimize(double** p, double* y, int n, double ftol, FunctionN f, int* nfunk) {
    constexpr int MaxEvaluations = 5000;
    *nfunk = 0;
    // The ranking below reads y[0] and y[1], so at least two vertices are needed. The values in y
    // must be filled in by the caller and are not counted.
    if (n < 1) return;
    const int vertices = n + 1;
    std::vector<double> psum(at(n));
    vertexSums(p, n, psum);
    for (;;) {
        int lowest = 0, highest, nextHighest;
        if (y[0] > y[1]) {
            highest = 0;
            nextHighest = 1;
        } else {
            highest = 1;
            nextHighest = 0;
        }
        for (int i = 0; i < vertices; ++i) {
            if (y[i] <= y[lowest]) lowest = i;  // of equal values the last one
            if (y[i] > y[highest]) {
                nextHighest = highest;
                highest = i;
            } else if (y[i] > y[nextHighest] && i != highest) {
                // The index test keeps the highest vertex from also becoming the second highest:
                // for y = (5, 3), vertex 0 exceeds y[1] at i = 0 but is the highest itself.
                nextHighest = i;
            }
        }
        const double spread = std::fabs(y[highest] - y[lowest]);
        // stops when 2 |y_high - y_low| / (|y_high| + |y_low|) < ftol; an exactly flat
        // simplex stops too, also at 0.0 where the ratio would be 0 / 0.
        if (spread == 0.0 || 2.0 * spread / (std::fabs(y[highest]) + std::fabs(y[lowest])) < ftol) {
            moveToFront(p, y, n, lowest);
            return;
        }
        // The limit is tested once per pass, so the count can end somewhat above it.
        if (*nfunk >= MaxEvaluations) {
            moveToFront(p, y, n, lowest);
            return;
        }
        *nfunk += 2;
        // Reflect the worst vertex through the centroid of the others.
        double value = simplexTry(p, y, psum.data(), n, f, highest, -1.0);
        if (value <= y[lowest]) {
            // The reflection was accepted, so the highest row already holds the reflected point,
            // and a factor of 2 doubles its distance from the centroid.
            simplexTry(p, y, psum.data(), n, f, highest, 2.0);  // expand
        } else if (value >= y[nextHighest]) {
            // If the reflection improved the worst vertex, this is the reflected value, and the
            // contraction starts from that side.
            const double saved = y[highest];
            value = simplexTry(p, y, psum.data(), n, f, highest, 0.5);  // contract
            if (value >= saved) {
                // Contract every vertex towards the lowest one.
                for (int i = 0; i < vertices; ++i) {
                    if (i == lowest) continue;
                    // psum serves as the buffer for the new vertex here, which is why the sums are
                    // rebuilt afterwards.
                    for (int j = 0; j < n; ++j)
                        p[i][j] = psum[at(j)] = 0.5 * (p[i][j] + p[lowest][j]);
                    y[i] = f(psum.data());
                }
                *nfunk += n;
                vertexSums(p, n, psum);
            }
        } else {
            --*nfunk;  // the reflection alone was used
        }
    }
}

}  // namespace scenediff
