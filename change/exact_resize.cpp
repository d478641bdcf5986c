#include "change/exact_resize.h"

#include <opencv2/imgproc.hpp>

namespace scenediff {

void areaQuarter(const cv::Mat& src, cv::Mat& dst, cv::Size size,
                 std::vector<std::uint16_t>& sums) {
    CV_Assert(src.type() == CV_8UC3);
    if (size.width <= 0 || size.height <= 0 || src.cols != 4 * size.width ||
        src.rows != 4 * size.height) {
        cv::resize(src, dst, size, 0, 0, cv::INTER_AREA);
        return;
    }
    dst.create(size, CV_8UC3);
    const int bytes = src.cols * 3;
    sums.resize(2 * static_cast<std::size_t>(bytes));
    std::uint16_t* s = sums.data();  // each byte's sum over the block's four rows
    std::uint16_t* m = s + bytes;    // the rounded mean of four sums 3 bytes apart
    const int span = bytes - 9;      // the last pixel's last channel starts here
    for (int y = 0; y < size.height; ++y) {
        const std::uint8_t* r0 = src.ptr<std::uint8_t>(4 * y);
        const std::uint8_t* r1 = src.ptr<std::uint8_t>(4 * y + 1);
        const std::uint8_t* r2 = src.ptr<std::uint8_t>(4 * y + 2);
        const std::uint8_t* r3 = src.ptr<std::uint8_t>(4 * y + 3);
        for (int j = 0; j < bytes; ++j)
            s[j] = static_cast<std::uint16_t>(r0[j] + r1[j] + r2[j] + r3[j]);
        // Every byte's four-pixel sum, though only one in four starts a block: the
        // loop runs eight at a time, faster than picking the blocks' bytes first.
        for (int j = 0; j < span; ++j) {
            using U16 = std::uint16_t;
            const U16 sum = static_cast<U16>(s[j] + s[j + 3] + s[j + 6] + s[j + 9]);
            // sum / 16 rounded to nearest, an exact half to the even neighbour.
            const U16 q = static_cast<U16>(sum >> 4), rest = static_cast<U16>(sum & 15);
            // Up when rest > 8, or rest == 8 and q is odd: rest + (q & 1) >= 9.
            const U16 up = static_cast<U16>((rest + (q & 1) + 7) >> 4);
            m[j] = static_cast<U16>(q + up);
        }
        std::uint8_t* o = dst.ptr<std::uint8_t>(y);
        for (int x = 0; x < size.width; ++x) {
            o[3 * x] = static_cast<std::uint8_t>(m[12 * x]);
            o[3 * x + 1] = static_cast<std::uint8_t>(m[12 * x + 1]);
            o[3 * x + 2] = static_cast<std::uint8_t>(m[12 * x + 2]);
        }
    }
}

void nearestTwice(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
    CV_Assert(src.type() == CV_8UC1 && dst.data != src.data);
    if (src.empty() || size.width != 2 * src.cols || size.height != 2 * src.rows) {
        cv::resize(src, dst, size, 0, 0, cv::INTER_NEAREST);
        return;
    }
    dst.create(size, CV_8UC1);
    for (int y = 0; y < src.rows; ++y) {
        const std::uint8_t* s = src.ptr<std::uint8_t>(y);
        std::uint8_t* o = dst.ptr<std::uint8_t>(2 * y);
        for (int x = 0; x < src.cols; ++x) o[2 * x] = o[2 * x + 1] = s[x];
        std::copy(o, o + size.width, dst.ptr<std::uint8_t>(2 * y + 1));
    }
}

}  // namespace scenediff
