#pragma once
// Minimum-intensity-change corner detector. A pixel is a corner when the grey level
// changes strongly along every line through it: the smallest radius-1 line response,
// refined by an interpixel step between adjacent lines, must reach the threshold, an
// integer radius-2 test must confirm it, and it must be the maximum of its radius-3
// disc. Responses are sums of squared grey-level differences (grey levels squared).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corners/corner_list.h"
#include "corners/tables.h"
#include "numeric/table.h"

namespace scenediff {

// Corner columns or rows, entry i describing corner i in raster order. The fixed
// size is the storage guard: detection never stores more than MaxCorners corners.
using CornerCoords = std::array<std::int32_t, MaxCorners>;

// {coarse threshold, fine threshold T}. A coarse threshold <= 0 selects the
// full-resolution mode; a positive one the coarse-to-fine mode over 4x4 block sums.
using DetectionThresholds = std::array<int, 2>;

class CornerDetector;

// One detection of CornerDetector::detectAll: a detector with its image, map and
// coordinate arrays.
struct DetectionJob {
    CornerDetector* detector;
    const RowTable* image;
    ByteTable* map;
    CornerCoords* cornerX;
    CornerCoords* cornerY;
    // Only the corners the coordinate arrays keep are wanted: the detection may end
    // once the first MaxCorners are known. cornerCount() is then at most MaxCorners,
    // and the map is not written at all (it keeps what it held).
    bool storedOnly = false;
};

class CornerDetector {
  public:
    // A detector for images of width x height pixels; it allocates its three int
    // tables once (block tables of width/4 x height/4, the response table full size).
    CornerDetector(int width, int height);
    // The same with the three tables laid over `storage` (caller-owned, at least
    // storageInts(width, height) ints, 64-byte aligned, outliving the detector), which
    // is set to 0 here.
    CornerDetector(int width, int height, std::int32_t* storage);
    // Ints of storage the three tables of a width x height detector take, each table
    // starting on a 64-byte boundary.
    static std::size_t storageInts(int width, int height);

    // Detects the corners of `image` (at least height rows of at least width pixels):
    // responses() is rewritten, the first MaxCorners corners go to cornerX/cornerY in
    // raster order, and `cornerMap` (height x width, cleared by the caller) gets 1 at
    // each corner, 0 at every other examined pixel and the position codes 2..9 around
    // each corner. An image or map with too few rows is refused: count 0, nothing written.
    // With fast paths on, the full-resolution mode tests the radius-1 lines of sixteen
    // pixels at a time and suppresses from the positive responses it found; same results.
    void detect(const RowTable& image, ByteTable& cornerMap, CornerCoords& cornerX,
                CornerCoords& cornerY, const DetectionThresholds& thr);

    // detect() for each job, all with `thr`; the jobs' detectors, maps and arrays must
    // be distinct. Every job ends as its own detect() call would leave it; the vector
    // full-resolution work of all jobs shares one pass of OpenCV's threads.
    static void detectAll(DetectionJob* jobs, int n, const DetectionThresholds& thr);

    // Number of local maxima of the last detection; may exceed MaxCorners, in which
    // case only the first MaxCorners are stored.
    int cornerCount() const { return count_; }

    // Whether the last detection listed every one of its local maxima (maxima(), all
    // cornerCount() of them, as r * width + c in raster order): a full-resolution
    // detection with fast paths on that was not ended at its stored corners. The list
    // is meaningless otherwise; the corner map holds the same maxima either way.
    bool maximaListed() const { return maximaListed_; }
    const std::vector<std::int32_t>& maxima() const { return positives_; }

    // Radius-1 response of pixel (r, c), confirmed at radius 2; 0 means no corner.
    // A line response <= T rejects; the final minimum passes when >= T. closedForm
    // selects the closed-form row/column variant. Reads rows r-2..r+2 and columns
    // c-2..c+2; returns 0 when those rows or columns would leave the RowTable.
    static int pixelResponse(const RowTable& image, int r, int c, int T, bool closedForm);

    // Integer radius-2 confirmation over the twelve pixels at distance 2; only a
    // returned 0 rejects, any other value (of either sign) confirms. Same reach and
    // guard as pixelResponse.
    static int radius2Response(const RowTable& image, int r, int c, int T);

    // Integer minimum-change response of cell (r, c) of a table of sums over its
    // eight neighbours; 0 when a line pair is <= threshold or a neighbour is outside.
    // Differences beyond 2^30 are clamped and the result saturates at the int range.
    static int blockResponse(const IntTable& sums, int r, int c, int threshold);

    const IntTable& blockSums() const { return blockSums_; }
    const IntTable& responses() const { return responses_; }
    const IntTable& blockResponses() const { return blockResponses_; }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    // The fast full-resolution detection of prepared jobs (count 0, response frame
    // cleared, sizes checked) with the AVX2 (or AVX-512) row kernels, in bands of rows
    // of all the jobs at once.
    static void detectJointAvx2(DetectionJob* jobs, int n, int T);
    // Sets the response table's cells outside rows and columns PixelMargin..size -
    // PixelMargin - 1 to 0, unless they still are from the last call: the fast
    // full-resolution forms write only inside, the other forms clear the whole table
    // and mark the frame as unknown.
    void clearFrame();

    IntTable blockSums_;
    IntTable responses_;
    IntTable blockResponses_;
    // Positive responses of the last fast full-resolution run, as r * width + c, in
    // raster order, and the same per band of rows as the bands found them.
    std::vector<std::int32_t> positives_;
    std::vector<std::vector<std::int32_t>> bandPositives_;
    // Bands examined by the last detection that needed only its stored corners: where
    // the next one's first wave ends (0: not known yet).
    int lastStopBand_ = 0;
    bool maximaListed_ = false;
    bool frameClear_ = false;
    int width_ = 0;
    int height_ = 0;
    int count_ = 0;
};

// The instruction sets of the detector's vector forms, lowest first. Every form gives
// the same results; the choice only changes the speed.
// Avx512 is the AVX2 form built with the AVX-512 extensions (F, BW, VL, DQ).
enum class DetectorSimd { Sse2 = 0, Avx2 = 1, Avx512 = 2 };
// The best form this CPU runs.
DetectorSimd supportedDetectorSimd();
// Caps the forms the detector uses, for instance to run each supported form against
// the reference in tests; a cap above what the CPU runs is lowered to that. By default
// the best supported form is used.
void setDetectorSimd(DetectorSimd cap);
// The form in use.
DetectorSimd detectorSimd();

// Local-maximum selection over rows and columns radius..size-radius-1 in raster
// order: map = 1 at maxima, 0 elsewhere in that range, then position codes 2..9
// around each maximum. count = all maxima found; the coordinate arrays keep the
// first MaxCorners. width and height are clipped to the response table and the map.
// With fast paths on, radius 3 finds the positive cells four at a time; same results.
void suppressNonMaxima(const IntTable& responses, ByteTable& map, CornerCoords& cornerX,
                       CornerCoords& cornerY, int& count, int width, int height, int radius);

// Window test of cell (r, c) at radius 2 (5x5) or 3 (36-cell disc): the centre must
// be > 0, strictly above the cells of one half of the window and >= those of the
// mirror half, so of two equal cells the right (or lower) one wins. Any other radius,
// or a window that leaves the table, gives false.
bool isLocalMaximum(const IntTable& responses, int r, int c, int radius);

}  // namespace scenediff
