#include "align/other_estimators.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "align/align_affine.h"
#include "align/robust_estimation.h"
#include "align/transform_models.h"
#include "numeric/random.h"
#include "numeric/solvers.h"

namespace scenediff {
namespace {

// Process-wide and separate from drawSample's flag: the stratified sampler seeds the
// generator on its own first call, whichever sampler runs first.
// Atomic: two pipelines may draw on two threads at once.
std::atomic<bool> stratifiedSeedingDue{true};

// Start value of the least-median score: a model must do better than this.
constexpr float LmedsStartScore = 10000.0f;

// Residual threshold of the cascade's affine passes and bound of its median score.
constexpr float CascadeResidualLimit = 100.0f;
constexpr float CascadeGoodScore = 10.0f;
constexpr int CascadePasses = 5;

// Moves the matches with flags[i] == 1 to the front in their order; returns their
// count. Entries behind them keep what they held.
void failTo(Matrix& M, int* flags, int n) {
    M.setIdentity();
    std::fill(flags, flags + n, 0);
}

// The k-th smallest of err[0..n-1] without disturbing err.
float kthSmallest(int k, int n, const std::vector<float>& err, std::vector<float>& work) {
    std::copy(err.begin(), err.begin() + n, work.begin());
    return selectKth(k, n, work.data());
}

// The sampling loop shared by the family: draws up to `iterations` new samples of s
// among the first n matches and hands each sample's matches to score(ms).
template <typename Score>
void forEachSample(const Match* matches, int n, int s, int iterations, Score score) {
    if (s < 1) return;
    std::vector<int> samples(FamilyHistoryCapacity);
    std::vector<int> ind(static_cast<std::size_t>(s));
    std::vector<Match> ms(ind.size());
    for (int it = 0; it < iterations; ++it) {
        if (!drawNewSample(n, s, ind.data(), samples.data(), it, FamilyHistoryCapacity)) break;
        for (int k = 0; k < s; ++k)
            ms[static_cast<std::size_t>(k)] = matches[ind[static_cast<std::size_t>(k)]];
        score(ms.data());
    }
}

void writeTrace(const Match* matches, int n, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        // A trace, not an input: the estimation goes on without it.
        std::fprintf(stderr, "scenediff: cannot write the match trace %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return;
    }
    for (int i = 0; i < n; ++i)
        std::fprintf(f, "%d %d %d %d \n", matches[i].xA, matches[i].yA, matches[i].xB,
                     matches[i].yB);
    if (std::fclose(f) != 0)
        std::fprintf(stderr, "scenediff: the match trace %s is incomplete\n", path.c_str());
}

}  // namespace

bool drawStratifiedSample(int n, int s, int* ind) {
    if (stratifiedSeedingDue.exchange(false)) seedRandomFromClock();
    if (s < 1 || s > n) return false;
    for (int i = 0; i < s; ++i) {
        const long long lo = static_cast<long long>(n) * i / s;
        const long long hi = static_cast<long long>(n) * (i + 1) / s;  // exclusive; > lo as n >= s
        ind[i] = static_cast<int>(lo + randomInt() % (hi - lo));
    }
    return true;
}

float medianOf(float* values, int n) {
    return selectKth(n / 2, n, values);
}

float leastMedianThreshold(int count, int s, float score) {
    const int divisor = std::max(count - s, 1);
    const float thr = static_cast<float>(2.5 * 1.4826 * (1 + 5 / divisor) * score);
    return thr > 0.5f ? thr : 0.5f;
}

int familyIterations(int n, int s, float outlierRatio, float confidence) {
    if (s < 1) return 0;
    long long it = samplesForConfidence(s, outlierRatio, confidence);
    it = std::min(
        {it, distinctSampleCount(n, s), static_cast<long long>(FamilyHistoryCapacity / s)});
    return static_cast<int>(std::max(it, 0LL));
}

void fitHomographyFixed(const Match* matches, int n, Matrix& M, const Matrix& N1,
                        const Matrix& N2) {
    std::vector<double> t(static_cast<std::size_t>(std::max(n, 0))), u(t.size()), v(t.size()),
        w(t.size());
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        t[k] = N1[0][0] * matches[i].xA + N1[0][2];
        u[k] = N1[1][1] * matches[i].yA + N1[1][2];
        v[k] = N2[0][0] * matches[i].xB + N2[0][2];
        w[k] = N2[1][1] * matches[i].yB + N2[1][2];
    }
    Matrix dU(3, 3);
    normalisedDlt(t.data(), u.data(), v.data(), w.data(), n, dU);
    M.assign(multiply(multiply(N2.inverse(), dU), N1));
}

void lmedsHomography(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                     float confidence) {
    n = std::max(n, 0);
    std::vector<float> err(static_cast<std::size_t>(n)), work(err.size());
    // The score's rank: beyond n for n < 8, where the largest error stands in.
    const int rank = n / 2 + 4;
    float best = LmedsStartScore;
    bool found = false;
    Matrix model(3, 3), bestModel(3, 3);
    forEachSample(matches, n, s, familyIterations(n, s, outlierRatio, confidence),
                  [&](const Match* ms) {
                      if (!fitIsDetermined(ms, s)) return;  // a line fits many
                      fitHomography(ms, s, model);
                      transferError(matches, err.data(), n, model);
                      const float score = kthSmallest(rank, n, err, work);
                      if (score < best) {  // strict: NaN never wins
                          best = score;
                          bestModel.assign(model);
                          found = true;
                      }
                  });
    if (!found) {
        failTo(M, flags, n);
        return;
    }
    const float thr = leastMedianThreshold(n, s, best);
    M.assign(bestModel);
    transferError(matches, err.data(), n, M);
    for (int i = 0; i < n; ++i) flags[i] = thr > err[static_cast<std::size_t>(i)] ? 1 : 0;
    const int k = compactInliers(matches, n, flags);
    // Fewer, or points on a line, leave it undetermined: M stays the best sample's.
    if (k >= 4 && fitIsDetermined(matches, k)) fitHomography(matches, k, M);
}

void ransacAffine(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                  float confidence, float threshold) {
    n = std::max(n, 0);
    int still = 0;
    for (int i = 0; i < n; ++i)
        still += matches[i].xA == matches[i].xB && matches[i].yA == matches[i].yB;
    // Views that agree on this many points are taken as aligned as they stand.
    if (still > std::min(n, 10)) {
        failTo(M, flags, n);
        return;
    }
    std::vector<float> err(static_cast<std::size_t>(n));
    const auto supportOf = [&](const Matrix& model) {
        transferError(matches, err.data(), n, model);
        int support = 0;
        for (int i = 0; i < n; ++i) support += threshold > err[static_cast<std::size_t>(i)];
        return support;
    };
    Matrix best(3, 3), model(3, 3);
    fitAffine(matches, n, best);
    int bestSupport = supportOf(best);
    forEachSample(matches, n, s, familyIterations(n, s, outlierRatio, confidence),
                  [&](const Match* ms) {
                      fitAffine(ms, s, model);
                      const int support = supportOf(model);
                      if (support > bestSupport) {  // ties keep the earlier model
                          best.assign(model);
                          bestSupport = support;
                      }
                  });
    M.assign(best);
    transferError(matches, err.data(), n, M);
    for (int i = 0; i < n; ++i) flags[i] = threshold > err[static_cast<std::size_t>(i)] ? 1 : 0;
    const int k = compactInliers(matches, n, flags);
    if (k < 3) return;  // no refit is determined: M stays the best model
    refitHomographyOrAffine(matches, k, err.data(), M);
}

void cascadeEstimator(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                      float confidence, const std::string& tracePath) {
    n = std::max(n, 0);
    writeTrace(matches, n, tracePath);
    if (n == 0) {
        M.setIdentity();
        return;
    }
    // The working set is the k inliers medianTranslation moved to the front; its flags
    // are renumbered to their new positions, so the first pass uses all of them.
    Matrix pass(3, 3);
    medianTranslation(matches, n, pass, flags);
    int k = 0;
    for (int i = 0; i < n; ++i) k += flags[i];
    std::fill(flags, flags + k, 1);
    std::fill(flags + k, flags + n, 0);
    if (k == 0) {
        failTo(M, flags, n);
        return;
    }

    std::vector<float> err(static_cast<std::size_t>(k)), work(err.size());
    int support = k;
    for (int p = 0; p < CascadePasses; ++p) {
        const int previous = support;
        fitAffineFlagged(matches, k, flags, pass);
        affineResiduals(matches, err.data(), k, pass, CascadeResidualLimit, flags, &support);
        if (std::abs(support - previous) <= 1) break;
    }
    const int rank = k / 2;
    float best = kthSmallest(rank, k, err, work);
    if (best < CascadeGoodScore) {
        M.assign(pass);
        return;
    }

    Matrix model(3, 3), bestModel(3, 3);
    bestModel.assign(pass);
    forEachSample(matches, k, s, familyIterations(k, s, outlierRatio, confidence),
                  [&](const Match* ms) {
                      fitAffine(ms, s, model);
                      affineResiduals(matches, err.data(), k, model, 0.0f);
                      const float score = kthSmallest(rank, k, err, work);
                      if (score < best) {
                          best = score;
                          bestModel.assign(model);
                      }
                  });
    if (!(best <= CascadeResidualLimit)) {  // an undefined score fails too
        failTo(M, flags, n);
        return;
    }
    const float thr = std::min(leastMedianThreshold(k, s, best), CascadeResidualLimit);
    M.assign(bestModel);
    affineResiduals(matches, err.data(), k, M, thr, flags, &support);
    const int inliers = compactInliers(matches, k, flags);
    // The homography is undetermined: M stays the affine model.
    if (inliers < 4 || !fitIsDetermined(matches, inliers)) return;

    Matrix K(3, 3);
    K.setIdentity();
    K[0][0] = 120.0;
    K[0][2] = 160.0;
    K[1][1] = 90.0;
    K[1][2] = 120.0;
    const Matrix iK = K.inverse();
    fitHomographyFixed(matches, inliers, M, iK, iK);
}

Matrix alignAffineDiscard(CornerList& listA, CornerList& listB, const Matrix& Mc, int method,
                          int scale) {
    std::vector<Match> matches(static_cast<std::size_t>(MatchCapacity));
    int nMatches = 0;
    return AlignAffine(listA, listB, Mc, method, scale, matches.data(), nMatches);
}

}  // namespace scenediff
