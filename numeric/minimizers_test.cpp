#include "numeric/minimizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "numeric/matrix.h"

namespace scenediff {
namespace {

double parabola(double x) {
    return (x - 2.0) * (x - 2.0);
}
double parabolaSlope(double x) {
    return 2.0 * (x - 2.0);
}
double squareAtZero(double x) {
    return x * x;
}

TEST(OneDimensional, FindTheMinimumOfAParabolaInItsBracket) {
    const double tol = 1e-6;
    double xmin = -1.0;
    {
        SCOPED_TRACE("golden section");
        const double value = goldenSectionMinimize(0.0, 1.0, 5.0, parabola, tol, &xmin);
        EXPECT_NEAR(xmin, 2.0, 4 * tol * 2.0);
        EXPECT_LT(value, 1e-10);
    }
    {
        SCOPED_TRACE("Brent");
        const double value = brentMinimize(0.0, 1.0, 5.0, parabola, tol, &xmin);
        EXPECT_NEAR(xmin, 2.0, 4 * tol * 2.0);
        EXPECT_LT(value, 1e-10);
    }
    {
        SCOPED_TRACE("Brent with the derivative");
        xmin = -1.0;
        const double value =
            brentMinimizeWithDerivative(0.0, 1.0, 5.0, parabola, parabolaSlope, tol, &xmin);
        EXPECT_NEAR(xmin, 2.0, 4 * tol * 2.0);
        EXPECT_LT(value, 1e-10);
    }
    {
        SCOPED_TRACE("golden section ends at a minimum at 0, where the relative rule never holds");
        goldenSectionMinimize(-1.0, 0.3, 2.0, squareAtZero, 1e-8, &xmin);
        EXPECT_NEAR(xmin, 0.0, 1e-8);
    }
}

TEST(OneDimensional, BracketEnclosesTheMinimum) {
    double ax = 10.0, bx = 11.0, cx, fa, fb, fc;  // uphill start: must turn round
    bracketMinimum(&ax, &bx, &cx, &fa, &fb, &fc, parabola);
    EXPECT_LE(fb, fa);
    EXPECT_LE(fb, fc);
    EXPECT_LT(std::fmin(ax, cx), 2.0);
    EXPECT_GT(std::fmax(ax, cx), 2.0);
    EXPECT_EQ(fb, parabola(bx));
}

// Minimum 1.5 at (3, -2), away from the origin and with a nonzero value, so neither a
// start at the origin nor a relative rule at 0 can pass by accident.
double bowl(const double* x) {
    return (x[0] - 3.0) * (x[0] - 3.0) + 4.0 * (x[1] + 2.0) * (x[1] + 2.0) +
           (x[0] - 3.0) * (x[1] + 2.0) + 1.5;
}
double rosenbrock(const double* x) {
    return 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1.0 - x[0]) * (1.0 - x[0]);
}

struct Problem {
    const char* name;
    FunctionN f;
    double start[2];
    double minimum[2];
    double tol;
};
const Problem kProblems[] = {
    {"quadratic bowl", bowl, {0.0, 0.0}, {3.0, -2.0}, 1e-4},
    {"Rosenbrock", rosenbrock, {-1.2, 1.0}, {1.0, 1.0}, 1e-3},
};

TEST(Powell, ReachesTheMinimum) {
    for (const Problem& c : kProblems) {
        SCOPED_TRACE(c.name);
        double p[2] = {c.start[0], c.start[1]};
        DoubleTable xi = allocDoubleTable(2, 2);
        xi[0][0] = xi[1][1] = 1.0;
        int iter = 0;
        double fret = 0.0;
        powellMinimize(p, xi.rows(), 2, 1e-12, &iter, &fret, c.f);
        EXPECT_NEAR(p[0], c.minimum[0], c.tol);
        EXPECT_NEAR(p[1], c.minimum[1], c.tol);
        EXPECT_EQ(fret, c.f(p));
        EXPECT_GT(iter, 0);
        EXPECT_LT(iter, 200);
    }
}

TEST(Simplex, ReachesTheMinimum) {
    for (const Problem& c : kProblems) {
        SCOPED_TRACE(c.name);
        DoubleTable p = allocDoubleTable(2, 3);
        double y[3];
        for (int i = 0; i < 3; ++i) {
            p[i][0] = c.start[0] + (i == 1 ? 0.5 : 0.0);
            p[i][1] = c.start[1] + (i == 2 ? 0.5 : 0.0);
            y[i] = c.f(p[i]);
        }
        int nfunk = 0;
        simplexMinimize(p.rows(), y, 2, 1e-14, c.f, &nfunk);
        EXPECT_NEAR(p[0][0], c.minimum[0], c.tol);
        EXPECT_NEAR(p[0][1], c.minimum[1], c.tol);
        EXPECT_EQ(y[0], c.f(p[0]));
        for (int i = 1; i < 3; ++i) EXPECT_LE(y[0], y[i]);  // the best vertex is row 0
        EXPECT_LT(nfunk, 5000);
    }
}

double flat(const double*) {
    return 7.0;
}
double zero(const double*) {
    return 0.0;
}
double downhill(const double* x) {
    return -x[0];
}

TEST(Simplex, Stops) {
    struct Case {
        const char* name;
        FunctionN f;
        int maxEvaluations;
    } cases[] = {
        {"flat at a nonzero value: at once", flat, 0},
        {"flat at zero, where the relative spread is 0 / 0: at once", zero, 0},
        {"unbounded below: at the evaluation limit", downhill, 5002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleTable p = allocDoubleTable(2, 3);
        double y[3];
        for (int i = 0; i < 3; ++i) {
            p[i][0] = i;
            p[i][1] = 10 * i;
            y[i] = c.f(p[i]);
        }
        int nfunk = -1;
        simplexMinimize(p.rows(), y, 2, 1e-10, c.f, &nfunk);
        EXPECT_LE(nfunk, c.maxEvaluations);
        if (c.maxEvaluations == 0) {
            // Of equal values the last vertex counts as the lowest: it moves to row 0.
            EXPECT_EQ(nfunk, 0);
            EXPECT_EQ(p[0][0], 2.0);
            EXPECT_EQ(p[0][1], 20.0);
            EXPECT_EQ(p[2][0], 0.0);
        } else {
            EXPECT_GE(nfunk, 5000);
            for (int i = 1; i < 3; ++i) EXPECT_LE(y[0], y[i]);
        }
    }
}

double lineBowl(const double* x) {
    return (x[0] - 1.0) * (x[0] - 1.0) + (x[1] - 4.0) * (x[1] - 4.0);
}

TEST(LineMinimize, MovesAlongTheDirectionAndReturnsTheStep) {
    double p[2] = {0.0, 0.0};
    double xi[2] = {1.0, 1.0};  // the minimum along the diagonal is at t = 2.5
    double fret = 0.0;
    lineMinimize(p, xi, 2, &fret, lineBowl);
    EXPECT_NEAR(p[0], 2.5, 1e-4);
    EXPECT_NEAR(p[1], 2.5, 1e-4);
    EXPECT_NEAR(xi[0], 2.5, 1e-4);
    EXPECT_NEAR(fret, 4.5, 1e-7);
}

int vEvaluations = 0;
// |x|, counting its evaluations; past 100000 it throws, so a search that never ends
// fails the test instead of hanging it.
double countedV(double x) {
    if (++vEvaluations > 100000) throw std::runtime_error("the search does not end");
    return std::fabs(x);
}

TEST(OneDimensional, GoldenSectionEndsWhenTheBracketStopsShrinking) {
    // At a minimum at 0 the relative rule (width <= tol (|x1| + |x2|)) never holds, and
    // unlike x^2, |x| does not flatten to exact zeros that end the search by
    // themselves: only the end of the shrinking does. Each step keeps 0.618 of the
    // bracket, so from a width of 3 down to the smallest doubles (about 5e-324) takes
    // some 1550 steps, and one evaluation each.
    vEvaluations = 0;
    double xmin = -1.0;
    double value = -1.0;
    EXPECT_NO_THROW(value = goldenSectionMinimize(-1.0, 0.3, 2.0, countedV, 1e-8, &xmin));
    EXPECT_LE(vEvaluations, 2 + 1600);
    EXPECT_EQ(std::fabs(xmin), value);
    EXPECT_LT(std::fabs(xmin), 1e-300);

    // At a minimum at 2 the relative rule ends it: from the bracket (0, 1, 5) of width
    // 5 to a width of 1e-6 * (|x1| + |x2|), about 4e-6, takes ln(8e-7) / ln(0.618) =
    // 29 steps, not the 75 or so down to the rounding of x.
    vEvaluations = 0;
    EXPECT_NO_THROW(goldenSectionMinimize(
        0.0, 1.0, 5.0, [](double x) { return countedV(x - 2.0); }, 1e-6, &xmin));
    EXPECT_GE(vEvaluations, 2 + 28);
    EXPECT_LE(vEvaluations, 2 + 30);
    EXPECT_NEAR(xmin, 2.0, 1e-5);
}

}  // namespace
}  // namespace scenediff
