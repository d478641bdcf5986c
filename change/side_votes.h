#pragma once
// The side of a tracked object from all the pairs it was seen in so far: one pair's
// contrasts waver with the background the object passes over, a track's do less.
// Keeps, per object id, the running geometric means of the contrasts, edges, steps and textures
// of SideContrast and the arithmetic mean of its agreement (a correlation, negative at
// times), and decides the side from them as one pair would (sideFromContrast).

#include <array>
#include <cstdint>

#include "change/object_side.h"

namespace scenediff {

class SideVotes {
  public:
    // Ids followed at once; the one seen longest ago gives way to a new one.
    static constexpr int Capacity = 64;

    // Adds one pair's contrast of object `id` (>= 0) and returns the side of the
    // object's means so far. `pair` counts the pairs (for which id was seen longest
    // ago). A negative id is not followed: the pair's own side.
    ObjectSide add(std::int32_t id, const SideContrast& contrast, long long pair);

  private:
    struct Entry {
        std::int32_t id = -1;
        long long lastPair = 0;
        int count = 0;
        std::array<double, 8> logSum{};
        double agreementSum = 0.0;
    };
    std::array<Entry, Capacity> entries_{};
};

}  // namespace scenediff
