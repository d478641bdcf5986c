#include "numeric/least_squares.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "numeric/index_range.h"
#include "numeric/matrix.h"

namespace scenediff {
namespace {

// Observations at x = 0..5 of a line; the model is p0 + p1 x.
const double kX[6] = {0, 1, 2, 3, 4, 5};
void lineModel(int, const double* p, double* model, int, int n) {
    for (int j = 0; j < n; ++j) model[j] = p[0] + p[1] * kX[j];
}
void lineJacobian(int, const double*, double** J, int, int n) {
    for (int j = 0; j < n; ++j) {
        J[j][0] = 1.0;
        J[j][1] = kX[j];
    }
}

// Ordinary least squares for the line, by the closed form.
void leastSquaresLine(const double* y, int n, double* a, double* b) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int j = 0; j < n; ++j) {
        sx += kX[j];
        sy += y[j];
        sxx += kX[j] * kX[j];
        sxy += kX[j] * y[j];
    }
    *b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    *a = (sy - *b * sx) / n;
}

class LevenbergMarquardt : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/scenediff-lm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        for (const char* name : {"beta.txt", "alfa.txt", "alfa0.txt"})
            std::remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::vector<std::string> lines(const char* name) const {
        std::ifstream in(dir + "/" + name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string dir;
};

TEST_F(LevenbergMarquardt, LinearModelTakesTheLeastSquaresStepFirst) {
    const double y[6] = {1.1, 2.9, 5.2, 7.1, 8.8, 11.2};  // about 1 + 2 x, with noise
    double a, b;
    leastSquaresLine(y, 6, &a, &b);
    double params[2] = {-4.0, 0.5};
    DoubleTable J = allocDoubleTable(2, 6);
    double residual[6], model[6];
    levenbergMarquardtFit(0, y, params, 2, 6, J.rows(), residual, model, lineModel, lineJacobian,
                          dir);
    EXPECT_NEAR(params[0], a, 1e-6);
    EXPECT_NEAR(params[1], b, 1e-6);
    for (int j = 0; j < 6; ++j) {
        EXPECT_DOUBLE_EQ(model[j], params[0] + params[1] * kX[j]);
        EXPECT_DOUBLE_EQ(residual[j], y[j] - model[j]);
    }

    // The first pass: g = J^T r and G = J^T J at the start, in their formats.
    const std::vector<std::string> beta = lines("beta.txt");
    ASSERT_GE(beta.size(), 2u);
    double r[6], g0 = 0.0;
    for (int j = 0; j < 6; ++j) {
        r[j] = y[j] - (-4.0 + 0.5 * kX[j]);
        g0 += r[j];
    }
    char want[64];
    std::snprintf(want, sizeof want, "%10.7f ", g0);
    EXPECT_EQ(beta[0], want);
    const std::vector<std::string> alfa = lines("alfa.txt");
    ASSERT_GE(alfa.size(), 2u);
    EXPECT_EQ(alfa[0], " 6.0000000 15.0000000 ");
    EXPECT_EQ(alfa[1], "15.0000000 55.0000000 ");
    const std::vector<std::string> alfa0 = lines("alfa0.txt");
    ASSERT_GE(alfa0.size(), 2u);
    EXPECT_EQ(alfa0[0], " 6.0010000 15.0000000 ");  // lambda = 0.001 on the diagonal

    // The first step was accepted (G was computed a second time), and with lambda small
    // against G it landed at the least-squares answer, where J^T r vanishes.
    ASSERT_GE(alfa.size(), 4u);
    ASSERT_GE(beta.size(), 4u);
    EXPECT_NEAR(std::atof(beta[2].c_str()), 0.0, 1e-2);
    EXPECT_NEAR(std::atof(beta[3].c_str()), 0.0, 1e-2);
}

TEST_F(LevenbergMarquardt, ReturnsWhenStartedAtTheExactSolution) {
    double y[6];
    for (int j = 0; j < 6; ++j) y[j] = 1.0 + 2.0 * kX[j];
    double params[2] = {1.0, 2.0};
    DoubleTable J = allocDoubleTable(2, 6);
    double residual[6], model[6];
    levenbergMarquardtFit(0, y, params, 2, 6, J.rows(), residual, model, lineModel, lineJacobian,
                          dir);
    EXPECT_EQ(params[0], 1.0);
    EXPECT_EQ(params[1], 2.0);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(residual[j], 0.0);
    // G once, then one damped system per rejected pass.
    EXPECT_EQ(lines("alfa.txt").size(), 2u);
    EXPECT_EQ(lines("alfa0.txt").size(), 2u * 30u);
}

TEST_F(LevenbergMarquardt, AnUnwritableFolderSkipsTheDumpsAndStillFits) {
    // A folder under a regular file cannot exist, whoever runs the test (root too).
    const std::string blocked = dir + "/plain-file";
    std::ofstream(blocked) << "not a folder";
    const double y[6] = {1.1, 2.9, 5.2, 7.1, 8.8, 11.2};
    double a, b;
    leastSquaresLine(y, 6, &a, &b);
    double params[2] = {-4.0, 0.5};
    DoubleTable J = allocDoubleTable(2, 6);
    double residual[6], model[6];
    testing::internal::CaptureStderr();
    levenbergMarquardtFit(0, y, params, 2, 6, J.rows(), residual, model, lineModel, lineJacobian,
                          blocked + "/dumps");
    const std::string err = testing::internal::GetCapturedStderr();
    std::remove(blocked.c_str());
    EXPECT_NEAR(params[0], a, 1e-6);
    EXPECT_NEAR(params[1], b, 1e-6);
    for (const char* name : {"beta.txt", "alfa.txt", "alfa0.txt"})
        EXPECT_NE(err.find(blocked + "/dumps/" + name), std::string::npos) << name << ": " << err;
}

TEST(SortCovariance, SpreadsTheFittedBlockToTheFlaggedParameters) {
    const int mtotal = 4;
    double** covar = matrixOfDoubles(1, mtotal, 1, mtotal);
    int* flags = ivector(1, mtotal);
    struct Case {
        const char* name;
        int flags[4];
    } cases[] = {
        {"parameters 2 and 4 fitted", {0, 1, 0, 1}},
        {"more flags than fitted parameters: only the last two count", {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 1; i <= mtotal; ++i) {
            flags[i] = c.flags[i - 1];
            for (int j = 1; j <= mtotal; ++j) covar[i][j] = 99.0;  // garbage outside the block
        }
        covar[1][1] = 1.0;
        covar[1][2] = covar[2][1] = 0.5;
        covar[2][2] = 2.0;
        sortCovariance(covar, mtotal, flags, 2);
        // The block lands on the last two flagged parameters, 2 and 4 in the first case,
        // 3 and 4 in the second; everything else is zero.
        const int p = c.flags[2] ? 3 : 2, q = 4;
        for (int i = 1; i <= mtotal; ++i)
            for (int j = 1; j <= mtotal; ++j) {
                double want = 0.0;
                if (i == p && j == p) want = 1.0;
                if (i == q && j == q) want = 2.0;
                if ((i == p && j == q) || (i == q && j == p)) want = 0.5;
                EXPECT_EQ(covar[i][j], want) << "(" << i << ", " << j << ")";
            }
    }
    freeIvector(flags, 1, mtotal);
    freeMatrixOfDoubles(covar, 1, mtotal, 1, mtotal);
}

}  // namespace
}  // namespace scenediff
