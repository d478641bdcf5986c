#pragma once
// The system's 5x5 Gaussian smoothing of 8-bit gray images, in exact integers.

#include <opencv2/core.hpp>

namespace scenediff {

// Smooths each image in place `passes` times (1 or 2) with the 5x5 Gaussian of sigma
// 0, replicating the frame: every pass bit for bit cv::GaussianBlur(img, img,
// Size(5, 5), 0, 0, BORDER_REPLICATE) on CV_8UC1, which for 8-bit images is
// (sum of k_i k_j p + 128) >> 8 with k = (1 4 6 4 1), exact in 16-bit sums. Rows run
// in strips on OpenCV's threads; the result does not depend on the thread count.
// Images that are not CV_8UC1, views into a larger image (OpenCV reads the pixels
// around a view as its frame) or images that share pixels with another of the list
// go through cv::GaussianBlur itself, in list order, pass after pass.
void smoothInPlace(cv::Mat* const* images, int count, int passes);

// The vector instructions the smoothing uses: SSE2 (the x86-64 baseline), AVX2, or
// AVX-512BW; the widest the processor has is the default. Every choice gives the same
// pixels; setSmoothingSimd (for tests and benchmarks) falls back to Baseline when
// the processor lacks the one asked for.
enum class SmoothingSimd { Baseline, Avx2, Avx512 };
SmoothingSimd bestSmoothingSimd();
void setSmoothingSimd(SmoothingSimd simd);
SmoothingSimd smoothingSimd();

}  // namespace scenediff
