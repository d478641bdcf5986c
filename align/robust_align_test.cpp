#include "align/robust_align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "numeric/random.h"

namespace scenediff {
namespace {

// The motion mask takes at most 999 matches.
constexpr int MaskCapacity = MatchCapacity - 1;

const std::string DataDir = "/usr/share/doc/opencv-doc/examples/data/";

// The corner lists of one view, as the frame loop builds them: gray levels 0, 1, 2
// (level 0 of A smoothed), corners of each level, level 0 spread over the frame.
struct View {
    cv::Mat level0, level1, level2, mark;
    std::vector<CornerList> lists = std::vector<CornerList>(3);
    CornerLevelExtractors extractors;

    // Order matters: blurring comes before the reductions, so the smaller levels inherit it, and
    // the spreading comes last because it reads the extractor's most recent run.
    View(const cv::Mat& bgr, bool smooth) {
        cv::cvtColor(bgr, level0, cv::COLOR_BGR2GRAY);
        if (smooth) cv::GaussianBlur(level0, level0, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        cv::pyrDown(level0, level1, cv::Size(level0.cols / 2, level0.rows / 2));
        cv::pyrDown(level1, level2, cv::Size(level0.cols / 4, level0.rows / 4));
        // A clone, since plain cv::Mat assignment would share level0's pixels and writes to one
        // would show in the other.
        mark = level0.clone();
        auto rows = [](cv::Mat& m) {
            return makeRowTable(m.data, static_cast<std::ptrdiff_t>(m.step[0]), m.rows);
        };
        extractCornerLevels(rows(level0), rows(level1), rows(level2), rows(mark), level0.cols,
                            level0.rows, lists[0], lists[1], lists[2], extractors);
        // Only the full-size list is spread; the two reduced lists stay as extracted.
        spreadCornerList(*extractors.levels[0], lists[0]);
    }
};

// A 640x480 pair cut from a real photograph: B is the centre crop of the photograph
// scaled to 800x600, A the same world seen through b_from_a (A(x) = world(O + M x)),
// with the real camera's light gain and offset.
void makePair(const std::string& file, const cv::Matx33d& b_from_a, cv::Mat& a, cv::Mat& b) {
    cv::Mat photo = cv::imread(DataDir + file, cv::IMREAD_COLOR), world;
    ASSERT_FALSE(photo.empty()) << "the opencv-doc package provides " << file;
    cv::resize(photo, world, cv::Size(800, 600), 0, 0, cv::INTER_CUBIC);
    // Moves B's pixel coordinates into the world image; 80 and 60 are the margins (800 - 640) / 2
    // and (600 - 480) / 2 of the centre crop.
    const cv::Matx33d offset(1, 0, 80, 0, 1, 60, 0, 0, 1);
    b = world(cv::Rect(80, 60, 640, 480)).clone();
    // WARP_INVERSE_MAP makes OpenCV take the matrix as output to source, which is the direction A
    // to B to world, so b_from_a is used without inversion. Reflection fills pixels of A that fall
    // outside the world.
    cv::warpPerspective(world, a, offset * b_from_a, cv::Size(640, 480),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    // Gray 100 becomes 99, while values above 250 saturate at 255, so the views differ in
    // brightness as well as geometry.
    a.convertTo(a, CV_8UC3, 1.04, -5.0);
}

// b_from_a about the image centre c: b = c + t + L (a - c), then the perspective row.
cv::Matx33d camera(double angleDeg, double scale, double shear, double tx, double ty,
                   double px = 0.0, double py = 0.0) {
    const double r = angleDeg * 3.14159265358979323846 / 180.0;
    const double c = std::cos(r), s = std::sin(r), cx = 319.5, cy = 239.5;
    // Rotation times the shear matrix (1, shear; 0, 1), times the scale.
    const cv::Matx33d L(scale * c, scale * (c * shear - s), 0, scale * s, scale * (s * shear + c),
                        0, 0, 0, 1);
    const cv::Matx33d P(1, 0, 0, 0, 1, 0, px, py, 1);
    // Read right to left: centre to origin, L, perspective, then back to the centre plus the
    // shift. The centre therefore lands exactly on c + t, for example (337, 227.25) for a shift of
    // (17.5, -12.25).
    const cv::Matx33d M = cv::Matx33d(1, 0, cx + tx, 0, 1, cy + ty, 0, 0, 1) * P * L *
                          cv::Matx33d(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
    // A homography is defined up to a factor; dividing fixes the last entry at 1.
    return M * (1.0 / M(2, 2));
}

// Largest distance between where Mr and the truth carry the four frame corners.
double cornerError(const Matrix& Mr, const cv::Matx33d& truth) {
    double worst = 0.0;
    for (double x : {0.0, 639.0})
        for (double y : {0.0, 479.0}) {
            // Takes an accessor because Matrix is indexed [i][j] and cv::Matx (i, j).
            auto map = [&](auto at) {
                const double w = at(2, 0) * x + at(2, 1) * y + at(2, 2);
                return cv::Point2d((at(0, 0) * x + at(0, 1) * y + at(0, 2)) / w,
                                   (at(1, 0) * x + at(1, 1) * y + at(1, 2)) / w);
            };
            const cv::Point2d got = map([&](int i, int j) { return Mr[i][j]; });
            const cv::Point2d want = map([&](int i, int j) { return truth(i, j); });
            worst = std::max(worst, std::hypot(got.x - want.x, got.y - want.y));
        }
    return worst;
}

Matrix identity() {
    Matrix m(3, 3);
    m.setIdentity();
    return m;
}

// One robust alignment of va to vb from the identity on the quarter level, with the
// full levels for the refinement; what it prints (the matches' line) goes to printed.
Matrix alignViews(RobustAligner& aligner, View& va, View& vb, std::vector<Match>& mask, int& nMask,
                  AlignStats& stats, std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    Matrix Mr = aligner.align(va.lists[0], vb.lists[0], va.lists[2], vb.lists[2], 2, identity(),
                              mask.data(), MaskCapacity, nMask, stats, &vb.level0, &va.level0);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return Mr;
}

TEST(RobustAlign, LandsWithinHalfAPixelAtTheFrameCorners) {
    struct Case {
        const char* name;
        const char* file;
        cv::Matx33d M;
    };
    const Case cases[] = {
        {"shift", "aero1.jpg", camera(0, 1, 0, 17.5, -12.25)},
        {"3 degree rotation", "aero1.jpg", camera(3, 1, 0, 4, 3)},
        {"1.03 scale", "building.jpg", camera(0, 1.03, 0, -6, 5)},
        {"0.97 scale and rotation", "leuvenA.jpg", camera(-2, 0.97, 0, 3, -8)},
        {"shear", "aloeL.jpg", camera(0.5, 1, 0.02, 10, 2)},
        {"slight perspective", "building.jpg", camera(1, 1.01, 0, 5, -5, 1.1e-5, -0.9e-5)},
        {"everything at once", "box_in_scene.png",
         camera(-3, 1.03, -0.02, -20, 15, -0.8e-5, 1.2e-5)},
    };
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a, b;
        makePair(c.file, c.M, a, b);
        View va(a, true), vb(b, false);
        int nMask = 0;
        AlignStats stats;
        std::string out;
        const Matrix Mr = alignViews(aligner, va, vb, mask, nMask, stats, &out);
        EXPECT_EQ(out, "Number of matches: " + std::to_string(stats.found) + "\n");
        EXPECT_FALSE(stats.fellBack);
        EXPECT_LE(cornerError(Mr, c.M), 0.5);
        EXPECT_GE(stats.inliers, 100);
        EXPECT_LE(stats.rmsPx, 1.5);
        EXPECT_TRUE(stats.model == AlignModel::Affine || stats.model == AlignModel::Homography);
        EXPECT_EQ(nMask, std::min(stats.inliers, MaskCapacity));
    }
}

// The fine stage's estimates on a sample of the matches: the model lands as with every
// match, and its inliers are counted over all the matches, not over the sample.
TEST(RobustAlign, ASampleOfTheMatchesGivesTheModelAndEveryInlierCounts) {
    cv::Mat a, b;
    const cv::Matx33d truth = camera(1, 1.01, 0, 5, -5, 1.1e-5, -0.9e-5);
    makePair("building.jpg", truth, a, b);
    View va(a, true), vb(b, false);
    std::vector<Match> mask(MatchCapacity);
    struct Case {
        const char* name;
        int sample;
    };
    const Case cases[] = {{"every match", 0}, {"a sample of 600", 600}, {"a sample of 150", 150}};
    int fullInliers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RobustAlignSettings settings;
        settings.fitSample = c.sample;
        RobustAligner aligner(settings);
        fixRandomSeed(5);
        int nMask = 0;
        AlignStats stats;
        const Matrix Mr = alignViews(aligner, va, vb, mask, nMask, stats);
        ASSERT_FALSE(stats.fellBack);
        EXPECT_LE(cornerError(Mr, truth), 0.5);
        EXPECT_LE(stats.rmsPx, 1.5);
        if (c.sample == 0) {
            fullInliers = stats.inliers;
            continue;
        }
        // Far more matches than the sample holds, and as many inliers as from all of
        // them to within 2 in 100.
        ASSERT_GT(stats.found, 2 * c.sample);
        EXPECT_GT(stats.inliers, c.sample);
        EXPECT_NEAR(stats.inliers, fullInliers, 0.02 * fullInliers);
    }
}

// The homography takes over from the affine map only for a gain its two extra
// parameters would not give by chance: rmsA^2 > rmsH^2 (1 + 2 ln(2 count) / (2 count - 8)).
// Worked by hand: 1000 matches, 1 + 2 ln 2000 / 1992 = 1.0076314; 100 matches,
// 1 + 2 ln 200 / 192 = 1.0551908.
TEST(PreferHomography, NeedsMoreThanTwoParametersBuyByChance) {
    struct Case {
        const char* name;
        double rmsA, rmsH;
        int count;
        bool homography;
    };
    const Case cases[] = {
        {"1000 matches, 0.39% lower", 1.0039, 1.0, 1000, true},   // 1.0078152
        {"1000 matches, 0.37% lower", 1.0037, 1.0, 1000, false},  // 1.0074137
        {"100 matches, 2.8% lower", 1.028, 1.0, 100, true},       // 1.056784
        {"100 matches, 2.7% lower", 1.027, 1.0, 100, false},      // 1.054729
        {"equal", 0.7, 0.7, 1000, false},
        {"homography worse", 0.7, 0.8, 1000, false},
        {"both exact", 0.0, 0.0, 1000, false},
        {"exact homography, affine off", 0.5, 0.0, 1000, true},
        {"four matches: no freedom left", 2.0, 0.0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preferHomography(c.rmsA, c.rmsH, c.count), c.homography);
    }
}

// Which of the two models is kept depends on the scene, not on the random draws: an
// affine scene stays affine and a perspective scene takes the homography at every seed.
// Taken as estimated, the two models' RMS differed by less than their estimates'
// scatter, and an affine scene came out as a homography at some seeds (a 22.5 degree
// rotation with noise: 0.05 px at the worst corner affine, 0.25 px as a homography).
TEST(RobustAlign, TheModelFollowsTheSceneAtEverySeed) {
    struct Case {
        const char* name;
        const char* file;
        cv::Matx33d M;
        AlignModel model;
    };
    const Case cases[] = {
        {"22.5 degree rotation", "leuvenA.jpg", camera(-22.5, 1, 0, -4, 6), AlignModel::Affine},
        {"scale 0.8", "leuvenA.jpg", camera(0, 0.8, 0, 3, 2), AlignModel::Affine},
        {"-20 degrees and scale 1.2", "leuvenA.jpg", camera(-20, 1.2, 0, -7, 5),
         AlignModel::Affine},
        {"slight perspective", "building.jpg", camera(1, 1.01, 0, 5, -5, 1.1e-5, -0.9e-5),
         AlignModel::Homography},
    };
    std::vector<Match> mask(MatchCapacity);
    for (const Case& c : cases) {
        cv::Mat a, b;
        makePair(c.file, c.M, a, b);
        View va(a, true), vb(b, false);
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            fixRandomSeed(seed);
            RobustAligner fresh;
            int nMask = 0;
            AlignStats stats;
            const Matrix Mr = alignViews(fresh, va, vb, mask, nMask, stats);
            EXPECT_FALSE(stats.fellBack);
            EXPECT_STREQ(alignModelName(stats.model), alignModelName(c.model));
            EXPECT_LE(cornerError(Mr, c.M), 0.5);
        }
    }
}

// Offsets beyond the coarse search (it finds no model that passes): the feature-based
// estimate gives the prediction, and the fine stage on A seen through it keeps the
// result within a pixel at the frame corners.
TEST(RobustAlign, LargeOffsetsOnRealTextureFromTheFeatureEstimate) {
    struct Case {
        const char* name;
        const char* file;
        cv::Matx33d M;
    };
    const Case cases[] = {
        {"30 degree rotation", "building.jpg", camera(30, 1, 0, 8, 4)},
        {"scale 0.8", "leuvenA.jpg", camera(0, 0.8, 0, 3, 2)},
        {"scale 1.25", "box_in_scene.png", camera(0, 1.25, 0, -5, 4)},
        {"strong perspective", "building.jpg", camera(2, 1, 0, 5, -5, 3e-4, -2e-4)},
        {"rotation, scale and perspective", "aero1.jpg",
         camera(25, 0.85, 0, 10, -8, -1.5e-4, 1e-4)},
    };
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a, b;
        makePair(c.file, c.M, a, b);
        View va(a, true), vb(b, false);
        int nMask = 0;
        AlignStats stats;
        const Matrix Mr = alignViews(aligner, va, vb, mask, nMask, stats);
        EXPECT_FALSE(stats.fellBack);
        EXPECT_LE(cornerError(Mr, c.M), 1.0)
            << alignInitName(stats.init) << " " << stats.inliers << "/" << stats.found << " "
            << alignModelName(stats.model);
        EXPECT_GE(stats.inliers, 100);
        // The mask's matches are in A's own pixels: each inlier's B corner lies within a
        // few pixels of where the truth carries its A corner (the corners of a match are
        // whole pixels, up to three apart from the refined displacement; A seen through
        // the wrong transform would put them tens of pixels apart).
        ASSERT_GT(nMask, 0);
        for (int i = 0; i < nMask; i += 37) {
            const Match& m = mask[static_cast<std::size_t>(i)];
            const cv::Vec3d p = c.M * cv::Vec3d(m.xA, m.yA, 1.0);
            EXPECT_LE(std::hypot(p[0] / p[2] - m.xB, p[1] / p[2] - m.yB), 5.0) << i;
        }
    }
}

// A 30 degree rotation defeats the coarse search alone, the feature estimate rescues it
// (the report names the stage); a pair the coarse stage aligns stays with the coarse
// stage, and an unrelated pair (below) still falls back.
TEST(RobustAlign, NamesTheStageThatGaveThePrediction) {
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    struct Case {
        const char* name;
        cv::Matx33d M;
        AlignInit want;
    };
    const Case cases[] = {{"3 degrees", camera(3, 1, 0, 4, 3), AlignInit::Coarse},
                          {"30 degrees", camera(-30, 1, 0, -6, 3), AlignInit::Features}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a, b;
        makePair("aero1.jpg", c.M, a, b);
        View va(a, true), vb(b, false);
        int nMask = 0;
        AlignStats stats;
        alignViews(aligner, va, vb, mask, nMask, stats);
        EXPECT_EQ(stats.init, c.want);
        EXPECT_STREQ(alignInitName(stats.init), alignInitName(c.want));
        // Without the images the feature stage cannot run: the coarse failure stands.
        if (c.want == AlignInit::Features) {
            testing::internal::CaptureStdout();
            aligner.align(va.lists[0], vb.lists[0], va.lists[2], vb.lists[2], 2, identity(),
                          mask.data(), MaskCapacity, nMask, stats);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(stats.fellBack);
            EXPECT_EQ(stats.init, AlignInit::None);
        }
    }
}

// Two unrelated photographs: chance matches only. No model passes, the result is the
// initial transform itself, and the mask gets the matches spread over their order.
TEST(RobustAlign, UnrelatedImagesFallBackToTheInitialTransform) {
    cv::Mat a, b, unused;
    makePair("aero1.jpg", camera(0, 1, 0, 0, 0), a, unused);
    makePair("building.jpg", camera(0, 1, 0, 0, 0), unused, b);
    View va(a, true), vb(b, false);
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    Matrix Mc = identity();
    Mc[0][2] = 2.0;
    int nMask = -1;
    AlignStats stats;
    testing::internal::CaptureStdout();
    const Matrix Mr =
        aligner.align(va.lists[0], vb.lists[0], va.lists[2], vb.lists[2], 2, Mc, mask.data(),
                      MaskCapacity, nMask, stats, &vb.level0, &va.level0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stats.fellBack);
    EXPECT_EQ(stats.model, AlignModel::Identity);
    EXPECT_EQ(stats.init, AlignInit::None);
    EXPECT_EQ(stats.inliers, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(Mr[i][j], Mc[i][j]) << i << "," << j;
    EXPECT_EQ(nMask, std::min(stats.used, MaskCapacity));
}

// Identical views, prepared alike (B smoothed as A is, as the frame loop does in this
// mode), align exactly; views that differ in sensor noise alone nearly so.
TEST(RobustAlign, IdenticalViewsAlignExactly) {
    cv::Mat a, b;
    makePair("building.jpg", camera(0, 1, 0, 0, 0), a, b);
    cv::Mat noisy(b.size(), CV_16SC3), b16;
    cv::RNG rng(7);
    rng.fill(noisy, cv::RNG::NORMAL, 0, 2.5);
    b.convertTo(b16, CV_16SC3);
    b16 += noisy;
    b16.convertTo(noisy, CV_8UC3);
    struct Case {
        const char* name;
        cv::Mat a;
        double within;
    };
    const Case cases[] = {{"identical", b, 0.01}, {"noise only", noisy, 0.1}};
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    View vb(b, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        View va(c.a, true);
        int nMask = 0;
        AlignStats stats;
        const Matrix Mr = alignViews(aligner, va, vb, mask, nMask, stats);
        EXPECT_FALSE(stats.fellBack);
        EXPECT_LE(cornerError(Mr, cv::Matx33d::eye()), c.within);
    }
}

// The inlier minimum and the coarse level follow the frame's size: worked out by hand,
// 12 * (w h) / (320 * 240) rounded, at least 6, and 12 from 320x240 up.
TEST(RobustAlign, SmallFramesScaleTheMinimumAndTheCoarseLevel) {
    struct Case {
        int w, h, minimum, level;
    };
    const Case cases[] = {{160, 120, 6, 1},  {200, 150, 6, 1},  {240, 180, 7, 1}, {280, 210, 9, 1},
                          {320, 240, 12, 2}, {640, 480, 12, 2}, {100, 80, 6, 0},  {0, 0, 6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(minimumInliers(c.w, c.h, 12), c.minimum);
        EXPECT_EQ(coarseLevelFor(c.w, c.h), c.level);
    }
    // A 160x120 pair of real texture, with the real camera's blur and noise, aligns
    // from the coarse stage on the level chosen for it.
    cv::Mat a, b, sa, sb;
    makePair("building.jpg", camera(2, 1.02, 0, 6, -4), a, b);
    cv::resize(a, sa, cv::Size(160, 120), 0, 0, cv::INTER_AREA);
    cv::resize(b, sb, cv::Size(160, 120), 0, 0, cv::INTER_AREA);
    // The real camera's optics and sensor noise.
    cv::GaussianBlur(sa, sa, cv::Size(3, 3), 0.8);
    cv::Mat noise(sa.size(), CV_16SC3), a16;
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::NORMAL, 0, 2.5);
    sa.convertTo(a16, CV_16SC3);
    a16 += noise;
    a16.convertTo(sa, CV_8UC3);
    View va(sa, true), vb(sb, true);
    const int level = coarseLevelFor(160, 120);
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    int nMask = 0;
    AlignStats stats;
    testing::internal::CaptureStdout();
    const Matrix Mr = aligner.align(va.lists[0], vb.lists[0], va.lists[std::size_t(level)],
                                    vb.lists[std::size_t(level)], level, identity(), mask.data(),
                                    MaskCapacity, nMask, stats, &vb.level0, &va.level0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(stats.fellBack);
    EXPECT_EQ(stats.init, AlignInit::Coarse);
    // The truth at a quarter of the size: S M S^-1 with S = diag(1/4, 1/4, 1).
    const cv::Matx33d S(0.25, 0, 0, 0, 0.25, 0, 0, 0, 1);
    double worst = 0.0;
    for (double x : {0.0, 159.0})
        for (double y : {0.0, 119.0}) {
            const cv::Vec3d p = S * camera(2, 1.02, 0, 6, -4) * S.inv() * cv::Vec3d(x, y, 1);
            const double w = Mr[2][0] * x + Mr[2][1] * y + Mr[2][2];
            worst = std::max(
                worst, std::hypot((Mr[0][0] * x + Mr[0][1] * y + Mr[0][2]) / w - p[0] / p[2],
                                  (Mr[1][0] * x + Mr[1][1] * y + Mr[1][2]) / w - p[1] / p[2]));
        }
    EXPECT_LE(worst, 0.5);
}

// On video the last aligned pair's model predicts the next pair's: the coarse search is
// spared while it holds, a failed pair drops it, and the pair after searches in full.
TEST(RobustAlign, PreviousPairPredictsTheNextUntilAPairFails) {
    const cv::Matx33d M = camera(1.5, 1.01, 0, 9, -6);
    cv::Mat a, b, other, unused;
    makePair("leuvenA.jpg", M, a, b);
    makePair("aero1.jpg", camera(0, 1, 0, 0, 0), other, unused);
    View vb(b, true), va(a, true), vo(other, true);
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    struct Step {
        const char* name;
        View* a;
        AlignInit want;
    };
    const Step steps[] = {{"first pair", &va, AlignInit::Coarse},
                          {"second pair", &va, AlignInit::Previous},
                          {"unrelated pair", &vo, AlignInit::None},
                          {"after the failure", &va, AlignInit::Coarse},
                          {"and again", &va, AlignInit::Previous}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        int nMask = 0;
        AlignStats stats;
        testing::internal::CaptureStdout();
        const Matrix Mr =
            aligner.align(st.a->lists[0], vb.lists[0], st.a->lists[2], vb.lists[2], 2, identity(),
                          mask.data(), MaskCapacity, nMask, stats, &vb.level0, &st.a->level0, true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(stats.init, st.want);
        EXPECT_EQ(stats.fellBack, st.want == AlignInit::None);
        if (!stats.fellBack) {
            EXPECT_LE(cornerError(Mr, M), 0.5);
        }
    }
}

// A densely textured object over 45% of the frame moves by (24, 14) px against a less
// textured scene: it gives most of the coarse matches, yet the scene's motion, whose
// inliers span the larger area, is the one kept.
TEST(RobustAlign, AMoverDominatedPairKeepsTheBackground) {
    const cv::Matx33d M = camera(1, 1, 0, 4, 3);
    cv::Mat a, b;
    makePair("leuvenA.jpg", M, a, b);
    cv::Mat photo = cv::imread(DataDir + "aero1.jpg", cv::IMREAD_COLOR), patch;
    ASSERT_FALSE(photo.empty());
    const int w = 429, h = 321;  // 45% of 640x480
    cv::resize(photo, patch, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    patch.copyTo(b(cv::Rect(125, 89, w, h)));
    patch.copyTo(a(cv::Rect(125 - 24, 89 - 14, w, h)));
    View va(a, true), vb(b, true);
    fixRandomSeed(3);
    RobustAligner aligner;
    std::vector<Match> mask(MatchCapacity);
    int nMask = 0;
    AlignStats stats;
    const Matrix Mr = alignViews(aligner, va, vb, mask, nMask, stats);
    EXPECT_FALSE(stats.fellBack);
    EXPECT_LE(cornerError(Mr, M), 0.5);
}

TEST(SpreadMatches, EvenlyOverTheOrderAndEveryOneWhenTheyFit) {
    std::vector<Match> all(10);
    // Each match carries its own index in xA, so the output shows which ones were picked.
    for (int i = 0; i < 10; ++i) all[static_cast<std::size_t>(i)].xA = i;
    const unsigned char keep[10] = {1, 0, 1, 1, 0, 1, 1, 1, 0, 1};  // 0 2 3 5 6 7 9
    std::vector<Match> out(10);
    struct Case {
        const char* name;
        const unsigned char* keep;
        int count;
        std::vector<int> want;
    };
    // With three of seven, the picks are positions 2, 4 and 6 (from 0) among the kept matches,
    // hence 3, 6 and 9. A capacity of 8 exceeds the seven kept, so all are copied.
    const Case cases[] = {
        {"all fit", nullptr, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"half of all", nullptr, 5, {1, 3, 5, 7, 9}},
        {"kept ones fit", keep, 8, {0, 2, 3, 5, 6, 7, 9}},
        {"three of seven kept", keep, 3, {3, 6, 9}},
        {"none wanted", keep, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int got = spreadMatches(all.data(), 10, c.keep, out.data(), c.count);
        std::vector<int> xs;
        for (int i = 0; i < got; ++i) xs.push_back(out[static_cast<std::size_t>(i)].xA);
        EXPECT_EQ(xs, c.want);
    }
}

// Twelve matches on a 4x3 grid 10 px apart, moved by (5, 3), the last one (the corner
// (30, 20)) 10 px further right. Any affine map within 0.9 px of three grid points
// (0, 0), (30, 0), (0, 20) is within 2.7 px of (30, 20) + (5, 3), since its offset there
// is the sum of its offsets at the two others minus the one at the origin: no map carries
// all twelve, while the eleven moved alike share their translation.
TEST(SomeAffineSupport, FindsAMotionThatTriplesShowAndNoOther) {
    std::vector<cv::Point2f> from, to;
    for (int y = 0; y <= 20; y += 10)
        for (int x = 0; x <= 30; x += 10)
            from.emplace_back(float(x), float(y)), to.emplace_back(float(x + 5), float(y + 3));
    to.back().x += 10.0f;
    std::vector<cv::Point2f> line, lineTo;  // twelve on one line: no triple spans a map
    for (int i = 0; i < 12; ++i)
        line.emplace_back(float(i), float(2 * i)),
            lineTo.emplace_back(float(i + 5), float(2 * i + 3));
    std::vector<cv::Point2f> many(MotionCheckMatches + 1, cv::Point2f(0, 0)), manyTo;
    for (int i = 0; i <= MotionCheckMatches; ++i) manyTo.emplace_back(float(7 * i), float(0));
    struct Case {
        const char* name;
        const std::vector<cv::Point2f>* from;
        const std::vector<cv::Point2f>* to;
        int n, need;
        bool want;
    };
    const Case cases[] = {
        {"eleven moved alike", &from, &to, 12, 11, true},
        {"all twelve", &from, &to, 12, 12, false},
        {"the eleven alone, all of them", &from, &to, 11, 11, true},
        {"fewer matches than needed", &from, &to, 11, 12, false},
        {"a minimum of three takes any three", &from, &to, 3, 3, true},
        {"collinear", &line, &lineTo, 12, 4, false},
        {"too many to examine", &many, &manyTo, MotionCheckMatches + 1, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(someAffineSupport(c.from->data(), c.to->data(), c.n, 0.9, c.need), c.want);
    }
}

// A 640x480 texture with corners everywhere at about one density (smoothed noise).
// Image A shows B's texture displaced by (4, -4) (b_from_a(p) = p + (4, -4)) in a band
// `shown` pixels wide and 192 high at the frame's centre, and an unrelated texture of
// the same kind elsewhere, where the matches are chance pairs spread over the fine
// window that no model gathers. The share of the band's matches grows with its width.
void makeBandPair(int shown, cv::Mat& a, cv::Mat& b) {
    auto texture = [](std::uint64_t seed) {
        cv::Mat coarse(125, 165, CV_8UC3), world;
        cv::RNG rng(seed);
        rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
        cv::resize(coarse, world, cv::Size(660, 500), 0, 0, cv::INTER_CUBIC);
        return world;
    };
    const cv::Mat world = texture(11), other = texture(12);
    b = world(cv::Rect(10, 10, 640, 480)).clone();
    other(cv::Rect(10, 10, 640, 480)).copyTo(a);
    const cv::Rect band(320 - shown / 2, 144, shown, 192);
    world(band + cv::Point(14, 6)).copyTo(a(band));
}

// A model needs a fifth of the matches as inliers, however many inliers it has. An
// aligner without that rule measures the share of the band's model: 17% and 18.2%
// (over 100 inliers, far above the minimum count) for the narrow bands, which fall back
// to the initial transform; 23%, 26% and 37% for the wide ones, whose model is the
// band's shift, the same as the measuring run found.
TEST(RobustAlign, AModelNeedsAFifthOfTheMatches) {
    struct Case {
        const char* name;
        int shown;
        bool found;
    } cases[] = {
        {"band 80 wide", 80, false},  {"band 88 wide", 88, false},  {"band 128 wide", 128, true},
        {"band 160 wide", 160, true}, {"band 256 wide", 256, true},
    };
    RobustAlignSettings anyShare;
    anyShare.minInlierRatio = 0.0;
    RobustAligner aligner, measuring(anyShare);
    std::vector<Match> mask(MatchCapacity);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a, b;
        makeBandPair(c.shown, a, b);
        View va(a, true), vb(b, false);
        Matrix Mr[2] = {Matrix(3, 3), Matrix(3, 3)};
        AlignStats stats[2];
        for (int k = 0; k < 2; ++k) {
            // The same seed for both runs: they differ only in the acceptance.
            fixRandomSeed(3);
            int nMask = 0;
            Mr[k] = alignViews(k == 0 ? measuring : aligner, va, vb, mask, nMask, stats[k]);
        }
        const double share = double(stats[0].inliers) / stats[0].used;
        ASSERT_FALSE(stats[0].fellBack);
        EXPECT_GE(stats[0].inliers, 100);
        // The band's centre lands where its shift puts it.
        const double w = Mr[0][2][0] * 320 + Mr[0][2][1] * 240 + Mr[0][2][2];
        EXPECT_NEAR((Mr[0][0][0] * 320 + Mr[0][0][1] * 240 + Mr[0][0][2]) / w, 324.0, 1.0);
        EXPECT_NEAR((Mr[0][1][0] * 320 + Mr[0][1][1] * 240 + Mr[0][1][2]) / w, 236.0, 1.0);
        if (c.found) {
            EXPECT_GT(share, 0.21);
        } else {
            EXPECT_LT(share, 0.19);
        }
        EXPECT_EQ(stats[1].fellBack, !c.found) << "share " << share;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(Mr[1][i][j], c.found ? Mr[0][i][j] : (i == j ? 1.0 : 0.0))
                    << i << "," << j;
    }
}

}  // namespace
}  // namespace scenediff
