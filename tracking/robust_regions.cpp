#include "tracking/robust_regions.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "numeric/console.h"
#include "tracking/components.h"
#include "tracking/region_check.h"

namespace scenediff {
namespace {

struct Group {
    cv::Rect box;
    std::vector<int> labels;  // the mask's components it holds
    int filled = 0;           // pixel count with its holes filled
};

// One labelled piece of the mask: its pixel count, the corners of its box and the
// column of its first pixel in raster order (in its top row).
struct Piece {
    int area = 0;
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    int first = 0;
};

// Each label's pixel count and box into pieces[label] (count entries; label 0 is the
// background and stays empty). Only the mask's set pixels are visited: a motion mask
// is mostly empty, and OpenCV's own statistics pass costs ten times the labelling.
void measurePieces(const cv::Mat& mask, const cv::Mat& labels, int count,
                   std::vector<Piece>& pieces) {
    pieces.assign(static_cast<std::size_t>(std::max(count, 0)), Piece{});
    for (int y = 0; y < mask.rows; ++y) {
        const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        const int* l = labels.ptr<int>(y);
        int x = 0;
        while (x < mask.cols) {
            // Eight empty mask bytes at a time.
            if (x + 8 <= mask.cols) {
                std::uint64_t word;
                std::memcpy(&word, m + x, sizeof word);
                if (word == 0) {
                    x += 8;
                    continue;
                }
            }
            if (m[x] != 0 && l[x] > 0 && l[x] < count) {
                Piece& p = pieces[static_cast<std::size_t>(l[x])];
                if (p.area == 0) {
                    p.x0 = p.x1 = p.first = x;
                    p.y0 = p.y1 = y;
                } else {
                    p.x0 = std::min(p.x0, x);
                    p.x1 = std::max(p.x1, x);
                    p.y1 = y;  // rows come in order
                }
                ++p.area;
            }
            ++x;
        }
    }
}

// Whether two boxes overlap or come within gap pixels of each other along both axes.
bool near(const cv::Rect& a, const cv::Rect& b, int gap) {
    return a.x <= b.x + b.width - 1 + gap + 1 && b.x <= a.x + a.width - 1 + gap + 1 &&
           a.y <= b.y + b.height - 1 + gap + 1 && b.y <= a.y + a.height - 1 + gap + 1;
}

// The group's pixels with holes filled, as a 0/255 image of its box, and their count;
// with step 2 the labels are of the half-size mask (the box, of the full size, has even
// corners), the image is of the box's half and the count of the full size.
int fillGroup(const cv::Mat& labels, const Group& g, int step, cv::Mat& filled) {
    const cv::Rect box(g.box.x / step, g.box.y / step, g.box.width / step, g.box.height / step);
    // One pixel of border, so that the outside is one region for the flood fill.
    cv::Mat canvas(box.height + 2, box.width + 2, CV_8UC1, cv::Scalar::all(0));
    for (int y = 0; y < box.height; ++y) {
        const int* l = labels.ptr<int>(box.y + y) + box.x;
        std::uint8_t* c = canvas.ptr<std::uint8_t>(y + 1) + 1;
        for (int x = 0; x < box.width; ++x)
            if (l[x] > 0 && std::binary_search(g.labels.begin(), g.labels.end(), l[x])) c[x] = 255;
    }
    cv::Mat outside = canvas.clone();
    cv::floodFill(outside, cv::Point(0, 0), cv::Scalar(128), nullptr, cv::Scalar(), cv::Scalar(),
                  4);
    // Inside the group or a hole of it: everything the outside's fill did not reach.
    filled = outside(cv::Rect(1, 1, box.width, box.height)) != 128;
    return cv::countNonZero(filled) * step * step;
}

// The half-size region of the mask's pixels of the given labels within box (full size);
// labels of the full-size mask (step 1) are read at even positions, those of the
// half-size mask (step 2) as they are.
cv::Rect halfRegion(const cv::Mat& labels, const std::vector<int>& held, cv::Rect box,
                    cv::Size half, int step, cv::Mat& region) {
    const int scale = 3 - step;  // label pixels per half-size pixel
    const cv::Rect hb = cv::Rect(box.x / 2, box.y / 2, (box.x + box.width + 1) / 2 - box.x / 2,
                                 (box.y + box.height + 1) / 2 - box.y / 2) &
                        cv::Rect(0, 0, half.width, half.height);
    region.create(hb.size(), CV_8UC1);
    for (int y = 0; y < hb.height; ++y) {
        std::uint8_t* r = region.ptr<std::uint8_t>(y);
        const int fy = scale * (hb.y + y);
        const int* l = fy < labels.rows ? labels.ptr<int>(fy) : nullptr;
        for (int x = 0; x < hb.width; ++x) {
            const int fx = scale * (hb.x + x);
            r[x] = l != nullptr && fx < labels.cols && l[fx] > 0 &&
                           std::binary_search(held.begin(), held.end(), l[fx])
                       ? 255
                       : 0;
        }
    }
    return hb;
}

}  // namespace

int extractRobustRegions(const cv::Mat& mask, ObjectTable& objects, int capacity, cv::Mat& display,
                         const RegionLimits& limits, bool draw, const RegionEvidence* evidence,
                         int* explained, const cv::Mat* half) {
    CV_Assert(mask.type() == CV_8UC1);
    // 8-connected pieces, their boxes and areas, the holes their 4-connected outside
    // leaves and the gaps between boxes all scale exactly through a 2x2 repetition:
    // the work is done on the half-size mask and its measures doubled.
    const bool halved = half != nullptr && half->type() == CV_8UC1 && !half->empty() &&
                        half->cols * 2 == mask.cols && half->rows * 2 == mask.rows;
    const cv::Mat& source = halved ? *half : mask;
    const int step = halved ? 2 : 1;
    if (explained != nullptr) *explained = 0;
    const int slots = std::max(0, std::min(capacity, ObjectCapacity));
    const double frame = static_cast<double>(mask.cols) * static_cast<double>(mask.rows);
    const double threshold = frame * limits.minAreaFraction;
    if (draw) {
        display.create(mask.size(), CV_8UC3);
        display.setTo(cv::Scalar::all(0));
    }
    consolePrintf("Region Size threshold is %lf\n", threshold);

    cv::Mat labels;
    const int count = source.empty() ? 0 : cv::connectedComponents(source, labels, 8);
    std::vector<Piece> pieces;
    measurePieces(source, labels, count, pieces);
    std::vector<int> byFirst;  // labels in the raster order of their first pixels
    for (int l = 1; l < count; ++l) byFirst.push_back(l);
    if (halved)
        // The full-size labels follow the first pixels' raster order, which the half
        // size keeps; its own labels need not (the labelling visits blocks of pixels).
        std::stable_sort(byFirst.begin(), byFirst.end(), [&](int p, int q) {
            const Piece& a = pieces[static_cast<std::size_t>(p)];
            const Piece& b = pieces[static_cast<std::size_t>(q)];
            return a.y0 != b.y0 ? a.y0 < b.y0 : a.first < b.first;
        });
    std::vector<Group> groups;
    for (const int l : byFirst) {
        const Piece& p = pieces[static_cast<std::size_t>(l)];
        if (static_cast<double>(p.area) * step * step < frame * limits.minPieceFraction) continue;
        groups.push_back(
            {cv::Rect(step * p.x0, step * p.y0, step * (p.x1 - p.x0 + 1), step * (p.y1 - p.y0 + 1)),
             {l}});
    }
    // Each piece first on its own, with the ring's gain and offset alone: a piece the
    // look explains joins no object, or a look's scattered pieces (a toon render's
    // bands) chain into one box over the frame that swallows the objects among them.
    // (Steps are not excused here: a piece along an object's own edge lies within the
    // step reach of that edge in both views.)
    cv::Mat region;
    if (evidence != nullptr && limits.explainedRatio > 0.0 && limits.testPieces) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const cv::Rect hb = halfRegion(labels, groups[i].labels, groups[i].box,
                                           evidence->a.size(), step, region);
            RegionFit fit;
            if (fitRegion(*evidence, region, hb, fit) &&
                regionExplained(fit, limits.explainedRatio, false)) {
                if (explained != nullptr) ++*explained;
                continue;
            }
            if (kept != i) groups[kept] = std::move(groups[i]);
            ++kept;
        }
        groups.resize(kept);
    }
    // Merged until no two groups are near: a merged box may reach a third piece.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < groups.size(); ++i)
            for (std::size_t j = i + 1; j < groups.size(); ++j)
                if (near(groups[i].box, groups[j].box, limits.mergeGap)) {
                    groups[i].box |= groups[j].box;
                    groups[i].labels.insert(groups[i].labels.end(), groups[j].labels.begin(),
                                            groups[j].labels.end());
                    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(j));
                    merged = true;
                    j = i;  // the grown box is compared with every later group again
                }
    }
    std::vector<cv::Mat> fills(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::sort(groups[i].labels.begin(), groups[i].labels.end());
        groups[i].filled = fillGroup(labels, groups[i], step, fills[i]);
    }
    std::vector<std::size_t> order(groups.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Largest first, ties in raster order of the box: a full table keeps the largest.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
        return groups[p].filled > groups[q].filled;
    });

    int k = 0;
    for (const std::size_t i : order) {
        const Group& g = groups[i];
        const float aspect = static_cast<float>(static_cast<double>(g.box.height) /
                                                static_cast<double>(g.box.width));
        const double area = g.filled;
        if (!(area > threshold && aspect > limits.minAspect && aspect < limits.maxAspect &&
              g.box.width >= limits.minSide && g.box.height >= limits.minSide))
            continue;
        // The ring's photometric fit explains it: a look, not an object.
        if (evidence != nullptr && limits.explainedRatio > 0.0) {
            const cv::Rect hb =
                halfRegion(labels, g.labels, g.box, evidence->a.size(), step, region);
            RegionFit fit;
            if (fitRegion(*evidence, region, hb, fit) &&
                regionExplained(fit, limits.explainedRatio)) {
                if (explained != nullptr) ++*explained;
                continue;
            }
        }
        if (k == slots) {
            std::fprintf(stderr,
                         "extractRobustRegions: more regions kept than the %d table slots; "
                         "the rest are dropped\n",
                         slots);
            break;
        }
        if (draw) {
            cv::Mat fill = fills[i];
            if (halved) cv::resize(fills[i], fill, g.box.size(), 0, 0, cv::INTER_NEAREST);
            display(g.box).setTo(componentColors[static_cast<std::size_t>(k) % 6], fill);
        }
        consolePrintf("Filtered Region %d: Size  is %lf aspect is %lf \n", k, area,
                      static_cast<double>(aspect));
        TrackedObject& slot = objects[static_cast<std::size_t>(k)];
        slot.area = g.filled;
        slot.aspect = aspect;
        slot.box = g.box;
        slot.cx = g.box.x + g.box.width / 2;
        slot.cy = g.box.y + g.box.height / 2;
        slot.valid = true;
        ++k;
    }
    consolePrintf("There are a total of %d components above min size & shape.\n", k);
    return k;
}

}  // namespace scenediff
