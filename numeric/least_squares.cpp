/*
 * Fits model parameters to observations by damped least squares, and moves a packed covariance
 * block to the parameters it belongs to. The fit evaluates the model at the start, then loops:
 * build the normal equations, damp them, solve for a step, and try that step on separate buffers.
 * The outcome sets both lambda and change, and change decides whether the next pass rebuilds the
 * equations or ends the loop. The fit indexes from 0, whereas sortCovariance indexes from 1.
 */
#include "numeric/least_squares.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "numeric/matrix.h"

namespace scenediff {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a dump that failed to open never
// reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openDump(const std::string& directory, const char* name) {
    const std::string path = directory.empty() ? std::string(name) : directory + "/" + name;
    File file(std::fopen(path.c_str(), "w"));
    if (!file)
        std::fprintf(stderr, "levenbergMarquardtFit: cannot write %s; skipping it\n", path.c_str());
    return file;
}

void writeSquare(std::FILE* file, double* const* table, int m) {
    if (file == nullptr) return;
    for (int i = 0; i < m; ++i) {
        for (int k = 0; k < m; ++k) std::fprintf(file, "%10.7f ", table[i][k]);
        std::fprintf(file, "\n");
    }
}

// Model values at params into model, residuals into residual; returns the squared error.
double squaredError(int data, const double* y, const double* params, int m, int n, double* model,
                    double* residual, ModelFunction modelFn) {
    modelFn(data, params, model, m, n);
    double error = 0.0;
    for (int j = 0; j < n; ++j) {
        residual[j] = y[j] - model[j];
        error += residual[j] * residual[j];
    }
    return error;
}

}  // namespace

void levenbergMarquardtFit(int data, const double* y, double* params, int m, int n, double** J,
                           double* residual, double* model, ModelFunction modelFn,
                           JacobianFunction jacobianFn, const std::string& directory) {
    constexpr int MaxRejectedInARow = 30;
    constexpr int MaxPasses = 1000;
    // Returns before any output is touched: model and residual stay unwritten and no dump file is
    // created.
    if (m <= 0 || n <= 0) return;
    const std::size_t mm = static_cast<std::size_t>(m);
    const std::size_t nn = static_cast<std::size_t>(n);
    DoubleTable g = allocDoubleTable(m, m);
    DoubleTable damped = allocDoubleTable(m, m);
    // The width comes first in allocDoubleTable, so rhs has m rows of one column, as gaussJordan's
    // right-hand side is indexed below.
    DoubleTable rhs = allocDoubleTable(1, m);
    std::vector<double> gradient(mm), candidate(mm), candidateModel(nn), candidateResidual(nn);

    double error = squaredError(data, y, params, m, n, model, residual, modelFn);
    File beta = openDump(directory, "beta.txt");
    File alfa = openDump(directory, "alfa.txt");
    File alfa0 = openDump(directory, "alfa0.txt");

    double lambda = 0.001;
    // The starting value lies above the stopping threshold and below 1.0, so the first pass runs
    // and computes the Jacobian.
    double change = 0.999;
    int rejectedInARow = 0;
    for (int pass = 0; change > 0.001 && pass < MaxPasses && rejectedInARow < MaxRejectedInARow;
         ++pass) {
        if (change <= 1.0) {  // the first pass and after every accepted step
            jacobianFn(data, params, J, m, n);
            for (int i = 0; i < m; ++i) {
                double sum = 0.0;
                for (int j = 0; j < n; ++j) sum += J[j][i] * residual[j];
                gradient[static_cast<std::size_t>(i)] = sum;
                if (beta) std::fprintf(beta.get(), "%10.7f \n", sum);
            }
            for (int i = 0; i < m; ++i)
                for (int k = 0; k < m; ++k) {
                    double sum = 0.0;
                    for (int j = 0; j < n; ++j) sum += J[j][i] * J[j][k];
                    g[i][k] = sum;
                }
            writeSquare(alfa.get(), g.rows(), m);
        }
        // Additive damping: lambda on the diagonal of G.
        for (int i = 0; i < m; ++i) {
            // g stays undamped so that retries do not pile up damping: after a rejection at 0.001,
            // the next pass solves with g plus 0.01, not 0.011.
            for (int k = 0; k < m; ++k) damped[i][k] = g[i][k];
            damped[i][i] += lambda;
            rhs[i][0] = gradient[static_cast<std::size_t>(i)];
        }
        writeSquare(alfa0.get(), damped.rows(), m);
        gaussJordan(damped.rows(), m, rhs.rows(), 1);
        // After the solve, rhs holds the step rather than the gradient, which is why it is
        // refilled on every pass.
        for (int i = 0; i < m; ++i) candidate[static_cast<std::size_t>(i)] = params[i] + rhs[i][0];

        // The candidate's values stay aside until it is accepted, so that model and
        // residual always belong to params.
        const double candidateError =
            squaredError(data, y, candidate.data(), m, n, candidateModel.data(),
                         candidateResidual.data(), modelFn);
        // The strict comparison rejects an equal error, and a NaN one as well. Errors are sums of
        // squares, so passing it means error is above 0 and the division is defined, with change
        // at most 1.0.
        if (candidateError < error) {
            change = std::fabs(candidateError - error) / error;
            for (int i = 0; i < m; ++i) params[i] = candidate[static_cast<std::size_t>(i)];
            for (int j = 0; j < n; ++j) {
                model[j] = candidateModel[static_cast<std::size_t>(j)];
                residual[j] = candidateResidual[static_cast<std::size_t>(j)];
            }
            error = candidateError;
            lambda /= 10.0;
            rejectedInARow = 0;
        } else {
            // Any value above 1.0 marks a rejection: the loop goes on, and J and g are reused
            // because params has not moved.
            change = 2.0;
            lambda *= 10.0;
            ++rejectedInARow;
        }
    }
}

// Works from the top down so that, with exactly mfit nonzero flags, j is never below k and the
// entries still to be moved are not disturbed. For flags 0, 1, 0, 1 and mfit 2, index 2 is
// exchanged with 4, then index 1 with 2.
void sortCovariance(double** covar, int mtotal, const int* flags, int mfit) {
    for (int i = mfit + 1; i <= mtotal; ++i)
        for (int j = 1; j <= i; ++j) covar[i][j] = covar[j][i] = 0.0;
    int k = mfit;
    // k >= 1: more flags than fitted parameters would otherwise walk k to row and
    // column 0, outside the 1-based table.
    for (int j = mtotal; j >= 1 && k >= 1; --j) {
        if (flags[j] == 0) continue;
        // Both swaps are needed: the columns carry covar[k][k] to covar[k][j], and the rows then
        // carry it to covar[j][j], which keeps the table symmetric. When j equals k, nothing
        // changes.
        for (int i = 1; i <= mtotal; ++i) std::swap(covar[i][k], covar[i][j]);
        for (int i = 1; i <= mtotal; ++i) std::swap(covar[k][i], covar[j][i]);
        --k;
    }
}

}  // namespace scenediff
