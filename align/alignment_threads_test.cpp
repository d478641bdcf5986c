// The alignment's threaded forms on real photographs: the plane-scan matcher, the
// sub-pixel refinement, the corner spread and the side-by-side model fits give what
// their one-thread forms (or the plain rule) give, at one thread and at several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "align/corner_matching.h"
#include "align/corner_spread.h"
#include "align/model_fits.h"
#include "align/robust_align.h"
#include "align/subpixel_refine.h"
#include "corners/corner_extraction.h"
#include "numeric/fast_paths.h"
#include "tools/photo_pairs.h"

namespace scenediff {
namespace {

const std::string DataDir = "/usr/share/doc/opencv-doc/examples/data/";

RowTable rowsOf(cv::Mat& m) {
    return makeRowTable(m.data, static_cast<std::ptrdiff_t>(m.step[0]), m.rows);
}

// One image's three levels and their corner lists, level 0 as extracted (not spread).
struct View {
    cv::Mat level0, level1, level2, mark;
    std::vector<CornerList> lists = std::vector<CornerList>(3);
    CornerLevelExtractors extractors;

    View(const cv::Mat& bgr, bool smooth) {
        cv::cvtColor(bgr, level0, cv::COLOR_BGR2GRAY);
        if (smooth) cv::GaussianBlur(level0, level0, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::pyrDown(level0, level1, cv::Size(level0.cols / 2, level0.rows / 2));
        cv::pyrDown(level1, level2, cv::Size(level0.cols / 4, level0.rows / 4));
        mark = level0.clone();
        extractCornerLevels(rowsOf(level0), rowsOf(level1), rowsOf(level2), rowsOf(mark),
                            level0.cols, level0.rows, lists[0], lists[1], lists[2], extractors);
    }
};

// Pair 1 of make-photo-pairs: A is B rotated by 0.5 degrees, scaled by 1.01 about the
// centre and shifted by (3, 2), with noise.
struct PhotoPair {
    cv::Mat a, b;
    PhotoPair(const char* file, int width, int height) {
        const cv::Mat photo = cv::imread(DataDir + file, cv::IMREAD_COLOR);
        if (!photo.empty()) makePhotoPair(photo, width, height, 1, 3, a, b);
    }
};

// The thread counts each comparison runs at; OpenCV's count is restored after.
struct Threads {
    int saved = cv::getNumThreads();
    ~Threads() { cv::setNumThreads(saved); }
};
constexpr int ThreadCounts[] = {1, 4, 15};

// A copy of a list, index plane included (a list's tables do not copy themselves).
std::unique_ptr<CornerList> copyOf(const CornerList& list) {
    auto out = std::make_unique<CornerList>();
    out->corners = list.corners;
    out->width = list.width;
    out->height = list.height;
    out->count = list.count;
    out->indexPlane = allocShortTable(list.width, list.height);
    for (int r = 0; r < list.height; ++r)
        std::copy(list.indexPlane[r], list.indexPlane[r] + list.width, out->indexPlane[r]);
    return out;
}

bool sameRecords(const CornerList& x, const CornerList& y) {
    if (x.count != y.count) return false;
    for (int i = 0; i < x.count; ++i) {
        const CornerRecord& p = x.corners[static_cast<std::size_t>(i)];
        const CornerRecord& q = y.corners[static_cast<std::size_t>(i)];
        if (p.x != q.x || p.y != q.y || p.matchIndex != q.matchIndex ||
            p.reverseMatchIndex != q.reverseMatchIndex || p.matchDx != q.matchDx ||
            p.matchDy != q.matchDy || p.patchSum != q.patchSum || p.patchNorm != q.patchNorm ||
            !std::equal(std::begin(p.patch), std::end(p.patch), std::begin(q.patch)))
            return false;
    }
    return true;
}

bool samePlane(const CornerList& x, const CornerList& y) {
    for (int r = 0; r < x.height; ++r)
        for (int c = 0; c < x.width; ++c)
            if (x.indexPlane[r][c] != y.indexPlane[r][c]) return false;
    return true;
}

struct Case {
    const char* name;
    const char* photo;
    int width, height;
};
const Case Cases[] = {{"aero1 640x480", "aero1.jpg", 640, 480},
                      {"building 1280x960", "building.jpg", 1280, 960},
                      {"aero1 1280x960", "aero1.jpg", 1280, 960}};

// The true b_from_a of pair 1: A is B warped by a rotation of 0.5 degrees and a
// scale of 1.01 about the centre, then shifted by (3, 2).
cv::Mat trueBFromA(int width, int height) {
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(width / 2.0f, height / 2.0f), 0.5, 1.01), inv;
    m.at<double>(0, 2) += 3.0;
    m.at<double>(1, 2) += 2.0;
    cv::invertAffineTransform(m, inv);
    return inv;
}

// Near the true b_from_a of pair 1: a window of radius 6 around its prediction holds
// the true partners.
Matrix nearTruth(int width, int height) {
    const cv::Mat M =
        cv::getRotationMatrix2D(cv::Point2f(width / 2.0f, height / 2.0f), -0.5, 1.0 / 1.01);
    Matrix T(3, 3);
    T.setIdentity();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) T[i][j] = M.at<double>(i, j);
    return T;
}

// The spread's rule written out the plain way: every maximum as (response, raster
// index), the MaxCorners strongest by a sort of those pairs (ties to the earlier
// position), back in raster order.
void spreadBySorting(const CornerExtractor& extractor, CornerList& list) {
    const int total = extractor.detector()->cornerCount();
    if (total <= MaxCorners) return;
    const ByteTable& map = extractor.cornerMap();
    const IntTable& responses = extractor.detector()->responses();
    const int w = extractor.width(), h = extractor.height();
    std::vector<std::pair<std::int32_t, std::int64_t>> maxima;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (map[y][x] == 1) maxima.emplace_back(responses[y][x], std::int64_t(y) * w + x);
    std::sort(maxima.begin(), maxima.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    maxima.resize(std::min<std::size_t>(maxima.size(), MaxCorners));
    std::sort(maxima.begin(), maxima.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    for (int i = 0; i < list.count; ++i) {
        const CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
        list.indexPlane[r.y][r.x] = 0;
    }
    list.count = 0;
    for (const auto& m : maxima) {
        const int y = int(m.second / w), x = int(m.second % w);
        fillCornerRecord(extractor.levelImage(), y, x, 2,
                         list.corners[static_cast<std::size_t>(list.count)]);
        list.indexPlane[y][x] = static_cast<std::int16_t>(++list.count);
    }
}

// One case's pair, its views and level 0's lists spread as the robust alignment
// spreads them (by the plain rule).
struct Fixture {
    PhotoPair pair;
    std::unique_ptr<View> a, b;
    std::unique_ptr<CornerList> spreadA, spreadB;
    explicit Fixture(const Case& c) : pair(c.photo, c.width, c.height) {
        if (pair.a.empty()) return;
        a = std::make_unique<View>(pair.a, true);
        b = std::make_unique<View>(pair.b, false);
        spreadA = copyOf(a->lists[0]);
        spreadB = copyOf(b->lists[0]);
        spreadBySorting(*a->extractors.levels[0], *spreadA);
        spreadBySorting(*b->extractors.levels[0], *spreadB);
    }
};

TEST(AlignmentThreads, SpreadEqualsThePlainRule) {
    Threads keep;
    int overflowing = 0;
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        const Fixture f(c);
        ASSERT_TRUE(f.a) << "the opencv-doc package provides " << c.photo;
        for (const View* v : {f.a.get(), f.b.get()}) {
            // Only a level that overflows a list gives the spread work to do.
            const int maxima = v->extractors.levels[0]->detector()->cornerCount();
            overflowing += maxima > MaxCorners;
            const CornerList& expected = v == f.a.get() ? *f.spreadA : *f.spreadB;
            for (const int threads : ThreadCounts) {
                SCOPED_TRACE(threads);
                cv::setNumThreads(threads);
                auto list = copyOf(v->lists[0]);
                EXPECT_EQ(spreadStrongestCorners(*v->extractors.levels[0], *list), maxima);
                EXPECT_TRUE(sameRecords(*list, expected));
                EXPECT_TRUE(samePlane(*list, expected));
                // The robust alignment's entry point is the same spread.
                auto viaAligner = copyOf(v->lists[0]);
                spreadCornerList(*v->extractors.levels[0], *viaAligner);
                EXPECT_TRUE(sameRecords(*viaAligner, expected));
            }
        }
    }
    EXPECT_GE(overflowing, 3);
}

// A detection that kept no list of its maxima (the reference forms) is spread from its
// corner map, and the fast one from the detector's own list: both by the plain rule.
TEST(AlignmentThreads, SpreadFromTheMapOrTheDetectorsListEqualsThePlainRule) {
    Threads keep;
    const PhotoPair pair("aero1.jpg", 1280, 960);
    ASSERT_FALSE(pair.a.empty()) << "the opencv-doc package provides aero1.jpg";
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast paths" : "reference forms");
        setFastPaths(fast);
        const View v(pair.a, true);
        setFastPaths(true);
        const CornerDetector& detector = *v.extractors.levels[0]->detector();
        ASSERT_GT(detector.cornerCount(), MaxCorners);
        EXPECT_EQ(detector.maximaListed(), fast);
        auto expected = copyOf(v.lists[0]);
        spreadBySorting(*v.extractors.levels[0], *expected);
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            cv::setNumThreads(threads);
            auto list = copyOf(v.lists[0]);
            EXPECT_EQ(spreadStrongestCorners(*v.extractors.levels[0], *list),
                      detector.cornerCount());
            EXPECT_TRUE(sameRecords(*list, *expected));
            EXPECT_TRUE(samePlane(*list, *expected));
        }
    }
}

// The matches of the fine stage (radius 6 around a prediction near the truth), their
// displacements refined, and the two fits on them, each at several thread counts
// against the one-thread forms.
TEST(AlignmentThreads, FineMatchingRefinementAndFitsEqualTheOneThreadForms) {
    Threads keep;
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        const Fixture f(c);
        ASSERT_TRUE(f.a) << "the opencv-doc package provides " << c.photo;
        const Matrix T = nearTruth(c.width, c.height);
        auto refA = copyOf(*f.spreadA), refB = copyOf(*f.spreadB);
        std::vector<Match> expected(MaxCorners);
        const int n = matchCornersReference(*refA, *refB, T, expected.data(), MaxCorners, 6);
        ASSERT_GT(n, 1000);

        std::vector<cv::Point2f> from, integer;
        for (int i = 0; i < n; ++i) {
            const Match& m = expected[static_cast<std::size_t>(i)];
            from.emplace_back(float(m.xA), float(m.yA));
            integer.emplace_back(float(m.xB), float(m.yB));
        }
        cv::setNumThreads(1);
        std::vector<cv::Point2f> refined = integer;
        refineDisplacements(expected.data(), n, *refA, *refB, &f.a->level0, f.b->level0,
                            refined.data());

        cv::UsacParams params;
        params.isParallel = false;
        params.maxIterations = 2000;
        params.loMethod = cv::LOCAL_OPTIM_SIGMA;
        params.score = cv::SCORE_METHOD_MAGSAC;
        params.threshold = 1.5;
        params.randomGeneratorState = 7;
        cv::UsacParams paramsH = params;
        paramsH.randomGeneratorState = 8;
        std::vector<unsigned char> flagsA, flagsH;
        const cv::Mat affine = cv::estimateAffine2D(from, refined, flagsA, params);
        const cv::Mat homography = cv::findHomography(from, refined, flagsH, paramsH);
        ASSERT_FALSE(affine.empty());
        ASSERT_FALSE(homography.empty());

        // The refinement is sub-pixel work: the refined partners of the affine fit's
        // inliers lie far closer to where the true b_from_a puts them than the
        // whole-pixel ones.
        const cv::Mat truth = trueBFromA(c.width, c.height);
        std::vector<double> errRefined, errInteger;
        for (int i = 0; i < n; ++i) {
            if (!flagsA[static_cast<std::size_t>(i)]) continue;
            const cv::Point2f p = from[static_cast<std::size_t>(i)];
            const cv::Point2d q(truth.at<double>(0, 0) * p.x + truth.at<double>(0, 1) * p.y +
                                    truth.at<double>(0, 2),
                                truth.at<double>(1, 0) * p.x + truth.at<double>(1, 1) * p.y +
                                    truth.at<double>(1, 2));
            errRefined.push_back(cv::norm(q - cv::Point2d(refined[static_cast<std::size_t>(i)])));
            errInteger.push_back(cv::norm(q - cv::Point2d(integer[static_cast<std::size_t>(i)])));
        }
        const auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        // Measured: 0.35 against 0.79 px (aero1 640x480), 0.40 against 0.87 px
        // (building 1280x960); each whole-pixel partner carries the rounding of two
        // detections.
        EXPECT_LT(median(errRefined), 0.6 * median(errInteger));

        for (const int threads : ThreadCounts) {
            SCOPED_TRACE(threads);
            cv::setNumThreads(threads);
            auto listA = copyOf(*f.spreadA), listB = copyOf(*f.spreadB);
            std::vector<Match> got(MaxCorners);
            ASSERT_EQ(matchCornersNear(*listA, *listB, T, got.data(), MaxCorners, 6), n);
            for (int i = 0; i < n; ++i) {
                const Match &g = got[static_cast<std::size_t>(i)],
                            &e = expected[static_cast<std::size_t>(i)];
                ASSERT_TRUE(g.xA == e.xA && g.yA == e.yA && g.xB == e.xB && g.yB == e.yB) << i;
            }
            EXPECT_TRUE(sameRecords(*listA, *refA));
            EXPECT_TRUE(sameRecords(*listB, *refB));

            std::vector<cv::Point2f> to = integer;
            refineDisplacements(got.data(), n, *listA, *listB, &f.a->level0, f.b->level0,
                                to.data());
            EXPECT_TRUE(to == refined);

            cv::Mat gotA, gotH;
            std::vector<unsigned char> gotFlagsA, gotFlagsH;
            EXPECT_TRUE(fitAffineAndHomography(from, refined, params, paramsH, gotA, gotFlagsA,
                                               gotH, gotFlagsH));
            EXPECT_EQ(cv::norm(gotA, affine, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(gotH, homography, cv::NORM_INF), 0.0);
            EXPECT_TRUE(gotFlagsA == flagsA);
            EXPECT_TRUE(gotFlagsH == flagsH);
        }
    }
}

// Sets OpenCV refuses: as in one try block, the affine estimate's failure leaves
// both matrices empty.
TEST(AlignmentThreads, FitsThatThrowLeaveTheMatricesEmpty) {
    const std::vector<cv::Point2f> from = {{0, 0}, {10, 0}, {0, 10}, {10, 10}, {5, 3}},
                                   shorter = {{0, 0}, {10, 0}, {0, 10}};
    cv::UsacParams params;
    params.isParallel = false;
    cv::Mat affine = cv::Mat::eye(2, 3, CV_64F), homography = cv::Mat::eye(3, 3, CV_64F);
    std::vector<unsigned char> flagsA, flagsH = {1, 1};
    EXPECT_FALSE(
        fitAffineAndHomography(from, shorter, params, params, affine, flagsA, homography, flagsH));
    EXPECT_TRUE(affine.empty());
    EXPECT_TRUE(homography.empty());
    EXPECT_TRUE(flagsH.empty());
}

}  // namespace
}  // namespace scenediff
