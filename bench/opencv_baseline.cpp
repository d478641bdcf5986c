// opencv-baseline: what a user would write with plain OpenCV instead of scenediff,
// for comparison on the same datasets. Per frame pair: ORB features of both gray
// images, cross-checked brute-force Hamming matching, USAC (MAGSAC++) estimates of an
// affine map and of a homography (the one with more inliers is kept), A warped into
// B's frame, the absolute difference smoothed and thresholded, and the outer
// contours of the result as objects. Writes a JSON Lines report with the fields
// tools/score reads (frame, matches, Mr, objects with boxes) plus the time per pair.
// --features sets ORB's feature count (default 5000; OpenCV's own default is 500).
// --careful is what a careful user adds for a render against a real camera: the
// warped A's gray levels matched to B's by one global histogram match (over the part
// of B's frame the warp covers), and a gray-level opening and closing of the
// difference (5x5 ellipse each) before the threshold, so that slow shading and thin
// or speckled differences do not survive. --threshold sets the difference threshold
// (default 30 gray levels).
//
// --peer picks the detection and fit, everything after the fit being the same:
//   orb5000-usac   (the default) as above;
//   orb500-affine  the script most users write first: ORB with OpenCV's defaults (500
//                  features), cross-checked matching and cv::estimateAffine2D with its
//                  defaults (RANSAC, 3 px);
//   orb2000-homography  the cheapest plain script that aligns real footage to a
//                  fraction of a pixel: ORB 2000, cross-checked matching and
//                  cv::findHomography with USAC_MAGSAC (1.5 px).
// --features overrides the peer's feature count.
//
//   opencv-baseline DATASET --report FILE [--frames FIRST-LAST] [--seed N] [--threads N]
//   [--peer NAME] [--features N] [--careful] [--threshold N]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: opencv-baseline DATASET --report FILE [--frames FIRST-LAST] [--seed N] "
                 "[--threads N] [--peer orb5000-usac|orb500-affine|orb2000-homography] "
                 "[--features N] [--careful] [--threshold N]\n";
    return 2;
}

enum class Peer { Orb5000Usac, Orb500Affine, Orb2000Homography };

bool peerOf(const std::string& name, Peer& peer, int& features) {
    if (name == "orb5000-usac") {
        peer = Peer::Orb5000Usac, features = 5000;
    } else if (name == "orb500-affine") {
        peer = Peer::Orb500Affine, features = 500;
    } else if (name == "orb2000-homography") {
        peer = Peer::Orb2000Homography, features = 2000;
    } else {
        return false;
    }
    return true;
}

// The MAGSAC++ affine map and homography of the default peer, the one with more
// inliers kept; identity when neither is found.
cv::Mat usacBoth(const std::vector<cv::Point2f>& pA, const std::vector<cv::Point2f>& pB, int seed) {
    cv::Mat H = cv::Mat::eye(3, 3, CV_64F);
    cv::UsacParams params;
    params.randomGeneratorState = seed;
    params.threshold = 2.0;
    params.confidence = 0.999;
    params.maxIterations = 5000;
    params.loMethod = cv::LOCAL_OPTIM_SIGMA;
    params.loIterations = 10;
    params.loSampleSize = 50;
    params.score = cv::SCORE_METHOD_MAGSAC;
    std::vector<unsigned char> inA, inH;
    cv::Mat A, Hh;
    try {
        A = cv::estimateAffine2D(pA, pB, inA, params);
        Hh = cv::findHomography(pA, pB, inH, params);
    } catch (const cv::Exception&) {
    }
    const int kA = A.empty() ? 0 : cv::countNonZero(inA);
    const int kH = Hh.empty() ? 0 : cv::countNonZero(inH);
    if (kH > kA && kH >= 4) {
        H = Hh / Hh.at<double>(2, 2);
    } else if (kA >= 3) {
        A.copyTo(H.rowRange(0, 2));
    }
    return H;
}

// The fit of each peer as a 3x3 matrix; identity when it finds none.
cv::Mat fitOf(Peer peer, const std::vector<cv::Point2f>& pA, const std::vector<cv::Point2f>& pB,
              int seed) {
    cv::Mat H = cv::Mat::eye(3, 3, CV_64F);
    if (pA.size() < 4) return H;
    try {
        if (peer == Peer::Orb5000Usac) return usacBoth(pA, pB, seed);
        if (peer == Peer::Orb500Affine) {
            const cv::Mat A = cv::estimateAffine2D(pA, pB);
            if (!A.empty()) A.copyTo(H.rowRange(0, 2));
            return H;
        }
        const cv::Mat Hh = cv::findHomography(pA, pB, cv::USAC_MAGSAC, 1.5);
        if (!Hh.empty() && std::abs(Hh.at<double>(2, 2)) > 1e-12) H = Hh / Hh.at<double>(2, 2);
    } catch (const cv::Exception&) {
    }
    return H;
}

std::string shot(const std::string& dataset, const char* run, int n) {
    return dataset + "/4-25-10/" + run + "/screenshot_" + std::to_string(n) + ".jpg";
}

// Maps the gray levels of `image` so that their histogram over `where` matches the
// histogram of `reference` over `where`: each level goes to the lowest reference level
// whose cumulative share reaches its own.
void matchHistogram(cv::Mat& image, const cv::Mat& reference, const cv::Mat& where) {
    double from[256] = {}, to[256] = {};
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            if (where.at<unsigned char>(y, x)) {
                from[image.at<unsigned char>(y, x)] += 1.0;
                to[reference.at<unsigned char>(y, x)] += 1.0;
            }
    for (int v = 1; v < 256; ++v) {
        from[v] += from[v - 1];
        to[v] += to[v - 1];
    }
    if (from[255] <= 0.0) return;
    cv::Mat lut(1, 256, CV_8UC1);
    for (int v = 0, r = 0; v < 256; ++v) {
        while (r < 255 && to[r] / to[255] < from[v] / from[255]) ++r;
        lut.at<unsigned char>(v) = static_cast<unsigned char>(r);
    }
    cv::LUT(image, lut, image);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dataset, reportPath;
    int first = 1, last = 1000000, seed = 1, features = 5000, chosenFeatures = 0, threshold = 30;
    Peer peer = Peer::Orb5000Usac;
    bool careful = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--report" && i + 1 < argc) {
            reportPath = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d-%d", &first, &last) != 2) return usage();
        } else if (a == "--features" && i + 1 < argc) {
            chosenFeatures = std::atoi(argv[++i]);
        } else if (a == "--peer" && i + 1 < argc) {
            if (!peerOf(argv[++i], peer, features)) return usage();
        } else if (a == "--careful") {
            careful = true;
        } else if (a == "--threshold" && i + 1 < argc) {
            threshold = std::atoi(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            cv::setNumThreads(std::atoi(argv[++i]));
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::atoi(argv[++i]);
        } else if (!a.empty() && a[0] != '-' && dataset.empty()) {
            dataset = a;
        } else {
            return usage();
        }
    }
    if (dataset.empty() || reportPath.empty()) return usage();
    if (chosenFeatures > 0) features = chosenFeatures;
    std::ofstream report(reportPath, std::ios::trunc);
    if (!report) {
        std::cerr << "opencv-baseline: cannot write " << reportPath << "\n";
        return 2;
    }
    cv::Ptr<cv::ORB> orb = cv::ORB::create(features);
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    for (int n = first; n <= last; ++n) {
        const cv::Mat imgA = cv::imread(shot(dataset, "orgB", n), cv::IMREAD_COLOR);
        const cv::Mat imgB = cv::imread(shot(dataset, "runB2", n), cv::IMREAD_COLOR);
        if (imgA.empty() || imgB.empty()) {
            if (n == first) {
                std::cerr << "opencv-baseline: cannot read frame " << n << " of " << dataset
                          << "\n";
                return 2;
            }
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        cv::Mat grayA, grayB;
        cv::cvtColor(imgA, grayA, cv::COLOR_BGR2GRAY);
        cv::cvtColor(imgB, grayB, cv::COLOR_BGR2GRAY);
        std::vector<cv::KeyPoint> kA, kB;
        cv::Mat dA, dB;
        orb->detectAndCompute(grayA, cv::noArray(), kA, dA);
        orb->detectAndCompute(grayB, cv::noArray(), kB, dB);
        std::vector<cv::DMatch> matches;
        if (!dA.empty() && !dB.empty()) matcher.match(dA, dB, matches);
        std::vector<cv::Point2f> pA, pB;
        for (const cv::DMatch& m : matches) {
            pA.push_back(kA[static_cast<std::size_t>(m.queryIdx)].pt);
            pB.push_back(kB[static_cast<std::size_t>(m.trainIdx)].pt);
        }
        const cv::Mat H = fitOf(peer, pA, pB, seed + n);
        cv::Mat warped, diff, mask;
        cv::warpPerspective(grayA, warped, H, grayB.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar(0));
        // Only where the warp covers B's frame: the fill is not a difference.
        cv::Mat covered(grayA.size(), CV_8UC1, cv::Scalar(255)), coverage;
        cv::warpPerspective(covered, coverage, H, grayB.size(), cv::INTER_NEAREST,
                            cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::erode(coverage, coverage, cv::Mat(), cv::Point(-1, -1), 4);
        if (careful) matchHistogram(warped, grayB, coverage);
        cv::GaussianBlur(warped, warped, cv::Size(5, 5), 0);
        cv::GaussianBlur(grayB, grayB, cv::Size(5, 5), 0);
        cv::absdiff(warped, grayB, diff);
        if (careful) {
            const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
            cv::morphologyEx(diff, diff, cv::MORPH_OPEN, disc);
            cv::morphologyEx(diff, diff, cv::MORPH_CLOSE, disc);
        }
        cv::threshold(diff, mask, threshold, 255, cv::THRESH_BINARY);
        mask.setTo(0, coverage == 0);
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                         cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
        cv::morphologyEx(mask, mask, cv::MORPH_CLOSE,
                         cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)));
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        const double minArea = 0.001 * mask.total();
        nlohmann::json objects = nlohmann::json::array();
        for (const auto& c : contours) {
            if (cv::contourArea(c) < minArea) continue;
            const cv::Rect b = cv::boundingRect(c);
            objects.push_back({{"box", {b.x, b.y, b.width, b.height}}});
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        nlohmann::json line;
        line["frame"] = n;
        line["matches"] = static_cast<int>(matches.size());
        std::vector<double> mr(H.ptr<double>(), H.ptr<double>() + 9);
        line["Mr"] = mr;
        line["objects"] = objects;
        line["timing_ms"] = {{"total", ms}};
        report << line.dump() << "\n";
    }
    return 0;
}
