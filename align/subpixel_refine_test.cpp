// The sub-pixel correlation peak against its rule written out position by position:
// every start where the nine first positions are scored together, where they are not
// (near each border), a uniform patch, and a texture shifted by whole pixels.
#include "align/subpixel_refine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "corners/corner_extraction.h"

namespace scenediff {
namespace {

// The matcher's score of record a at (x, y) of img, from its definition: the
// correlation of the two 5x5 patches, NaN where the patch leaves the image.
double ruleScore(const CornerRecord& a, const cv::Mat& img, int x, int y) {
    if (x < 2 || y < 2 || x > img.cols - 3 || y > img.rows - 3)
        return std::numeric_limits<double>::quiet_NaN();
    long long dot = 0, sum = 0, sumSq = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const int v = img.at<std::uint8_t>(y + dy, x + dx);
            dot += v * a.patch[5 * (dy + 2) + (dx + 2)];
            sum += v;
            sumSq += v * v;
        }
    const double norm = std::sqrt(25.0 * double(sumSq) - double(sum) * double(sum));
    return (25.0 * double(dot) - double(a.patchSum) * double(sum)) / (double(a.patchNorm) * norm);
}

double rulePeakOffset(double left, double mid, double right) {
    const double bend = left - 2.0 * mid + right;
    if (!(bend < 0.0)) return 0.0;
    return std::clamp(0.5 * (left - right) / bend, -0.5, 0.5);
}

// Up to two steps to the best of the 3x3 neighbourhood (the first in raster order on
// a tie), then a parabola through the row and the column.
bool rulePeak(const CornerRecord& a, const cv::Mat& img, int x, int y, cv::Point2d& peak) {
    double best = ruleScore(a, img, x, y);
    if (!std::isfinite(best)) return false;
    for (int step = 0; step < 2; ++step) {
        int nx = x, ny = y;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const double s = ruleScore(a, img, x + dx, y + dy);
                if (s > best) best = s, nx = x + dx, ny = y + dy;
            }
        if (nx == x && ny == y) break;
        x = nx, y = ny;
    }
    peak.x = x + rulePeakOffset(ruleScore(a, img, x - 1, y), best, ruleScore(a, img, x + 1, y));
    peak.y = y + rulePeakOffset(ruleScore(a, img, x, y - 1), best, ruleScore(a, img, x, y + 1));
    return true;
}

// A smooth random texture (so that the walk has peaks to climb), fixed by its seed.
cv::Mat texture(int width, int height, int seed) {
    cv::Mat noise(height, width, CV_8UC1), out;
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, out, cv::Size(5, 5), 1.2);
    return out;
}

CornerRecord recordAt(cv::Mat& img, int x, int y) {
    const RowTable rows =
        makeRowTable(img.data, static_cast<std::ptrdiff_t>(img.step[0]), img.rows);
    CornerRecord r;
    EXPECT_TRUE(fillCornerRecord(rows, y, x, 2, r));
    return r;
}

TEST(SubpixelRefine, PeakFollowsTheRuleAtEveryKindOfStart) {
    constexpr int W = 41, H = 29;
    cv::Mat a = texture(W, H, 7);
    const cv::Mat other = texture(W, H, 8);
    struct Case {
        const char* name;
        int x0, x1, y0, y1;  // the starts tried, inclusive
    };
    const Case cases[] = {
        {"interior", 3, W - 5, 3, H - 4},  // every start whose nine are scored at once
        {"left edge", 0, 3, 3, H - 4},
        {"top edge", 3, W - 5, 0, 3},
        {"right edge (last block column and beyond)", W - 6, W - 1, 3, H - 4},
        {"bottom edge (last block row and beyond)", 3, W - 5, H - 5, H - 1},
        {"corners", 0, 3, H - 4, H - 1},
        {"bottom right corner", W - 6, W - 1, H - 5, H - 1},
    };
    // B: A moved by a pixel each way, then mixed with other texture, so that peaks lie
    // near the starts but not on them; one move towards each pair of borders, so that
    // peaks reach the outermost positions a patch fits at.
    for (const cv::Point move : {cv::Point(1, -1), cv::Point(-1, 1)}) {
        SCOPED_TRACE(move);
        cv::Mat b;
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, move.x, 0, 1, move.y);
        cv::warpAffine(a, b, shift, a.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
        cv::addWeighted(b, 0.8, other, 0.2, 0.0, b);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            int found = 0;
            for (int y = c.y0; y <= c.y1; ++y)
                for (int x = c.x0; x <= c.x1; ++x) {
                    // A's record from a corner near where (x, y) maps back, off by up to
                    // a pixel either way, so that the walk leaves the start in every
                    // direction.
                    const int ox = (x + y) % 3 - 1, oy = (7 * x + y) % 3 - 1;
                    const int ax = std::clamp(x - move.x + ox, 2, W - 3);
                    const int ay = std::clamp(y - move.y + oy, 2, H - 3);
                    const CornerRecord r = recordAt(a, ax, ay);
                    cv::Point2d want(-1, -1), got(-2, -2);
                    const bool okWant = rulePeak(r, b, x, y, want);
                    const bool okGot = correlationPeak(r, b, x, y, got);
                    ASSERT_EQ(okGot, okWant) << "start " << x << "," << y;
                    if (!okWant) continue;
                    ++found;
                    EXPECT_EQ(got.x, want.x) << "start " << x << "," << y;
                    EXPECT_EQ(got.y, want.y) << "start " << x << "," << y;
                }
            EXPECT_GT(found, 0);
        }
    }
}

TEST(SubpixelRefine, PeakOfAWholePixelShiftAndOfAUniformPatch) {
    constexpr int W = 48, H = 40;
    cv::Mat a = texture(W, H, 11), b;
    // B is A moved right by 2 and down by 1: from A's own position the walk needs two
    // steps, and the exact copy scores 1 there.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, 1);
    cv::warpAffine(a, b, shift, a.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
    const CornerRecord r = recordAt(a, 20, 18);
    cv::Point2d peak;
    ASSERT_TRUE(correlationPeak(r, b, 20, 18, peak));
    EXPECT_NEAR(peak.x, 22.0, 0.5);
    EXPECT_NEAR(peak.y, 19.0, 0.5);
    // A uniform image patch has no correlation: no peak, wherever the start.
    cv::Mat flat(H, W, CV_8UC1, cv::Scalar(90));
    for (const cv::Point start : {cv::Point(20, 18), cv::Point(2, 2), cv::Point(W - 3, H - 3)}) {
        SCOPED_TRACE(start);
        EXPECT_FALSE(correlationPeak(r, flat, start.x, start.y, peak));
    }
}

}  // namespace
}  // namespace scenediff
