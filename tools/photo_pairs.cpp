/*
 * Makes frame pairs from one photograph: B is a crop scaled to the output size, and A is B turned,
 * enlarged, shifted and covered with grain. writePhotoSequence reads the photograph once and has
 * makePhotoPair fill two reused images, which are written as JPEG before the next round. The frame
 * number sets both the pan and the noise seed, so equal input gives equal pixels.
 */
#include "tools/photo_pairs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <vector>

#include "tools/scene_dataset.h"

namespace scenediff {

void makePhotoPair(const cv::Mat& photo, int width, int height, int n, int noise, cv::Mat& a,
                   cv::Mat& b) {
    cv::Mat colour;
    if (photo.channels() == 1)
        cv::cvtColor(photo, colour, cv::COLOR_GRAY2BGR);
    else
        colour = photo;
    // The largest 4:3 crop that leaves room for the pan, centred.
    const int pan = std::max(n, 0);
    // For a 1000x600 photograph and n = 20, cw = min(980, 800) = 800, ch = 600 and x0 = 90 + 20 =
    // 110.
    int cw = std::min(colour.cols - pan, colour.rows * 4 / 3);
    int ch = cw * 3 / 4;
    // A pan as wide as the photograph or wider would give a size of zero or less; the crop then
    // becomes one pixel of the last column.
    cw = std::max(cw, 1);
    ch = std::max(ch, 1);
    const int x0 = std::max((colour.cols - pan - cw) / 2, 0) + std::min(pan, colour.cols - cw);
    const int y0 = (colour.rows - ch) / 2;
    const cv::Mat crop = colour(cv::Rect(x0, y0, cw, ch));
    cv::resize(crop, b, cv::Size(width, height), 0, 0,
               width < cw ? cv::INTER_AREA : cv::INTER_LINEAR);

    const cv::Point2f centre(static_cast<float>(width) / 2.0f, static_cast<float>(height) / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(centre, 0.5, 1.01);
    // Added to the last column, the shift acts after the rotation, so the centre lands 3 px right
    // and 2 px down.
    m.at<double>(0, 2) += 3.0;
    m.at<double>(1, 2) += 2.0;
    cv::warpAffine(b, a, m, b.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat grain(a.size(), CV_16SC3);
    cv::RNG rng(1000u + static_cast<unsigned>(pan));
    // The upper bound is exclusive, hence the + 1: noise 3 gives -3 to 3.
    rng.fill(grain, cv::RNG::UNIFORM, -noise, noise + 1);
    cv::Mat wide;
    a.convertTo(wide, CV_16SC3);
    wide += grain;
    wide.convertTo(a, CV_8UC3);  // saturates to 0..255
}

std::string writePhotoSequence(const std::string& photoPath, const std::string& root, int width,
                               int height, int frames, int noise) {
    const cv::Mat photo = cv::imread(photoPath, cv::IMREAD_COLOR);
    if (photo.empty()) return "cannot read the photograph '" + photoPath + "'";
    const DatasetDirs dirs = datasetDirs(root);
    const std::filesystem::path base = dirs.dirA.parent_path();
    std::error_code ec;
    for (const std::filesystem::path& dir : {dirs.dirA, dirs.dirB}) {
        // ec is checked rather than the return value, which is false for a folder that already
        // exists.
        std::filesystem::create_directories(dir, ec);
        if (ec) return "cannot create '" + dir.string() + "': " + ec.message();
    }
    const std::vector<int> quality = {cv::IMWRITE_JPEG_QUALITY, 95};
    cv::Mat a, b;
    for (int n = 1; n <= frames; ++n) {
        makePhotoPair(photo, width, height, n, noise, a, b);
        const std::string name = "screenshot_" + std::to_string(n) + ".jpg";
        if (!cv::imwrite((dirs.dirA / name).string(), a, quality) ||
            !cv::imwrite((dirs.dirB / name).string(), b, quality))
            return "cannot write pair " + std::to_string(n) + " under '" + base.string() + "'";
    }
    return "";
}

}  // namespace scenediff
