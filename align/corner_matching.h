#pragma once
// Mutual-best corner matching by 5x5 patch correlation.

#include <cstdint>

namespace scenediff {

// One correspondence: a corner of image A and its partner in image B, positions
// exactly as the corner lists hold them.
struct Match {
    std::int32_t xA = 0;
    std::int32_t yA = 0;
    std::int32_t xB = 0;
    std::int32_t yB = 0;
};

constexpr int MatchCapacity = 1000;  // the driver's `matches` array

}  // namespace scenediff
