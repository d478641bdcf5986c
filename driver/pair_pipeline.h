#pragma once
// The stages of one frame pair as one object: preparation, corners, alignment, warp,
// motion mask, components and tracking. A PairPipeline owns everything that lives
// from pair to pair (corner lists and extractors, the robust aligner, the object
// tables and identifier counter or the optimal tracker, its random generator and
// the scratch images), so two pipelines in one process never share state. The
// frame loop is one user of it, the Python module another.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "align/corner_matching.h"
#include "align/robust_align.h"
#include "change/motion_mask.h"
#include "change/robust_mask.h"
#include "change/side_votes.h"
#include "corners/corner_extraction.h"
#include "driver/display.h"
#include "driver/frame_source.h"
#include "driver/pair_output.h"
#include "numeric/matrix.h"
#include "numeric/random.h"
#include "tracking/components.h"
#include "tracking/object_table.h"
#include "tracking/optimal_tracker.h"
#include "tracking/robust_regions.h"

namespace scenediff {

// Which tracker gives the objects their identifiers.
enum class TrackerMode {
    Greedy,   // nearest previous object in slot order (the classic tracker)
    Optimal,  // Kalman prediction, one gated assignment per pair, track lifetimes
};

struct PipelineOptions {
    int method = 1;             // alignment estimator: 0 median shift, 1 RANSAC
                                // rotation+translation, other: homography
    int diffThreshold = 30;     // gray-level threshold of the motion mask
    ComponentLimits limits;     // which regions become objects
    bool robustAlign = false;   // every match, USAC (else the classic alignment)
    bool robustMask = false;    // the mask for real looks, its merged regions with sides,
                                // and no objects when the alignment fails
    RegionLimits regionLimits;  // which merged regions become objects (robust mask)
    bool alignPrevious = true;  // robust alignment starts from the last aligned pair's model
    TrackerMode tracker = TrackerMode::Greedy;
    int inspectFrame = -1;  // frame whose mask is computed step by step, with pauses
    long long seed = -1;    // the random generator's seed, 0..2^32-1; -1: the clock
    bool console = true;    // the console lines on standard output (and the
                            // alignment's fallback notice on standard error)
};

// A pair with more matches than the motion mask's weights hold (MaxMaskMatches).
// The program ends there with "Too many Matches!!" and status 3; a library caller
// gets this exception, the pipeline left as it was before the pair.
class MatchCapacityExceeded : public std::runtime_error {
  public:
    explicit MatchCapacityExceeded(int matches)
        : std::runtime_error("Too many Matches!! (" + std::to_string(matches) +
                             " matches; the motion mask takes at most " +
                             std::to_string(MaxMaskMatches) + ")") {}
};

class PairPipeline {
  public:
    // The generator is seeded here, once: with options.seed, else from the clock.
    explicit PairPipeline(const PipelineOptions& options);
    PairPipeline(const PairPipeline&) = delete;
    PairPipeline& operator=(const PairPipeline&) = delete;

    // Runs pair.frame: the gray pyramids (unless pair.prepared), corners, Mr, the warp
    // of A into B's frame, the motion mask, its components and their identifiers,
    // printing the console lines of these steps in the system's order. Images go to
    // display's windows and to output's saved images (output may be null: nothing is
    // saved). Fills record's corners, nMatches, alignment, Mr, objects, objectCount,
    // distance and the timing of its stages (milliseconds by stage name); the tracker
    // moves on to this pair. False when Esc ended a pause of the inspected frame or
    // came while the windows drew (the tracker then stays where it was). Throws
    // MatchCapacityExceeded before the mask (nothing printed of it), and whatever
    // OpenCV or memory allocation throws.
    bool process(FramePair& pair, PairRecord& record, Display& display, PairOutput* output);

    // Of the last pair processed: the warp (3x3 CV_64F, A's pixels to B's, the
    // printed Mr) and the motion mask (B's size, 0 or 255). Both are rewritten by the
    // next pair.
    const cv::Mat& warp() const { return warp_; }
    const cv::Mat& mask() const { return work_; }
    const PipelineOptions& options() const { return options_; }

  private:
    void robustMask(PairRecord& record, const FramePair& pair, cv::Mat& imageB,
                    const cv::Mat& halfB, const Matrix& Mr);
    bool motionMask(int n, Display& display, PairOutput* output, cv::Mat& bw_imgB,
                    const Matrix& Mr);

    PipelineOptions options_;
    RandomGenerator generator_;
    // The correspondences of the current pair, filled by the alignment.
    std::vector<Match> matches_;
    int nMatches_ = 0;
    // Levels 0, 1, 2 of A, then of B: refilled every pair.
    std::vector<CornerList> lists_;
    // Each image has its own extractors, so that A's and B's corners can be found at
    // the same time.
    CornerLevelExtractors extractorsA_, extractorsB_;
    RobustAligner robust_;
    RobustMask robustMask_;
    // The robust sides: each pair's contrasts by slot, and each track's so far.
    std::array<SideContrast, ObjectCapacity> sideContrasts_{};
    SideVotes sideVotes_;
    // Robust alignment: B prepared as A is, for the corners.
    GrayPyramid alignB_;
    // The greedy tracker's tables: the previous pair's objects, the current pair's,
    // and the next identifier to hand out.
    ObjectTable oldObjects_{}, newObjects_{};
    int nextObjectId_ = 0;
    std::optional<OptimalTracker> optimalTracker_;
    // The pair's images, reused from pair to pair: every one is rewritten in full each
    // time, and reusing them saves the allocation and first touch of several
    // megabytes per pair at larger sizes. work_ ends each pair as the motion mask.
    cv::Mat work_, warpedA_, components_, marksA_, warp_;
    // How much of each pixel of B's frame warped A covers (warpCoverageLevels).
    cv::Mat coverage_;
};

}  // namespace scenediff
