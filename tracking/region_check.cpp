/*
 * Fits a gain and offset from view A to view B on the valid background around one region's box,
 * then measures how far that line misses inside the region. Two passes cover the same grown box:
 * the first gathers the ring's moments, and the second needs the finished fit to sum residuals.
 * The optional colour block repeats both passes at half size and reuses the gray stage's ring
 * mask, core and noise term. The caller's RegionFit is written only after the last check that can
 * return false, and regionExplained turns it into a verdict.
 */
#include "tracking/region_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>

namespace scenediff {
namespace {

// The step ratios of a region without a core: larger than any limit.
constexpr double NoStep = 1e9;

}  // namespace

// The box may stick out of the frame, but region must have the unclipped box's size, since its
// pixels are addressed from box's own origin. The colour fields are written only when enough
// colour pixels are found, so pass a fresh RegionFit to have them read 0 otherwise.
bool fitRegion(const RegionEvidence& e, const cv::Mat& region, cv::Rect box, RegionFit& fit) {
    CV_Assert(e.a.type() == CV_32FC1 && e.b.type() == CV_32FC1 && e.valid.type() == CV_8UC1 &&
              e.mask.type() == CV_8UC1 && e.a.size() == e.b.size() &&
              e.a.size() == e.valid.size() && e.a.size() == e.mask.size() &&
              region.type() == CV_8UC1 && region.size() == box.size());
    const cv::Rect frame(0, 0, e.a.cols, e.a.rows);
    const cv::Rect inBox = box & frame;
    if (inBox.empty()) return false;
    // A 40 x 20 box gets a margin of 10; an 8 x 8 box would get 2 and is raised to 3.
    const int margin = std::max(3, std::max(box.width, box.height) / 4);
    const cv::Rect outer =
        cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
        frame;
    // Not ring: the mask's pixels and 2 px around them, and the box itself (the parts
    // of an object the mask missed are no background to fit on).
    cv::Mat near;
    cv::dilate(e.mask(outer), near, cv::Mat(), cv::Point(-1, -1), 2);
    // Marking the whole box makes ring and inside disjoint: a pixel with near at 0 is never a
    // region pixel, so both later passes can test them independently.
    near(cv::Rect(inBox.x - outer.x, inBox.y - outer.y, inBox.width, inBox.height)).setTo(255);

    // Ring sums: the fit's moments.
    double n = 0.0, sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0;
    for (int y = 0; y < outer.height; ++y) {
        const float* pa = e.a.ptr<float>(outer.y + y) + outer.x;
        const float* pb = e.b.ptr<float>(outer.y + y) + outer.x;
        const std::uint8_t* v = e.valid.ptr<std::uint8_t>(outer.y + y) + outer.x;
        const std::uint8_t* m = near.ptr<std::uint8_t>(y);
        for (int x = 0; x < outer.width; ++x)
            if (v[x] && !m[x]) {
                const double a = pa[x], b = pb[x];
                n += 1.0;
                sa += a;
                sb += b;
                saa += a * a;
                sbb += b * b;
            }
    }
    // Also keeps the divisions by n below defined when the ring is empty.
    if (n < 8.0) return false;
    const double ma = sa / n, mb = sb / n;
    // On a flat ring, rounding can take the difference slightly below zero, which would feed a
    // negative number into the square roots.
    const double varA = std::max(0.0, saa / n - ma * ma);
    const double varB = std::max(0.0, sbb / n - mb * mb);
    const double lambda = (e.noise + 1.0) * (e.noise + 1.0);
    // With noise 1, lambda is 4; ring variances 5 in A and 32 in B then give sqrt(36 / 9) = 2. The
    // lower clamp keeps the gain positive, which the range tests below rely on for lo <= hi.
    const double gain = std::clamp(std::sqrt((varB + lambda) / (varA + lambda)), 0.25, 4.0);
    const double offset = mb - gain * ma;

    // A's smallest and largest level within RegionStepReach pixels of each pixel of the
    // box (the box's edge repeated outwards).
    const cv::Mat k = cv::getStructuringElement(
        cv::MORPH_RECT, cv::Size(2 * RegionStepReach + 1, 2 * RegionStepReach + 1));
    // Both are indexed from inBox's origin, while region and core are indexed from box's; the two
    // differ when the box is clipped at the left or top.
    cv::Mat lowA, highA;
    cv::erode(e.a(inBox), lowA, k, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::dilate(e.a(inBox), highA, k, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    // The region's core: its pixels farther than the reach from its outside. Nearer,
    // A's range takes in the levels across the region's own edge, which for an object
    // are the background's that the other view shows; a region all edge (a thin
    // object) has no core, and steps explain nothing of it.
    cv::Mat core;
    // The zero border counts everything beyond the box as outside the region; OpenCV's default
    // border would leave pixels at the box's edge uneroded. A region filling a 10 x 10 box keeps a
    // 6 x 6 core, one filling 5 x 5 a single pixel.
    cv::erode(region, core, k, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));

    double ringSq = 0.0, inSq = 0.0, inN = 0.0, stepSq = 0.0, coreN = 0.0, inA = 0.0, inB = 0.0;
    for (int y = 0; y < outer.height; ++y) {
        const int fy = outer.y + y;
        const float* pa = e.a.ptr<float>(fy) + outer.x;
        const float* pb = e.b.ptr<float>(fy) + outer.x;
        const std::uint8_t* v = e.valid.ptr<std::uint8_t>(fy) + outer.x;
        const std::uint8_t* m = near.ptr<std::uint8_t>(y);
        const bool inRows = fy >= inBox.y && fy < inBox.y + inBox.height;
        // Null marks rows outside the clipped box, where region has no row to read.
        const std::uint8_t* r = inRows ? region.ptr<std::uint8_t>(fy - box.y) : nullptr;
        for (int x = 0; x < outer.width; ++x) {
            if (!v[x]) continue;
            const double d = pb[x] - (gain * pa[x] + offset);
            if (!m[x]) ringSq += d * d;
            const int fx = outer.x + x;
            if (r != nullptr && fx >= inBox.x && fx < inBox.x + inBox.width && r[fx - box.x]) {
                inSq += d * d;
                inN += 1.0;
                inA += pa[x];
                inB += pb[x];
                // Skips only the step sums; the pixel already counts towards insideRms and the
                // inside means.
                if (!core.at<std::uint8_t>(fy - box.y, fx - box.x)) continue;
                // B's level to the range the ring's fit makes of A's levels nearby.
                coreN += 1.0;
                const double lo = gain * lowA.at<float>(fy - inBox.y, fx - inBox.x) + offset;
                const double hi = gain * highA.at<float>(fy - inBox.y, fx - inBox.x) + offset;
                // Distance to the range, not to the fitted value: for a range of 90 to 110, a B
                // level of 120 gives 10, 85 gives 5 and 100 gives 0.
                const double s = pb[x] < lo ? lo - pb[x] : pb[x] > hi ? pb[x] - hi : 0.0;
                stepSq += s * s;
            }
        }
    }
    if (inN < 8.0) return false;
    if (e.colourA != nullptr && e.colourB != nullptr && !e.colourA->empty()) {
        const cv::Mat& ca = *e.colourA;
        const cv::Mat& cb = *e.colourB;
        CV_Assert(ca.type() == CV_8UC3 && cb.type() == CV_8UC3 && ca.size() == cb.size());
        // The outer box at that size, each of its pixels read at (2x, 2y) of the others.
        const cv::Rect q =
            cv::Rect((outer.x + 1) / 2, (outer.y + 1) / 2, outer.width / 2, outer.height / 2) &
            cv::Rect(0, 0, ca.cols, ca.rows);
        double cn = 0.0, cs[3][4] = {};  // per channel: sum a, b, aa, bb
        // Classifies a colour pixel by the gray pixel it stands for; an invalid one is neither
        // ring nor inside. No lower bound is tested because q's origin rounds up: outer.x = 7
        // gives q.x = 4, which reads column 8.
        auto member = [&](int qx, int qy, bool& ring, bool& inside) {
            const int hx = 2 * qx, hy = 2 * qy;
            ring = inside = false;
            if (hx >= outer.x + outer.width || hy >= outer.y + outer.height) return;
            if (!e.valid.at<std::uint8_t>(hy, hx)) return;
            ring = !near.at<std::uint8_t>(hy - outer.y, hx - outer.x);
            inside = hx >= inBox.x && hx < inBox.x + inBox.width && hy >= inBox.y &&
                     hy < inBox.y + inBox.height && region.at<std::uint8_t>(hy - box.y, hx - box.x);
        };
        for (int y = q.y; y < q.y + q.height; ++y)
            for (int x = q.x; x < q.x + q.width; ++x) {
                bool ring, inside;
                member(x, y, ring, inside);
                if (!ring) continue;
                const cv::Vec3b pa = ca.at<cv::Vec3b>(y, x), pb = cb.at<cv::Vec3b>(y, x);
                cn += 1.0;
                for (int c = 0; c < 3; ++c) {
                    cs[c][0] += pa[c];
                    cs[c][1] += pb[c];
                    cs[c][2] += double(pa[c]) * pa[c];
                    cs[c][3] += double(pb[c]) * pb[c];
                }
            }
        // With too few ring pixels in colour, the gray result still stands alone. Passing this
        // test also means q is not empty, so the crops below have pixels.
        if (cn >= 8.0) {
            double g[3], o[3];
            for (int c = 0; c < 3; ++c) {
                const double mca = cs[c][0] / cn, mcb = cs[c][1] / cn;
                const double va = std::max(0.0, cs[c][2] / cn - mca * mca);
                const double vb = std::max(0.0, cs[c][3] / cn - mcb * mcb);
                g[c] = std::clamp(std::sqrt((vb + lambda) / (va + lambda)), 0.25, 4.0);
                o[c] = mcb - g[c] * mca;
            }
            // The same range at this size: half the reach.
            const int reach = 2 * (RegionStepReach / 2) + 1;
            const cv::Mat kq = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(reach, reach));
            cv::Mat lowC, highC;
            // OpenCV filters each channel apart, so the three minima at a pixel may come from
            // different neighbours.
            cv::erode(ca(q), lowC, kq, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
            cv::dilate(ca(q), highC, kq, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
            double rq = 0.0, iq = 0.0, in = 0.0, sq = 0.0, cq = 0.0;
            for (int y = q.y; y < q.y + q.height; ++y)
                for (int x = q.x; x < q.x + q.width; ++x) {
                    bool ring, inside;
                    member(x, y, ring, inside);
                    if (!ring && !inside) continue;
                    const cv::Vec3b pa = ca.at<cv::Vec3b>(y, x), pb = cb.at<cv::Vec3b>(y, x);
                    double d2 = 0.0;
                    for (int c = 0; c < 3; ++c) {
                        const double d = pb[c] - (g[c] * pa[c] + o[c]);
                        d2 += d * d;
                    }
                    // Averages over the channels, so colour residuals stay on the scale of gray
                    // levels: misses of 3, 0 and 6 give 45 / 3 = 15.
                    if (ring) rq += d2 / 3.0;
                    if (!inside) continue;
                    iq += d2 / 3.0;
                    in += 1.0;
                    // Being inside already puts (2x, 2y) within the box, so this lookup stays
                    // within core.
                    if (!core.at<std::uint8_t>(2 * y - box.y, 2 * x - box.x)) continue;
                    cq += 1.0;
                    const cv::Vec3b lo = lowC.at<cv::Vec3b>(y - q.y, x - q.x);
                    const cv::Vec3b hi = highC.at<cv::Vec3b>(y - q.y, x - q.x);
                    double s2 = 0.0;
                    for (int c = 0; c < 3; ++c) {
                        const double l = g[c] * lo[c] + o[c], h = g[c] * hi[c] + o[c];
                        const double s = pb[c] < l ? l - pb[c] : pb[c] > h ? pb[c] - h : 0.0;
                        s2 += s * s;
                    }
                    sq += s2 / 3.0;
                }
            if (in >= 2.0) {
                const double den = std::sqrt(rq / cn) + e.noise + 1.0;
                fit.colourRatio = std::sqrt(iq / in) / den;
                // NoStep exceeds the limit in regionExplained, so a region without enough colour
                // core cannot pass on its steps.
                fit.colourStepRatio = cq >= 2.0 ? std::sqrt(sq / cq) / den : NoStep;
            }
        }
    }
    fit.gain = gain;
    fit.offset = offset;
    fit.ringRms = std::sqrt(ringSq / n);
    fit.insideRms = std::sqrt(inSq / inN);
    fit.ratio = fit.insideRms / (fit.ringRms + e.noise + 1.0);
    fit.stepRatio =
        coreN >= 8.0 ? std::sqrt(stepSq / coreN) / (fit.ringRms + e.noise + 1.0) : NoStep;
    // Taking the larger view means a low value needs the region to blend in in both. An inside
    // mean of 130 against a ring mean of 100, with spread 9 and noise 2, gives 30 / 12 = 2.5.
    fit.standOut = std::max(std::fabs(inA / inN - ma) / (std::sqrt(varA) + e.noise + 1.0),
                            std::fabs(inB / inN - mb) / (std::sqrt(varB) + e.noise + 1.0));
    fit.insidePixels = static_cast<int>(inN);
    fit.ringPixels = static_cast<int>(n);
    return true;
}

}  // namespace scenediff
