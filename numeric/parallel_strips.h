#pragma once
// Work over items 0..count-1 in strips of a fixed size, the strips on OpenCV's threads.

#include <algorithm>
#include <opencv2/core/utility.hpp>

namespace scenediff {

// Calls body(first, end) for each strip first..end-1 of `size` items (the last one
// shorter) of 0..count-1, on OpenCV's threads; a single strip runs on the calling
// thread. The strips are the same whatever the thread count.
template <typename Body>
void forStrips(int count, int size, Body&& body) {
    const int strips = count > 0 ? (count + size - 1) / size : 0;
    if (strips <= 1) {
        if (strips == 1) body(0, count);
        return;
    }
    cv::parallel_for_(cv::Range(0, strips), [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k)
            body(k * size, std::min(count, (k + 1) * size));
    });
}

}  // namespace scenediff
