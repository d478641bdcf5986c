#include "align/affine_least_squares.h"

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

}  // namespace scenediff
