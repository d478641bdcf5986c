#pragma once
// Mutual-best corner matching by 5x5 patch correlation.

#include <cstdint>
#include <memory>
#include <vector>

#include "corners/corner_list.h"
#include "numeric/matrix.h"

namespace scenediff {

// One correspondence: a corner of image A and its partner in image B, positions
// exactly as the corner lists hold them.
struct Match {
    std::int32_t xA = 0;
    std::int32_t yA = 0;
    std::int32_t xB = 0;
    std::int32_t yB = 0;
};

constexpr int MatchCapacity = 1000;  // the driver's `matches` array
// Exit status of the process when matches overflow their array ("Too many ...").
constexpr int TooManyMatchesStatus = 3;

// Square search window, all bounds inclusive, stored as xMin, xMax, yMin, yMax.
struct ROI {
    std::int32_t xMin = 0;
    std::int32_t xMax = -1;
    std::int32_t yMin = 0;
    std::int32_t yMax = -1;

    // Arguments are left, top, right, bottom: not the storage order.
    void set(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
        xMin = left;
        yMin = top;
        xMax = right;
        yMax = bottom;
    }
};

// Only scores strictly above this single-precision value qualify (0.60000002384).
constexpr float MatchThreshold = 0.6f;

// Pearson correlation of the two 5x5 patches, in -1..1: the dot product and the
// numerator 25*dot - sumP*sumQ are exact ints, then numerator / normP / normQ is
// divided in double in that order and rounded to float. A uniform patch gives NaN.
float correlationScore(const CornerRecord& p, const CornerRecord& q);

// The search structure of one corner list: per row, the index of its first corner,
// so the corners of a window are found directly from the raster-ordered records.
// It is built once per list and is valid only while the list is unchanged. When
// the list breaks its invariants (not in strict raster order, or an index plane
// that disagrees with the records), it marks itself unusable and the searches
// fall back to scanning the index plane, so the results never depend on the route.
// The routes of the fast search through a window. Every route gives the plane scan's
// result; they differ in speed only. Block routes compute every candidate's exact
// numerator: Portable one at a time in plain C++ (the block scan's rule on every
// processor), Avx512Vnni sixteen at a time; Grouped prunes candidates by the shape
// bounds of PatchShape first.
enum class MatchScan { Auto, Grouped, Portable, Avx512Vnni };
// Whether this processor and build can run the route (Auto: always).
bool matchScanSupported(MatchScan route);
// Selects the route of the indexes built from now on (Auto: the fastest route this
// processor runs). Returns false and changes nothing for an unsupported route.
// Meant for tests and benchmarks; a run keeps Auto.
bool setMatchScan(MatchScan route);
// The route Auto or the last setMatchScan resolves to.
MatchScan matchScan();

class CornerSearchIndex {
  public:
    // What the search reads of a record, packed for the dot product: the patch padded
    // with zeros to 32 bytes, the column, patch sum and norm, and the norm scaled for
    // the pre-rejection of hopeless candidates (NaN when the norm is not finite and > 0).
    struct alignas(16) Entry {
        std::uint8_t patch[32];
        double rejectScale;
        std::int32_t x;
        std::int32_t patchSum;
        float patchNorm;
    };

    // Sixteen consecutive records for the block routes: byte 4g + j of record l's
    // patch at patch[g][l][j] (bytes 25..27 zero), its column, patch sum, and the
    // reciprocal of its norm, NaN when the quick estimate of the score does not hold
    // for it (patch sum not the sum of the patch bytes, norm not finite and > 0).
    // Lanes past the last record have column INT_MAX.
    static constexpr int Lanes = 16;
    struct alignas(64) Block {
        std::uint8_t patch[7][Lanes][4];
        std::int32_t x[Lanes];
        std::int32_t patchSum[Lanes];
        float inverseNorm[Lanes];
    };

    // Built for the route matchScan() gives at construction: the entries and groups
    // on the Grouped route, the blocks on the others (the rest stays empty).
    explicit CornerSearchIndex(const CornerList& list);

    bool usable() const { return usable_; }
    MatchScan route() const { return route_; }
    const Block* blocks() const { return blocks_.get(); }
    // Corners of row y are records rowBegin(y) .. rowBegin(y + 1) - 1; 0 <= y < height.
    int rowBegin(int y) const { return rowStart_[static_cast<std::size_t>(y)]; }
    const Entry* entries() const { return entries_.data(); }
    // The records grouped by the direction of their patch's slope (the first two
    // shape terms, see PatchShape, on a grid of GroupGrid x GroupGrid cells over
    // [-1, 1]^2; records without a shape form one more group), per band of GroupBand
    // rows, so that a window takes only the groups of the bands it covers: those of
    // band b are groups bandBegin(b) .. bandBegin(b + 1) - 1. The members of a group
    // are entries begin .. end - 1 of the member arrays, in ascending record order,
    // padded with NaN shapes and position INT_MAX to a multiple of four. lo and hi
    // bound the members' first two shape terms, restBeyondSlope their length beyond
    // those two, and xMin .. yMax their positions.
    static constexpr int GroupGrid = 8;
    static constexpr int GroupBand = 480;
    struct Group {
        float lo[2], hi[2];
        float restBeyondSlope;
        int begin, end;
        int xMin, xMax, yMin, yMax;
    };
    const std::vector<Group>& groups() const { return groups_; }
    int bandCount() const { return static_cast<int>(bandStart_.size()) - 1; }
    int bandBegin(int b) const { return bandStart_[static_cast<std::size_t>(b)]; }
    const std::int32_t* memberIndex() const { return memberIndex_.data(); }
    const std::int32_t* memberX() const { return memberX_.data(); }
    const std::int32_t* memberY() const { return memberY_.data(); }
    const float* memberShape(int t) const {
        return memberShape_[static_cast<std::size_t>(t)].data();
    }

  private:
    void buildGroups(const CornerList& list);

    bool usable_ = false;
    MatchScan route_ = MatchScan::Grouped;
    // Every block is written in full before the search, so none is cleared first.
    std::unique_ptr<Block[]> blocks_;
    std::vector<int> rowStart_;   // height + 1 entries
    std::vector<Entry> entries_;  // one per record, same order
    std::vector<Group> groups_;
    std::vector<int> bandStart_;
    std::vector<std::int32_t> memberIndex_, memberX_, memberY_;
    std::vector<float> memberShape_[6];
};

// The shape of a record's patch: the coordinates of the unit vector of its mean-free
// patch along five orthonormal low-order patterns (ramps across and down, their
// product, and the two parabolas), and as the last term the length of the part
// orthogonal to all five. The dot product of two shapes is at least the two
// records' correlation (Cauchy-Schwarz on that part), and so is the dot product of
// the first two terms plus the product of the lengths beyond them. All terms are NaN
// when the record's patchSum or patchNorm is not the one its patch gives, since the
// bounds then need not hold.
struct PatchShape {
    static constexpr int Terms = 6;
    float term[Terms];
    // The length of the shape beyond its first two terms, sqrt(1 - term0^2 - term1^2),
    // rounded from the exact coordinates.
    float restBeyondSlope;
};
PatchShape patchShape(const CornerRecord& r);

// Index in `list` of the corner inside roi (clamped to columns 2..width-2 and rows
// 2..height-2) whose patch correlates best with query, a record of the other list;
// -1 when none scores strictly above MatchThreshold. Ties go to the first corner in
// raster order of the window (upper row, then left column); NaN scores never win.
int findBestMatch(const CornerRecord& query, const CornerList& list, const CornerSearchIndex& index,
                  const ROI& roi);
// The same, building the search index of `list` for this one call.
int findBestMatch(const CornerRecord& query, const CornerList& list, const ROI& roi);

// The straightforward form of findBestMatch: scans every cell of the clamped window
// of the index plane. Kept as the reference the fast search is tested against.
int findBestMatchReference(const CornerRecord& query, const CornerList& list, const ROI& roi);

// Mutual-best matching of list A's corners to list B's: the forward search looks in
// a window of half-size radius (pixels) around T's prediction of each A corner, the
// reverse search around T^-1's prediction of the found B corner; predictions use
// the first two rows of T only and truncate toward zero. A pair is kept when the
// reverse search returns the same A corner. Matches come in list A's order; the
// first `capacity` are stored in out, the rest only counted: returns the full count.
// Writes matchIndex, matchDx, matchDy (low 8 bits) in A's records and
// reverseMatchIndex in B's; relies on both being -1 from the list fill. The searches
// run in bands on OpenCV's threads; the result does not depend on their number. With
// fast paths off (numeric/fast_paths.h) it is matchCornersReference.
int matchCorners(CornerList& listA, CornerList& listB, const Matrix& T, Match* out, int capacity,
                 int radius);

// matchCorners over findBestMatchReference: the same results, found the slow way.
int matchCornersReference(CornerList& listA, CornerList& listB, const Matrix& T, Match* out,
                          int capacity, int radius);

// matchCornersReference with its searches on OpenCV's threads: every forward search
// scans its window of the index plane in bands of list A's corners, the reverse
// searches likewise for the B corners found, and the decisions are then taken in
// list A's order. The route for small windows (a few hundred cells each), where
// building the search indexes costs more than it saves. Same results and record
// fields as matchCornersReference, whatever the thread count.
int matchCornersNear(CornerList& listA, CornerList& listB, const Matrix& T, Match* out,
                     int capacity, int radius);

}  // namespace scenediff
