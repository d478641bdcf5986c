#include "change/object_locator.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "align/transform_models.h"

namespace scenediff {
namespace {

constexpr double GradientDivisor = 8.0;
constexpr int RegionMargin = 10;    // pixels kept free inside the valid region
constexpr int MinMedianCount = 20;  // a median needs more counted pixels than this
constexpr int CompareBorder = 5;    // frame border left out when comparing transforms
constexpr double WinFactor = 0.95;  // a second transform must beat 0.95 * count1 - 5
constexpr double WinMargin = 5.0;
constexpr int CircleRadius = 5;

// Coordinates beyond +-2^30 pixels are clamped there: far outside any frame, and the
// float-to-int conversion stays defined (and later +-10 margins cannot overflow).
// NaN is the caller's to rule out.
constexpr double Far = 1073741824.0;

int truncateClamped(double v) {
    if (v >= Far) return static_cast<int>(Far);
    if (v <= -Far) return -static_cast<int>(Far);
    return static_cast<int>(v);
}

bool isTransform(const Matrix& M) {
    return M.rows >= 3 && M.cols >= 3 && M.data != nullptr;
}

cv::Mat warpMatrix(const Matrix& M, int type) {
    cv::Mat H(3, 3, type);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (type == CV_64FC1)
                H.at<double>(i, j) = M[i][j];
            else
                H.at<float>(i, j) = static_cast<float>(M[i][j]);
        }
    return H;
}

// The Gaussian smoothing of the locator's frames (5x5, sigma 0, replicated border).
void smooth(const cv::Mat& src, cv::Mat& dst) {
    cv::GaussianBlur(src, dst, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
}

bool overlaps(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty()) return false;
    return a.datastart < b.dataend && b.datastart < a.dataend;
}

}  // namespace

Region validRegion(const Matrix& M, int w, int h) {
    if (!isTransform(M)) return {0, 0, 0, 0};
    float x1, y1, x2, y2, x3, y3, x4, y4;
    transformPoint(M, 0, 0, x1, y1);
    transformPoint(M, w, 0, x2, y2);
    transformPoint(M, 0, h, x3, y3);
    transformPoint(M, w, h, x4, y4);
    for (float v : {x1, y1, x2, y2, x3, y3, x4, y4})
        if (std::isnan(v)) return {0, 0, 0, 0};

    Region roi;
    roi[0] = std::max(truncateClamped(std::max(x1, x3)), 0);
    roi[1] = std::max(truncateClamped(std::max(y1, y2)), 0);
    roi[2] = std::min(truncateClamped(std::min(x2, x4)), w);
    roi[3] = std::min(truncateClamped(std::min(y3, y4)), h);
    return roi;
}

int medianIndex(int half, const int* hist, int size) {
    if (size <= 0) return 0;
    // The running sum is kept in 64 bits: a histogram of a whole frame can hold more
    // than 2^31 in total only through a caller's bad data, but it must not wrap.
    long long sum = hist[0];
    for (int i = 1; i < size; ++i) {
        sum += hist[i];
        if (sum > half) return i - 1;
    }
    return size - 1;
}

void warpDifference(const cv::Mat& src, const cv::Mat& ref, cv::Mat& warped, cv::Mat& diff,
                    const Matrix& M) {
    if (!isTransform(M)) return;
    // A transparent warp reads src while it writes warped: they must not share pixels.
    const cv::Mat source = overlaps(src, warped) || overlaps(src, diff) ? src.clone() : src;
    const cv::Mat H = warpMatrix(M, CV_64FC1);

    // Gain 1: the reference's own gray values go under the warp, so pixels that A does
    // not cover come out equal to the reference and their difference is 0.
    ref.convertTo(diff, CV_8U, 1.0, 0.0);
    warped.create(ref.size(), CV_8UC1);
    diff.copyTo(warped);
    cv::warpPerspective(source, warped, H, warped.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    cv::absdiff(warped, diff, diff);
}

void suppressEdges(const cv::Mat& difference, const cv::Mat& gradX, const cv::Mat& gradY, int t,
                   float f, cv::Mat& mask) {
    const float threshold = static_cast<float>(t);
    for (int y = 0; y < mask.rows; ++y) {
        std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        const std::uint8_t* d = difference.ptr<std::uint8_t>(y);
        const std::int16_t* gx = gradX.ptr<std::int16_t>(y);
        const std::int16_t* gy = gradY.ptr<std::int16_t>(y);
        for (int x = 0; x < mask.cols; ++x) {
            if (m[x] == 0) continue;
            // Squares and sum in 32 bits (at most 2 * 32767^2, which fits); the root
            // in double, kept as a float.
            const std::int32_t g2 =
                static_cast<std::int32_t>(gx[x]) * gx[x] + static_cast<std::int32_t>(gy[x]) * gy[x];
            const float g = static_cast<float>(std::sqrt(static_cast<double>(g2)));
            const int e = static_cast<int>(g / GradientDivisor);
            // Single precision, as the edge factor itself.
            if (threshold > static_cast<float>(d[x]) - static_cast<float>(e) * f) m[x] = 0;
        }
    }
}

bool secondTransformWins(int count1, int count2) {
    return count2 < count1 * WinFactor - WinMargin;
}

float brightnessRatio(const cv::Mat& src, const cv::Mat& ref, cv::Mat& warped, const Matrix& M) {
    if (!isTransform(M) || src.empty() || ref.empty()) return 1.0f;
    if (warped.size() != ref.size() || warped.type() != CV_8UC1) {
        warped.create(ref.size(), CV_8UC1);
        warped.setTo(0);
    }
    const cv::Mat source = overlaps(src, warped) ? src.clone() : src;
    cv::warpPerspective(source, warped, warpMatrix(M, CV_32FC1), warped.size(), cv::INTER_NEAREST,
                        cv::BORDER_TRANSPARENT);

    const Region roi = validRegion(M, warped.cols, warped.rows);
    // 64-bit sums: 32 bits would wrap for frames of 2^24 pixels and more.
    std::uint64_t sumW = 0, sumR = 0;
    for (int y = roi[1]; y < roi[3]; ++y) {
        const std::uint8_t* w = warped.ptr<std::uint8_t>(y);
        const std::uint8_t* r = ref.ptr<std::uint8_t>(y);
        for (int x = roi[0]; x < roi[2]; ++x) {
            sumW += w[x];
            sumR += r[x];
        }
    }
    if (sumR == 0) return 1.0f;
    return static_cast<float>(static_cast<double>(sumW) / static_cast<double>(sumR));
}

ObjectLocator::ObjectLocator(int w, int h) {
    if (w <= 0 || h <= 0) return;
    width_ = w;
    height_ = h;
    cx = w / 2;
    cy = h / 2;
    smoothedA_.create(h, w, CV_8UC1);
    smoothedB_.create(h, w, CV_8UC1);
    warped_.create(h, w, CV_8UC1);
    difference_.create(h, w, CV_8UC1);
    gradX_.create(h, w, CV_16SC1);
    gradY_.create(h, w, CV_16SC1);
    maskTable_ = allocByteTable(w, h);
    mask_ = cv::Mat(h, w, CV_8UC1, maskTable_.block());
    hp_.assign(static_cast<std::size_t>(w), 0);
    vp_.assign(static_cast<std::size_t>(h), 0);
}

ObjectLocator::~ObjectLocator() = default;

bool ObjectLocator::smoothFrames(const std::uint8_t* A, const std::uint8_t* B) {
    if (A == nullptr || B == nullptr || width_ == 0) return false;
    // Headers over the caller's frames, rows exactly width_ bytes apart; only read.
    const cv::Mat sourceA(height_, width_, CV_8UC1, const_cast<std::uint8_t*>(A),
                          static_cast<std::size_t>(width_));
    const cv::Mat sourceB(height_, width_, CV_8UC1, const_cast<std::uint8_t*>(B),
                          static_cast<std::size_t>(width_));
    smooth(sourceA, smoothedA_);
    smooth(sourceB, smoothedB_);
    return true;
}

int ObjectLocator::countInside(int left, int top, int right, int bottom) const {
    int count = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, height_); ++y) {
        const std::uint8_t* m = mask_.ptr<std::uint8_t>(y);
        for (int x = std::max(left, 0); x < std::min(right, width_); ++x) count += m[x] != 0;
    }
    return count;
}

int ObjectLocator::locate(const std::uint8_t* A, const std::uint8_t* B, const Matrix& M, int t,
                          float f) {
    if (!isTransform(M) || !smoothFrames(A, B)) return 0;
    warpDifference(smoothedA_, smoothedB_, warped_, difference_, M);
    cv::Sobel(warped_, gradX_, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(warped_, gradY_, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);

    std::fill(hp_.begin(), hp_.end(), 0);
    std::fill(vp_.begin(), vp_.end(), 0);
    int count = 0;

    // The mask header stays over the byte table: threshold writes into it in place.
    cv::threshold(difference_, mask_, static_cast<double>(t), 255.0, cv::THRESH_BINARY);
    suppressEdges(difference_, gradX_, gradY_, t, f, mask_);

    // validRegion keeps the region inside the frame, so every counted pixel has its
    // entry in the frame-sized histograms.
    const Region roi = validRegion(M, width_, height_);
    for (int y = roi[1] + RegionMargin; y < roi[3] - RegionMargin; ++y) {
        const std::uint8_t* m = mask_.ptr<std::uint8_t>(y);
        for (int x = roi[0] + RegionMargin; x < roi[2] - RegionMargin; ++x) {
            if (m[x] == 0) continue;
            ++count;
            ++vp_[static_cast<std::size_t>(y)];
            ++hp_[static_cast<std::size_t>(x)];
        }
    }

    if (count > MinMedianCount) {
        cx = medianIndex(count / 2, hp_.data(), width_);
        cy = medianIndex(count / 2, vp_.data(), height_);
    } else {
        // Too little change to say where the object is: it moves with the view.
        float fx = 0.0f, fy = 0.0f;
        transformPoint(M, cx, cy, fx, fy);
        // A degenerate M carries nowhere: the position stays.
        if (!std::isnan(fx)) cx = truncateClamped(fx + 0.5);
        if (!std::isnan(fy)) cy = truncateClamped(fy + 0.5);
    }

    cv::circle(mask_, cv::Point(cx, cy), CircleRadius, cv::Scalar(128, 128, 128, 0), 1, cv::LINE_8,
               0);
    return count;
}

int ObjectLocator::compareTransforms(const std::uint8_t* A, const std::uint8_t* B, const Matrix& M1,
                                     const Matrix& M2, int t) {
    if (!isTransform(M1) || !isTransform(M2) || !smoothFrames(A, B)) return 0;
    const int left = CompareBorder, top = CompareBorder;
    const int right = width_ - CompareBorder, bottom = height_ - CompareBorder;

    warpDifference(smoothedA_, smoothedB_, warped_, difference_, M1);
    cv::threshold(difference_, mask_, static_cast<double>(t), 255.0, cv::THRESH_BINARY);
    const int count1 = countInside(left, top, right, bottom);

    warpDifference(smoothedA_, smoothedB_, warped_, difference_, M2);
    cv::threshold(difference_, mask_, static_cast<double>(t), 255.0, cv::THRESH_BINARY);
    const int count2 = countInside(left, top, right, bottom);

    return secondTransformWins(count1, count2) ? 1 : 0;
}

}  // namespace scenediff
