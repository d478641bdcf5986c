#include "driver/frame_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

namespace scenediff {
namespace {

// Loads an image file as 3-channel 8-bit BGR, ignoring any EXIF orientation. Says
// why on standard error when it can't.
bool loadImageFile(const std::string& path, cv::Mat& img) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        std::fprintf(stderr, "scenediff: screenshot '%s' does not exist\n", path.c_str());
        return false;
    }
    if (std::filesystem::is_directory(st)) {
        std::fprintf(stderr, "scenediff: screenshot '%s' is a directory\n", path.c_str());
        return false;
    }
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe) {
        std::fprintf(stderr, "scenediff: cannot read screenshot '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fclose(probe);
    try {
        img = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
        img.release();
    }
    if (img.empty()) {
        std::fprintf(stderr, "scenediff: cannot decode screenshot '%s' as an image\n",
                     path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string screenshotPath(const std::string& dir, int n) {
    return (std::filesystem::path(dir) / ("screenshot_" + std::to_string(n) + ".jpg")).string();
}

void FrameSource::open(const std::string& spec) {
    spec_ = spec;
}

std::string FrameSource::frameName(int n) const {
    return screenshotPath(spec_, n);
}

bool FrameSource::hasFrame(int n) const {
    std::error_code ec;
    return std::filesystem::is_regular_file(frameName(n), ec);
}

bool FrameSource::read(int n, cv::Mat& img) {
    return loadImageFile(frameName(n), img);
}

void PairSource::open(const std::string& realSpec, const std::string& simSpec) {
    real_.open(realSpec);
    sim_.open(simSpec);
}

bool PairSource::read(int n, FramePair& pair) {
    pair.frame = n;
    if (!real_.read(n, pair.imgA) || !sim_.read(n, pair.imgB)) return false;
    if (pair.imgA.size() != pair.imgB.size()) {
        std::fprintf(stderr,
                     "scenediff: screenshots differ in size: '%s' is %dx%d, '%s' is %dx%d\n",
                     real_.frameName(n).c_str(), pair.imgA.cols, pair.imgA.rows,
                     sim_.frameName(n).c_str(), pair.imgB.cols, pair.imgB.rows);
        return false;
    }
    return true;
}

}  // namespace scenediff
