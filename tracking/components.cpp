#include "tracking/components.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "numeric/console.h"
#include "numeric/fast_paths.h"
#include "numeric/parallel_strips.h"

namespace scenediff {

const std::array<cv::Scalar, 6> componentColors = {
    cv::Scalar(0, 0, 255, 0),   cv::Scalar(0, 255, 0, 0),   cv::Scalar(255, 0, 0, 0),
    cv::Scalar(0, 255, 255, 0), cv::Scalar(255, 255, 0, 0), cv::Scalar(255, 0, 255, 0),
};

namespace {

// A run of white pixels x0..x1 of one row, and the run it is joined to.
struct Run {
    int x0, x1, y;
    int parent;
};

int rootOf(std::vector<Run>& runs, int i) {
    while (runs[static_cast<std::size_t>(i)].parent != i) {
        Run& r = runs[static_cast<std::size_t>(i)];
        r.parent = runs[static_cast<std::size_t>(r.parent)].parent;  // path halving
        i = r.parent;
    }
    return i;
}

// Bit i set where row[x + i] is non-zero, for i < n (n <= 64).
std::uint64_t whiteBits(const std::uint8_t* row, int x, int n) {
    std::uint64_t bits = 0;
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + i));
        const unsigned z = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        bits |= static_cast<std::uint64_t>(~z & 0xFFFFu) << i;
    }
#endif
    for (; i < n; ++i) bits |= static_cast<std::uint64_t>(row[x + i] != 0) << i;
    return bits;
}

// The runs of non-zero bytes of row[x0..x1-1], as first and one-past-last column, in
// order: 64 columns at a time, each run's ends found as the next set or clear bit.
void rowRuns(const std::uint8_t* row, int x0, int x1, std::vector<std::pair<int, int>>& runs) {
    runs.clear();
    bool inRun = false;
    int start = 0;
    for (int x = x0; x < x1; x += 64) {
        const int n = std::min(64, x1 - x);
        const std::uint64_t white = whiteBits(row, x, n);
        // In the last, shorter block the bits past n are clear: a run still open there
        // ends at bit n, which is x1.
        int pos = 0;
        while (pos < n) {
            const std::uint64_t from = ~0ull << pos;
            const std::uint64_t next = (inRun ? ~white : white) & from;
            if (next == 0) break;
            pos = __builtin_ctzll(next);
            if (inRun)
                runs.emplace_back(start, x + pos);
            else
                start = x + pos;
            inRun = !inRun;
        }
    }
    if (inRun) runs.emplace_back(start, x1);
}

// The white regions of a mask that may be kept, each with its box and its runs.
struct CandidateRegions {
    // The mask's runs inside its frame, in raster order; rowBegin[y] is the first run
    // of row y (rowBegin[h - 1] one past the last), rootOfRun[i] the first run of run
    // i's region, regionOfRoot[i] the candidate whose first run is i (-1: none).
    std::vector<Run> runs;
    std::vector<int> rowBegin, rootOfRun, regionOfRoot;
    std::vector<cv::Rect> boxes;  // the candidates, in the raster order of their first pixels

    // Filled by gatherSpans: region i's runs are spans[firstSpan[i] .. firstSpan[i + 1]).
    struct Span {
        int x0, x1, y;  // columns x0..x1 of row y
    };
    std::vector<int> firstSpan;
    std::vector<Span> spans;
};

// The regions the contour search can keep: the white regions of the mask inside its
// 1-pixel frame (8-connected, as the contour finder joins them) whose bounding box
// passes the aspect limits and whose box area exceeds the area threshold. A region's
// outer contour runs through the centres of its border pixels inside its box, so its
// area is at most (w - 1)(h - 1) < w h, and its box is the region's; a region that
// fails here fails there.
void keptCandidates(const cv::Mat& mask, double threshold, const ComponentLimits& limits,
                    CandidateRegions& out) {
    const int w = mask.cols, h = mask.rows;
    // The runs of rows 1..h-2, in row order: found in strips of rows on OpenCV's
    // threads (the mask was just written by them), then laid end to end; rowBegin[y]
    // is the first run of row y (y = 1..h-1, rowBegin[h - 1] one past the last).
    constexpr int StripRows = 32;
    const int inner = std::max(h - 2, 0);  // rows 1..h-2: row 1 + i is item i of the strips
    const int strips = (inner + StripRows - 1) / StripRows;
    // The scratch is this thread's, kept from call to call; the loops' bodies, which
    // may run on other threads, reach it through these references.
    thread_local std::vector<std::vector<Run>> stripScratch;
    std::vector<std::vector<Run>>& stripRuns = stripScratch;
    std::vector<Run>& runs = out.runs;
    std::vector<int>& rowBegin = out.rowBegin;
    std::vector<int>& rootOfRun = out.rootOfRun;
    std::vector<int>& regionOfRoot = out.regionOfRoot;
    stripRuns.resize(static_cast<std::size_t>(strips));
    forStrips(inner, StripRows, [&](int first, int end) {
        std::vector<std::pair<int, int>> rowSpans;
        std::vector<Run>& out = stripRuns[static_cast<std::size_t>(first / StripRows)];
        out.clear();
        for (int y = 1 + first; y < 1 + end; ++y) {
            rowRuns(mask.ptr<std::uint8_t>(y), 1, w - 1, rowSpans);
            for (const auto& [x, xEnd] : rowSpans) out.push_back({x, xEnd - 1, y, 0});
        }
    });
    // Laid end to end, each strip's runs and row starts on OpenCV's threads, each run
    // its own parent to begin with.
    thread_local std::vector<int> offsetScratch;
    std::vector<int>& offset = offsetScratch;
    offset.assign(static_cast<std::size_t>(strips) + 1, 0);
    for (int k = 0; k < strips; ++k)
        offset[static_cast<std::size_t>(k) + 1] =
            offset[static_cast<std::size_t>(k)] +
            static_cast<int>(stripRuns[static_cast<std::size_t>(k)].size());
    runs.resize(static_cast<std::size_t>(offset[static_cast<std::size_t>(strips)]));
    rowBegin.assign(static_cast<std::size_t>(std::max(h, 1)),
                    offset[static_cast<std::size_t>(strips)]);
    forStrips(inner, StripRows, [&](int first, int end) {
        const std::size_t k = static_cast<std::size_t>(first / StripRows);
        const std::vector<Run>& strip = stripRuns[k];
        int at = offset[k];
        std::size_t i = 0;
        for (int y = 1 + first; y < 1 + end; ++y) {
            rowBegin[static_cast<std::size_t>(y)] = at;
            for (; i < strip.size() && strip[i].y == y; ++i, ++at)
                runs[static_cast<std::size_t>(at)] = {strip[i].x0, strip[i].x1, y, at};
        }
    });
    // Each run joined to the runs of the row above that touch it, diagonals included.
    // A join links the later of two roots under the earlier, so every region's root
    // is its first run whatever order the joins come in: the rows inside each strip
    // are joined on OpenCV's threads (they touch that strip's runs alone), then the
    // first row of each strip to the row above it.
    auto joinRow = [&](int y) {
        int p = rowBegin[static_cast<std::size_t>(y - 1)];
        const int prevEnd = rowBegin[static_cast<std::size_t>(y)];
        const int end = rowBegin[static_cast<std::size_t>(y + 1)];
        for (int me = prevEnd; me < end; ++me) {
            const int x = runs[static_cast<std::size_t>(me)].x0;
            const int xEnd = runs[static_cast<std::size_t>(me)].x1 + 1;
            while (p < prevEnd && runs[static_cast<std::size_t>(p)].x1 < x - 1) ++p;
            for (int q = p; q < prevEnd && runs[static_cast<std::size_t>(q)].x0 <= xEnd; ++q) {
                const int a = rootOf(runs, q), b = rootOf(runs, me);
                if (a != b) runs[static_cast<std::size_t>(std::max(a, b))].parent = std::min(a, b);
            }
        }
    };
    forStrips(inner, StripRows, [&](int first, int end) {
        for (int y = 2 + first; y < 1 + end; ++y) joinRow(y);
    });
    for (int k = 1; k < strips; ++k) joinRow(1 + k * StripRows);
    // Boxes per region, kept at its root (the region's first run).
    struct Box {
        int x0, x1, y0, y1;
    };
    thread_local std::vector<Box> boxes;
    boxes.resize(runs.size());
    rootOfRun.resize(runs.size());
    // A run's parent always comes before it, so one pass in order finds every root.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        const std::size_t root =
            r.parent == static_cast<int>(i)
                ? i
                : static_cast<std::size_t>(rootOfRun[static_cast<std::size_t>(r.parent)]);
        rootOfRun[i] = static_cast<int>(root);
        Box& b = boxes[root];
        if (root == i)
            b = {r.x0, r.x1, r.y, r.y};
        else {
            b.x0 = std::min(b.x0, r.x0);
            b.x1 = std::max(b.x1, r.x1);
            b.y1 = std::max(b.y1, r.y);
        }
    }
    // The candidates in the order of their roots, which is the raster order of their
    // first pixels.
    regionOfRoot.assign(runs.size(), -1);
    out.boxes.clear();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].parent != static_cast<int>(i)) continue;
        const Box& b = boxes[i];
        const int bw = b.x1 - b.x0 + 1, bh = b.y1 - b.y0 + 1;
        const float aspect = static_cast<float>(static_cast<double>(bh) / static_cast<double>(bw));
        if (static_cast<double>(bw) * static_cast<double>(bh) > threshold &&
            aspect > limits.minAspect && aspect < limits.maxAspect) {
            regionOfRoot[i] = static_cast<int>(out.boxes.size());
            out.boxes.emplace_back(b.x0, b.y0, bw, bh);
        }
    }
}

// Each candidate's runs, in raster order.
void gatherSpans(CandidateRegions& out) {
    const std::vector<Run>& runs = out.runs;
    const std::vector<int>& rootOfRun = out.rootOfRun;
    const std::vector<int>& regionOfRoot = out.regionOfRoot;
    out.firstSpan.assign(out.boxes.size() + 1, 0);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int region = regionOfRoot[static_cast<std::size_t>(rootOfRun[i])];
        if (region >= 0) ++out.firstSpan[static_cast<std::size_t>(region) + 1];
    }
    for (std::size_t k = 1; k < out.firstSpan.size(); ++k) out.firstSpan[k] += out.firstSpan[k - 1];
    out.spans.resize(static_cast<std::size_t>(out.firstSpan.back()));
    thread_local std::vector<int> fillScratch;
    std::vector<int>& next = fillScratch;
    next.assign(out.firstSpan.begin(), out.firstSpan.end() - 1);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int region = regionOfRoot[static_cast<std::size_t>(rootOfRun[i])];
        if (region < 0) continue;
        out.spans[static_cast<std::size_t>(next[static_cast<std::size_t>(region)]++)] = {
            runs[i].x0, runs[i].x1, runs[i].y};
    }
}

// The candidates into work (the mask's size, 255 on their runs, else 0), strips of
// rows on OpenCV's threads. Leaving whole regions out changes no other region's
// contours (no pixel of one is a neighbour of another), nor the order of the rest.
void paintCandidates(const CandidateRegions& c, cv::Mat& work) {
    const int w = work.cols, h = work.rows;
    forStrips(h, 32, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            std::uint8_t* row = work.ptr<std::uint8_t>(y);
            std::memset(row, 0, static_cast<std::size_t>(w));
            if (y < 1 || y >= h - 1) continue;
            for (int i = c.rowBegin[static_cast<std::size_t>(y)];
                 i < c.rowBegin[static_cast<std::size_t>(y + 1)]; ++i) {
                const Run& r = c.runs[static_cast<std::size_t>(i)];
                if (c.regionOfRoot[static_cast<std::size_t>(
                        c.rootOfRun[static_cast<std::size_t>(i)])] >= 0)
                    std::memset(row + r.x0, 255, static_cast<std::size_t>(r.x1 - r.x0 + 1));
            }
        }
    });
}

// The contours of one candidate region, as the contour finder gives them for the
// whole mask: its outer contour (the one without a parent) and its holes.
struct RegionContours {
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    int outer = -1;  // -1 when the finder did not give exactly one outer contour
};

// Searches region k alone, drawn into a black canvas of its box and a 1-pixel frame,
// with the contour points moved back into the mask's coordinates. The finder traces
// each border from the pixel where its raster scan meets it; no pixel of another
// region neighbours this one, and the region's own pixels are met in the same order
// as in the whole mask, so its contours are the ones the whole search gives.
void traceRegion(const CandidateRegions& regions, std::size_t k, RegionContours& out) {
    const cv::Rect box = regions.boxes[k];
    cv::Mat canvas(box.height + 2, box.width + 2, CV_8UC1, cv::Scalar(0));
    for (int i = regions.firstSpan[k]; i < regions.firstSpan[k + 1]; ++i) {
        const CandidateRegions::Span& run = regions.spans[static_cast<std::size_t>(i)];
        std::memset(canvas.ptr<std::uint8_t>(run.y - box.y + 1) + (run.x0 - box.x + 1), 255,
                    static_cast<std::size_t>(run.x1 - run.x0 + 1));
    }
    cv::findContours(canvas, out.contours, out.hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE,
                     cv::Point(box.x - 1, box.y - 1));
    out.outer = -1;
    for (std::size_t i = 0; i < out.hierarchy.size(); ++i) {
        if (out.hierarchy[i][3] >= 0) continue;
        if (out.outer >= 0) {
            out.outer = -1;
            return;
        }
        out.outer = static_cast<int>(i);
    }
}

}  // namespace

int extractComponents(cv::Mat& mask, ObjectTable& objects, int capacity, cv::Mat& display,
                      const ComponentLimits& limits, bool draw) {
    CV_Assert(mask.type() == CV_8UC1);
    const int slots = std::clamp(capacity, 0, ObjectCapacity);
    const double threshold =
        static_cast<double>(mask.cols) * static_cast<double>(mask.rows) * limits.minAreaFraction;

    // The fast form leaves out of the search the regions whose box already rules
    // them out. On OpenCV's threads it traces each of the others alone, side by side;
    // the finder lists outer contours in the reverse of its raster scan, which meets
    // each region at its first pixel, so the candidates are taken from the last one
    // back. On one thread a search of the whole mask costs less than a search per
    // region (the boxes of real masks cover about the whole frame together).
    // The candidates are this thread's, kept from call to call; the loop's body, which
    // may run on other threads, reaches them through the reference.
    thread_local CandidateRegions candidateScratch;
    CandidateRegions& candidates = candidateScratch;
    std::vector<RegionContours> traced;
    const bool fast = fastPaths() && mask.cols >= 3 && mask.rows >= 3;
    bool perRegion = false;
    if (fast) {
        keptCandidates(mask, threshold, limits, candidates);
        if (cv::getNumThreads() > 1 && !candidates.boxes.empty()) {
            gatherSpans(candidates);
            traced.resize(candidates.boxes.size());
        }
        // Inside OpenCV's loop the finder's own parallel threshold runs on the thread
        // that calls it (see below).
        if (!traced.empty()) {
            // Largest boxes first, one region to a task: the largest region takes
            // longest, and started last it would keep the others waiting.
            std::vector<int> order(traced.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return candidates.boxes[static_cast<std::size_t>(a)].area() >
                       candidates.boxes[static_cast<std::size_t>(b)].area();
            });
            cv::parallel_for_(
                cv::Range(0, static_cast<int>(order.size())),
                [&](const cv::Range& range) {
                    for (int i = range.start; i < range.end; ++i) {
                        const std::size_t k =
                            static_cast<std::size_t>(order[static_cast<std::size_t>(i)]);
                        traceRegion(candidates, k, traced[k]);
                    }
                },
                static_cast<double>(order.size()));
        }
        perRegion =
            !traced.empty() && std::all_of(traced.begin(), traced.end(),
                                           [](const RegionContours& r) { return r.outer >= 0; });
    }

    // The contour finder treats the image's outer frame as background: the whole
    // search runs on a copy with that frame cleared, so regions touching the border
    // are closed off there, or in the fast form on the candidates alone (which lie
    // inside the frame). The copy's storage is kept from call to call (one per thread).
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    if (!perRegion) {
        thread_local cv::Mat work;
        if (fast) {
            work.create(mask.size(), CV_8UC1);
            paintCandidates(candidates, work);
        } else {
            mask.copyTo(work);
        }
        if (!work.empty() && !fast) {
            work.row(0).setTo(0);
            work.row(work.rows - 1).setTo(0);
            work.col(0).setTo(0);
            work.col(work.cols - 1).setTo(0);
        }
        // The finder first binarises its copy with cv::threshold, a parallel loop over
        // the whole image; woken for a few microseconds of work, the pool's workers
        // then spin beside this serial stage and slow it (3.5 CPUs busy and 1.4
        // million context switches in 3 s of extraction on default threads, against 1
        // CPU on one thread). OpenCV runs a loop started inside another one serially,
        // so the search runs as the body of a loop of one element, on this thread. The
        // contours do not depend on how the threshold is split.
        if (!work.empty())
            cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
                cv::findContours(work, contours, hierarchy, cv::RETR_CCOMP,
                                 cv::CHAIN_APPROX_SIMPLE);
            });
    }

    if (draw) {
        display.create(mask.size(), CV_8UC3);
        display.setTo(cv::Scalar::all(0));
    }

    consolePrintf("Region Size threshold is %lf\n", threshold);

    int k = 0;
    // Outer contour i of a list; false once the table is full.
    auto consider = [&](const std::vector<std::vector<cv::Point>>& list,
                        const std::vector<cv::Vec4i>& links, int i) {
        const std::vector<cv::Point>& contour = list[static_cast<std::size_t>(i)];
        const cv::Rect box = cv::boundingRect(contour);
        const float aspect =
            static_cast<float>(static_cast<double>(box.height) / static_cast<double>(box.width));
        const double area = std::fabs(cv::contourArea(contour));
        if (!(area > threshold && aspect > limits.minAspect && aspect < limits.maxAspect))
            return true;

        if (k == slots) {
            std::fprintf(stderr,
                         "extractComponents: more regions kept than the %d table slots; "
                         "the rest are dropped\n",
                         slots);
            return false;
        }
        // Drawn with its holes (one level down) so a ring stays open in the middle.
        if (draw)
            cv::drawContours(display, list, i, componentColors[static_cast<std::size_t>(k) % 6],
                             cv::FILLED, cv::LINE_8, links, 1);
        consolePrintf("Filtered Region %d: Size  is %lf aspect is %lf \n", k, area,
                      static_cast<double>(aspect));

        TrackedObject& slot = objects[static_cast<std::size_t>(k)];
        slot.area = static_cast<int>(area);
        slot.aspect = aspect;
        slot.box = box;
        slot.cx = box.x + box.width / 2;
        slot.cy = box.y + box.height / 2;
        slot.valid = true;
        ++k;
        return true;
    };
    if (perRegion) {
        for (std::size_t r = traced.size(); r-- > 0;)
            if (!consider(traced[r].contours, traced[r].hierarchy, traced[r].outer)) break;
    } else {
        // Top level only, in the finder's order; holes hang below and are not visited.
        for (int i = contours.empty() ? -1 : 0; i >= 0;
             i = hierarchy[static_cast<std::size_t>(i)][0])
            if (!consider(contours, hierarchy, i)) break;
    }
    consolePrintf("There are a total of %d components above min size & shape.\n", k);
    return k;
}

}  // namespace scenediff
