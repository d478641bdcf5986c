// align-offsets: the robust alignment beside two plain OpenCV scripts on pairs with a
// known transform. The scripts are what a user would write: SIFT keypoints, Lowe's
// ratio test (0.75) and a USAC (MAGSAC++) homography; ORB with 2000 features, the same
// ratio test and homography. The pairs: opencv-doc's graf1/graf3 with their published
// homography, and 640x480 views of opencv-doc photographs through known camera offsets
// (rotations to 30 degrees, scales 0.8 and 1.25, strong perspective, combinations),
// identical views and views that differ in sensor noise alone. Per pair and method it
// prints the mean and the largest distance in pixels between the frame corners carried
// by the estimate and by the truth, the time of the estimate in ms (median of --repeat
// runs) and, for the robust alignment, the stage its prediction came from.
// --feature-levels and --feature-keypoints set the robust alignment's feature stage
// (its halvings before SIFT and its keypoints per image), to compare settings.
//
//   align-offsets [--seed N] [--repeat N] [--case NAME] [--robust-only]
//                 [--feature-levels N] [--feature-keypoints N]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "align/robust_align.h"
#include "driver/image_prep.h"
#include "numeric/random.h"

using namespace scenediff;

namespace {

const std::string DataDir = "/usr/share/doc/opencv-doc/examples/data/";

struct Pair {
    std::string name;
    cv::Mat a, b;       // colour
    cv::Matx33d truth;  // b = truth(a)
};

// b_from_a about the centre of a w x h frame: rotation, scale, shift, perspective row.
cv::Matx33d camera(double angleDeg, double scale, double tx, double ty, double px = 0,
                   double py = 0, int w = 640, int h = 480) {
    const double r = angleDeg * CV_PI / 180.0, c = std::cos(r), s = std::sin(r);
    const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
    const cv::Matx33d L(scale * c, -scale * s, 0, scale * s, scale * c, 0, 0, 0, 1);
    const cv::Matx33d P(1, 0, 0, 0, 1, 0, px, py, 1);
    const cv::Matx33d M = cv::Matx33d(1, 0, cx + tx, 0, 1, cy + ty, 0, 0, 1) * P * L *
                          cv::Matx33d(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
    return M * (1.0 / M(2, 2));
}

// B the centre 640x480 of the photograph scaled to 960x720; A the same world through
// b_from_a, with a light gain and offset and sensor noise (seeded by the case).
Pair viewPair(const std::string& name, const char* file, const cv::Matx33d& b_from_a,
              double noise = 2.0, bool identical = false) {
    Pair p{name, {}, {}, b_from_a};
    cv::Mat photo = cv::imread(DataDir + file, cv::IMREAD_COLOR), world;
    cv::resize(photo, world, cv::Size(960, 720), 0, 0, cv::INTER_AREA);
    const cv::Matx33d offset(1, 0, 160, 0, 1, 120, 0, 0, 1);
    p.b = world(cv::Rect(160, 120, 640, 480)).clone();
    if (identical) {
        p.a = p.b.clone();
        return p;
    }
    cv::warpPerspective(world, p.a, offset * b_from_a, cv::Size(640, 480),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    if (b_from_a != cv::Matx33d::eye()) p.a.convertTo(p.a, CV_8UC3, 1.04, -5.0);
    cv::Mat n(p.a.size(), CV_16SC3);
    cv::RNG rng(static_cast<uint64_t>(std::hash<std::string>{}(name)));
    rng.fill(n, cv::RNG::NORMAL, 0, noise);
    cv::Mat a16;
    p.a.convertTo(a16, CV_16SC3);
    a16 += n;
    a16.convertTo(p.a, CV_8UC3);
    return p;
}

// A textured object (aero1.jpg) over a share of the frame of a less textured scene
// (leuvenA.jpg), moving by (24, 14) px against the scene; the camera's offset is small.
Pair moverPair(const std::string& name, double share) {
    Pair p = viewPair(name, "leuvenA.jpg", camera(1, 1, 4, 3), 1.0);
    cv::Mat photo = cv::imread(DataDir + "aero1.jpg", cv::IMREAD_COLOR), patch;
    const int w = int(std::sqrt(share * 640 * 480 / 0.75)), h = int(w * 0.75);
    cv::resize(photo, patch, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    const int xb = (640 - w) / 2 + 20, yb = (480 - h) / 2 + 10;
    patch.copyTo(p.b(cv::Rect(xb, yb, w, h)));
    patch.copyTo(p.a(cv::Rect(xb - 24 - 20, yb - 14 - 10, w, h)));
    return p;
}

std::vector<Pair> pairs() {
    std::vector<Pair> out;
    {
        Pair g{"graf1-graf3 (published H)", cv::imread(DataDir + "graf1.png"),
               cv::imread(DataDir + "graf3.png"), cv::Matx33d::eye()};
        cv::FileStorage fs(DataDir + "H1to3p.xml", cv::FileStorage::READ);
        cv::Mat H;
        fs["H13"] >> H;
        g.truth = cv::Matx33d(H.ptr<double>());
        out.push_back(g);
    }
    out.push_back(Pair{"basketball1-2 (static)", cv::imread(DataDir + "basketball1.png"),
                       cv::imread(DataDir + "basketball2.png"), cv::Matx33d::eye()});
    out.push_back(moverPair("mover 30% of the frame", 0.3));
    out.push_back(moverPair("mover 45% of the frame", 0.45));
    out.push_back(viewPair("identical", "building.jpg", cv::Matx33d::eye(), 0, true));
    out.push_back(viewPair("noise only", "building.jpg", cv::Matx33d::eye(), 2.0));
    out.push_back(viewPair("rot 9", "building.jpg", camera(9, 1, 5, -3)));
    out.push_back(viewPair("rot 15", "aero1.jpg", camera(15, 1, 5, -3)));
    out.push_back(viewPair("rot 22.5", "leuvenA.jpg", camera(-22.5, 1, -4, 6)));
    out.push_back(viewPair("rot 30", "building.jpg", camera(30, 1, 8, 4)));
    out.push_back(viewPair("rot -30", "aero1.jpg", camera(-30, 1, -6, 3)));
    out.push_back(viewPair("scale 0.8", "leuvenA.jpg", camera(0, 0.8, 3, 2)));
    out.push_back(viewPair("scale 1.25", "box_in_scene.png", camera(0, 1.25, -5, 4)));
    out.push_back(viewPair("perspective", "building.jpg", camera(2, 1, 5, -5, 3e-4, -2e-4)));
    out.push_back(
        viewPair("rot 25 scale 0.85 persp", "aero1.jpg", camera(25, 0.85, 10, -8, -1.5e-4, 1e-4)));
    out.push_back(viewPair("rot -20 scale 1.2", "leuvenA.jpg", camera(-20, 1.2, -7, 5)));
    return out;
}

// Mean and largest distance between where M and the truth carry the frame corners.
void cornerError(const cv::Matx33d& M, const cv::Matx33d& truth, int w, int h, double& mean,
                 double& worst) {
    mean = worst = 0;
    for (double x : {0.0, double(w - 1)})
        for (double y : {0.0, double(h - 1)}) {
            const cv::Vec3d p = M * cv::Vec3d(x, y, 1), q = truth * cv::Vec3d(x, y, 1);
            const double d = std::hypot(p[0] / p[2] - q[0] / q[2], p[1] / p[2] - q[1] / q[2]);
            mean += d / 4;
            worst = std::max(worst, d);
        }
}

// The plain OpenCV script: keypoints and descriptors, ratio test, MAGSAC++ homography.
bool featureScript(bool sift, const cv::Mat& a, const cv::Mat& b, int seed, cv::Matx33d& M) {
    cv::Mat ga, gb;
    cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
    cv::Ptr<cv::Feature2D> f;
    if (sift)
        f = cv::SIFT::create();
    else
        f = cv::ORB::create(2000);
    std::vector<cv::KeyPoint> ka, kb;
    cv::Mat da, db;
    f->detectAndCompute(ga, cv::noArray(), ka, da);
    f->detectAndCompute(gb, cv::noArray(), kb, db);
    if (ka.size() < 4 || kb.size() < 4) return false;
    cv::BFMatcher matcher(sift ? cv::NORM_L2 : cv::NORM_HAMMING);
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(da, db, knn, 2);
    std::vector<cv::Point2f> from, to;
    for (const auto& m : knn)
        if (m.size() == 2 && m[0].distance < 0.75f * m[1].distance) {
            from.push_back(ka[size_t(m[0].queryIdx)].pt);
            to.push_back(kb[size_t(m[0].trainIdx)].pt);
        }
    if (from.size() < 4) return false;
    cv::theRNG().state = static_cast<uint64_t>(seed);
    const cv::Mat H = cv::findHomography(from, to, cv::USAC_MAGSAC, 3.0);
    if (H.empty()) return false;
    M = cv::Matx33d(H.ptr<double>());
    return true;
}

// The frame loop's preparation and corners (A's level 0 smoothed, and for the
// alignment a smoothed copy of B's), then the robust alignment from the identity.
struct Robust {
    GrayPyramid pa, pb, sb;
    std::vector<CornerList> lists = std::vector<CornerList>(6);
    CornerLevelExtractors ea, eb;
    RobustAligner aligner;
    explicit Robust(const RobustAlignSettings& settings) : aligner(settings) {}
    std::vector<Match> mask = std::vector<Match>(MatchCapacity);
    AlignStats stats;

    void prepare(const cv::Mat& a, const cv::Mat& b) {
        prepareGrayPyramids(a, b, pa, pb);
        smoothedPyramid(pb, sb);
        for (int k = 0; k < 2; ++k) {
            GrayPyramid& p = k == 0 ? pa : sb;
            CornerLevelExtractors& e = k == 0 ? ea : eb;
            cv::Mat mark = p.level0.clone();
            auto rows = [](cv::Mat& m) {
                return makeRowTable(m.data, static_cast<std::ptrdiff_t>(m.step[0]), m.rows);
            };
            extractCornerLevels(rows(p.level0), rows(p.level1), rows(p.level2), rows(mark),
                                p.level0.cols, p.level0.rows, lists[size_t(3 * k)],
                                lists[size_t(3 * k + 1)], lists[size_t(3 * k + 2)], e);
            spreadCornerList(*e.levels[0], lists[size_t(3 * k)]);
        }
    }
    cv::Matx33d align() {
        Matrix Mc(3, 3);
        Mc.setIdentity();
        int nMask = 0;
        const Matrix Mr = aligner.align(lists[0], lists[3], lists[2], lists[5], 2, Mc, mask.data(),
                                        MatchCapacity - 1, nMask, stats, &sb.level0, &pa.level0);
        cv::Matx33d M;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) M(i, j) = Mr[i][j];
        return M;
    }
};

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int seed = 1, repeat = 3;
    std::string only;
    bool robustOnly = false;
    RobustAlignSettings settings;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--case") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--robust-only"))
            robustOnly = true;
        else if (!std::strcmp(argv[i], "--feature-levels") && i + 1 < argc)
            settings.features.levels = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--feature-keypoints") && i + 1 < argc)
            settings.features.maxFeatures = std::max(0, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: align-offsets [--seed N] [--repeat N] [--case NAME] "
                         "[--robust-only] [--feature-levels N] [--feature-keypoints N]\n");
            return 2;
        }
    }
    fixRandomSeed(static_cast<unsigned>(seed));
    cv::setNumThreads(1);
    std::printf("%-28s %-7s %9s %9s %9s  %s\n", "case", "method", "mean_px", "max_px", "ms",
                "init");
    Robust robust(settings);
    for (const Pair& p : pairs()) {
        if (!only.empty() && p.name != only) continue;
        const int w = p.a.cols, h = p.a.rows;
        for (int method = 0; method < (robustOnly ? 1 : 3); ++method) {
            std::vector<double> times;
            cv::Matx33d M = cv::Matx33d::eye();
            bool ok = true;
            for (int r = 0; r < repeat; ++r) {
                if (method == 0) {
                    robust.prepare(p.a, p.b);
                    std::fflush(stdout);
                    const auto t0 = std::chrono::steady_clock::now();
                    M = robust.align();
                    times.push_back(msSince(t0));
                } else {
                    const auto t0 = std::chrono::steady_clock::now();
                    ok = featureScript(method == 1, p.a, p.b, seed, M);
                    times.push_back(msSince(t0));
                }
            }
            std::sort(times.begin(), times.end());
            double mean = 0, worst = 0;
            if (ok) cornerError(M, p.truth, w, h, mean, worst);
            const char* names[] = {"robust", "sift", "orb"};
            std::printf("%-28s %-7s %9.3f %9.3f %9.1f  %s\n", p.name.c_str(), names[method],
                        ok ? mean : NAN, ok ? worst : NAN, times[times.size() / 2],
                        method == 0 ? (robust.stats.fellBack ? "fell back"
                                                             : alignInitName(robust.stats.init))
                                    : "");
        }
    }
    return 0;
}
