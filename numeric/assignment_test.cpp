#include "numeric/assignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "numeric/assignment_enumeration.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

// The assignment pairs exactly min(rows, cols) rows, each with its own column.
void expectComplete(const std::vector<int>& rowToCol, int rows, int cols) {
    ASSERT_EQ(rowToCol.size(), static_cast<std::size_t>(rows));
    std::set<int> columns;
    int assigned = 0;
    for (int c : rowToCol) {
        if (c < 0) continue;
        EXPECT_LT(c, cols);
        EXPECT_TRUE(columns.insert(c).second) << "column " << c << " taken twice";
        ++assigned;
    }
    EXPECT_EQ(assigned, std::min(rows, cols));
}

TEST(Assignment, HandCases) {
    struct Case {
        const char* name;
        int rows, cols;
        std::vector<double> cost;
        std::vector<int> rowToCol;
        double total;
    } cases[] = {
        {"3x3 with one optimum", 3, 3, {4, 1, 3, 2, 0, 5, 3, 2, 2}, {1, 0, 2}, 5.0},
        // Taking row 0's cheapest column first would cost 1 + 100.
        {"the row-by-row cheapest choice is wrong", 2, 2, {1, 2, 2, 100}, {1, 0}, 4.0},
        {"tall: one row is left over", 3, 2, {5, 9, 1, 8, 7, 2}, {-1, 0, 1}, 3.0},
        {"wide with negative costs", 2, 3, {-1, -5, 0, -4, -6, 0}, {1, 0}, -9.0},
        {"single cell", 1, 1, {7.5}, {0}, 7.5},
        {"no columns", 3, 0, {}, {-1, -1, -1}, 0.0},
        {"no rows", 0, 4, {}, {}, 0.0},
    };
    AssignmentSolver solver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> rowToCol;
        ASSERT_TRUE(solver.solve(c.cost, c.rows, c.cols, rowToCol));
        EXPECT_EQ(rowToCol, c.rowToCol);
        EXPECT_DOUBLE_EQ(assignmentCost(c.cost, c.cols, rowToCol), c.total);
    }
}

TEST(Assignment, RefusesWhatItCannotSolve) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int rows, cols;
        std::vector<double> cost;
    } cases[] = {
        {"NaN cost", 2, 2, {1, nan, 2, 3}},
        {"infinite cost", 2, 2, {1, 2, inf, 3}},
        {"fewer costs than cells", 2, 2, {1, 2, 3}},
        {"negative size", -1, 2, {}},
        {"a cost too large to sum safely", 2, 2, {1, 2, -1e300, 3}},
    };
    AssignmentSolver solver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> rowToCol = {5, 5};
        EXPECT_FALSE(solver.solve(c.cost, c.rows, c.cols, rowToCol));
        for (int col : rowToCol) EXPECT_EQ(col, -1);
    }
}

// Random matrices of every shape up to 6 x 6, small integer costs (many ties) and
// real ones, against enumeration; one solver for all, so storage left from a larger
// problem must not disturb a smaller one.
TEST(Assignment, MatchesEnumerationOnRandomMatrices) {
    fixRandomSeed(18);
    AssignmentSolver solver;
    for (int trial = 0; trial < 400; ++trial) {
        const int rows = 1 + randomInt() % 6, cols = 1 + randomInt() % 6;
        const bool ties = trial % 2 == 0;
        std::vector<double> cost(static_cast<std::size_t>(rows * cols));
        for (double& x : cost)
            x = ties ? randomInt() % 5 : (randomInt() / double(RandomMax)) * 200.0 - 50.0;
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " trial " +
                     std::to_string(trial));
        std::vector<int> rowToCol;
        ASSERT_TRUE(solver.solve(cost, rows, cols, rowToCol));
        expectComplete(rowToCol, rows, cols);
        EXPECT_NEAR(assignmentCost(cost, cols, rowToCol), enumeratedMinimumCost(cost, rows, cols),
                    1e-9);
    }
}

// The size the tracker needs at most: a permuted diagonal of zeros among positive
// costs has exactly one optimum.
TEST(Assignment, FindsTheOnlyZeroAssignmentAt100x100) {
    fixRandomSeed(3);
    const int n = 100;
    std::vector<int> perm(n);
    for (int i = 0; i < n; ++i) perm[static_cast<std::size_t>(i)] = i;
    for (int i = n - 1; i > 0; --i)
        std::swap(perm[static_cast<std::size_t>(i)],
                  perm[static_cast<std::size_t>(randomInt() % (i + 1))]);
    std::vector<double> cost(static_cast<std::size_t>(n * n));
    for (double& x : cost) x = 1.0 + randomInt() % 1000;
    for (int i = 0; i < n; ++i)
        cost[static_cast<std::size_t>(i * n + perm[static_cast<std::size_t>(i)])] = 0.0;
    AssignmentSolver solver;
    std::vector<int> rowToCol;
    ASSERT_TRUE(solver.solve(cost, n, n, rowToCol));
    EXPECT_EQ(rowToCol, perm);
}

TEST(Assignment, SolveAllowedMakesAsManyAllowedPairsAsPossible) {
    AssignmentSolver solver;
    std::vector<int> rowToCol;
    // The cheap pair (0, 0) would leave row 1 with only a forbidden pair: two allowed
    // pairs win over one cheaper one.
    std::vector<double> cost{1.0, 5.0, 2.0, -1.0};
    EXPECT_TRUE(solver.solveAllowed(cost, 2, 2, rowToCol));
    EXPECT_EQ(rowToCol, (std::vector<int>{1, 0}));
    // A row whose every pair is forbidden stays unassigned.
    cost = {-1.0, -1.0, 3.0, 4.0};
    EXPECT_TRUE(solver.solveAllowed(cost, 2, 2, rowToCol));
    EXPECT_EQ(rowToCol, (std::vector<int>{-1, 0}));
}

}  // namespace
}  // namespace scenediff
