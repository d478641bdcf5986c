// opencv-pipeline: what a user would write with OpenCV alone for the same job, as a
// yardstick for whole runs of scenediff: per frame pair, decode both screenshots,
// ORB features, cross-checked brute-force matching, a USAC homography, the warp of A
// into B, absolute difference, threshold and external contours. Prints one line per
// pair (matches, inliers, regions) and the median time per pair on standard error.
//
//   opencv-pipeline DATASET [FRAMES]     DATASET holds 4-25-10/orgB and 4-25-10/runB2

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: opencv-pipeline DATASET [FRAMES]\n");
        return 2;
    }
    const std::string root = std::string(argv[1]) + "/4-25-10/";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 23;
    cv::Ptr<cv::ORB> orb = cv::ORB::create(2000);
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<double> times;
    for (int n = 1; n <= frames; ++n) {
        const auto start = std::chrono::steady_clock::now();
        const std::string name = "screenshot_" + std::to_string(n) + ".jpg";
        const cv::Mat a = cv::imread(root + "orgB/" + name), b = cv::imread(root + "runB2/" + name);
        if (a.empty() || b.empty()) break;
        cv::Mat ga, gb;
        cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
        cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
        std::vector<cv::KeyPoint> ka, kb;
        cv::Mat da, db;
        orb->detectAndCompute(ga, cv::noArray(), ka, da);
        orb->detectAndCompute(gb, cv::noArray(), kb, db);
        std::vector<cv::DMatch> matches;
        if (!da.empty() && !db.empty()) matcher.match(da, db, matches);
        std::vector<cv::Point2f> pa, pb;
        for (const cv::DMatch& m : matches) {
            pa.push_back(ka[static_cast<std::size_t>(m.queryIdx)].pt);
            pb.push_back(kb[static_cast<std::size_t>(m.trainIdx)].pt);
        }
        cv::Mat inliers, H = cv::Mat::eye(3, 3, CV_64F);
        if (pa.size() >= 4) {
            const cv::Mat found = cv::findHomography(pa, pb, cv::USAC_DEFAULT, 3.0, inliers);
            if (!found.empty()) H = found;
        }
        cv::Mat warped, diff, mask;
        cv::warpPerspective(ga, warped, H, gb.size());
        cv::absdiff(warped, gb, diff);
        cv::GaussianBlur(diff, diff, cv::Size(5, 5), 0);
        cv::threshold(diff, mask, 30, 255, cv::THRESH_BINARY);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        int regions = 0;
        for (const auto& c : contours) regions += cv::contourArea(c) >= 100.0;
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        std::printf("pair %d: %zu matches, %d inliers, %d regions\n", n, matches.size(),
                    inliers.empty() ? 0 : cv::countNonZero(inliers), regions);
    }
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::fprintf(stderr,
                 "opencv-pipeline: %zu pairs, median %.3f ms per pair (decoding included)\n",
                 times.size(), times[times.size() / 2]);
    return 0;
}
