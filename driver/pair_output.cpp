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
        list.push_back({{"slot", k},
                        {"id", o.id},
                        {"cx", o.cx},
                        {"cy", o.cy},
                        {"box", {o.box.x, o.box.y, o.box.width, o.box.height}},
                        {"area", o.area},
                        {"aspect", o.aspect},
                        {"moved", o.moved}});
    }
    return list;
}

// Image B with each object's box and identifier (not its slot), so that the same
// object is recognisable across frames.
cv::Mat objectOverlay(const cv::Mat& imgB, const ObjectTable& objects) {
    cv::Mat overlay = imgB.clone();
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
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
    line["objects"] = objectsJson(record.objects);
    line["distance"] = record.distance;
    line["timing_ms"] = record.timing;
    return line;
}

bool PairOutput::open(const OutputOptions& options, const std::vector<FileId>& inputs) {
    options_ = options;
    inputs_ = inputs;
    // Checked before anything is created or truncated.
    if (!options_.reportPath.empty() && isOneOf(options_.reportPath, inputs_)) {
        std::fprintf(stderr, "scenediff: --report '%s' is one of the input screenshots\n",
                     options_.reportPath.c_str());
        return false;
    }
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
    return true;
}

std::vector<FileId> PairOutput::outputFiles() const {
    std::vector<FileId> files;
    if (report_.isOpen()) files.push_back(fileIdOf(options_.reportPath));
    return files;
}

void PairOutput::saveImage(const std::string& name, const cv::Mat& img, const std::string& suffix) {
    if (options_.saveDir.empty() || img.empty() || saveFailed_) return;
    char number[16];
    std::snprintf(number, sizeof number, "%03d", frame_);
    const std::string path =
        (std::filesystem::path(options_.saveDir) / (name + "-" + number + suffix + ".png"))
            .string();
    if (isOneOf(path, inputs_)) {
        std::fprintf(stderr, "scenediff: --save-images: '%s' is one of the input screenshots\n",
                     path.c_str());
        saveFailed_ = true;
        return;
    }
    // Encoded in memory and written in one piece, so a full disk leaves no empty or
    // partial PNG behind and reports one error rather than one per libpng call.
    std::vector<unsigned char> png;
    bool encoded = false;
    try {
        encoded = cv::imencode(".png", img, png);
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

bool PairOutput::writePair(const PairRecord& record, const PairImages& images) {
    if (savesImages()) saveImage("objects", objectOverlay(images.imgB, record.objects));
    if (!report_.write(reportLine(record))) {
        std::fprintf(stderr, "scenediff: cannot write report '%s': %s\n",
                     options_.reportPath.c_str(), std::strerror(errno));
        return false;
    }
    return !saveFailed_;  // a failed save was said once, when it happened
}

}  // namespace scenediff
