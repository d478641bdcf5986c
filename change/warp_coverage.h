#pragma once
// The driver's warp of A into B's frame, bit for bit OpenCV's linear perspective warp,
// and how much of each pixel of B's frame the warped A covers.

#include <opencv2/core.hpp>

#include "numeric/matrix.h"

namespace scenediff {

// src (CV_8UC1) warped by the 3x3 H (source to destination) into dst of `size`, bit
// for bit as cv::warpPerspective(src, dst, H, size, INTER_LINEAR, BORDER_CONSTANT, 0):
// the driver's warp of A. The fast path repeats OpenCV 4.6's fixed-point map and
// weights, on OpenCV's threads; with fast paths off, for another type, a map that
// overflows to NaN, or dst sharing src's pixels, it is that OpenCV call itself.
void warpLinear(const cv::Mat& src, const cv::Mat& H, cv::Size size, cv::Mat& dst);

// How much of each pixel of B's frame (`size`) A covers, warped by Mr exactly as the
// driver warps it (linear, constant 0 fill): an all-255 image of `size` warped by Mr,
// 255 where no fill is blended in. coverage becomes CV_8UC1. The fast path takes the
// levels from the warp's own fixed-point map (warpLinear) instead of warping an image.
void warpCoverageLevels(cv::Size size, const Matrix& Mr, cv::Mat& coverage);
// The pixels A covers with no fill blended in: warpCoverageLevels == 255. covered
// becomes CV_8UC1 0/255.
void warpCoverage(cv::Size size, const Matrix& Mr, cv::Mat& covered);

// The vector instructions of the warp's source positions: SSE2 (the x86-64 baseline,
// two positions at a time), AVX2 (four) or AVX-512F (eight); the widest the processor
// has is the default. Each lane does the baseline's double operations in its order, so
// every choice gives the same positions and pixels; setWarpSimd (for tests and
// benchmarks) falls back to Baseline when the processor lacks the one asked for.
enum class WarpSimd { Baseline, Avx2, Avx512 };
WarpSimd bestWarpSimd();
void setWarpSimd(WarpSimd simd);
WarpSimd warpSimd();

}  // namespace scenediff
