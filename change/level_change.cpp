/*
 * Finds regions where d changes strongly in one direction, and paints those that pass the tests on
 * size, thickness and edge step as 255 into out. measureSide labels one sign's pixels and gathers
 * the box and counts of its regions in that sign's Side; select then counts the already found
 * pixels where that is still to do, applies the tests and fills regions_. Both sides must be
 * measured at the size of found before select runs. Outlines are costly to measure, so they can be
 * left to select, which does it just for regions that are still in question.
 */
#include "change/level_change.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "change/window_step.h"

namespace scenediff {
void LevelChanges::find(const cv::Mat& d, const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid,
                        const cv::Mat& found, cv::Mat& out) {
    measure(d, a, b, valid);
    select(found, out);
}

void LevelChanges::measure(const cv::Mat& d, const cv::Mat& a, const cv::Mat& b,
                           const cv::Mat& valid) {
    measureSide(d, a, b, valid, 0);
    measureSide(d, a, b, valid, 1);
}

// Side 0 takes increases of d, side 1 decreases, and a call writes to its own Side alone. With
// outlines set, the outlines are measured here. With found given, the found pixels are counted
// here as well, and regions mostly found already are spared the outline. With neither, select does
// both later from the stored a, b and valid, which share the caller's pixels: these must stay
// unchanged until then.
void LevelChanges::measureSide(const cv::Mat& d, const cv::Mat& a, const cv::Mat& b,
                               const cv::Mat& valid, int side, bool outlines,
                               const cv::Mat* found) {
    CV_Assert(d.type() == CV_32FC1 && a.type() == CV_32FC1 && b.type() == CV_32FC1 &&
              valid.type() == CV_8UC1 && d.size() == a.size() && d.size() == b.size() &&
              d.size() == valid.size() && (side == 0 || side == 1));
    // Seeds 255, the pixels a region grows over 128. Positive and negative changes are
    // regions of their own: the halo of opposite sign that an object leaves in the gain
    // field around it is not part of it.
    Side& s = sides_[side];
    const int sign = side == 0 ? 1 : -1;
    s.size = d.size();
    s.labelled = 0;
    CV_Assert(!found || (found->type() == CV_8UC1 && found->size() == d.size()));
    s.outlined = outlines || found;
    s.counted = found != nullptr;
    s.a = a;
    s.b = b;
    s.valid = valid;
    // Cleared so that the resize below builds fresh regions; otherwise the counts of the last call
    // would be added to.
    s.regions.clear();
    const int cmp = sign > 0 ? cv::CMP_GT : cv::CMP_LT;
    cv::compare(d, sign * params_.minDiff, s.seeds, cmp);
    // valid must be 0 or 255, since it is and-ed bit by bit: a valid of 1 would turn a seed's 255
    // into 1, which is not counted as a seed below.
    cv::bitwise_and(s.seeds, valid, s.seeds);
    // No region of fewer seeds in all is kept: nothing to label.
    if (cv::countNonZero(s.seeds) < std::max(1, params_.minArea)) return;
    cv::compare(d, sign * params_.growDiff, s.candidates, cmp);
    cv::bitwise_and(s.candidates, valid, s.candidates);
    cv::bitwise_or(s.seeds, 128, s.seeds);
    // Before this, seeds holds 255 or 128 and candidates 255 or 0; the and leaves 255 for a seed,
    // 128 for a pixel that is merely grown over and 0 for the rest.
    cv::bitwise_and(s.candidates, s.seeds, s.candidates);
    const int n = cv::connectedComponents(s.candidates, s.labels, 8, CV_32S);
    s.labelled = n;
    s.regions.resize(static_cast<std::size_t>(n - 1));
    // Indexed by label, slot 0 being the background. The corners start outside the frame on the
    // far side, so a region's first pixel sets both.
    s.low.assign(static_cast<std::size_t>(n), cv::Point(d.cols, d.rows));
    s.high.assign(static_cast<std::size_t>(n), cv::Point(-1, -1));
    for (int y = 0; y < d.rows; ++y) {
        const int* l = s.labels.ptr<int>(y);
        const std::uint8_t* c = s.candidates.ptr<std::uint8_t>(y);
        const std::uint8_t* f = found ? found->ptr<std::uint8_t>(y) : nullptr;
        for (int x = 0; x < d.cols; ++x) {
            // Most of a frame is no candidate: eight such pixels are passed at once.
            if (x + 8 <= d.cols) {
                std::uint64_t eight;
                std::memcpy(&eight, c + x, sizeof eight);
                if (eight == 0) {
                    // The loop's own step adds the eighth.
                    x += 7;
                    continue;
                }
            }
            if (!c[x]) continue;
            const std::size_t k = static_cast<std::size_t>(l[x]);
            s.low[k].x = std::min(s.low[k].x, x);
            s.low[k].y = std::min(s.low[k].y, y);
            s.high[k].x = std::max(s.high[k].x, x);
            s.high[k].y = std::max(s.high[k].y, y);
            LevelRegion& r = s.regions[k - 1];
            r.seeds += c[x] == 255;
            ++r.pixels;
            if (f) r.found += f[x] != 0;
        }
    }
    for (int k = 1; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        LevelRegion& region = s.regions[i - 1];
        region.sign = sign;
        // The far corner of a Rect is exclusive: pixels 3 to 5 of row 4 give width 3 and height 1.
        region.box = cv::Rect(s.low[i], s.high[i] + cv::Point(1, 1));
        if (region.seeds < params_.minArea ||
            std::max(region.box.width, region.box.height) > params_.maxSide)
            continue;
        if (found && region.found > params_.maxFound * region.pixels) continue;
        if (s.outlined) measureOutline(side, a, b, valid, k, region);
    }
}

// Meant to run once per measurement: it adds to the regions' found counts and at the end lets go
// of the images that a postponed outline needs.
void LevelChanges::select(const cv::Mat& found, cv::Mat& out) {
    CV_Assert(found.type() == CV_8UC1 && found.size() == sides_[0].size &&
              found.size() == sides_[1].size);
    const cv::Size size = found.size();
    out.create(size, CV_8UC1);
    // out must not share found's pixels, which are still to be read below.
    out.setTo(0);
    // The found pixels of each region: few pixels of a frame are found, and eight
    // pixels none of which is are passed at once.
    const bool count = (sides_[0].labelled > 0 && !sides_[0].counted) ||
                       (sides_[1].labelled > 0 && !sides_[1].counted);
    for (int y = 0; count && y < size.height; ++y) {
        const std::uint8_t* f = found.ptr<std::uint8_t>(y);
        for (int x = 0; x < size.width; ++x) {
            if (x + 8 <= size.width) {
                std::uint64_t eight;
                std::memcpy(&eight, f + x, sizeof eight);
                if (eight == 0) {
                    x += 7;
                    continue;
                }
            }
            if (!f[x]) continue;
            for (Side& s : sides_) {
                if (s.labelled == 0 || s.counted) continue;
                const int k = s.labels.ptr<int>(y)[x];
                if (k > 0) ++s.regions[static_cast<std::size_t>(k) - 1].found;
            }
        }
    }
    regions_.clear();
    for (int side = 0; side < 2; ++side) {
        Side& s = sides_[side];
        for (int k = 1; k < s.labelled; ++k) {
            LevelRegion& region = s.regions[static_cast<std::size_t>(k) - 1];
            // The same test as in measureSide, where failing it merely left the outline
            // unmeasured.
            if (region.seeds < params_.minArea ||
                std::max(region.box.width, region.box.height) > params_.maxSide)
                continue;
            if (region.found > params_.maxFound * region.pixels) {
                // Found mostly already: not a region of this rule, its outline unmeasured.
                region.outline = 0;
                region.rawA = region.rawB = region.stepA = region.stepB = 0.0;
                continue;
            }
            if (!s.outlined) measureOutline(side, s.a, s.b, s.valid, k, region);
            // Pixels per outline pixel serve as thickness: a 10 x 10 square has 100 to 36, about
            // 2.8, while a line one pixel wide has 1. The smaller value of A and B decides, so the
            // edge must show in both images. A region without outline, such as one filling the
            // frame, is dropped.
            region.kept = region.outline > 0 &&
                          region.pixels >= params_.minThickness * region.outline &&
                          region.seeds >= params_.minSeeds * region.outline &&
                          std::min(region.rawA, region.rawB) >= params_.minDiff &&
                          std::min(region.stepA, region.stepB) >= params_.minStep;
            if (!region.kept) continue;
            const cv::Rect& box = region.box;
            for (int y = box.y; y < box.y + box.height; ++y) {
                const int* l = s.labels.ptr<int>(y);
                std::uint8_t* o = out.ptr<std::uint8_t>(y);
                // Boxes of different regions can overlap, so the label decides and not the box.
                for (int x = box.x; x < box.x + box.width; ++x)
                    if (l[x] == k) o[x] = 255;
            }
        }
        // Rejected regions are listed too, with the increases first and the decreases after them.
        regions_.insert(regions_.end(), s.regions.begin(), s.regions.end());
        s.a.release();
        s.b.release();
        s.valid.release();
    }
}

void LevelChanges::measureOutline(int side, const cv::Mat& a, const cv::Mat& b,
                                  const cv::Mat& valid, int k, LevelRegion& region) {
    Side& s = sides_[side];
    const cv::Mat& labels = s.labels;
    std::vector<float>* steps = s.steps;
    std::vector<float>* spreads = s.spreads;
    for (int i = 0; i < 2; ++i) steps[i].clear(), spreads[i].clear();
    const int r = params_.stepRadius;
    const cv::Rect& box = region.box;
    const int cols = labels.cols, rows = labels.rows;
    for (int y = box.y; y < box.y + box.height; ++y) {
        const int* l = labels.ptr<int>(y);
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (l[x] != k) continue;
            // The frame's edge is no outline: nothing is known beyond it.
            const bool outline = (x > 0 && l[x - 1] != k) || (x + 1 < cols && l[x + 1] != k) ||
                                 (y > 0 && labels.ptr<int>(y - 1)[x] != k) ||
                                 (y + 1 < rows && labels.ptr<int>(y + 1)[x] != k);
            if (!outline) continue;
            // Added to the region's count, so a region must be measured once at most.
            ++region.outline;
            appendWindowStep(
                a, b, rows, cols, x, y, r,
                [&](int v) {
                    const int* lv = labels.ptr<int>(v);
                    return [lv, k](int u) { return lv[u] == k; };
                },
                [&](int v) {
                    const std::uint8_t* ok = valid.ptr<std::uint8_t>(v);
                    return [ok](int u) { return ok[u] != 0; };
                },
                steps, spreads);
        }
    }
    if (steps[0].empty()) return;
    double raw[2], step[2];
    for (int i = 0; i < 2; ++i) {
        raw[i] = windowMedian(steps[i]);
        // The step relative to the spread around it, so texture lowers the score. If the floor
        // were 2, a raw step of 20 would give 21 / 7 = 3 at a spread of 5, but 21 / 3 = 7 at a
        // spread of 1.
        step[i] = (raw[i] + 1.0) / (windowMedian(spreads[i]) + params_.textureFloor);
    }
    region.rawA = raw[0];
    region.rawB = raw[1];
    region.stepA = step[0];
    region.stepB = step[1];
}

}  // namespace scenediff
