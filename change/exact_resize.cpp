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
    sums.resize(static_cast<std::size_t>(bytes));
    std::uint16_t* s = sums.data();
    for (int y = 0; y < size.height; ++y) {
        const std::uint8_t* r0 = src.ptr<std::uint8_t>(4 * y);
        const std::uint8_t* r1 = src.ptr<std::uint8_t>(4 * y + 1);
        const std::uint8_t* r2 = src.ptr<std::uint8_t>(4 * y + 2);
        const std::uint8_t* r3 = src.ptr<std::uint8_t>(4 * y + 3);
        for (int j = 0; j < bytes; ++j)
            s[j] = static_cast<std::uint16_t>(r0[j] + r1[j] + r2[j] + r3[j]);
        std::uint8_t* o = dst.ptr<std::uint8_t>(y);
        for (int x = 0; x < size.width; ++x) {
            const std::uint16_t* b = s + 12 * x;
            for (int c = 0; c < 3; ++c) {
                const int sum = b[c] + b[c + 3] + b[c + 6] + b[c + 9];
                // sum / 16 rounded to nearest, an exact half to the even neighbour.
                const int q = sum >> 4, rest = sum & 15;
                o[3 * x + c] = static_cast<std::uint8_t>(q + (rest > 8 || (rest == 8 && (q & 1))));
            }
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
