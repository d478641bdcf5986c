// Fuzz target of the assignment solver: any shape up to 8 x 8 and any cost bits
// (NaN, infinities, huge and tiny values). A refused matrix leaves every row
// unassigned; an accepted one is a complete assignment, and up to 6 x 6 no other
// assignment costs less (checked by enumeration, to the rounding of the sums).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/assignment.h"
#include "numeric/assignment_enumeration.h"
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
        const double best = enumeratedMinimumCost(cost, rows, cols);
        double scale = 0.0;  // summed magnitudes, the scale of the sums' rounding
        for (double c : cost) scale += std::abs(c);
        const double got = assignmentCost(cost, cols, rowToCol);
        FUZZ_CHECK(std::abs(got - best) <= 1e-9 * (1.0 + scale));
    }
    return 0;
}
