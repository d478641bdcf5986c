#pragma once
// cv::resize's results for the whole-number factors the robust mask works at, without
// its general machinery: a colour image to a quarter of its size by block means, and
// a 0/255 mask to twice its size by repeating pixels.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace scenediff {

// dst = cv::resize(src, size, 0, 0, cv::INTER_AREA) for src CV_8UC3: when src is
// exactly four times size in each direction, each pixel is its 4x4 block's mean per
// channel rounded to nearest, a half to even (as OpenCV rounds), computed here with
// sums in `sums` (scratch, resized as needed); any other size goes to cv::resize.
void areaQuarter(const cv::Mat& src, cv::Mat& dst, cv::Size size, std::vector<std::uint16_t>& sums);

// dst = cv::resize(src, size, 0, 0, cv::INTER_NEAREST) for src CV_8UC1: when size is
// exactly twice src's in each direction, each pixel is repeated into a 2x2 block here;
// any other size goes to cv::resize. dst must not be src.
void nearestTwice(const cv::Mat& src, cv::Mat& dst, cv::Size size);

}  // namespace scenediff
