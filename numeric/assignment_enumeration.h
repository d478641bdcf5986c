#pragma once
// Shared by the assignment solver's test and fuzz target: the least summed cost of
// an assignment found by trying every one, the reference the solver is held to.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace scenediff {

// Least summed cost over every way of pairing min(rows, cols) rows with distinct
// columns of the row-major rows x cols matrix, by enumeration (0 when a side is 0).
inline double enumeratedMinimumCost(const std::vector<double>& cost, int rows, int cols) {
    const bool wide = rows <= cols;
    const int n = wide ? rows : cols, m = wide ? cols : rows;
    auto at = [&](int i, int j) {  // i indexes the smaller side
        return wide ? cost[static_cast<std::size_t>(i * cols + j)]
                    : cost[static_cast<std::size_t>(j * cols + i)];
    };
    std::vector<bool> taken(static_cast<std::size_t>(m), false);
    double best = std::numeric_limits<double>::infinity();
    auto visit = [&](auto&& self, int i, double sum) -> void {
        if (i == n) {
            best = std::min(best, sum);
            return;
        }
        for (int j = 0; j < m; ++j) {
            if (taken[static_cast<std::size_t>(j)]) continue;
            taken[static_cast<std::size_t>(j)] = true;
            self(self, i + 1, sum + at(i, j));
            taken[static_cast<std::size_t>(j)] = false;
        }
    };
    visit(visit, 0, 0.0);
    return n == 0 ? 0.0 : best;
}

}  // namespace scenediff
