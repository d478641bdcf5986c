// Fuzz target of the assignment solver: any shape up to 8 x 8 and any cost bits
// (NaN, infinities, huge and tiny values). A refused matrix leaves every row
// unassigned; an accepted one is a complete assignment, and up to 6 x 6 no other
// assignment costs less (checked by enumeration, to the rounding of the sums).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "numeric/assignment.h"
#include "tests/fuzz_check.h"

namespace {

using namespace scenediff;

double anyCost(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return fuzz::rawValue<double>(in);
        case 1:
            return in.ConsumeFloatingPointInRange(-1e6, 1e6);
        default:
            return in.ConsumeIntegralInRange(-3, 3);
    }
}

// Least cost over all assignments of the smaller side, and the summed magnitudes.
void enumerate(const std::vector<double>& cost, int rows, int cols, double& best, double& scale) {
    const bool wide = rows <= cols;
    const int n = wide ? rows : cols, m = wide ? cols : rows;
    std::vector<bool> taken(static_cast<std::size_t>(m), false);
    best = std::numeric_limits<double>::infinity();
    scale = 0.0;
    for (double c : cost) scale += std::abs(c);
    auto at = [&](int i, int j) {
        return wide ? cost[static_cast<std::size_t>(i * cols + j)]
                    : cost[static_cast<std::size_t>(j * cols + i)];
    };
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
    if (n == 0) best = 0.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static AssignmentSolver solver;  // one for all inputs, as its storage is reused
    const int rows = in.ConsumeIntegralInRange(0, 8), cols = in.ConsumeIntegralInRange(0, 8);
    std::vector<double> cost(static_cast<std::size_t>(rows * cols));
    bool bounded = true;
    for (double& c : cost) {
        c = anyCost(in);
        bounded = bounded && std::abs(c) <= MaxAssignmentCost;
    }
    std::vector<int> rowToCol;
    const bool solved = solver.solve(cost, rows, cols, rowToCol);
    FUZZ_CHECK(rowToCol.size() == static_cast<std::size_t>(rows));
    FUZZ_CHECK(solved == bounded);
    if (!solved) {
        for (int c : rowToCol) FUZZ_CHECK(c == -1);
        return 0;
    }
    std::vector<bool> used(static_cast<std::size_t>(cols), false);
    int assigned = 0;
    for (int c : rowToCol) {
        if (c < 0) continue;
        FUZZ_CHECK(c < cols && !used[static_cast<std::size_t>(c)]);
        used[static_cast<std::size_t>(c)] = true;
        ++assigned;
    }
    FUZZ_CHECK(assigned == std::min(rows, cols));
    if (rows <= 6 && cols <= 6) {
        double best = 0.0, scale = 0.0;
        enumerate(cost, rows, cols, best, scale);
        const double got = assignmentCost(cost, cols, rowToCol);
        FUZZ_CHECK(std::abs(got - best) <= 1e-9 * (1.0 + scale));
    }
    return 0;
}
