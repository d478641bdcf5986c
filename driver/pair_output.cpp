#include "driver/pair_output.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "driver/media.h"
#include "driver/overlay_labels.h"
#include "tracking/components.h"

namespace scenediff {
namespace {

nlohmann::json objectsJson(const ObjectTable& objects,
                           const std::array<ObjectSide, ObjectCapacity>& sides) {
    nlohmann::json list = nlohmann::json::array();
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        nlohmann::json object = {{"slot", k}};
        if (o.id != NoObjectId) object["id"] = o.id;
        object.update({{"cx", o.cx},
                       {"cy", o.cy},
                       {"box", {o.box.x, o.box.y, o.box.width, o.box.height}},
                       {"area", o.area},
                       {"aspect", o.aspect},
                       {"moved", o.moved}});
        if (sides[static_cast<std::size_t>(k)] != ObjectSide::Unknown)
            object["side"] = sideName(sides[static_cast<std::size_t>(k)]);
        list.push_back(object);
    }
    return list;
}

// The result keeps its dot, so "clip.MP4" gives ".mp4"; a path without an extension gives an empty
// string. The lambda takes unsigned char because tolower is undefined for negative values.
std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Creates (truncates) path to see that it can be written; false, with the reason on
// standard error, when it can't.
bool canCreate(const std::string& path, const char* what) {
    std::FILE* probe = std::fopen(path.c_str(), "wb");
    if (!probe) {
        std::fprintf(stderr, "scenediff: cannot write %s '%s': %s\n", what, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fclose(probe);
    return true;
}

}  // namespace

nlohmann::json reportLine(const PairRecord& record) {
    nlohmann::json line;
    line["frame"] = record.frame;
    line["corners"] = record.corners;
    line["matches"] = record.nMatches;
    line["Mr"] = record.Mr;
    line["align"] = {{"mode", record.robustAlign ? "robust" : "classic"},
                     {"model", alignModelName(record.align.model)},
                     {"used", record.align.used},
                     {"inliers", record.align.inliers},
                     {"rms_px", record.align.rmsPx}};
    // The stage the robust model came from.
    if (record.robustAlign) line["align"]["init"] = alignInitName(record.align.init);
    // Said only of a transform judged implausible (the classic alignment's).
    if (!record.plausibility.plausible) {
        line["align"]["plausible"] = false;
        line["align"]["why"] = record.plausibility.why;
    }
    if (record.robustMask)
        line["mask"] = {{"mode", "robust"},
                        {"gain", {record.mask.gainMin, record.mask.gainMax}},
                        {"noise", record.mask.noise},
                        {"tone_shift", record.mask.toneShift},
                        {"explained", record.explained}};
    line["objects"] = objectsJson(record.objects, record.sides);
    if (!record.objectsSkipped.empty()) line["objects_skipped"] = record.objectsSkipped;
    // Only pairs with such regions list them, so a report without any keeps its form.
    if (!record.dropped.empty()) {
        nlohmann::json dropped = nlohmann::json::array();
        for (const DroppedRegion& d : record.dropped)
            dropped.push_back({{"box", {d.box.x, d.box.y, d.box.width, d.box.height}},
                               {"area", d.area},
                               {"aspect", d.aspect},
                               {"reason", d.reason}});
        line["dropped"] = dropped;
    }
    line["distance"] = record.distance;
    line["timing_ms"] = record.timing;
    return line;
}

void drawOverlay(const PairRecord& record, const PairImages& images, cv::Mat& out) {
    // Warped A over B, half and half: what A shows and B lacks (the objects) stays
    // visible, and a misalignment shows as doubled edges.
    cv::Mat warpedA;
    cv::warpPerspective(images.imgA, warpedA, images.warp, images.imgB.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::addWeighted(images.imgB, 0.5, warpedA, 0.5, 0.0, out);

    if (!images.mask.empty() && images.mask.size() == out.size()) {
        // findContours leaves its source as it is: the mask needs no copy.
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(images.mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        cv::drawContours(out, contours, -1, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
    }
    const std::string text =
        "frame " + std::to_string(record.frame) + "  matches " + std::to_string(record.nMatches) +
        "  inliers " + std::to_string(record.align.inliers) + " of " +
        std::to_string(record.align.used) + "  objects " + std::to_string(record.objectCount) +
        (record.objectsSkipped.empty() ? std::string()
                                       : "  objects skipped: " + record.objectsSkipped);
    int baseline = 0;
    const double fontScale = out.cols >= 480 ? 0.5 : 0.35;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, fontScale, 1, &baseline);
    const cv::Rect band(0, 0, std::min(out.cols, size.width + 8),
                        std::min(out.rows, size.height + baseline + 6));

    // Labels stay off every box and off each other (and off the band of the top line).
    const ObjectTable& objects = record.objects;
    std::vector<cv::Rect> boxes, placed = {band};
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k)
        boxes.push_back(objects[static_cast<std::size_t>(k)].box);
    for (const DroppedRegion& d : record.dropped) boxes.push_back(d.box);
    // The regions the limits left out: a thin dashed outline and the limit they failed.
    const cv::Scalar droppedColour(200, 200, 200);
    for (const DroppedRegion& d : record.dropped) drawDashedRect(out, d.box, droppedColour);
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        // An object whose track is not confirmed yet has no identifier: a thin gray
        // box and no label.
        if (o.id == NoObjectId) {
            cv::rectangle(out, o.box, cv::Scalar(128, 128, 128), 1, cv::LINE_8);
            continue;
        }
        cv::rectangle(out, o.box, idColour(o.id), 2, cv::LINE_8);
    }
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        if (o.id == NoObjectId) continue;
        const ObjectSide side = record.sides[static_cast<std::size_t>(k)];
        const std::string label =
            "id " + std::to_string(o.id) +
            (side != ObjectSide::Unknown ? std::string(" ") + sideName(side) : std::string());
        drawLabel(out, label, o.box, idColour(o.id), boxes, placed);
    }
    for (const DroppedRegion& d : record.dropped)
        drawLabel(out, d.reason, d.box, droppedColour, boxes, placed);
    // Dark band behind the text, so it reads on any picture.
    out(band) *= 0.3;
    cv::putText(out, text, cv::Point(4, size.height + 3), cv::FONT_HERSHEY_SIMPLEX, fontScale,
                cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
}

// The extension decides the codec, as it decides the container. 0 means an extension that is not
// supported, which open() turns into an error before any pair runs.
int overlayFourcc(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".mp4" || ext == ".mov" || ext == ".mkv" || ext == ".m4v")
        return fourccCode('a', 'v', 'c', '1');
    if (ext == ".avi") return fourccCode('M', 'J', 'P', 'G');
    if (ext == ".webm") return fourccCode('V', 'P', '8', '0');
    return 0;
}

const char* const SavedImageKinds[9] = {"imageA", "imageB",   "cornerA",    "cornerB", "warped",
                                        "mask",   "motionAB", "Components", "objects"};

bool parseSaveImages(const std::string& text, std::string& dir, std::vector<std::string>& kinds,
                     std::string& error) {
    dir = text;
    kinds.clear();
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return true;
    const std::string list = text.substr(colon + 1);
    // Only a list of letters and commas is read as kinds: a folder name may hold a ':'.
    if (list.empty() ||
        list.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,") !=
            std::string::npos)
        return true;
    std::vector<std::string> found;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(pos, comma - pos);
        const char* const* kind = std::find_if(
            std::begin(SavedImageKinds), std::end(SavedImageKinds), [&](const char* k) {
                const std::string name = k;
                return name.size() == item.size() &&
                       std::equal(name.begin(), name.end(), item.begin(), [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                       });
            });
        if (kind == std::end(SavedImageKinds)) {
            error = "--save-images: '" + item +
                    "' is no image kind (kinds: imageA, imageB, "
                    "cornerA, cornerB, warped, mask, motionAB, Components, objects)";
            return false;
        }
        found.push_back(*kind);
        pos = comma + 1;
    }
    dir = text.substr(0, colon);
    kinds = found;
    return true;
}

bool PairOutput::saves(const std::string& name) const {
    return savesImages() && (options_.saveKinds.empty() ||
                             std::find(options_.saveKinds.begin(), options_.saveKinds.end(),
                                       name) != options_.saveKinds.end());
}

std::string PairOutput::densityLogPath() const {
    if (!savesImages()) return ".//mlogfile.csv";
    return (std::filesystem::path(options_.saveDir) / "mlogfile.csv").string();
}

PairOutput::PairOutput() = default;

PairOutput::~PairOutput() {
    close();
}

std::string tracksLines(const PairRecord& record) {
    std::string text;
    const ObjectTable& objects = record.objects;
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        if (o.id == NoObjectId) continue;
        // MOTChallenge counts ids from 1 and pixels from 1 (the top-left pixel is
        // (1, 1)); the system's ids and boxes count from 0. In 64 bits, so that no id
        // or coordinate near INT_MAX overflows.
        char line[128];
        std::snprintf(line, sizeof line, "%d,%lld,%lld,%lld,%d,%d,1,-1,-1,-1\n", record.frame,
                      o.id + 1LL, o.box.x + 1LL, o.box.y + 1LL, o.box.width, o.box.height);
        text += line;
    }
    return text;
}

bool PairOutput::open(const OutputOptions& options, int lastFrame, double videoFps,
                      const std::vector<FileId>& inputs) {
    options_ = options;
    inputs_ = inputs;
    // Every check before anything is created or truncated: an output that is an
    // input would destroy what the run is about to read, two outputs on one file would
    // interleave two formats in it, and a refusal must leave every file as it was.
    const std::pair<const char*, const std::string*> outputs[] = {
        {"--report", &options_.reportPath},
        {"--tracks", &options_.tracksPath},
        {"--overlay-video", &options_.overlayVideoPath},
        {"--heatmap", &options_.heatmapPath}};
    for (const auto& [option, path] : outputs)
        if (!path->empty() && isOneOf(*path, inputs_)) {
            std::fprintf(stderr, "scenediff: %s '%s' is one of the input files\n", option,
                         path->c_str());
            return false;
        }
    const std::size_t count = std::size(outputs);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = i + 1; j < count; ++j)
            if (!outputs[i].second->empty() && !outputs[j].second->empty() &&
                sameDestination(*outputs[i].second, *outputs[j].second)) {
                std::fprintf(stderr, "scenediff: %s '%s' is the file of %s '%s'\n",
                             outputs[j].first, outputs[j].second->c_str(), outputs[i].first,
                             outputs[i].second->c_str());
                return false;
            }
    frameDigits_ = std::max(3, static_cast<int>(std::to_string(std::max(lastFrame, 0)).size()));
    videoFps_ = videoFps > 0 ? videoFps : 10.0;
    const std::string& video = options_.overlayVideoPath;
    if (!video.empty() && overlayFourcc(video) == 0) {
        std::fprintf(stderr,
                     "scenediff: --overlay-video: '%s' needs one of the extensions .mp4, .mkv, "
                     ".mov, .m4v, .avi, .webm\n",
                     video.c_str());
        return false;
    }
    std::error_code ec;
    if (!video.empty() && std::filesystem::exists(video, ec) &&
        !std::filesystem::is_regular_file(video, ec)) {
        // The finished video is read back to check it, which a device or a pipe can't be.
        std::fprintf(stderr, "scenediff: --overlay-video: '%s' is not a regular file\n",
                     video.c_str());
        return false;
    }
    const std::pair<const char*, const std::string*> named[] = {
        {"report", &options_.reportPath},
        {"tracks", &options_.tracksPath},
        {"overlay video", &options_.overlayVideoPath},
        {"heat map", &options_.heatmapPath}};
    for (const auto& [what, path] : named)
        if (!path->empty() && !canWrite(*path)) {
            std::fprintf(stderr, "scenediff: cannot write %s '%s': %s\n", what, path->c_str(),
                         std::strerror(errno));
            return false;
        }
    if (!options_.saveDir.empty()) {
        const std::string& dir = options_.saveDir;
        std::filesystem::create_directories(dir, ec);
        if (ec && !std::filesystem::is_directory(dir)) {
            std::fprintf(stderr, "scenediff: --save-images: cannot create the folder '%s': %s\n",
                         dir.c_str(), ec.message().c_str());
            return false;
        }
        if (!std::filesystem::is_directory(dir, ec)) {
            std::fprintf(stderr, "scenediff: --save-images: '%s' is not a folder\n", dir.c_str());
            return false;
        }
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            std::fprintf(stderr,
                         "scenediff: --save-images: cannot write into the folder '%s': %s\n",
                         dir.c_str(), std::strerror(errno));
            return false;
        }
    }
    // Now the files are made. The overlay video is opened for real at the first pair,
    // when its size is known; the heat map is written at the end of the run.
    if (!video.empty() && !canCreate(video, "overlay video")) return false;
    if (!options_.heatmapPath.empty()) {
        if (!canCreate(options_.heatmapPath, "heat map")) return false;
        heatmap_ = std::make_unique<DisagreementMap>();
    }
    if (!options_.reportPath.empty() && !report_.open(options_.reportPath)) {
        std::fprintf(stderr, "scenediff: cannot write report '%s': %s\n",
                     options_.reportPath.c_str(), std::strerror(errno));
        return false;
    }
    if (!options_.tracksPath.empty() && !tracks_.open(options_.tracksPath)) {
        std::fprintf(stderr, "scenediff: cannot write tracks '%s': %s\n",
                     options_.tracksPath.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

std::vector<FileId> PairOutput::outputFiles() const {
    std::vector<FileId> files;
    for (const std::string* path : {&options_.reportPath, &options_.tracksPath,
                                    &options_.overlayVideoPath, &options_.heatmapPath}) {
        const FileId id = path->empty() ? FileId{} : fileIdOf(*path);
        if (id.valid) files.push_back(id);
    }
    return files;
}

void PairOutput::saveImage(const std::string& name, const cv::Mat& img, const std::string& suffix) {
    if (!saves(name) || img.empty() || saveFailed_) return;
    char number[32];
    std::snprintf(number, sizeof number, "%0*d", frameDigits_, frame_);
    const std::string path =
        (std::filesystem::path(options_.saveDir) / (name + "-" + number + suffix + ".png"))
            .string();
    if (isOneOf(path, inputs_)) {
        std::fprintf(stderr, "scenediff: --save-images: '%s' is one of the input files\n",
                     path.c_str());
        saveFailed_ = true;
        return;
    }
    // Encoded in memory and written in one piece, so a full disk leaves no empty or
    // partial PNG behind and says so once, not once per libpng call.
    std::vector<unsigned char> png;
    bool encoded = false;
    try {
        encoded = media().encodePng(img, png);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded) {
        std::fprintf(stderr, "scenediff: cannot encode image '%s'\n", path.c_str());
        saveFailed_ = true;
        return;
    }
    if (!writeWholeFile(path, png)) {
        std::fprintf(stderr, "scenediff: cannot write image '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        saveFailed_ = true;
    }
}

bool PairOutput::writeVideoFrame(const cv::Mat& overlay) {
    // H.264 in 4:2:0 wants even sizes: an odd width or height gets one black column
    // or row, so that no pixel of the picture is lost.
    const cv::Size even(overlay.cols + overlay.cols % 2, overlay.rows + overlay.rows % 2);
    if (!video_) {
        video_.reset(media().createVideoWriter());
        bool ok = false;
        try {
            ok = media().openVideoWriter(video_.get(), options_.overlayVideoPath,
                                         overlayFourcc(options_.overlayVideoPath), videoFps_, even);
        } catch (const cv::Exception&) {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "scenediff: cannot write overlay video '%s'\n",
                         options_.overlayVideoPath.c_str());
            return false;
        }
        videoSize_ = even;
    }
    if (even != videoSize_) {
        std::fprintf(stderr, "scenediff: overlay video '%s': frame %d is %dx%d, the video %dx%d\n",
                     options_.overlayVideoPath.c_str(), frame_, overlay.cols, overlay.rows,
                     videoSize_.width, videoSize_.height);
        return false;
    }
    if (even == overlay.size()) {
        media().writeFrame(video_.get(), overlay);
    } else {
        cv::Mat padded;
        cv::copyMakeBorder(overlay, padded, 0, even.height - overlay.rows, 0,
                           even.width - overlay.cols, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        media().writeFrame(video_.get(), padded);
    }
    ++videoFrames_;
    return true;
}

bool PairOutput::writePair(const PairRecord& record, const PairImages& images, Display& display) {
    const bool video = !options_.overlayVideoPath.empty();
    const bool window = options_.showOverlay && !display.headless;
    if (saves("objects") || video || window) drawOverlay(record, images, overlay_);
    if (saves("objects")) saveImage("objects", overlay_);
    if (window) {
        createWindow(display, "overlay", 400);
        showWindow(display, "overlay", overlay_);
    }
    if (video && !writeVideoFrame(overlay_)) return false;
    if (heatmap_) heatmap_->add(images.mask, images.imgB);
    if (!report_.write(reportLine(record))) {
        std::fprintf(stderr, "scenediff: cannot write report '%s': %s\n",
                     options_.reportPath.c_str(), std::strerror(errno));
        return false;
    }
    if (tracks_.isOpen()) {
        const std::string lines = tracksLines(record);
        if (!lines.empty() && !tracks_.writeLine(lines)) {
            std::fprintf(stderr, "scenediff: cannot write tracks '%s': %s\n",
                         options_.tracksPath.c_str(), std::strerror(errno));
            return false;
        }
    }
    return !saveFailed_;  // a failed save was said once, when it happened
}

bool PairOutput::writeHeatmap() {
    const std::string& path = options_.heatmapPath;
    if (heatmap_->pairs() == 0) {
        // No pair, no map: the empty file made when the run started goes.
        std::remove(path.c_str());
        std::fprintf(stderr, "scenediff: notice: no pair was done; no heat map written\n");
        return true;
    }
    cv::Mat picture;
    heatmap_->draw(picture);
    std::vector<unsigned char> png;
    bool encoded = false;
    try {
        encoded = media().encodePng(picture, png);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded) {
        std::fprintf(stderr, "scenediff: cannot encode heat map '%s'\n", path.c_str());
        return false;
    }
    if (!writeWholeFile(path, png)) {
        std::fprintf(stderr, "scenediff: cannot write heat map '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

// How many frames of the video at path can be read back, counted up to `expected` + 1
// (-1 when it cannot be opened at all): its packets, none decoded.
int framesReadBack(const std::string& path, int expected) {
    try {
        return media().countVideoFrames(path, expected);
    } catch (const cv::Exception&) {
        return -1;
    }
}

}  // namespace

bool PairOutput::closeVideo() {
    if (!video_) return true;
    media().releaseVideoWriter(video_.get());
    video_.reset();
    // The writer does not tell when the disk fills or the device refuses the data:
    // the finished file is read back, and must hold every frame written.
    const int readable = framesReadBack(options_.overlayVideoPath, videoFrames_);
    if (readable == videoFrames_) return true;
    if (readable < 0)
        std::fprintf(stderr,
                     "scenediff: cannot write overlay video '%s': the finished file cannot be read "
                     "back (%d frames written; is the disk full?)\n",
                     options_.overlayVideoPath.c_str(), videoFrames_);
    else
        std::fprintf(stderr,
                     "scenediff: cannot write overlay video '%s': %d of its %d frames can be read "
                     "back (is the disk full?)\n",
                     options_.overlayVideoPath.c_str(), readable, videoFrames_);
    return false;
}

bool PairOutput::close() {
    const bool videoOk = closeVideo();
    bool heatmapOk = true;
    if (heatmap_) {
        heatmapOk = writeHeatmap();
        heatmap_.reset();
    }
    return videoOk && heatmapOk;
}

}  // namespace scenediff
