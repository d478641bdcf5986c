#include "numeric/assignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace scenediff {

bool AssignmentSolver::solve(const std::vector<double>& cost, int rows, int cols,
                             std::vector<int>& rowToCol) {
    rowToCol.assign(rows > 0 ? static_cast<std::size_t>(rows) : 0, -1);
    if (rows < 0 || cols < 0) return false;
    const std::size_t total = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (cost.size() < total) return false;
    // Bounded magnitudes keep every potential and path length finite: they are sums
    // of at most rows + cols costs.
    for (std::size_t k = 0; k < total; ++k)
        if (!(std::abs(cost[k]) <= MaxAssignmentCost)) return false;
    if (rows == 0 || cols == 0) return true;

    // The method below wants no more rows than columns; a tall matrix is solved as
    // its transpose.
    const bool tall = rows > cols;
    const double* a = cost.data();
    int n = rows, m = cols;
    if (tall) {
        transposed_.resize(total);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                transposed_[static_cast<std::size_t>(c) * rows + r] =
                    cost[static_cast<std::size_t>(r) * cols + c];
        a = transposed_.data();
        n = cols;
        m = rows;
    }
    auto at = [&](int i, int j) {  // 1-based row i, column j
        return a[static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(m) + (j - 1)];
    };

    // 1-based arrays; column 0 is the virtual start of every augmenting path.
    // p[j]: row assigned to column j (0 for none); u, v: dual potentials with
    // u[i] + v[j] <= cost(i, j) everywhere and equality on assigned pairs.
    const std::size_t N = static_cast<std::size_t>(n) + 1, M = static_cast<std::size_t>(m) + 1;
    u_.assign(N, 0.0);
    v_.assign(M, 0.0);
    p_.assign(M, 0);
    way_.assign(M, 0);
    minv_.resize(M);
    used_.resize(M);
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 1; i <= n; ++i) {
        // Adds row i by a shortest augmenting path in reduced costs (Dijkstra over
        // the columns), then shifts the potentials so that they stay feasible.
        p_[0] = i;
        int j0 = 0;
        std::fill(minv_.begin(), minv_.end(), inf);
        std::fill(used_.begin(), used_.end(), 0);
        do {
            used_[static_cast<std::size_t>(j0)] = 1;
            const int i0 = p_[static_cast<std::size_t>(j0)];
            double delta = inf;
            int j1 = 0;
            for (int j = 1; j <= m; ++j) {
                const std::size_t js = static_cast<std::size_t>(j);
                if (used_[js]) continue;
                const double cur = at(i0, j) - u_[static_cast<std::size_t>(i0)] - v_[js];
                if (cur < minv_[js]) {
                    minv_[js] = cur;
                    way_[js] = j0;
                }
                if (minv_[js] < delta) {
                    delta = minv_[js];
                    j1 = j;
                }
            }
            for (int j = 0; j <= m; ++j) {
                const std::size_t js = static_cast<std::size_t>(j);
                if (used_[js]) {
                    u_[static_cast<std::size_t>(p_[js])] += delta;
                    v_[js] -= delta;
                } else {
                    minv_[js] -= delta;
                }
            }
            if (j1 == 0) {  // no column reachable: only with non-finite arithmetic
                rowToCol.assign(static_cast<std::size_t>(rows), -1);
                return false;
            }
            j0 = j1;
        } while (p_[static_cast<std::size_t>(j0)] != 0);
        // Flip the path back to its start.
        do {
            const int j1 = way_[static_cast<std::size_t>(j0)];
            p_[static_cast<std::size_t>(j0)] = p_[static_cast<std::size_t>(j1)];
            j0 = j1;
        } while (j0 != 0);
    }

    for (int j = 1; j <= m; ++j) {
        const int i = p_[static_cast<std::size_t>(j)];
        if (i == 0) continue;
        if (tall)
            rowToCol[static_cast<std::size_t>(j - 1)] = i - 1;
        else
            rowToCol[static_cast<std::size_t>(i - 1)] = j - 1;
    }
    return true;
}

bool AssignmentSolver::solveAllowed(std::vector<double>& cost, int rows, int cols,
                                    std::vector<int>& rowToCol) {
    double allowedSum = 0.0;
    for (double x : cost)
        if (x >= 0.0) allowedSum += x;
    const double forbidden = 1.0 + 2.0 * allowedSum;
    for (double& x : cost)
        if (x < 0.0) x = forbidden;
    const bool solved = solve(cost, rows, cols, rowToCol);
    for (int r = 0; r < static_cast<int>(rowToCol.size()); ++r) {
        int& c = rowToCol[static_cast<std::size_t>(r)];
        if (c >= 0 && cost[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
                           static_cast<std::size_t>(c)] >= forbidden)
            c = -1;
    }
    return solved;
}

double assignmentCost(const std::vector<double>& cost, int cols, const std::vector<int>& rowToCol) {
    double sum = 0.0;
    for (std::size_t r = 0; r < rowToCol.size(); ++r)
        if (rowToCol[r] >= 0) sum += cost[r * static_cast<std::size_t>(cols) + rowToCol[r]];
    return sum;
}

}  // namespace scenediff
