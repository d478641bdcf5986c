#include "driver/frame_source.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <fnmatch.h>
#include <system_error>
#include <utility>
#include <vector>

namespace scenediff {
namespace {

// Where the messages of a read go: standard error, or, while a read runs on another
// thread (see PairSource::readAhead), this text, printed when its pair is taken, so
// that messages come in the order of a run that reads one image after the other.
thread_local std::string* heldMessages = nullptr;

void tell(const std::string& text) {
    if (heldMessages)
        heldMessages->append(text);
    else
        std::fputs(text.c_str(), stderr);
}

__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    std::va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    tell(text);
}

}  // namespace

SourceMessages::SourceMessages(std::string& text) : previous_(heldMessages) {
    heldMessages = &text;
}

SourceMessages::~SourceMessages() {
    heldMessages = previous_;
}

namespace {

// Loads an image file as 3-channel 8-bit BGR, ignoring any EXIF orientation, by the
// strict reader (regular JPEG or PNG files within the limits, damaged data refused).
// noun ("screenshot", "frame") names the file in messages, which say why it can't.
bool loadImageFile(const std::string& path, const char* noun, const InputLimits& limits,
                   cv::Mat& img) {
    std::string why;
    if (loadImageStrict(path, limits, img, why)) return true;
    say("scenediff: %s '%s' %s\n", noun, path.c_str(), why.c_str());
    return false;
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
    std::string conversion = pattern.substr(c.begin, c.end - c.begin);
    conversion.back() = 'd';
    // Room for the widest conversion findConversion takes (a width of 99) and a sign.
    char number[128];
    std::snprintf(number, sizeof number, conversion.c_str(), n);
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

// Whether a file begins with the signature OpenCV's JPEG or PNG decoder looks for
// (FF D8 FF; the eight bytes of PNG), for which OpenCV surely has a reader: such a
// still image needs no look into the media module.
bool startsAsJpegOrPng(const std::string& path) {
    unsigned char head[8] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const std::size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) ||
           (got == 8 && std::memcmp(head, png, 8) == 0);
}

// Name order with the numbers in names compared by value, so that img_2.png comes
// before img_10.png; equal values compare by their text (02 after 2).
bool namesInOrder(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            std::string x = a.substr(i, ei - i), y = b.substr(j, ej - j);
            const std::size_t zx = std::min(x.find_first_not_of('0'), x.size());
            const std::size_t zy = std::min(y.find_first_not_of('0'), y.size());
            const std::string vx = x.substr(zx), vy = y.substr(zy);
            if (vx.size() != vy.size()) return vx.size() < vy.size();
            if (vx != vy) return vx < vy;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) return a.size() - i < b.size() - j;
    return a < b;
}

}  // namespace

std::string numberedImagesPattern(const std::string& dir) {
    // Names of the form <text><digits><text>.<png|jpg|jpeg>, grouped by their text and
    // the width of a zero-padded number; the largest group gives the pattern.
    struct Group {
        std::string before, after;
        int width;  // digits of a zero-padded number, 0 when the numbers are not padded
        int count;
    };
    std::vector<Group> groups;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string ext = it->path().extension().string();
        std::string lower = ext;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != ".png" && lower != ".jpg" && lower != ".jpeg") continue;
        const std::size_t last = name.find_last_of("0123456789");
        if (last == std::string::npos) continue;
        std::size_t first = last;
        while (first > 0 && std::isdigit(static_cast<unsigned char>(name[first - 1]))) --first;
        const std::string digits = name.substr(first, last + 1 - first);
        const int width = digits.size() > 1 && digits[0] == '0' ? static_cast<int>(digits.size()) : 0;
        const std::string before = name.substr(0, first), after = name.substr(last + 1);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
            return x.before == before && x.after == after && x.width == width;
        });
        if (g == groups.end())
            groups.push_back({before, after, width, 1});
        else
            ++g->count;
    }
    if (groups.empty()) return "";
    const Group& best = *std::max_element(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return a.count < b.count;
    });
    auto escape = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
        return out;
    };
    const std::string conversion = best.width > 0 ? "%0" + std::to_string(best.width) + "d" : "%d";
    return (std::filesystem::path(dir) / (escape(best.before) + conversion + escape(best.after)))
        .string();
}

std::string screenshotPath(const std::string& dir, int n) {
    return (std::filesystem::path(dir) / ("screenshot_" + std::to_string(n) + ".jpg")).string();
}

FrameSource::FrameSource() = default;
FrameSource::~FrameSource() = default;

bool FrameSource::open(const std::string& location, const std::string& role,
                       const InputLimits& limits) {
    location_ = location;
    role_ = role;
    limits_ = limits;
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(location, ec);
    if (std::filesystem::is_directory(st)) {
        kind_ = SourceKind::Folder;
        return true;
    }
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
        // A FIFO or a device: reading it as a video or an image would wait for ever.
        std::string why;
        checkRegularFile(location, why);
        say("scenediff: %s: '%s' %s\n", role.c_str(), location.c_str(), why.c_str());
        return false;
    }
    if (std::filesystem::exists(st)) {
        bool isImage = false;
        try {
            isImage = startsAsJpegOrPng(location) || media().haveImageReader(location);
        } catch (const cv::Exception&) {
            isImage = false;
        }
        if (isImage) {
            kind_ = SourceKind::Still;
            return loadImageFile(location, "image", limits_, still_);
        }
        kind_ = SourceKind::Video;
        return openVideo();
    }
    // A glob in the file name: its files, in the order of their names.
    const std::filesystem::path asPath = location;
    const std::string leaf = asPath.filename().string();
    if (leaf.find_first_of("*?[") != std::string::npos) {
        kind_ = SourceKind::Glob;
        globFiles_.clear();
        const std::filesystem::path dir = asPath.parent_path().empty() ? "." : asPath.parent_path();
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (fnmatch(leaf.c_str(), name.c_str(), FNM_PERIOD) == 0)
                globFiles_.push_back((asPath.parent_path() / name).string());
        }
        std::sort(globFiles_.begin(), globFiles_.end(), namesInOrder);
        if (globFiles_.empty()) {
            say("scenediff: %s: no file matches '%s'\n", role.c_str(), location.c_str());
            return false;
        }
        return true;
    }
    const PatternConversion c = findConversion(location);
    if (!c.valid) {
        say("scenediff: %s: '%s' is no file-name pattern: it wants one integer "
            "conversion such as %%05d (and %%%% for a '%%')\n",
            role.c_str(), location.c_str());
        return false;
    }
    if (c.found) {
        kind_ = SourceKind::Pattern;
        return true;
    }
    // A name without an extension that does not exist is a folder still to come:
    // its missing screenshots are reported frame by frame. One with an extension
    // was meant as a file.
    if (!std::filesystem::path(location).extension().empty()) {
        say("scenediff: %s: '%s' does not exist\n", role.c_str(), location.c_str());
        return false;
    }
    kind_ = SourceKind::Folder;
    return true;
}

bool FrameSource::openVideo() {
    video_.reset(media().createVideoReader());
    bool opened = false;
    try {
        opened = media().openVideoReader(video_.get(), location_);
    } catch (const cv::Exception&) {
        opened = false;
    }
    if (!opened) {
        say("scenediff: %s: cannot open '%s' as a video or an image (a video must hold its "
            "frames itself: no playlist or concat list)\n",
            role_.c_str(), location_.c_str());
        return false;
    }
    nextVideoFrame_ = 1;
    const double count = media().videoProperty(video_.get(), VideoProperty::FrameCount);
    frameCount_ = count >= 1 && count < 1e9 ? static_cast<long long>(count) : -1;
    const double declared = media().videoProperty(video_.get(), VideoProperty::FramesDeclared);
    countDeclared_ = declared >= 1 && declared < 1e9 && frameCount_ >= 1;
    const double fps = media().videoProperty(video_.get(), VideoProperty::Fps);
    fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0.0;
    // The stream's frame size, before any frame is decoded.
    ImageFile size;
    const double w = media().videoProperty(video_.get(), VideoProperty::Width),
                 h = media().videoProperty(video_.get(), VideoProperty::Height);
    size.width = std::isfinite(w) && w >= 0 && w < 1e9 ? static_cast<int>(w) : 0;
    size.height = std::isfinite(h) && h >= 0 && h < 1e9 ? static_cast<int>(h) : 0;
    std::string why;
    // A size the container does not tell (0) is checked on the first decoded frame.
    if (size.width > 0 && size.height > 0 && !checkImageSize(size, limits_, why)) {
        say("scenediff: %s: the frames of video '%s' %s\n", role_.c_str(), location_.c_str(),
            why.c_str());
        video_.reset();
        return false;
    }
    return true;
}

bool FrameSource::countIsReliable() const {
    if (kind_ != SourceKind::Video || frameCount_ < 1) return false;
    std::string ext = std::filesystem::path(location_).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".avi";
}

std::string FrameSource::frameName(int n) const {
    switch (kind_) {
        case SourceKind::Folder:
            return screenshotPath(location_, n);
        case SourceKind::Pattern:
            return formatPattern(location_, n);
        case SourceKind::Glob:
            if (n >= 1 && static_cast<std::size_t>(n) <= globFiles_.size())
                return globFiles_[static_cast<std::size_t>(n) - 1];
            return location_ + " file " + std::to_string(n);
        case SourceKind::Video:
            return location_ + " frame " + std::to_string(n);
        case SourceKind::Still:
            return location_;
    }
    return location_;
}

bool FrameSource::hasFrame(int n) const {
    std::error_code ec;
    switch (kind_) {
        case SourceKind::Folder:
        case SourceKind::Pattern:
            return std::filesystem::is_regular_file(frameName(n), ec);
        case SourceKind::Glob:
            return n >= 1 && static_cast<std::size_t>(n) <= globFiles_.size();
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
    if (kind_ == SourceKind::Glob)
        return "the pattern matches " + std::to_string(globFiles_.size()) + " files";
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
        case SourceKind::Glob:
            break;
    }
    ImageFile file;
    const FrameStatus got = probe(n, file, missingIsError);
    return got == FrameStatus::Ok ? decode(file, img) : got;
}

FrameStatus FrameSource::probe(int n, ImageFile& file, bool missingIsError) const {
    if (kind_ == SourceKind::Glob && !hasFrame(n)) {
        if (!missingIsError) return FrameStatus::Missing;
        say("scenediff: %s '%s' has no frame %d (%s)\n", role_.c_str(), location_.c_str(), n,
            missingReason(n).c_str());
        return FrameStatus::Error;
    }
    const std::string path = frameName(n);
    std::string why;
    if (readImageFile(path, limits_, file, why)) return FrameStatus::Ok;
    // Only a name that is not there at all, not even as a dangling link, is missing.
    if (!missingIsError) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !std::filesystem::is_symlink(path, ec))
            return FrameStatus::Missing;
    }
    const char* noun = kind_ == SourceKind::Folder ? "screenshot" : "frame";
    // A folder of other numbered images wants a pattern: say which.
    std::error_code ec;
    if (kind_ == SourceKind::Folder && !std::filesystem::exists(path, ec)) {
        const std::string pattern = numberedImagesPattern(location_);
        if (!pattern.empty())
            why += "; the folder holds numbered images: name them with " + role_ + " '" +
                   pattern + "'";
    }
    say("scenediff: %s '%s' %s\n", noun, path.c_str(), why.c_str());
    return FrameStatus::Error;
}

FrameStatus FrameSource::decode(const ImageFile& file, cv::Mat& img) const {
    const char* noun = kind_ == SourceKind::Folder ? "screenshot" : "frame";
    std::string why;
    if (decodeImageFile(file, img, why)) return FrameStatus::Ok;
    say("scenediff: %s '%s' %s\n", noun, file.path.c_str(), why.c_str());
    return FrameStatus::Error;
}

std::vector<FileId> FrameSource::inputFiles() const {
    std::vector<FileId> files;
    if (kind_ == SourceKind::Video || kind_ == SourceKind::Still) {
        files.push_back(fileIdOf(location_));
        return files;
    }
    if (kind_ == SourceKind::Glob) {
        for (const std::string& path : globFiles_) {
            const FileId id = fileIdOf(path);
            if (id.valid) files.push_back(id);
        }
        return files;
    }
    // A folder: screenshot_<digits>.jpg. A pattern: the names of its folder that
    // are its text before the number, a number, its text after (the number being in
    // the file name; a number in a folder name is only checked frame by frame).
    std::filesystem::path dir = location_;
    std::string before = "screenshot_", after = ".jpg", digits = "0123456789";
    if (kind_ == SourceKind::Pattern) {
        const std::filesystem::path pattern = location_;
        const std::string name = pattern.filename().string();
        const PatternConversion c = findConversion(name);
        if (!c.found || !c.valid) return files;
        dir = pattern.parent_path().empty() ? "." : pattern.parent_path();
        before = formatPattern(name.substr(0, c.begin) + "%d", 0);
        before.pop_back();
        after = formatPattern("%d" + name.substr(c.end), 0).substr(1);
        digits += "+- ";
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= before.size() + after.size() || name.rfind(before, 0) != 0 ||
            name.compare(name.size() - after.size(), after.size(), after) != 0)
            continue;
        const std::string number =
            name.substr(before.size(), name.size() - before.size() - after.size());
        if (number.find_first_not_of(digits) != std::string::npos) continue;
        const FileId id = fileIdOf(it->path().string());
        if (id.valid) files.push_back(id);
    }
    return files;
}

namespace {

// text as an absolute, lexically normal path; when resolved, its folder part (up to
// the last '/') with links resolved. text may end inside a name ("dir/img_").
std::string absoluteForm(const std::string& text, bool resolved) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string full = fs::absolute(text + "X", ec).lexically_normal().string();
    if (ec || full.empty()) return text;
    full.pop_back();
    if (!resolved) return full;
    const std::size_t slash = full.rfind('/');
    const fs::path folder = fs::weakly_canonical(full.substr(0, slash + 1), ec);
    if (ec) return full;
    std::string base = folder.string();
    if (base.empty() || base.back() != '/') base += '/';
    return base + full.substr(slash + 1);
}

}  // namespace

bool FrameSource::mayRead(const std::string& path) const {
    if (kind_ == SourceKind::Video || kind_ == SourceKind::Still)
        return sameDestination(path, location_);
    // The names the source reads: before, a number, after.
    std::string before = (std::filesystem::path(location_) / "screenshot_").string();
    std::string after = ".jpg", digits = "0123456789";
    if (kind_ == SourceKind::Pattern) {
        const PatternConversion c = findConversion(location_);
        if (!c.found || !c.valid) return false;
        before = formatPattern(location_.substr(0, c.begin) + "%d", 0);
        before.pop_back();
        after = formatPattern("%d" + location_.substr(c.end), 0).substr(1);
        digits += "+- ";
    }
    std::error_code ec;
    const std::string forms[2] = {std::filesystem::absolute(path, ec).lexically_normal().string(),
                                  resolvedPath(path)};
    for (bool resolved : {false, true}) {
        const std::string head = absoluteForm(before, resolved);
        for (const std::string& name : forms) {
            if (name.size() <= head.size() + after.size() || name.rfind(head, 0) != 0 ||
                name.compare(name.size() - after.size(), after.size(), after) != 0)
                continue;
            const std::string number =
                name.substr(head.size(), name.size() - head.size() - after.size());
            if (number.find_first_not_of(digits) == std::string::npos) return true;
        }
    }
    return false;
}

FrameStatus FrameSource::readVideo(int n, cv::Mat& img, bool missingIsError) {
    auto missing = [&]() {
        if (!missingIsError) return FrameStatus::Missing;
        say("scenediff: %s: video '%s' has no frame %d: %s\n", role_.c_str(), location_.c_str(), n,
            missingReason(n).c_str());
        return FrameStatus::Error;
    };
    // The video stopped before frame nextVideoFrame_: damage is an error naming the
    // frame; so is an end before the frames the container declares, or one more than
    // a frame and 2% before the count estimated from its duration (which a variable
    // frame rate can make inexact); a smaller shortfall gets a notice.
    auto stopped = [&]() {
        const std::string& failure = media().videoFailure(video_.get());
        if (!failure.empty()) {
            say("scenediff: %s: video '%s' is damaged: %s\n", role_.c_str(), location_.c_str(),
                failure.c_str());
            return FrameStatus::Error;
        }
        videoEnd_ = nextVideoFrame_ - 1;
        if (frameCount_ > videoEnd_) {
            if (countDeclared_) {
                say("scenediff: %s: video '%s' ends after frame %d, though it declares %lld "
                    "frames: it is cut short or damaged\n",
                    role_.c_str(), location_.c_str(), videoEnd_, frameCount_);
                return FrameStatus::Error;
            }
            const long long shortBy = frameCount_ - videoEnd_;
            if (shortBy > 1 && shortBy * 50 > frameCount_) {
                say("scenediff: %s: video '%s' ends after frame %d, though its duration gives "
                    "%lld frames: it is cut short or damaged\n",
                    role_.c_str(), location_.c_str(), videoEnd_, frameCount_);
                return FrameStatus::Error;
            }
            say("scenediff: notice: %s: video '%s' ends after frame %d, though its duration "
                "gives %lld frames: it may be cut short or damaged\n",
                role_.c_str(), location_.c_str(), videoEnd_, frameCount_);
            frameCount_ = videoEnd_;
        }
        return missing();
    };
    if (n < 1) return missing();
    if (n < nextVideoFrame_ && !openVideo()) return FrameStatus::Error;
    if (videoEnd_ >= 0 && n > videoEnd_) return missing();
    try {
        while (nextVideoFrame_ < n) {
            if (!media().grabFrame(video_.get())) return stopped();
            ++nextVideoFrame_;
        }
        if (!media().readFrame(video_.get(), img) || img.empty()) return stopped();
    } catch (const cv::Exception& e) {
        say("scenediff: %s: cannot decode video '%s' at frame %d: %s\n", role_.c_str(),
            location_.c_str(), n, e.what());
        return FrameStatus::Error;
    }
    ++nextVideoFrame_;
    ImageFile size;
    size.width = img.cols;
    size.height = img.rows;
    std::string why;
    if (!checkImageSize(size, limits_, why)) {
        say("scenediff: %s: frame %d of video '%s' %s\n", role_.c_str(), n, location_.c_str(),
            why.c_str());
        return FrameStatus::Error;
    }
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
        return s.kind() == SourceKind::Pattern || s.kind() == SourceKind::Glob ||
               s.kind() == SourceKind::Video;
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

bool PairSource::open(const std::string& realLocation, const std::string& simLocation,
                      const InputLimits& limits) {
    return real_.open(realLocation, "--real", limits) && sim_.open(simLocation, "--sim", limits);
}

std::vector<FileId> PairSource::inputFiles() const {
    std::vector<FileId> files = real_.inputFiles();
    const std::vector<FileId> sim = sim_.inputFiles();
    files.insert(files.end(), sim.begin(), sim.end());
    return files;
}

PairSource::~PairSource() {
    cancelReadAhead();
}

void PairSource::cancelReadAhead() {
    if (ahead_.thread.joinable()) ahead_.thread.join();
    ahead_.pending = false;
}

void PairSource::readAhead(int n, const FrameRange& range, const std::vector<FileId>& outputs,
                           bool prepareLarge) {
    cancelReadAhead();
    ahead_.pending = true;
    ahead_.frame = n;
    ahead_.messages.clear();
    ahead_.failure = nullptr;
    ahead_.pair.prepared = false;
    ahead_.thread = std::thread([this, n, range, outputs, prepareLarge]() {
        heldMessages = &ahead_.messages;
        try {
            ahead_.status = readBoth(n, range, ahead_.pair, outputs);
        } catch (...) {
            ahead_.failure = std::current_exception();
        }
        heldMessages = nullptr;
        if (!prepareLarge || ahead_.failure || ahead_.status != PairStatus::Ok ||
            !largeImage(ahead_.pair.imgA) || !largeImage(ahead_.pair.imgB))
            return;
        // Whatever stops the preparation here (it throws) stops it again, at its
        // usual place, when the reader prepares the pair itself.
        try {
            prepareGrayPyramids(ahead_.pair.imgA, ahead_.pair.imgB, ahead_.pair.pyrA,
                                ahead_.pair.pyrB);
            ahead_.pair.prepared = true;
        } catch (...) {
        }
    });
}

PairStatus PairSource::read(int n, const FrameRange& range, FramePair& pair,
                            const std::vector<FileId>& outputs) {
    if (ahead_.pending && ahead_.frame == n) {
        ahead_.thread.join();
        ahead_.pending = false;
        tell(ahead_.messages);
        if (ahead_.failure) std::rethrow_exception(ahead_.failure);
        // The images and pyramids change places, so both pairs keep their storage
        // for the next reads.
        pair.frame = ahead_.pair.frame;
        std::swap(pair.imgA, ahead_.pair.imgA);
        std::swap(pair.imgB, ahead_.pair.imgB);
        pair.prepared = ahead_.pair.prepared;
        if (pair.prepared) {
            std::swap(pair.pyrA, ahead_.pair.pyrA);
            std::swap(pair.pyrB, ahead_.pair.pyrB);
        }
        return ahead_.status;
    }
    cancelReadAhead();
    pair.prepared = false;
    return readBoth(n, range, pair, outputs);
}

PairStatus PairSource::readBoth(int n, const FrameRange& range, FramePair& pair,
                                const std::vector<FileId>& outputs) {
    pair.frame = n;
    const bool mayEnd = range.endsAtShorter && n > range.first;
    FrameSource* sources[2] = {&real_, &sim_};
    cv::Mat* images[2] = {&pair.imgA, &pair.imgB};
    // Side k's frame of the pair: B's is shifted by --sim-offset. One past the int range
    // is frame 0, which no source holds.
    const long long simN = simFrame(n);
    const int frameOf[2] = {n, simN >= 1 && simN <= INT_MAX ? static_cast<int>(simN) : 0};
    // A frame missing from side k ends the open range.
    auto stopped = [&](int k) {
        say("scenediff: stopped after frame %d: %s '%s' has no frame %d (%s)\n", n - 1,
            k == 0 ? "--real" : "--sim", sources[k]->location().c_str(), frameOf[k],
            sources[k]->missingReason(frameOf[k]).c_str());
        return PairStatus::End;
    };
    // Files first: both headers before either image is decoded, so that a forged
    // size or a mismatch costs nothing.
    ImageFile* files = files_;
    for (int k = 0; k < 2; ++k) {
        if (!sources[k]->readsFiles()) continue;
        if (frameOf[k] < 1 && mayEnd) return stopped(k);
        const FrameStatus got = sources[k]->probe(frameOf[k], files[k], !mayEnd);
        if (got == FrameStatus::Error) return PairStatus::Error;
        if (got == FrameStatus::Missing) return stopped(k);
        for (const FileId& out : outputs)
            if (files[k].id == out) {
                say("scenediff: '%s' is an input and an output of this run\n",
                    files[k].path.c_str());
                return PairStatus::Error;
            }
    }
    if (resize_.mode == PairResize::None && real_.readsFiles() && sim_.readsFiles() &&
        (files[0].width != files[1].width || files[0].height != files[1].height)) {
        say("scenediff: screenshots differ in size: '%s' is %dx%d, '%s' is %dx%d (--resize-to "
            "camera, render or WxH brings them to one)\n",
            files[0].path.c_str(), files[0].width, files[0].height, files[1].path.c_str(),
            files[1].width, files[1].height);
        return PairStatus::Error;
    }
    // Then A on another thread while B is decoded here; each holds its messages, and
    // they are told as if A had been decoded first and B only when A was good.
    std::string messages[2];
    FrameStatus got[2] = {FrameStatus::Error, FrameStatus::Error};
    std::exception_ptr failure[2];
    auto decodeSide = [&](int k) {
        heldMessages = &messages[k];
        try {
            got[k] = sources[k]->readsFiles() ? sources[k]->decode(files[k], *images[k])
                                              : sources[k]->read(frameOf[k], *images[k], !mayEnd);
        } catch (...) {
            failure[k] = std::current_exception();
        }
        heldMessages = nullptr;
    };
    std::string* outer = heldMessages;
    std::thread sideA(decodeSide, 0);
    decodeSide(1);
    sideA.join();
    heldMessages = outer;
    for (int k = 0; k < 2; ++k) {
        tell(messages[k]);
        if (failure[k]) std::rethrow_exception(failure[k]);
        if (got[k] == FrameStatus::Error) return PairStatus::Error;
        if (got[k] == FrameStatus::Missing) return stopped(k);
    }
    // --resize-to: both images in the frame it names.
    auto scaleTo = [](cv::Mat& img, cv::Size size) {
        if (img.size() == size) return;
        cv::Mat scaled;
        cv::resize(img, scaled, size, 0, 0,
                   size.area() < img.size().area() ? cv::INTER_AREA : cv::INTER_LINEAR);
        img = scaled;
    };
    if (resize_.mode == PairResize::Camera) scaleTo(pair.imgB, pair.imgA.size());
    if (resize_.mode == PairResize::Render) scaleTo(pair.imgA, pair.imgB.size());
    if (resize_.mode == PairResize::Fixed) {
        scaleTo(pair.imgA, resize_.size);
        scaleTo(pair.imgB, resize_.size);
    }
    if (pair.imgA.size() != pair.imgB.size()) {
        say("scenediff: screenshots differ in size: '%s' is %dx%d, '%s' is %dx%d (--resize-to "
            "camera, render or WxH brings them to one)\n",
            real_.frameName(n).c_str(), pair.imgA.cols, pair.imgA.rows,
            sim_.frameName(frameOf[1]).c_str(), pair.imgB.cols, pair.imgB.rows);
        return PairStatus::Error;
    }
    return PairStatus::Ok;
}

namespace {

// The last frame number from `from` on, probing at most `limit` numbers, for which
// present(n) holds from `from` up to it; from - 1 when it fails at `from`.
template <typename Present>
int lastPresent(int from, int limit, Present present) {
    long long n = from;  // 64-bit: the count may run past INT_MAX
    while (n - from < limit && n <= INT_MAX && present(static_cast<int>(n))) ++n;
    return static_cast<int>(n - 1);
}

}  // namespace

int PairSource::lastPresentIn(const FrameSource& source, int from, int limit) {
    return lastPresent(from, limit, [&](int n) { return source.hasFrame(n); });
}

int PairSource::lastPresentFrame(int from, int limit) const {
    return lastPresent(from, limit, [&](int n) {
        const long long m = simFrame(n);
        return real_.hasFrame(n) && m >= 1 && m <= INT_MAX && sim_.hasFrame(static_cast<int>(m));
    });
}

}  // namespace scenediff
