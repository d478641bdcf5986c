#include "align/robust_align.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <opencv2/calib3d.hpp>

#include "align/corner_spread.h"
#include "align/model_fits.h"
#include "align/subpixel_refine.h"
#include "align/transform_utils.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

// Search windows up to this half-size are scanned cell by cell.
constexpr int SmallWindowRadius = 16;

// RMS transfer distance of the flagged matches under a 3x3 model, in pixels.
double flaggedRms(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                  const std::vector<unsigned char>& flags, const cv::Matx33d& M, int& count) {
    double sum = 0.0;
    count = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (!flags[i]) continue;
        const double x = from[i].x, y = from[i].y;
        const double w = M(2, 0) * x + M(2, 1) * y + M(2, 2);
        const double u = (M(0, 0) * x + M(0, 1) * y + M(0, 2)) / w - to[i].x;
        const double v = (M(1, 0) * x + M(1, 1) * y + M(1, 2)) / w - to[i].y;
        sum += u * u + v * v;
        ++count;
    }
    return count > 0 ? std::sqrt(sum / count) : 0.0;
}

// The model as a 3x3 matrix normalised to M(2, 2) = 1; false when it is empty, not
// finite, or folds or squeezes the frame (a 2x2 part with determinant outside 0.25..4).
bool asModel(const cv::Mat& estimate, cv::Matx33d& M) {
    if (estimate.empty() || estimate.cols != 3 || (estimate.rows != 2 && estimate.rows != 3))
        return false;
    M = cv::Matx33d::eye();
    for (int i = 0; i < estimate.rows; ++i)
        for (int j = 0; j < 3; ++j) M(i, j) = estimate.at<double>(i, j);
    if (!(std::abs(M(2, 2)) > 1e-12)) return false;
    M *= 1.0 / M(2, 2);
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(M.val[k])) return false;
    const double det = M(0, 0) * M(1, 1) - M(0, 1) * M(1, 0);
    return det > 0.25 && det < 4.0;
}

}  // namespace

int spreadCornerList(const CornerExtractor& extractor, CornerList& list) {
    return spreadStrongestCorners(extractor, list);
}

int spreadMatches(const Match* matches, int n, const unsigned char* keep, Match* out, int count) {
    int candidates = 0;
    for (int i = 0; i < n; ++i) candidates += keep == nullptr || keep[i] != 0;
    if (count <= 0 || candidates == 0) return 0;
    // Candidate k is taken when floor(k * count / candidates) steps up: an even spread
    // over the order that keeps every candidate when they all fit.
    int taken = 0;
    long long k = 0;
    for (int i = 0; i < n && taken < count; ++i) {
        if (keep != nullptr && keep[i] == 0) continue;
        if (candidates <= count || (k * count) / candidates != ((k + 1) * count) / candidates)
            out[taken++] = matches[i];
        ++k;
    }
    return taken;
}

RobustAligner::RobustAligner(const RobustAlignSettings& settings)
    : settings_(settings), matches_(static_cast<std::size_t>(MaxCorners)) {}

namespace {

cv::UsacParams usacParams(const RobustAlignSettings& settings, int maxIterations,
                          double thresholdPx) {
    cv::UsacParams params;
    params.confidence = settings.confidence;
    params.isParallel = false;
    params.maxIterations = maxIterations;
    params.loMethod = cv::LOCAL_OPTIM_SIGMA;
    params.loIterations = 10;
    params.loSampleSize = 50;
    params.neighborsSearch = cv::NEIGH_GRID;
    params.sampler = cv::SAMPLING_UNIFORM;
    params.score = cv::SCORE_METHOD_MAGSAC;
    params.threshold = thresholdPx;
    // One draw of the process-wide generator per estimate: a fixed seed repeats them.
    seedRandomFromClock();
    params.randomGeneratorState = randomInt();
    return params;
}

// The model refitted by least squares to the flagged matches (all of them weigh the
// same): USAC's estimate weighs its matches by their residuals under a model of a
// sample, and with sub-pixel positions the plain fit over its inliers lands closer.
// The model stays as it was when the fit fails or fails asModel's checks.
void refitOnInliers(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                    const std::vector<unsigned char>& flags, bool homography, cv::Matx33d& M) {
    std::vector<cv::Point2f> a, b;
    for (std::size_t i = 0; i < from.size(); ++i)
        if (flags[i]) a.push_back(from[i]), b.push_back(to[i]);
    cv::Matx33d refit;
    if (homography) {
        if (a.size() < 8) return;
        try {
            if (asModel(cv::findHomography(a, b, 0), refit)) M = refit;
        } catch (const cv::Exception&) {
        }
        return;
    }
    if (a.size() < 6) return;
    // Two equations per match in the six affine parameters, solved by SVD.
    const int rows = static_cast<int>(a.size()) * 2;
    cv::Mat A(rows, 6, CV_64F, cv::Scalar(0)), rhs(rows, 1, CV_64F), x;
    for (int i = 0; i < static_cast<int>(a.size()); ++i) {
        const cv::Point2f& p = a[static_cast<std::size_t>(i)];
        const cv::Point2f& q = b[static_cast<std::size_t>(i)];
        double* ex = A.ptr<double>(2 * i);
        double* ey = A.ptr<double>(2 * i + 1);
        ex[0] = p.x, ex[1] = p.y, ex[2] = 1.0;
        ey[3] = p.x, ey[4] = p.y, ey[5] = 1.0;
        rhs.at<double>(2 * i) = q.x;
        rhs.at<double>(2 * i + 1) = q.y;
    }
    if (!cv::solve(A, rhs, x, cv::DECOMP_SVD)) return;
    if (asModel(x.reshape(1, 2), refit)) M = refit;
}

}  // namespace

void RobustAligner::refine(const CornerList& listA, const CornerList& listB, const cv::Mat* imageA,
                           const cv::Mat& imageB) {
    refineDisplacements(matches_.data(), static_cast<int>(from_.size()), listA, listB, imageA,
                        imageB, to_.data());
}

int RobustAligner::collect(CornerList& listA, CornerList& listB, const Matrix& T, int radius) {
    // The fields the matcher writes are reset, so that a second matching of the same
    // lists starts as the first did.
    for (int i = 0; i < listA.count; ++i)
        listA.corners[static_cast<std::size_t>(i)].matchIndex = -1;
    for (int i = 0; i < listB.count; ++i)
        listB.corners[static_cast<std::size_t>(i)].reverseMatchIndex = -1;
    // Matching is one-to-one in list A's corners, so MaxCorners stores every match.
    // In a small window the plane scan of the reference search reads a few hundred
    // cells and is the cheaper route; the indexed search pays off in wide windows.
    // Both give the same matches.
    const int found = radius <= SmallWindowRadius
                          ? matchCornersNear(listA, listB, T, matches_.data(), MaxCorners, radius)
                          : matchCorners(listA, listB, T, matches_.data(), MaxCorners, radius);
    const int n = std::min(found, MaxCorners);
    from_.resize(static_cast<std::size_t>(n));
    to_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Match& m = matches_[static_cast<std::size_t>(i)];
        from_[static_cast<std::size_t>(i)] = cv::Point2f(float(m.xA), float(m.yA));
        to_[static_cast<std::size_t>(i)] = cv::Point2f(float(m.xB), float(m.yB));
    }
    return n;
}

Matrix RobustAligner::align(CornerList& listA, CornerList& listB, CornerList& coarseA,
                            CornerList& coarseB, int coarseLevel, const Matrix& Mc,
                            Match* maskMatches, int maskCapacity, int& nMask, AlignStats& stats,
                            const cv::Mat* imageB, const cv::Mat* imageA) {
    stats = AlignStats{};

    // Coarse: the mutual matches of a reduced level in a window that covers it, where
    // a 5x5 patch spans a wider part of the scene and the offset is a few pixels; an
    // affine map found among them by USAC, brought to full size, predicts every
    // full-size corner to within a few pixels.
    const int f = 1 << coarseLevel;
    // f is a power of two, so scaling by 1 / f is exact.
    Matrix Mq(3, 3);
    scaleTransformCopy(Mc, Mq, 1.0 / f);
    int n = collect(coarseA, coarseB, Mq, std::max(8, settings_.radius / f));
    bool ok = false;
    cv::Matx33d chosen = cv::Matx33d::eye();
    std::vector<unsigned char> chosenFlags;
    if (n >= std::max(6, settings_.minInliers)) {
        std::vector<unsigned char> flags;
        cv::Matx33d coarse;
        bool have = false;
        try {
            have = asModel(cv::estimateAffine2D(from_, to_, flags,
                                                usacParams(settings_, settings_.coarseIterations,
                                                           settings_.coarseThresholdPx)),
                           coarse);
        } catch (const cv::Exception&) {
        }
        int k = 0;
        for (unsigned char fl : flags) k += fl != 0;
        if (have && k >= settings_.minInliers) {
            // Fine: the matching again in a small window around the coarse prediction,
            // where the true partner is nearly always the best one. Level coordinates
            // are full-size ones divided by f.
            Matrix T(3, 3);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) T[i][j] = coarse(i, j);
            scaleTransform(T, f);
            n = collect(listA, listB, T, settings_.fineRadius);
            const auto fits = [](const cv::Mat* image, const CornerList& list) {
                return image && image->type() == CV_8UC1 && image->cols == list.width &&
                       image->rows == list.height;
            };
            if (fits(imageB, listB))
                refine(listA, listB, fits(imageA, listA) ? imageA : nullptr, *imageB);
            std::vector<unsigned char> flagsA, flagsH;
            cv::Matx33d affine, homography;
            bool haveA = false, haveH = false;
            if (n >= std::max(6, settings_.minInliers)) {
                // Both fits side by side, their generator states drawn in this order.
                const cv::UsacParams paramsA =
                    usacParams(settings_, settings_.maxIterations, settings_.thresholdPx);
                const cv::UsacParams paramsH =
                    usacParams(settings_, settings_.maxIterations, settings_.thresholdPx);
                cv::Mat estimateA, estimateH;
                fitAffineAndHomography(from_, to_, paramsA, paramsH, estimateA, flagsA, estimateH,
                                       flagsH);
                haveA = asModel(estimateA, affine);
                haveH = asModel(estimateH, homography);
            }
            if (flagsA.size() != from_.size()) haveA = false;
            if (flagsH.size() != from_.size()) haveH = false;
            if (haveA || haveH) {
                // Compared over the inliers of either model, so that neither is judged
                // on the matches it alone accepts.
                std::vector<unsigned char> either(from_.size(), 0);
                for (std::size_t i = 0; i < from_.size(); ++i)
                    either[i] = (haveA && flagsA[i]) || (haveH && flagsH[i]);
                int count = 0;
                const double rmsA = haveA ? flaggedRms(from_, to_, either, affine, count) : 0.0;
                const double rmsH = haveH ? flaggedRms(from_, to_, either, homography, count) : 0.0;
                const bool useH = haveH && (!haveA || rmsH <= settings_.homographyGain * rmsA);
                chosen = useH ? homography : affine;
                chosenFlags = useH ? flagsH : flagsA;
                refitOnInliers(from_, to_, chosenFlags, useH, chosen);
                stats.model = useH ? AlignModel::Homography : AlignModel::Affine;
                int kk = 0;
                for (unsigned char fl : chosenFlags) kk += fl != 0;
                ok = kk >= settings_.minInliers && kk >= settings_.minInlierRatio * n;
            }
        }
    }
    std::printf("Number of matches: %d\n", n);
    stats.found = n;
    stats.used = n;

    Matrix result(3, 3);
    if (ok) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) result[i][j] = chosen(i, j);
        int k = 0;
        stats.rmsPx = flaggedRms(from_, to_, chosenFlags, chosen, k);
        stats.inliers = k;
        // The chosen model's flags hold one entry per match.
        nMask = spreadMatches(matches_.data(), n, chosenFlags.data(), maskMatches, maskCapacity);
    } else {
        result.assign(Mc);
        stats.model = AlignModel::Identity;
        stats.fellBack = true;
        stats.inliers = 0;
        stats.rmsPx = transferRmsPx(matches_.data(), n, result);
        nMask = spreadMatches(matches_.data(), n, nullptr, maskMatches, maskCapacity);
    }
    return result;
}

}  // namespace scenediff
