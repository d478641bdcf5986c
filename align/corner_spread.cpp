#include "align/corner_spread.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "corners/corner_detector.h"
#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

// The columns of row m (w bytes) that hold 1, the maxima of a corner map, in order;
// sixteen bytes at a time where SSE2 is there (most bytes are 0 or a position code).
template <typename Found>
void maximaOfRow(const std::uint8_t* m, int w, Found&& found) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    for (; x + 16 <= w; x += 16) {
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x)), one)));
        while (bits != 0) {
            found(x + __builtin_ctz(bits));
            bits &= bits - 1;
        }
    }
#endif
    for (; x < w; ++x)
        if (m[x] == 1) found(x);
}

// Every maximum of the map (the cells that hold 1) in raster order, appended to xs, ys
// and rs with its response: bands of rows gathered on OpenCV's threads, then joined in
// order.
void maximaOfMap(const ByteTable& map, const IntTable& responses, int w, int h,
                 std::vector<int>& xs, std::vector<int>& ys, std::vector<std::int32_t>& rs) {
    constexpr int BandRows = 32;
    const int bands = (h + BandRows - 1) / BandRows;
    std::vector<std::vector<int>> bandX(static_cast<std::size_t>(bands));
    std::vector<std::vector<int>> bandY(static_cast<std::size_t>(bands));
    std::vector<std::vector<std::int32_t>> bandR(static_cast<std::size_t>(bands));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            auto& bandXs = bandX[static_cast<std::size_t>(b)];
            auto& bandYs = bandY[static_cast<std::size_t>(b)];
            auto& bandRs = bandR[static_cast<std::size_t>(b)];
            for (int y = b * BandRows; y < std::min(h, (b + 1) * BandRows); ++y) {
                const std::int32_t* response = responses[y];
                maximaOfRow(map[y], w, [&](int x) {
                    bandXs.push_back(x), bandYs.push_back(y), bandRs.push_back(response[x]);
                });
            }
        }
    });
    for (int b = 0; b < bands; ++b) {
        const auto& bx = bandX[static_cast<std::size_t>(b)];
        xs.insert(xs.end(), bx.begin(), bx.end());
        const auto& by = bandY[static_cast<std::size_t>(b)];
        ys.insert(ys.end(), by.begin(), by.end());
        const auto& br = bandR[static_cast<std::size_t>(b)];
        rs.insert(rs.end(), br.begin(), br.end());
    }
}

}  // namespace

int spreadStrongestCorners(const CornerExtractor& extractor, CornerList& list) {
    const CornerDetector* detector = extractor.detector();
    if (!detector) return 0;
    const int total = detector->cornerCount();
    if (total <= MaxCorners) return total;
    const ByteTable& map = extractor.cornerMap();
    const IntTable& responses = detector->responses();
    const int w = extractor.width(), h = extractor.height();

    // Every local maximum in raster order, with its response: from the detector's own
    // list where it kept one, else from the map in bands of rows gathered side by side,
    // then joined in order.
    std::vector<int> xs, ys;
    std::vector<std::int32_t> rs;
    xs.reserve(static_cast<std::size_t>(total));
    ys.reserve(static_cast<std::size_t>(total));
    rs.reserve(static_cast<std::size_t>(total));
    if (detector->maximaListed() && detector->maxima().size() == std::size_t(total) &&
        detector->width() == w) {
        for (const std::int32_t p : detector->maxima()) {
            const int y = p / w, x = p % w;
            xs.push_back(x), ys.push_back(y), rs.push_back(responses[y][x]);
        }
    } else {
        maximaOfMap(map, responses, w, h, xs, ys, rs);
    }
    const std::size_t n = rs.size();
    const std::size_t keep = std::min<std::size_t>(n, MaxCorners);

    // The keep-th strongest response: every maximum above it is kept, and of those
    // equal to it the first ones in raster order until keep are taken. That is the
    // strongest-first order with ties to the earlier position, without sorting pairs.
    std::vector<std::int32_t> order(rs);
    std::int32_t cut = 0;
    if (keep > 0) {
        std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(keep - 1), order.end(),
                         [](std::int32_t a, std::int32_t b) { return a > b; });
        cut = order[keep - 1];
    }
    std::size_t above = 0;
    for (const std::int32_t r : rs) above += r > cut;
    std::size_t tiesLeft = keep - above;
    std::vector<int> kept;
    kept.reserve(keep);
    for (std::size_t i = 0; i < n && keep > 0; ++i) {
        if (rs[i] > cut) {
            kept.push_back(int(i));
        } else if (rs[i] == cut && tiesLeft > 0) {
            kept.push_back(int(i));
            --tiesLeft;
        }
    }

    for (int i = 0; i < list.count; ++i) {
        const CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
        list.indexPlane[r.y][r.x] = 0;
    }
    const int count = static_cast<int>(kept.size());
    // Each record from its own position alone: records in bands side by side.
    const bool fast = fastPaths();
    constexpr int Band = 256;
    cv::parallel_for_(cv::Range(0, (count + Band - 1) / Band), [&](const cv::Range& range) {
        for (int k = range.start * Band; k < std::min(count, range.end * Band); ++k) {
            const std::size_t i = static_cast<std::size_t>(kept[static_cast<std::size_t>(k)]);
            CornerRecord& r = list.corners[static_cast<std::size_t>(k)];
            if (fast)
                fillCornerRecordFast(extractor.levelImage(), ys[i], xs[i], r);
            else
                fillCornerRecord(extractor.levelImage(), ys[i], xs[i], 2, r);
            list.indexPlane[ys[i]][xs[i]] = static_cast<std::int16_t>(k + 1);
        }
    });
    list.count = count;
    return total;
}

}  // namespace scenediff
