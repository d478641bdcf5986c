#include "align/robust_estimation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "align/transform_models.h"
#include "numeric/console.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

// Process-wide: the generator is seeded from the clock on the first draw only, so
// two estimations in one process draw different samples.
// Atomic: two pipelines may draw on two threads at once.
std::atomic<bool> seedingDue{true};

// Random draws drawNewSample tries before it enumerates; with at least one unused
// sample left the chance of missing it this often is negligible for any history
// these estimators keep, so the fallback only guarantees the end of the loop.
constexpr int MaxRandomDraws = 1000;

constexpr long long SampleCountCap = 1LL << 40;

bool inHistory(const int* ind, const int* samples, int k, int s) {
    for (int h = 0; h < k; ++h)
        if (std::equal(ind, ind + s, samples + static_cast<long long>(h) * s)) return true;
    return false;
}

// Next s-combination of 0..n-1 in lexicographic order; false after the last.
bool nextCombination(int* c, int n, int s) {
    int i = s - 1;
    while (i >= 0 && c[i] == n - s + i) --i;
    if (i < 0) return false;
    ++c[i];
    for (int j = i + 1; j < s; ++j) c[j] = c[j - 1] + 1;
    return true;
}

// Moves the matches with flags[i] == 1 to the front in their order; returns their
// count. Entries behind them keep what they held.
}  // namespace

int compactInliers(Match* matches, int n, const int* flags) {
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (flags[i]) matches[k++] = matches[i];
    return k;
}

bool refitHomographyOrAffine(const Match* matches, int k, float* err, Matrix& M) {
    // A degenerate set (all on a line, or nearly) determines neither fit: the refit
    // would replace the model the samples agreed on by rounding noise.
    if (!fitIsDetermined(matches, k)) return false;
    Matrix Mh(3, 3), Ma(3, 3);
    fitAffine(matches, k, Ma);
    const double ea = transferError(matches, err, k, Ma);
    double eh = std::numeric_limits<double>::quiet_NaN();
    if (k >= 4) {  // fewer points leave the homography undetermined
        fitHomography(matches, k, Mh);
        eh = transferError(matches, err, k, Mh);
    }
    // Undefined errors never pass: the affine fit is the default, unless it is
    // undefined itself.
    if (1.1 * eh < ea)
        M.assign(Mh);
    else if (std::isfinite(ea))
        M.assign(Ma);
    else
        return false;
    return true;
}

bool drawSample(int n, int s, int* ind) {
    if (seedingDue.exchange(false)) seedRandomFromClock();
    if (s < 1 || s > n) return false;
    for (int i = 0; i < s; ++i) {
        int b = randomInt() % n;
        // Restart the comparison from the first entry after every redraw.
        for (int j = 0; j < i;) {
            if (b == ind[j]) {
                b = randomInt() % n;
                j = 0;
            } else {
                ++j;
            }
        }
        ind[i] = b;
    }
    for (int i = 0; i < s; ++i)
        for (int j = i + 1; j < s; ++j)
            if (ind[j] < ind[i]) std::swap(ind[i], ind[j]);
    return true;
}

bool drawNewSample(int n, int s, int* ind, int* samples, int k, int capacity) {
    if (s < 1 || k < 0 || (static_cast<long long>(k) + 1) * s > capacity) return false;
    if (k >= distinctSampleCount(n, s)) return false;
    std::vector<int> candidate(static_cast<std::size_t>(s));
    bool found = false;
    for (int attempt = 0; attempt < MaxRandomDraws && !found; ++attempt) {
        if (!drawSample(n, s, candidate.data())) return false;
        found = !inHistory(candidate.data(), samples, k, s);
    }
    if (!found) {
        // k < C(n, s), so an unused combination exists among the first k + 1.
        for (int i = 0; i < s; ++i) candidate[static_cast<std::size_t>(i)] = i;
        while (inHistory(candidate.data(), samples, k, s))
            if (!nextCombination(candidate.data(), n, s)) return false;
    }
    std::copy(candidate.begin(), candidate.end(), ind);
    std::copy(candidate.begin(), candidate.end(), samples + static_cast<long long>(k) * s);
    return true;
}

void sortAscending(int* values, int count) {
    if (count > 1) std::sort(values, values + count);
}

float selectKth(int k, int n, float* values) {
    if (n <= 0) return 0.0f;
    k = std::clamp(k, 1, n);
    std::nth_element(values, values + (k - 1), values + n);
    return values[k - 1];
}

long long distinctSampleCount(int n, int s) {
    if (s < 0 || n < 0 || s > n) return 0;
    s = std::min(s, n - s);
    long long c = 1;
    for (int i = 1; i <= s; ++i) {
        c = c * (n - s + i) / i;  // exact: c * (n-s+i) is divisible by i at each step
        if (c >= SampleCountCap) return SampleCountCap;
    }
    return c;
}

int samplesForConfidence(int s, float outlierRatio, float confidence) {
    float p = 1.0f;
    for (int i = 0; i < s; ++i) p *= 1.0f - outlierRatio;  // (1 - e)^s by multiplication
    const float num = std::log(1.0f - confidence);
    const float den = std::log(1.0f - p);
    const float q = num / den + 0.5f;
    if (!(q == q)) return std::numeric_limits<int>::max();
    return std::max(truncateToInt(q), 0);
}

int affine3Iterations(int n, int s, float outlierRatio, float confidence) {
    long long it = samplesForConfidence(s, outlierRatio, confidence);
    const long long pairs = static_cast<long long>(n) * (n - 1) / 2;
    const long long P = s == 2 ? pairs : (n - 2) * pairs / 3;
    if (P < it) it = P;
    if (it < 20) it = 20;
    it = std::min({it, distinctSampleCount(n, s),
                   static_cast<long long>(Affine3HistoryCapacity / std::max(s, 1))});
    return static_cast<int>(it);
}

int homographyIterations(int n, int s, float outlierRatio, float confidence) {
    long long it = samplesForConfidence(s, outlierRatio, confidence);
    it = std::min({it, distinctSampleCount(n, s),
                   static_cast<long long>(HomographyHistoryCapacity / std::max(s, 1))});
    return static_cast<int>(it);
}

void ransacAffine3(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                   float confidence, float threshold) {
    consolePrintf("Affine3 RANSCAC\n");
    n = std::max(n, 0);
    std::vector<float> err(static_cast<std::size_t>(std::max(n, s)));
    fitAffine3(matches, n, M, err.data());
    int support = 0;
    for (int i = 0; i < n; ++i) support += threshold > err[static_cast<std::size_t>(i)];
    Matrix best(3, 3);
    best.assign(M);

    const int iterations = affine3Iterations(n, s, outlierRatio, confidence);
    std::vector<int> samples(Affine3HistoryCapacity);
    std::vector<int> ind(static_cast<std::size_t>(std::max(s, 1)));
    std::vector<Match> ms(ind.size());
    Matrix model(3, 3);
    for (int it = 0; it < iterations; ++it) {
        if (!drawNewSample(n, s, ind.data(), samples.data(), it, Affine3HistoryCapacity)) break;
        for (int k = 0; k < s; ++k)
            ms[static_cast<std::size_t>(k)] = matches[ind[static_cast<std::size_t>(k)]];
        // A sample that its own model does not fit (a change of scale, or NaN from
        // a degenerate pair) cannot be the scene's motion.
        const float r = fitAffine3(ms.data(), s, model, err.data());
        if (!(r < threshold)) continue;
        int sampleSupport = 0;
        affineResiduals(matches, err.data(), n, model, threshold, flags, &sampleSupport);
        if (sampleSupport > support) {  // ties keep the earlier model
            best.assign(model);
            support = sampleSupport;
        }
    }
    if (support < 5) {
        M.setIdentity();
        // The flags of the last sample scored would claim inliers of no model.
        std::fill(flags, flags + n, 0);
        return;
    }
    M.assign(best);
    affineResiduals(matches, err.data(), n, M, threshold, flags);
    const int k = compactInliers(matches, n, flags);
    refitHomographyOrAffine(matches, k, err.data(), M);
}

void ransacHomography(Match* matches, int n, Matrix& M, int* flags, int s, float outlierRatio,
                      float confidence, float threshold) {
    n = std::max(n, 0);
    std::vector<float> err(static_cast<std::size_t>(n));
    const int iterations = homographyIterations(n, s, outlierRatio, confidence);
    std::vector<int> samples(HomographyHistoryCapacity);
    std::vector<int> ind(static_cast<std::size_t>(std::max(s, 1)));
    std::vector<Match> ms(ind.size());
    Matrix model(3, 3), best(3, 3);
    int bestSupport = 0;
    for (int it = 0; it < iterations; ++it) {
        if (!drawNewSample(n, s, ind.data(), samples.data(), it, HomographyHistoryCapacity)) break;
        for (int k = 0; k < s; ++k)
            ms[static_cast<std::size_t>(k)] = matches[ind[static_cast<std::size_t>(k)]];
        // Four points (nearly) on a line fit infinitely many homographies; the one
        // the solver returns agrees with the line and nothing else.
        if (!fitIsDetermined(ms.data(), s)) continue;
        fitHomography(ms.data(), s, model);
        transferError(matches, err.data(), n, model);
        int support = 0;
        for (int i = 0; i < n; ++i) support += threshold > err[static_cast<std::size_t>(i)];
        if (support > bestSupport) {  // the first model with the highest support wins
            best.assign(model);
            bestSupport = support;
        }
    }
    if (bestSupport == 0) {
        M.setIdentity();
        std::fill(flags, flags + n, 0);
        return;
    }
    M.assign(best);
    transferError(matches, err.data(), n, M);
    for (int i = 0; i < n; ++i) flags[i] = threshold > err[static_cast<std::size_t>(i)] ? 1 : 0;
    const int k = compactInliers(matches, n, flags);
    if (k >= 4 && fitIsDetermined(matches, k)) fitHomography(matches, k, M);
}

void medianTranslation(Match* matches, int n, Matrix& M, int* flags) {
    M.setIdentity();
    if (n <= 0) return;
    std::vector<float> dx(static_cast<std::size_t>(n)), dy(dx.size());
    // Differences in 64 bits: positions carried through a wild initial transform
    // saturate at the int limits, where the 32-bit difference would overflow. The
    // float of the exact difference is the same value wherever the int one exists.
    for (int i = 0; i < n; ++i) {
        dx[static_cast<std::size_t>(i)] =
            static_cast<float>(static_cast<std::int64_t>(matches[i].xB) - matches[i].xA);
        dy[static_cast<std::size_t>(i)] =
            static_cast<float>(static_cast<std::int64_t>(matches[i].yB) - matches[i].yA);
    }
    std::vector<float> work = dx;
    const float mdx = selectKth(n / 2, n, work.data());
    work = dy;
    const float mdy = selectKth(n / 2, n, work.data());
    for (int i = 0; i < n; ++i) {
        const float x = dx[static_cast<std::size_t>(i)], y = dy[static_cast<std::size_t>(i)];
        flags[i] = mdx - 20 <= x && x <= mdx + 20 && mdy - 20 <= y && y <= mdy + 20 ? 1 : 0;
    }
    compactInliers(matches, n, flags);
    M[0][2] = mdx;
    M[1][2] = mdy;
}

}  // namespace scenediff
