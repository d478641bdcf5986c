#include "align/least_squares_fits.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace scenediff {

bool affineLeastSquares(const cv::Point2f* from, const cv::Point2f* to, const unsigned char* keep,
                        int n, cv::Matx33d& M) {
    using Real = long double;
    // The centroids first: the scatter about them keeps its digits where sums of
    // squares of whole-frame coordinates would cancel.
    Real sx = 0, sy = 0, su = 0, sv = 0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (keep != nullptr && keep[i] == 0) continue;
        sx += from[i].x, sy += from[i].y, su += to[i].x, sv += to[i].y;
        ++count;
    }
    if (count < 3) return false;
    const Real px = sx / count, py = sy / count, qx = su / count, qy = sv / count;
    Real xx = 0, xy = 0, yy = 0, ux = 0, uy = 0, vx = 0, vy = 0;
    for (int i = 0; i < n; ++i) {
        if (keep != nullptr && keep[i] == 0) continue;
        const Real x = from[i].x - px, y = from[i].y - py;
        const Real u = to[i].x - qx, v = to[i].y - qy;
        xx += x * x, xy += x * y, yy += y * y;
        ux += u * x, uy += u * y, vx += v * x, vy += v * y;
    }
    const Real det = xx * yy - xy * xy;
    if (!(det > Real(1e-12) * xx * yy)) return false;
    // (a b) = (ux uy) S^-1 and (d e) = (vx vy) S^-1, S = (xx xy; xy yy).
    const Real a = (ux * yy - uy * xy) / det, b = (uy * xx - ux * xy) / det;
    const Real d = (vx * yy - vy * xy) / det, e = (vy * xx - vx * xy) / det;
    M = cv::Matx33d(double(a), double(b), double(qx - a * px - b * py), double(d), double(e),
                    double(qy - d * px - e * py), 0.0, 0.0, 1.0);
    return true;
}

namespace {

// The similarity that moves n points to their centroid and scales their mean distance
// from it to sqrt 2; false when they all coincide.
bool normaliser(const cv::Point2f* p, int n, cv::Matx33d& T) {
    double cx = 0.0, cy = 0.0;
    for (int i = 0; i < n; ++i) cx += p[i].x, cy += p[i].y;
    cx /= n, cy /= n;
    double d = 0.0;
    for (int i = 0; i < n; ++i) d += std::hypot(p[i].x - cx, p[i].y - cy);
    d /= n;
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double s = std::sqrt(2.0) / d;
    T = cv::Matx33d(s, 0.0, -s * cx, 0.0, s, -s * cy, 0.0, 0.0, 1.0);
    return true;
}

// Summed squared transfer distance of the normalised pairs under h (eight parameters,
// h8 = 1), and the normal matrix J^T J and J^T r of its residuals r. Each pair's two
// Jacobian rows are (x y 1 0 0 0 -u x -u y) / w and (0 0 0 x y 1 -v x -v y) / w: the
// sums below are J^T J's distinct entries with the zeros left out.
double transferSums(const std::vector<cv::Point2d>& p, const std::vector<cv::Point2d>& q,
                    const double* h, double (*JtJ)[8], double* Jtr) {
    double err = 0.0;
    // xx, xy, x1, yy, y1, 11 of the affine columns (the same for both rows), then the
    // cross terms with the two perspective columns and their own block.
    double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, s1 = 0;
    double ux[3] = {}, vx[3] = {}, uy[3] = {}, vy[3] = {};  // -u x ., -v x ., ... by (x y 1)
    double p66 = 0, p67 = 0, p77 = 0;
    double g[8] = {};
    for (std::size_t i = 0; i < p.size(); ++i) {
        const double x = p[i].x, y = p[i].y;
        const double iw = 1.0 / (h[6] * x + h[7] * y + 1.0);
        const double u = (h[0] * x + h[1] * y + h[2]) * iw;
        const double v = (h[3] * x + h[4] * y + h[5]) * iw;
        const double ru = u - q[i].x, rv = v - q[i].y;
        err += ru * ru + rv * rv;
        const double a0 = x * iw, a1 = y * iw, a2 = iw;  // the affine columns
        const double pu6 = -u * a0, pu7 = -u * a1, pv6 = -v * a0, pv7 = -v * a1;
        sxx += a0 * a0, sxy += a0 * a1, sx += a0 * a2;
        syy += a1 * a1, sy += a1 * a2, s1 += a2 * a2;
        ux[0] += a0 * pu6, ux[1] += a1 * pu6, ux[2] += a2 * pu6;
        uy[0] += a0 * pu7, uy[1] += a1 * pu7, uy[2] += a2 * pu7;
        vx[0] += a0 * pv6, vx[1] += a1 * pv6, vx[2] += a2 * pv6;
        vy[0] += a0 * pv7, vy[1] += a1 * pv7, vy[2] += a2 * pv7;
        p66 += pu6 * pu6 + pv6 * pv6, p67 += pu6 * pu7 + pv6 * pv7, p77 += pu7 * pu7 + pv7 * pv7;
        g[0] += a0 * ru, g[1] += a1 * ru, g[2] += a2 * ru;
        g[3] += a0 * rv, g[4] += a1 * rv, g[5] += a2 * rv;
        g[6] += pu6 * ru + pv6 * rv, g[7] += pu7 * ru + pv7 * rv;
    }
    const double affine[3][3] = {{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, s1}};
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b) JtJ[a][b] = 0.0;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) JtJ[a][b] = JtJ[a + 3][b + 3] = affine[a][b];
        JtJ[a][6] = JtJ[6][a] = ux[a];
        JtJ[a][7] = JtJ[7][a] = uy[a];
        JtJ[a + 3][6] = JtJ[6][a + 3] = vx[a];
        JtJ[a + 3][7] = JtJ[7][a + 3] = vy[a];
    }
    JtJ[6][6] = p66, JtJ[6][7] = JtJ[7][6] = p67, JtJ[7][7] = p77;
    std::copy(g, g + 8, Jtr);
    return err;
}

// Solves A x = r (8x8) by Gaussian elimination with partial pivoting in long double;
// false when a pivot is not above 1e-15 of the largest diagonal entry.
bool solve8(const double (*A)[8], const double* r, double* x) {
    using Real = long double;
    Real m[8][9];
    Real scale = 0;
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) m[a][b] = A[a][b];
        m[a][8] = r[a];
        scale = std::max(scale, std::fabs(m[a][a]));
    }
    if (!(scale > 0)) return false;
    for (int c = 0; c < 8; ++c) {
        int pivot = c;
        for (int a = c + 1; a < 8; ++a)
            if (std::fabs(m[a][c]) > std::fabs(m[pivot][c])) pivot = a;
        if (!(std::fabs(m[pivot][c]) > Real(1e-15) * scale)) return false;
        if (pivot != c)
            for (int b = c; b < 9; ++b) std::swap(m[c][b], m[pivot][b]);
        for (int a = c + 1; a < 8; ++a) {
            const Real f = m[a][c] / m[c][c];
            for (int b = c; b < 9; ++b) m[a][b] -= f * m[c][b];
        }
    }
    for (int c = 7; c >= 0; --c) {
        Real s = m[c][8];
        for (int b = c + 1; b < 8; ++b) s -= m[c][b] * Real(x[b]);
        x[c] = double(s / m[c][c]);
    }
    return true;
}

}  // namespace

bool homographyLeastSquares(const cv::Point2f* from, const cv::Point2f* to, int n, cv::Matx33d& H,
                            int maxSteps) {
    if (n < 4) return false;
    cv::Matx33d T1, T2;
    if (!normaliser(from, n, T1) || !normaliser(to, n, T2)) return false;
    std::vector<cv::Point2d> p(static_cast<std::size_t>(n)), q(p.size());
    for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        p[k] = cv::Point2d(T1(0, 0) * from[i].x + T1(0, 2), T1(1, 1) * from[i].y + T1(1, 2));
        q[k] = cv::Point2d(T2(0, 0) * to[i].x + T2(0, 2), T2(1, 1) * to[i].y + T2(1, 2));
    }
    const cv::Matx33d start = T2 * H * T1.inv();
    if (!(std::abs(start(2, 2)) > 0.0) || !std::isfinite(start(2, 2))) return false;
    double h[8];
    for (int k = 0; k < 8; ++k) h[k] = start(k / 3, k % 3) / start(2, 2);
    for (double v : h)
        if (!std::isfinite(v)) return false;
    double JtJ[8][8], Jtr[8], step[8], trial[8], trialJtJ[8][8], trialJtr[8];
    double err = transferSums(p, q, h, JtJ, Jtr);
    for (int s = 0; s < maxSteps; ++s) {
        if (!solve8(JtJ, Jtr, step)) {
            if (s == 0) return false;
            break;
        }
        bool moves = false;
        for (int k = 0; k < 8; ++k) {
            trial[k] = h[k] - step[k];
            moves = moves || std::abs(step[k]) > 1e-13 * std::max(1.0, std::abs(h[k]));
        }
        // The trial's sums serve the next step when it is taken.
        const double trialErr = transferSums(p, q, trial, trialJtJ, trialJtr);
        if (!(trialErr < err)) break;
        std::copy(trial, trial + 8, h);
        std::copy(&trialJtJ[0][0], &trialJtJ[0][0] + 64, &JtJ[0][0]);
        std::copy(trialJtr, trialJtr + 8, Jtr);
        err = trialErr;
        if (!moves) break;
    }
    const cv::Matx33d Hn(h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0);
    cv::Matx33d result = T2.inv() * Hn * T1;
    if (!(std::abs(result(2, 2)) > 0.0)) return false;
    result *= 1.0 / result(2, 2);
    for (double v : result.val)
        if (!std::isfinite(v)) return false;
    H = result;
    return true;
}

}  // namespace scenediff
