#pragma once
// Minimum-cost assignment (the Hungarian method, in the shortest-augmenting-path
// form with row and column potentials): O(n^2 m) for n rows and m >= n columns.

#include <vector>

namespace scenediff {

// Largest cost magnitude the solver accepts.
constexpr double MaxAssignmentCost = 1e150;

// Owns the working storage of the solver; it grows to the largest size solved and
// is kept, so repeated calls of one size do not allocate.
class AssignmentSolver {
  public:
    // cost holds rows x cols finite values, row-major (cost[r * cols + c]). Pairs
    // min(rows, cols) rows with distinct columns so that the summed cost is least;
    // rowToCol gets rows entries, the column of each row or -1 for a row left over
    // (only when rows > cols). Returns false, with every entry -1, when a cost is not
    // finite or exceeds MaxAssignmentCost in magnitude, or a size is negative; 0 rows
    // or 0 columns assign nothing.
    bool solve(const std::vector<double>& cost, int rows, int cols, std::vector<int>& rowToCol);

    // The same over allowed pairs only: an entry below 0 marks a pair that must not be
    // made. As many allowed pairs as possible, and of those the least summed cost: the
    // marked entries are set to 1 + twice the sum of the allowed ones (more than all of
    // them together), solved, and a row left with such a pair gets -1. Returns solve's
    // result; cost keeps the replaced entries.
    bool solveAllowed(std::vector<double>& cost, int rows, int cols, std::vector<int>& rowToCol);

  private:
    std::vector<double> transposed_;
    std::vector<double> u_, v_, minv_;
    std::vector<int> p_, way_;
    std::vector<char> used_;
};

// Summed cost of an assignment as solve leaves it (rows with -1 add nothing).
double assignmentCost(const std::vector<double>& cost, int cols, const std::vector<int>& rowToCol);

}  // namespace scenediff
