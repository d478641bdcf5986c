#include "align/robust_align.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "align/corner_spread.h"
#include "align/feature_init.h"
#include "align/least_squares_fits.h"
#include "align/model_fits.h"
#include "align/subpixel_refine.h"
#include "align/transform_utils.h"
#include "numeric/console.h"
#include "numeric/random.h"

namespace scenediff {
namespace {

// Search windows up to this half-size are scanned cell by cell when there are
// several threads.
constexpr int SmallWindowRadius = 16;
constexpr int PlaneScanCorners = 2048;
// The second motion is sought only when some triple of the left-out matches carries
// its inlier minimum to within this multiple of the coarse threshold.
constexpr double RivalCheckFactor = 3.0;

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

// flags[i] = 1 where M carries from[i] to within thresholdPx of to[i] (squared
// transfer distance below thresholdPx squared), else 0.
void inlierFlags(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                 const cv::Matx33d& M, double thresholdPx, std::vector<unsigned char>& flags) {
    flags.resize(from.size());
    const double limit = thresholdPx * thresholdPx;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const double x = from[i].x, y = from[i].y;
        const double w = M(2, 0) * x + M(2, 1) * y + M(2, 2);
        const double u = (M(0, 0) * x + M(0, 1) * y + M(0, 2)) / w - to[i].x;
        const double v = (M(1, 0) * x + M(1, 1) * y + M(1, 2)) / w - to[i].y;
        flags[i] = u * u + v * v < limit ? 1 : 0;
    }
}

// Area of the convex hull of the flagged points, in square pixels, without the tenth of
// them farthest from their centroid: a few chance inliers far from a moving object's
// own would otherwise stretch its hull over the scene.
double coveredArea(const std::vector<cv::Point2f>& points,
                   const std::vector<unsigned char>& flags) {
    std::vector<cv::Point2f> kept, hull;
    cv::Point2d centre(0.0, 0.0);
    for (std::size_t i = 0; i < points.size() && i < flags.size(); ++i)
        if (flags[i]) kept.push_back(points[i]), centre += cv::Point2d(points[i]);
    if (kept.size() < 3) return 0.0;
    centre *= 1.0 / double(kept.size());
    const auto nearer = [&](const cv::Point2f& a, const cv::Point2f& b) {
        const double da = std::hypot(a.x - centre.x, a.y - centre.y);
        const double db = std::hypot(b.x - centre.x, b.y - centre.y);
        return da != db ? da < db : (a.y != b.y ? a.y < b.y : a.x < b.x);
    };
    const std::size_t keep = kept.size() - kept.size() / 10;
    std::nth_element(kept.begin(), kept.begin() + std::ptrdiff_t(keep - 1), kept.end(), nearer);
    kept.resize(keep);
    cv::convexHull(kept, hull);
    return cv::contourArea(hull);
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

int minimumInliers(int width, int height, int base) {
    const double area = double(std::max(width, 0)) * double(std::max(height, 0));
    const double full = double(FullMinimumWidth) * double(FullMinimumHeight);
    if (area >= full) return base;
    return std::max(6, static_cast<int>(std::lround(base * area / full)));
}

int coarseLevelFor(int width, int height) {
    // The quarter level while it is 80x60 or more, else the largest level that is.
    int level = 2;
    while (level > 0 && ((width >> level) < 80 || (height >> level) < 60)) --level;
    return level;
}

bool preferHomography(double rmsA, double rmsH, int count) {
    if (count <= 4) return false;
    const double m = 2.0 * count;
    return rmsA * rmsA > rmsH * rmsH * (1.0 + 2.0 * std::log(m) / (m - 8.0));
}

bool someAffineSupport(const cv::Point2f* from, const cv::Point2f* to, int n, double thresholdPx,
                       int need) {
    if (need <= 3) return n >= need;
    if (n < need) return false;
    if (n > MotionCheckMatches) return true;
    const double t2 = thresholdPx * thresholdPx;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                // The linear part maps the two offsets from match i: A = Q P^-1.
                const double p00 = from[j].x - from[i].x, p10 = from[j].y - from[i].y;
                const double p01 = from[k].x - from[i].x, p11 = from[k].y - from[i].y;
                const double det = p00 * p11 - p01 * p10;
                if (!(std::abs(det) > 1e-9)) continue;
                const double q00 = to[j].x - to[i].x, q10 = to[j].y - to[i].y;
                const double q01 = to[k].x - to[i].x, q11 = to[k].y - to[i].y;
                const double a00 = (q00 * p11 - q01 * p10) / det;
                const double a01 = (q01 * p00 - q00 * p01) / det;
                const double a10 = (q10 * p11 - q11 * p10) / det;
                const double a11 = (q11 * p00 - q10 * p01) / det;
                int support = 0;
                for (int m = 0; m < n && support + (n - m) >= need; ++m) {
                    const double dx = from[m].x - from[i].x, dy = from[m].y - from[i].y;
                    const double u = to[i].x + a00 * dx + a01 * dy - to[m].x;
                    const double v = to[i].y + a10 * dx + a11 * dy - to[m].y;
                    support += u * u + v * v <= t2;
                }
                if (support >= need) return true;
            }
    return false;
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

RobustAligner::~RobustAligner() = default;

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
    cv::Matx33d refit;
    if (!homography) {
        // The flags select the pairs in place: the sums run over them in the same order.
        int kept = 0;
        for (unsigned char f : flags) kept += f != 0;
        if (kept < 6) return;
        cv::Matx33d affine;
        if (affineLeastSquares(from.data(), to.data(), flags.data(), static_cast<int>(from.size()),
                               affine) &&
            asModel(cv::Mat(affine), refit))
            M = refit;
        return;
    }
    std::vector<cv::Point2f> a, b;
    a.reserve(from.size());
    b.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i)
        if (flags[i]) a.push_back(from[i]), b.push_back(to[i]);
    if (a.size() < 8) return;
    // From the estimate itself, already within a fraction of a pixel of the best fit.
    cv::Matx33d fitted = M;
    if (homographyLeastSquares(a.data(), b.data(), static_cast<int>(a.size()), fitted) &&
        asModel(cv::Mat(fitted), refit))
        M = refit;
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
    // Both routes give the same matches. On one thread the indexed search is the
    // cheaper one in every window (the whole alignment 18-23% faster than with the
    // plane scan at radius 6); with several threads the plane scan of a small window
    // (a few hundred cells), which needs no index built first, spreads better.
    // Below PlaneScanCorners corners (320x240 frames) the indexed search on this thread
    // is cheaper still: 170 us against 250 us for the plane scan on 15 threads.
    const bool planeScan =
        radius <= SmallWindowRadius && cv::getNumThreads() > 1 && listA.count >= PlaneScanCorners;
    const int found = planeScan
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

bool RobustAligner::fine(CornerList& listA, CornerList& listB, const cv::Matx33d& T,
                         const cv::Mat* imageB, const cv::Mat* imageA, Fit& fit, int minMatches) {
    fit = Fit{};
    // The matching in a small window around T's prediction, where the true partner is
    // nearly always the best one.
    Matrix P(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) P[i][j] = T(i, j);
    const int n = collect(listA, listB, P, settings_.fineRadius);
    fit.n = n;
    // Fewer matches than the caller's minimum of inliers cannot pass: spare the rest.
    if (n < minMatches) return false;
    const auto fits = [](const cv::Mat* image, const CornerList& list) {
        return image && image->type() == CV_8UC1 && image->cols == list.width &&
               image->rows == list.height;
    };
    if (fits(imageB, listB)) refine(listA, listB, fits(imageA, listA) ? imageA : nullptr, *imageB);
    std::vector<unsigned char> flagsA, flagsH;
    cv::Matx33d affine, homography;
    bool haveA = false, haveH = false;
    if (n >= std::max(6, minInliers_)) {
        // Both fits, their generator states drawn in this order.
        const cv::UsacParams paramsA =
            usacParams(settings_, settings_.maxIterations, settings_.thresholdPx);
        const cv::UsacParams paramsH =
            usacParams(settings_, settings_.maxIterations, settings_.thresholdPx);
        cv::Mat estimateA, estimateH;
        const int m = settings_.fitSample;
        if (m >= 6 && n > m) {
            // Both estimates' cost grows with the matches while their models settle
            // long before a thousand: a sample spread over the frame finds them, and the
            // refit on all the inliers gives the final fit.
            sampleFrom_.resize(static_cast<std::size_t>(m));
            sampleTo_.resize(static_cast<std::size_t>(m));
            for (int i = 0; i < m; ++i) {
                const std::size_t k = static_cast<std::size_t>((long long)i * n / m);
                sampleFrom_[static_cast<std::size_t>(i)] = from_[k];
                sampleTo_[static_cast<std::size_t>(i)] = to_[k];
            }
            std::vector<unsigned char> sampleA, sampleH;
            fitAffineAndHomography(sampleFrom_, sampleTo_, paramsA, paramsH, estimateA, sampleA,
                                   estimateH, sampleH);
            haveA = asModel(estimateA, affine) && sampleA.size() == sampleFrom_.size();
            haveH = asModel(estimateH, homography) && sampleH.size() == sampleFrom_.size();
            if (haveA) inlierFlags(from_, to_, affine, settings_.thresholdPx, flagsA);
            if (haveH) inlierFlags(from_, to_, homography, settings_.thresholdPx, flagsH);
        } else {
            fitAffineAndHomography(from_, to_, paramsA, paramsH, estimateA, flagsA, estimateH,
                                   flagsH);
            haveA = asModel(estimateA, affine);
            haveH = asModel(estimateH, homography);
        }
    }
    if (flagsA.size() != from_.size()) haveA = false;
    if (flagsH.size() != from_.size()) haveH = false;
    if (!haveA && !haveH) return false;
    // Compared over the inliers of either model, so that neither is judged on the
    // matches it alone accepts.
    std::vector<unsigned char> either(from_.size(), 0);
    for (std::size_t i = 0; i < from_.size(); ++i)
        either[i] = (haveA && flagsA[i]) || (haveH && flagsH[i]);
    // Each refitted on its own inliers first: USAC's estimates differ from their best fits
    // by more than a homography's gain over an affine scene, so judged as estimated the
    // choice would follow the random draws.
    if (haveA) refitOnInliers(from_, to_, flagsA, false, affine);
    if (haveH) refitOnInliers(from_, to_, flagsH, true, homography);
    int count = 0;
    const double rmsA = haveA ? flaggedRms(from_, to_, either, affine, count) : 0.0;
    const double rmsH = haveH ? flaggedRms(from_, to_, either, homography, count) : 0.0;
    const bool useH = haveH && (!haveA || preferHomography(rmsA, rmsH, count));
    fit.M = useH ? homography : affine;
    fit.flags = useH ? flagsH : flagsA;
    fit.model = useH ? AlignModel::Homography : AlignModel::Affine;
    for (unsigned char fl : fit.flags) fit.inliers += fl != 0;
    return fit.inliers >= minInliers_ && fit.inliers >= settings_.minInlierRatio * n;
}

bool RobustAligner::fineWarped(CornerList& listB, const cv::Matx33d& H, const cv::Mat& imageA,
                               const cv::Mat& imageB, Fit& fit) {
    // A seen through H: its corners and patches then face B's as the fine stage expects,
    // without the rotation or change of scale that would bias the patch correlation.
    cv::warpPerspective(imageA, warped_, cv::Mat(H), imageB.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    if (!warpExtractor_ || warpExtractor_->width() != imageB.cols ||
        warpExtractor_->height() != imageB.rows)
        warpExtractor_ = std::make_unique<CornerExtractor>(imageB.cols, imageB.rows);
    // Made on first use: most runs never need it, and a list is about 260 KB whose
    // first touch (its records' initial values) costs more than the pair's alignment.
    if (!warpList_) warpList_ = std::make_unique<CornerList>();
    const RowTable rows =
        makeRowTable(warped_.data, static_cast<std::ptrdiff_t>(warped_.step[0]), warped_.rows);
    warpExtractor_->run(rows, ExtractionThresholds);
    fillCornerList(*warpExtractor_, *warpList_);
    spreadCornerList(*warpExtractor_, *warpList_);
    if (!fine(*warpList_, listB, cv::Matx33d::eye(), &imageB, &warped_, fit)) return false;
    fit.M = fit.M * H;
    fit.M *= 1.0 / fit.M(2, 2);
    cv::Matx33d M;
    if (!asModel(cv::Mat(fit.M), M)) return false;
    // The matches back in A's own pixels, for the motion mask.
    const cv::Matx33d back = H.inv();
    for (int i = 0; i < fit.n; ++i) {
        Match& m = matches_[static_cast<std::size_t>(i)];
        const cv::Vec3d p = back * cv::Vec3d(m.xA, m.yA, 1.0);
        m.xA = static_cast<std::int32_t>(std::lround(p[0] / p[2]));
        m.yA = static_cast<std::int32_t>(std::lround(p[1] / p[2]));
        from_[static_cast<std::size_t>(i)] = cv::Point2f(float(p[0] / p[2]), float(p[1] / p[2]));
    }
    return true;
}

bool RobustAligner::coarse(CornerList& coarseA, CornerList& coarseB, int coarseLevel,
                           const Matrix& Mc, int radius, cv::Matx33d& T, int& n) {
    // The mutual matches of a reduced level in a window that covers it, where a 5x5
    // patch spans a wider part of the scene and the offset is a few pixels; an affine
    // map found among them by USAC, brought to full size, predicts every full-size
    // corner to within a few pixels.
    const int f = 1 << coarseLevel;
    // f is a power of two, so scaling by 1 / f is exact.
    Matrix Mq(3, 3);
    scaleTransformCopy(Mc, Mq, 1.0 / f);
    n = collect(coarseA, coarseB, Mq, std::max(radius == settings_.radius ? 8 : 2, radius / f));
    if (n < std::max(6, minInliers_)) return false;
    std::vector<unsigned char> flags;
    cv::Matx33d model;
    bool have = false;
    try {
        have = asModel(cv::estimateAffine2D(from_, to_, flags,
                                            usacParams(settings_, settings_.coarseIterations,
                                                       settings_.coarseThresholdPx)),
                       model);
    } catch (const cv::Exception&) {
    }
    int k = 0;
    for (unsigned char fl : flags) k += fl != 0;
    if (!have || k < minInliers_) return false;
    // A second motion among the matches the first leaves out (a large object moving
    // across the scene, a crowd): the one whose inliers cover more of the frame is the
    // scene's, however many matches a densely textured mover gives.
    if (n - k >= std::max(minInliers_, static_cast<int>(settings_.rivalShare * n))) {
        std::vector<cv::Point2f> restFrom, restTo;
        for (std::size_t i = 0; i < flags.size(); ++i)
            if (!flags[i]) restFrom.push_back(from_[i]), restTo.push_back(to_[i]);
        const int needRival = std::max(minInliers_, static_cast<int>(settings_.rivalInliers * n));
        // Drawn whether or not the search runs, so that the later estimates' draws stay
        // the same.
        const cv::UsacParams params =
            usacParams(settings_, settings_.rivalIterations, settings_.coarseThresholdPx);
        // The left-out matches are mostly chance ones, among which USAC would spend all
        // its iterations in vain: a few hundred microseconds, more than the rest of the
        // coarse stage. The triples of a few dozen show in tens that no motion is there.
        if (someAffineSupport(restFrom.data(), restTo.data(), static_cast<int>(restFrom.size()),
                              RivalCheckFactor * settings_.coarseThresholdPx, needRival)) {
            std::vector<unsigned char> restFlags;
            cv::Matx33d rival;
            bool haveRival = false;
            try {
                haveRival =
                    asModel(cv::estimateAffine2D(restFrom, restTo, restFlags, params), rival);
            } catch (const cv::Exception&) {
            }
            int kr = 0;
            for (unsigned char fl : restFlags) kr += fl != 0;
            if (haveRival && kr >= needRival &&
                coveredArea(restFrom, restFlags) > coveredArea(from_, flags))
                model = rival;
        }
    }
    // Level coordinates are full-size ones divided by f.
    Matrix L(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) L[i][j] = model(i, j);
    scaleTransform(L, f);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) T(i, j) = L[i][j];
    return true;
}

Matrix RobustAligner::align(CornerList& listA, CornerList& listB, CornerList& coarseA,
                            CornerList& coarseB, int coarseLevel, const Matrix& Mc,
                            Match* maskMatches, int maskCapacity, int& nMask, AlignStats& stats,
                            const cv::Mat* imageB, const cv::Mat* imageA, bool usePrevious) {
    stats = AlignStats{};
    minInliers_ = minimumInliers(listB.width, listB.height, settings_.minInliers);
    Fit fit;
    bool ok = false;
    int n = 0;
    cv::Matx33d T;
    // A model that passes but explains less than plausibleRatio of its matches is
    // doubtful: on real footage an aligned pair's inliers are two thirds of its matches
    // or more, while a prediction off by more than the fine window leaves chance
    // matches of which USAC still explains a fifth.
    const auto plausible = [&](const Fit& f) {
        return f.inliers >= settings_.plausibleRatio * f.n;
    };
    // The last aligned pair's model: on video it predicts this pair's to within a few
    // pixels, so the coarse search needs only a small window around it (the wide one
    // is most of that stage's cost). A prediction that is right over part of the frame
    // only still aligns that part: the result must also keep most of the previous
    // pair's inliers, else the full search runs.
    if (usePrevious && havePrevious_) {
        Matrix P(3, 3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) P[i][j] = previous_(i, j);
        const double share = settings_.previousInlierShare * previousInliers_;
        ok = coarse(coarseA, coarseB, coarseLevel, P, settings_.previousRadius, T, n) &&
             fine(listA, listB, T, imageB, imageA, fit, static_cast<int>(std::ceil(share))) &&
             plausible(fit) && fit.inliers >= share;
        n = fit.n;
        stats.init = AlignInit::Previous;
    }
    if (!ok && coarse(coarseA, coarseB, coarseLevel, Mc, settings_.radius, T, n)) {
        ok = fine(listA, listB, T, imageB, imageA, fit);
        n = fit.n;
        stats.init = AlignInit::Coarse;
    }
    // Beyond the coarse search's reach (a large rotation or change of scale, a strong
    // perspective) the keypoints of both full levels give the prediction. A doubtful
    // coarse model gives way to the feature-based one when that one has more inliers.
    if ((!ok || !plausible(fit)) && imageA && imageB) {
        cv::Mat estimate;
        FeatureInitStats featureStats;
        Fit other;
        if (ok) {
            // The coarse result's matches, kept aside in case it stands.
            std::swap(matches_, keptMatches_);
            std::swap(from_, keptFrom_);
            std::swap(to_, keptTo_);
            matches_.resize(keptMatches_.size());
        }
        const bool better = featureHomography(*imageA, *imageB,
                                              usacParams(settings_, settings_.featureIterations,
                                                         settings_.featureThresholdPx),
                                              settings_.features, estimate, featureStats) &&
                            asModel(estimate, T) && fineWarped(listB, T, *imageA, *imageB, other) &&
                            (!ok || other.inliers > fit.inliers);
        if (better) {
            fit = std::move(other);
            ok = true;
            stats.init = AlignInit::Features;
        } else if (ok) {
            std::swap(matches_, keptMatches_);
            std::swap(from_, keptFrom_);
            std::swap(to_, keptTo_);
        }
        n = fit.n;
    }
    consolePrintf("Number of matches: %d\n", n);
    stats.found = n;
    stats.used = n;

    Matrix result(3, 3);
    if (ok) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) result[i][j] = fit.M(i, j);
        int k = 0;
        stats.model = fit.model;
        stats.rmsPx = flaggedRms(from_, to_, fit.flags, fit.M, k);
        stats.inliers = k;
        // The chosen model's flags hold one entry per match.
        nMask = spreadMatches(matches_.data(), n, fit.flags.data(), maskMatches, maskCapacity);
        previous_ = fit.M;
        previousInliers_ = fit.inliers;
        havePrevious_ = true;
    } else {
        havePrevious_ = false;
        result.assign(Mc);
        stats.model = AlignModel::Identity;
        stats.init = AlignInit::None;
        stats.fellBack = true;
        stats.inliers = 0;
        stats.rmsPx = transferRmsPx(matches_.data(), n, result);
        nMask = spreadMatches(matches_.data(), n, nullptr, maskMatches, maskCapacity);
    }
    return result;
}

}  // namespace scenediff
