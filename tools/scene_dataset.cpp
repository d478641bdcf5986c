/*
 * Gives image A its blur, gain and noise, and stores frames and truth as a dataset on disk. The
 * paths from datasetDirs feed the writers, and createDatasetDirs has to run before them because an
 * output stream doesn't create folders. File-system failures come back as text, with an empty
 * string for success, so a caller can stop at the first one.
 */
#include "tools/scene_dataset.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

namespace scenediff {
namespace {

constexpr double Pi = 3.14159265358979323846;

std::string writeJpeg(const std::filesystem::path& path, const cv::Mat& image, int quality) {
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}))
        return "cannot encode " + path.string();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // A failed open or write leaves the stream in a failed state, so the one check after close
    // covers opening, writing and the final flush.
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    file.close();
    if (!file) return "cannot write " + path.string();
    return {};
}

}  // namespace

// The old count is read in the initializer, before the body overwrites it with 1.
SingleThreaded::SingleThreaded() : previous(cv::getNumThreads()) {
    cv::setNumThreads(1);
}

SingleThreaded::~SingleThreaded() {
    cv::setNumThreads(previous);
}

// Each transform yields two values: the cosine one is returned and the sine one kept for the next
// call, so the generator advances only on every other call.
double NormalSampler::next() {
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    // Box-Muller on two uniforms in (0, 1].
    const double u1 = (gen_() + 1.0) / 4294967296.0;
    const double u2 = gen_() / 4294967296.0;
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * Pi * u2);
    haveSpare_ = true;
    return r * std::cos(2.0 * Pi * u2);
}

void applyRealCamera(cv::Mat& image, unsigned seed, int frame, unsigned salt, double gain,
                     double offset) {
    cv::GaussianBlur(image, image, cv::Size(5, 5), 0.5, 0.5, cv::BORDER_REPLICATE);
    // The cast gives the list a single element type, which seed_seq needs to deduce its template
    // argument.
    std::seed_seq seq{seed, static_cast<unsigned>(frame), salt};
    NormalSampler noise(seq);
    const double sigma = 2.5;
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t* row = image.ptr<std::uint8_t>(y);
        // Samples are drawn row by row and channel by channel, so changing the loop order changes
        // the image. With gain 1, offset 4 and a draw of 2, a value of 200 becomes 200 + 4 + 5 =
        // 209.
        for (int i = 0; i < image.cols * 3; ++i)
            row[i] = cv::saturate_cast<std::uint8_t>(row[i] * gain + offset + sigma * noise.next());
    }
}

DatasetDirs datasetDirs(const std::string& out) {
    const std::filesystem::path root(out);
    return {root, root / "4-25-10" / "orgB", root / "4-25-10" / "runB2"};
}

std::string createDatasetDirs(const DatasetDirs& dirs) {
    std::error_code ec;
    std::filesystem::create_directories(dirs.dirA, ec);
    if (!ec) std::filesystem::create_directories(dirs.dirB, ec);
    if (ec) return "cannot create " + dirs.dirA.string() + ": " + ec.message();
    return {};
}

std::string writeScreenshots(const DatasetDirs& dirs, int n, const DemoFrame& frame) {
    const std::string name = "screenshot_" + std::to_string(n) + ".jpg";
    if (std::string e = writeJpeg(dirs.dirA / name, frame.imageA, 85); !e.empty()) return e;
    return writeJpeg(dirs.dirB / name, frame.imageB, 95);
}

nlohmann::json objectsJson(const std::vector<ObjectTruth>& objects) {
    // Starting from an explicit array makes a frame without objects come out as [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const ObjectTruth& o : objects) {
        out.push_back({{"truth_id", o.truthId},
                       {"box", {o.box.x, o.box.y, o.box.width, o.box.height}},
                       {"cx", o.cx},
                       {"cy", o.cy}});
    }
    return out;
}

std::string writeTruthFile(const DatasetDirs& dirs, const nlohmann::json& truth) {
    const std::filesystem::path truthPath = dirs.root / "truth.json";
    std::ofstream file(truthPath, std::ios::trunc);
    file << truth.dump(1) << '\n';
    file.close();
    if (!file) return "cannot write " + truthPath.string();
    return {};
}

}  // namespace scenediff
