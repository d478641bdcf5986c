#pragma once
// Corner lists built by hand for the matcher's tests and benchmarks: records filled
// the way the corner extraction fills them (patch, sum, norm, match fields reset),
// appended in raster order with their index plane entries.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "corners/corner_list.h"

namespace scenediff {
namespace fixtures {

// A list of width x height with no corners (about 260 KB, so it lives on the heap).
inline std::unique_ptr<CornerList> emptyList(int width, int height) {
    auto list = std::make_unique<CornerList>();
    list->width = width;
    list->height = height;
    list->indexPlane = allocShortTable(width, height);
    list->count = 0;
    return list;
}

// patchSum and patchNorm from the patch: single-precision sums (exact here), the
// norm sqrt(25 * sum p^2 - (sum p)^2) in double, stored in single precision.
inline void setPatch(CornerRecord& r, const std::uint8_t* patch) {
    float sum = 0.0f, sumSq = 0.0f;
    for (int k = 0; k < 25; ++k) {
        r.patch[k] = patch[k];
        sum += patch[k];
        sumSq += static_cast<float>(patch[k]) * patch[k];
    }
    r.patchSum = static_cast<int>(sum);
    r.patchNorm = static_cast<float>(std::sqrt(25.0 * sumSq - static_cast<double>(sum) * sum));
}

// Appends a corner at (x, y); the caller keeps the raster order. Returns its index.
inline int addCorner(CornerList& list, int x, int y, const std::uint8_t* patch) {
    const int i = list.count++;
    CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
    r = CornerRecord{};
    r.matchIndex = -1;
    r.reverseMatchIndex = -1;
    r.x = x;
    r.y = y;
    setPatch(r, patch);
    list.indexPlane[y][x] = static_cast<std::int16_t>(i + 1);
    return i;
}

using Patch = std::vector<std::uint8_t>;  // 25 values

inline Patch randomPatch(std::mt19937& rng) {
    std::uniform_int_distribution<int> grey(0, 255);
    Patch p(25);
    for (auto& v : p) v = static_cast<std::uint8_t>(grey(rng));
    return p;
}

// A list with up to `count` corners at distinct random positions (at least 4 pixels
// inside, as the detector leaves them), in raster order, patches drawn from `pool`
// when it is not empty (so equal scores occur) and random otherwise.
inline std::unique_ptr<CornerList> randomList(int width, int height, int count, std::mt19937& rng,
                                              const std::vector<Patch>& pool = {}) {
    auto list = emptyList(width, height);
    std::vector<char> taken(static_cast<std::size_t>(width) * height, 0);
    std::uniform_int_distribution<int> px(4, width - 5), py(4, height - 5);
    int marked = 0;
    for (int k = 0; k < count * 4 && marked < count; ++k) {
        char& t = taken[static_cast<std::size_t>(py(rng)) * width + px(rng)];
        marked += t == 0;
        t = 1;
    }
    std::uniform_int_distribution<std::size_t> pick(0, pool.empty() ? 0 : pool.size() - 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (taken[static_cast<std::size_t>(y) * width + x] && list->count < MaxCorners) {
                const Patch p = pool.empty() ? randomPatch(rng) : pool[pick(rng)];
                addCorner(*list, x, y, p.data());
            }
    return list;
}

}  // namespace fixtures
}  // namespace scenediff
