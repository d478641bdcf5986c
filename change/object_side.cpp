#include "change/object_side.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "change/window_step.h"

namespace scenediff {

const char* sideName(ObjectSide side) {
    switch (side) {
        case ObjectSide::Camera:
            return "camera";
        case ObjectSide::Render:
            return "render";
        case ObjectSide::Both:
            return "both";
        case ObjectSide::Unknown:
            break;
    }
    return "";
}

ObjectSide objectSide(const cv::Mat& a, const cv::Mat& b, const cv::Mat& valid, const cv::Mat& mask,
                      cv::Rect box, double noise, SideContrast* contrast, const cv::Mat* grayMask) {
    CV_Assert(a.type() == CV_32FC1 && b.type() == CV_32FC1 && valid.type() == CV_8UC1 &&
              mask.type() == CV_8UC1 && a.size() == b.size() && a.size() == valid.size() &&
              a.size() == mask.size());
    const cv::Rect frame(0, 0, a.cols, a.rows);
    box &= frame;
    if (box.empty()) return ObjectSide::Unknown;
    const int margin = std::max(3, std::max(box.width, box.height) / 4);
    const cv::Rect outer =
        cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
        frame;
    // Region: the mask's pixels in the box. Ring: valid pixels of the grown box away
    // from the mask (dilated by 2, so the region's own blurred edge is not ring).
    cv::Mat region = cv::Mat::zeros(outer.size(), CV_8UC1);
    const cv::Rect inner(box.x - outer.x, box.y - outer.y, box.width, box.height);
    cv::bitwise_and(mask(box), valid(box), region(inner));
    // Where the gray terms found pixels in the box, the region is those alone: the
    // colour term's pixels spread further and blur the contrast of the gray views.
    if (grayMask != nullptr && cv::countNonZero((*grayMask)(box)&valid(box)) > 0) {
        region.setTo(0);
        cv::bitwise_and((*grayMask)(box), valid(box), region(inner));
    }
    cv::Mat near;
    cv::dilate(mask(outer), near, cv::Mat(), cv::Point(-1, -1), 2);
    cv::Mat ring = valid(outer) & ~near;
    if (cv::countNonZero(region) == 0 || cv::countNonZero(ring) == 0) return ObjectSide::Unknown;
    // 1 - the Bhattacharyya coefficient of the region's and the ring's histograms
    // (32 bins over the two's common range), plus the moves of mean and spread in
    // units of the ring's spread.
    auto standsOut = [&](const cv::Mat& view) {
        double lo = 0.0, hi = 0.0;
        cv::minMaxLoc(view(outer), &lo, &hi);
        constexpr int Bins = 32;
        double hr[Bins] = {}, ho[Bins] = {}, nr = 0.0, no = 0.0;
        double sr = 0.0, srr = 0.0, so = 0.0, soo = 0.0;
        const double scale = Bins / std::max(1.0, hi - lo + 1e-3);
        for (int y = 0; y < outer.height; ++y) {
            const float* v = view.ptr<float>(outer.y + y) + outer.x;
            const std::uint8_t* r = region.ptr<std::uint8_t>(y);
            const std::uint8_t* o = ring.ptr<std::uint8_t>(y);
            for (int x = 0; x < outer.width; ++x) {
                const int bin = std::clamp(static_cast<int>((v[x] - lo) * scale), 0, Bins - 1);
                const double value = v[x];
                if (r[x]) hr[bin] += 1.0, nr += 1.0, sr += value, srr += value * value;
                if (o[x]) ho[bin] += 1.0, no += 1.0, so += value, soo += value * value;
            }
        }
        const double meanR = sr / nr, meanO = so / no;
        const double sdR = std::sqrt(std::max(0.0, srr / nr - meanR * meanR));
        const double sdO = std::sqrt(std::max(0.0, soo / no - meanO * meanO));
        const double moments =
            (std::fabs(meanR - meanO) + std::fabs(sdR - sdO)) / (sdO + noise + 1.0);
        double bc = 0.0;
        for (int k = 0; k < Bins; ++k) bc += std::sqrt(hr[k] / nr * ho[k] / no);
        return moments + (1.0 - bc);
    };
    // The outline's steepness in each view: a pasted object's border is an edge in the
    // view that holds it, while in the other view the same border crosses background
    // as steep as the ring's. Each border pixel of the whole mask's region (the colour
    // term's pixels too) takes the steepest gradient within 1 px, over the ring's mean
    // of the same.
    cv::Mat full = cv::Mat::zeros(outer.size(), CV_8UC1), shrunk;
    cv::bitwise_and(mask(box), valid(box), full(inner));
    cv::erode(full, shrunk, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, 0);
    const cv::Mat border = full & ~shrunk & valid(outer);
    const bool hasBorder = cv::countNonZero(border) > 0;
    // The gradient (Sobel / 4, the pixels beyond the frame repeating its edge) at each
    // pixel of the grown box, then its largest within 1 px there, averaged over the
    // border and over the ring.
    cv::Mat g(outer.size(), CV_32FC1);
    auto outlineEdge = [&](const cv::Mat& view) {
        if (!hasBorder) return 1.0;
        for (int y = 0; y < outer.height; ++y) {
            const int yy = outer.y + y;
            const float* up = view.ptr<float>(std::max(0, yy - 1));
            const float* mid = view.ptr<float>(yy);
            const float* down = view.ptr<float>(std::min(view.rows - 1, yy + 1));
            float* out = g.ptr<float>(y);
            for (int x = 0; x < outer.width; ++x) {
                const int xx = outer.x + x;
                const int l = std::max(0, xx - 1), r = std::min(view.cols - 1, xx + 1);
                const float dx = (up[r] - up[l]) + 2.0f * (mid[r] - mid[l]) + (down[r] - down[l]);
                const float dy = (down[l] - up[l]) + 2.0f * (down[xx] - up[xx]) + (down[r] - up[r]);
                out[x] = 0.25f * (std::fabs(dx) + std::fabs(dy));
            }
        }
        double onBorder = 0.0, onRing = 0.0, nBorder = 0.0, nRing = 0.0;
        for (int y = 0; y < outer.height; ++y) {
            const std::uint8_t* e = border.ptr<std::uint8_t>(y);
            const std::uint8_t* o = ring.ptr<std::uint8_t>(y);
            for (int x = 0; x < outer.width; ++x) {
                if (!e[x] && !o[x]) continue;
                float top = 0.0f;
                for (int v = std::max(0, y - 1); v <= std::min(outer.height - 1, y + 1); ++v) {
                    const float* row = g.ptr<float>(v);
                    for (int u = std::max(0, x - 1); u <= std::min(outer.width - 1, x + 1); ++u)
                        top = std::max(top, row[u]);
                }
                if (e[x]) onBorder += top, nBorder += 1.0;
                if (o[x]) onRing += top, nRing += 1.0;
            }
        }
        return (onBorder / nBorder) / (onRing / nRing + noise + 1.0);
    };
    // The step across the border: next to each border pixel, the mean of the region's
    // inner pixels against the mean of the ring's. A pasted object's border is a step
    // in the view that holds it; in the other view the border crosses background,
    // whose local means change little over a few pixels.
    // The window sums are taken at the border pixels alone (a few per cent of the box).
    cv::Mat inside;
    cv::erode(full, inside, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, 0);
    const int radius = static_cast<int>(SideStepRadius);
    std::vector<float> steps[2], spreads[2];
    const cv::Mat views[2] = {a(outer), b(outer)};
    for (int y = 0; y < outer.height; ++y) {
        const std::uint8_t* e = border.ptr<std::uint8_t>(y);
        for (int x = 0; x < outer.width; ++x) {
            if (!e[x]) continue;
            appendWindowStep(
                views[0], views[1], outer.height, outer.width, x, y, radius,
                [&](int v) {
                    const std::uint8_t* in = inside.ptr<std::uint8_t>(v);
                    return [in](int u) { return in[u] != 0; };
                },
                [&](int v) {
                    const std::uint8_t* out = ring.ptr<std::uint8_t>(v);
                    return [out](int u) { return out[u] != 0; };
                },
                steps, spreads);
        }
    }
    // Whether the two views' regions share their structure: an object both views hold
    // keeps its texture in each, one view alone has it over unrelated background.
    double n = 0.0, sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    for (int y = 0; y < outer.height; ++y) {
        const std::uint8_t* r = region.ptr<std::uint8_t>(y);
        const float* pa = views[0].ptr<float>(y);
        const float* pb = views[1].ptr<float>(y);
        for (int x = 0; x < outer.width; ++x) {
            if (!r[x]) continue;
            n += 1.0;
            sa += pa[x];
            sb += pb[x];
            saa += double(pa[x]) * pa[x];
            sbb += double(pb[x]) * pb[x];
            sab += double(pa[x]) * pb[x];
        }
    }
    const double ma = sa / n, mb = sb / n;
    const double sdA = std::sqrt(std::max(0.0, saa / n - ma * ma));
    const double sdB = std::sqrt(std::max(0.0, sbb / n - mb * mb));
    SideContrast c;
    c.camera = standsOut(a);
    c.render = standsOut(b);
    c.cameraEdge = outlineEdge(a);
    c.renderEdge = outlineEdge(b);
    if (!steps[0].empty()) {
        c.cameraStep = static_cast<double>(windowMedian(steps[0]));
        c.renderStep = static_cast<double>(windowMedian(steps[1]));
        c.cameraTexture = static_cast<double>(windowMedian(spreads[0]));
        c.renderTexture = static_cast<double>(windowMedian(spreads[1]));
    }
    c.agreement = (sab / n - ma * mb) / (sdA * sdB + noise * noise + 1.0);
    if (contrast) *contrast = c;
    return sideFromContrast(c);
}

ObjectSide sideFromContrast(const SideContrast& c) {
    auto ln = [](double v) { return std::log(std::max(1e-3, v)); };
    const double scoreA = c.camera * c.cameraEdge * c.cameraEdge;
    const double scoreB = c.render * c.renderEdge * c.renderEdge;
    const double stepA = (c.cameraStep + 1.0) / (c.cameraTexture + SideTextureFloor);
    const double stepB = (c.renderStep + 1.0) / (c.renderTexture + SideTextureFloor);
    const double lean = SideScoreWeight * (ln(scoreA) - ln(scoreB)) + ln(stepA) - ln(stepB);
    const double away = std::fabs(lean);
    if (away < SideBothLean || (c.agreement > SideAgreement && away < SideAgreedLean) ||
        (std::min(c.camera, c.render) > SideBothContrast && away < SideContrastedLean))
        return ObjectSide::Both;
    return lean > 0.0 ? ObjectSide::Camera : ObjectSide::Render;
}

}  // namespace scenediff
