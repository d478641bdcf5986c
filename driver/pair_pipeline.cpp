#include "driver/pair_pipeline.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "align/align_affine.h"
#include "change/motion_mask.h"
#include "change/motion_mask_logged.h"
#include "change/object_side.h"
#include "change/warp_coverage.h"
#include "driver/image_prep.h"
#include "driver/plausibility.h"
#include "numeric/console.h"
#include "numeric/matrix.h"
#include "numeric/table.h"
#include "tracking/dropped_regions.h"
#include "tracking/tracker.h"

namespace scenediff {
namespace {

// Per-stage wall time of one frame pair, in milliseconds, by a steady clock, into
// the record's timing.
class StageClock {
  public:
    explicit StageClock(nlohmann::json& times)
        : last_(std::chrono::steady_clock::now()), times_(times) {}
    void lap(const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        times_[stage] = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
    }

  private:
    std::chrono::steady_clock::time_point last_;
    nlohmann::json& times_;
};

RowTable rowTableOf(cv::Mat& img) {
    return makeRowTable(img.data, static_cast<std::ptrdiff_t>(img.step[0]), img.rows);
}

// Shows img in its window and saves it under the window's name.
void show(Display& display, PairOutput* output, const std::string& name, const cv::Mat& img,
          const std::string& suffix = "") {
    if (output != nullptr) output->saveImage(name, img, suffix);
    showWindow(display, name, img);
}

void save(PairOutput* output, const std::string& name, const cv::Mat& img) {
    if (output != nullptr) output->saveImage(name, img);
}

// Corners of both images' levels: A's into lists[0..2], marked into marksA, B's into
// lists[3..5], marked into bw_work. Both go through one set of parallel passes: two
// loops started at once from two threads would not share OpenCV's pool.
// storedOnly: only the lists and markers are wanted (see extractCornerLevelsTogether).
// levels: the levels detected in both images (the others' lists are left empty).
// Without `marked` the two images get no copy of level 0 and no markers: nothing
// shows or saves them, and the work image is rewritten by the motion mask.
void extractCorners(GrayPyramid& pyrA, GrayPyramid& pyrB, cv::Mat& marksA, cv::Mat& bw_work,
                    std::vector<CornerList>& lists, CornerLevelExtractors& extractorsA,
                    CornerLevelExtractors& extractorsB, bool storedOnly, bool marked,
                    unsigned levels) {
    RowTable marks0, marks1;  // empty: markers leave their rows, so none is written
    if (marked) {
        pyrA.level0.copyTo(marksA);
        pyrB.level0.copyTo(bw_work);
        marks0 = rowTableOf(marksA);
        marks1 = rowTableOf(bw_work);
    }
    const RowTable a0 = rowTableOf(pyrA.level0), a1 = rowTableOf(pyrA.level1),
                   a2 = rowTableOf(pyrA.level2);
    const RowTable b0 = rowTableOf(pyrB.level0), b1 = rowTableOf(pyrB.level1),
                   b2 = rowTableOf(pyrB.level2);
    const CornerLevelsJob jobs[2] = {
        {&a0, &a1, &a2, &marks0, pyrA.level0.cols, pyrA.level0.rows, &lists[0], &lists[1],
         &lists[2], &extractorsA, storedOnly, levels},
        {&b0, &b1, &b2, &marks1, pyrB.level0.cols, pyrB.level0.rows, &lists[3], &lists[4],
         &lists[5], &extractorsB, storedOnly, levels}};
    extractCornerLevelsTogether(jobs, 2);
}

// Divides Mr's translation by scale, prints Mr as three rows of "%lf " and writes it
// into the warp's 3x3 matrix.
void printWarpMatrix(Matrix& Mr, int scale, cv::Mat& warp) {
    warp.create(3, 3, CV_64FC1);
    Mr[0][2] = Mr[0][2] / static_cast<double>(scale);
    Mr[1][2] = Mr[1][2] / static_cast<double>(scale);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            warp.at<double>(i, j) = Mr[i][j];
            consolePrintf("%lf ", Mr[i][j]);
        }
        consolePrintf("\n");
    }
}

// Each of the pair's objects against its surroundings in both views, from the robust
// mask's half-size images (a box of level 0 covers the half-size pixels its pixels
// reduce to), and the side of that pair alone.
void objectSides(const RobustMask& robust, const ObjectTable& objects, double noise,
                 std::array<ObjectSide, ObjectCapacity>& sides,
                 std::array<SideContrast, ObjectCapacity>& contrasts) {
    sides.fill(ObjectSide::Unknown);
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const cv::Rect box = objects[static_cast<std::size_t>(k)].box;
        const cv::Rect half(box.x / 2, box.y / 2, (box.x + box.width + 1) / 2 - box.x / 2,
                            (box.y + box.height + 1) / 2 - box.y / 2);
        sides[static_cast<std::size_t>(k)] = objectSide(
            robust.correctedA(), robust.halfB(), robust.halfValid(), robust.halfMask(), half, noise,
            &contrasts[static_cast<std::size_t>(k)], &robust.halfGrayMask());
    }
}

// Once the objects have ids: the side of each from its track's pairs so far.
void trackSides(SideVotes& votes, const ObjectTable& objects, long long pair,
                const std::array<SideContrast, ObjectCapacity>& contrasts,
                std::array<ObjectSide, ObjectCapacity>& sides) {
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (sides[i] == ObjectSide::Unknown) continue;
        sides[i] = votes.add(objects[i].id, contrasts[i], pair);
    }
}

}  // namespace

PairPipeline::PairPipeline(const PipelineOptions& options)
    : options_(options), matches_(MatchCapacity), lists_(6) {
    generator_.fix(options.seed >= 0 ? static_cast<unsigned>(options.seed)
                                     : static_cast<unsigned>(std::time(nullptr)));
    if (options.tracker == TrackerMode::Optimal) optimalTracker_.emplace();
}

// The robust mask of a pair into work_, after the same console line as the classic
// mask's ("Sum of error = W"). A pair whose alignment fell back gets an empty mask
// and the reason in the record (and on standard error): a misaligned pair's
// differences are the misalignment, not objects. halfB is B's half-size level of the
// pair's pyramid, reused when its size is the mask's.
void PairPipeline::robustMask(PairRecord& record, const FramePair& pair, cv::Mat& imageB,
                              const cv::Mat& halfB, const Matrix& Mr) {
    std::array<double, MatchCapacity> weights{};
    consolePrintf("Sum of error = %lf\n",
                  matchWeights(std::max(nMatches_, 0), matches_.data(), Mr, weights.data()));
    record.robustMask = true;
    if (record.alignFailed) {
        work_.create(imageB.size(), CV_8UC1);
        work_.setTo(0);
        record.objectsSkipped = "alignment failed";
        if (options_.console) {
            std::fflush(stdout);
            std::fprintf(stderr, "scenediff: frame %d: no objects (alignment failed)\n",
                         record.frame);
        }
        return;
    }
    if (coverage_.size() != imageB.size()) warpCoverageLevels(imageB.size(), Mr, coverage_);
    const RobustMaskColour colour{pair.imgA, pair.imgB, warp_};
    robustMask_.compute(warpedA_, imageB, coverage_, work_, record.mask, &colour, &halfB);
}

// The motion mask into work_; for the inspected frame step by step, every
// intermediate image in "motionAB" with a pause after each (saved as
// motionAB-<frame>-<step>.png; headless pauses return at once) and the density log
// (beside the saved images, else in the working folder). False when Esc ended one of
// those pauses.
bool PairPipeline::motionMask(int n, Display& display, PairOutput* output, cv::Mat& bw_imgB,
                              const Matrix& Mr) {
    if (n != options_.inspectFrame) {
        computeMotionMask(warpedA_, bw_imgB, work_, options_.diffThreshold, nMatches_,
                          matches_.data(), Mr, &coverage_);
        return true;
    }
    int step = 0;
    const MotionView view = [&](const cv::Mat& image) {
        ++step;
        show(display, output, "motionAB", image, "-" + std::to_string(step));
        const int key = waitKey(display, 0);
        return isQuitKey(key) ? EscapeKey : key;
    };
    return computeMotionMaskLogged(
               warpedA_, bw_imgB, work_, nMatches_, matches_.data(), Mr, view,
               output != nullptr ? output->densityLogPath() : ".//mlogfile.csv") != 1;
}

bool PairPipeline::process(FramePair& pair, PairRecord& record, Display& display,
                           PairOutput* output) {
    const ConsoleScope console(options_.console);
    const RandomScope random(generator_);
    const int n = pair.frame;
    GrayPyramid &pyrA = pair.pyrA, &pyrB = pair.pyrB;
    const bool savesImages = output != nullptr && output->savesImages();
    StageClock clock(record.timing);

    // 5-8: gray pyramids and the work image.
    // Both pyramids at once, unless the read-ahead has made them.
    if (!pair.prepared) prepareGrayPyramids(pair.imgA, pair.imgB, pyrA, pyrB);
    show(display, output, "imageA", pyrA.level1);
    show(display, output, "imageB", pyrB.level1);
    work_.create(pyrA.level0.size(), CV_8UC1);
    marksA_.create(pyrA.level0.size(), CV_8UC1);
    clock.lap("prepare");

    // 9-10: corners of A and of B, A's marked into their own image (shown as
    // "cornerA"), B's into the work image. Robust alignment: a full level keeps its
    // strongest corners, not the first.
    // The classic alignment reads the lists alone; the robust one also spreads
    // each full level's corners over its whole map of maxima, and reads no level but
    // the full one and its coarse one (the others are not detected).
    // The marked images are only saved ("cornerA", "cornerB").
    const int coarse = coarseLevelFor(pyrA.level0.cols, pyrA.level0.rows);
    if (options_.robustAlign) smoothedPyramid(pyrB, alignB_);
    extractCorners(pyrA, options_.robustAlign ? alignB_ : pyrB, marksA_, work_, lists_,
                   extractorsA_, extractorsB_, !options_.robustAlign, savesImages,
                   options_.robustAlign ? 1u | 1u << coarse : AllCornerLevels);
    if (options_.robustAlign) {
        spreadCornerList(*extractorsA_.levels[0], lists_[0]);
        spreadCornerList(*extractorsB_.levels[0], lists_[3]);
    }
    save(output, "cornerA", marksA_);
    save(output, "cornerB", work_);
    for (std::size_t i = 0; i < 6; ++i) record.corners[i] = lists_[i].count;
    clock.lap("corners");

    // 11-13: the transform from A to B.
    const int scale = 1;
    Matrix Mc(3, 3), Mr(3, 3);
    Mc.setIdentity();
    Mr.setIdentity();
    consolePrintf("Calculating Mr from the two high resolution images....\n");
    if (options_.robustAlign) {
        // Small frames search on a larger level than the quarter one.
        const std::size_t c = std::size_t(coarse);
        Mr.assign(robust_.align(lists_[0], lists_[3], lists_[c], lists_[3 + c], int(c), Mc,
                                matches_.data(), MaxMaskMatches, nMatches_, record.align,
                                &alignB_.level0, &pyrA.level0, options_.alignPrevious));
    } else {
        Mr.assign(AlignAffine(lists_[0], lists_[3], Mc, options_.method, scale, matches_.data(),
                              nMatches_, &record.align));
    }
    record.nMatches = nMatches_;
    record.robustAlign = options_.robustAlign;
    if (record.align.fellBack && options_.console) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "scenediff: frame %d: the alignment found no transform (%d matches); Mr "
                     "is the initial transform\n",
                     n, record.align.found);
    }
    record.alignFailed = record.align.fellBack;
    // The classic fit of 30 matches can be far off and still have a small residual:
    // a transform no camera offset explains is said, and kept as it is.
    if (!options_.robustAlign && !record.align.fellBack) {
        std::array<double, 9> m{};
        for (int i = 0; i < 9; ++i) m[static_cast<std::size_t>(i)] = Mr[i / 3][i % 3];
        record.plausibility = judgeTransform(m, pair.imgB.cols, pair.imgB.rows, record.align.used,
                                             record.align.inliers);
        if (!record.plausibility.plausible && options_.console) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "scenediff: frame %d: the transform looks implausible (%s); Mr is "
                         "kept as estimated\n",
                         n, record.plausibility.why.c_str());
        }
    }
    clock.lap("align");

    // 14-16: print Mr and warp A into B's frame.
    consolePrintf("Warping A to B at scale %d\n", scale);
    printWarpMatrix(Mr, scale, warp_);
    warpedA_.create(pair.imgA.size(), CV_8UC1);
    // cv::warpPerspective(..., INTER_LINEAR, BORDER_CONSTANT, 0), bit for bit, and the
    // part of each pixel warped A covers (for the mask), from the same positions.
    warpLinear(pyrA.level0, warp_, warpedA_.size(), warpedA_, coverage_);
    save(output, "warped", warpedA_);
    for (int i = 0; i < 9; ++i) record.Mr[static_cast<std::size_t>(i)] = Mr[i / 3][i % 3];
    clock.lap("warp");

    // 17-21: motion mask, components, tracking and the distance of objects 0 and 1.
    // Both masks end the run on more matches than their weights hold.
    if (nMatches_ > MaxMaskMatches) throw MatchCapacityExceeded(nMatches_);
    if (options_.robustMask)
        robustMask(record, pair, pyrB.level0, pyrB.level1, Mr);
    else if (!motionMask(n, display, output, pyrB.level0, Mr))
        return false;
    // The coverage is the mask's alone: not kept beside the later stages' images.
    coverage_.release();
    save(output, "mask", work_);
    clock.lap("mask");
    // The picture is drawn only when a window shows it or it is saved.
    const bool drawComponents = !display.headless || savesImages;
    if (options_.robustMask) {
        // The regions re-tested with the ring's photometric fit, on the views the mask
        // compared; a pair without objects has nothing to re-test.
        const RegionEvidence evidence{
            robustMask_.toneA(),          robustMask_.halfB(), robustMask_.halfValid(),
            robustMask_.halfMask(),       record.mask.noise,   &robustMask_.quarterColourA(),
            &robustMask_.quarterColourB()};
        // An even frame's mask is the half-size mask enlarged: its regions are found there.
        const bool halved = record.objectsSkipped.empty() && work_.cols >= 8 && work_.rows >= 8 &&
                            work_.cols % 2 == 0 && work_.rows % 2 == 0;
        extractRobustRegions(work_, newObjects_, ObjectCapacity, components_, options_.regionLimits,
                             drawComponents, record.objectsSkipped.empty() ? &evidence : nullptr,
                             &record.explained, halved ? &robustMask_.halfMask() : nullptr);
        if (record.objectsSkipped.empty())
            objectSides(robustMask_, newObjects_, record.mask.noise, record.sides, sideContrasts_);
    } else {
        extractComponents(work_, newObjects_, ObjectCapacity, components_, options_.limits,
                          drawComponents);
    }
    if (drawComponents) show(display, output, "Components", components_);
    // The regions left out, for the report and the overlay (the mask is unchanged); a
    // caller without outputs gets every field of the report line.
    if (output == nullptr || output->wantsDropped(display))
        findDroppedRegions(work_, options_.limits, record.dropped);
    // The short wait lets the window system draw and answers the keys (Esc or q
    // ends the run, space pauses it, r plays on).
    if (drawWindows(display) == KeyEscape) return false;
    clock.lap("components");
    const int objectCount = optimalTracker_ ? optimalTracker_->track(newObjects_)
                                            : trackObjects(oldObjects_, newObjects_, nextObjectId_);
    if (options_.robustMask) trackSides(sideVotes_, newObjects_, n, sideContrasts_, record.sides);
    clock.lap("track");
    double distance = 0.0;
    if (objectCount > 1 && newObjects_[0].valid && newObjects_[1].valid)
        distance = objectDistance(newObjects_[0], newObjects_[1]);
    consolePrintf("Distance between objects 0 and 1 is %lf pixels.\n", distance);
    record.objects = newObjects_;
    record.objectCount = objectCount;
    record.distance = distance;
    copyObjectTable(newObjects_, oldObjects_);
    clearObjectTable(newObjects_);
    return true;
}

}  // namespace scenediff
