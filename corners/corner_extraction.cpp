#include "corners/corner_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <vector>

#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

// A 3x3 grey sum above this (mean above 1500/9) counts as a bright neighbourhood.
constexpr int BrightNeighbourhoodSum = 1500;
constexpr int PatchRadius = 2;

// The extractors of the full, half and quarter levels of a width x height image:
// level l is width >> l by height >> l, truncated toward zero (641 -> 320 -> 160).
// Kept while all three have those sizes; otherwise all three are made anew over one
// new block of storage, each level's map followed by its detector's tables.
void levelExtractors(CornerLevelExtractors& extractors, int width, int height,
                     CornerExtractor* (&ex)[3]) {
    bool kept = true;
    for (int l = 0; l < 3; ++l) {
        const std::unique_ptr<CornerExtractor>& slot =
            extractors.levels[static_cast<std::size_t>(l)];
        kept = kept && slot && slot->width() == width / (1 << l) &&
               slot->height() == height / (1 << l) && !slot->skipsDetection();
    }
    if (!kept) {
        for (std::unique_ptr<CornerExtractor>& slot : extractors.levels) slot.reset();
        std::size_t mapBytes[3], detectorBytes[3], total = 0;
        for (int l = 0; l < 3; ++l) {
            const int w = width >> l, h = height >> l;
            mapBytes[l] = alignedBytes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
            detectorBytes[l] = CornerDetector::storageInts(w, h) * sizeof(std::int32_t);
            total += mapBytes[l] + detectorBytes[l];
        }
        extractors.storage = PageBlock(total);
        unsigned char* next = static_cast<unsigned char*>(extractors.storage.data());
        for (int l = 0; l < 3; ++l) {
            std::uint8_t* map = next;
            std::int32_t* tables = reinterpret_cast<std::int32_t*>(next + mapBytes[l]);
            next += mapBytes[l] + detectorBytes[l];
            extractors.levels[static_cast<std::size_t>(l)] =
                std::make_unique<CornerExtractor>(width >> l, height >> l, 0, map, tables);
        }
    }
    for (int l = 0; l < 3; ++l) ex[l] = extractors.levels[static_cast<std::size_t>(l)].get();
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

CornerExtractor::CornerExtractor(int width, int height, int skipDetection, std::uint8_t* mapBlock,
                                 std::int32_t* detectorStorage)
    : cornerMap_(allocByteTable(std::max(width, 0), std::max(height, 0), mapBlock, 0)),
      skipDetection_(skipDetection),
      width_(std::max(width, 0)),
      height_(std::max(height, 0)) {
    if (skipDetection_ != 0) return;
    detector_ = detectorStorage ? std::make_unique<CornerDetector>(width_, height_, detectorStorage)
                                : std::make_unique<CornerDetector>(width_, height_);
}

bool CornerExtractor::needsClearing(const RowTable& level) const {
    // A detection that is not refused writes every cell of rows and columns 3..size-4
    // of the map (a 0, a 1 or a position code), and no detection writes outside them:
    // the map's frame keeps the 0 it was made with. So only a map that gets no
    // detection, or a refused one, needs clearing.
    return skipDetection_ != 0 || level.height() < height_;
}

void CornerExtractor::run(const RowTable& level, const DetectionThresholds& thr) {
    // Reuses the copy's storage from run to run: no allocation while the level's
    // height is unchanged.
    levelImage_.rows.assign(level.rows.begin(), level.rows.end());
    levelImage_.cols = level.cols;
    if (needsClearing(level)) cornerMap_.fill(0);
    if (skipDetection_ != 0) return;
    detector_->detect(level, cornerMap_, cornerX_, cornerY_, thr);
    count_ = std::min(detector_->cornerCount(), MaxCorners);
}

void CornerExtractor::runAll(CornerExtractor* const* extractors, const RowTable* const* levels,
                             int n, const DetectionThresholds& thr, const bool* storedOnly) {
    std::vector<DetectionJob> jobs;
    // The maps are distinct: cleared side by side (those of stored-only detections,
    // which write none, are left alone; with none to clear, the pool is not woken).
    std::vector<CornerExtractor*> clearing;
    for (int i = 0; i < n; ++i)
        if ((storedOnly == nullptr || !storedOnly[i]) && extractors[i]->needsClearing(*levels[i]))
            clearing.push_back(extractors[i]);
    cv::parallel_for_(cv::Range(0, static_cast<int>(clearing.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
            clearing[static_cast<std::size_t>(i)]->cornerMap_.fill(0);
    });
    for (int i = 0; i < n; ++i) {
        CornerExtractor& ex = *extractors[i];
        const RowTable& level = *levels[i];
        ex.levelImage_.rows.assign(level.rows.begin(), level.rows.end());
        ex.levelImage_.cols = level.cols;
        if (ex.skipDetection_ == 0)
            jobs.push_back({ex.detector_.get(), levels[i], &ex.cornerMap_, &ex.cornerX_,
                            &ex.cornerY_, storedOnly != nullptr && storedOnly[i]});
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

namespace {

constexpr int CornersPerPiece = 256;

// Sets the list's size and count and gives it an index plane of that size, all 0. A
// plane of that size is kept and cleared at the positions of the list's previous
// records alone, since it holds nothing anywhere else (a few thousand entries instead
// of the whole plane); a new one starts all 0.
void prepareList(const CornerExtractor& extractor, CornerList& list) {
    const int w = extractor.width(), h = extractor.height();
    const bool reuse = list.indexPlane.rowCount() == h && list.indexPlane.colCount() == w;
    if (reuse) {
        for (int i = 0; i < std::min(list.count, MaxCorners); ++i) {
            const CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
            if (r.y >= 0 && r.y < h && r.x >= 0 && r.x < w) list.indexPlane[r.y][r.x] = 0;
        }
    } else {
        list.planeStorage =
            PageBlock(static_cast<std::size_t>(std::max(w, 0)) *
                      static_cast<std::size_t>(std::max(h, 0)) * sizeof(std::int16_t));
        list.indexPlane = ShortTable(w, h, static_cast<std::int16_t*>(list.planeStorage.data()), 0);
    }
    list.width = w;
    list.height = h;
    list.count = std::min(extractor.count(), MaxCorners);
}

int recordPieces(const CornerList& list) {
    return (list.count + CornersPerPiece - 1) / CornersPerPiece;
}

// The records of piece p and their plane entries.
void fillRecordPiece(const CornerExtractor& extractor, CornerList& list, int p) {
    const RowTable& image = extractor.levelImage();
    ShortTable& plane = list.indexPlane;
    const bool fast = fastPaths();
    const int i1 = std::min(list.count, (p + 1) * CornersPerPiece);
    for (int i = p * CornersPerPiece; i < i1; ++i) {
        const int y = extractor.cornerY()[static_cast<std::size_t>(i)];
        const int x = extractor.cornerX()[static_cast<std::size_t>(i)];
        CornerRecord& record = list.corners[static_cast<std::size_t>(i)];
        const bool filled = fast ? fillCornerRecordFast(image, y, x, record)
                                 : fillCornerRecord(image, y, x, PatchRadius, record);
        // A refused record keeps its old contents: the plane must not point at it.
        if (filled && y >= 0 && y < list.height && x >= 0 && x < list.width)
            plane[y][x] = static_cast<std::int16_t>(i + 1);
    }
}

}  // namespace

// fillCornerRecord at radius 2 with integer sums: every partial sum of the patch's
// values and of their squares is an integer below 2^24, so the single-precision sums
// of fillCornerRecord are these exactly, and the norm is formed from the same doubles.
// The integer chains are a few times shorter than the float ones.
bool fillCornerRecordFast(const RowTable& image, int y, int x, CornerRecord& record) {
    if (!image.holds(y, x, PatchRadius)) return false;
    record.matchDx = 0;
    record.matchDy = 0;
    record.matchIndex = -1;
    record.reverseMatchIndex = -1;
    int sum = 0, sumSq = 0;
    for (int i = 0; i < 5; ++i) {
        const std::uint8_t* row = image[y - 2 + i] + (x - 2);
        std::memcpy(record.patch + 5 * i, row, 5);
        for (int j = 0; j < 5; ++j) {
            const int p = row[j];
            sum += p;
            sumSq += p * p;
        }
    }
    record.patchSum = sum;
    const double s = sum;
    record.patchNorm = static_cast<float>(std::sqrt(25.0 * static_cast<double>(sumSq) - s * s));
    record.x = x;
    record.y = y;
    return true;
}

void fillCornerList(const CornerExtractor& extractor, CornerList& list) {
    // Every record and its plane entry depend on that corner alone (no two corners
    // share a position), so they go in pieces on OpenCV's threads, the same whatever
    // the number of threads.
    prepareList(extractor, list);
    cv::parallel_for_(cv::Range(0, recordPieces(list)), [&](const cv::Range& range) {
        for (int p = range.start; p < range.end; ++p) fillRecordPiece(extractor, list, p);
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

void clearCornerList(CornerList& list) {
    list.count = 0;
    list.width = 0;
    list.height = 0;
    list.indexPlane = ShortTable();
    list.planeStorage = PageBlock();
}

void extractCornerLevels(const RowTable& full, const RowTable& half, const RowTable& quarter,
                         const RowTable& mark, int width, int height, CornerList& fullList,
                         CornerList& halfList, CornerList& quarterList,
                         CornerLevelExtractors& extractors, bool storedOnly, unsigned levels) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const RowTable* images[3] = {&full, &half, &quarter};
    CornerList* lists[3] = {&fullList, &halfList, &quarterList};
    CornerExtractor* all[3];
    levelExtractors(extractors, width, height, all);
    // The levels detected, in order; the others' lists are emptied.
    CornerExtractor* ex[3];
    const RowTable* wanted[3];
    CornerList* out[3];
    int m = 0;
    for (int l = 0; l < 3; ++l) {
        if ((levels >> l & 1u) == 0) {
            clearCornerList(*lists[l]);
            continue;
        }
        ex[m] = all[l];
        wanted[m] = images[l];
        out[m] = lists[l];
        ++m;
    }
    // Detection reads only the level images and marking writes only the mark image,
    // so unless the mark image shares pixels with a level, the detections can run
    // first, together, and the markers and lists follow level by level as before.
    bool shared = false;
    for (int l = 0; l < 3; ++l) shared = shared || overlaps(mark, width, *images[l], width >> l);
    if (shared) {
        for (int k = 0; k < m; ++k) {
            ex[k]->run(*wanted[k], ExtractionThresholds);
            ex[k]->markCorners(*wanted[k], mark);
            fillCornerList(*ex[k], *out[k]);
        }
        return;
    }
    const bool stored[3] = {storedOnly, storedOnly, storedOnly};
    CornerExtractor::runAll(ex, wanted, m, ExtractionThresholds, stored);
    for (int k = 0; k < m; ++k) {
        ex[k]->markCorners(*wanted[k], mark);
        fillCornerList(*ex[k], *out[k]);
    }
}

void extractCornerLevelsTogether(const CornerLevelsJob* jobs, int n) {
    n = std::max(n, 0);
    // A job's marking writes only its mark image and every detection and record reads
    // only level images, so when no mark image shares pixels with any level image or
    // with another mark image, all detections can run first, then all markers, then
    // all records. Otherwise the jobs run one after the other, each in its own order.
    bool shared = false;
    for (int j = 0; j < n && !shared; ++j) {
        const CornerLevelsJob& a = jobs[j];
        for (int k = 0; k < n && !shared; ++k) {
            const CornerLevelsJob& b = jobs[k];
            const RowTable* levels[3] = {b.full, b.half, b.quarter};
            for (int l = 0; l < 3; ++l)
                shared = shared || overlaps(*a.mark, std::max(a.width, 0), *levels[l],
                                            std::max(b.width, 0) >> l);
            if (k != j)
                shared = shared ||
                         overlaps(*a.mark, std::max(a.width, 0), *b.mark, std::max(b.width, 0));
        }
    }
    // On one thread the joint passes only lose the cache: each image's tables are
    // used while still warm when the jobs go one after the other.
    if (shared || cv::getNumThreads() <= 1) {
        for (int j = 0; j < n; ++j) {
            const CornerLevelsJob& a = jobs[j];
            extractCornerLevels(*a.full, *a.half, *a.quarter, *a.mark, a.width, a.height,
                                *a.fullList, *a.halfList, *a.quarterList, *a.extractors,
                                a.storedOnly, a.levels);
        }
        return;
    }
    // The detected levels of every job, job after job; job j's are first[j]..first[j + 1] - 1.
    std::vector<CornerExtractor*> ex;
    std::vector<const RowTable*> levels;
    std::vector<CornerList*> lists;
    std::vector<int> first(static_cast<std::size_t>(n) + 1, 0);
    const std::unique_ptr<bool[]> stored =
        std::make_unique<bool[]>(static_cast<std::size_t>(3 * n));
    for (int j = 0; j < n; ++j) {
        const CornerLevelsJob& a = jobs[j];
        const RowTable* jobLevels[3] = {a.full, a.half, a.quarter};
        CornerList* jobLists[3] = {a.fullList, a.halfList, a.quarterList};
        CornerExtractor* jobExtractors[3];
        levelExtractors(*a.extractors, std::max(a.width, 0), std::max(a.height, 0), jobExtractors);
        for (int l = 0; l < 3; ++l) {
            if ((a.levels >> l & 1u) == 0) {
                clearCornerList(*jobLists[l]);
                continue;
            }
            stored[ex.size()] = a.storedOnly;
            ex.push_back(jobExtractors[l]);
            levels.push_back(jobLevels[l]);
            lists.push_back(jobLists[l]);
        }
        first[static_cast<std::size_t>(j) + 1] = static_cast<int>(ex.size());
    }
    const int m = static_cast<int>(ex.size());
    CornerExtractor::runAll(ex.data(), levels.data(), m, ExtractionThresholds, stored.get());
    // One pass for every job's markers (its levels in order), then one for every record
    // piece: one parallel loop at a time, over all the work there is.
    struct Piece {
        int list, piece;
    };
    std::vector<Piece> records;
    for (int i = 0; i < m; ++i) {
        prepareList(*ex[static_cast<std::size_t>(i)], *lists[static_cast<std::size_t>(i)]);
        for (int p = 0; p < recordPieces(*lists[static_cast<std::size_t>(i)]); ++p)
            records.push_back({i, p});
    }
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
        for (int t = range.start; t < range.end; ++t)
            for (int i = first[static_cast<std::size_t>(t)];
                 i < first[static_cast<std::size_t>(t) + 1]; ++i)
                ex[static_cast<std::size_t>(i)]->markCorners(*levels[static_cast<std::size_t>(i)],
                                                             *jobs[t].mark);
    });
    cv::parallel_for_(cv::Range(0, static_cast<int>(records.size())), [&](const cv::Range& range) {
        for (int t = range.start; t < range.end; ++t) {
            const Piece& r = records[static_cast<std::size_t>(t)];
            fillRecordPiece(*ex[static_cast<std::size_t>(r.list)],
                            *lists[static_cast<std::size_t>(r.list)], r.piece);
        }
    });
}

void extractCornerLevels(const RowTable& full, const RowTable& half, const RowTable& quarter,
                         const RowTable& mark, int width, int height, CornerList& fullList,
                         CornerList& halfList, CornerList& quarterList) {
    static CornerLevelExtractors extractors;
    extractCornerLevels(full, half, quarter, mark, width, height, fullList, halfList, quarterList,
                        extractors);
}

}  // namespace scenediff
