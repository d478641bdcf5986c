/*
 * Moves points through 3x3 transforms, measures how well matches agree with them, and fits rigid,
 * affine and projective models by least squares. The residual functions fill a caller's error
 * array in single precision, while the affine and projective fits accumulate in double.
 * fitHomography normalises the coordinates, lets normalisedDlt solve for the matrix and maps the
 * result back to pixels. fitIsDetermined looks only at the A positions and tells whether such a
 * fit has enough spread to rest on; the fits do not call it, so that check is left to their
 * callers.
 */
#include "align/transform_models.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "numeric/solvers.h"

namespace scenediff {

void transformPoint(const Matrix& M, int x, int y, float& outX, float& outY) {
    const float u = static_cast<float>(M[0][0] * x + M[0][1] * y + M[0][2]);
    const float v = static_cast<float>(M[1][0] * x + M[1][1] * y + M[1][2]);
    const float w = static_cast<float>(M[2][0] * x + M[2][1] * y + M[2][2]);
    // A zero w is not intercepted: the float division gives an infinity or NaN, which callers
    // receive as the position.
    outX = u / w;
    outY = v / w;
}

void affineResiduals(const Match* matches, float* err, int n, const Matrix& M, float thr,
                     int* flags, int* support) {
    // The coefficients are rounded to float once, before the loop, so each residual is measured
    // against the same rounded model.
    const float a00 = static_cast<float>(M[0][0]), a01 = static_cast<float>(M[0][1]),
                a02 = static_cast<float>(M[0][2]);
    const float a10 = static_cast<float>(M[1][0]), a11 = static_cast<float>(M[1][1]),
                a12 = static_cast<float>(M[1][2]);
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const Match& m = matches[i];
        const float xA = static_cast<float>(m.xA), yA = static_cast<float>(m.yA);
        // The terms are subtracted one after the other in float, so regrouping them could change
        // the last bits and with them a decision close to the threshold.
        const float ex = static_cast<float>(m.xB) - xA * a00 - yA * a01 - a02;
        const float ey = static_cast<float>(m.yB) - xA * a10 - yA * a11 - a12;
        err[i] = ex * ex + ey * ey;
        if (flags != nullptr) {
            // Strict: a residual equal to the threshold, or NaN, is an outlier.
            flags[i] = thr > err[i] ? 1 : 0;
            count += flags[i];
        }
    }
    // The count is kept only while flags are written, so *support stays untouched when flags is
    // null.
    if (flags != nullptr && support != nullptr) *support = count;
}

double transferError(const Match* matches, float* err, int n, const Matrix& M) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        float x = 0.0f, y = 0.0f;
        transformPoint(M, matches[i].xA, matches[i].yA, x, y);
        const float dx = static_cast<float>(matches[i].xB) - x;
        const float dy = static_cast<float>(matches[i].yB) - y;
        err[i] = dx * dx + dy * dy;
        // An infinite or NaN error carries into the sum, so one match sent to infinity is enough
        // to make the total non-finite.
        sum += err[i];
    }
    return sum;
}

float fitAffine3(const Match* matches, int n, Matrix& M, float* err) {
    // Avoids the division by a zero count below; err is not written in this case.
    if (n <= 0) {
        M.setIdentity();
        return std::numeric_limits<float>::quiet_NaN();
    }
    const float count = static_cast<float>(n);
    float sxA = 0.0f, syA = 0.0f, sxB = 0.0f, syB = 0.0f;
    for (int i = 0; i < n; ++i) {
        sxA += static_cast<float>(matches[i].xA);
        syA += static_cast<float>(matches[i].yA);
        sxB += static_cast<float>(matches[i].xB);
        syB += static_cast<float>(matches[i].yB);
    }
    const float mxA = sxA / count, myA = syA / count, mxB = sxB / count, myB = syB / count;
    // The centred coordinates are recomputed where they are used rather than kept in
    // arrays: the same float values, and no bound on n.
    float s1 = 0.0f, s2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = static_cast<float>(matches[i].xA) - mxA;
        const float ay = static_cast<float>(matches[i].yA) - myA;
        const float bx = static_cast<float>(matches[i].xB) - mxB;
        const float by = static_cast<float>(matches[i].yB) - myB;
        // With B = (c ax + s ay, -s ax + c ay) the first term adds s |a|^2 and the second c |a|^2,
        // so s1 / s2 is the tangent of the angle. The sign of s1 matches the layout of M, with s
        // in the upper right.
        s1 += bx * ay - ax * by;
        s2 += ax * bx + ay * by;
    }
    // The one-argument arctangent: the angle stays within (-90, +90) degrees.
    const float angle = s2 == 0.0f ? 0.0f : std::atan(s1 / s2);
    const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
    const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
    // The translation carries the rotated centroid of A onto the centroid of B.
    const float tx = mxB - mxA * c - myA * s;
    const float ty = mxA * s + myB - myA * c;
    M[0][0] = c;
    M[0][1] = s;
    M[0][2] = tx;
    M[1][0] = -s;
    M[1][1] = c;
    M[1][2] = ty;
    M[2][0] = 0.0;
    M[2][1] = 0.0;
    M[2][2] = 1.0;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float xA = static_cast<float>(matches[i].xA), yA = static_cast<float>(matches[i].yA);
        const float ex = static_cast<float>(matches[i].xB) - xA * c - yA * s - tx;
        // The plus sign before xA * s comes from M[1][0] being -s.
        const float ey = static_cast<float>(matches[i].yB) + xA * s - yA * c - ty;
        const float e = ex * ex + ey * ey;
        if (err != nullptr) err[i] = e;
        sum += e;
    }
    return sum / count;
}

void fitAffine(const Match* matches, int n, Matrix& M) {
    fitAffineFlagged(matches, n, nullptr, M);
}

// Each match adds the outer product of (x, y, 1) to N and its displacement times (x, y, 1) to R.
// Both tables are summed into with +=, so they must start at zero.
void fitAffineFlagged(const Match* matches, int n, const int* flags, Matrix& M) {
    DoubleTable N = allocDoubleTable(3, 3);
    DoubleTable R = allocDoubleTable(2, 3);  // 3 rows of (dx, dy) right-hand sides
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (flags != nullptr && !flags[i]) continue;
        ++used;
        const double x = matches[i].xA, y = matches[i].yA;
        // Converted before subtracting, so the difference of two far apart int coordinates cannot
        // overflow.
        const double dx = static_cast<double>(matches[i].xB) - matches[i].xA;
        const double dy = static_cast<double>(matches[i].yB) - matches[i].yA;
        N[0][0] += x * x;
        N[0][1] += x * y;
        N[0][2] += x;
        N[1][1] += y * y;
        N[1][2] += y;
        R[0][0] += dx * x;
        R[1][0] += dx * y;
        R[2][0] += dx;
        R[0][1] += dy * x;
        R[1][1] += dy * y;
        R[2][1] += dy;
    }
    N[2][2] = used;
    // The loop fills the upper triangle; the solver gets the full symmetric matrix.
    N[1][0] = N[0][1];
    N[2][0] = N[0][2];
    N[2][1] = N[1][2];
    // Solves in place: afterwards R holds the unknowns, column 0 for dx and column 1 for dy.
    gaussJordan(N.rows(), 3, R.rows(), 2);
    // Solving for the displacement keeps the unknowns small next to the identity.
    M.setIdentity();
    // For x' = 2x + y + 7 the displacement is x + y + 7, so column 0 of R is (1, 1, 7) and adding
    // it to the identity row gives (2, 1, 7).
    for (int j = 0; j < 3; ++j) {
        M[0][j] += R[j][0];
        M[1][j] += R[j][1];
    }
}

namespace {

// Mean and half the variance (no square root) of one coordinate of the matches:
// squares as exact integer products, sums in double.
void meanAndScale(const Match* matches, int n, std::int32_t Match::*field, double& mean,
                  double& scale) {
    double sum = 0.0, sumSq = 0.0;
    for (int i = 0; i < n; ++i) {
        const long long v = matches[i].*field;
        sum += static_cast<double>(v);
        sumSq += static_cast<double>(v * v);
    }
    mean = sum / n;
    // Coordinates 0 and 10 give mean 5 and (50 - 25) * 0.5 = 12.5. Equal coordinates give 0, by
    // which fitHomography then divides.
    scale = (sumSq / n - mean * mean) * 0.5;
}

// Represents x = sx * t + mx and y = sy * u + my, taking a normalised position back to pixels.
Matrix normaliserInverse(double sx, double mx, double sy, double my) {
    Matrix m(3, 3);
    m[0][0] = sx;
    m[0][2] = mx;
    m[1][1] = sy;
    m[1][2] = my;
    m[2][2] = 1.0;
    return m;
}

}  // namespace

void fitHomography(const Match* matches, int n, Matrix& M) {
    double mxA, sxA, myA, syA, mxB, sxB, myB, syB;
    meanAndScale(matches, n, &Match::xA, mxA, sxA);
    meanAndScale(matches, n, &Match::yA, myA, syA);
    meanAndScale(matches, n, &Match::xB, mxB, sxB);
    meanAndScale(matches, n, &Match::yB, myB, syB);
    // iK1, iK2 map normalised coordinates back to pixels of A and B.
    const Matrix iK1 = normaliserInverse(sxA, mxA, syA, myA);
    const Matrix iK2 = normaliserInverse(sxB, mxB, syB, myB);
    const Matrix K1 = iK1.inverse();

    // Clamping n keeps a negative count from turning into a huge unsigned size.
    std::vector<double> t(static_cast<std::size_t>(std::max(n, 0))), u(t.size()), v(t.size()),
        w(t.size());
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // The same mapping as K1, applied by hand to each coordinate; the two must stay in step,
        // or the product at the end no longer undoes the normalisation.
        t[k] = (matches[i].xA - mxA) / sxA;
        u[k] = (matches[i].yA - myA) / syA;
        v[k] = (matches[i].xB - mxB) / sxB;
        w[k] = (matches[i].yB - myB) / syB;
    }
    Matrix dU(3, 3);
    normalisedDlt(t.data(), u.data(), v.data(), w.data(), n, dU);
    // Read from the right: pixels of A to normalised A, to normalised B, to pixels of B. dU has
    // determinant 1 but the product in general has not, nor is M[2][2] set to 1, so users of M
    // must divide by the third component.
    M.assign(multiply(multiply(iK2, dU), K1));
}

bool fitIsDetermined(const Match* matches, int n) {
    if (n < 3) return false;
    double mx = 0.0, my = 0.0;
    for (int i = 0; i < n; ++i) {
        mx += matches[i].xA;
        my += matches[i].yA;
    }
    mx /= n;
    my /= n;
    // The mixed term is needed for slanted lines: points on a diagonal spread widely in both x and
    // y, and only sxy reveals that their spread across the line is zero.
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double dx = matches[i].xA - mx, dy = matches[i].yA - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    sxx /= n;
    syy /= n;
    sxy /= n;
    // Eigenvalues of the 2x2 covariance: half the trace plus and minus the root.
    const double half = 0.5 * (sxx + syy);
    const double root = std::sqrt(0.25 * (sxx - syy) * (sxx - syy) + sxy * sxy);
    const double along = std::sqrt(half + root);
    // For points on a line, rounding can leave the smaller eigenvalue slightly negative; the clamp
    // turns that into a spread of 0.
    const double across = std::sqrt(std::max(half - root, 0.0));
    return std::isfinite(along) && across >= MinFitSpreadPx && across >= MinFitSpreadRatio * along;
}

void normalisedDlt(const double* t, const double* u, const double* v, const double* w, int n,
                   Matrix& dU) {
    // Q = A^T A of the system whose two rows per match are (a^T, 0, -v a^T) and
    // (0, a^T, -w a^T), accumulated block by block from P = a a^T.
    DoubleTable Q = allocDoubleTable(9, 9);
    for (int i = 0; i < n; ++i) {
        const double a[3] = {t[i], u[i], 1.0};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                const double P = a[r] * a[c];
                Q[3 + r][3 + c] += P;
                Q[6 + r][c] -= v[i] * P;
                Q[6 + r][3 + c] -= w[i] * P;
                Q[6 + r][6 + c] += (v[i] * v[i] + w[i] * w[i]) * P;
            }
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Only the blocks of the middle and bottom rows are summed above. The rest are copied
            // without transposing, which works because P is symmetric. The blocks coupling the
            // first two rows of the transform stay zero.
            Q[r][c] = Q[3 + r][3 + c];
            Q[r][6 + c] = Q[6 + r][c];
            Q[3 + r][6 + c] = Q[6 + r][3 + c];
        }

    double eig[9];
    DoubleTable V = allocDoubleTable(9, 9);
    int nrot = 0;
    jacobiEigen(Q.rows(), 9, eig, V.rows(), &nrot);
    int smallest = 0;  // strict <: the lowest index wins a tie
    for (int k = 1; k < 9; ++k)
        if (eig[k] < eig[smallest]) smallest = k;

    double h[9];
    // The eigenvectors are the columns of V. The one of the smallest eigenvalue minimises |A h|
    // over unit vectors h, so it is the best non-trivial solution of A h = 0.
    for (int k = 0; k < 9; ++k) h[k] = V[k][smallest];
    double d = det3(h);
    // Negating all nine entries flips the sign of a 3x3 determinant and leaves the transform the
    // same, since the scale of h is free.
    if (d < 0.0) {
        d = -d;
        for (double& e : h) e = -e;
    }
    // Fixes the free scale and sign of the eigenvector: det(dU) = 1.
    const double root = std::cbrt(d);
    // Dividing by the cube root divides the determinant by d: with d = 8 the entries are halved. A
    // singular h has d = 0 and yields infinite or NaN entries.
    for (int k = 0; k < 9; ++k) dU[k / 3][k % 3] = h[k] / root;
}

}  // namespace scenediff
