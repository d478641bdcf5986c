#pragma once
// The step across an outline at one pixel, in two views at once: in the square window
// of half-size r around (x, y), clipped to the rows x cols frame, the mean of the
// pixels on the inside against the mean of those on the outside, and the outside's
// spread. Used where a region's outline is tested for being an edge of its own in each
// view (an object's border, a change of level).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

namespace scenediff {

// inRow(v) and outRow(v) give, for row v, a test of column u: whether (u, v) is on the
// inside, and whether it is on the outside (asked only where it is not inside). The
// sums run row by row, left to right, in doubles. Appends |mean in - mean out| to
// steps[i] and the outside's standard deviation to spreads[i] for view i (0: a, 1: b,
// 32-bit float images of the frame's size) and returns true, or appends nothing and
// returns false when either side has fewer than 3 pixels in the window.
template <class InRow, class OutRow>
bool appendWindowStep(const cv::Mat& a, const cv::Mat& b, int rows, int cols, int x, int y, int r,
                      InRow inRow, OutRow outRow, std::vector<float> steps[2],
                      std::vector<float> spreads[2]) {
    double nIn = 0.0, nOut = 0.0, sIn[2] = {}, sOut[2] = {}, sOut2[2] = {};
    for (int v = std::max(0, y - r); v <= std::min(rows - 1, y + r); ++v) {
        const auto in = inRow(v);
        const auto out = outRow(v);
        const float* pa = a.ptr<float>(v);
        const float* pb = b.ptr<float>(v);
        for (int u = std::max(0, x - r); u <= std::min(cols - 1, x + r); ++u) {
            if (in(u)) {
                nIn += 1.0;
                sIn[0] += pa[u];
                sIn[1] += pb[u];
            } else if (out(u)) {
                nOut += 1.0;
                sOut[0] += pa[u];
                sOut[1] += pb[u];
                sOut2[0] += double(pa[u]) * pa[u];
                sOut2[1] += double(pb[u]) * pb[u];
            }
        }
    }
    if (nIn < 3.0 || nOut < 3.0) return false;
    for (int i = 0; i < 2; ++i) {
        const double mo = sOut[i] / nOut;
        steps[i].push_back(static_cast<float>(std::fabs(sIn[i] / nIn - mo)));
        spreads[i].push_back(
            static_cast<float>(std::sqrt(std::max(0.0, sOut2[i] / nOut - mo * mo))));
    }
    return true;
}

// The median of the figures appendWindowStep gathered over an outline (the element at
// index size / 2 of v sorted; v not empty), reordering v.
inline float windowMedian(std::vector<float>& v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace scenediff
