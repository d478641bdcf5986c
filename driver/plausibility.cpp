#include "driver/plausibility.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace scenediff {

Plausibility judgeTransform(const std::array<double, 9>& M, int width, int height, int used,
                            int inliers, const PlausibilityBounds& bounds) {
    Plausibility p;
    const double inf = std::numeric_limits<double>::infinity();
    const double w = width, h = height;
    const double diagonal = std::hypot(w, h);
    // The four frame corners carried by M: how far the farthest one moves.
    const double corners[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    p.cornerMove = 0.0;
    for (const auto& c : corners) {
        const double z = M[6] * c[0] + M[7] * c[1] + M[8];
        // A corner on or behind the line at infinity has no finite image.
        if (!(z > 1e-9)) {
            p.cornerMove = inf;
            break;
        }
        const double x = (M[0] * c[0] + M[1] * c[1] + M[2]) / z;
        const double y = (M[3] * c[0] + M[4] * c[1] + M[5]) / z;
        const double move = std::hypot(x - c[0], y - c[1]) / diagonal;
        p.cornerMove = std::isfinite(move) ? std::max(p.cornerMove, move) : inf;
    }
    // The linear part at the frame centre (the Jacobian of the projective map there):
    // its area scale and how unequally it stretches two directions.
    const double cx = w / 2, cy = h / 2;
    const double z = M[6] * cx + M[7] * cy + M[8];
    if (z > 1e-9) {
        const double u = M[0] * cx + M[1] * cy + M[2], v = M[3] * cx + M[4] * cy + M[5];
        const double a = (M[0] * z - u * M[6]) / (z * z), b = (M[1] * z - u * M[7]) / (z * z);
        const double c = (M[3] * z - v * M[6]) / (z * z), d = (M[4] * z - v * M[7]) / (z * z);
        const double det = a * d - b * c;
        // Singular values of [a b; c d]: s1,2^2 = S/2 +- sqrt(S^2/4 - det^2), S = a^2+b^2+c^2+d^2.
        const double s = a * a + b * b + c * c + d * d;
        const double r = std::sqrt(std::max(0.0, s * s / 4 - det * det));
        const double s1 = std::sqrt(s / 2 + r), s2 = std::sqrt(std::max(0.0, s / 2 - r));
        p.scale = std::sqrt(std::fabs(det));
        p.stretch = s2 > 0 ? s1 / s2 : inf;
        // A mirrored map is no camera offset either.
        if (det < 0) p.stretch = inf;
    } else {
        p.scale = 0.0;
        p.stretch = inf;
    }
    p.inlierShare = used > 0 ? static_cast<double>(inliers) / used : 1.0;

    char text[96];
    auto fail = [&](const char* what) {
        if (!p.why.empty()) p.why += ", ";
        p.why += what;
        p.plausible = false;
    };
    if (!(p.cornerMove <= bounds.maxCornerMove)) {
        if (std::isfinite(p.cornerMove))
            std::snprintf(text, sizeof text, "a frame corner moves %.0f%% of the diagonal",
                          100 * p.cornerMove);
        else
            std::snprintf(text, sizeof text, "a frame corner goes to infinity");
        fail(text);
    }
    if (!(p.scale >= bounds.minScale && p.scale <= bounds.maxScale)) {
        std::snprintf(text, sizeof text, "scale %.2f", p.scale);
        fail(text);
    }
    if (!(p.stretch <= bounds.maxStretch)) {
        if (std::isfinite(p.stretch))
            std::snprintf(text, sizeof text, "shear/stretch %.2f", p.stretch);
        else
            std::snprintf(text, sizeof text, "a singular or mirrored map");
        fail(text);
    }
    if (p.inlierShare < bounds.minInlierShare) {
        std::snprintf(text, sizeof text, "%d inliers of %d matches", inliers, used);
        fail(text);
    }
    return p;
}

}  // namespace scenediff
