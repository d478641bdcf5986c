#pragma once
// Corner extraction per pyramid level: detection with the fixed thresholds {0, 10},
// a contrasting marker per corner in a full-size mark image, and the CornerList the
// matcher searches (positions, 5x5 patches with sum and norm, index plane).

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "corners/corner_detector.h"
#include "corners/corner_list.h"
#include "corners/page_block.h"
#include "corners/tables.h"
#include "numeric/table.h"

namespace scenediff {

// The detection thresholds of the extraction: full-resolution mode, fine threshold 10.
constexpr DetectionThresholds ExtractionThresholds = {0, 10};

// The levels an extraction detects, bit l for level l (0 full, 1 half, 2 quarter).
constexpr unsigned AllCornerLevels = 7;

// Empties `list`: no corners, size 0x0 and no index plane (its storage is released).
void clearCornerList(CornerList& list);

// One pyramid level's detector, corner map and corner coordinates.
class CornerExtractor {
  public:
    // An extractor for a level of width x height. The corner map is laid over
    // `mapBlock` (width x height bytes, caller-owned) when given, else owned; either
    // way all its bytes are set to 0. skipDetection != 0 builds no detector, and
    // run() then finds nothing. detectorStorage, when given, holds the detector's
    // tables (CornerDetector::storageInts ints, caller-owned, as the map block).
    CornerExtractor(int width, int height, int skipDetection = 0, std::uint8_t* mapBlock = nullptr,
                    std::int32_t* detectorStorage = nullptr);

    // Clears the corner map and detects the corners of `level`; count() is capped at
    // MaxCorners. The extractor keeps its own copy of the level's row pointers, so the
    // caller's table may go; the pixels must stay until the list has been filled
    // (fillCornerList reads them).
    void run(const RowTable& level, const DetectionThresholds& thr);

    // run() of each extractor on its level, all with `thr`, as one after the other
    // would leave them (the extractors must be distinct); the detections share one
    // pass of OpenCV's threads. Where storedOnly[i] is true (storedOnly may be null:
    // none), detection i may end once its first MaxCorners corners are known:
    // count(), the corners and markCorners() are the same, but its map is neither
    // cleared nor written (it keeps what it held) and the detector's response table
    // may be stale below those corners.
    static void runAll(CornerExtractor* const* extractors, const RowTable* const* levels, int n,
                       const DetectionThresholds& thr, const bool* storedOnly = nullptr);

    // Writes a 3x3 marker per corner into `mark` at the level's own coordinates: a
    // white ring and a centre of 1 where the 3x3 grey sum is <= 1500, else a ring of
    // 1 and a white centre. Corners whose marker would leave the mark's rows are
    // skipped, so an empty mark table takes no markers.
    void markCorners(const RowTable& level, const RowTable& mark) const;

    // The same corners on a 3-channel BGR image (CV_8UC3): red (0, 0, 255) ring and a
    // white centre. Markers that would leave the image are skipped.
    void drawCornersColour(cv::Mat& image) const;

    // The level image of the last run (a copy of its row pointers, so the caller's
    // table may go; the pixels must stay); an empty table before the first run.
    const RowTable& levelImage() const { return levelImage_; }

    // State of the last run: corners (at most MaxCorners) in raster order, the map.
    int count() const { return count_; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool skipsDetection() const { return skipDetection_ != 0; }
    const CornerCoords& cornerX() const { return cornerX_; }
    const CornerCoords& cornerY() const { return cornerY_; }
    const ByteTable& cornerMap() const { return cornerMap_; }
    // nullptr when detection is skipped.
    const CornerDetector* detector() const { return detector_.get(); }

  private:
    // Whether the map must be cleared before a run on `level`, since the detection
    // will not rewrite it.
    bool needsClearing(const RowTable& level) const;

    RowTable levelImage_;
    ByteTable cornerMap_;
    int skipDetection_ = 0;
    std::unique_ptr<CornerDetector> detector_;
    int count_ = 0;
    int width_ = 0;
    int height_ = 0;
    CornerCoords cornerX_{};
    CornerCoords cornerY_{};
};

// Fills `list` from the extractor's last run: size, count, one record per corner and
// the index plane (index + 1 at each corner whose record was filled, 0 elsewhere). The
// plane is reallocated only when the size changes; otherwise it is cleared in place at
// the positions of the list's previous records, which is all it holds (see CornerList).
void fillCornerList(const CornerExtractor& extractor, CornerList& list);

// One record: match fields reset (-1, 0), the 5x5 patch around (x, y) row-major with
// its exact sum and norm sqrt(25 sum p^2 - (sum p)^2), and the position; returns true.
// The patch holds 5x5 values, so radius must be 2; another radius, or a patch that
// leaves the image's rows or columns, leaves the record untouched and returns false.
bool fillCornerRecord(const RowTable& image, int y, int x, int radius, CornerRecord& record);

// fillCornerRecord at radius 2 with integer sums: the same record (every partial sum
// of the float form is an exact integer), with shorter chains.
bool fillCornerRecordFast(const RowTable& image, int y, int x, CornerRecord& record);

// Reusable extractors for the three levels of one image size. Keeping them between
// frames saves the tables' allocation per call; results are those of fresh extractors.
// The three levels' maps and detector tables lie in one block of `storage` (made
// with the extractors, replaced with them when the size changes).
struct CornerLevelExtractors {
    PageBlock storage;
    std::array<std::unique_ptr<CornerExtractor>, 3> levels;
};

// Detection, marking and list filling for the full, half and quarter levels of one
// image, in that order. Level sizes are width x height, width/2 x height/2 and
// width/4 x height/4 (truncated); markers go into `mark` in level coordinates. The
// three detections run together first (same results) unless `mark` shares pixels
// with a level image; then each level is detected only after the earlier levels'
// markers are in. Re-entrant: calls with distinct extractors, lists and mark images
// may run at the same time.
// storedOnly: see CornerExtractor::runAll (the lists and markers are the same).
// A level whose bit of `levels` is clear is neither detected nor marked, and its list
// is emptied (clearCornerList); the other levels come out as with every level.
void extractCornerLevels(const RowTable& full, const RowTable& half, const RowTable& quarter,
                         const RowTable& mark, int width, int height, CornerList& fullList,
                         CornerList& halfList, CornerList& quarterList,
                         CornerLevelExtractors& extractors, bool storedOnly = false,
                         unsigned levels = AllCornerLevels);

// The same with a process-wide set of extractors (the system is single-threaded).
void extractCornerLevels(const RowTable& full, const RowTable& half, const RowTable& quarter,
                         const RowTable& mark, int width, int height, CornerList& fullList,
                         CornerList& halfList, CornerList& quarterList);

// The arguments of one extractCornerLevels call, for extractCornerLevelsTogether.
struct CornerLevelsJob {
    const RowTable* full;
    const RowTable* half;
    const RowTable* quarter;
    const RowTable* mark;
    int width, height;
    CornerList* fullList;
    CornerList* halfList;
    CornerList* quarterList;
    CornerLevelExtractors* extractors;
    // The lists and markers alone are wanted, not the extractors' maps and response
    // tables: see CornerExtractor::runAll.
    bool storedOnly = false;
    // The levels detected (see extractCornerLevels).
    unsigned levels = AllCornerLevels;
};

// extractCornerLevels for each of the n jobs (for instance image A and image B); every
// job ends as its own call would leave it. The jobs' extractors and lists must be
// distinct. All the detections share one set of passes on OpenCV's threads, then all
// the markers and records another: a single parallel loop at a time keeps every
// thread on the work, where two loops started at once from two threads do not
// share the pool (one of them runs on its caller alone). When a mark image shares
// pixels with a level image or another mark image, and on one thread, the jobs run
// one after the other.
void extractCornerLevelsTogether(const CornerLevelsJob* jobs, int n);

}  // namespace scenediff
