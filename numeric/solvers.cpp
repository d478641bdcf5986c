#include "numeric/solvers.h"

#include <cmath>
#include <vector>

namespace scenediff {

namespace {

// One Jacobi plane rotation of the pair (x, y), both read before either is written.
inline void rotatePair(double& x, double& y, double sn, double tau) {
    const double g = x;
    const double h = y;
    x = g - sn * (h + g * tau);
    y = h + sn * (g - h * tau);
}

}  // namespace

void jacobiEigen(double** a, int n, double* d, double** v, int* nrot) {
    *nrot = 0;
    if (n <= 0) return;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> b(size), z(size, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) v[i][j] = i == j ? 1.0 : 0.0;
        b[static_cast<std::size_t>(i)] = d[i] = a[i][i];
    }
    for (int sweep = 0; sweep < 50; ++sweep) {
        double offDiagonal = 0.0;
        for (int p = 0; p < n - 1; ++p)
            for (int q = p + 1; q < n; ++q) offDiagonal += std::fabs(a[p][q]);
        // Only an exact zero ends the run: the rotations drive the upper triangle to
        // zeros (or underflow), and the 50-sweep bound covers the rest.
        if (offDiagonal == 0.0) return;
        // Early sweeps skip the small elements so that the large ones go first.
        const double threshold = sweep < 4 ? 0.2 * offDiagonal / (n * n) : 0.0;
        for (int p = 0; p < n - 1; ++p) {
            for (int q = p + 1; q < n; ++q) {
                const double g = 100.0 * std::fabs(a[p][q]);
                // Late in the run an element below the precision of both diagonal
                // entries is simply dropped instead of rotated.
                if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) &&
                    std::fabs(d[q]) + g == std::fabs(d[q])) {
                    a[p][q] = 0.0;
                } else if (std::fabs(a[p][q]) > threshold) {
                    double h = d[q] - d[p];
                    double tn;
                    if (std::fabs(h) + g == std::fabs(h)) {
                        tn = a[p][q] / h;
                    } else {
                        const double theta = 0.5 * h / a[p][q];
                        tn = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                        if (theta < 0.0) tn = -tn;
                    }
                    const double c = 1.0 / std::sqrt(1.0 + tn * tn);
                    const double sn = tn * c;
                    const double tau = sn / (1.0 + c);
                    h = tn * a[p][q];
                    z[static_cast<std::size_t>(p)] -= h;
                    z[static_cast<std::size_t>(q)] += h;
                    d[p] -= h;
                    d[q] += h;
                    a[p][q] = 0.0;
                    for (int j = 0; j < p; ++j) rotatePair(a[j][p], a[j][q], sn, tau);
                    for (int j = p + 1; j < q; ++j) rotatePair(a[p][j], a[j][q], sn, tau);
                    for (int j = q + 1; j < n; ++j) rotatePair(a[p][j], a[q][j], sn, tau);
                    for (int j = 0; j < n; ++j) rotatePair(v[j][p], v[j][q], sn, tau);
                    ++*nrot;
                }
            }
        }
        // The diagonal is refreshed from the accumulated corrections once per sweep,
        // which keeps the rounding of many small updates out of d.
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            b[k] += z[k];
            d[i] = b[k];
            z[k] = 0.0;
        }
    }
}

double det3(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace scenediff
