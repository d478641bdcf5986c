#include "change/motion_mask_logged.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "change/motion_mask.h"

namespace scenediff {
namespace {

// Prints the pause prompt and waits through view; true when the user pressed Esc.
bool pauseEnds(const MotionView& view, const cv::Mat& image) {
    std::printf("\nPRESS a key to continue.....\n");
    // The prompt must be on the console before the wait blocks.
    std::fflush(stdout);
    const int key = view ? view(image) : -1;
    return key == EscapeKey;
}

// Marks the matches' B positions in the mask image: the row below at 255 (three
// columns), the position's row at 255 on both sides, the position itself 0.
void markMatches(cv::Mat& mask, int n, const Match* matches) {
    const auto put = [&mask](long long row, long long col, std::uint8_t v) {
        if (row >= 0 && row < mask.rows && col >= 0 && col < mask.cols)
            mask.at<std::uint8_t>(static_cast<int>(row), static_cast<int>(col)) = v;
    };
    for (int k = 0; k < n; ++k) {
        const long long x = matches[k].xB, y = matches[k].yB;
        put(y + 1, x, 255);
        put(y, x, 0);
        put(y + 1, x + 1, 255);
        put(y, x + 1, 255);
        put(y + 1, x - 1, 255);
        put(y, x - 1, 255);
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Replaces the log at path with levels. A log that cannot be written is reported once
// and skipped: it is a record for inspection, the mask does not depend on it.
void writeLog(const std::string& path, const cv::Mat& levels) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    if (!file) {
        std::fprintf(stderr, "scenediff: cannot write the density log %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return;
    }
    writeDensityLog(file.get(), levels);
    if (std::fclose(file.release()) != 0)
        std::fprintf(stderr, "scenediff: the density log %s is incomplete\n", path.c_str());
}

}  // namespace

void loggedDensityLevels(const cv::Mat& density, double W, cv::Mat& levels) {
    // Without matches (W = 0) every level is 0: a gain of 0 gives exactly that.
    densityLevels(density, levels, W == 0.0 ? 0.0 : LoggedDensityGain);
}

void writeDensityLog(std::FILE* file, const cv::Mat& levels) {
    for (int y = 0; y < levels.rows; ++y) {
        const std::uint8_t* row = levels.ptr<std::uint8_t>(y);
        for (int x = 0; x < levels.cols; ++x) {
            std::fprintf(file, "%d ", row[x]);
            std::fputs(x + 1 < levels.cols ? "," : "\n", file);
        }
    }
}

int computeMotionMaskLogged(cv::Mat& warpedA, cv::Mat& imageB, cv::Mat& out, int n,
                            const Match* matches, const Matrix& Mr, const MotionView& view,
                            const std::string& logPath) {
    // The match count is checked before anything is shown or smoothed, so a run that
    // ends there does not first make the user step through two pauses.
    cv::Mat diff1;
    n = smoothedDifference(warpedA, imageB, n, diff1);
    const cv::Size size = warpedA.size();
    std::printf("This is the direct difference of warped A and B \n");
    if (pauseEnds(view, diff1)) return 1;

    cv::Mat mask = diff1.clone();
    markMatches(mask, n, matches);
    std::printf("This is the set of matches used to calculate the mask on the image difference\n");
    if (pauseEnds(view, mask)) return 1;

    std::array<double, MatchCapacity> weights{};
    const double W = matchWeights(n, matches, Mr, weights.data());
    std::printf("Sum of error = %lf\n", W);

    cv::Mat density;
    matchDensity(size, n, matches, weights.data(), W, density);
    loggedDensityLevels(density, W, mask);
    writeLog(logPath, mask);  // closed again before the next pause
    std::printf("This is the mask based on imgA\n");
    if (pauseEnds(view, mask)) return 1;

    cv::threshold(mask, mask, LoggedDensityLevel, 255.0, cv::THRESH_BINARY_INV);
    std::printf("This is the mask thresholded based on imgA\n");
    if (pauseEnds(view, mask)) return 1;

    out.create(size, CV_8UC1);
    out.setTo(0);
    cv::Mat diff2(size, CV_8UC1, cv::Scalar::all(0));
    diff1.copyTo(diff2, mask);
    diff2.copyTo(out, warpedA != 0);
    std::printf("And this is the direct subtracted image masked by bw_mask AND imgA \n");
    if (pauseEnds(view, out)) return 1;

    std::printf("And this is the thresholded subtracted image \n");
    cv::threshold(out, out, LoggedDiffThreshold, 255.0, cv::THRESH_BINARY);
    if (pauseEnds(view, out)) return 1;
    return 0;
}

}  // namespace scenediff
