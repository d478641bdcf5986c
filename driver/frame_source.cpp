#include "driver/frame_source.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace scenediff {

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

bool FrameSource::probe(int n, const InputLimits& limits, ImageFile& file) const {
    std::string why;
    if (readImageFile(frameName(n), limits, file, why)) return true;
    std::fprintf(stderr, "scenediff: screenshot '%s' %s\n", frameName(n).c_str(), why.c_str());
    return false;
}

bool FrameSource::decode(const ImageFile& file, cv::Mat& img) const {
    std::string why;
    if (decodeImageFile(file, img, why)) return true;
    std::fprintf(stderr, "scenediff: screenshot '%s' %s\n", file.path.c_str(), why.c_str());
    return false;
}

bool FrameSource::read(int n, const InputLimits& limits, cv::Mat& img) const {
    ImageFile file;
    return probe(n, limits, file) && decode(file, img);
}

std::vector<FileId> FrameSource::inputFiles() const {
    std::vector<FileId> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(spec_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string digits = name.size() > 15 ? name.substr(11, name.size() - 15) : "";
        if (name.rfind("screenshot_", 0) != 0 || name.size() <= 15 ||
            name.compare(name.size() - 4, 4, ".jpg") != 0 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const FileId id = fileIdOf(it->path().string());
        if (id.valid) files.push_back(id);
    }
    return files;
}

void PairSource::open(const std::string& realSpec, const std::string& simSpec,
                      const InputLimits& limits) {
    real_.open(realSpec);
    sim_.open(simSpec);
    limits_ = limits;
}

std::vector<FileId> PairSource::inputFiles() const {
    std::vector<FileId> files = real_.inputFiles();
    const std::vector<FileId> sim = sim_.inputFiles();
    files.insert(files.end(), sim.begin(), sim.end());
    return files;
}

bool PairSource::read(int n, FramePair& pair, const std::vector<FileId>& outputs) {
    pair.frame = n;
    // Both headers before either image is decoded: a forged size or a mismatch
    // costs nothing.
    ImageFile fileA, fileB;
    if (!real_.probe(n, limits_, fileA) || !sim_.probe(n, limits_, fileB)) return false;
    for (const ImageFile* f : {&fileA, &fileB})
        for (const FileId& out : outputs)
            if (f->id == out) {
                std::fprintf(stderr, "scenediff: screenshot '%s' is also an output of this run\n",
                             f->path.c_str());
                return false;
            }
    if (fileA.width != fileB.width || fileA.height != fileB.height) {
        std::fprintf(stderr,
                     "scenediff: screenshots differ in size: '%s' is %dx%d, '%s' is %dx%d\n",
                     fileA.path.c_str(), fileA.width, fileA.height, fileB.path.c_str(),
                     fileB.width, fileB.height);
        return false;
    }
    return real_.decode(fileA, pair.imgA) && sim_.decode(fileB, pair.imgB);
}

}  // namespace scenediff
