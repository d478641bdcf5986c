#include "change/box_means.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <opencv2/core/utility.hpp>

namespace scenediff {
namespace {

// The kernels are inlined into two copies of the whole pass, one for any x86-64 and
// one for AVX2 (wider vectors, the same operations in the same order: same bits).
#define BOX_INLINE inline __attribute__((always_inline))

// The window sums of bordered rows s[i] (w + ksize - 1 values each) into d[i] (w
// values) for planes i < N, in the order and precision of OpenCV's row sums for float
// images: widths 3 and 5 added left to right, wider windows run along the row (the
// planes side by side, so that their running sums do not wait on each other).
template <int N>
BOX_INLINE void rowSums(const double* const* s, double* const* d, int w, int ksize) {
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

BOX_INLINE void rowSumsOf(int n, const double* const* s, double* const* d, int w, int ksize) {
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

// The buffers of one pass (BoxMeans's, sized for it).
struct Pass {
    const cv::Mat* const* src;
    cv::Mat* const* dst;
    int n, ksize, w, h, r;
    int x0;              // the strip's first column; w is the strip's width
    const int* columns;  // source column of each column of a bordered row
    double* row;         // n bordered rows
    double* ring;        // n rings of ksize rows of row sums
    double* sums;        // n rows of column sums
};

BOX_INLINE double* slot(const Pass& p, int i, int v) {
    const int k = ((v % p.ksize) + p.ksize) % p.ksize;
    const std::size_t plane = static_cast<std::size_t>(p.ksize) * static_cast<std::size_t>(p.w);
    return p.ring + plane * static_cast<std::size_t>(i) +
           static_cast<std::size_t>(k) * static_cast<std::size_t>(p.w);
}

// Row sums of virtual row v (-r <= v < h + r) of every plane into its ring slot. A row
// below the image repeats a real row whose sums are still in the ring (it lies within
// the last ksize rows), so a source row is read only while it is at or below the
// output row: dst may be overwriting src above it.
BOX_INLINE void addRow(const Pass& p, int v) {
    const int m = cv::borderInterpolate(v, p.h, cv::BORDER_REFLECT);
    const int w = p.w, r = p.r;
    std::array<const double*, BoxMeans::MaxPlanes> rows{};
    std::array<double*, BoxMeans::MaxPlanes> out{};
    for (int i = 0; i < p.n; ++i) {
        out[static_cast<std::size_t>(i)] = slot(p, i, v);
        if (v >= p.h)
            std::memcpy(out[static_cast<std::size_t>(i)], slot(p, i, m),
                        static_cast<std::size_t>(w) * sizeof(double));
    }
    if (v >= p.h) return;
    const std::size_t length = static_cast<std::size_t>(w + p.ksize - 1);
    for (int i = 0; i < p.n; ++i) {
        const float* s = p.src[i]->ptr<float>(m);
        const float* strip = s + p.x0;
        double* b = p.row + length * static_cast<std::size_t>(i);
        for (int x = 0; x < w; ++x) b[r + x] = static_cast<double>(strip[x]);
        for (int j = 0; j < r; ++j) {
            b[j] = static_cast<double>(s[p.columns[j]]);
            const int k = r + w + j;
            b[k] = static_cast<double>(s[p.columns[k]]);
        }
        rows[static_cast<std::size_t>(i)] = b;
    }
    rowSumsOf(p.n, rows.data(), out.data(), w, p.ksize);
}

BOX_INLINE void run(const Pass& p) {
    const int w = p.w, r = p.r;
    const double scale = 1.0 / (static_cast<double>(p.ksize) * static_cast<double>(p.ksize));
    // The column sums start from the window's first ksize - 1 rows, added one by one.
    for (int v = -r; v < r; ++v) {
        addRow(p, v);
        for (int i = 0; i < p.n; ++i) {
            const double* s = slot(p, i, v);
            double* sum = p.sums + static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
            for (int x = 0; x < w; ++x) sum[x] += s[x];
        }
    }
    for (int y = 0; y < p.h; ++y) {
        addRow(p, y + r);
        for (int i = 0; i < p.n; ++i) {
            const double* add = slot(p, i, y + r);
            const double* sub = slot(p, i, y - r);
            double* sum = p.sums + static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
            float* o = p.dst[i]->ptr<float>(y) + p.x0;
            for (int x = 0; x < w; ++x) {
                const double s0 = sum[x] + add[x];
                o[x] = static_cast<float>(s0 * scale);
                sum[x] = s0 - sub[x];
            }
        }
    }
}

void runPlain(const Pass& p) {
    run(p);
}

__attribute__((target("avx2"))) void runAvx2(const Pass& p) {
    run(p);
}

bool avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

}  // namespace

void BoxMeans::compute(const cv::Mat* const* src, cv::Mat* const* dst, int n, int ksize,
                       int strips) {
    CV_Assert(n >= 1 && n <= MaxPlanes && ksize >= 3 && ksize % 2 == 1);
    const cv::Size size = src[0]->size();
    for (int i = 0; i < n; ++i)
        CV_Assert(src[i]->type() == CV_32FC1 && src[i]->size() == size && !src[i]->isSubmatrix());
    const int w = size.width, h = size.height, r = ksize / 2;
    // Strips only where a row's window sums do not run along the row (widths 3 and 5),
    // each at least 32 columns wide.
    strips = ksize <= 5 ? std::max(1, std::min(strips, w / 32)) : 1;
    for (int i = 0; i < n; ++i) dst[i]->create(size, CV_32FC1);
    if (strips > 1)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) CV_Assert(dst[i]->data != src[j]->data);
    if (w == 0 || h == 0) return;

    // Strip k holds columns [w k / strips, w (k + 1) / strips); its buffers lie one
    // after another, each sized for the widest strip.
    const int widest = (w + strips - 1) / strips;
    const std::size_t bordered = static_cast<std::size_t>(widest + ksize - 1);
    const std::size_t planes = static_cast<std::size_t>(n);
    const std::size_t ks = static_cast<std::size_t>(ksize);
    const std::size_t count = static_cast<std::size_t>(strips);
    columns_.resize(bordered * count);
    row_.resize(bordered * planes * count);
    ring_.resize(ks * static_cast<std::size_t>(widest) * planes * count);
    sums_.assign(static_cast<std::size_t>(widest) * planes * count, 0.0);
    const bool wide = avx2();
    auto run = [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
            const int x0 = static_cast<int>(static_cast<long long>(w) * k / strips);
            const int x1 = static_cast<int>(static_cast<long long>(w) * (k + 1) / strips);
            const std::size_t kk = static_cast<std::size_t>(k);
            int* columns = columns_.data() + bordered * kk;
            for (int j = 0; j < x1 - x0 + ksize - 1; ++j)
                columns[j] = cv::borderInterpolate(x0 + j - r, w, cv::BORDER_REFLECT);
            const Pass pass{src,
                            dst,
                            n,
                            ksize,
                            x1 - x0,
                            h,
                            r,
                            x0,
                            columns,
                            row_.data() + bordered * planes * kk,
                            ring_.data() + ks * static_cast<std::size_t>(widest) * planes * kk,
                            sums_.data() + static_cast<std::size_t>(widest) * planes * kk};
            if (wide)
                runAvx2(pass);
            else
                runPlain(pass);
        }
    };
    if (strips == 1)
        run(cv::Range(0, 1));
    else
        cv::parallel_for_(cv::Range(0, strips), run, strips);
}

}  // namespace scenediff
