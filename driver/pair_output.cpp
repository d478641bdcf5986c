#include "driver/pair_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "tracking/components.h"

namespace scenediff {
namespace {

nlohmann::json objectsJson(const ObjectTable& objects) {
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
        list.push_back(object);
    }
    return list;
}

// Image B with each object's box and identifier (not its slot), so that the same
// object is recognisable across frames; an object without an identifier gets a
// gray box and no label.
cv::Mat objectOverlay(const cv::Mat& imgB, const ObjectTable& objects) {
    cv::Mat overlay = imgB.clone();
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        if (o.id < 0) {
            cv::rectangle(overlay, o.box, cv::Scalar(128, 128, 128), 1, cv::LINE_8);
            continue;
        }
        const cv::Scalar colour = componentColors[static_cast<std::size_t>(o.id % 6)];
        cv::rectangle(overlay, o.box, colour, 2, cv::LINE_8);
        const std::string label = "id " + std::to_string(o.id);
        const int textY = o.box.y > 14 ? o.box.y - 4 : o.box.y + o.box.height + 14;
        cv::putText(overlay, label, cv::Point(o.box.x, textY), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    colour, 1, cv::LINE_AA);
    }
    return overlay;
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
    line["objects"] = objectsJson(record.objects);
    line["distance"] = record.distance;
    line["timing_ms"] = record.timing;
    return line;
}

std::string tracksLines(const PairRecord& record) {
    std::string text;
    const ObjectTable& objects = record.objects;
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        if (o.id == NoObjectId) continue;
        char line[96];
        std::snprintf(line, sizeof line, "%d,%d,%d,%d,%d,%d,1,-1,-1,-1\n", record.frame, o.id,
                      o.box.x, o.box.y, o.box.width, o.box.height);
        text += line;
    }
    return text;
}

bool PairOutput::open(const OutputOptions& options) {
    options_ = options;
    if (!options_.saveDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options_.saveDir, ec);
        if (!std::filesystem::is_directory(options_.saveDir, ec)) {
            std::fprintf(stderr, "scenediff: --save-images: '%s' is not a folder\n",
                         options_.saveDir.c_str());
            return false;
        }
    }
    if (!options_.reportPath.empty() && !report_.open(options_.reportPath)) {
        std::fprintf(stderr, "scenediff: cannot write report '%s': %s\n",
                     options_.reportPath.c_str(), std::strerror(errno));
        return false;
    }
    if (!options_.tracksPath.empty()) {
        // Opening the same file twice would interleave two formats in it.
        if (!options_.reportPath.empty() &&
            isOneOf(options_.tracksPath, {fileIdOf(options_.reportPath)})) {
            std::fprintf(stderr, "scenediff: --tracks '%s' is the report file\n",
                         options_.tracksPath.c_str());
            return false;
        }
        if (!tracks_.open(options_.tracksPath)) {
            std::fprintf(stderr, "scenediff: cannot write tracks '%s': %s\n",
                         options_.tracksPath.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

void PairOutput::saveImage(const std::string& name, const cv::Mat& img, const std::string& suffix) {
    if (options_.saveDir.empty() || img.empty()) return;
    char number[16];
    std::snprintf(number, sizeof number, "%03d", frame_);
    const std::filesystem::path path =
        std::filesystem::path(options_.saveDir) / (name + "-" + number + suffix + ".png");
    bool ok = false;
    try {
        ok = cv::imwrite(path.string(), img);
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok && !saveFailed_) {
        std::fprintf(stderr, "scenediff: cannot write image '%s'\n", path.string().c_str());
        saveFailed_ = true;
    }
}

bool PairOutput::writePair(const PairRecord& record, const PairImages& images) {
    if (savesImages()) saveImage("objects", objectOverlay(images.imgB, record.objects));
    if (!report_.write(reportLine(record))) {
        std::fprintf(stderr, "scenediff: cannot write report '%s': %s\n",
                     options_.reportPath.c_str(), std::strerror(errno));
        return false;
    }
    const std::string lines = tracksLines(record);
    if (tracks_.isOpen() && !lines.empty() && !tracks_.writeLine(lines)) {
        std::fprintf(stderr, "scenediff: cannot write tracks '%s': %s\n",
                     options_.tracksPath.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace scenediff
