#include "driver/frame_source.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <system_error>

namespace scenediff {
namespace {

// Loads an image file as 3-channel 8-bit BGR, ignoring any EXIF orientation. noun
// ("screenshot", "frame") names the file in messages, which say why it can't.
bool loadImageFile(const std::string& path, const char* noun, cv::Mat& img) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        std::fprintf(stderr, "scenediff: %s '%s' does not exist\n", noun, path.c_str());
        return false;
    }
    if (std::filesystem::is_directory(st)) {
        std::fprintf(stderr, "scenediff: %s '%s' is a directory\n", noun, path.c_str());
        return false;
    }
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe) {
        std::fprintf(stderr, "scenediff: cannot read %s '%s': %s\n", noun, path.c_str(),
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
        std::fprintf(stderr, "scenediff: cannot decode %s '%s' as an image\n", noun, path.c_str());
        return false;
    }
    return true;
}

// Where the one integer conversion of a file-name pattern sits: text[begin, end) is
// "%[flags][width]d" (or i, u). found is false when the text has none; valid is
// false when it has more than one or another conversion ("%%" is a plain '%').
struct PatternConversion {
    bool found = false;
    bool valid = true;
    std::size_t begin = 0, end = 0;
};

PatternConversion findConversion(const std::string& text) {
    PatternConversion c;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && std::strchr("-+ 0#", text[j])) ++j;
        const std::size_t digits = j;
        while (j < text.size() && j - digits < 2 && text[j] >= '0' && text[j] <= '9') ++j;
        if (j >= text.size() || !std::strchr("diu", text[j]) || c.found) {
            c.valid = false;
            return c;
        }
        c.found = true;
        c.begin = i;
        c.end = j + 1;
        i = j;
    }
    return c;
}

// The pattern with its conversion replaced by n and every "%%" by '%'.
std::string formatPattern(const std::string& pattern, int n) {
    const PatternConversion c = findConversion(pattern);
    std::string spec = pattern.substr(c.begin, c.end - c.begin);
    spec.back() = 'd';
    char number[64];
    std::snprintf(number, sizeof number, spec.c_str(), n);
    auto unescape = [](const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            out += s[i];
            if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
        }
        return out;
    };
    return unescape(pattern.substr(0, c.begin)) + number + unescape(pattern.substr(c.end));
}

// Any 3-channel 8-bit BGR form of a decoded video frame.
void toBgr8(cv::Mat& img) {
    if (img.depth() != CV_8U) {
        cv::Mat scaled;
        img.convertTo(scaled, CV_8U, img.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
        img = scaled;
    }
    if (img.channels() == 1) cv::cvtColor(img, img, cv::COLOR_GRAY2BGR);
    if (img.channels() == 4) cv::cvtColor(img, img, cv::COLOR_BGRA2BGR);
}

}  // namespace

std::string screenshotPath(const std::string& dir, int n) {
    return (std::filesystem::path(dir) / ("screenshot_" + std::to_string(n) + ".jpg")).string();
}

const char* sourceKindName(SourceKind kind) {
    switch (kind) {
        case SourceKind::Folder:
            return "folder";
        case SourceKind::Pattern:
            return "pattern";
        case SourceKind::Video:
            return "video";
        case SourceKind::Still:
            return "still image";
    }
    return "?";
}

FrameSource::FrameSource() = default;
FrameSource::~FrameSource() = default;

bool FrameSource::open(const std::string& spec, const std::string& role) {
    spec_ = spec;
    role_ = role;
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(spec, ec);
    if (std::filesystem::is_directory(st)) {
        kind_ = SourceKind::Folder;
        return true;
    }
    if (std::filesystem::exists(st)) {
        bool isImage = false;
        try {
            isImage = !std::filesystem::is_regular_file(st) ? false : cv::haveImageReader(spec);
        } catch (const cv::Exception&) {
            isImage = false;
        }
        if (isImage) {
            kind_ = SourceKind::Still;
            if (!loadImageFile(spec, "image", still_)) return false;
            return true;
        }
        kind_ = SourceKind::Video;
        return openVideo();
    }
    const PatternConversion c = findConversion(spec);
    if (!c.valid) {
        std::fprintf(stderr,
                     "scenediff: %s: '%s' is no file-name pattern: it wants one integer "
                     "conversion such as %%05d (and %%%% for a '%%')\n",
                     role.c_str(), spec.c_str());
        return false;
    }
    if (c.found) {
        kind_ = SourceKind::Pattern;
        return true;
    }
    // A name without an extension that does not exist is a folder still to come:
    // its missing screenshots are reported frame by frame. One with an extension
    // was meant as a file.
    if (!std::filesystem::path(spec).extension().empty()) {
        std::fprintf(stderr, "scenediff: %s: '%s' does not exist\n", role.c_str(), spec.c_str());
        return false;
    }
    kind_ = SourceKind::Folder;
    return true;
}

bool FrameSource::openVideo() {
    video_ = std::make_unique<cv::VideoCapture>();
    bool opened = false;
    try {
        opened = video_->open(spec_, cv::CAP_FFMPEG);
    } catch (const cv::Exception&) {
        opened = false;
    }
    if (!opened) {
        std::fprintf(stderr, "scenediff: %s: cannot open '%s' as a video or an image\n",
                     role_.c_str(), spec_.c_str());
        return false;
    }
    nextVideoFrame_ = 1;
    const double count = video_->get(cv::CAP_PROP_FRAME_COUNT);
    frameCount_ = count >= 1 && count < 1e9 ? static_cast<long long>(count) : -1;
    const double fps = video_->get(cv::CAP_PROP_FPS);
    fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0.0;
    return true;
}

std::string FrameSource::frameName(int n) const {
    switch (kind_) {
        case SourceKind::Folder:
            return screenshotPath(spec_, n);
        case SourceKind::Pattern:
            return formatPattern(spec_, n);
        case SourceKind::Video:
            return spec_ + " frame " + std::to_string(n);
        case SourceKind::Still:
            return spec_;
    }
    return spec_;
}

bool FrameSource::hasFrame(int n) const {
    std::error_code ec;
    switch (kind_) {
        case SourceKind::Folder:
        case SourceKind::Pattern:
            return std::filesystem::is_regular_file(frameName(n), ec);
        case SourceKind::Video:
            return n >= 1 && (videoEnd_ < 0 || n <= videoEnd_) &&
                   (frameCount_ < 0 || n <= frameCount_);
        case SourceKind::Still:
            return true;
    }
    return false;
}

std::string FrameSource::missingReason(int n) const {
    if (kind_ == SourceKind::Video) {
        if (n < 1) return "video frames count from 1";
        return "the video ends after frame " +
               std::to_string(videoEnd_ >= 0 ? videoEnd_ : nextVideoFrame_ - 1);
    }
    return "no file '" + frameName(n) + "'";
}

FrameStatus FrameSource::read(int n, cv::Mat& img, bool missingIsError) {
    switch (kind_) {
        case SourceKind::Still:
            img = still_;
            return FrameStatus::Ok;
        case SourceKind::Video:
            return readVideo(n, img, missingIsError);
        case SourceKind::Folder:
        case SourceKind::Pattern:
            break;
    }
    if (!missingIsError && !hasFrame(n)) {
        std::error_code ec;
        if (!std::filesystem::exists(frameName(n), ec)) return FrameStatus::Missing;
    }
    const char* noun = kind_ == SourceKind::Folder ? "screenshot" : "frame";
    return loadImageFile(frameName(n), noun, img) ? FrameStatus::Ok : FrameStatus::Error;
}

FrameStatus FrameSource::readVideo(int n, cv::Mat& img, bool missingIsError) {
    auto missing = [&]() {
        if (!missingIsError) return FrameStatus::Missing;
        std::fprintf(stderr, "scenediff: %s: video '%s' has no frame %d: %s\n", role_.c_str(),
                     spec_.c_str(), n, missingReason(n).c_str());
        return FrameStatus::Error;
    };
    if (n < 1) return missing();
    if (n < nextVideoFrame_ && !openVideo()) return FrameStatus::Error;
    try {
        while (nextVideoFrame_ < n) {
            if (!video_->grab()) {
                videoEnd_ = nextVideoFrame_ - 1;
                return missing();
            }
            ++nextVideoFrame_;
        }
        if (!video_->read(img) || img.empty()) {
            videoEnd_ = nextVideoFrame_ - 1;
            return missing();
        }
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "scenediff: %s: cannot decode video '%s' at frame %d: %s\n",
                     role_.c_str(), spec_.c_str(), n, e.what());
        return FrameStatus::Error;
    }
    ++nextVideoFrame_;
    toBgr8(img);
    return FrameStatus::Ok;
}

FrameRange resolveFrameRange(const FrameRange& given, const FrameSource& real,
                             const FrameSource& sim) {
    const bool bothStill = real.kind() == SourceKind::Still && sim.kind() == SourceKind::Still;
    if (given.given) {
        FrameRange range = given;
        if (range.endsAtShorter && bothStill) {
            range.endsAtShorter = false;
            range.last = range.first;
        }
        return range;
    }
    auto counted = [](const FrameSource& s) {
        return s.kind() == SourceKind::Pattern || s.kind() == SourceKind::Video;
    };
    FrameRange range;
    if (counted(real) || counted(sim)) {
        range.endsAtShorter = true;
        const bool folder = real.kind() == SourceKind::Folder || sim.kind() == SourceKind::Folder;
        range.last = folder ? 23 : -1;
    } else if (bothStill) {
        range.last = 1;
    }
    return range;
}

bool PairSource::open(const std::string& realSpec, const std::string& simSpec) {
    return real_.open(realSpec, "--real") && sim_.open(simSpec, "--sim");
}

PairStatus PairSource::read(int n, const FrameRange& range, FramePair& pair) {
    pair.frame = n;
    const bool mayEnd = range.endsAtShorter && n > range.first;
    FrameSource* sources[2] = {&real_, &sim_};
    cv::Mat* images[2] = {&pair.imgA, &pair.imgB};
    for (int k = 0; k < 2; ++k) {
        const FrameStatus got = sources[k]->read(n, *images[k], !mayEnd);
        if (got == FrameStatus::Error) return PairStatus::Error;
        if (got == FrameStatus::Missing) {
            std::fprintf(stderr,
                         "scenediff: stopped after frame %d: %s '%s' has no frame %d (%s)\n", n - 1,
                         k == 0 ? "--real" : "--sim", sources[k]->spec().c_str(), n,
                         sources[k]->missingReason(n).c_str());
            return PairStatus::End;
        }
    }
    if (pair.imgA.size() != pair.imgB.size()) {
        std::fprintf(stderr,
                     "scenediff: screenshots differ in size: '%s' is %dx%d, '%s' is %dx%d\n",
                     real_.frameName(n).c_str(), pair.imgA.cols, pair.imgA.rows,
                     sim_.frameName(n).c_str(), pair.imgB.cols, pair.imgB.rows);
        return PairStatus::Error;
    }
    return PairStatus::Ok;
}

int PairSource::lastPresentIn(const FrameSource& source, int from, int limit) {
    int n = from;
    while (n - from < limit && source.hasFrame(n)) ++n;
    return n - 1;
}

int PairSource::lastPresentFrame(int from, int limit) const {
    int n = from;
    while (n - from < limit && real_.hasFrame(n) && sim_.hasFrame(n)) ++n;
    return n - 1;
}

}  // namespace scenediff
