#include "corners/corner_extraction.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>
#include <opencv2/core/utility.hpp>

namespace scenediff {
namespace {

// A 3x3 grey sum above this (mean above 1500/9) counts as a bright neighbourhood.
constexpr int BrightNeighbourhoodSum = 1500;
constexpr int PatchRadius = 2;

// Reuses `slot` when it already has the wanted size; a fresh extractor otherwise.
CornerExtractor& extractorFor(std::unique_ptr<CornerExtractor>& slot, int width, int height) {
    if (!slot || slot->width() != width || slot->height() != height)
        slot = std::make_unique<CornerExtractor>(width, height, 0, nullptr);
    return *slot;
}

// Whether any pixel of the first `aWidth` columns of a's rows can be one of the first
// `bWidth` columns of b's rows (by address range; conservative).
bool overlaps(const RowTable& a, int aWidth, const RowTable& b, int bWidth) {
    auto range = [](const RowTable& t, int w, const std::uint8_t*& lo, const std::uint8_t*& hi) {
        lo = nullptr;
        hi = nullptr;
        for (const std::uint8_t* row : t.rows) {
            if (!row) continue;
            if (!lo || row < lo) lo = row;
            if (!hi || row + w > hi) hi = row + w;
        }
    };
    const std::uint8_t *aLo, *aHi, *bLo, *bHi;
    range(a, std::max(aWidth, 1), aLo, aHi);
    range(b, std::max(bWidth, 1), bLo, bHi);
    if (!aLo || !bLo) return false;
    return std::less<const std::uint8_t*>()(aLo, bHi) && std::less<const std::uint8_t*>()(bLo, aHi);
}

}  // namespace

CornerExtractor::CornerExtractor(int width, int height, int skipDetection, std::uint8_t* mapBlock)
    : cornerMap_(allocByteTable(std::max(width, 0), std::max(height, 0), mapBlock, 0)),
      skipDetection_(skipDetection),
      width_(std::max(width, 0)),
      height_(std::max(height, 0)) {
    if (skipDetection_ == 0) detector_ = std::make_unique<CornerDetector>(width_, height_);
}

void CornerExtractor::run(const RowTable& level, const DetectionThresholds& thr) {
    // Reuses the copy's storage from run to run: no allocation while the level's
    // height is unchanged.
    levelImage_.rows.assign(level.rows.begin(), level.rows.end());
    levelImage_.cols = level.cols;
    cornerMap_.fill(0);
    if (skipDetection_ != 0) return;
    detector_->detect(level, cornerMap_, cornerX_, cornerY_, thr);
    count_ = std::min(detector_->cornerCount(), MaxCorners);
}

void CornerExtractor::runAll(CornerExtractor* const* extractors, const RowTable* const* levels,
                             int n, const DetectionThresholds& thr) {
    std::vector<DetectionJob> jobs;
    for (int i = 0; i < n; ++i) {
        CornerExtractor& ex = *extractors[i];
        const RowTable& level = *levels[i];
        ex.levelImage_.rows.assign(level.rows.begin(), level.rows.end());
        ex.levelImage_.cols = level.cols;
        ex.cornerMap_.fill(0);
        if (ex.skipDetection_ == 0)
            jobs.push_back({ex.detector_.get(), levels[i], &ex.cornerMap_, &ex.cornerX_,
                            &ex.cornerY_});
    }
    CornerDetector::detectAll(jobs.data(), static_cast<int>(jobs.size()), thr);
    for (int i = 0; i < n; ++i) {
        CornerExtractor& ex = *extractors[i];
        if (ex.skipDetection_ == 0) ex.count_ = std::min(ex.detector_->cornerCount(), MaxCorners);
    }
}

void CornerExtractor::markCorners(const RowTable& level, const RowTable& mark) const {
    for (int i = 0; i < count_; ++i) {
        const int x = cornerX_[static_cast<std::size_t>(i)];
        const int y = cornerY_[static_cast<std::size_t>(i)];
        if (x < 1 || y < 1 || y + 1 >= level.height() || y + 1 >= mark.height()) continue;
        int s = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) s += level[y + dy][x + dx];
        const bool bright = s > BrightNeighbourhoodSum;
        const std::uint8_t ring = bright ? 1 : 255;
        const std::uint8_t centre = bright ? 255 : 1;
        std::uint8_t* above = mark[y - 1];
        std::uint8_t* row = mark[y];
        std::uint8_t* below = mark[y + 1];
        below[x + 1] = ring;
        below[x] = ring;
        below[x - 1] = ring;
        row[x + 1] = ring;
        row[x - 1] = ring;
        above[x + 1] = ring;
        above[x] = ring;
        above[x - 1] = ring;
        row[x] = centre;
    }
}

void CornerExtractor::drawCornersColour(cv::Mat& image) const {
    if (image.type() != CV_8UC3) return;
    for (int i = 0; i < count_; ++i) {
        const int x = cornerX_[static_cast<std::size_t>(i)];
        const int y = cornerY_[static_cast<std::size_t>(i)];
        if (x < 1 || y < 1 || x + 1 >= image.cols || y + 1 >= image.rows) continue;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                image.at<cv::Vec3b>(y + dy, x + dx) = cv::Vec3b(0, 0, 255);
        image.at<cv::Vec3b>(y, x) = cv::Vec3b(255, 255, 255);
    }
}

void fillCornerList(const CornerExtractor& extractor, CornerList& list) {
    const RowTable& image = extractor.levelImage();
    list.width = extractor.width();
    list.height = extractor.height();
    const int count = std::min(extractor.count(), MaxCorners);
    list.count = count;
    const bool reuse =
        list.indexPlane.rowCount() == list.height && list.indexPlane.colCount() == list.width;
    if (!reuse) list.indexPlane = allocShortTable(list.width, list.height);
    ShortTable& plane = list.indexPlane;
    // Same size as the last fill: the plane is cleared in place. Then every record
    // and its plane entry depend on that corner alone (no two corners share a
    // position), so both go in pieces on OpenCV's threads: the plane's rows first,
    // then the records, the same whatever the number of threads.
    constexpr int RowsPerPiece = 64;
    constexpr int CornersPerPiece = 256;
    if (reuse && list.height > 0 && list.width > 0)
        cv::parallel_for_(cv::Range(0, (list.height + RowsPerPiece - 1) / RowsPerPiece),
                          [&](const cv::Range& range) {
                              const int y0 = range.start * RowsPerPiece;
                              const int y1 = std::min(list.height, range.end * RowsPerPiece);
                              std::fill(plane[y0], plane[y0] + static_cast<std::size_t>(y1 - y0) *
                                                                  static_cast<std::size_t>(list.width),
                                        std::int16_t{0});
                          });
    cv::parallel_for_(cv::Range(0, (count + CornersPerPiece - 1) / CornersPerPiece),
                      [&](const cv::Range& range) {
                          const int i1 = std::min(count, range.end * CornersPerPiece);
                          for (int i = range.start * CornersPerPiece; i < i1; ++i) {
                              const int y = extractor.cornerY()[static_cast<std::size_t>(i)];
                              const int x = extractor.cornerX()[static_cast<std::size_t>(i)];
                              CornerRecord& record = list.corners[static_cast<std::size_t>(i)];
                              // A refused record keeps its old contents: the plane must not
                              // point at it.
                              if (fillCornerRecord(image, y, x, PatchRadius, record) && y >= 0 &&
                                  y < list.height && x >= 0 && x < list.width)
                                  plane[y][x] = static_cast<std::int16_t>(i + 1);
                          }
                      });
}

bool fillCornerRecord(const RowTable& image, int y, int x, int radius, CornerRecord& record) {
    if (radius != PatchRadius || !image.holds(y, x, PatchRadius)) return false;
    record.matchDx = 0;
    record.matchDy = 0;
    record.matchIndex = -1;
    record.reverseMatchIndex = -1;
    // Single-precision sums stay exact: at most 25 * 255 and 25 * 255^2 (< 2^24).
    float sum = 0.0f;
    float sumSq = 0.0f;
    for (int i = y - 2; i <= y + 2; ++i) {
        const std::uint8_t* row = image[i];
        for (int j = x - 2; j <= x + 2; ++j) {
            const std::uint8_t p = row[j];
            record.patch[5 * (i - y + 2) + (j - x + 2)] = p;
            sum += p;
            sumSq += static_cast<float>(p) * static_cast<float>(p);
        }
    }
    record.patchSum = static_cast<std::int32_t>(sum);
    // 25 = (2 * 2 + 1)^2 pixels: the norm is 25 times the patch's standard deviation.
    const double s = sum;
    record.patchNorm = static_cast<float>(std::sqrt(25.0 * static_cast<double>(sumSq) - s * s));
    record.x = x;
    record.y = y;
    return true;
}

void extractCornerLevels(const RowTable& full, const RowTable& half, const RowTable& quarter,
                         const RowTable& mark, int width, int height, CornerList& fullList,
                         CornerList& halfList, CornerList& quarterList,
                         CornerLevelExtractors& extractors) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const RowTable* levels[3] = {&full, &half, &quarter};
    CornerList* lists[3] = {&fullList, &halfList, &quarterList};
    CornerExtractor* ex[3];
    for (int l = 0; l < 3; ++l) {
        // Level l is width >> l by height >> l, truncated toward zero (641 -> 320 -> 160).
        const int divisor = 1 << l;
        ex[l] = &extractorFor(extractors.levels[static_cast<std::size_t>(l)], width / divisor,
                              height / divisor);
    }
    // Detection reads only the level images and marking writes only the mark image,
    // so unless the mark image shares pixels with a level, the three detections can
    // run first, together, and the markers and lists follow level by level as before.
    bool shared = false;
    for (int l = 0; l < 3; ++l) shared = shared || overlaps(mark, width, *levels[l], width >> l);
    if (shared) {
        for (int l = 0; l < 3; ++l) {
            ex[l]->run(*levels[l], ExtractionThresholds);
            ex[l]->markCorners(*levels[l], mark);
            fillCornerList(*ex[l], *lists[l]);
        }
        return;
    }
    CornerExtractor::runAll(ex, levels, 3, ExtractionThresholds);
    for (int l = 0; l < 3; ++l) {
        ex[l]->markCorners(*levels[l], mark);
        fillCornerList(*ex[l], *lists[l]);
    }
}

void extractCornerLevels(const RowTable& full, const RowTable& half, const RowTable& quarter,
                         const RowTable& mark, int width, int height, CornerList& fullList,
                         CornerList& halfList, CornerList& quarterList) {
    static CornerLevelExtractors extractors;
    extractCornerLevels(full, half, quarter, mark, width, height, fullList, halfList, quarterList,
                        extractors);
}

}  // namespace scenediff
