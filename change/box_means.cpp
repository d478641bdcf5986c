#include "change/box_means.h"

#include <array>
#include <cstring>

namespace scenediff {
namespace {

// The window sums of bordered rows s[i] (w + ksize - 1 values each) into d[i] (w
// values) for planes i < N, in the order and precision of OpenCV's row sums for float
// images: widths 3 and 5 added left to right, wider windows run along the row (the
// planes side by side, so that their running sums do not wait on each other).
template <int N>
void rowSums(const double* const* s, double* const* d, int w, int ksize) {
    if (ksize == 3) {
        for (int p = 0; p < N; ++p)
            for (int i = 0; i < w; ++i) d[p][i] = s[p][i] + s[p][i + 1] + s[p][i + 2];
        return;
    }
    if (ksize == 5) {
        for (int p = 0; p < N; ++p)
            for (int i = 0; i < w; ++i)
                d[p][i] = s[p][i] + s[p][i + 1] + s[p][i + 2] + s[p][i + 3] + s[p][i + 4];
        return;
    }
    std::array<double, N> sum{};
    for (int p = 0; p < N; ++p) {
        for (int i = 0; i < ksize; ++i) sum[p] += s[p][i];
        d[p][0] = sum[p];
    }
    for (int i = 0; i + 1 < w; ++i)
        for (int p = 0; p < N; ++p) {
            sum[p] += s[p][i + ksize] - s[p][i];
            d[p][i + 1] = sum[p];
        }
}

void rowSumsOf(int n, const double* const* s, double* const* d, int w, int ksize) {
    switch (n) {
        case 1:
            return rowSums<1>(s, d, w, ksize);
        case 2:
            return rowSums<2>(s, d, w, ksize);
        case 3:
            return rowSums<3>(s, d, w, ksize);
        case 4:
            return rowSums<4>(s, d, w, ksize);
        default:
            return rowSums<5>(s, d, w, ksize);
    }
}

}  // namespace

void BoxMeans::compute(const cv::Mat* const* src, cv::Mat* const* dst, int n, int ksize) {
    CV_Assert(n >= 1 && n <= MaxPlanes && ksize >= 3 && ksize % 2 == 1);
    const cv::Size size = src[0]->size();
    for (int i = 0; i < n; ++i)
        CV_Assert(src[i]->type() == CV_32FC1 && src[i]->size() == size && !src[i]->isSubmatrix());
    const int w = size.width, h = size.height, r = ksize / 2;
    for (int i = 0; i < n; ++i) dst[i]->create(size, CV_32FC1);
    if (w == 0 || h == 0) return;

    const int bordered = w + ksize - 1;
    columns_.resize(static_cast<std::size_t>(bordered));
    for (int j = 0; j < bordered; ++j)
        columns_[static_cast<std::size_t>(j)] = cv::borderInterpolate(j - r, w, cv::BORDER_REFLECT);
    const std::size_t rowLength = static_cast<std::size_t>(bordered);
    row_.resize(rowLength * static_cast<std::size_t>(n));
    const std::size_t plane = static_cast<std::size_t>(ksize) * static_cast<std::size_t>(w);
    ring_.resize(plane * static_cast<std::size_t>(n));
    sums_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(n), 0.0);
    const double scale = 1.0 / (static_cast<double>(ksize) * static_cast<double>(ksize));

    auto slot = [&](int i, int v) {
        const int k = ((v % ksize) + ksize) % ksize;
        return ring_.data() + plane * static_cast<std::size_t>(i) +
               static_cast<std::size_t>(k) * static_cast<std::size_t>(w);
    };
    // Row sums of virtual row v (-r <= v < h + r) of every plane into its ring slot.
    // A row below the image repeats a real row whose sums are still in the ring (it
    // lies within the last ksize rows), so a source row is read only while it is at or
    // below the output row: dst may be overwriting src above it.
    std::array<const double*, MaxPlanes> rows{};
    std::array<double*, MaxPlanes> out{};
    auto addRow = [&](int v) {
        const int m = cv::borderInterpolate(v, h, cv::BORDER_REFLECT);
        for (int i = 0; i < n; ++i) {
            out[static_cast<std::size_t>(i)] = slot(i, v);
            if (v >= h)
                std::memcpy(out[static_cast<std::size_t>(i)], slot(i, m),
                            static_cast<std::size_t>(w) * sizeof(double));
        }
        if (v >= h) return;
        for (int i = 0; i < n; ++i) {
            const float* s = src[i]->ptr<float>(m);
            double* b = row_.data() + rowLength * static_cast<std::size_t>(i);
            for (int x = 0; x < w; ++x) b[r + x] = static_cast<double>(s[x]);
            for (int j = 0; j < r; ++j) {
                b[j] = static_cast<double>(s[columns_[static_cast<std::size_t>(j)]]);
                const int k = r + w + j;
                b[k] = static_cast<double>(s[columns_[static_cast<std::size_t>(k)]]);
            }
            rows[static_cast<std::size_t>(i)] = b;
        }
        rowSumsOf(n, rows.data(), out.data(), w, ksize);
    };
    // The column sums start from the window's first ksize - 1 rows, added one by one.
    for (int v = -r; v < r; ++v) {
        addRow(v);
        for (int i = 0; i < n; ++i) {
            const double* p = slot(i, v);
            double* sum = sums_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
            for (int x = 0; x < w; ++x) sum[x] += p[x];
        }
    }
    for (int y = 0; y < h; ++y) {
        addRow(y + r);
        for (int i = 0; i < n; ++i) {
            const double* p = slot(i, y + r);
            const double* m = slot(i, y - r);
            double* sum = sums_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
            float* o = dst[i]->ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                const double s0 = sum[x] + p[x];
                o[x] = static_cast<float>(s0 * scale);
                sum[x] = s0 - m[x];
            }
        }
    }
}

}  // namespace scenediff
